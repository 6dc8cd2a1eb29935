#include "core/git/gitisolation.h"
#include "core/app/standardstreams.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QHash>
#include <QProcess>
#include <QUrl>

namespace {

// A folder that can hold no hook.
#ifdef Q_OS_WIN
const char kNoHooks[] = "NUL";
#else
const char kNoHooks[] = "/dev/null";
#endif

const char kBuiltInMerge[] = "git merge-file --marker-size=%L %A %O %B";

struct Entry {
    QString scope;
    QString key;
    QString value;
};

// Keys git would take a program (or a program's switch) from, with the
// value that starts none. An empty value makes git fail where it would
// otherwise run the program.
struct Rule {
    const char *section;
    const char *name;
    bool anySubsection; // "diff.<driver>.textconv"
    const char *neutral;
};

const Rule kRules[] = {
    {"core", "fsmonitor", false, "false"},
    {"core", "sshcommand", false, "ssh"},
    {"core", "alternaterefscommand", false, ""},
    {"core", "askpass", false, ""},
    {"core", "pager", false, "cat"},
    {"core", "editor", false, ":"},
    {"sequence", "editor", false, ":"},
    {"diff", "external", false, ""},
    {"interactive", "difffilter", false, ""},
    {"gpg", "program", false, "gpg"},
    {"gpg.openpgp", "program", false, "gpg"},
    {"gpg.x509", "program", false, "gpgsm"},
    {"gpg.ssh", "program", false, "ssh-keygen"},
    // git's documented default: the first key the user's ssh agent holds.
    {"gpg.ssh", "defaultkeycommand", false, "ssh-add -L"},
    {"diff", "command", true, ""},
    {"diff", "textconv", true, ""},
    {"filter", "clean", true, ""},
    {"filter", "smudge", true, ""},
    {"filter", "process", true, ""},
    {"filter", "required", true, "false"},
    // git's own three-way text merge, which git falls back to for an
    // unknown driver, reporting a conflict as such.
    {"merge", "driver", true, kBuiltInMerge},
};

// Set on every run: recursion into submodules would run git under each
// submodule's own configuration, and the ext:: transport runs a command.
const char *const kFixed[][2] = {
    {"protocol.ext.allow", "never"},
    {"fetch.recurseSubmodules", "false"},
    {"submodule.recurse", "false"},
    {"diff.ignoreSubmodules", "dirty"},
    {"status.submoduleSummary", "false"},
};

// The repository's own files: its config, worktree config and what they
// include. Scopes git may add later count as the repository's too.
bool fromRepository(const QString &scope)
{
    return scope != QLatin1String("system") && scope != QLatin1String("global") && scope != QLatin1String("command");
}

// Section, subsection and name of a key as git prints it (section and
// name in lower case, the subsection as written).
bool splitKey(const QString &key, QString *section, QString *subsection, QString *name)
{
    const qsizetype first = key.indexOf(QLatin1Char('.'));
    const qsizetype last = key.lastIndexOf(QLatin1Char('.'));
    if (first <= 0 || last >= key.size() - 1)
        return false;
    *section = key.left(first).toLower();
    *name = key.mid(last + 1).toLower();
    *subsection = first == last ? QString() : key.mid(first + 1, last - first - 1);
    return true;
}

const Rule *ruleFor(const QString &key)
{
    QString section, subsection, name;
    if (!splitKey(key, &section, &subsection, &name))
        return nullptr;
    for (const Rule &rule : kRules) {
        if (name != QLatin1String(rule.name))
            continue;
        if (rule.anySubsection) {
            if (section == QLatin1String(rule.section) && !subsection.isEmpty())
                return &rule;
            continue;
        }
        const QString full = subsection.isEmpty() ? section : section + QLatin1Char('.') + subsection.toLower();
        if (full == QLatin1String(rule.section))
            return &rule;
    }
    // "pager.<command>" names the pager of one command.
    if (section == QLatin1String("pager") && subsection.isEmpty()) {
        static const Rule pager{"pager", "", false, "false"};
        return &pager;
    }
    return nullptr;
}

bool isRemoteProgram(const QString &key)
{
    QString section, subsection, name;
    return splitKey(key, &section, &subsection, &name) && section == QLatin1String("remote") && !subsection.isEmpty()
        && (name == QLatin1String("uploadpack") || name == QLatin1String("receivepack")
            || name == QLatin1String("vcs"));
}

// The accepted commands that reach a remote.
bool contactsRemote(const QStringList &args)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("-c") && i + 1 < args.size()) {
            ++i;
            continue;
        }
        if (!args.at(i).startsWith(QLatin1Char('-'))) {
            static const QStringList verbs{QStringLiteral("fetch"), QStringLiteral("pull"), QStringLiteral("push"),
                                           QStringLiteral("ls-remote"), QStringLiteral("clone"),
                                           QStringLiteral("remote"), QStringLiteral("submodule"),
                                           QStringLiteral("archive")};
            return verbs.contains(args.at(i));
        }
    }
    return false;
}

