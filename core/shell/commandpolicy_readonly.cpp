#include "core/shell/commandpolicy.h"

#include "core/prefs/commandcoverage.h"

#include <algorithm>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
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
bool dropInputRedirections(const QString &segment, QString *result, QStringList *names = nullptr)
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
        if (names)
            names->append(name); // as written: cmd takes no backslash for an escape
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

// The readers that may run unasked from a POSIX shell, each with the
// options it may carry, spelled as the program spells them. Nothing here
// reaches the network, names a program, a server, a configuration or an
// output file, or reads project files that can.
struct ReaderSpec {
    QStringList flags;    // options without a value: "-n", "--count"
    QStringList valued;   // options with a value, glued or in the next word
    QStringList optional; // long options with an optional "=value"
    QStringList exact;    // words allowed exactly as written
    int maxOperands = -1;
    bool digitOptions = false; // "-5" as a count (head, tail, grep)
    bool anyWords = false;     // no option is parsed at all (echo, true)
    bool noGlob = false;       // the count or place of operands matters
    bool dateOperands = false; // operands must be "+FORMAT"
};

QStringList specWords(const char *text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

ReaderSpec spec(const char *flags, const char *valued = "", const char *optional = "", int maxOperands = -1)
{
    ReaderSpec s;
    s.flags = specWords(flags);
    s.valued = specWords(valued);
    s.optional = specWords(optional);
    s.maxOperands = maxOperands;
    return s;
}

// Keyed "program" or "program subcommand".
const QHash<QString, ReaderSpec> &readerSpecs()
{
    static const QHash<QString, ReaderSpec> specs = [] {
        QHash<QString, ReaderSpec> t;
        t.insert(QStringLiteral("ls"),
                 spec("-a -A -l -h -R -t -r -S -1 -d -F -i -s -G -n -g -o -p -U -X -v -C -x -m -Q -N -L -H -k -c -u "
                      "--all --almost-all --human-readable --recursive --reverse --directory --classify --inode --size "
                      "--numeric-uid-gid --no-group --group-directories-first --full-time --dereference --literal "
                      "--quote-name --si --author",
                      "-w -I -T --sort --time --time-style --format --block-size --width --ignore --hide --tabsize "
                      "--indicator-style --quoting-style",
                      "--color --colour --hyperlink"));
        t.insert(QStringLiteral("cat"),
                 spec("-A -b -e -E -n -s -t -T -u -v --number --show-all --number-nonblank --squeeze-blank "
                      "--show-ends --show-tabs --show-nonprinting"));
        ReaderSpec head = spec("-q -v -z --quiet --silent --verbose --zero-terminated", "-n -c --lines --bytes");
        head.digitOptions = true;
        t.insert(QStringLiteral("head"), head);
        ReaderSpec tail = head;
        tail.flags += specWords("-f -F --retry");
        tail.valued += specWords("-s --sleep-interval --pid");
        tail.optional += specWords("--follow");
        t.insert(QStringLiteral("tail"), tail);
        t.insert(QStringLiteral("wc"), spec("-l -w -c -m -L --lines --words --bytes --chars --max-line-length"));
        t.insert(QStringLiteral("pwd"), spec("-L -P", "", "", 0));
        ReaderSpec words;
        words.anyWords = true;
        t.insert(QStringLiteral("echo"), words);
        t.insert(QStringLiteral("true"), words);
        t.insert(QStringLiteral("whoami"), spec("", "", "", 0));
        ReaderSpec date = spec("-u -R --utc --universal --rfc-email", "-d -r --date --reference", "--iso-8601 --rfc-3339");
        date.exact = specWords("-I -Idate -Ihours -Iminutes -Iseconds -Ins");
        date.dateOperands = true;
        date.noGlob = true;
        t.insert(QStringLiteral("date"), date);
        t.insert(QStringLiteral("file"),
                 spec("-b -i -L -h -k -s -N -E -r -0 --brief --mime --mime-type --mime-encoding --dereference "
                      "--no-dereference --keep-going --special-files --no-pad --raw --print0 --preserve-date"));
        t.insert(QStringLiteral("stat"),
                 spec("-L -f -t --dereference --file-system --terse", "-c --format --printf"));
        t.insert(QStringLiteral("du"),
                 spec("-s -h -a -c -k -m -b -x -L -l -S -0 --summarize --human-readable --all --total --apparent-size "
                      "--one-file-system --dereference --count-links --separate-dirs --null --si --bytes",
                      "-d -B -t --max-depth --exclude --block-size --threshold"));
        t.insert(QStringLiteral("df"),
                 spec("-h -H -T -a -i -k -l -P --human-readable --print-type --all --inodes --local --portability "
                      "--si --total",
                      "-t -x -B --type --exclude-type --block-size",
                      "--output"));
        t.insert(QStringLiteral("uname"),
                 spec("-a -s -n -r -v -m -p -i -o --all --kernel-name --nodename --kernel-release --kernel-version "
                      "--machine --processor --hardware-platform --operating-system",
                      "", "", 0));
        // Only the name itself: the other forms ask the name service.
        t.insert(QStringLiteral("hostname"), spec("-s --short", "", "", 0));
        ReaderSpec grep = spec(
            "-i -y -v -n -c -l -L -w -x -r -R -H -h -o -q -s -E -F -G -P -z -a -I -U -b -Z -T "
            "--ignore-case --no-ignore-case --invert-match --line-number --count --files-with-matches "
            "--files-without-match --word-regexp --line-regexp --recursive --dereference-recursive --with-filename "
            "--no-filename --only-matching --quiet --silent --no-messages --extended-regexp --fixed-strings "
            "--basic-regexp --perl-regexp --null-data --text --binary --byte-offset --null --initial-tab",
            "-e -f -m -A -B -C -d -D --regexp --file --max-count --after-context --before-context --context "
            "--include --exclude --exclude-dir --label --binary-files --directories --devices",
            "--color --colour");
        grep.digitOptions = true;
        t.insert(QStringLiteral("grep"), grep);
        t.insert(QStringLiteral("egrep"), grep);
        t.insert(QStringLiteral("fgrep"), grep);
        t.insert(QStringLiteral("rg"),
                 spec("-i -s -S -v -n -N -l -c -w -x -F -H -I -o -u -L -0 -U --hidden --no-ignore --files --json "
                      "--no-heading --heading --vimgrep --count --count-matches --files-with-matches "
                      "--files-without-match --fixed-strings --word-regexp --line-regexp --ignore-case --smart-case "
                      "--case-sensitive --line-number --no-line-number --only-matching --follow --invert-match --null "
                      "--multiline --no-filename --with-filename --no-messages --stats --trim --passthru",
                      "-e -g -t -T -m -A -B -C -d -M --glob --iglob --type --type-not --max-count --max-depth "
                      "--regexp --context --after-context --before-context --sort --sortr --color --max-filesize "
                      "--max-columns --context-separator --field-match-separator"));
        const ReaderSpec fd = spec(
            "-H -I -u -s -i -g -F -a -L -0 -p -q --hidden --no-ignore --no-ignore-vcs --case-sensitive "
            "--ignore-case --glob --fixed-strings --absolute-path --follow --print0 --full-path --quiet --prune",
            "-e -t -d -E -S --extension --type --max-depth --min-depth --exact-depth --exclude --size "
            "--changed-within --changed-before --owner --max-results --color");
        t.insert(QStringLiteral("fd"), fd);
        t.insert(QStringLiteral("fdfind"), fd);
        t.insert(QStringLiteral("sort"),
                 spec("-b -d -f -g -i -M -h -n -R -r -V -c -C -m -s -u -z --ignore-leading-blanks "
                      "--dictionary-order --ignore-case --general-numeric-sort --ignore-nonprinting --month-sort "
                      "--human-numeric-sort --numeric-sort --random-sort --reverse --version-sort --merge --stable "
                      "--unique --zero-terminated",
                      "-k -t -S --key --field-separator --buffer-size --parallel",
                      "--check --sort"));
        ReaderSpec uniq = spec("-c -d -D -u -i -z --count --repeated --unique --ignore-case --zero-terminated",
                               "-f -s -w --skip-fields --skip-chars --check-chars", "--all-repeated --group", 1);
        uniq.noGlob = true;
        t.insert(QStringLiteral("uniq"), uniq);
        t.insert(QStringLiteral("cut"),
                 spec("-s -n -z --only-delimited --complement --zero-terminated",
                      "-b -c -d -f --bytes --characters --delimiter --fields --output-delimiter"));
        t.insert(QStringLiteral("tr"),
                 spec("-c -C -d -s -t --complement --delete --squeeze-repeats --truncate-set1"));
        t.insert(QStringLiteral("basename"), spec("-a -z --multiple --zero", "-s --suffix"));
        t.insert(QStringLiteral("dirname"), spec("-z --zero"));
        t.insert(QStringLiteral("realpath"),
                 spec("-e -m -L -P -q -s -z --canonicalize-existing --canonicalize-missing --logical --physical "
                      "--quiet --strip --no-symlinks --zero",
                      "--relative-to --relative-base"));
        t.insert(QStringLiteral("sleep"), spec(""));
        t.insert(QStringLiteral("find"), ReaderSpec());
        t.insert(QStringLiteral("which"), spec("-a -s"));
        t.insert(QStringLiteral("type"), spec("-a -f -P -p -t"));
        t.insert(QStringLiteral("printenv"), spec("-0 --null"));
        // git reads the configuration of the repository it stands in, which
        // names programs (fsmonitor, pager, diff drivers): these hold only
        // where no repository encloses the working folder.
        t.insert(QStringLiteral("git status"),
                 spec("-s -b -v --short --branch --long --verbose --no-renames --ahead-behind --no-ahead-behind "
                      "--show-stash",
                      "", "--porcelain --untracked-files --ignored"));
        t.insert(QStringLiteral("git log"),
                 spec("-p -u -s --oneline --stat --shortstat --name-only --name-status --graph --decorate --all "
                      "--reverse --no-merges --merges --first-parent --abbrev-commit --no-color --patch",
                      "-n --max-count --since --until --after --before --author --grep --format --pretty --skip",
                      "--decorate"));
        t[QStringLiteral("git log")].digitOptions = true;
        t.insert(QStringLiteral("git rev-parse"),
                 spec("--show-toplevel --abbrev-ref --short --git-dir --is-inside-work-tree --verify -q --quiet "
                      "--symbolic-full-name"));
        t.insert(QStringLiteral("git version"), spec(""));
        return t;
    }();
    return specs;
}

// find's expression, by the words it is made of: each test or action with
// the number of values it takes. Nothing here runs, deletes or writes.
int findPrimaryArity(const QString &word)
{
    static const QHash<QString, int> primaries = [] {
        QHash<QString, int> t;
        for (const QString &w : specWords("-print -print0 -ls -prune -quit -true -false -empty -readable -writable "
                                          "-executable -nouser -nogroup -not -a -o -and -or -depth -d -mount -xdev "
                                          "-follow -noleaf -ignore_readdir_race -daystart -L -H -P"))
            t.insert(w, 0);
        for (const QString &w : specWords("-name -iname -path -ipath -wholename -iwholename -lname -ilname -regex "
                                          "-iregex -type -xtype -maxdepth -mindepth -newer -anewer -cnewer -mtime "
                                          "-mmin -atime -amin -ctime -cmin -size -perm -user -group -uid -gid "
                                          "-links -inum -samefile -regextype -printf -fstype -used"))
            t.insert(w, 1);
        return t;
    }();
    return primaries.value(word, -1);
}

bool findIsReadOnly(const QStringList &args)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (!a.startsWith(QLatin1Char('-')))
            continue; // a starting point, or a value taken below
        const int arity = findPrimaryArity(a);
        if (arity < 0)
            return false;
        i += arity;
        if (i >= args.size())
            return false;
    }
    return true;
}

