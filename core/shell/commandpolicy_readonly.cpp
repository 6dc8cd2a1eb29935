#include "core/shell/commandpolicy.h"

#include "core/prefs/commandcoverage.h"

#include <algorithm>

#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace {

const QSet<QString> &readOnlyBinaries()
{
    static const QSet<QString> names = [] {
        const QStringList list{
            QStringLiteral("ls"), QStringLiteral("cat"), QStringLiteral("head"), QStringLiteral("tail"),
            QStringLiteral("wc"), QStringLiteral("pwd"), QStringLiteral("echo"), QStringLiteral("which"),
            QStringLiteral("whoami"), QStringLiteral("date"), QStringLiteral("printenv"), QStringLiteral("file"),
            QStringLiteral("stat"), QStringLiteral("du"), QStringLiteral("df"), QStringLiteral("uname"),
            QStringLiteral("hostname"), QStringLiteral("grep"), QStringLiteral("egrep"), QStringLiteral("rg"),
            QStringLiteral("fd"), QStringLiteral("find"), QStringLiteral("sort"), QStringLiteral("uniq"),
            QStringLiteral("cut"), QStringLiteral("tr"), QStringLiteral("basename"), QStringLiteral("dirname"),
            QStringLiteral("realpath"), QStringLiteral("true"), QStringLiteral("sleep"), QStringLiteral("type"),
            QStringLiteral("Get-ChildItem"), QStringLiteral("Get-Content"), QStringLiteral("Get-Location"),
            QStringLiteral("Get-Item"), QStringLiteral("Get-ItemProperty"), QStringLiteral("Get-Process"),
            QStringLiteral("Get-Date"), QStringLiteral("Get-Command"), QStringLiteral("Get-Host"),
            QStringLiteral("Get-Member"), QStringLiteral("Select-Object"), QStringLiteral("Select-String"),
            QStringLiteral("Measure-Object"), QStringLiteral("Where-Object"), QStringLiteral("Sort-Object"),
            QStringLiteral("Format-Table"), QStringLiteral("Format-List"), QStringLiteral("Out-String"),
            QStringLiteral("Write-Host"), QStringLiteral("Write-Output"), QStringLiteral("Test-Path"),
            QStringLiteral("Resolve-Path"), QStringLiteral("Get-CimInstance"), QStringLiteral("Get-ComputerInfo"),
            QStringLiteral("dir"), QStringLiteral("where"), QStringLiteral("ver"), QStringLiteral("chcp")};
        QSet<QString> lowered;
        for (const QString &name : list)
            lowered.insert(name.toLower());
        return lowered;
    }();
    return names;
}

bool readOnlySubcommand(const QString &program, const QString &subcommand)
{
    static const QHash<QString, QStringList> table{
        {QStringLiteral("git"),
         {QStringLiteral("status"), QStringLiteral("log"), QStringLiteral("diff"), QStringLiteral("show"),
          QStringLiteral("describe"), QStringLiteral("blame"), QStringLiteral("ls-files"), QStringLiteral("ls-tree"),
          QStringLiteral("ls-remote"), QStringLiteral("rev-parse"), QStringLiteral("shortlog"),
          QStringLiteral("cat-file"), QStringLiteral("name-rev"), QStringLiteral("count-objects"),
          QStringLiteral("whatchanged")}},
        {QStringLiteral("docker"),
         {QStringLiteral("ps"), QStringLiteral("images"), QStringLiteral("logs"), QStringLiteral("inspect"),
          QStringLiteral("version"), QStringLiteral("info")}},
        {QStringLiteral("kubectl"),
         {QStringLiteral("get"), QStringLiteral("describe"), QStringLiteral("logs"), QStringLiteral("version")}},
        {QStringLiteral("npm"), {QStringLiteral("ls"), QStringLiteral("view"), QStringLiteral("outdated")}},
        {QStringLiteral("pip"), {QStringLiteral("show"), QStringLiteral("list"), QStringLiteral("freeze")}},
        {QStringLiteral("cargo"), {QStringLiteral("tree"), QStringLiteral("metadata")}},
        {QStringLiteral("go"), {QStringLiteral("list"), QStringLiteral("version")}},
    };
    const auto it = table.constFind(program);
    return it != table.constEnd() && !subcommand.isEmpty() && it->contains(subcommand);
}