bool isCredentialHelper(const QString &key)
{
    QString section, subsection, name;
    return splitKey(key, &section, &subsection, &name) && section == QLatin1String("credential")
        && name == QLatin1String("helper");
}

// Records of "scope NUL key LF value NUL"; a key without a value has no LF.
// Anything that does not read as such ends the list.
QList<Entry> parse(const QByteArray &listing)
{
    static const QStringList scopes{QStringLiteral("system"), QStringLiteral("global"), QStringLiteral("local"),
                                    QStringLiteral("worktree"), QStringLiteral("command"), QStringLiteral("unknown")};
    QList<Entry> entries;
    const QList<QByteArray> parts = listing.split('\0');
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString scope = QString::fromUtf8(parts.at(i));
        if (!scopes.contains(scope))
            break;
        const QByteArray &record = parts.at(i + 1);
        const qsizetype lf = record.indexOf('\n');
        Entry e;
        e.scope = scope;
        e.key = QString::fromUtf8(lf < 0 ? record : record.left(lf));
        e.value = lf < 0 ? QString() : QString::fromUtf8(record.mid(lf + 1));
        entries.append(e);
    }
    return entries;
}

// The key as one spelling for comparing: section and name fold case.
QString folded(const QString &key)
{
    QString section, subsection, name;
    if (!splitKey(key, &section, &subsection, &name))
        return key.toLower();
    return subsection.isEmpty() ? section + QLatin1Char('.') + name
                                : section + QLatin1Char('.') + subsection + QLatin1Char('.') + name;
}

} // namespace