// A long option's spelling, full or abbreviated as getopt and git take it.
// An abbreviation is judged within the listed options only: those are the
// program's own, so one the program reads another way is ambiguous there
// and refused by the program itself.
QString longOptionFrom(const QString &name, const ReaderSpec &s)
{
    QString match;
    int found = 0;
    for (const QStringList *list : {&s.flags, &s.valued, &s.optional}) {
        for (const QString &option : *list) {
            if (!option.startsWith(QLatin1String("--")))
                continue;
            if (option == name)
                return option;
            if (option.startsWith(name)) {
                if (match != option)
                    ++found;
                match = option;
            }
        }
    }
    return found == 1 ? match : QString();
}

bool argumentsAllowed(const ReaderSpec &s, const QStringList &args, bool globs)
{
    if (s.anyWords)
        return true;
    if (globs && s.noGlob)
        return false;
    int operands = 0;
    bool onlyOperands = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (onlyOperands || !a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            if (s.dateOperands && !a.startsWith(QLatin1Char('+')))
                return false;
            ++operands;
            continue;
        }
        if (a == QLatin1String("--")) {
            onlyOperands = true;
            continue;
        }
        if (s.exact.contains(a))
            continue;
        if (a.startsWith(QLatin1String("--"))) {
            const qsizetype eq = a.indexOf(QLatin1Char('='));
            const QString option = longOptionFrom(eq < 0 ? a : a.left(eq), s);
            if (option.isEmpty())
                return false;
            if (s.valued.contains(option)) {
                if (eq < 0 && ++i >= args.size())
                    return false;
            } else if (eq >= 0 && !s.optional.contains(option)) {
                return false;
            }
            continue;
        }
        if (s.digitOptions && a.size() > 1 && std::all_of(a.cbegin() + 1, a.cend(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }))
            continue;
        // A cluster of short options; one taking a value takes the rest of
        // the word, or the next word when it ends the cluster.
        for (qsizetype k = 1; k < a.size(); ++k) {
            const QString option = QStringLiteral("-") + a.at(k);
            if (s.valued.contains(option)) {
                if (k == a.size() - 1 && ++i >= args.size())
                    return false;
                break;
            }
            if (!s.flags.contains(option))
                return false;
        }
    }
    return s.maxOperands < 0 || operands <= s.maxOperands;
}