// A long option "--name" or "--name=value" that names one of `names`. GNU
// getopt and git take any unambiguous abbreviation, so a shortened name
// counts as well. A name in `spelledOut` is a harmless option that merely
// begins a risky one; written in full it means itself.
bool longOptionHits(const QString &word, const QStringList &names, const QStringList &spelledOut = {})
{
    if (!word.startsWith(QLatin1String("--")))
        return false;
    const QString name = word.mid(2).section(QLatin1Char('='), 0, 0);
    if (name.isEmpty() || spelledOut.contains(name))
        return false;
    for (const QString &risky : names) {
        if (risky.startsWith(name))
            return true;
    }
    return false;
}

// A flag of Go's flag package: one or two dashes, the name in full, and an
// optional "=value".
bool goFlagHits(const QString &word, const QStringList &names)
{
    if (!word.startsWith(QLatin1Char('-')))
        return false;
    const QString name = word.mid(word.startsWith(QLatin1String("--")) ? 2 : 1).section(QLatin1Char('='), 0, 0);
    return names.contains(name);
}

// A cluster of short options ("-Hx") that holds one of `letters`.
bool shortClusterHas(const QString &word, QStringView letters)
{
    if (word.size() < 2 || word.at(0) != QLatin1Char('-') || word.at(1) == QLatin1Char('-'))
        return false;
    for (const QChar c : letters) {
        if (word.indexOf(c, 1) > 0)
            return true;
    }
    return false;
}

// The listed readers whose options can run programs or write files; their
// words are looked at one by one.
bool argumentsMatter(const QString &program)
{
    static const QSet<QString> checked{QStringLiteral("find"), QStringLiteral("fd"),   QStringLiteral("rg"),
                                       QStringLiteral("sort"), QStringLiteral("date"), QStringLiteral("uniq"),
                                       QStringLiteral("hostname"), QStringLiteral("file")};
    return checked.contains(program);
}

// GNU date sets the clock with --set or with an operand that is not a
// "+FORMAT"; cmd's date does so with any operand but /t.
bool dateSetsClock(const QStringList &args)
{
    static const QStringList withValue{QStringLiteral("date"), QStringLiteral("file"), QStringLiteral("reference"),
                                       QStringLiteral("rfc-3339")};
    bool valueNext = false;
    for (const QString &a : args) {
        if (valueNext) {
            valueNext = false;
            continue;
        }
        if (a.startsWith(QLatin1String("--")) && a.size() > 2) {
            if (longOptionHits(a, {QStringLiteral("set")}))
                return true;
            valueNext = !a.contains(QLatin1Char('=')) && longOptionHits(a, withValue);
            continue;
        }
        if (a.startsWith(QLatin1Char('-')) && a.size() > 1 && a != QLatin1String("--")) {
            // -d, -f and -r take the rest of the cluster or the next word; -I
            // takes the rest only.
            for (qsizetype i = 1; i < a.size(); ++i) {
                const QChar c = a.at(i);
                if (c == QLatin1Char('s'))
                    return true;
                if (c == QLatin1Char('d') || c == QLatin1Char('f') || c == QLatin1Char('r')) {
                    valueNext = i == a.size() - 1;
                    break;
                }
                if (c == QLatin1Char('I'))
                    break;
            }
            continue;
        }
        if (a == QLatin1String("--"))
            continue;
        if (!a.startsWith(QLatin1Char('+')) && a.compare(QLatin1String("/t"), Qt::CaseInsensitive) != 0)
            return true;
    }
    return false;
}

