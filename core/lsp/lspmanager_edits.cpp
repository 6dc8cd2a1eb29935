/*
 * Applies the edits that language servers return for renames, formatting and commands. A request
 * method asks the client, and a reply that holds edits goes to applyWorkspaceEditAsync(), which
 * takes an EditBase snapshot, runs buildAndWrite() on it through AsyncWork and passes the outcome
 * to finishEdit() to update the open documents. buildAndWrite() works out the operations in memory
 * before it writes, and gets each edited text from applyTextEditsStrict(). With a remote endpoint
 * the edit is posted to the host instead. requestFormattingEdits() differs from the others: it
 * hands the raw edits to its caller and applies nothing.
 */
#include "core/lsp/lspclient.h"
#include "core/lsp/lspmanager.h"
#include "core/lsp/lspmanagerthread.h"

#include "core/app/asyncwork.h"
#include "core/text/workspacetext.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QSaveFile>
#include <QSet>
#include <QThread>
#include <QUrl>

#include <algorithm>

namespace {

constexpr int kRemoteApplyTimeoutMs = 20000;
// Remembered for a path when the file read from disk starts with it, and put back in front of the
// text at the write.
const QByteArray kUtf8Bom("\xEF\xBB\xBF");

// The fallback is used when the error has no "message" or one that is not a string.
QString errorMessage(const QJsonObject &error, const char *fallback)
{
    const QJsonValue message = error.value(QLatin1String("message"));
    return message.isString() ? message.toString() : QString::fromLatin1(fallback);
}

// One edit of a server's array. The line and character fields hold the position as received; the
// offsets are valid only after locate() has returned true.
struct TextEdit {
    int startLine = 0;
    int startCharacter = 0;
    int endLine = 0;
    int endCharacter = 0;
    QString newText;
    // Place in the server's array, which settles the order of edits that start at the same
    // position.
    qsizetype index = 0;
    qsizetype start = 0;
    qsizetype end = 0;
};

// Where each line starts and where its text ends, before its break. A line
// ends at "\n", "\r\n" or a lone "\r", as the protocol counts lines.
struct Lines {
    // Begins with 0 so that an empty text still has one line. Once lineTable() is done, both lists
    // have the same length.
    QList<qsizetype> starts{0};
    QList<qsizetype> ends;
};

// For "a\r\nb" the starts are 0 and 3 and the ends 1 and 4: the "\r" ends the first line and the
// "\n" after it is skipped, so the pair counts as one break.
Lines lineTable(const QString &text)
{
    Lines lines;
    const QChar *data = text.constData();
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (data[i] != QLatin1Char('\n') && data[i] != QLatin1Char('\r'))
            continue;
        lines.ends.append(i);
        if (data[i] == QLatin1Char('\r') && i + 1 < n && data[i + 1] == QLatin1Char('\n'))
            ++i;
        lines.starts.append(i + 1);
    }
    // The last line has no break, so the end of the text closes it. A text that ends in a break
    // gets a final empty line this way.
    lines.ends.append(n);
    return lines;
}

// The offset of a 0-based position; a character past its line's end means
// the line's end and a line past the last means the end of the text; -1 for
// a negative character.
qsizetype offsetOf(const Lines &lines, qsizetype length, int line, int character)
{
    line = qMax(0, line);
    // Checked before the character, so a line past the end gives the end of the text even with a
    // negative character.
    if (line >= lines.starts.size())
        return length;
    if (character < 0)
        return -1;
    return qMin(lines.starts.at(line) + character, lines.ends.at(line));
}

// True when a cut at this offset would split a surrogate pair and leave two halves that are not
// valid characters.
bool insidePair(const QString &text, qsizetype at)
{
    return at > 0 && at < text.size() && text.at(at).isLowSurrogate() && text.at(at - 1).isHighSurrogate();
}

// Sets the edit's offsets in `text`; false when the range is unusable. A
// position inside a surrogate pair moves out of it, so that the range takes
// the whole character or leaves it whole; an insertion stays one.
bool locate(const QString &text, const Lines &lines, TextEdit &e)
{
    e.start = offsetOf(lines, text.size(), e.startLine, e.startCharacter);
    e.end = offsetOf(lines, text.size(), e.endLine, e.endCharacter);
    if (e.start < 0 || e.start > e.end || e.end > text.size())
        return false;
    // Noted before the offsets move. For an insertion in the middle of a pair at 0 and 1, start
    // goes from 1 to 0; if end were treated on its own it would go to 2, and the insertion would
    // replace the character.
    const bool insertion = e.start == e.end;
    if (insidePair(text, e.start))
        --e.start;
    if (insertion)
        e.end = e.start;
    else if (insidePair(text, e.end))
        ++e.end;
    return true;
}

