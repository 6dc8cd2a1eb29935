#include "core/git/gitargs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cstring>

#ifdef Q_OS_UNIX
#include <climits>
#include <unistd.h>
#endif

namespace {

// Options that run a program, write a file or point git elsewhere. Long
// options are refused in any unambiguous abbreviation as well, since git's
// option parser accepts those.
// "--help" turns any command into "git help <command>", which starts the
// manual viewer the configuration names.
const char *const kRefusedLongOptions[] = {"config-env", "output", "open-files-in-pager", "upload-pack",
                                           "receive-pack", "exec", "help"};

// What "git help" may carry: the forms that print a list. A topic, or
// --man, --web or --info, starts a viewer program.
bool helpPrintsOnly(const QStringList &rest)
{
    static const QStringList listing{QStringLiteral("-a"),          QStringLiteral("--all"),
                                     QStringLiteral("-g"),          QStringLiteral("--guides"),
                                     QStringLiteral("-c"),          QStringLiteral("--config"),
                                     QStringLiteral("--verbose"),   QStringLiteral("--no-verbose"),
                                     QStringLiteral("--no-external-commands"), QStringLiteral("--no-aliases")};
    return std::all_of(rest.cbegin(), rest.cend(), [](const QString &a) { return listing.contains(a); });
}

const QSet<QString> &readOnlyVerbs()
{
    static const QSet<QString> verbs{
        QStringLiteral("status"),   QStringLiteral("log"),      QStringLiteral("diff"),
        QStringLiteral("show"),     QStringLiteral("rev-parse"), QStringLiteral("ls-files"),
        QStringLiteral("cat-file"), QStringLiteral("describe"), QStringLiteral("rev-list"),
        QStringLiteral("name-rev"), QStringLiteral("blame"),    QStringLiteral("grep"),
        QStringLiteral("version"),  QStringLiteral("help"),     QStringLiteral("symbolic-ref")};
    return verbs;
}

// The read-only verbs and those the workbench's own git calls use.
const QSet<QString> &acceptedVerbs()
{
    static const QSet<QString> verbs = readOnlyVerbs()
        + QSet<QString>{QStringLiteral("add"),    QStringLiteral("branch"),     QStringLiteral("checkout"),
                        QStringLiteral("clean"),  QStringLiteral("commit"),     QStringLiteral("config"),
                        QStringLiteral("credential"), QStringLiteral("fetch"),  QStringLiteral("init"),
                        QStringLiteral("pull"),   QStringLiteral("push"),       QStringLiteral("reset"),
                        QStringLiteral("restore"), QStringLiteral("stash"),     QStringLiteral("worktree")};
    return verbs;
}

qsizetype verbIndex(const QStringList &args)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("-c") && i + 1 < args.size()) {
            ++i;
            continue;
        }
        if (!args.at(i).startsWith(QLatin1Char('-')))
            return i;
    }
    return -1;
}

// Options of one command that run a program the repository's config or
// attributes name.
struct ProgramOption {
    const char *verbs;
    const char *name;
};
const ProgramOption kProgramOptions[] = {{"diff log show stash rev-list", "ext-diff"},
                                         {"diff log show stash rev-list grep blame cat-file", "textconv"},
                                         {"cat-file", "filters"}};

bool verbIn(const char *verbs, const QString &verb)
{
    return QString::fromLatin1(verbs).split(QLatin1Char(' ')).contains(verb);
}

bool refusedOption(const QString &verb, const QString &arg)
{
    if (arg.startsWith(QLatin1String("--"))) {
        const QString name = arg.mid(2).section(QLatin1Char('='), 0, 0);
        if (name.isEmpty())
            return false;
        for (const char *refused : kRefusedLongOptions) {
            if (QLatin1String(refused).startsWith(name))
                return true;
        }
        // "--text" is an option of its own, not short for "--textconv".
        if (name == QLatin1String("text"))
            return false;
        for (const ProgramOption &option : kProgramOptions) {
            if (verbIn(option.verbs, verb) && QLatin1String(option.name).startsWith(name))
                return true;
        }
        return false;
    }
    // A cluster of short options ("-nO"): -O takes the rest as a program.
    return arg.startsWith(QLatin1Char('-')) && arg.mid(1).contains(QLatin1Char('O'));
}

