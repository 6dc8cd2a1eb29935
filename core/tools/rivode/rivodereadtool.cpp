/*
 * Reads a skill file, an image or a workspace file for the model and shapes the answer. The path
 * is checked first by suffix and allowlist, then one route is taken: skill file, image, lines
 * counted from the end, a line range or the whole file. Successful text reads end in one
 * formatter, which numbers the lines, cuts long text and adds notes; images skip it. The order of
 * the routes matters, because skill files are the one kind that can be read without a workspace.
 */
#include "core/tools/rivode/rivodereadtool.h"

#include "core/context/skillsprovider.h"
#include "core/prefs/prefruntime.h"
#include "core/tools/fs/fstoolhelpers.h"
#include "core/text/replacehints.h"
#include "core/text/workspacetext.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <limits>

namespace {

const QString kContent = QStringLiteral("content");

// Compared with the end of the path, ignoring case: "a.tar.gz" is caught by ".gz" and "A.ZIP" by
// ".zip", while "libx.so.1" passes.
const QStringList &blockedSuffixes()
{
    static const QStringList suffixes{
        QStringLiteral(".zip"), QStringLiteral(".tar"),  QStringLiteral(".gz"),  QStringLiteral(".exe"),
        QStringLiteral(".dll"), QStringLiteral(".so"),   QStringLiteral(".dylib"), QStringLiteral(".bin"),
        QStringLiteral(".mp4"), QStringLiteral(".webm"), QStringLiteral(".mov"), QStringLiteral(".avi"),
        QStringLiteral(".mkv"), QStringLiteral(".wmv"),  QStringLiteral(".flv"), QStringLiteral(".m4v"),
    };
    return suffixes;
}

const QStringList &imageSuffixes()
{
    static const QStringList suffixes{QStringLiteral(".png"),  QStringLiteral(".jpg"),  QStringLiteral(".jpeg"),
                                      QStringLiteral(".gif"),  QStringLiteral(".webp"), QStringLiteral(".bmp")};
    return suffixes;
}

bool endsWithAny(const QString &path, const QStringList &suffixes)
{
    return std::any_of(suffixes.cbegin(), suffixes.cend(),
                       [&path](const QString &suffix) { return path.endsWith(suffix, Qt::CaseInsensitive); });
}

// The file's suffix after its last dot, lower-cased.
QString lastSuffix(const QString &path)
{
    // "a.tar.gz" gives "gz", and a path without a dot gives an empty string.
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : path.mid(dot + 1).toLower();
}

// A whole number from a JSON number or numeric text; `fallback` otherwise.
// Kept inside the int range so that start + limit cannot overflow later.
qint64 integerArg(const QJsonValue &value, qint64 fallback)
{
    // Examples: 3.9 gives 3, the text " 12 " gives 12, 1e12 gives 2147483647, and true or "abc"
    // gives the fallback.
    double number = 0;
    if (value.isDouble()) {
        number = value.toDouble();
    } else if (value.isString()) {
        bool ok = false;
        number = value.toString().trimmed().toDouble(&ok);
        if (!ok)
            return fallback;
    } else {
        return fallback;
    }
    // True only for NaN, which the text "nan" can produce. Clamping would let it through, and its
    // conversion to an integer is undefined.
    if (number != number)
        return fallback;
    constexpr double high = std::numeric_limits<int>::max();
    return static_cast<qint64>(std::clamp(number, -high, high));
}

// Reads numbers out of a tool's result, so unlike integerArg() it does not parse text; a missing
// key gives the fallback.
qint64 dataInteger(const QJsonObject &data, const QString &key, qint64 fallback)
{
    const QJsonValue value = data.value(key);
    return value.isDouble() ? static_cast<qint64>(value.toDouble()) : fallback;
}

QString numberedLines(const QStringList &lines, qint64 firstLine)
{
    const bool lStyle = RivodeStrReplace::modelUsesLNumbering();
    QString text;
    // Below 0, places counted from the end of the file.
    qint64 number = firstLine < 0 ? firstLine : std::max<qint64>(firstLine, 1);
    for (qsizetype i = 0; i < lines.size(); ++i, ++number) {
        if (i > 0)
            text += QLatin1Char('\n');
        if (lStyle)
            text += QLatin1Char('L') + QString::number(number) + QLatin1Char(':');
        else
            text += QStringLiteral("%1|").arg(number, 6);
        text += lines.at(i);
    }
    return text;
}

// Rewrites a successful read for the model: numbered (or raw) lines, the
// 100000-character cut and the notes that say how to read on.
void formatRivodeReadResult(ToolResult *result, int startLine, bool rangeApplied, bool includeLineNumbers)
{
    // Failed results pass through untouched, so callers can format without checking first.
    if (!result || !result->ok)
        return;
    QJsonObject &data = result->data;
    const QString content = data.value(kContent).toString();
    if (content.startsWith(QLatin1String("[image file ")))
        return;

    QStringList lines;
    const QJsonValue linesValue = data.value(QStringLiteral("lines"));
    // A ranged read delivers its lines as an array, while a whole read delivers only `content`,
    // which is split here.
    if (linesValue.isArray()) {
        for (const QJsonValue &line : linesValue.toArray())
            lines.append(line.toString());
    } else if (!content.isEmpty() && content != QLatin1String("File is empty.")) {
        // Split as the ranged read splits, so that both count the same lines.
        const QString text = RivodeStrReplace::fileLineFeeds(content);
        // "a\nb\n" splits into "a", "b" and an empty rest. That rest is not a line and is removed,
        // so the count is 2; a file holding a single line feed keeps one empty line.
        lines = text.split(QLatin1Char('\n'));
        if (text.endsWith(QLatin1Char('\n')))
            lines.removeLast();
    }

    // The result's own `start` wins over the caller's, which is only a fallback. A line count of
    // -1 means that the read did not report one.
    const qint64 start = dataInteger(data, QStringLiteral("start"), startLine);
    const bool sourceTruncated = data.value(QStringLiteral("truncated")).toBool(false);
    const qint64 knownLineCount = dataInteger(data, QStringLiteral("file_line_count"), -1);

    if (lines.isEmpty()) {
        // An offset of 50 in a file of 10 lines fails with "Offset 50 is beyond the end of the
        // file (10 lines)." A start of 1 or below gets past this check and is answered as an empty
        // file.
        if (start > 1 && rangeApplied) {
            // No line is read: the call failed, whatever text would say so.
            *result = ToolResult::fail(400, QStringLiteral("invalid_offset"),
                                       QStringLiteral("Offset %1 is beyond the end of the file (%2 lines).")
                                           .arg(QString::number(start),
                                                knownLineCount < 0 ? QStringLiteral("unknown")
                                                                   : QString::number(knownLineCount)));
            return;
        }
        if (content.isEmpty()) {
            data.insert(kContent, QStringLiteral("File is empty."));
        }
        data.insert(QStringLiteral("range_applied"), rangeApplied);
        data.insert(QStringLiteral("include_line_numbers"), includeLineNumbers);
        return;
    }

    // Works for both ways of counting: 20 lines from 40 end at 59, and 3 lines from -3 end at -1.
    const qint64 end = start + lines.size() - 1;
    QString text = includeLineNumbers ? numberedLines(lines, start) : lines.join(QLatin1Char('\n'));
    bool truncated = false;
    // Measured on the formatted text, so line numbers count towards the limit, and the cut can
    // fall in the middle of a line. This note takes precedence over the one for a source that was
    // already cut.
    if (text.size() > RivodeReadTool::kMaxFormattedChars) {
        text.truncate(RivodeReadTool::kMaxFormattedChars);
        text += QStringLiteral("\n\n... [truncated \u2014 use offset/limit to read more]");
        truncated = true;
    } else if (sourceTruncated) {
        text += QStringLiteral("\n\n... [truncated at line %1]")
                    .arg(QString::number(dataInteger(data, QStringLiteral("end"), end)));
        truncated = true;
    }
    // Said, not hidden: the model must not take guessed characters for the file's own.
    if (data.value(QStringLiteral("encoding")).toString() == QLatin1String("windows-1252"))
        text += QStringLiteral("\n\n[The file is not valid UTF-8: shown decoded as windows-1252 (Latin-1), the "
                               "encoding guessed. An edit would refuse it; re-save it as UTF-8 first.]");
    data.insert(kContent, text);
    data.insert(QStringLiteral("range_applied"), rangeApplied);
    data.insert(QStringLiteral("start"), start);
    data.insert(QStringLiteral("end"), end);
    data.insert(QStringLiteral("truncated"), truncated);
    data.insert(QStringLiteral("include_line_numbers"), includeLineNumbers);
    // The same text is now in `content`; leaving the array in would send it twice.
    data.remove(QStringLiteral("lines"));
}

} // namespace

