#include "core/shell/commandpolicy.h"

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
            if (optionIs(a, {QStringLiteral("--exec"), QStringLiteral("--exec-batch")},
                         {QStringLiteral("-x"), QStringLiteral("-X")}))
                return true;
        }
        return false;
    }
    if (program == QLatin1String("rg")) {
        for (const QString &a : args) {
            if (optionIs(a, {QStringLiteral("--pre")}, {}))
                return true;
        }
        return false;
    }
    if (program == QLatin1String("sort")) {
        for (const QString &a : args) {
            if (optionIs(a, {QStringLiteral("--output")}, {})
                || (a.startsWith(QLatin1Char('-')) && !a.startsWith(QLatin1String("--")) && a.contains(QLatin1Char('o'))))
                return true;
        }
        return false;
    }
    if (program == QLatin1String("date")) {
        for (const QString &a : args) {
            if (optionIs(a, {QStringLiteral("--set")}, {QStringLiteral("-s")}))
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

bool segmentIsReadOnly(const QString &segment)
{
    static const QRegularExpression writes(QStringLiteral(R"(>(?![&1-9])|>>|`|\$\(|<\(|\bset\s+/[pP]|^\s*\w+=)"));
    if (writes.match(segment).hasMatch())
        return false;
    static const QRegularExpression space(QStringLiteral(R"(\s+)"));
    const QStringList words = segment.split(space, Qt::SkipEmptyParts);
    if (words.isEmpty())
        return true;
    QString program = words.first();
    const qsizetype slash = qMax(program.lastIndexOf(QLatin1Char('/')), program.lastIndexOf(QLatin1Char('\\')));
    if (slash >= 0)
        program = program.mid(slash + 1);
    if (program.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        program.chop(4);
    program = program.toLower();
    if (readOnlyBinaries().contains(program))
        return !argumentsWrite(program, words.mid(1));
    const QString subcommand = words.size() > 1 ? words.at(1).toLower() : QString();
    if (!readOnlySubcommand(program, subcommand))
        return false;
    if (program == QLatin1String("git")) {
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