// The words that are no options: those not starting with "-" ("-" alone is
// standard input), and every word after "--".
QStringList operandsOf(const QStringList &args)
{
    QStringList operands;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--")) {
            operands += args.mid(i + 1);
            break;
        }
        if (!a.startsWith(QLatin1Char('-')) || a == QLatin1String("-"))
            operands.append(a);
    }
    return operands;
}

// kubectl's short -s names the API server; -A, -w, -R and -h are switches
// that may stand before it in one cluster, any other letter takes the rest
// of the word as its value.
bool kubectlShortServer(const QString &word)
{
    if (word.size() < 2 || word.at(0) != QLatin1Char('-') || word.at(1) == QLatin1Char('-'))
        return false;
    for (qsizetype i = 1; i < word.size(); ++i) {
        const QChar c = word.at(i);
        if (c == QLatin1Char('s'))
            return true;
        if (!QStringView(u"AwRh").contains(c))
            return false;
    }
    return false;
}

// Options with which a listed reader runs other programs or writes files.
bool argumentsWrite(const QString &program, const QStringList &args)
{
    const auto any = [&args](auto &&risky) { return std::any_of(args.cbegin(), args.cend(), risky); };
    if (program == QLatin1String("find")) {
        static const QStringList actions{QStringLiteral("-exec"),   QStringLiteral("-execdir"),
                                         QStringLiteral("-ok"),     QStringLiteral("-okdir"),
                                         QStringLiteral("-delete"), QStringLiteral("-fprint"),
                                         QStringLiteral("-fprint0"), QStringLiteral("-fprintf"),
                                         QStringLiteral("-fls")};
        return any([](const QString &a) { return actions.contains(a); });
    }
    if (program == QLatin1String("fd")) {
        return any([](const QString &a) {
            return longOptionHits(a, {QStringLiteral("exec"), QStringLiteral("exec-batch")})
                || shortClusterHas(a, u"xX");
        });
    }
    if (program == QLatin1String("rg")) {
        return any([](const QString &a) {
            return longOptionHits(a, {QStringLiteral("pre"), QStringLiteral("hostname-bin")});
        });
    }
    if (program == QLatin1String("sort")) {
        return any([](const QString &a) {
            // Windows' sort.exe writes with /O[UTPUT]; cmd drops a caret.
            const QString bare = QString(a).remove(QLatin1Char('^'));
            return longOptionHits(a, {QStringLiteral("output"), QStringLiteral("compress-program")})
                || shortClusterHas(a, u"o")
                || (bare.size() >= 2 && QStringLiteral("/output").startsWith(bare, Qt::CaseInsensitive));
        });
    }
    if (program == QLatin1String("date"))
        return dateSetsClock(args);
    if (program == QLatin1String("file")) {
        // -C compiles a magic file and writes the result.
        return any([](const QString &a) {
            return longOptionHits(a, {QStringLiteral("compile")}) || shortClusterHas(a, u"C");
        });
    }
    if (program == QLatin1String("hostname")) {
        // A name, or a file of one, sets the host name.
        if (!operandsOf(args).isEmpty())
            return true;
        return any([](const QString &a) {
            return longOptionHits(a, {QStringLiteral("file"), QStringLiteral("boot")}) || shortClusterHas(a, u"Fb");
        });
    }
    if (program == QLatin1String("uniq")) {
        // uniq INPUT OUTPUT writes OUTPUT.
        return operandsOf(args).size() > 1;
    }
    return false;
}