// The text being edited as a gap buffer: `head` then `tail` read backwards.
// Edits come last first, so the gap mostly moves towards the start and the
// whole list costs one pass over the text. Each side keeps where its line
// breaks are: the head marks a break at its first character (a "\r", or a
// "\n" after none), the tail at its last (a "\n", or a "\r" before none),
// so that no mark depends on the other side of the gap.
class GapText {
public:
    explicit GapText(const QString &text)
        : m_head(text)
    {
        for (qsizetype i = 0; i < m_head.size(); ++i) {
            if (headBreakAt(i))
                m_headBreaks.append(i);
        }
    }

    [[nodiscard]] qsizetype size() const { return m_head.size() + m_tail.size(); }

    [[nodiscard]] QChar at(qsizetype p) const
    {
        // The tail is stored backwards, so its last character comes first after the gap. With head
        // "ab" and tail "dc" the text is "abcd", and at(2) reads tail index 1, the "c".
        return p < m_head.size() ? m_head.at(p) : m_tail.at(m_tail.size() - 1 - (p - m_head.size()));
    }

    // The offset of a 0-based position, as offsetOf() counts it.
    [[nodiscard]] qsizetype offsetOf(int line, int character) const
    {
        line = qMax(0, line);
        qsizetype start = 0;
        if (line > 0) {
            // Line n starts after break n - 1, so a missing break means that the line lies past
            // the end.
            const qsizetype brk = breakStart(line - 1);
            if (brk < 0)
                return size();
            // Skips both characters of a "\r\n", also when the gap lies between them, because at()
            // reads across it.
            start = brk + ((at(brk) == QLatin1Char('\r') && brk + 1 < size() && at(brk + 1) == QLatin1Char('\n')) ? 2 : 1);
        }
        if (character < 0)
            return -1;
        // The break that ends this line caps the character; the last line has none and is capped
        // by the size.
        const qsizetype next = breakStart(line);
        return qMin(start + character, next < 0 ? size() : next);
    }

    // Replaces [start, end) with `text`, leaving the gap at `start`.
    void replace(qsizetype start, qsizetype end, const QString &text)
    {
        moveGapTo(start);
        for (qsizetype n = end - start; n > 0; --n)
            popTail();
        for (qsizetype i = text.size() - 1; i >= 0; --i)
            pushTail(text.at(i));
    }

    [[nodiscard]] QString text() const
    {
        QString out = m_head;
        out.reserve(size());
        for (qsizetype i = m_tail.size() - 1; i >= 0; --i)
            out.append(m_tail.at(i));
        return out;
    }

private:
    // Looks only at the character and the one before it, so what is appended to the head later
    // cannot make a mark wrong.
    [[nodiscard]] bool headBreakAt(qsizetype i) const
    {
        const QChar c = m_head.at(i);
        return c == QLatin1Char('\r') || (c == QLatin1Char('\n') && (i == 0 || m_head.at(i - 1) != QLatin1Char('\r')));
    }

    // A "\r" that ends the head and a "\n" that starts the tail are one break but carry a mark on
    // each side; breakStart() uses this to count them once.
    [[nodiscard]] bool pairAcrossGap() const
    {
        return !m_head.isEmpty() && !m_tail.isEmpty() && m_head.back() == QLatin1Char('\r')
               && m_tail.back() == QLatin1Char('\n');
    }

    // Where the k-th (0-based) line break begins; -1 past the last.
    [[nodiscard]] qsizetype breakStart(qsizetype k) const
    {
        if (k < m_headBreaks.size())
            return m_headBreaks.at(k);
        k -= m_headBreaks.size();
        if (pairAcrossGap())
            ++k;
        if (k >= m_tailBreaks.size())
            return -1;
        // Tail marks are recorded from the end of the text backwards, so the next break after the
        // gap is the last entry.
        const qsizetype j = m_tailBreaks.at(m_tailBreaks.size() - 1 - k);
        const qsizetype p = m_head.size() + (m_tail.size() - 1 - j);
        // A "\n" marked in the tail after a "\r" in the tail begins one before.
        if (m_tail.at(j) == QLatin1Char('\n') && j + 1 < m_tail.size() && m_tail.at(j + 1) == QLatin1Char('\r'))
            return p - 1;
        return p;
    }

    // Moves characters one at a time from one side to the other. The cost is the distance moved,
    // which is why edits sorted from last to first are cheap.
    void moveGapTo(qsizetype p)
    {
        while (m_head.size() > p) {
            const qsizetype last = m_head.size() - 1;
            // Marks are in ascending order, so only the last one can belong to the character that
            // is leaving.
            if (!m_headBreaks.isEmpty() && m_headBreaks.back() == last)
                m_headBreaks.removeLast();
            const QChar c = m_head.at(last);
            m_head.truncate(last);
            // The receiving side marks the character by its own rule. When a "\r\n" moves over,
            // the "\n" is marked first and the "\r" then gets no mark, so the pair stays one
            // break.
            pushTail(c);
        }
        while (m_head.size() < p && !m_tail.isEmpty()) {
            const QChar c = m_tail.back();
            popTail();
            m_head.append(c);
            // Asked after the append, since the test reads the character from the head, together
            // with its new neighbour.
            if (headBreakAt(m_head.size() - 1))
                m_headBreaks.append(m_head.size() - 1);
        }
    }