namespace GitIsolation {

Plan planFor(const QByteArray &listing, bool known)
{
    Plan plan;
    const QList<Entry> entries = known ? parse(listing) : QList<Entry>();

    // Single-valued keys: git takes the last value. When that comes from
    // the repository, the user's own last value (or the neutral one) is
    // given again after it.
    QStringList order;
    QHash<QString, const Entry *> lastOf;
    QHash<QString, const Entry *> lastOwnOf;
    bool repositoryHelpers = !known;
    bool hooksOwn = false;
    for (const Entry &e : entries) {
        if (isCredentialHelper(e.key)) {
            repositoryHelpers = repositoryHelpers || fromRepository(e.scope);
            continue;
        }
        if (e.key.compare(QLatin1String("core.hookspath"), Qt::CaseInsensitive) == 0) {
            hooksOwn = !fromRepository(e.scope);
            continue;
        }
        if (isRemoteProgram(e.key)) {
            plan.remoteProgram = plan.remoteProgram || fromRepository(e.scope);
            continue;
        }
        if (e.key.compare(QLatin1String("core.gitproxy"), Qt::CaseInsensitive) == 0) {
            plan.clearProxyCommand = plan.clearProxyCommand || fromRepository(e.scope);
            continue;
        }
        if (!ruleFor(e.key))
            continue;
        const QString k = folded(e.key);
        if (!lastOf.contains(k))
            order.append(k);
        lastOf.insert(k, &e);
        if (!fromRepository(e.scope))
            lastOwnOf.insert(k, &e);
    }
    if (!known) {
        for (const Rule &rule : kRules) {
            if (!rule.anySubsection)
                plan.config.append({QLatin1String(rule.section) + QLatin1Char('.') + QLatin1String(rule.name),
                                    QLatin1String(rule.neutral)});
        }
        plan.clearProxyCommand = true;
    }
    for (const QString &k : order) {
        const Entry *last = lastOf.value(k);
        if (!fromRepository(last->scope))
            continue;
        // merge=ours as users write it: "true" keeps our side and runs no
        // file of the repository.
        if (QLatin1String(ruleFor(last->key)->neutral) == QLatin1String(kBuiltInMerge)
            && last->value.trimmed() == QLatin1String("true"))
            continue;
        if (const Entry *own = lastOwnOf.value(k))
            plan.config.append({own->key, own->value});
        else
            plan.config.append({last->key, QLatin1String(ruleFor(last->key)->neutral)});
    }
    // The repository's hooks folder is the repository's too.
    if (!hooksOwn)
        plan.config.append({QStringLiteral("core.hooksPath"), QLatin1String(kNoHooks)});
    // An empty helper clears the list read so far; the user's own helpers
    // are given again in their order.
    if (repositoryHelpers) {
        plan.config.append({QStringLiteral("credential.helper"), QString()});
        for (const Entry &e : entries) {
            if (isCredentialHelper(e.key) && !fromRepository(e.scope))
                plan.config.append({e.key, e.value});
        }
    }
    for (const auto &fixed : kFixed)
        plan.config.append({QLatin1String(fixed[0]), QLatin1String(fixed[1])});
    return plan;
}

ReadState readListing(const QString &root, const QProcessEnvironment &env, int timeoutMs, QByteArray *listing)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(root);
    StandardStreams::openMissing();
    process.start(QStringLiteral("git"), {QStringLiteral("config"), QStringLiteral("--list"),
                                          QStringLiteral("--show-scope"), QStringLiteral("-z")},
                  QIODevice::ReadOnly);
    if (!process.waitForStarted(qMax(timeoutMs, 1000)))
        return ReadState::Failed;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        return ReadState::TimedOut;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return ReadState::Failed;
    *listing = process.readAllStandardOutput();
    return ReadState::Read;
}

void apply(const Plan &plan, QProcessEnvironment *env)
{
    bool ok = false;
    int count = env->value(QStringLiteral("GIT_CONFIG_COUNT")).toInt(&ok);
    if (!ok || count < 0)
        count = 0;
    for (const auto &pair : plan.config) {
        env->insert(QStringLiteral("GIT_CONFIG_KEY_%1").arg(count), pair.first);
        env->insert(QStringLiteral("GIT_CONFIG_VALUE_%1").arg(count), pair.second);
        ++count;
    }
    env->insert(QStringLiteral("GIT_CONFIG_COUNT"), QString::number(count));
    // An empty GIT_PROXY_COMMAND makes git ignore core.gitProxy.
    if (plan.clearProxyCommand && !env->contains(QStringLiteral("GIT_PROXY_COMMAND")))
        env->insert(QStringLiteral("GIT_PROXY_COMMAND"), QString());
}

namespace {

// The verb of a git command line, past the global options.
qsizetype verbIndex(const QStringList &args)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        if ((args.at(i) == QLatin1String("-c") || args.at(i) == QLatin1String("-C")) && i + 1 < args.size()) {
            ++i;
            continue;
        }
        if (!args.at(i).startsWith(QLatin1Char('-')))
            return i;
    }
    return -1;
}