// Options of the multi-command tools that run other programs (a wrapper, a
// credential plugin named in another config file) or write files.
bool subcommandArgumentsWrite(const QString &program, const QString &subcommand, const QStringList &args)
{
    const auto any = [&args](auto &&risky) { return std::any_of(args.cbegin(), args.cend(), risky); };
    if (program == QLatin1String("git")) {
        if (subcommand == QLatin1String("ls-remote")) {
            // --exec is a hidden spelling of --upload-pack.
            return any([](const QString &a) {
                return longOptionHits(a, {QStringLiteral("upload-pack"), QStringLiteral("exec")})
                    || shortClusterHas(a, u"u");
            });
        }
        return any([](const QString &a) { return longOptionHits(a, {QStringLiteral("output")}); });
    }
    if (program == QLatin1String("kubectl")) {
        // Another server, or a looser check of the real one, receives the
        // cluster credentials.
        static const QStringList risky{QStringLiteral("kubeconfig"), QStringLiteral("kuberc"),
                                       QStringLiteral("cache-dir"),  QStringLiteral("profile"),
                                       QStringLiteral("profile-output"), QStringLiteral("log-file"),
                                       QStringLiteral("log-dir"), QStringLiteral("server"),
                                       QStringLiteral("insecure-skip-tls-verify"),
                                       QStringLiteral("certificate-authority"), QStringLiteral("tls-server-name")};
        return any([](const QString &a) { return longOptionHits(a, risky) || kubectlShortServer(a); });
    }
    if (program == QLatin1String("cargo")) {
        return any([](const QString &a) {
            return longOptionHits(a, {QStringLiteral("config")}) || shortClusterHas(a, u"Z");
        });
    }
    if (program == QLatin1String("pip")) {
        static const QStringList risky{QStringLiteral("log"), QStringLiteral("log-file"), QStringLiteral("local-log"),
                                       QStringLiteral("cache-dir")};
        return any([](const QString &a) { return longOptionHits(a, risky, {QStringLiteral("local")}); });
    }
    if (program == QLatin1String("npm")) {
        static const QStringList risky{QStringLiteral("git"), QStringLiteral("userconfig"),
                                       QStringLiteral("globalconfig"), QStringLiteral("logs-dir"),
                                       QStringLiteral("cache")};
        return any([](const QString &a) {
            return longOptionHits(a, risky, {QStringLiteral("ca"), QStringLiteral("global")});
        });
    }
    if (program == QLatin1String("go")) {
        static const QStringList risky{QStringLiteral("toolexec"), QStringLiteral("exec"), QStringLiteral("gcflags"),
                                       QStringLiteral("asmflags"), QStringLiteral("gccgoflags"),
                                       QStringLiteral("ldflags"),  QStringLiteral("mod"),
                                       QStringLiteral("modfile"),  QStringLiteral("pkgdir")};
        return any([](const QString &a) { return goFlagHits(a, risky); });
    }
    return false;
}

enum class Quote { None, Single, Double };
enum class Step { Go, SkipNext, Stop };

// Walks a segment as a POSIX shell quotes it: `visit(c, quote, i)` sees every
// character but those inside single quotes and the quote closing them, with
// the quoting it stands in. False when a visit stopped the walk; else true,
// with the quoting still open at the end in *open.
template <typename Visit>
bool walkQuoted(const QString &segment, Visit &&visit, Quote *open = nullptr)
{
    Quote quote = Quote::None;
    for (qsizetype i = 0; i < segment.size(); ++i) {
        const QChar c = segment.at(i);
        if (quote == Quote::Single) {
            if (c == QLatin1Char('\''))
                quote = Quote::None;
            continue;
        }
        const Step step = visit(c, quote, i);
        if (step == Step::Stop)
            return false;
        if (step == Step::SkipNext) {
            ++i;
            continue;
        }
        if (c == QLatin1Char('"'))
            quote = quote == Quote::Double ? Quote::None : Quote::Double;
        else if (c == QLatin1Char('\'') && quote == Quote::None)
            quote = Quote::Single;
    }
    if (open)
        *open = quote;
    return true;
}

// True when the shell would still change a word before the program sees it:
// a parameter expansion, a glob or a brace list outside quotes, or a
// parameter expansion inside double quotes. Such a word cannot be judged.
bool hasExpansion(const QString &segment)
{
    return !walkQuoted(segment, [](QChar c, Quote quote, qsizetype) {
        if (c == QLatin1Char('\\'))
            return Step::SkipNext;
        if (quote == Quote::Double)
            return c == QLatin1Char('$') ? Step::Stop : Step::Go;
        return QStringView(u"$*?[{").contains(c) ? Step::Stop : Step::Go;
    });
}