// An entry of any kind, a dangling link too: git takes a link as HEAD by
// its text and refs or objects by their access bits alone.
bool entryExists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The working folder stands in a git repository as git discovers one: a
// ".git" entry in it or above it, or a folder holding HEAD with refs and
// objects (or a commondir) of any kind, which git takes for a git folder.
bool insideGitRepository(const QString &cwd)
{
    if (cwd.isEmpty())
        return true; // not known: taken as inside one
    // The git the command runs would take its repository from these.
    for (const char *name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY"}) {
        if (qEnvironmentVariableIsSet(name))
            return true;
    }
    QDir dir(cwd);
    if (!dir.exists())
        return true;
    // git walks up from the folder the kernel gives it (getcwd), which
    // lies beyond every link of the folder as named; both are walked.
    const QString physical = QFileInfo(dir.absolutePath()).canonicalFilePath();
    if (physical.isEmpty())
        return true;
    for (QString path : {dir.absolutePath(), physical}) {
        for (int depth = 0;; ++depth) {
            if (depth >= 256)
                return true;
            const QDir here(path);
            if (entryExists(here.filePath(QStringLiteral(".git"))))
                return true;
            if (entryExists(here.filePath(QStringLiteral("HEAD")))
                && ((entryExists(here.filePath(QStringLiteral("objects")))
                     && entryExists(here.filePath(QStringLiteral("refs"))))
                    || entryExists(here.filePath(QStringLiteral("commondir")))))
                return true;
            const QString parent = QFileInfo(path).path();
            if (parent == path)
                break;
            path = parent;
        }
    }
    return false;
}

// Where the files a line names must lie for it to run unasked.
struct PathCheck {
    const CommandPolicy::ReadablePath *readable = nullptr; // none: not judged
    QString base;                                         // where relative names start
    QString *outside = nullptr;                           // the first name that is not readable
};