// The commands that write the work tree from objects a partial clone may
// still have to fetch; every other command (a read) fetches nothing.
bool fetchesMissingObjects(const QStringList &args)
{
    const qsizetype at = verbIndex(args);
    if (at < 0)
        return false;
    static const QStringList verbs{QStringLiteral("checkout"), QStringLiteral("switch"),  QStringLiteral("restore"),
                                   QStringLiteral("reset"),    QStringLiteral("merge"),   QStringLiteral("rebase"),
                                   QStringLiteral("cherry-pick"), QStringLiteral("revert"), QStringLiteral("stash"),
                                   QStringLiteral("worktree"), QStringLiteral("apply"),   QStringLiteral("am")};
    return verbs.contains(args.at(at));
}

// git's rule for a URL that its local transport serves (url_is_local_not_ssh).
bool localTransport(const QString &url)
{
    if (url.startsWith(QLatin1String("file://")))
        return true;
    if (url.contains(QLatin1String("://")))
        return false;
    const qsizetype colon = url.indexOf(QLatin1Char(':'));
    const qsizetype slash = url.indexOf(QLatin1Char('/'));
    return colon < 0 || (slash >= 0 && slash < colon)
        || (colon == 1 && url.at(0).isLetter()); // a drive letter
}

QString runGit(const QString &root, const QProcessEnvironment &env, const QStringList &args, int timeoutMs, bool *ok)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(root);
    StandardStreams::openMissing();
    process.start(QStringLiteral("git"), args, QIODevice::ReadOnly);
    *ok = process.waitForStarted(qMax(timeoutMs, 1000)) && process.waitForFinished(timeoutMs)
        && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(2000);
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString shellQuoted(const QString &word)
{
    return QLatin1Char('\'') + QString(word).replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
}

// The remote or URL a push in `root` goes to.
QString pushTarget(const QString &root, const QStringList &args, qsizetype verbAt, const QProcessEnvironment &env,
                   int timeoutMs)
{
    QString target;
    for (qsizetype i = verbAt + 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--")) {
            target = i + 1 < args.size() ? args.at(i + 1) : QString();
            break;
        }
        if (a.startsWith(QLatin1String("--repo="))) {
            target = a.mid(7);
            break;
        }
        if (a == QLatin1String("-o") || a == QLatin1String("--push-option") || a == QLatin1String("--repo")
            || a == QLatin1String("--receive-pack") || a == QLatin1String("--exec")) {
            if (a == QLatin1String("--repo") && i + 1 < args.size()) {
                target = args.at(i + 1);
                break;
            }
            ++i;
            continue;
        }
        if (!a.startsWith(QLatin1Char('-'))) {
            target = a;
            break;
        }
    }
    if (!target.isEmpty())
        return target;
    // The remote git picks: the branch's push remote, the default, the
    // branch's remote, then origin.
    bool ok = false;
    const QString branch = runGit(root, env, {QStringLiteral("symbolic-ref"), QStringLiteral("-q"),
                                              QStringLiteral("--short"), QStringLiteral("HEAD")},
                                  timeoutMs, &ok).trimmed();
    QStringList keys;
    if (!branch.isEmpty())
        keys << QStringLiteral("branch.%1.pushRemote").arg(branch);
    keys << QStringLiteral("remote.pushDefault");
    if (!branch.isEmpty())
        keys << QStringLiteral("branch.%1.remote").arg(branch);
    for (const QString &key : std::as_const(keys)) {
        target = runGit(root, env, {QStringLiteral("config"), QStringLiteral("--get"), key}, timeoutMs, &ok).trimmed();
        if (ok && !target.isEmpty())
            return target;
    }
    return QStringLiteral("origin");
}

// The URLs a push to `target` goes to, as git rewrites them; *named tells
// whether the target is a remote's name.
QStringList pushUrls(const QString &root, const QString &target, const QProcessEnvironment &env, int timeoutMs,
                     bool *named = nullptr)
{
    bool ok = false;
    const QString urls = runGit(root, env, {QStringLiteral("remote"), QStringLiteral("get-url"), QStringLiteral("--push"),
                                            QStringLiteral("--all"), target},
                                timeoutMs, &ok);
    if (named)
        *named = ok;
    if (ok)
        return urls.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Not a remote's name: a URL, which git rewrites by url.<base>.insteadOf.
    const QString url = runGit(root, env, {QStringLiteral("ls-remote"), QStringLiteral("--get-url"), target}, timeoutMs,
                               &ok).trimmed();
    return {ok && !url.isEmpty() ? url : target};
}