    void pushTail(QChar c)
    {
        // The tail's last character is the one that follows c in the text, so a "\r" is marked
        // only when no "\n" comes after it.
        const bool mark = c == QLatin1Char('\n')
                          || (c == QLatin1Char('\r') && (m_tail.isEmpty() || m_tail.back() != QLatin1Char('\n')));
        if (mark)
            m_tailBreaks.append(m_tail.size());
        m_tail.append(c);
    }

    void popTail()
    {
        if (m_tail.isEmpty())
            return;
        const qsizetype last = m_tail.size() - 1;
        // The mark has to go with its character, or breakStart() would read past the end of the
        // tail.
        if (!m_tailBreaks.isEmpty() && m_tailBreaks.back() == last)
            m_tailBreaks.removeLast();
        m_tail.truncate(last);
    }

    QString m_head;
    QString m_tail;
    QList<qsizetype> m_headBreaks;
    QList<qsizetype> m_tailBreaks;
};

bool insideGapPair(const GapText &text, qsizetype at)
{
    return at > 0 && at < text.size() && text.at(at).isLowSurrogate() && text.at(at - 1).isHighSurrogate();
}

// Overlapping ranges: each edit's positions refer to the text as the ones
// before it in the sorted list left it.
QString applySequentially(const QString &original, const QList<TextEdit> &edits)
{
    GapText text(original);
    for (const TextEdit &e : edits) {
        // Counted anew for each edit, because the edits before it may have moved the line breaks.
        qsizetype start = text.offsetOf(e.startLine, e.startCharacter);
        qsizetype end = text.offsetOf(e.endLine, e.endCharacter);
        if (start < 0 || start > end || end > text.size())
            continue;
        const bool insertion = start == end;
        if (insideGapPair(text, start))
            --start;
        if (insertion)
            end = start;
        else if (insideGapPair(text, end))
            ++end;
        text.replace(start, end, e.newText);
    }
    return text.text();
}

} // namespace

// Passes no place for a refusal, so overlapping edits are applied one after another instead of
// being refused.
QString LspManager::applyTextEdits(const QString &text, const QJsonArray &array)
{
    return applyTextEditsStrict(text, array, nullptr);
}

// With `refusal` given, overlapping edits set it and return a null string, so the caller has to
// test `refusal` and not the text, which may rightly be empty. Example without overlap: "abcdef"
// with [1,3) to "X" and "Y" inserted at 4 becomes "aXdYef".
QString LspManager::applyTextEditsStrict(const QString &text, const QJsonArray &array, QString *refusal)
{
    QList<TextEdit> edits;
    edits.reserve(array.size());
    for (const QJsonValue &value : array) {
        const QJsonObject object = value.toObject();
        const QJsonObject range = object.value(QLatin1String("range")).toObject();
        const QJsonObject start = range.value(QLatin1String("start")).toObject();
        const QJsonObject end = range.value(QLatin1String("end")).toObject();
        TextEdit e;
        // A missing or non-numeric member counts as 0, so an edit without a range is an insertion
        // at the start of the text.
        e.startLine = start.value(QLatin1String("line")).toInt(0);
        e.startCharacter = start.value(QLatin1String("character")).toInt(0);
        e.endLine = end.value(QLatin1String("line")).toInt(0);
        e.endCharacter = end.value(QLatin1String("character")).toInt(0);
        e.newText = object.value(QLatin1String("newText")).toString();
        e.index = edits.size();
        edits.append(e);
    }
    // Last first; at one start, the later array entry first, so that the
    // texts inserted there end up in the array's order.
    std::sort(edits.begin(), edits.end(), [](const TextEdit &a, const TextEdit &b) {
        if (a.startLine != b.startLine)
            return a.startLine > b.startLine;
        if (a.startCharacter != b.startCharacter)
            return a.startCharacter > b.startCharacter;
        return a.index > b.index;
    });

    // Positions refer to the text before any edit. Unless two ranges
    // really overlap, one pass builds the result; texts inserted at one
    // position, also at the start of a replaced range, come in array order.
    const Lines lines = lineTable(text);
    bool onePass = true;
    // Tracks the exact length of the result so that the output is allocated once: a six-character
    // text that loses two characters, gains one for them and gets one inserted ends at 6.
    qsizetype outputSize = text.size();
    for (TextEdit &e : edits) {
        if (!locate(text, lines, e)) {
            // An unusable range is no refusal; the edits go to applySequentially() instead.
            onePass = false;
            break;
        }
        outputSize += e.newText.size() - (e.end - e.start);
    }
    // The furthest end of the ranges seen so far. A later edit that starts before it overlaps one
    // of them.
    qsizetype reached = 0;
    qsizetype previousStart = -1;
    int reachedLine = 0;
    // Runs backwards through the list, which is sorted last first, and so visits the edits from
    // the start of the text.
    for (auto it = edits.crbegin(); onePass && it != edits.crend(); ++it) {
        // An insertion at the start of the previous edit is no overlap, even if that edit replaced
        // text. With [2,5) to "x" followed in the array by "y" at 2, the insertion starts before
        // `reached`, 5, yet "xy" is the wanted result.
        const bool insertAtPrevious = it->start == previousStart && it->start == it->end;
        if (it->start < reached && !insertAtPrevious) {
            onePass = false;
            if (refusal) {
                *refusal = tr("two of its text edits overlap (at lines %1 and %2)")
                               .arg(reachedLine + 1)
                               .arg(it->startLine + 1);
                return QString();
            }
        }
        // Remembers the line of the edit that reaches furthest, so that the message names the
        // range that was really hit.
        if (it->end >= reached)
            reachedLine = it->startLine;
        reached = qMax(reached, it->end);
        previousStart = it->start;
    }
    if (!onePass)
        return applySequentially(text, edits);

    QString out;
    out.reserve(outputSize);
    qsizetype at = 0;
    for (auto it = edits.crbegin(); it != edits.crend(); ++it) {
        // Copies the untouched text between two edits. There is none when an insertion shares its
        // start with a replacement already passed.
        if (it->start > at)
            out.append(QStringView(text).mid(at, it->start - at));
        out.append(it->newText);
        // qMax keeps the copy position from falling back into a replaced range, which would bring
        // the removed text back.
        at = qMax(at, it->end);
    }
    out.append(QStringView(text).mid(at));
    return out;
}