// True when every character of the segment reaches the program as written:
// nothing the chosen shell would expand, substitute, escape, group or take
// from its history. Quoting counts only where the shell honours it.
// Redirection and separator characters are judged elsewhere.
bool onlyPlainWords(const QString &segment, ShellProfile::Kind shell)
{
    if (shell == ShellProfile::Kind::PowerShell) {
        // Variables, subexpressions, escapes and script blocks work inside
        // double quotes, and PowerShell takes typographic quotes too: no
        // quote is trusted.
        static const QRegularExpression special(QStringLiteral(R"([$`(){}@\[\]])"));
        return !segment.contains(special);
    }
    if (shell == ShellProfile::Kind::Cmd) {
        // cmd expands %VAR% and !VAR! inside quotes as well; ^ escapes.
        static const QRegularExpression special(QStringLiteral(R"([%!^()])"));
        return !segment.contains(special);
    }
    if (shell == ShellProfile::Kind::Custom)
        return false;
    const bool zsh = shell == ShellProfile::Kind::Zsh;
    bool wordStart = true;
    const auto plain = [&](QChar c, Quote quote, qsizetype i) {
        const bool atStart = wordStart;
        wordStart = false;
        if (quote == Quote::Double)
            return QStringView(u"$`\\!").contains(c) ? Step::Stop : Step::Go;
        switch (c.unicode()) {
        case ' ':
        case '\t':
        case '<':
        case '>':
            wordStart = true;
            break;
        case '$':
        case '`':
        case '\\':
        case '{':
        case '}':
        case '(':
        case ')':
        case '!':
            return Step::Stop;
        case '=':
            // zsh replaces a leading =name with the program's path.
            if (zsh && atStart)
                return Step::Stop;
            break;
        case '~':
            // zsh's ~[name] calls a function to name the folder.
            if (zsh && i + 1 < segment.size() && segment.at(i + 1) == QLatin1Char('['))
                return Step::Stop;
            break;
        case '^':
            // A leading ^old^new repeats the last command, edited.
            if (segment.left(i).trimmed().isEmpty())
                return Step::Stop;
            break;
        default:
            break;
        }
        return Step::Go;
    };
    Quote open = Quote::None;
    return walkQuoted(segment, plain, &open) && open == Quote::None;
}

// A program named by a path runs that file; only the system's own program
// folders are trusted, written plainly (no "." or ".." steps).
bool trustedProgramFolder(const QString &folder)
{
#ifdef Q_OS_WIN
    static const QRegularExpression windows(QStringLiteral(R"(^[A-Za-z]:\\Windows(\\System32)?$)"),
                                            QRegularExpression::CaseInsensitiveOption);
    if (windows.match(folder).hasMatch())
        return true;
#endif
    static const QStringList folders{QStringLiteral("/bin"), QStringLiteral("/usr/bin"),
                                     QStringLiteral("/usr/local/bin"), QStringLiteral("/sbin"),
                                     QStringLiteral("/usr/sbin")};
    return folders.contains(folder);
}