// A bare program name runs the first match along PATH. An empty or
// relative entry ("." or "node_modules/.bin") is a folder of the working
// folder, and an absolute entry inside the workspace (or the working folder)
// is one the model may write: either may hold any program of that name.
bool searchReachesWorkingFolder(const QString &program, const QString &cwd, const PathCheck &check)
{
#ifdef Q_OS_WIN
    Q_UNUSED(program);
    Q_UNUSED(cwd);
    Q_UNUSED(check);
    return false;
#else
    const QString folder = cwd.isEmpty() ? check.base : cwd;
    const auto inside = [&](const QString &entry) {
        const QString clean = QDir::cleanPath(entry);
        if (!folder.isEmpty()) {
            const QString root = QDir::cleanPath(folder);
            if (clean == root || clean.startsWith(root + QLatin1Char('/')))
                return true;
        }
        // A resolver that takes every path (outside files unprotected) draws
        // no line of the workspace: only the folder above counts then.
        static const QString top = QStringLiteral("/");
        return check.readable && (*check.readable)(clean) && !(*check.readable)(top);
    };
    const QString path = qEnvironmentVariable("PATH");
    for (const QString &entry : path.split(QLatin1Char(':'))) {
        if (entry.isEmpty() || !entry.startsWith(QLatin1Char('/')) || inside(entry))
            return true;
        const QFileInfo candidate(entry + QLatin1Char('/') + program);
        if (candidate.isFile() && candidate.isExecutable())
            return false;
    }
    return false;
#endif
}


// The readers that open no file a word names (they print text, names or
// the environment).
bool readsNoFiles(const QString &program)
{
    static const QSet<QString> names{QStringLiteral("echo"),     QStringLiteral("true"),    QStringLiteral("pwd"),
                                     QStringLiteral("whoami"),   QStringLiteral("uname"),   QStringLiteral("hostname"),
                                     QStringLiteral("basename"), QStringLiteral("dirname"), QStringLiteral("sleep"),
                                     QStringLiteral("printenv"), QStringLiteral("which"),   QStringLiteral("type")};
    return names.contains(program);
}

// The texts of a word that may name a file: the word, the value of
// "--name=value", or the rest of a short option cluster after any of its
// letters ("-f/etc/x", and "-rf/etc/x" where -r takes no value).
QStringList fileNamesIn(const QString &word)
{
    if (word.size() < 2 || !word.startsWith(QLatin1Char('-')))
        return {word};
    if (const qsizetype eq = word.indexOf(QLatin1Char('=')); eq > 0)
        return {word.mid(eq + 1)};
    if (word.startsWith(QLatin1String("--")))
        return {};
    QStringList names;
    for (qsizetype i = 2; i < word.size(); ++i)
        names.append(word.mid(i));
    return names;
}

// How a shell spells a path: POSIX names, or PowerShell's and cmd's,
// where a backslash separates and drives, providers and shares lead.
enum class PathDialect { Posix, PowerShell, Cmd };

// The path the kernel opens for an absolute name: ".." steps back from
// where a link led, not from the link's own folder.
// The drive of a Windows path ("C:"), empty elsewhere; *rest is the path
// after it. False for a share, whose folders are not walked.
bool splitDrive(const QString &absolute, QString *drive, QString *rest)
{
    drive->clear();
    *rest = absolute;
#ifdef Q_OS_WIN
    if (absolute.size() >= 2 && absolute.at(1) == QLatin1Char(':')) {
        *drive = absolute.left(2);
        *rest = absolute.mid(2);
    } else if (absolute.startsWith(QLatin1String("//"))) {
        return false;
    }
#endif
    return true;
}

QString physicalPath(const QString &absolute)
{
    QString drive;
    QString rest;
    if (!splitDrive(absolute, &drive, &rest))
        return QDir::cleanPath(absolute);
    QString current = drive + QLatin1Char('/');
    for (const QString &step : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (step == QLatin1String("."))
            continue;
        if (step == QLatin1String("..")) {
            const QFileInfo info(current);
            if (info.exists())
                current = info.canonicalFilePath();
            current = QFileInfo(current).path();
            continue;
        }
        current = current.endsWith(QLatin1Char('/')) ? current + step : current + QLatin1Char('/') + step;
    }
    return current;
}

// Each step of the name that holds a pattern stands for the entries it may
// match (more than the shell would match, never fewer); the names it
// reaches are added to *paths. False when there are too many to judge.
bool expandPattern(const QString &absolute, PathDialect dialect, QStringList *paths)
{
    static const QRegularExpression pattern(QStringLiteral(R"([*?\[])"));
    constexpr qsizetype limit = 4000;
    QString drive;
    QString rest;
    if (!splitDrive(absolute, &drive, &rest))
        return false;
    const QStringList steps = rest.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList current{drive};
    for (const QString &step : steps) {
        QStringList next;
        if (!step.contains(pattern)) {
            for (const QString &path : std::as_const(current))
                next.append(path + QLatin1Char('/') + step);
        } else {
            // zsh's and globstar's "**" descend any depth; extended globs,
            // bracket forms Qt spells otherwise and cmd's short names match
            // more than a wildcard says: any entry then.
            // Windows matches short names too: "*.md" takes "x.mdx", and a
            // digit may stand in a short name's "~1".
            const bool windows = dialect != PathDialect::Posix;
            static const QRegularExpression extended(QStringLiteral(R"([\^#~|<>!]|\[:)"));
            static const QRegularExpression digit(QStringLiteral("[0-9]"));
            const bool anyDepth = step.contains(QLatin1String("**"));
            const bool anyEntry = anyDepth || step.contains(extended) || (windows && step.contains(digit));
            const QRegularExpression match(
                anyEntry ? QStringLiteral(".*")
                         : QRegularExpression::wildcardToRegularExpression(windows ? step + QLatin1Char('*') : step),
                QRegularExpression::CaseInsensitiveOption);
            if (!match.isValid())
                return false;
            for (const QString &path : std::as_const(current)) {
                const QString folder = path == drive ? drive + QLatin1Char('/') : path;
                if (anyDepth)
                    next.append(path);
                QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                anyDepth ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
                while (it.hasNext()) {
                    const QString entry = it.next();
                    if (anyDepth || match.match(it.fileName()).hasMatch())
                        next.append(entry);
                    if (next.size() > limit)
                        return false;
                }
            }
        }
        current = next;
        if (current.size() > limit)
            return false;
    }
    for (const QString &path : std::as_const(current))
        paths->append(path == drive ? drive + QLatin1Char('/') : path);
    return true;
}