bool LspManager::applyWorkspaceEditPublic(const QJsonObject &edit, int *filesChanged, QString *error)
{
    return applyWorkspaceEdit(edit, filesChanged, error);
}

// Collects what buildAndWrite() needs from the manager and the workspace, so that the work can run
// without reading the manager's members.
LspManager::EditBase LspManager::editBase() const
{
    EditBase base;
    // Holds a share in the backend so that the raw pointer below stays valid while the edit runs;
    // the plain fileBackend() pointer is only the fallback.
    base.backendHold = m_workspace ? m_workspace->sharedFileBackend() : nullptr;
    base.backend = base.backendHold ? base.backendHold.get() : (m_workspace ? m_workspace->fileBackend() : nullptr);
    base.roots = m_workspace && m_workspace->isOpen() ? m_workspace->allRoots() : QStringList();
    // Must follow the same rule as canonicalDocPath(), since load() looks up openTexts with keys
    // made by it.
    base.keysAsGiven = hasRemoteEndpoint() || (m_workspace && m_workspace->handle().isSsh());
    if (!hasRemoteEndpoint()) {
        for (auto it = m_openDocs.cbegin(); it != m_openDocs.cend(); ++it) {
            // A truncated text is not the whole document. Writing an edited copy of it back would
            // cut off the rest of the file, so load() has to read the file instead.
            if (!it->truncated)
                base.openTexts.insert(it.key(), it->text);
        }
    }
    return base;
}