RivodeReadTool::RivodeReadTool(WorkspaceService *workspace, PendingWritesStore *pendingWrites)
    : m_workspace(workspace)
    , m_readTool(workspace, pendingWrites)
    , m_rangeTool(workspace, pendingWrites)
{
}

ToolDefinition RivodeReadTool::definition() const
{
    return rivodeFileToolDefinition(QStringLiteral("READ"));
}

ToolResult RivodeReadTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    const QString path = rivodePathArg(args);
    if (path.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                QStringLiteral("path is required (also accepts file_path / target_file)"));
    // The path may have come under another argument name. Writing it back as "path" gives the
    // embedded tools one key to read, with the other arguments kept.
    QJsonObject forwarded = args;
    forwarded.insert(QStringLiteral("path"), path);
    const QJsonValue numbersValue = args.value(QStringLiteral("include_line_numbers"));
    const bool includeLineNumbers = numbersValue.isBool() ? numbersValue.toBool() : true;

    // Judges by name alone before the file is touched, so a blocked suffix gets this answer even
    // when no such file exists.
    if (endsWithAny(path, blockedSuffixes()))
        return ToolResult::fail(400, QStringLiteral("binary_file"),
                                QStringLiteral("Cannot read binary files of type %1").arg(lastSuffix(path)));
    if (path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        return ToolResult::fail(400, QStringLiteral("pdf_unsupported"),
                                QStringLiteral("Cannot extract PDF text in this build. Convert the PDF to text first."));
    // Placed before the routes split, so the allowlist covers skill files and images as well as
    // plain reads.
    if (!PrefRuntime::pathAllowedForRead(path, m_workspace))
        return ToolResult::fail(403, QStringLiteral("read_not_allowlisted"),
                                QStringLiteral("Path is outside the Read allowlist."));

    // The workspace's own skills count only while they stay inside it.
    const QString workspaceRoot = m_workspace && m_workspace->isOpen() ? m_workspace->root() : QString();
    // readSkillFile() opens the path directly, without the workspace's path resolution, so this
    // check has to come before it. It also precedes the test for a missing workspace, so skills
    // stay readable without one.
    if (SkillsProvider::isTrustedSkillPath(path, workspaceRoot)) {
        ToolResult result = readSkillFile(path);
        formatRivodeReadResult(&result, 1, false, includeLineNumbers);
        return result;
    }
    // readImage() uses the workspace without a check of its own. When there is none, an image
    // falls through to the "unavailable" answer below.
    if (m_workspace && endsWithAny(path, imageSuffixes()))
        return readImage(path);
    // The embedded workspace tools take a workspace as given.
    if (!m_workspace)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Workspace missing"));

    // For both arguments 0 means not given. A negative offset selects the read from the end, while
    // a negative limit counts as no limit.
    const qint64 givenOffset = integerArg(args.value(QStringLiteral("offset")), 0);
    const qint64 limit = integerArg(args.value(QStringLiteral("limit")), 0);
    if (givenOffset < 0)
        return readFromEnd(forwarded, givenOffset, limit, includeLineNumbers, ctx);
    const qint64 offset = givenOffset;
    if (offset > 0 || limit > 0) {
        QJsonObject rangeArgs = forwarded;
        const qint64 start = std::max<qint64>(offset, 1);
        rangeArgs.insert(QStringLiteral("unit"), QStringLiteral("line"));
        rangeArgs.insert(QStringLiteral("start"), start);
        if (limit > 0)
            rangeArgs.insert(QStringLiteral("end"),
                             std::min<qint64>(start + limit - 1, std::numeric_limits<int>::max()));
        ToolResult result = m_rangeTool.execute(rangeArgs, ctx);
        formatRivodeReadResult(&result, int(start), true, includeLineNumbers);
        return result;
    }

    QJsonObject readArgs = forwarded;
    // Replaces any `max_bytes` among the caller's arguments, so a whole read has a fixed cap.
    readArgs.insert(QStringLiteral("max_bytes"), kWholeReadBytes);
    ToolResult result = m_readTool.execute(readArgs, ctx);
    // The line breaks are read once, by the formatting below.
    if (!result.ok
        && (result.errorCode == QLatin1String("file_not_found") || result.errorCode == QLatin1String("invalid_path"))) {
        // The same hint goes into the plain message, the nested error and the text for the model,
        // so that the three agree.
        const QString message = QStringLiteral("File not found for path=%1. Use a workspace-relative path from "
                                               "Glob/Grep (or absolute under the workspace). Do not invent paths.")
                                    .arg(path);
        result.errorMessage = message;
        result.error.message = message;
        result.data.insert(QStringLiteral("result_for_model"), message);
    }
    formatRivodeReadResult(&result, 1, false, includeLineNumbers);
    return result;
}