bool configPairAccepted(const QString &pair)
{
    const QString key = pair.section(QLatin1Char('='), 0, 0).trimmed().toLower();
    return key == QLatin1String("core.quotepath") || key == QLatin1String("color.ui");
}

const QStringList kConfigReads{QStringLiteral("--get"), QStringLiteral("--get-all"), QStringLiteral("--get-regexp"),
                               QStringLiteral("--list")};

// Options a config read may carry besides its read flag: none takes the
// next argument as a value, so none can swallow the read flag and leave a
// write. Other files (--global, --system, --file) are left out on purpose.
const QStringList kConfigReadFlags{QStringLiteral("--local"),       QStringLiteral("--worktree"),
                                   QStringLiteral("-z"),            QStringLiteral("--null"),
                                   QStringLiteral("--name-only"),   QStringLiteral("--show-origin"),
                                   QStringLiteral("--show-scope"),  QStringLiteral("--includes"),
                                   QStringLiteral("--no-includes"), QStringLiteral("--fixed-value"),
                                   QStringLiteral("--bool"),        QStringLiteral("--int"),
                                   QStringLiteral("--bool-or-int"), QStringLiteral("--bool-or-str"),
                                   QStringLiteral("--path"),        QStringLiteral("--expiry-date")};

// git config stops reading options at its first plain argument, and takes
// everything from there on as a name or value: "config k v --get" writes.
bool configIsRead(const QStringList &rest)
{
    bool read = false;
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QString &a = rest.at(i);
        if (a == QLatin1String("--"))
            return read && rest.size() - i - 1 <= 2;
        if (!a.startsWith(QLatin1Char('-')) || a == QLatin1String("-"))
            return read && rest.size() - i <= 2;
        if (kConfigReads.contains(a))
            read = true;
        else if (!kConfigReadFlags.contains(a) && !a.startsWith(QLatin1String("--type="))
                 && !a.startsWith(QLatin1String("--default=")))
            return false;
    }
    return read;
}

// Flags the workbench's own calls put right before a "--", and common flags
// that take no value in any command.
bool knownFlag(const QString &verb, const QString &arg)
{
    static const QStringList anyVerb{QStringLiteral("--allow-empty"), QStringLiteral("--amend"),
                                     QStringLiteral("--no-verify"),   QStringLiteral("--signoff"),
                                     QStringLiteral("--no-edit"),     QStringLiteral("--quiet"),
                                     QStringLiteral("--verbose"),     QStringLiteral("--dry-run"),
                                     QStringLiteral("--all"),         QStringLiteral("--no-color"),
                                     QStringLiteral("--no-ext-diff"), QStringLiteral("--no-textconv"),
                                     QStringLiteral("--cached"),      QStringLiteral("--staged"),
                                     QStringLiteral("--stat"),        QStringLiteral("--name-only"),
                                     QStringLiteral("--name-status"), QStringLiteral("--porcelain"),
                                     QStringLiteral("--line-porcelain"), QStringLiteral("--follow"),
                                     QStringLiteral("--oneline"),     QStringLiteral("--no-index")};
    static const QStringList restore{QStringLiteral("--staged"), QStringLiteral("--worktree")};
    static const QStringList clean{QStringLiteral("-f"), QStringLiteral("-d")};
    if (anyVerb.contains(arg))
        return true;
    if (verb == QLatin1String("restore"))
        return restore.contains(arg);
    if (verb == QLatin1String("clean"))
        return clean.contains(arg);
    return false;
}

// Whether an option might take the next argument as its value. A long
// option with "=" has its value; for the rest, git's tables vary by verb and
// version, so any other option is taken to possibly want one.
bool mayTakeValue(const QString &verb, const QString &arg)
{
    if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-"))
        return false;
    if (arg.startsWith(QLatin1String("--")) && arg.contains(QLatin1Char('=')))
        return false;
    return !knownFlag(verb, arg);
}

bool isDrivePath(const QString &path)
{
    return path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).isLetter();
}