// The URLs as the remote's configuration spells them, before any rewrite,
// in the order git pushes to them.
QStringList writtenPushUrls(const QString &root, const QString &target, bool named, const QProcessEnvironment &env,
                            int timeoutMs)
{
    if (!named)
        return {target};
    for (const char *key : {"pushurl", "url"}) {
        bool ok = false;
        const QString values = runGit(root, env, {QStringLiteral("config"), QStringLiteral("--get-all"),
                                                  QStringLiteral("remote.%1.%2").arg(target, QLatin1String(key))},
                                      timeoutMs, &ok);
        if (ok && !values.trimmed().isEmpty())
            return values.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    return {};
}

// The git folder receive-pack enters for a local URL's path, as git's
// enter_repo finds it: "~/" is the home folder, then the first of
// path/.git, path, path.git/.git and path.git that is a file (a .git link)
// or a folder git takes for a git folder. Empty where none is, or where the
// path names another user's home.
QString enteredGitFolder(const QString &root, QString path, const QProcessEnvironment &env, int timeoutMs)
{
    if (path.startsWith(QLatin1Char('~'))) {
        if (path.size() > 1 && path.at(1) != QLatin1Char('/'))
            return {};
        path = QDir::homePath() + path.mid(1);
    }
    path = QDir(root).absoluteFilePath(path);
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    for (const char *suffix : {"/.git", "", ".git/.git", ".git"}) {
        const QString candidate = path + QLatin1String(suffix);
        const QFileInfo info(candidate);
        if (info.isFile())
            return candidate;
        if (!info.isDir())
            continue;
        bool ok = false;
        runGit(root, env, {QStringLiteral("--git-dir=") + candidate, QStringLiteral("rev-parse"),
                           QStringLiteral("--git-dir")},
               timeoutMs, &ok);
        if (ok)
            return candidate;
    }
    return {};
}

// One word of an ext:: command: a blank and "%" are escaped.
QString extWord(const QString &word)
{
    return QString(word).replace(QLatin1Char('%'), QLatin1String("%%")).replace(QLatin1Char(' '), QLatin1String("% "));
}

void appendConfig(QProcessEnvironment *env, const QString &key, const QString &value)
{
    bool ok = false;
    int count = env->value(QStringLiteral("GIT_CONFIG_COUNT")).toInt(&ok);
    if (!ok || count < 0)
        count = 0;
    env->insert(QStringLiteral("GIT_CONFIG_KEY_%1").arg(count), key);
    env->insert(QStringLiteral("GIT_CONFIG_VALUE_%1").arg(count), value);
    env->insert(QStringLiteral("GIT_CONFIG_COUNT"), QString::number(count + 1));
}

} // namespace