// A negative offset counts lines from the end, as `tail -n` does: the file
// is read backwards from its end, never from its start. The lines carry
// their numbers when the read came to the file's first line (so the count
// is known), else their places counted from the end (-1 is the last line).
ToolResult RivodeReadTool::readFromEnd(const QJsonObject &forwarded, qint64 offset, qint64 limit,
                                       bool includeLineNumbers, const ToolExecutionContext &ctx)
{
    // Takes start and end as negative places. Any `start_line` or `end_line` of the caller is
    // removed so that it cannot compete with the computed range.
    auto rangeFromEnd = [&](qint64 start, qint64 end) {
        QJsonObject rangeArgs = forwarded;
        rangeArgs.remove(QStringLiteral("start_line"));
        rangeArgs.remove(QStringLiteral("end_line"));
        rangeArgs.insert(QStringLiteral("unit"), QStringLiteral("line"));
        rangeArgs.insert(QStringLiteral("start"), start);
        rangeArgs.insert(QStringLiteral("end"), end);
        return m_rangeTool.execute(rangeArgs, ctx);
    };
    // Offset -10 with limit 3 reads -10 to -8. Limit 20 would reach 9, so the end is held at -1,
    // the last line.
    const qint64 end = limit > 0 ? std::min<qint64>(offset + limit - 1, -1) : -1;
    ToolResult result = rangeFromEnd(offset, end);
    if (!result.ok)
        return result;
    QJsonObject &data = result.data;
    const qint64 start = dataInteger(data, QStringLiteral("start"), offset);
    qint64 lineCount = dataInteger(data, QStringLiteral("file_line_count"), -1);
    // Example: offset -10 in a file of 4 lines comes back with start -4, so the file has 4 lines.
    if (lineCount < 0 && start > offset) {
        // Fewer lines than asked for: the read began at the first line.
        lineCount = -start;
    } else if (lineCount < 0 && start < 0 && start == offset) {
        // Exactly as many lines as asked for, or more: one line further
        // back tells which.
        const ToolResult before = rangeFromEnd(offset - 1, offset - 1);
        // Example: after offset -10, place -11 is asked for. If the read answers with start -10,
        // nothing lies before it and the file has exactly 10 lines; otherwise the count stays
        // unknown.
        if (before.ok && dataInteger(before.data, QStringLiteral("start"), offset - 1) == offset)
            lineCount = -offset;
    }
    if (lineCount < 0 && start < 0) {
        // A small file is counted from its start, so that its lines carry
        // their numbers; a large one is never read from its start.
        const PathResolveResult resolved = m_workspace->resolvePath(forwarded.value(QStringLiteral("path")).toString(),
                                                                    PathAccess::Read);
        IFileBackend *backend = resolved.ok ? m_workspace->fileBackend() : nullptr;
        const FileStat stat = backend ? backend->stat(resolved.absolutePath) : FileStat();
        // The size comes from a stat, so a file over the whole-read cap is left uncounted without
        // being read.
        if (stat.exists && stat.size <= kWholeReadBytes) {
            QJsonObject countArgs = forwarded;
            countArgs.remove(QStringLiteral("start_line"));
            countArgs.remove(QStringLiteral("end_line"));
            countArgs.remove(QStringLiteral("end"));
            countArgs.insert(QStringLiteral("unit"), QStringLiteral("line"));
            // The start is put at the largest int because this read is made for its
            // `file_line_count`, not for lines. If it fails, the count stays -1 and the lines keep
            // their places from the end.
            countArgs.insert(QStringLiteral("start"), std::numeric_limits<int>::max());
            const ToolResult counted = m_rangeTool.execute(countArgs, ctx);
            if (counted.ok)
                lineCount = dataInteger(counted.data, QStringLiteral("file_line_count"), -1);
        }
    }
    if (lineCount >= 0 && start < 0) {
        // Example: 100 lines with places -10 to -8 give first = 100 - 10 + 1 = 91 and end = 91 - 8
        // + 10 = 93.
        const qint64 first = lineCount + start + 1;
        data.insert(QStringLiteral("start"), first);
        data.insert(QStringLiteral("end"), first + dataInteger(data, QStringLiteral("end"), start) - start);
    }
    // The 1 is used only if the result has no `start` of its own.
    formatRivodeReadResult(&result, 1, true, includeLineNumbers);
    return result;
}