// The operands a diff may read as two files of the caller's choice: with
// --no-index, or when two are given (git then diffs files when one lies
// outside the repository, or when there is no repository at all). Empty
// when the diff reads from the repository only.
QStringList diffFileOperands(const QStringList &rest)
{
    QStringList operands;
    bool explicitNoIndex = false;
    bool afterDashes = false;
    for (const QString &a : rest) {
        if (!afterDashes && a == QLatin1String("--")) {
            afterDashes = true;
            continue;
        }
        if (!afterDashes && a == QLatin1String("--no-index"))
            explicitNoIndex = true;
        if (afterDashes || !a.startsWith(QLatin1Char('-')))
            operands.append(a);
    }
    return explicitNoIndex || operands.size() >= 2 ? operands : QStringList();
}

// Written out of the folder git runs in: absolute, or climbing with "..".
bool leavesFolder(const QString &path)
{
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\')) || isDrivePath(path))
        return true;
    const QStringList parts = path.split(QRegularExpression(QStringLiteral("[/\\\\]")));
    return parts.contains(QStringLiteral(".."));
}

// What an option of a command does with its value.
enum class Takes {
    Path,         // names a file or folder git opens ("-" reads standard input)
    Value,        // takes text that is no path: a message, a pattern, a revision
    PathspecFile, // names a file of pathspecs
    Stdin,        // a flag: revisions and, after a "--" line, paths from standard input
};

struct OptionRule {
    const char *verbs; // separated by blanks
    const char *longName; // null when there is none
    char shortName; // 0 when there is none
    Takes takes;
};

// The options whose values matter here. Options not listed are taken to
// possibly want the next argument as their value, which is then checked as a
// path as well.
const OptionRule kOptionRules[] = {
    {"blame", "contents", 0, Takes::Path},
    {"blame", "ignore-revs-file", 0, Takes::Path},
    {"blame", nullptr, 'S', Takes::Path},
    {"blame", "ignore-rev", 0, Takes::Value},
    {"grep", nullptr, 'f', Takes::Path},
    {"ls-files", "exclude-from", 'X', Takes::Path},
    {"ls-files", "exclude-per-directory", 0, Takes::Path},
    {"commit", "file", 'F', Takes::Path},
    {"commit", "template", 't', Takes::Path},
    {"init", "template", 0, Takes::Path},
    {"init", "separate-git-dir", 0, Takes::Path},
    {"rev-parse", "resolve-git-dir", 0, Takes::Path},
    {"add checkout commit reset restore stash", "pathspec-from-file", 0, Takes::PathspecFile},
    {"log show rev-list", "stdin", 0, Takes::Stdin},
    {"blame log show", nullptr, 'L', Takes::Value},
    {"log show rev-list diff", nullptr, 'S', Takes::Value},
    {"log show rev-list diff", nullptr, 'G', Takes::Value},
    {"log show rev-list", "max-count", 'n', Takes::Value},
    {"log show rev-list", "grep", 0, Takes::Value},
    {"log show rev-list commit", "author", 0, Takes::Value},
    {"log show rev-list", "committer", 0, Takes::Value},
    {"grep clean", nullptr, 'e', Takes::Value},
    {"grep", "after-context", 'A', Takes::Value},
    {"grep", "before-context", 'B', Takes::Value},
    {"grep", "max-count", 'm', Takes::Value},
    {"grep", "max-depth", 0, Takes::Value},
    {"commit", "message", 'm', Takes::Value},
    {"commit", "reedit-message", 'c', Takes::Value},
    {"commit", "reuse-message", 'C', Takes::Value},
    {"commit", "date", 0, Takes::Value},
    {"commit", "trailer", 0, Takes::Value},
    {"commit", "fixup", 0, Takes::Value},
    {"commit", "squash", 0, Takes::Value},
    {"stash", "message", 'm', Takes::Value},
    {"checkout worktree", nullptr, 'b', Takes::Value},
    {"checkout worktree", nullptr, 'B', Takes::Value},
    {"worktree", "reason", 0, Takes::Value},
    {"restore", "source", 's', Takes::Value},
    {"ls-files", "exclude", 'x', Takes::Value},
    {"clean", "exclude", 0, Takes::Value},
};