// Works in three steps: turn the edit into one list of operations, play them through in memory,
// then write the remaining files and delete the removed ones. It uses only its arguments and no
// manager object. A failure in the last step does not undo the files already written.
LspManager::EditOutcome LspManager::buildAndWrite(const EditBase &base, const QJsonObject &edit)
{
    EditOutcome outcome;
    QString *const error = &outcome.error;
    QList<QPair<QString, QString>> &table = outcome.table;
    QHash<QString, QByteArray> prefixes;

    // Every operation of the edit in its order: text edits, and the create,
    // rename and delete operations of "documentChanges". All of them are
    // worked out first, on the files as the operations before leave them;
    // one that cannot be done refuses the whole edit before anything is written.
    struct Operation {
        QString kind; // "edit", "create", "rename", "delete"
        QString uri;
        QString newUri;
        QJsonArray edits;
        QJsonObject options;
    };
    QList<Operation> operations;
    const QJsonArray documentChanges = edit.value(QLatin1String("documentChanges")).toArray();
    // A non-empty "documentChanges" wins and "changes" is then ignored; the older "changes" map
    // can hold only text edits.
    if (!documentChanges.isEmpty()) {
        for (const QJsonValue &value : documentChanges) {
            const QJsonObject change = value.toObject();
            const QString kind = change.value(QLatin1String("kind")).toString();
            // Text edits carry no "kind" in the protocol, so they are recognised by their
            // "textDocument" member.
            if (change.contains(QLatin1String("textDocument"))) {
                operations.append({QStringLiteral("edit"),
                                   change.value(QLatin1String("textDocument")).toObject().value(QLatin1String("uri")).toString(),
                                   QString(), change.value(QLatin1String("edits")).toArray(), QJsonObject()});
            } else if (kind == QLatin1String("create") || kind == QLatin1String("delete")) {
                operations.append({kind, change.value(QLatin1String("uri")).toString(), QString(), QJsonArray(),
                                   change.value(QLatin1String("options")).toObject()});
            } else if (kind == QLatin1String("rename")) {
                operations.append({kind, change.value(QLatin1String("oldUri")).toString(),
                                   change.value(QLatin1String("newUri")).toString(), QJsonArray(),
                                   change.value(QLatin1String("options")).toObject()});
            } else {
                *error = tr("Workspace edit refused: an operation of kind \"%1\" is unknown.").arg(kind);
                return outcome;
            }
        }
    } else {
        const QJsonObject changes = edit.value(QLatin1String("changes")).toObject();
        for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
            operations.append({QStringLiteral("edit"), it.key(), QString(), it.value().toArray(), QJsonObject()});
    }

    IFileBackend *backend = base.backend;
    // Decides whether links can be checked below, as that check looks at the disk of this machine
    // and says nothing about a remote one.
    const bool localDisk = !backend || !backend->isRemote();
    // Turns a URI into a cleaned absolute path inside a workspace root, or sets the error and
    // returns false. The path is cleaned before the root test so that ".." parts cannot make an
    // outside path look like an inside one.
    const auto pathOf = [&](const QString &uri, QString *path) {
        const QUrl url(uri, QUrl::StrictMode);
        const QString local = url.isValid() ? url.toLocalFile() : QString();
        // A NUL would only fail at the write, after earlier files were written.
        if (local.isEmpty() || url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0
            || filePathHasNul(local)) {
            *error = tr("Workspace edit refused: %1 is not a file URI.").arg(uri);
            return false;
        }
        *path = QDir::cleanPath(QFileInfo(local).absoluteFilePath());
        const QString root = PathGuard::owningRoot(*path, base.roots);
        if (path->isEmpty() || root.isEmpty() || !filePathInsideRoot(*path, root)) {
            *error = tr("Workspace edit refused: %1 is outside the workspace.").arg(*path);
            return false;
        }
        if (localDisk && PathGuard::crossesEscapingLink(*path, root, true)) {
            *error = tr("Workspace edit refused: %1 leads out of the workspace through a link.").arg(*path);
            return false;
        }
        return true;
    };
    const auto onDisk = [&](const QString &path) { return backend ? backend->exists(path) : QFileInfo::exists(path); };
    const auto folderOnDisk = [&](const QString &path) {
        return backend ? backend->isDirectory(path) : QFileInfo(path).isDir();
    };

    // The files as the operations so far leave them: a text per path, and
    // the paths removed (deleted, or renamed away) since.
    QHash<QString, qsizetype> row;
    QSet<QString> gone;
    // Paths in the order in which they were first given a text or deleted, each once. It sets the
    // order of the writes and shows whether the edit did anything.
    QList<QString> touched;
    // A planned text counts before the disk, and a path removed earlier in the edit does not exist
    // even though its file is still there.
    const auto exists = [&](const QString &path) {
        return row.contains(path) || (!gone.contains(path) && onDisk(path));
    };
    const auto setText = [&](const QString &path, const QString &text) {
        // A path deleted earlier and now given a text again must be written, not deleted at the
        // end.
        gone.remove(path);
        const auto known = row.constFind(path);
        if (known != row.cend()) {
            table[*known].second = text;
        } else {
            row.insert(path, table.size());
            table.append({path, text});
        }
        if (!touched.contains(path))
            touched.append(path);
    };
    // Looks for the text in a fixed order: the plan so far, then the open document, then the file.
    // The plan comes first so that a second edit of one file builds on the first; the open
    // document comes before the file because it may hold unsaved changes, and the server's
    // positions refer to it.
    const auto load = [&](const QString &path, QString *text) {
        if (const auto known = row.constFind(path); known != row.cend()) {
            *text = table.at(*known).second;
            return true;
        }
        if (const auto doc = base.openTexts.constFind(docKeyOf(path, base.keysAsGiven)); doc != base.openTexts.cend()) {
            *text = *doc;
            return true;
        }
        QByteArray bytes;
        QString readError;
        if (backend) {
            const FileIoResult read = backend->read(path, 0, -1);
            if (read.ok)
                bytes = read.data;
            else
                readError = read.message.isEmpty() ? read.code : read.message;
        } else {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                bytes = file.readAll();
            else
                readError = file.errorString();
        }
        if (!readError.isNull()) {
            *error = tr("Workspace edit refused: %1 cannot be read: %2").arg(path, readError);
            return false;
        }
        QString decodeError;
        *text = RivodeStrReplace::decodeUtf8ForEdit(bytes, &decodeError);
        // A null text with an error is a failed decoding; a null text without one is taken as an
        // empty file.
        if (text->isNull() && !decodeError.isEmpty()) {
            *error = tr("Workspace edit refused: %1: %2").arg(path, decodeError);
            return false;
        }
        if (text->isNull())
            *text = QStringLiteral("");
        if (bytes.startsWith(kUtf8Bom))
            prefixes.insert(path, kUtf8Bom);
        return true;
    };
    // A missing option, or one that is not a boolean, reads as false.
    const auto flag = [](const Operation &op, const char *name) { return op.options.value(QLatin1String(name)).toBool(); };

    for (const Operation &op : std::as_const(operations)) {
        QString path;
        if (!pathOf(op.uri, &path))
            return outcome;
        if (op.kind == QLatin1String("edit")) {
            if (!exists(path)) {
                *error = tr("Workspace edit refused: %1 does not exist; text edits change existing documents "
                            "only.")
                             .arg(path);
                return outcome;
            }
            QString current;
            if (!load(path, &current))
                return outcome;
            QString refusal;
            // The positions of this edit refer to the text as the earlier operations left it, not
            // to the file on disk.
            const QString next = applyTextEditsStrict(current, op.edits, &refusal);
            if (!refusal.isEmpty()) {
                *error = tr("Workspace edit refused: in %1, %2.").arg(path, refusal);
                return outcome;
            }
            setText(path, next);
        } else if (op.kind == QLatin1String("create")) {
            // Asked only for a path that the plan has not touched, since the disk no longer
            // describes the others.
            if (!row.contains(path) && !gone.contains(path) && folderOnDisk(path)) {
                *error = tr("Workspace edit refused: %1 is a folder; it cannot be created as a file.").arg(path);
                return outcome;
            }
            // "overwrite" wins over "ignoreIfExists" when both are set. Ignoring skips the
            // operation and leaves the existing content alone.
            if (exists(path) && !flag(op, "overwrite")) {
                if (flag(op, "ignoreIfExists"))
                    continue;
                *error = tr("Workspace edit refused: %1 exists already.").arg(path);
                return outcome;
            }
            // The new file starts empty, so a byte order mark remembered from the old content must
            // not be written in front of it.
            prefixes.remove(path);
            setText(path, QString());
        } else if (op.kind == QLatin1String("rename")) {
            QString target;
            if (!pathOf(op.newUri, &target))
                return outcome;
            if (!exists(path)) {
                *error = tr("Workspace edit refused: %1 does not exist; it cannot be renamed.").arg(path);
                return outcome;
            }
            // A folder has no text to move. A path with a planned text is a file by now, whatever
            // the disk says.
            if (!row.contains(path) && folderOnDisk(path)) {
                *error = tr("Workspace edit refused: renaming the folder %1 is not supported.").arg(path);
                return outcome;
            }
            if (exists(target) && !flag(op, "overwrite")) {
                if (flag(op, "ignoreIfExists"))
                    continue;
                *error = tr("Workspace edit refused: %1 exists already.").arg(target);
                return outcome;
            }
            QString text;
            if (!load(path, &text))
                return outcome;
            // The byte order mark belongs to the content and moves with it to the new path.
            const QByteArray prefix = prefixes.take(path);
            if (!prefix.isEmpty())
                prefixes.insert(target, prefix);
            // A rename is planned as the old text at the new path plus the removal of the old
            // path, so earlier edits to the file travel with it.
            setText(target, text);
            row.remove(path);
            gone.insert(path);
        } else {
            if (!exists(path)) {
                if (flag(op, "ignoreIfNotExists"))
                    continue;
                *error = tr("Workspace edit refused: %1 does not exist; it cannot be deleted.").arg(path);
                return outcome;
            }
            if (!row.contains(path) && folderOnDisk(path)) {
                *error = tr("Workspace edit refused: deleting the folder %1 is not supported.").arg(path);
                return outcome;
            }
            row.remove(path);
            gone.insert(path);
            // Without this, an edit that only deletes files would be taken for an empty one below.
            if (!touched.contains(path))
                touched.append(path);
        }
    }
    // Also reached when the operations were all skipped by their "ignore" options.
    if (touched.isEmpty()) {
        *error = QStringLiteral("Empty workspace edit");
        return outcome;
    }

    // The files that remain, written; then those removed, deleted.
    QList<QPair<QString, QString>> written;
    for (const QString &path : std::as_const(touched)) {
        const auto known = row.constFind(path);
        // Touched earlier but deleted or renamed away since, so there is nothing to write.
        if (known == row.cend())
            continue;
        const QString &text = table.at(*known).second;
        const QByteArray bytes = prefixes.value(path) + text.toUtf8();
        if (backend) {
            const QString parent = fileBackendParent(path);
            if (!parent.isEmpty())
                (void)backend->mkdir(parent, true);
            const FileIoResult result = backend->write(path, bytes, IFileBackend::WriteMode::Atomic);
            if (!result.ok)
                *error = result.message;
        } else {
            QDir().mkpath(QFileInfo(path).absolutePath());
            // QSaveFile writes to a temporary file and replaces the target only in commit(), so a
            // failure before that leaves the old content in place.
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly))
                *error = file.errorString();
            else if (file.write(bytes) < bytes.size())
                *error = QStringLiteral("Short write");
            else if (!file.commit())
                *error = file.errorString();
        }
        if (!error->isEmpty()) {
            // The files written before this one are changed all the same.
            table = written;
            return outcome;
        }
        written.append({path, text});
    }
    // Deletions come after the writes so that a renamed file's text is stored under its new path
    // before the old file goes.
    for (const QString &path : std::as_const(gone)) {
        // A file that was created and removed within the same edit never reached the disk.
        if (!onDisk(path))
            continue;
        QString failure;
        if (backend) {
            const FileIoResult removed = backend->remove(path, false);
            if (!removed.ok)
                failure = removed.message.isEmpty() ? removed.code : removed.message;
        } else if (!QFile::remove(path)) {
            failure = QStringLiteral("cannot be removed");
        }
        if (!failure.isEmpty()) {
            *error = tr("Workspace edit: %1 %2").arg(path, failure);
            table = written;
            return outcome;
        }
        // Filled one by one, so that after a failure the list still names the files that are
        // really gone.
        outcome.removed.append(path);
    }
    table = written;
    outcome.ok = true;
    return outcome;
}

