/*
 * Keeps a mutex-guarded record of open files, focus, terminals and diagnostics, and renders it as
 * two tagged text blocks. The setters update lists and hashes that share file paths or terminal
 * ids as keys, and addRecentLocked keeps the file list ordered newest first. That order decides
 * which files are shown, and it ranks diagnostics of equal severity. The two builders copy what
 * they need under the lock and format after releasing it, so slow work doesn't hold up the
 * setters. No calls have to come in a fixed order, because missing metadata falls back to
 * defaults.
 */
#include "core/context/idecontextstore.h"

#include "core/app/beneathfs.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>

namespace {

// The record keeps 24 files, but the builders look only at the newest 12, so a file can be
// remembered without being shown.
constexpr int kMaxRecent = 24;
constexpr int kShownFiles = 12;
// Line counting on disk is exact up to 2 MiB; a larger file gets the count of its head only.
constexpr qint64 kDiskCountCap = 2 * 1024 * 1024;

// Gives the path relative to the root, with forward slashes. With root /w, /w/src/a.cpp becomes
// src/a.cpp, while /x/b.cpp would become ../x/b.cpp and is therefore returned unchanged. It takes
// the root as an argument, so buildXml and buildLintsXml can use their copied root without the
// lock.
QString displayPath(const QString &root, const QString &path)
{
    if (root.isEmpty())
        return path;
    const QString rel = QDir(root).relativeFilePath(path);
    if (rel.startsWith(QLatin1String("..")))
        return path;
    return QString(rel).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

} // namespace

IdeContextStore *IdeContextStore::instance()
{
    // A function-local static is built once, on first use, even when several threads arrive
    // together. The caller gets a pointer to it and must not delete it.
    static IdeContextStore store;
    return &store;
}

void IdeContextStore::setWorkspaceRoot(const QString &root)
{
    QMutexLocker lock(&m_mutex);
    m_root = root;
}

// Moves the path to the front, or adds it there, then trims the list to its limit. The caller must
// already hold m_mutex: it isn't recursive, so locking again here would deadlock.
void IdeContextStore::addRecentLocked(const QString &path, bool spareAdded)
{
    // Removing before prepending keeps each path in the list once, so reopening a file moves it
    // and evicts nothing.
    m_recent.removeAll(path);
    m_recent.prepend(path);
    while (m_recent.size() > kMaxRecent) {
        const QString evicted = m_recent.takeLast();
        // The focused file can be pushed out of the list when 24 other files are opened after it.
        // Its line data is kept then, because it still has the focus.
        if (evicted == m_focusedFile || (spareAdded && evicted == path))
            continue;
        m_focusLines.remove(evicted);
        m_lineCounts.remove(evicted);
    }
}

void IdeContextStore::fileOpened(const QString &path)
{
    if (path.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    addRecentLocked(path, true);
    // Opening a file takes the focus only when no file has it; otherwise setCurrentFile has to
    // move it.
    if (m_focusedFile.isEmpty())
        m_focusedFile = path;
}

void IdeContextStore::fileClosed(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    m_recent.removeAll(path);
    m_lineCounts.remove(path);
    m_focusLines.remove(path);
    // Closing the focused file hands the focus to the most recent remaining one, at its remembered
    // line or at 1. This must come after the removal above, or the closed file could be picked
    // again. With no files left, the focus becomes empty.
    if (path == m_focusedFile) {
        m_focusedFile = m_recent.isEmpty() ? QString() : m_recent.constFirst();
        m_focusedLine = m_focusLines.value(m_focusedFile, 1);
    }
}

void IdeContextStore::setCurrentFile(const QString &path, int line)
{
    QMutexLocker lock(&m_mutex);
    m_focusedFile = path;
    // Lines count from 1, so zero and negative values are raised to 1.
    m_focusedLine = line < 1 ? 1 : line;
    // An empty path clears the focus but must not enter the recent list or the line hash.
    if (!path.isEmpty()) {
        m_focusLines.insert(path, m_focusedLine);
        addRecentLocked(path, false);
    }
}

void IdeContextStore::setFileBufferMeta(const QString &path, int lineCount, int focusedLine)
{
    if (path.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    // A negative count means "not known" and leaves the stored value alone; zero is a real count
    // and is stored. In the same way, a focused line below 1 changes nothing.
    if (lineCount >= 0)
        m_lineCounts.insert(path, lineCount);
    if (focusedLine >= 1) {
        m_focusLines.insert(path, focusedLine);
        // The focused line is held twice, in the hash and in m_focusedLine, so both have to change
        // together for the focused file.
        if (path == m_focusedFile)
            m_focusedLine = focusedLine;
    }
    // Only an unknown file is added. Calling addRecentLocked for a known one would move it to the
    // front, and a mere metadata update would then disturb the order of use.
    if (!m_recent.contains(path))
        addRecentLocked(path, true);
}

// Replaces the list of terminals and drops the stored directories and commands of ids no longer in
// it, so that the two hashes don't grow with closed terminals.
void IdeContextStore::setOpenTerminals(const QStringList &ids)
{
    QMutexLocker lock(&m_mutex);
    m_terminals = ids;
    // erase returns the iterator after the removed entry, so the loop header has no increment;
    // adding one would skip entries.
    for (auto it = m_cwds.begin(); it != m_cwds.end();)
        it = ids.contains(it.key()) ? std::next(it) : m_cwds.erase(it);
    for (auto it = m_lastCommands.begin(); it != m_lastCommands.end();)
        it = ids.contains(it.key()) ? std::next(it) : m_lastCommands.erase(it);
}

void IdeContextStore::setCurrentTerminal(const QString &id)
{
    QMutexLocker lock(&m_mutex);
    m_focusedTerminal = id;
}

void IdeContextStore::setTerminalMeta(const QString &id, const QString &workingDirectory, const QString &lastCommand)
{
    if (id.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    // An empty argument means "no news" and keeps the earlier value, so a caller can report the
    // directory and the command separately.
    if (!workingDirectory.isEmpty())
        m_cwds.insert(id, workingDirectory);
    // The command is cut to 200 characters when stored, which bounds its part of the text in
    // buildXml.
    if (!lastCommand.isEmpty())
        m_lastCommands.insert(id, lastCommand.left(200));
}

void IdeContextStore::setDiagnosticsSnapshot(const QList<IdeDiagnostic> &diagnostics)
{
    QMutexLocker lock(&m_mutex);
    m_diagnostics = diagnostics;
}

QList<IdeDiagnostic> IdeContextStore::diagnosticsSnapshot() const
{
    QMutexLocker lock(&m_mutex);
    return m_diagnostics;
}

void IdeContextStore::clearDiagnostics()
{
    QMutexLocker lock(&m_mutex);
    m_diagnostics.clear();
}

QString IdeContextStore::currentFile() const
{
    QMutexLocker lock(&m_mutex);
    return m_focusedFile;
}

QStringList IdeContextStore::openTerminalIds() const
{
    QMutexLocker lock(&m_mutex);
    return m_terminals;
}

QString IdeContextStore::currentTerminalId() const
{
    QMutexLocker lock(&m_mutex);
    return m_focusedTerminal;
}

QString IdeContextStore::toRelative(const QString &path) const
{
    return displayPath(m_root, path);
}

QList<IdeOpenFile> IdeContextStore::openFiles(int max) const
{
    QMutexLocker lock(&m_mutex);
    QList<IdeOpenFile> files;
    // A negative max counts as zero and gives an empty list, and a max above the list's size is
    // cut down to that size.
    const int n = std::min<qsizetype>(std::max(max, 0), m_recent.size());
    for (int i = 0; i < n; ++i) {
        IdeOpenFile f;
        f.path = m_recent.at(i);
        f.relativePath = toRelative(f.path);
        f.focusedLine = m_focusLines.value(f.path, f.path == m_focusedFile ? m_focusedLine : 1);
        // A count of -1 means unknown. Unlike buildXml, this method doesn't go to the disk for it,
        // since it holds the lock throughout.
        f.totalLines = m_lineCounts.value(f.path, -1);
        files.append(f);
    }
    return files;
}

// Lists up to 12 recent files, the focused file and the open terminals. Returns an empty string
// when there are neither files nor terminals, even if a focused path is set.
QString IdeContextStore::buildXml() const
{
    QStringList files;
    QString focused, focusedTerminal, root;
    int focusedLine = 1;
    QStringList terminals;
    QHash<QString, QString> cwds, lastCommands;
    QHash<QString, int> lineCounts, focusLines;
    {
        // The lock covers only these copies. Counting lines below may read files, and doing that
        // under the lock would block the setters. One locked block also makes the copies agree
        // with each other.
        QMutexLocker lock(&m_mutex);
        if (m_recent.isEmpty() && m_terminals.isEmpty())
            return {};
        files = m_recent.mid(0, kShownFiles);
        focused = m_focusedFile;
        focusedLine = m_focusedLine;
        terminals = m_terminals;
        focusedTerminal = m_focusedTerminal;
        cwds = m_cwds;
        lastCommands = m_lastCommands;
        lineCounts = m_lineCounts;
        focusLines = m_focusLines;
        root = m_root;
    }
    QStringList lines{QStringLiteral("<open_and_recently_viewed_files>")};
    for (const QString &path : std::as_const(files)) {
        int total = lineCounts.value(path, -1);
        // Disk is the fallback for files whose line count was never reported; a failed read stays
        // negative and is printed as "unknown".
        if (total < 0)
            total = countLinesOnDisk(path);
        const int line = focusLines.value(path, path == focused ? focusedLine : 1);
        lines << QStringLiteral("- %1 (total lines: %2, currently focused line: %3)")
                     .arg(displayPath(root, path), total < 0 ? QStringLiteral("unknown") : QString::number(total),
                          QString::number(std::max(line, 1)));
    }
    // This line is written even when the focused file isn't among the 12 listed above.
    if (!focused.isEmpty())
        lines << QStringLiteral("Currently focused: %1").arg(displayPath(root, focused));
    if (!terminals.isEmpty()) {
        lines << QStringLiteral("Open terminals:");
        for (const QString &id : std::as_const(terminals)) {
            // Only the printed id is cut to 12 characters; the lookups and the focus test below
            // need the full one.
            QString line = QStringLiteral("- ") + id.left(12);
            if (!cwds.value(id).isEmpty())
                line += QStringLiteral(" cwd=") + cwds.value(id);
            if (!lastCommands.value(id).isEmpty())
                line += QStringLiteral(" last=") + lastCommands.value(id);
            if (id == focusedTerminal)
                line += QStringLiteral(" (focused)");
            lines << line;
        }
    }
    lines << QStringLiteral("</open_and_recently_viewed_files>");
    return lines.join(QLatin1Char('\n'));
}

// Turns the diagnostics of the 12 newest files into lines sorted by severity, with at most 24 in
// all and 6 per file. Returns an empty string if nothing qualifies.
QString IdeContextStore::buildLintsXml() const
{
    QList<IdeDiagnostic> diagnostics;
    QStringList files;
    QString root;
    {
        QMutexLocker lock(&m_mutex);
        if (m_diagnostics.isEmpty() || m_recent.isEmpty())
            return {};
        diagnostics = m_diagnostics;
        files = m_recent.mid(0, kShownFiles);
        root = m_root;
    }
    struct Row {
        int severity;
        int rank;
        QString text;
    };
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    QList<Row> rows;
    for (const IdeDiagnostic &d : std::as_const(diagnostics)) {
        // The position in the recent list serves both as the filter and as the second sort key.
        // The comparison is exact, so a diagnostic must carry the same path spelling as the recent
        // list.
        const int rank = files.indexOf(d.path);
        if (rank < 0)
            continue;
        QString message = d.message.trimmed();
        // Runs of white space, line breaks included, become one space so that each diagnostic
        // stays on one line.
        message.replace(spaces, QStringLiteral(" "));
        if (message.isEmpty())
            continue;
        // The limit includes the dots: a message of 161 characters is cut to 157 plus three, which
        // makes 160.
        if (message.size() > 160)
            message = message.left(157) + QStringLiteral("...");
        const QString shown = d.relativePath.isEmpty() ? displayPath(root, d.path) : d.relativePath;
        // A severity below 1 is unset; sorting it as 9 puts it after the values 1 to 4 instead of
        // ahead of errors. The label still uses the original value and becomes "Note".
        rows.append({d.severity < 1 ? 9 : d.severity, rank,
                     QStringLiteral("%1:%2:%3: %4: %5")
                         .arg(shown, QString::number(std::max(d.line, 1)), QString::number(std::max(d.column, 1)),
                              severityLabel(d.severity), message)});
    }
    // Errors come first, then the more recent file. The stable sort keeps rows equal in both in
    // the order the snapshot had.
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        return a.severity != b.severity ? a.severity < b.severity : a.rank < b.rank;
    });
    QStringList taken;
    QHash<QString, int> perFile;
    for (const Row &row : std::as_const(rows)) {
        if (taken.size() >= 24)
            break;
        // The per-file limit counts by the text before the first colon, so src/a.cpp:12:5: Error:
        // x counts towards src/a.cpp.
        const qsizetype colon = row.text.indexOf(QLatin1Char(':'));
        const QString key = colon <= 0 ? row.text : row.text.left(colon);
        // A file at its limit is skipped rather than ending the loop, so files further down can
        // still fill the 24 places.
        if (perFile.value(key) >= 6)
            continue;
        ++perFile[key];
        taken << row.text;
    }
    if (taken.isEmpty())
        return {};
    return (QStringList{QStringLiteral("<linter_errors>"),
                        QStringLiteral("Diagnostics for currently open editors (capped). Prefer fixing errors you "
                                       "introduced.")}
            + taken + QStringList{QStringLiteral("</linter_errors>")})
        .join(QLatin1Char('\n'));
}

// A final line feed ends the last line and doesn't start another: "a\nb" and "a\nb\n" both give 2,
// and empty text gives 0.
int IdeContextStore::countLinesInText(const QString &text)
{
    if (text.isEmpty())
        return 0;
    const int n = int(text.count(QLatin1Char('\n'))) + 1;
    return text.endsWith(QLatin1Char('\n')) ? n - 1 : n;
}

// Returns -1 when the file can't be read and 0 when it is empty.
int IdeContextStore::countLinesOnDisk(const QString &path)
{
    // A pipe or a device at an open editor's path is never read: a pipe
    // would hold the prompt's assembly until some writer came.
    const std::optional<QByteArray> read =
        BeneathFs::readRegularFile(-1, QFile::encodeName(path), kDiskCountCap + 1, BeneathFs::FollowLinks);
    if (!read)
        return -1;
    const QByteArray &bytes = *read;
    if (bytes.isEmpty())
        return 0;
    const int n = int(bytes.count('\n')) + 1;
    if (bytes.size() <= kDiskCountCap) {
        if (n == 1)
            return 1;
        // As in countLinesInText, "a\nb\n" has two line feeds, so n is 3 and the result is 2.
        if (bytes.endsWith('\n'))
            return std::max(n, 2) - 1;
    }
    // Reached when the text has no final line feed, or when the file is over the cap. In the
    // second case the number covers only the part read.
    return n;
}

QString IdeContextStore::severityLabel(int severity)
{
    switch (severity) {
    case 1: return QStringLiteral("Error");
    case 2: return QStringLiteral("Warning");
    case 3: return QStringLiteral("Info");
    case 4: return QStringLiteral("Hint");
    default: return QStringLiteral("Note");
    }
}
