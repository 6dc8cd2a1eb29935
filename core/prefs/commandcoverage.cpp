#include "core/prefs/commandcoverage.h"

#include "core/settings/allowlistmatcher.h"

#include <QJsonValue>

namespace {

bool isOperatorChar(QChar c)
{
    switch (c.unicode()) {
    case ';':
    case '&':
    case '|':
    case '<':
    case '>':
    case '(':
    case ')':
    case '`':
        return true;
    default:
        return false;
    }
}

bool matchWords(const QStringList &pattern, qsizetype pi, const QStringList &words, qsizetype wi)
{
    if (pi == pattern.size())
        return wi == words.size();
    if (pattern.at(pi) == QLatin1String("*")) {
        for (qsizetype k = wi; k <= words.size(); ++k) {
            if (matchWords(pattern, pi + 1, words, k))
                return true;
        }
        return false;
    }
    return wi < words.size() && AllowlistMatcher::wildcardMatch(pattern.at(pi), words.at(wi), Qt::CaseInsensitive)
        && matchWords(pattern, pi + 1, words, wi + 1);
}

} // namespace

ShellWords splitShellWords(const QString &line)
{
    ShellWords result;
    QString word;
    bool inWord = false;
    const auto endWord = [&] {
        if (inWord)
            result.words.append(word);
        word.clear();
        inWord = false;
    };
    // A line break anywhere starts another command, even after a '#': the
    // comment ends at the break and the shell runs what follows.
    if (line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')))
        return result;
    const qsizetype n = line.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            endWord();
            continue;
        }
        if (isOperatorChar(c))
            return result;
        if (c == QLatin1Char('$') && i + 1 < n && line.at(i + 1) == QLatin1Char('('))
            return result;
        if (c == QLatin1Char('#') && !inWord)
            break;
        if (c == QLatin1Char('\\')) {
            if (i + 1 >= n)
                return result;
            word.append(line.at(++i));
            inWord = true;
            continue;
        }
        if (c == QLatin1Char('\'')) {
            const qsizetype close = line.indexOf(QLatin1Char('\''), i + 1);
            if (close < 0)
                return result;
            word.append(line.mid(i + 1, close - i - 1));
            inWord = true;
            i = close;
            continue;
        }
        if (c == QLatin1Char('"')) {
            qsizetype j = i + 1;
            bool closed = false;
            for (; j < n; ++j) {
                const QChar d = line.at(j);
                if (d == QLatin1Char('"')) {
                    closed = true;
                    break;
                }
                if (d == QLatin1Char('`'))
                    return result;
                if (d == QLatin1Char('$') && j + 1 < n && line.at(j + 1) == QLatin1Char('('))
                    return result;
                if (d == QLatin1Char('\\') && j + 1 < n) {
                    const QChar next = line.at(j + 1);
                    if (next == QLatin1Char('$') || next == QLatin1Char('`') || next == QLatin1Char('"')
                        || next == QLatin1Char('\\')) {
                        word.append(next);
                        ++j;
                        continue;
                    }
                }
                word.append(d);
            }
            if (!closed)
                return result;
            inWord = true;
            i = j;
            continue;
        }
        word.append(c);
        inWord = true;
    }
    endWord();
    result.simple = true;
    return result;
}

bool commandEntryCovers(const QString &entry, const QString &command)
{
    const QString e = entry.trimmed();
    const QString c = command.trimmed();
    if (e.isEmpty() || c.isEmpty())
        return false;
    if (e == QLatin1String("*"))
        return true;
    // A break anywhere, a trailing one too, is judged on the line as given.
    if (command.contains(QLatin1Char('\n')) || command.contains(QLatin1Char('\r')))
        return false;
    const ShellWords cmd = splitShellWords(c);
    if (!cmd.simple || cmd.words.isEmpty())
        return false;
    const ShellWords pattern = splitShellWords(e);
    if (!pattern.simple || pattern.words.isEmpty())
        return false;
    bool wildcard = false;
    for (const QString &w : pattern.words)
        wildcard = wildcard || w.contains(QLatin1Char('*')) || w.contains(QLatin1Char('?'));
    if (wildcard)
        return matchWords(pattern.words, 0, cmd.words, 0);
    if (cmd.words.size() < pattern.words.size())
        return false;
    for (qsizetype k = 0; k < pattern.words.size(); ++k) {
        if (pattern.words.at(k).compare(cmd.words.at(k), Qt::CaseInsensitive) != 0)
            return false;
    }
    return true;
}

CommandExtras CommandExtras::fromArguments(const QJsonObject &arguments)
{
    CommandExtras extras;
    const QJsonObject env = arguments.value(QStringLiteral("env")).toObject();
    for (auto it = env.constBegin(); it != env.constEnd(); ++it) {
        if (!it.key().isEmpty())
            extras.environment.append({it.key(), it.value().isString() ? it.value().toString() : QString()});
    }
    extras.standardInput = arguments.value(QStringLiteral("stdin")).toString();
    return extras;
}

void CommandExtras::insertInto(QJsonObject *object) const
{
    if (!environment.isEmpty()) {
        QJsonObject env;
        for (const auto &variable : environment)
            env.insert(variable.first, variable.second);
        object->insert(QStringLiteral("env"), env);
    }
    if (!standardInput.isEmpty())
        object->insert(QStringLiteral("stdin"), standardInput);
}