ToolResult RivodeReadTool::readSkillFile(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ToolResult::fail(404, QStringLiteral("file_not_found"), QStringLiteral("Skill file not found"));
    // One byte more than the cap tells a file of exactly that size from a longer one. If the cut
    // below splits a UTF-8 character, its remains decode to a replacement character.
    QByteArray bytes = file.read(kWholeReadBytes + 1);
    const bool truncated = bytes.size() > kWholeReadBytes;
    if (truncated)
        bytes.truncate(kWholeReadBytes);
    const QString text = RivodeStrReplace::stripUtf8Bom(QString::fromUtf8(bytes));
    // `size` is counted on the text after decoding, BOM removal and fileLineFeeds(), and only on
    // the part that was kept, so it can differ from the size on disk.
    return ToolResult::success(QJsonObject{
        {QStringLiteral("path"), QDir::fromNativeSeparators(QFileInfo(path).absoluteFilePath())},
        {QStringLiteral("size"), qint64(RivodeStrReplace::fileLineFeeds(text).toUtf8().size())},
        {QStringLiteral("truncated"), truncated},
        {QStringLiteral("encoding"), QStringLiteral("utf-8")},
        {kContent, text},
    });
}

ToolResult RivodeReadTool::readImage(const QString &path) const
{
    const PathResolveResult resolved = m_workspace->resolvePath(path, PathAccess::Read);
    if (!resolved.ok)
        return ToolResult::fail(400, resolved.code, resolved.message);
    IFileBackend *backend = m_workspace->fileBackend();
    if (!backend)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("No file backend"));
    // An image past the cap would otherwise come back cut and look whole.
    const QString tooLarge = QStringLiteral("Image is larger than the %1-byte read cap").arg(kImageBytes);
    const FileStat stat = backend->stat(resolved.absolutePath);
    ToolResult refused;
    // Fills `refused` when it turns the path down, and that result is returned as it is.
    if (FsTools::refuseNoFile(stat, resolved.relativePath, &refused))
        return refused;
    // Turns a large image away before any of it is read. The check after the read covers a file
    // that grew in between or whose stat did not show its size, which is why one byte past the cap
    // is requested.
    if (stat.exists && stat.size > kImageBytes)
        return ToolResult::fail(400, QStringLiteral("too_large"), tooLarge);
    const FileIoResult read = backend->read(resolved.absolutePath, 0, kImageBytes + 1);
    if (!read.ok)
        return ToolResult::fail(400, read.code, read.message);
    if (read.data.size() > kImageBytes)
        return ToolResult::fail(400, QStringLiteral("too_large"), tooLarge);
    const qint64 size = read.data.size();
    // The picture travels as base64, four characters for every three bytes, while `content` holds
    // a one-line note. That note begins with the prefix at which formatRivodeReadResult() leaves a
    // result alone.
    return ToolResult::success(QJsonObject{
        {QStringLiteral("path"), resolved.relativePath},
        {QStringLiteral("media_type"), QStringLiteral("image")},
        {QStringLiteral("format"), lastSuffix(path)},
        {QStringLiteral("bytes"), size},
        {QStringLiteral("image_base64"), QString::fromLatin1(read.data.toBase64())},
        {kContent, QStringLiteral("[image file %1 \u2014 %2 bytes; base64 in image_base64]")
                       .arg(resolved.relativePath, QString::number(size))},
    });
}