Readiness prepare(const QString &root, QStringList *args, QProcessEnvironment *env, int timeoutMs)
{
    const QProcessEnvironment own = *env;
    const Readiness readiness = prepare(root, *args, env, timeoutMs);
    *args = withoutDiffPrograms(*args);
    if (readiness != Readiness::Ready)
        return readiness;
    const qsizetype at = verbIndex(*args);
    if (at < 0 || args->at(at) != QLatin1String("push"))
        return readiness;
    // git's local transport starts the other repository's receive-pack
    // without the settings above: that repository's hooks and programs
    // would run. Its own configuration is neutralised on its command line,
    // for the URLs that are local paths only: an ssh server is sent the
    // command plain git sends.
    const QString target = pushTarget(root, *args, at, *env, timeoutMs);
    bool named = false;
    const QStringList urls = pushUrls(root, target, *env, timeoutMs, &named);
    QList<QStringList> programs; // each URL's receive-pack and folder, none for a remote one
    for (const QString &url : urls) {
        if (!localTransport(url)) {
            programs.append(QStringList());
            continue;
        }
        // git reads a file:// URL's path percent-decoded, after an empty
        // host or "localhost".
        QString written = url;
        if (url.startsWith(QLatin1String("file://"))) {
            written = url.mid(7);
            if (written.startsWith(QLatin1String("localhost/")))
                written = written.mid(9);
            written = QUrl::fromPercentEncoding(written.toUtf8());
        }
        const QString folder = QDir(root).absoluteFilePath(written);
        // The configuration of the git folder receive-pack will enter, not
        // of the repository git would discover around the path.
        if (written.startsWith(QLatin1Char('~')) && written.size() > 1 && written.at(1) != QLatin1Char('/'))
            return Readiness::Unsafe;
        const QString entered = enteredGitFolder(root, written, own, timeoutMs);
        QByteArray listing;
        ReadState state = ReadState::Failed;
        if (!entered.isEmpty()) {
            QProcessEnvironment there = own;
            there.insert(QStringLiteral("GIT_DIR"), entered);
            there.remove(QStringLiteral("GIT_WORK_TREE"));
            state = readListing(root, there, timeoutMs, &listing);
            if (state == ReadState::TimedOut)
                return Readiness::TimedOut;
            // Its filters and drivers are named only by its own files.
            if (state != ReadState::Read)
                return Readiness::Unsafe;
        } else {
            // git may find a repository where this reading of the URL finds
            // none; its filters would then run unneutralised.
            return Readiness::Unsafe;
        }
        Plan plan = planFor(listing, state == ReadState::Read);
        // Everything there is the other repository's: even where it names no
        // hooks folder, its own hooks stay unrun.
        plan.config.append({QStringLiteral("core.hooksPath"), QLatin1String(kNoHooks)});
        QStringList words{QStringLiteral("git")};
        for (const auto &pair : std::as_const(plan.config)) {
            // git's -c ends the key at the first "=": filter."a=b".smudge
            // would be another key, and the repository's program would run.
            if (pair.first.contains(QLatin1Char('=')))
                return Readiness::Unsafe;
            words << QStringLiteral("-c") << pair.first + QLatin1Char('=') + pair.second;
        }
        words << QStringLiteral("receive-pack") << folder;
        programs.append(words);
    }
    if (std::all_of(programs.cbegin(), programs.cend(), [](const QStringList &p) { return p.isEmpty(); }))
        return readiness;

    // Each local URL, as written, is rewritten to an ext:: command that
    // runs its neutralised receive-pack; git itself confirms the rewrite
    // reached exactly those URLs and no other ext:: URL is pushed to.
    const QStringList written = writtenPushUrls(root, target, named, *env, timeoutMs);
    bool ok = false;
    const QString recurse = runGit(root, *env, {QStringLiteral("config"), QStringLiteral("--get"),
                                                QStringLiteral("push.recurseSubmodules")},
                                   timeoutMs, &ok).trimmed().toLower();
    const bool recursion = (!recurse.isEmpty() && recurse != QLatin1String("no") && recurse != QLatin1String("false"))
        || std::any_of(args->cbegin(), args->cend(),
                       [](const QString &a) { return a.startsWith(QLatin1String("--recurse-submodules")); });
    if (written.size() == urls.size() && !recursion) {
        QProcessEnvironment rewritten = *env;
        appendConfig(&rewritten, QStringLiteral("protocol.ext.allow"), QStringLiteral("always"));
        QStringList expected;
        for (qsizetype i = 0; i < urls.size(); ++i) {
            if (programs.at(i).isEmpty()) {
                expected.append(urls.at(i));
                continue;
            }
            QStringList words;
            for (const QString &word : programs.at(i))
                words.append(extWord(word));
            const QString ext = QStringLiteral("ext::") + words.join(QLatin1Char(' '));
            appendConfig(&rewritten, QStringLiteral("url.%1.insteadOf").arg(ext), written.at(i));
            appendConfig(&rewritten, QStringLiteral("url.%1.pushInsteadOf").arg(ext), written.at(i));
            expected.append(ext);
        }
        const QStringList reached = pushUrls(root, target, rewritten, timeoutMs);
        const bool onlyOurs = std::none_of(urls.cbegin(), urls.cend(), [](const QString &url) {
            return url.startsWith(QLatin1String("ext::"), Qt::CaseInsensitive);
        });
        if (reached == expected && onlyOurs) {
            *env = rewritten;
            return readiness;
        }
    }
    // A rewrite git would not take as planned: every URL gets one
    // receive-pack that neutralises what each local repository names, so
    // that none of their hooks or filters runs, and a remote URL among
    // them may fail.
    QStringList words{QStringLiteral("git")};
    for (const QStringList &each : std::as_const(programs)) {
        if (!each.isEmpty())
            words += each.mid(1, each.size() - 3); // the -c pairs
    }
    words << QStringLiteral("receive-pack");
    QString program = words.takeFirst();
    for (const QString &word : std::as_const(words))
        program += QLatin1Char(' ') + (word == QLatin1String("-c") || word == QLatin1String("receive-pack")
                                           ? word
                                           : shellQuoted(word));
    args->insert(at + 1, QStringLiteral("--receive-pack=") + program);
    return readiness;
}