// PowerShell's and cmd's name as a POSIX-style path for the resolver, or
// an empty string where its place cannot be known for certain: a share or
// device (\\server), a provider (Env:, HKLM:, Registry::), a stream
// (a.txt:x), a drive-relative name (C:x), a short name (PROGRA~1), and on
// Windows a name rooted on the current drive (\x).
QString windowsName(QString name, PathDialect dialect)
{
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (name.startsWith(QLatin1String("//")))
        return {};
    if (name.contains(QLatin1Char('~'))) {
        const qsizetype tilde = name.indexOf(QLatin1Char('~'));
        if (dialect != PathDialect::PowerShell || tilde != 0 || (name.size() > 1 && name.at(1) != QLatin1Char('/'))
            || name.indexOf(QLatin1Char('~'), 1) > 0)
            return {};
        name = QDir::homePath() + name.mid(1);
    }
    static const QRegularExpression drive(QStringLiteral(R"(^[A-Za-z]:/)"));
    const bool driven = drive.match(name).hasMatch();
    if (name.indexOf(QLatin1Char(':'), driven ? 2 : 0) >= 0)
        return {};
#ifdef Q_OS_WIN
    if (name.startsWith(QLatin1Char('/')))
        return {};
#else
    if (driven)
        return {}; // no drive letters here
#endif
    return name;
}

// Whether the file a word names may be read: the name as the shell hands
// it on (a leading "~" is the home folder), taken from the base folder, and
// then as the file tools resolve it, both as written and as the kernel
// walks "..". A pattern step that may match ".." (dash's ".*") leaves the
// folder; any other pattern is judged by the entries it may match.
bool nameReadable(const QString &name, const PathCheck &check, PathDialect dialect = PathDialect::Posix,
                  QString *reached = nullptr)
{
    if (name.isEmpty() || name == QLatin1String("-"))
        return true;
    QString path = name;
    if (dialect != PathDialect::Posix) {
        path = windowsName(name, dialect);
        if (path.isEmpty())
            return false;
    } else if (path.startsWith(QLatin1Char('~'))) {
        const qsizetype slash = path.indexOf(QLatin1Char('/'));
        if (slash != 1 && path.size() != 1)
            return false; // ~user is another user's home
        path = QDir::homePath() + path.mid(1);
    }
    static const QRegularExpression pattern(QStringLiteral("[*?\\[]"));
    for (const QString &step : path.split(QLatin1Char('/'))) {
        if (step.startsWith(QLatin1Char('.')) && step.contains(pattern))
            return false;
    }
    if (!QDir::isAbsolutePath(path)) {
        if (check.base.isEmpty())
            return false;
        path = check.base + QLatin1Char('/') + path;
    }
    // The shell lists the folder the kernel reaches, beyond a link too.
    QStringList paths{QDir::cleanPath(path)};
    if (const QString physical = physicalPath(path); physical != paths.first())
        paths.append(physical);
    const qsizetype written = paths.size();
    if (path.contains(pattern)) {
        QStringList matched;
        for (const QString &each : std::as_const(paths)) {
            if (!expandPattern(each, dialect, &matched))
                return false;
        }
        paths += matched;
    }
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString each = QDir::cleanPath(paths.at(i));
        const QString physical = QDir::cleanPath(physicalPath(each));
        if (!(*check.readable)(each) || (physical != each && !(*check.readable)(physical))) {
            // A pattern's match is named as the shell hands it on.
            if (reached && i >= written)
                *reached = each;
            return false;
        }
    }
    return true;
}