// The program's name, or an empty string when the word names a file that is
// not one of the system's programs.
QString programName(QString word)
{
#ifdef Q_OS_WIN
    const qsizetype slash = qMax(word.lastIndexOf(QLatin1Char('/')), word.lastIndexOf(QLatin1Char('\\')));
#else
    // A backslash left after unquoting is part of a file name here.
    if (word.contains(QLatin1Char('\\')))
        return {};
    const qsizetype slash = word.lastIndexOf(QLatin1Char('/'));
#endif
    if (slash >= 0) {
        if (!trustedProgramFolder(word.left(slash)))
            return {};
        word = word.mid(slash + 1);
    }
    if (word.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        word.chop(4);
    return word.toLower();
}

// Bash opens /dev/tcp/HOST/PORT and /dev/udp/HOST/PORT as network sockets.
bool namesSocket(const QString &word)
{
    static const QRegularExpression slashes(QStringLiteral("/+"));
    const QString path = QString(word).replace(slashes, QStringLiteral("/"));
    return path.contains(QLatin1String("/dev/tcp"), Qt::CaseInsensitive)
        || path.contains(QLatin1String("/dev/udp"), Qt::CaseInsensitive);
}

// Drops every input redirection ("<file", "3< file") together with its file
// name, so that the name never poses as the program or as one of its
// arguments. Gives false for a redirection that cannot be vouched for: a here
// document, "<>", "<&", a missing name, a name the shell would still expand,
// or a network socket.
bool dropInputRedirections(const QString &segment, QString *result)
{
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    const auto digit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    QString out;
    Quote quote = Quote::None;
    bool inWord = false;
    bool digitsOnly = false; // the word so far could be a descriptor number
    qsizetype wordStart = 0;
    const qsizetype n = segment.size();
    const auto wordChar = [&](bool plainDigit) {
        if (!inWord) {
            inWord = true;
            wordStart = out.size();
            digitsOnly = true;
        }
        digitsOnly = digitsOnly && plainDigit;
    };
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = segment.at(i);
        if (quote != Quote::None) {
            out += c;
            if (quote == Quote::Double && c == QLatin1Char('\\') && i + 1 < n)
                out += segment.at(++i);
            else if (c == (quote == Quote::Single ? QLatin1Char('\'') : QLatin1Char('"')))
                quote = Quote::None;
            continue;
        }
        if (blank(c)) {
            inWord = false;
            out += c;
            continue;
        }
        if (c == QLatin1Char('#') && !inWord) {
            out += segment.mid(i);
            break;
        }
        if (c != QLatin1Char('<')) {
            wordChar(digit(c));
            out += c;
            if (c == QLatin1Char('\\') && i + 1 < n)
                out += segment.at(++i);
            else if (c == QLatin1Char('\''))
                quote = Quote::Single;
            else if (c == QLatin1Char('"'))
                quote = Quote::Double;
            continue;
        }
        if (i + 1 < n && QStringView(u"<>&(").contains(segment.at(i + 1)))
            return false;
        if (inWord && digitsOnly)
            out.truncate(wordStart);
        inWord = false;
        out += QLatin1Char(' ');

        qsizetype j = i + 1;
        while (j < n && blank(segment.at(j)))
            ++j;
        const qsizetype nameStart = j;
        Quote nameQuote = Quote::None;
        for (; j < n; ++j) {
            const QChar d = segment.at(j);
            if (nameQuote == Quote::Single) {
                if (d == QLatin1Char('\''))
                    nameQuote = Quote::None;
            } else if (nameQuote == Quote::Double) {
                if (d == QLatin1Char('\\'))
                    ++j;
                else if (d == QLatin1Char('"'))
                    nameQuote = Quote::None;
            } else if (d == QLatin1Char('\\')) {
                ++j;
            } else if (d == QLatin1Char('\'')) {
                nameQuote = Quote::Single;
            } else if (d == QLatin1Char('"')) {
                nameQuote = Quote::Double;
            } else if (blank(d) || QStringView(u"<>|&;()").contains(d)) {
                break;
            }
        }
        j = qMin(j, n);
        const QString name = segment.mid(nameStart, j - nameStart);
        if (nameQuote != Quote::None || name.isEmpty() || hasExpansion(name))
            return false;
        const ShellWords unquoted = splitShellWords(name);
        if (!unquoted.simple || unquoted.words.size() != 1 || namesSocket(unquoted.words.first()))
            return false;
        i = j - 1;
    }
    *result = out;
    return true;
}