// Checked before a plain value when an abbreviation fits several options.
int weight(Takes takes)
{
    switch (takes) {
    case Takes::Path:
    case Takes::PathspecFile:
        return 3;
    case Takes::Stdin:
        return 2;
    case Takes::Value:
        return 1;
    }
    return 0;
}

// What a long option ("--name" or "--name=value") of `verb` takes: git's
// option parser takes the exact name first, else any unambiguous
// abbreviation, so a name that abbreviates several is taken as the one that
// needs the closest look. False when no listed option fits.
bool longOption(const QString &verb, const QString &name, Takes *takes)
{
    const OptionRule *best = nullptr;
    for (const OptionRule &rule : kOptionRules) {
        if (!rule.longName || !verbIn(rule.verbs, verb))
            continue;
        const QLatin1String ruleName(rule.longName);
        if (ruleName == name) {
            *takes = rule.takes;
            return true;
        }
        if (ruleName.startsWith(name) && (!best || weight(rule.takes) > weight(best->takes)))
            best = &rule;
    }
    if (best)
        *takes = best->takes;
    return best != nullptr;
}

bool shortOption(const QString &verb, QChar letter, Takes *takes)
{
    for (const OptionRule &rule : kOptionRules) {
        if (rule.shortName && letter == QLatin1Char(rule.shortName) && verbIn(rule.verbs, verb)) {
            *takes = rule.takes;
            return true;
        }
    }
    return false;
}

// The commands whose plain arguments are never paths.
bool operandsArePaths(const QString &verb)
{
    return !verbIn("config credential help version", verb);
}

QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// A link's own text, unresolved: QFileInfo cleans ".." out of a target
// before the links on the way are followed, which is not what open() does.
QString linkText(const QString &path)
{
#ifdef Q_OS_UNIX
    char buffer[PATH_MAX];
    const QByteArray name = QFile::encodeName(path);
    const ssize_t n = ::readlink(name.constData(), buffer, sizeof buffer);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(buffer, int(n)));
#else
    return QFileInfo(path).symLinkTarget();
#endif
}

// Where the system takes `path` from `base` to: links are followed as open()
// follows them, the last part only when `followLast` (git looks at a link
// named as a path operand itself, but opens the file an option names). Empty
// when it cannot be told (a "~user" path, a loop of links).
QString resolvedPath(const QString &base, QString path, bool followLast)
{
    if (path.startsWith(QLatin1Char('~'))) {
        if (path != QLatin1String("~") && !path.startsWith(QLatin1String("~/")))
            return QString();
        path = QDir::homePath() + path.mid(1);
    }
    const bool trailingSlash = path.endsWith(QLatin1Char('/'));
    QString current = QStringLiteral("/");
    if (!path.startsWith(QLatin1Char('/'))) {
        current = QFileInfo(base).canonicalFilePath();
        if (current.isEmpty())
            return QString();
    }
    QStringList pending = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    int links = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            current = parentOf(current);
            continue;
        }
        const QString next = current == QLatin1String("/") ? current + part : current + QLatin1Char('/') + part;
        const bool last = pending.isEmpty();
        if ((!last || followLast || trailingSlash) && QFileInfo(next).isSymLink()) {
            if (++links > 40)
                return QString();
            const QString target = linkText(next);
            if (target.isEmpty())
                return QString();
            if (target.startsWith(QLatin1Char('/')))
                current = QStringLiteral("/");
            pending = target.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
            continue;
        }
        current = next;
    }
    return current;
}

bool isInside(const QString &path, const QString &top)
{
    return !path.isEmpty() && (path == top || path.startsWith(top + QLatin1Char('/')));
}

// The folder of the repository's work tree that holds `root`: where
// ":(top)" and ":/" pathspecs start.
QString repositoryTop(const QString &root)
{
    for (QString dir = root;; dir = parentOf(dir)) {
        if (QFileInfo::exists(dir + QStringLiteral("/.git")))
            return dir;
        if (dir == QLatin1String("/"))
            return root;
    }
}