// Whether the reader descends into the folders that links below its
// operands name (grep -R, rg -L, find -L, ls -RL, du -L; PowerShell's
// recursion, which Windows PowerShell takes through junctions; cmd's
// dir /s and where /r).
bool followsLinksDown(const QString &program, const QStringList &args, PathDialect dialect)
{
    const auto any = [&args](auto &&test) { return std::any_of(args.cbegin(), args.cend(), test); };
    // A native program there takes its own options as well.
    if (dialect != PathDialect::Posix && followsLinksDown(program, args, PathDialect::Posix))
        return true;
    if (dialect == PathDialect::PowerShell) {
        return any([](const QString &a) {
            return a.startsWith(QLatin1String("-r"), Qt::CaseInsensitive)
                || a.startsWith(QLatin1String("-fo"), Qt::CaseInsensitive)
                || a.startsWith(QLatin1String("-de"), Qt::CaseInsensitive);
        });
    }
    if (dialect == PathDialect::Cmd) {
        return any([](const QString &a) {
            return a.startsWith(QLatin1String("/s"), Qt::CaseInsensitive)
                || a.startsWith(QLatin1String("/r"), Qt::CaseInsensitive);
        });
    }
    const auto shortOrLong = [&](QStringView letter, const QString &name) {
        return any([&](const QString &a) { return shortClusterHas(a, letter) || longOptionHits(a, {name}); });
    };
    if (program == QLatin1String("grep") || program == QLatin1String("egrep") || program == QLatin1String("fgrep"))
        return shortOrLong(u"R", QStringLiteral("dereference-recursive"));
    if (program == QLatin1String("rg") || program == QLatin1String("fd") || program == QLatin1String("fdfind"))
        return shortOrLong(u"L", QStringLiteral("follow"));
    if (program == QLatin1String("find"))
        return any([](const QString &a) { return a == QLatin1String("-L") || a == QLatin1String("-follow"); });
    if (program == QLatin1String("ls"))
        return shortOrLong(u"R", QStringLiteral("recursive")) && shortOrLong(u"L", QStringLiteral("dereference"));
    if (program == QLatin1String("du"))
        return shortOrLong(u"L", QStringLiteral("dereference"));
    return false;
}

// Every link below `roots` leads where the file tools read; a link to a
// folder inside is walked too, as the reader walks it. False, with the
// link put in *check.outside, where one leads outside, and where there is
// more than can be walked.
bool walkStaysInside(const QStringList &roots, const PathCheck &check)
{
    constexpr int limit = 20000;
    int seen = 0;
    QSet<QString> visited;
    QStringList pending = roots;
    const auto outside = [&check](const QString &name) {
        if (check.outside && check.outside->isEmpty())
            *check.outside = name;
        return false;
    };
    while (!pending.isEmpty()) {
        const QString folder = pending.takeLast();
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (canonical.isEmpty() || visited.contains(canonical))
            continue;
        visited.insert(canonical);
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            const QString entry = it.next();
            if (++seen > limit)
                return outside(folder);
            const QFileInfo info = it.fileInfo();
            if (info.isSymLink() && !(*check.readable)(QDir::cleanPath(entry)))
                return outside(entry);
            if (info.isDir())
                pending.append(entry);
        }
    }
    return true;
}

// The folders a reader that follows links descends: its operands that are
// folders, else the folder it runs in.
QStringList walkedFolders(const QStringList &operands, const PathCheck &check)
{
    QStringList roots;
    for (const QString &operand : operands) {
        if (operand.startsWith(QLatin1Char('-')))
            continue;
        const QString path = QDir::isAbsolutePath(operand) ? operand : check.base + QLatin1Char('/') + operand;
        if (QFileInfo(path).isDir())
            roots.append(QDir::cleanPath(path));
    }
    if (roots.isEmpty() && !check.base.isEmpty())
        roots.append(check.base);
    return roots;
}

// Every file the segment may read lies where the file tools read: its
// operands and option values, its input files, and the folder a reader
// without operands reads.
bool segmentReadsInside(const ShellSegment &segment, const QString &program, qsizetype argsFrom,
                        const PathCheck &check)
{
    if (!check.readable)
        return true;
    // The shell opens an input redirection's file whatever the program.
    QStringList names = segment.inputFiles;
    if (!readsNoFiles(program)) {
        names.prepend(check.base.isEmpty() ? QStringLiteral(".") : check.base);
        for (qsizetype i = argsFrom; i < segment.words.size(); ++i)
            names += fileNamesIn(segment.words.at(i));
    }
    for (const QString &name : std::as_const(names)) {
        QString reached;
        if (!nameReadable(name, check, PathDialect::Posix, &reached)) {
            if (check.outside && check.outside->isEmpty())
                *check.outside = reached.isEmpty() ? name : reached;
            return false;
        }
    }
    const QStringList args = segment.words.mid(argsFrom);
    return !followsLinksDown(program, args, PathDialect::Posix) || walkStaysInside(walkedFolders(args, check), check);
}

// One simple command by the allowlist: the program as the system names it,
// its subcommand, and every option listed for the two.
bool posixSegmentIsReadOnly(const ShellSegment &segment, const QString &cwd, const PathCheck &check)
{
    if (!segment.plain || segment.writes || segment.assigns || segment.words.isEmpty())
        return false; // zsh runs NULLCMD or READNULLCMD for a lone redirection
    QString first = segment.words.first();
    const qsizetype slash = first.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0) {
        if (!trustedProgramFolder(first.left(slash)))
            return false;
        first = first.mid(slash + 1);
    } else if (searchReachesWorkingFolder(first, cwd, check)) {
        return false;
    }
    const auto &specs = readerSpecs();
    auto it = specs.constFind(first);
    qsizetype argsFrom = 1;
    if (it == specs.constEnd() && segment.words.size() > 1) {
        it = specs.constFind(first + QLatin1Char(' ') + segment.words.at(1));
        argsFrom = 2;
    }
    if (it == specs.constEnd())
        return false;
    if (first == QLatin1String("git") && insideGitRepository(cwd))
        return false;
    const QStringList args = segment.words.mid(argsFrom);
    if (std::any_of(args.cbegin(), args.cend(), namesSocket))
        return false;
    bool allowed = false;
    if (first == QLatin1String("find"))
        allowed = !segment.globs && findIsReadOnly(args);
    // Windows' sort.exe, which a POSIX shell there may find, writes with /O[UTPUT].
    else if (first == QLatin1String("sort")
             && std::any_of(args.cbegin(), args.cend(), [](const QString &a) {
                    return a.size() >= 2 && QStringLiteral("/output").startsWith(a, Qt::CaseInsensitive);
                }))
        allowed = false;
    else
        allowed = argumentsAllowed(it.value(), args, segment.globs);
    return allowed && segmentReadsInside(segment, first, argsFrom, check);
}

