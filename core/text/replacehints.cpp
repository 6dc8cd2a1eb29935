/*
 * Builds the hint for a replacement whose old string was not found, and clips long error messages.
 * The hint takes the longest line of the old string, narrows it to a needle, looks for that in the
 * file and prints the lines around the first hit. The configured model's id decides how those
 * lines are numbered.
 */
#include "core/text/replacehints.h"

#include "core/settings/appsettings.h"
#include "core/prefs/prefruntime.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace RivodeStrReplace {

namespace {

constexpr QChar kEllipsis(0x2026);
constexpr int kMaxOldChars = 800;
constexpr int kMaxOldLines = 16;
constexpr int kMaxShownChars = 96;

const QRegularExpression &whitespaceRun()
{
    static const QRegularExpression re(QStringLiteral("\\s+"));
    return re;
}

// Brings the id to one form for comparison: "Vendor/My_Model" becomes "my-model". Without
// settings, or with a blank model there, the cloud default is used.
QString configuredModelId()
{
    QString id;
    if (const AppSettings *s = PrefRuntime::settings())
        id = s->aiModel().trimmed();
    if (id.isEmpty())
        id = PrefRuntime::cloudDefaultModel();
    id = id.trimmed().toLower();
    const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
        id = id.mid(slash + 1);
    id.replace(QLatin1Char('_'), QLatin1Char('-'));
    return id;
}

// A long anchor is unlikely to match whole, so its longest word of 4 to 40 characters stands in,
// the first one on a tie. With no such word, the first 48 characters serve.
QString pickNeedle(const QString &anchor)
{
    if (anchor.size() <= 48)
        return anchor;
    const QStringList parts = anchor.split(whitespaceRun(), Qt::SkipEmptyParts);
    QString best;
    for (const QString &part : parts) {
        if (part.size() >= 4 && part.size() <= 40 && part.size() > best.size())
            best = part;
    }
    return best.isEmpty() ? anchor.left(48) : best;
}

int findHitLine(const QStringList &fileLines, const QString &needle)
{
    for (int i = 0; i < fileLines.size(); ++i) {
        if (fileLines.at(i).trimmed().contains(needle))
            return i;
    }
    QStringList words;
    for (const QString &part : needle.split(whitespaceRun(), Qt::SkipEmptyParts)) {
        if (part.size() >= 4 && part.size() <= 24)
            words << part;
    }
    if (words.isEmpty())
        return -1;
    // The first line holding any one of the words wins, even if a later line holds more of them.
    for (int i = 0; i < fileLines.size(); ++i) {
        const QString trimmed = fileLines.at(i).trimmed();
        for (const QString &word : std::as_const(words)) {
            if (trimmed.contains(word))
                return i;
        }
    }
    return -1;
}

} // namespace

bool modelUsesLNumbering()
{
    const QString id = configuredModelId();
    return id.contains(QLatin1String("gpt-5")) || id.contains(QLatin1String("gpt5"));
}

QString clipErrorMessage(const QString &message, int maxChars)
{
    const int limit = std::max(maxChars, 80);
    if (message.size() <= limit)
        return message;
    QString cut = message.left(limit);
    const qsizetype lastLf = cut.lastIndexOf(QLatin1Char('\n'));
    // A line feed in the first half is ignored, as cutting there would lose too much: with a limit
    // of 900 it must lie past 450.
    if (lastLf > limit / 2)
        cut.truncate(lastLf);
    // The mark comes on top of the limit, so 900 can give 902 characters.
    return cut + QLatin1Char('\n') + kEllipsis;
}

QString fuzzyMatchHint(const QString &oldString, const QString &text)
{
    static const QRegularExpression lineBreak(QStringLiteral("\\r?\\n"));
    QStringList lines;
    for (const QString &line : oldString.split(lineBreak)) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines << trimmed;
    }
    if (lines.isEmpty())
        return QString();
    if (oldString.size() > kMaxOldChars || lines.size() > kMaxOldLines) {
        return QStringLiteral(" old_string is too large for a fuzzy match. Read the file and retry with a short "
                              "unique snippet (a few exact lines, without line-number prefixes).");
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const QString &a, const QString &b) { return a.size() > b.size(); });
    const QString needle = pickNeedle(lines.constFirst());
    // A needle such as "}" would hit almost any file and point nowhere useful.
    if (needle.size() < 3)
        return QString();

    const QStringList fileLines = text.split(QLatin1Char('\n'));
    const int hit = findHitLine(fileLines, needle);
    if (hit < 0)
        return QString();

    const int first = std::max(1, hit - 1);
    const int last = std::min(int(fileLines.size()), first + 5);
    const bool lStyle = modelUsesLNumbering();
    QStringList shown;
    for (int number = first; number <= last; ++number) {
        QString line = fileLines.at(number - 1);
        if (line.size() > kMaxShownChars)
            line = line.left(kMaxShownChars - 1) + kEllipsis;
        // The file's line is appended after arg() has run, so a "%1" in it is not taken for a
        // placeholder.
        shown << (lStyle ? QStringLiteral("L%1:").arg(number) : QStringLiteral("%1|").arg(number, 6)) + line;
    }
    return QStringLiteral(" Found a possible fuzzy match, did you mean:\n%1\nLine-number prefixes in this snippet "
                          "are metadata; do not copy them into old_string or new_string.")
        .arg(shown.join(QLatin1Char('\n')));
}

} // namespace RivodeStrReplace
