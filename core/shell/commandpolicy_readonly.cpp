#include "core/shell/commandpolicy.h"

#include "core/prefs/commandcoverage.h"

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

bool optionIs(const QString &word, const QStringList &longNames, const QStringList &shortNames)
{
    for (const QString &name : longNames) {
        if (word == name || word.startsWith(name + QLatin1Char('=')))
            return true;
    }
    for (const QString &name : shortNames) {
        if (word.startsWith(name))
            return true;
    }
    return false;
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
                                       QStringLiteral("hostname")};
    return checked.contains(program);
}

// Options with which a listed reader runs other programs or writes files.
bool argumentsWrite(const QString &program, const QStringList &args)
{
    if (program == QLatin1String("find")) {
        static const QStringList actions{QStringLiteral("-exec"),   QStringLiteral("-execdir"),
                                         QStringLiteral("-ok"),     QStringLiteral("-okdir"),
                                         QStringLiteral("-delete"), QStringLiteral("-fprint"),
                                         QStringLiteral("-fprint0"), QStringLiteral("-fprintf"),
                                         QStringLiteral("-fls")};
        for (const QString &a : args) {
            if (actions.contains(a))
                return true;
        }
        return false;
    }
    if (program == QLatin1String("fd")) {
        for (const QString &a : args) {
            if (optionIs(a, {QStringLiteral("--exec"), QStringLiteral("--exec-batch")}, {})
                || shortClusterHas(a, u"xX"))
                return true;
        }
        return false;
    }
    if (program == QLatin1String("rg")) {
        for (const QString &a : args) {
            if (optionIs(a, {QStringLiteral("--pre"), QStringLiteral("--hostname-bin")}, {}))
                return true;
        }
        return false;
    }
    if (program == QLatin1String("sort")) {
        for (const QString &a : args) {
            if (optionIs(a, {QStringLiteral("--output"), QStringLiteral("--compress-program")}, {})
                || shortClusterHas(a, u"o"))
                return true;
        }
        return false;
    }
    if (program == QLatin1String("date")) {
        for (const QString &a : args) {
            if (optionIs(a, {QStringLiteral("--set")}, {}) || shortClusterHas(a, u"s"))
                return true;
        }
        return false;
    }
    if (program == QLatin1String("hostname")) {
        // A name, or a file of one, sets the host name.
        for (const QString &a : args) {
            if (!a.startsWith(QLatin1Char('-')) || optionIs(a, {QStringLiteral("--file"), QStringLiteral("--boot")}, {})
                || shortClusterHas(a, u"Fb"))
                return true;
        }
        return false;
    }
    if (program == QLatin1String("uniq")) {
        // uniq INPUT OUTPUT writes OUTPUT.
        int operands = 0;
        for (const QString &a : args) {
            if (!a.startsWith(QLatin1Char('-')))
                ++operands;
        }
        return operands > 1;
    }
    return false;
}

// True when the shell would still change a word before the program sees it:
// a parameter expansion, a glob or a brace list outside quotes, or a
// parameter expansion inside double quotes. Such a word cannot be judged.
bool hasExpansion(const QString &segment)
{
    enum class Quote { None, Single, Double } quote = Quote::None;
    for (qsizetype i = 0; i < segment.size(); ++i) {
        const QChar c = segment.at(i);
        if (quote == Quote::Single) {
            if (c == QLatin1Char('\''))
                quote = Quote::None;
            continue;
        }
        if (c == QLatin1Char('\\')) {
            ++i;
            continue;
        }
        if (quote == Quote::Double) {
            if (c == QLatin1Char('"'))
                quote = Quote::None;
            else if (c == QLatin1Char('$'))
                return true;
            continue;
        }
        switch (c.unicode()) {
        case '\'':
            quote = Quote::Single;
            break;
        case '"':
            quote = Quote::Double;
            break;
        case '$':
        case '*':
        case '?':
        case '[':
        case '{':
            return true;
        default:
            break;
        }
    }
    return false;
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

bool segmentIsReadOnly(const QString &segment)
{
    // Descriptor duplications (2>&1, >&2) are the only output redirections
    // that write nothing; input redirections read. Both become blanks, so
    // that the words around them stay apart.
    static const QRegularExpression duplication(QStringLiteral(R"((?:(?<=^|\s)[0-9]+)?(?<!\\)>&[0-9]+(?=\s|$))"));
    static const QRegularExpression input(QStringLiteral(R"((?:(?<=^|\s)[0-9]+)?(?<!\\)<(?![<>(&]))"));
    static const QRegularExpression writes(QStringLiteral(R"(>|`|\$\(|<\(|\bset\s+/[pP]|^\s*\w+=)"));
    QString text = segment;
    text.replace(duplication, QStringLiteral(" "));
    if (writes.match(text).hasMatch())
        return false;
    text.replace(input, QStringLiteral(" "));

    // Words as the program will receive them; a line the splitter cannot
    // take apart is not judged at all.
    const ShellWords split = splitShellWords(text);
    if (!split.simple)
        return false;
    const QStringList &words = split.words;
    if (words.isEmpty())
        return true;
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
    if (readOnlyBinaries().contains(program)) {
        if (!argumentsMatter(program))
            return true;
        return !hasExpansion(text) && !argumentsWrite(program, words.mid(1));
    }
    const QString subcommand = words.size() > 1 ? words.at(1).toLower() : QString();
    if (!readOnlySubcommand(program, subcommand))
        return false;
    if (program == QLatin1String("git")) {
        if (hasExpansion(text))
            return false;
        for (const QString &a : words.mid(2)) {
            if (optionIs(a, {QStringLiteral("--output")}, {}))
                return false;
        }
    }
    return true;
}

} // namespace

bool CommandPolicy::isReadOnlyCommand(const QString &commandLine)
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
        if (!segmentIsReadOnly(segment))
            return false;
    }
    return true;
}