bool posixLineIsReadOnly(const QString &line, bool zsh, const QString &cwd, const PathCheck &check = {})
{
    const ShellLine split = splitShellLine(line, zsh);
    if (!split.plain)
        return false;
    return std::all_of(split.segments.cbegin(), split.segments.cend(), [&](const ShellSegment &segment) {
        return posixSegmentIsReadOnly(segment, cwd, check);
    });
}

// The readers of PowerShell and cmd that open no file a word names.
bool windowsReadsNoFiles(const QString &program)
{
    static const QSet<QString> names{
        QStringLiteral("echo"),         QStringLiteral("write-output"),   QStringLiteral("write-host"),
        QStringLiteral("get-date"),     QStringLiteral("date"),           QStringLiteral("get-host"),
        QStringLiteral("get-location"), QStringLiteral("pwd"),            QStringLiteral("get-process"),
        QStringLiteral("get-member"),   QStringLiteral("select-object"),  QStringLiteral("measure-object"),
        QStringLiteral("where-object"), QStringLiteral("sort-object"),    QStringLiteral("format-table"),
        QStringLiteral("format-list"),  QStringLiteral("out-string"),     QStringLiteral("get-ciminstance"),
        QStringLiteral("get-computerinfo"), QStringLiteral("ver"),        QStringLiteral("chcp"),
        QStringLiteral("whoami"),       QStringLiteral("hostname"),       QStringLiteral("uname"),
        QStringLiteral("true"),         QStringLiteral("sleep")};
    return names.contains(program);
}

// cmd's own programs, which read a word starting with "/" as a switch.
bool takesSlashSwitches(const QString &program)
{
    static const QSet<QString> names{QStringLiteral("dir"),  QStringLiteral("where"), QStringLiteral("sort"),
                                     QStringLiteral("date"), QStringLiteral("ver"),   QStringLiteral("chcp"),
                                     QStringLiteral("echo")};
    return names.contains(program);
}

// The parts of PowerShell's or cmd's words that may name a file: the text
// cut at every blank, comma, semicolon and equals sign, quotes of any kind
// removed. Each part is a piece of one word or a word itself, so a word
// that leaves the folder leaves it in one of its parts as well.
QStringList windowsPieces(const QString &text)
{
    static const QRegularExpression cuts(QStringLiteral(R"([\s,;=]+)"));
    static const QRegularExpression quotes(QStringLiteral("[\"'\u2018\u2019\u201A\u201B\u201C\u201D\u201E]"));
    QStringList pieces;
    for (QString piece : text.split(cuts, Qt::SkipEmptyParts)) {
        piece.remove(quotes);
        if (!piece.isEmpty())
            pieces.append(piece);
    }
    return pieces;
}

// A PowerShell or cmd reader reads inside: the folder it runs in (unless
// it opens no file), every input file, and every part of its words but
// cmd's switches to its own programs (/s, /a:h). A part that starts with
// "-" may carry a file glued on (a native "-f..\x", PowerShell's
// "-Path:..\x"), so every tail of it is judged, as for the POSIX shells.
bool windowsReadsInside(const QString &program, const QStringList &arguments, const QStringList &inputFiles,
                        ShellProfile::Kind shell, const PathCheck &check)
{
    if (!check.readable)
        return true;
    const PathDialect dialect = shell == ShellProfile::Kind::Cmd ? PathDialect::Cmd : PathDialect::PowerShell;
    static const QRegularExpression slashSwitch(QStringLiteral(R"(^/[A-Za-z0-9?][A-Za-z0-9:\-]*$)"));
    const auto outside = [&check](const QString &name) {
        if (check.outside && check.outside->isEmpty())
            *check.outside = name;
        return false;
    };
    QStringList pieces;
    for (const QString &file : inputFiles)
        pieces += windowsPieces(file);
    if (!windowsReadsNoFiles(program)) {
        // The folder is the tools' own path, not one the shell spells.
        if (!nameReadable(check.base, check))
            return outside(check.base);
        for (const QString &piece : arguments) {
            if (dialect == PathDialect::Cmd && takesSlashSwitches(program) && slashSwitch.match(piece).hasMatch())
                continue;
            pieces.append(piece);
        }
    }
    for (const QString &piece : std::as_const(pieces)) {
        QStringList names = fileNamesIn(piece);
        if (const qsizetype colon = piece.indexOf(QLatin1Char(':')); piece.startsWith(QLatin1Char('-')) && colon > 0)
            names.prepend(piece.mid(colon + 1));
        for (const QString &name : std::as_const(names)) {
            if (QString reached; !nameReadable(name, check, dialect, &reached))
                return outside(reached.isEmpty() ? name : reached);
        }
    }
    if (windowsReadsNoFiles(program) || !followsLinksDown(program, arguments, dialect))
        return true;
    QStringList operands;
    for (const QString &piece : arguments) {
        if (const QString name = windowsName(piece, dialect); !name.isEmpty())
            operands.append(name);
    }
    return walkStaysInside(walkedFolders(operands, check), check);
}