// A pathspec's magic ("(top,icase)" or the short "/!^" letters) taken off.
QString withoutMagic(const QString &spec, bool *fromTop)
{
    *fromTop = false;
    if (!spec.startsWith(QLatin1Char(':')))
        return spec;
    if (spec.size() > 1 && spec.at(1) == QLatin1Char('(')) {
        const qsizetype close = spec.indexOf(QLatin1Char(')'));
        if (close < 0)
            return spec;
        const QStringList words = spec.mid(2, close - 2).split(QLatin1Char(','));
        for (const QString &word : words) {
            if (word.trimmed() == QLatin1String("top"))
                *fromTop = true;
        }
        return spec.mid(close + 1);
    }
    qsizetype i = 1;
    while (i < spec.size() && QStringLiteral("/!^").contains(spec.at(i))) {
        if (spec.at(i) == QLatin1Char('/'))
            *fromTop = true;
        ++i;
    }
    if (i < spec.size() && spec.at(i) == QLatin1Char(':'))
        ++i;
    return spec.mid(i);
}

// The C quoting git reads in a pathspec file ("a\"b", "\303\251").
QString unquoted(const QString &line)
{
    if (line.size() < 2 || !line.startsWith(QLatin1Char('"')) || !line.endsWith(QLatin1Char('"')))
        return line;
    const QByteArray in = line.mid(1, line.size() - 2).toUtf8();
    QByteArray out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        if (c != '\\' || i + 1 >= in.size()) {
            out.append(c);
            continue;
        }
        const char e = in.at(++i);
        if (e >= '0' && e <= '7' && i + 2 < in.size()) {
            out.append(char(((e - '0') << 6) | ((in.at(i + 1) - '0') << 3) | (in.at(i + 2) - '0')));
            i += 2;
            continue;
        }
        static const char from[] = "abfnrtv";
        static const char to[] = "\a\b\f\n\r\t\v";
        const char *at = std::strchr(from, e);
        out.append(at && e ? to[at - from] : e);
    }
    return QString::fromUtf8(out);
}

// Walks one argument list: the values of the options that name files, and
// the operands, each checked against the workspace.
class PathCheck {
public:
    PathCheck(const QString &root, const QString &stdinText)
        : m_root(root)
        , m_top(QFileInfo(root).canonicalFilePath())
        , m_stdin(stdinText)
    {
    }

    QString run(const QStringList &args);

private:
    QString option(const QStringList &args, qsizetype *i, const QString &verb);
    QString value(Takes takes, const QString &optionArg, const QString &value, bool checkValue);
    QString operand(const QString &arg);
    QString stdinPaths(bool afterDashes);
    QString outside(const QString &arg) const
    {
        return QStringLiteral("Rejected git arguments: '%1' names a path outside the workspace.").arg(arg);
    }

    QString m_root;
    QString m_top;
    QString m_stdin;
    QString m_repositoryTop;
    // The option before may want the next argument as its value.
    bool m_unsure = false;
    // Past a "--" that may have been a value: every argument is checked as
    // an option and as an operand.
    bool m_bothWays = false;
    bool m_stdinRevisions = false;
    bool m_stdinPathspecs = false;
    bool m_patternGiven = false;
};

// `checkValue`: a plain value may be an operand after all, as when its
// option may itself be the value of the option before.
QString PathCheck::value(Takes takes, const QString &optionArg, const QString &text, bool checkValue)
{
    if (takes == Takes::Value)
        return checkValue || m_bothWays ? operand(text) : QString();
    if (takes == Takes::PathspecFile) {
        if (text != QLatin1String("-"))
            return QStringLiteral("Rejected git arguments: '%1' may read pathspecs from standard input only.")
                .arg(optionArg);
        m_stdinPathspecs = true;
        return QString();
    }
    if (text == QLatin1String("-"))
        return QString();
    if (!isInside(resolvedPath(m_root, text, true), m_top))
        return outside(optionArg);
    return QString();
}