Readiness prepare(const QString &root, const QStringList &args, QProcessEnvironment *env, int timeoutMs)
{
    QByteArray listing;
    const ReadState state = readListing(root, *env, timeoutMs, &listing);
    if (state == ReadState::TimedOut)
        return Readiness::TimedOut;
    // A git that cannot read its configuration fails the run on its own;
    // the fixed keys still hold for it.
    const Plan plan = planFor(listing, state == ReadState::Read);
    if (plan.remoteProgram && contactsRemote(args))
        return Readiness::RemoteProgram;
    apply(plan, env);
    // A partial clone fetches a missing object on its own, through the
    // program the repository names for its promisor remote: reads fetch
    // nothing (git 2.44 and later read the first variable, older ones find
    // no transport allowed).
    if (!contactsRemote(args) && (plan.remoteProgram || !fetchesMissingObjects(args))) {
        env->insert(QStringLiteral("GIT_NO_LAZY_FETCH"), QStringLiteral("1"));
        env->insert(QStringLiteral("GIT_ALLOW_PROTOCOL"), QStringLiteral("none"));
    }
    return Readiness::Ready;
}

QStringList withoutDiffPrograms(const QStringList &args)
{
    qsizetype verbAt = -1;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("-c") && i + 1 < args.size()) {
            ++i;
            continue;
        }
        if (!args.at(i).startsWith(QLatin1Char('-'))) {
            verbAt = i;
            break;
        }
    }
    if (verbAt < 0)
        return args;
    const QString &verb = args.at(verbAt);
    QStringList options;
    if (verb == QLatin1String("diff") || verb == QLatin1String("log") || verb == QLatin1String("show")
        || verb == QLatin1String("whatchanged"))
        options = {QStringLiteral("--no-ext-diff"), QStringLiteral("--no-textconv")};
    else if (verb == QLatin1String("blame"))
        options = {QStringLiteral("--no-textconv")};
    else if (verb == QLatin1String("stash") && verbAt + 1 < args.size()
             && args.at(verbAt + 1) == QLatin1String("show")) {
        ++verbAt;
        options = {QStringLiteral("--no-ext-diff"), QStringLiteral("--no-textconv")};
    }
    if (options.isEmpty())
        return args;
    QStringList out = args;
    for (qsizetype k = 0; k < options.size(); ++k)
        out.insert(verbAt + 1 + k, options.at(k));
    return out;
}

} // namespace GitIsolation