bool segmentIsReadOnly(const QString &segment, ShellProfile::Kind shell, const QString &cwd,
                       const PathCheck &check = {})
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
    QStringList inputFiles;
    if (!dropInputRedirections(text, &rest, &inputFiles))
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
    // cmd runs a program of the current folder before any on PATH.
    if (shell == ShellProfile::Kind::Cmd && !first.contains(QLatin1Char('/')) && !first.contains(QLatin1Char('\\'))
        && !cwd.isEmpty()) {
        const QDir here(cwd);
        for (const char *suffix : {"", ".exe", ".com", ".bat", ".cmd"}) {
            if (entryExists(here.filePath(first + QLatin1String(suffix))))
                return false;
        }
    }
    if (runsScriptBlocks(program) && text.contains(QLatin1Char('{')))
        return false;
    // The program's own word is no file it reads.
    const auto readsInside = [&] {
        return windowsReadsInside(program, windowsPieces(text).mid(1), inputFiles, shell, check);
    };
    if (readOnlyBinaries().contains(program)) {
        if (argumentsMatter(program) && (hasExpansion(text) || argumentsWrite(program, words.mid(1))))
            return false;
        return readsInside();
    }
    const QString subcommand = words.size() > 1 ? words.at(1).toLower() : QString();
    if (!readOnlySubcommand(program, subcommand))
        return false;
    // git takes its repository and the programs it names the same way
    // whichever shell starts it.
    if (program == QLatin1String("git") && insideGitRepository(cwd))
        return false;
    // docker takes its global options before the subcommand only.
    if (program == QLatin1String("docker"))
        return readsInside();
    return !hasExpansion(text) && !subcommandArgumentsWrite(program, subcommand, words.mid(2)) && readsInside();
}

// PowerShell's and cmd's lines, segment by segment.
bool otherLineIsReadOnly(const QString &line, ShellProfile::Kind shell, const QString &cwd,
                         const PathCheck &check = {})
{
    if (shell == ShellProfile::Kind::Custom)
        return false;
    // A single "&" separates unless it belongs to a redirection (2>&1, &>).
    static const QRegularExpression separators(QStringLiteral(R"(&&|\|\||;|\||(?<![<>])&(?!>)|\r\n|\n|\r)"));
    const QStringList segments = line.split(separators, Qt::SkipEmptyParts);
    for (const QString &raw : segments) {
        const QString segment = raw.trimmed();
        if (segment.isEmpty())
            continue;
        if (!segmentIsReadOnly(segment, shell, cwd, check))
            return false;
    }
    return true;
}

} // namespace

bool CommandPolicy::isReadOnlyCommand(const QString &commandLine)
{
    return isReadOnlyCommand(commandLine, ShellProfile::current().kind);
}

bool CommandPolicy::isReadOnlyCommand(const QString &commandLine, ShellProfile::Kind shell)
{
    return isReadOnlyCommand(commandLine, shell, QString());
}

bool CommandPolicy::isReadOnlyCommand(const QString &commandLine, const QString &workingDirectory)
{
    return isReadOnlyCommand(commandLine, ShellProfile::current().kind, workingDirectory);
}

bool CommandPolicy::isReadOnlyCommand(const QString &commandLine, const QString &workingDirectory,
                                      const QString &pathBase, const ReadablePath &readable, QString *outsidePath)
{
    return isReadOnlyCommand(commandLine, ShellProfile::current().kind, workingDirectory, pathBase, readable,
                             outsidePath);
}

bool CommandPolicy::isReadOnlyCommand(const QString &commandLine, ShellProfile::Kind shell,
                                      const QString &workingDirectory, const QString &pathBase,
                                      const ReadablePath &readable, QString *outsidePath)
{
    if (outsidePath)
        outsidePath->clear();
    if (!readable)
        return isReadOnlyCommand(commandLine, shell, workingDirectory);
    const QString line = commandLine.trimmed();
    if (line.isEmpty() || line.contains(QChar(0)))
        return false;
    PathCheck check;
    check.readable = &readable;
    check.base = pathBase.isEmpty() ? workingDirectory : pathBase;
    QString outside;
    check.outside = &outside;
    const bool readOnly = shell == ShellProfile::Kind::Bash || shell == ShellProfile::Kind::Zsh
            || shell == ShellProfile::Kind::Sh
        ? posixLineIsReadOnly(commandLine, shell == ShellProfile::Kind::Zsh, workingDirectory, check)
        : otherLineIsReadOnly(line, shell, workingDirectory, check);
    if (outsidePath && !readOnly)
        *outsidePath = outside;
    return readOnly;
}

bool CommandPolicy::isReadOnlyCommand(const QString &commandLine, ShellProfile::Kind shell,
                                      const QString &workingDirectory)
{
    const QString line = commandLine.trimmed();
    if (line.isEmpty() || line.contains(QChar(0)))
        return false;
    if (shell == ShellProfile::Kind::Bash || shell == ShellProfile::Kind::Zsh || shell == ShellProfile::Kind::Sh)
        return posixLineIsReadOnly(commandLine, shell == ShellProfile::Kind::Zsh, workingDirectory);
    return otherLineIsReadOnly(line, shell, workingDirectory);
}