// One option at args[*i]; moves *i past a value it takes from the next
// argument.
QString PathCheck::option(const QStringList &args, qsizetype *i, const QString &verb)
{
    const QString &arg = args.at(*i);
    const bool hasNext = *i + 1 < args.size();
    const bool mayBeValue = m_unsure;
    if (arg.startsWith(QLatin1String("--"))) {
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        const QString name = arg.mid(2, eq < 0 ? -1 : eq - 2);
        Takes takes;
        if (!longOption(verb, name, &takes)) {
            m_unsure = eq < 0 && mayTakeValue(verb, arg);
            return QString();
        }
        m_unsure = false;
        if (takes == Takes::Stdin) {
            m_stdinRevisions = true;
            return QString();
        }
        if (eq >= 0)
            return value(takes, arg, arg.mid(eq + 1), mayBeValue);
        if (!hasNext)
            return QString();
        ++*i;
        return value(takes, arg, args.at(*i), mayBeValue);
    }
    for (qsizetype k = 1; k < arg.size(); ++k) {
        Takes takes;
        if (!shortOption(verb, arg.at(k), &takes))
            continue;
        if (verb == QLatin1String("grep") && (arg.at(k) == QLatin1Char('e') || arg.at(k) == QLatin1Char('f')))
            m_patternGiven = true;
        m_unsure = false;
        const QString rest = arg.mid(k + 1);
        if (!rest.isEmpty())
            return value(takes, arg, rest, mayBeValue);
        if (!hasNext)
            return QString();
        ++*i;
        return value(takes, arg, args.at(*i), mayBeValue);
    }
    m_unsure = mayTakeValue(verb, arg);
    return QString();
}

QString PathCheck::operand(const QString &arg)
{
    bool fromTop = false;
    const QString path = withoutMagic(arg, &fromTop);
    QString base = m_root;
    if (fromTop) {
        if (m_repositoryTop.isEmpty())
            m_repositoryTop = repositoryTop(m_top);
        base = m_repositoryTop;
    }
    if (path.isEmpty() && !fromTop)
        return QString();
    if (!isInside(resolvedPath(base, path, false), m_top))
        return outside(arg);
    return QString();
}

// The paths a command reads from standard input: every line with
// --pathspec-from-file=-, those after a "--" line with --stdin. Lines are
// split at NULs as well, whether or not --pathspec-file-nul (or an
// abbreviation of it) asks git to.
QString PathCheck::stdinPaths(bool afterDashes)
{
    QString text = m_stdin;
    text.replace(QChar(0), QLatin1Char('\n'));
    bool paths = afterDashes;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (!paths) {
            paths = line == QLatin1String("--");
            continue;
        }
        if (line.isEmpty())
            continue;
        if (!operand(line).isEmpty() || !operand(unquoted(line)).isEmpty())
            return QStringLiteral("Rejected git arguments: a path on standard input lies outside the workspace.");
    }
    return QString();
}

QString PathCheck::run(const QStringList &args)
{
    const qsizetype verbAt = verbIndex(args);
    if (verbAt < 0)
        return QString();
    const QString verb = args.at(verbAt);
    if (m_top.isEmpty())
        return QStringLiteral("Rejected git arguments: the workspace folder cannot be resolved.");
    const bool paths = operandsArePaths(verb);
    const bool grep = verb == QLatin1String("grep");
    bool afterDashes = false;
    for (qsizetype i = verbAt + 1; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        QString why;
        if (!afterDashes && (arg == QLatin1String("--") || arg == QLatin1String("--end-of-options"))) {
            // The value of the option before it, or the end of the options:
            // when that cannot be told, what follows is checked both ways.
            if (m_unsure)
                m_bothWays = true;
            else
                afterDashes = true;
            m_unsure = false;
            continue;
        }
        if (!afterDashes && arg.startsWith(QLatin1Char('-')) && arg != QLatin1String("-")) {
            if (grep && (arg == QLatin1String("--and") || arg == QLatin1String("--or")
                         || arg == QLatin1String("--not")))
                m_patternGiven = true;
            why = option(args, &i, verb);
            if (why.isEmpty() && m_bothWays && paths)
                why = operand(arg);
        } else if (grep && !m_patternGiven) {
            m_patternGiven = true;
            m_unsure = false;
        } else {
            m_unsure = false;
            if (paths)
                why = operand(arg);
        }
        if (!why.isEmpty())
            return why;
    }
    if (m_stdinPathspecs)
        return stdinPaths(true);
    if (m_stdinRevisions)
        return stdinPaths(false);
    return QString();
}

} // namespace