// Brings the open documents in line with the files and tells their servers at once, without the
// debounce. `announce` is false after a failed edit: documents are still updated, but filesMutated
// is not emitted.
void LspManager::finishEdit(const QList<QPair<QString, QString>> &table, const QList<QString> &removed, bool announce)
{
    QList<QString> changed = removed;
    for (const auto &[path, text] : table) {
        changed.append(path);
        const auto doc = m_openDocs.find(canonicalDocPath(path));
        if (doc != m_openDocs.end()) {
            doc->text = text;
            ++doc->version;
            // A timer that is still running then finds nothing to send; otherwise the server would
            // get the same version twice.
            doc->changePending = false;
            LspClient *client = clientForLanguage(doc->languageId);
            if (client && client->isReady())
                client->didChange(doc->uri, doc->text, doc->version);
        }
    }
    if (announce && !changed.isEmpty())
        emit filesMutated(changed);
}

// Does all the work before it returns; a remote host gets up to 20 seconds to answer. Both output
// pointers may be null, and filesChanged is set only on success.
bool LspManager::applyWorkspaceEdit(const QJsonObject &edit, int *filesChanged, QString *error)
{
    QString ignoredError;
    if (!error)
        error = &ignoredError;
    if (hasRemoteEndpoint()) {
        const QJsonObject reply =
            remotePost(QStringLiteral("/v1/lsp/apply-edit"), {{QStringLiteral("edit"), edit}}, kRemoteApplyTimeoutMs);
        if (reply.value(QLatin1String("ok")).toBool(false)) {
            if (filesChanged)
                *filesChanged = reply.value(QLatin1String("files_changed")).toInt(0);
            pollRemoteSnapshot();
            return true;
        }
        const QJsonValue text = reply.value(QLatin1String("error"));
        *error = text.isString() ? text.toString() : tr("Host workspace edit failed.");
        return false;
    }
    const EditOutcome outcome = buildAndWrite(editBase(), edit);
    // Comes before the test for success, because an edit that failed halfway may already have
    // changed some files.
    finishEdit(outcome.table, outcome.removed, outcome.ok);
    if (!outcome.ok) {
        *error = outcome.error;
        return false;
    }
    if (filesChanged)
        *filesChanged = outcome.filesChanged();
    return true;
}