// PowerShell runs a script block handed to Where-Object, Sort-Object or a
// calculated property, and one bound to a pipeline parameter (Get-ChildItem
// -Path {...}). Any brace counts: PowerShell also takes typographic quotes,
// so a brace that looks quoted may not be.
bool runsScriptBlocks(const QString &program)
{
    if (program.contains(QLatin1Char('-')) || program == QLatin1String("where") || program == QLatin1String("dir")
        || program == QLatin1String("type"))
        return true;
#ifdef Q_OS_WIN
    // PowerShell's own aliases on Windows.
    if (program == QLatin1String("ls") || program == QLatin1String("cat") || program == QLatin1String("pwd")
        || program == QLatin1String("sort"))
        return true;
#endif
    return false;
}

bool segmentIsReadOnly(const QString &segment, ShellProfile::Kind shell)
{
    if (!onlyPlainWords(segment, shell))
        return false;
    // Descriptor duplications (2>&1, >&2) are the only output redirections
    // that write nothing; they become blanks, so that the words around them
    // stay apart. Input redirections read and are dropped with their file.
    static const QRegularExpression duplication(QStringLiteral(R"((?:(?<=^|\s)[0-9]+)?(?<!\\)>&[0-9]+(?=\s|$))"));
    static const QRegularExpression writes(QStringLiteral(R"(>|`|\$\(|<\(|\bset\s+/[pP]|^\s*\w+=)"));
    QString text = segment;
    text.replace(duplication, QStringLiteral(" "));
    if (writes.match(text).hasMatch())
        return false;
    QString rest;
    if (!dropInputRedirections(text, &rest))
        return false;
    // A redirection may have stood before an assignment.
    text = rest;
    if (writes.match(text).hasMatch())
        return false;

    // Words as the program will receive them; a line the splitter cannot
    // take apart is not judged at all.
    const ShellWords split = splitShellWords(text);
    if (!split.simple)
        return false;
    const QStringList &words = split.words;
    if (words.isEmpty())
        return true;
    if (std::any_of(words.cbegin(), words.cend(), namesSocket))
        return false;
    QString first = words.first();
#ifdef Q_OS_WIN
    const QString rawFirst = text.trimmed().section(QRegularExpression(QStringLiteral(R"(\s+)")), 0, 0);
    if (rawFirst.contains(QLatin1Char('\\')) && !rawFirst.contains(QLatin1Char('"'))
        && !rawFirst.contains(QLatin1Char('\'')))
        first = rawFirst;
#endif
    const QString program = programName(first);
    if (program.isEmpty())
        return false;
    if (runsScriptBlocks(program) && text.contains(QLatin1Char('{')))
        return false;
    if (readOnlyBinaries().contains(program)) {
        if (!argumentsMatter(program))
            return true;
        return !hasExpansion(text) && !argumentsWrite(program, words.mid(1));
    }
    const QString subcommand = words.size() > 1 ? words.at(1).toLower() : QString();
    if (!readOnlySubcommand(program, subcommand))
        return false;
    // docker takes its global options before the subcommand only.
    if (program == QLatin1String("docker"))
        return true;
    return !hasExpansion(text) && !subcommandArgumentsWrite(program, subcommand, words.mid(2));
}

} // namespace

bool CommandPolicy::isReadOnlyCommand(const QString &commandLine)
{
    return isReadOnlyCommand(commandLine, ShellProfile::current().kind);
}

bool CommandPolicy::isReadOnlyCommand(const QString &commandLine, ShellProfile::Kind shell)
{
    const QString line = commandLine.trimmed();
    if (line.isEmpty() || line.contains(QChar(0)))
        return false;
    // A single "&" separates unless it belongs to a redirection (2>&1, &>).
    static const QRegularExpression separators(QStringLiteral(R"(&&|\|\||;|\||(?<![<>])&(?!>)|\r\n|\n|\r)"));
    const QStringList segments = line.split(separators, Qt::SkipEmptyParts);
    for (const QString &raw : segments) {
        const QString segment = raw.trimmed();
        if (segment.isEmpty())
            continue;
        if (!segmentIsReadOnly(segment, shell))
            return false;
    }
    return true;
}