namespace GitArgs {

bool safe(const QStringList &args)
{
    if (args.isEmpty())
        return false;
    static const QStringList exact{QStringLiteral("-C"),          QStringLiteral("--git-dir"),
                                   QStringLiteral("--work-tree"), QStringLiteral("--namespace"),
                                   QStringLiteral("--exec-path"), QStringLiteral("--upload-pack"),
                                   QStringLiteral("--receive-pack")};
    for (const QString &arg : args) {
        if (exact.contains(arg))
            return false;
        for (qsizetype k = 1; k < exact.size(); ++k) {
            if (arg.startsWith(exact.at(k) + QLatin1Char('=')))
                return false;
        }
    }
    const qsizetype verbAt = verbIndex(args);
    if (verbAt < 0)
        return false;
    const QString verb = args.at(verbAt);
    if (!acceptedVerbs().contains(verb))
        return false;
    for (qsizetype i = 0; i < verbAt; ++i) {
        if (args.at(i) == QLatin1String("-c")) {
            if (!configPairAccepted(args.at(++i)))
                return false;
        } else if (args.at(i) == QLatin1String("--bare") || refusedOption(QString(), args.at(i))) {
            // --bare makes the workspace folder itself the repository, with
            // whatever config file a checkout put there.
            return false;
        }
    }
    // Only a "--" after the verb ends the verb's options, and only one that
    // cannot be the value of the option before it ("grep -e -- -O<cmd>").
    bool valueMayFollow = false;
    for (qsizetype i = verbAt + 1; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--")) {
            if (!valueMayFollow)
                break;
            valueMayFollow = false;
            continue;
        }
        // A commit message is a value, whatever it begins with.
        if (verb == QLatin1String("commit") && (arg == QLatin1String("-m") || arg == QLatin1String("--message"))) {
            ++i;
            valueMayFollow = false;
            continue;
        }
        if (arg == QLatin1String("--bare") || refusedOption(verb, arg))
            return false;
        valueMayFollow = mayTakeValue(verb, arg);
    }
    const QStringList rest = args.mid(verbAt + 1);
    if (verb == QLatin1String("config"))
        return configIsRead(rest);
    if (verb == QLatin1String("diff")) {
        const QStringList operands = diffFileOperands(rest);
        if (std::any_of(operands.cbegin(), operands.cend(), leavesFolder))
            return false;
    }
    if (verb == QLatin1String("credential"))
        return rest == QStringList{QStringLiteral("approve")};
    if (verb == QLatin1String("help"))
        return helpPrintsOnly(rest);
    return true;
}

bool readOnly(const QStringList &args)
{
    const qsizetype verbAt = verbIndex(args);
    if (verbAt < 0)
        return false;
    const QString verb = args.at(verbAt);
    const QStringList rest = args.mid(verbAt + 1);
    if (verb == QLatin1String("config"))
        return configIsRead(rest);
    if (!readOnlyVerbs().contains(verb))
        return false;
    if (verb == QLatin1String("symbolic-ref")) {
        // One operand reads; two write, and -d deletes.
        qsizetype operands = 0;
        bool afterDashes = false;
        for (const QString &a : rest) {
            if (!afterDashes && a == QLatin1String("--")) {
                afterDashes = true;
                continue;
            }
            if (!afterDashes && a.startsWith(QLatin1Char('-'))) {
                if (a == QLatin1String("-d") || (a.startsWith(QLatin1String("--d")) && QLatin1String("--delete").startsWith(a)))
                    return false;
                if (a.size() > 1 && a.at(1) != QLatin1Char('-') && a.contains(QLatin1Char('d')))
                    return false;
                if (a == QLatin1String("-m"))
                    return false;
                continue;
            }
            ++operands;
        }
        return operands == 1;
    }
    return true;
}

QString verb(const QStringList &args)
{
    const qsizetype at = verbIndex(args);
    return at < 0 ? QString() : args.at(at);
}

QString refusal(const QStringList &args, const QString &stdinText, const QString &root)
{
    if (!safe(args))
        return QStringLiteral("Rejected git arguments.");
    return PathCheck(root, stdinText).run(args);
}

} // namespace GitArgs