void LspManager::applyWorkspaceEditAsync(const QJsonObject &edit, const WorkspaceEditCallback &callback)
{
    if (hasRemoteEndpoint()) {
        // The reply may arrive after the manager is gone. The callback still gets its answer then;
        // only the snapshot poll is skipped.
        const QPointer<LspManager> self(this);
        remotePostAsync(QStringLiteral("/v1/lsp/apply-edit"), {{QStringLiteral("edit"), edit}}, kRemoteApplyTimeoutMs,
                        [self, callback](const QJsonObject &reply) {
                            if (reply.value(QLatin1String("ok")).toBool(false)) {
                                if (self)
                                    self->pollRemoteSnapshot();
                                if (callback)
                                    callback(true, QString(), reply.value(QLatin1String("files_changed")).toInt(0));
                                return;
                            }
                            const QJsonValue text = reply.value(QLatin1String("error"));
                            if (callback)
                                callback(false, text.isString() ? text.toString() : tr("Host workspace edit failed."), 0);
                        });
        return;
    }
    // Taken before the work starts and copied into it, so documents that change meanwhile do not
    // alter what the edit is computed from.
    const EditBase base = editBase();
    AsyncWork::run<EditOutcome>(
        this, [base, edit] { return buildAndWrite(base, edit); },
        [this, callback](const EditOutcome &outcome) {
            finishEdit(outcome.table, outcome.removed, outcome.ok);
            if (callback)
                callback(outcome.ok, outcome.ok ? QString() : outcome.error, outcome.ok ? outcome.filesChanged() : 0);
        });
}

// Fits the callback that takes no file count to the asynchronous edit.
void LspManager::applyEditAndAnswer(const QJsonObject &edit, const EditCallback &callback)
{
    applyWorkspaceEditAsync(edit, [callback](bool ok, const QString &error, int) { callback(ok, error); });
}

// Returns null with `refusal` set when the request cannot start. The open check comes first so
// that the caller learns whether the document or the server is the reason.
LspClient *LspManager::beginEditRequest(const QString &path, QString *uri, QString *refusal)
{
    if (!m_openDocs.contains(canonicalDocPath(path))) {
        *refusal = QStringLiteral("Document not open");
        return nullptr;
    }
    LspClient *client = beginRequest(path, uri);
    if (!client)
        *refusal = QStringLiteral("Language server not ready");
    return client;
}

void LspManager::requestRename(const QString &path, int line, int column, const QString &newName,
                               const RenameCallback &callback)
{
    // Without a callback nothing is sent at all. When postIfForeign() returns true this call ends
    // here; the lambda it was given makes the same call again with copies of the arguments.
    if (!callback || postIfForeign(this, [=, this] { requestRename(path, line, column, newName, callback); }))
        return;
    if (newName.trimmed().isEmpty()) {
        callback(false, QStringLiteral("Empty name"), 0);
        return;
    }
    QString uri;
    QString refusal;
    LspClient *client = beginEditRequest(path, &uri, &refusal);
    if (!client) {
        callback(false, refusal, 0);
        return;
    }
    const QPointer<LspManager> self(this);
    client->rename(uri, qMax(0, line - 1), qMax(0, column - 1), newName,
                   [self, callback](const QJsonValue &result, const QJsonObject &error) {
                       if (!error.isEmpty()) {
                           callback(false, errorMessage(error, "rename failed"), 0);
                       } else if (result.isObject() && self) {
                           self->applyWorkspaceEditAsync(result.toObject(), callback);
                       } else {
                           callback(false, QStringLiteral("No edits returned"), 0);
                       }
                   });
}

// Formats the document and applies the result as a workspace edit, which also writes the file.
void LspManager::requestFormatDocument(const QString &path, const EditCallback &callback)
{
    if (!callback || postIfForeign(this, [=, this] { requestFormatDocument(path, callback); }))
        return;
    QString uri;
    QString refusal;
    LspClient *client = beginEditRequest(path, &uri, &refusal);
    if (!client) {
        callback(false, refusal);
        return;
    }
    const QPointer<LspManager> self(this);
    client->formatting(uri, [self, uri, callback](const QJsonValue &result, const QJsonObject &error) {
        if (!error.isEmpty()) {
            callback(false, errorMessage(error, "format failed"));
            return;
        }
        // No edits means that the text is formatted already, so this counts as success.
        if (!result.isArray() || result.toArray().isEmpty() || !self) {
            callback(true, QString());
            return;
        }
        // The server returns a bare array of text edits. It is wrapped as the "changes" map of a
        // workspace edit, under the URI that the request used.
        self->applyEditAndAnswer(QJsonObject{{QStringLiteral("changes"), QJsonObject{{uri, result}}}}, callback);
    });
}

void LspManager::requestFormattingEdits(const QString &path, const TextEditsCallback &callback)
{
    if (!callback || postIfForeign(this, [=, this] { requestFormattingEdits(path, callback); }))
        return;
    QString uri;
    QString refusal;
    LspClient *client = beginEditRequest(path, &uri, &refusal);
    if (!client) {
        callback(false, QJsonArray(), refusal);
        return;
    }
    // Needs nothing from the manager, so no pointer to it is captured. A result that is not an
    // array becomes an empty list and counts as success.
    client->formatting(uri, [callback](const QJsonValue &result, const QJsonObject &error) {
        if (!error.isEmpty())
            callback(false, QJsonArray(), errorMessage(error, "format failed"));
        else
            callback(true, result.toArray(), QString());
    });
}

// `path` only selects the server and has to be an open document; the command itself goes out
// without its URI.
void LspManager::requestExecuteCommand(const QString &path, const QString &command, const QJsonArray &arguments,
                                       const EditCallback &callback)
{
    if (!callback || postIfForeign(this, [=, this] { requestExecuteCommand(path, command, arguments, callback); }))
        return;
    if (command.trimmed().isEmpty()) {
        callback(false, QStringLiteral("Empty command"));
        return;
    }
    QString uri;
    QString refusal;
    LspClient *client = beginEditRequest(path, &uri, &refusal);
    if (!client) {
        callback(false, refusal);
        return;
    }
    const QPointer<LspManager> self(this);
    client->executeCommand(command, arguments, [self, callback](const QJsonValue &result, const QJsonObject &error) {
        if (!error.isEmpty()) {
            callback(false, errorMessage(error, "command failed"));
            return;
        }
        const QJsonObject object = result.toObject();
        // A command may return any value. Only an object with one of the two members of a
        // workspace edit is applied; anything else means that the command succeeded with nothing
        // to apply here.
        if (!result.isObject() || !self
            || (!object.contains(QLatin1String("changes")) && !object.contains(QLatin1String("documentChanges")))) {
            callback(true, QString());
            return;
        }
        self->applyEditAndAnswer(object, callback);
    });
}
