/*
 * Reads part of a workspace file, as lines or as bytes, from its staged text when a pending write
 * holds one and from disk otherwise. Byte mode on disk is a single positioned read. Line mode
 * streams growing blocks through a LineStepper, which counts the lines before the range, keeps
 * those inside it and stops at the first one after it. A start counted from the end first scans
 * backwards for the range's first byte and then uses the same forward stream. Lines and
 * end-of-file facts gather in one LineRangeRead, while errors and cancellation travel as
 * ToolResult.
 */
#include "core/tools/fs/fsrangetool.h"

#include "core/tools/fs/fstoolhelpers.h"
#include "core/tools/tooljsonschema.h"
#include "core/text/workspacetext.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"

#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

using namespace FsTools;

namespace {
// Size of the first read. Later reads double up to kLargeBlockBytes: 64 KiB, 128, 256, 512, then 1
// MiB for the rest.
constexpr qint64 kChunkBytes = 65536;
constexpr qint64 kLargeBlockBytes = 1 << 20;
// The most bytes kept of a line carried from one block to the next, which bounds memory for a file
// without line feeds.
constexpr qint64 kLineCap = 2097152;
constexpr int kDefaultMaxLines = 2000;
constexpr int kMaxLines = 5000;
constexpr qint64 kDefaultMaxBytes = 262144;
constexpr qint64 kMaxBytes = 2097152;
// Asking for cancellation at each line would be costly in a long count, so it is done at line
// numbers divisible by this.
constexpr int kAbortEveryLines = 64;

ToolResult invalidRange(const char *message)
{
    return ToolResult::fail(400, QStringLiteral("invalid_range"), tr(message));
}

// A whole number of the argument, or `fallback` when the key is missing or
// holds anything else.
qint64 wholeArg(const QJsonObject &args, const QString &key, qint64 fallback, qint64 lowest, qint64 highest)
{
    const QJsonValue value = args.value(key);
    // A number sent as a string, such as "5", is not converted: it gives the fallback.
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    // Out-of-range numbers give the fallback too and are not clamped. The test is made on the
    // double, before the cast, because casting a double that qint64 cannot hold is undefined.
    if (number != std::floor(number) || number < double(lowest) || number > double(highest))
        return fallback;
    return qint64(number);
}

// Limiting lines to 32 bits keeps sums such as start + maxLines - 1 far from overflowing qint64.
qint64 lineArg(const QJsonObject &args, const QString &key, qint64 fallback)
{
    return wholeArg(args, key, fallback, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max());
}

// JSON numbers are doubles, which hold every whole number exactly only up to 2^53.
qint64 byteArg(const QJsonObject &args, const QString &key, qint64 fallback)
{
    return wholeArg(args, key, fallback, -(qint64(1) << 53), qint64(1) << 53);
}

// Walks the lines of a file: counts those before the range without decoding
// them and keeps those inside it.
class LineStepper {
public:
    // `ctx` and `out` are kept by reference and pointer and must outlive the stepper. The range is
    // 1-based and inclusive at both ends.
    LineStepper(qint64 start, qint64 cappedEnd, int maxLines, const ToolExecutionContext &ctx, LineRangeRead *out)
        : m_start(start), m_cappedEnd(cappedEnd), m_maxLines(maxLines), m_ctx(ctx), m_out(out) {}

    [[nodiscard]] bool stopped() const { return m_stopped; }
    // The number of the line to be taken next, so next() - 1 lines have been passed so far.
    [[nodiscard]] qint64 next() const { return m_next; }
    // Meaningful only while wasAborted() is true.
    [[nodiscard]] const ToolResult &aborted() const { return m_aborted; }
    [[nodiscard]] bool wasAborted() const { return m_wasAborted; }

    // One line without its line feed.
    void step(QByteArrayView line)
    {
        if (m_next % kAbortEveryLines == 0 && toolShouldAbort(m_ctx, &m_aborted)) {
            m_wasAborted = m_stopped = true;
            return;
        }
        // Takes off the carriage return of a CRLF ending, and just one, so further ones stay part
        // of the line.
        if (line.endsWith('\r'))
            line.chop(1);
        if (m_next > m_cappedEnd) {
            m_out->hitEof = false;
            m_stopped = true;
        } else if (m_next < m_start) {
            ++m_next;
        } else if (m_out->lines.size() < m_maxLines) {
            QString encoding;
            // Only lines inside the range are decoded. A later UTF-8 line does not reset
            // `encoding`, so one line in another encoding decides what is reported for the whole
            // range.
            m_out->lines.append(RivodeStrReplace::decodeForReading(line, &encoding));
            if (encoding != QLatin1String("utf-8"))
                m_out->encoding = encoding;
            ++m_next;
        } else {
            // Reached when the range is wider than maxLines and a further line inside it turns up
            // after the page is full.
            m_out->truncated = true;
            m_out->hitEof = false;
            m_stopped = true;
        }
    }

    // Every line that ends with a line feed in `data`; returns the offset
    // after the last line feed taken.
    qsizetype stepComplete(QByteArrayView data)
    {
        const char *const begin = data.data();
        const char *const end = begin + data.size();
        const char *cursor = begin;
        // Lines wholly before the range are only counted.
        if (m_next < m_start) {
            const qint64 breaks = std::count(begin, end, '\n');
            if (m_next + breaks <= m_start && bulkAbortCheck(breaks)) {
                m_next += breaks;
                const char *last = begin + data.size();
                // Goes back to just after the last line feed. The rest is the beginning of line
                // m_next and is left for the caller to carry; without a line feed the result is 0
                // and all of `data` is left.
                while (last > begin && last[-1] != '\n')
                    --last;
                return last - begin;
            }
        }
        // Stops early once the stepper has stopped. A tail without a line feed is not stepped,
        // since it may continue in the next block.
        while (cursor < end && !m_stopped) {
            const char *feed = static_cast<const char *>(std::memchr(cursor, '\n', size_t(end - cursor)));
            if (!feed)
                break;
            step(QByteArrayView(cursor, feed - cursor));
            cursor = feed + 1;
        }
        return cursor - begin;
    }

private:
    // The cancellation check that the per-line walk would make on one of the
    // next `breaks` lines; false when it fired.
    bool bulkAbortCheck(qint64 breaks)
    {
        // Rounds m_next up to the next multiple of 64: from 70 it is 128. Skipping 58 lines covers
        // 70 to 127 and needs no check, while 59 would include 128 and makes one. A block is
        // checked at most once, however many multiples it spans.
        const qint64 firstCheck = ((m_next + kAbortEveryLines - 1) / kAbortEveryLines) * kAbortEveryLines;
        if (firstCheck >= m_next + breaks)
            return true;
        if (toolShouldAbort(m_ctx, &m_aborted)) {
            m_wasAborted = m_stopped = true;
            return false;
        }
        return true;
    }

    const qint64 m_start;
    const qint64 m_cappedEnd;
    const int m_maxLines;
    const ToolExecutionContext &m_ctx;
    LineRangeRead *const m_out;
    qint64 m_next = 1;
    bool m_stopped = false;
    bool m_wasAborted = false;
    ToolResult m_aborted;
};
}

namespace {
// The first bytes decide whether the file is text at all.
ToolResult checkTextStart(QByteArrayView head)
{
    // Tested before looksBinary, so that a file with such a mark gets the message about its
    // encoding and not the one about binary content.
    if (RivodeStrReplace::hasNonUtf8Bom(head.toByteArray()))
        return failUtf16Bom();
    if (looksBinary(head.toByteArray()))
        return ToolResult::fail(400, QStringLiteral("is_binary"), tr("File looks binary; use unit=byte"));
    // The empty object carries nothing; callers look only at `ok`.
    return ToolResult::success(QJsonObject());
}

// Appends `piece` to the carried line, at most up to the line cap; true
// when some of it did not fit.
bool keepUpToCap(QByteArray *carry, QByteArrayView piece)
{
    // What is left below the cap. A piece that fills it exactly still fits and does not mark the
    // line as cut.
    const qsizetype room = kLineCap - carry->size();
    if (piece.size() <= room) {
        carry->append(piece);
        return false;
    }
    carry->append(piece.first(std::max<qsizetype>(room, 0)));
    return true;
}

// Hands the carried line to the stepper. A line longer than the cap counts
// like any other; one inside the range is kept up to the cap, without a cut
// character, and says that it was cut.
void stepCarried(LineStepper *stepper, QByteArray *carry, bool *overlong)
{
    if (*overlong) {
        // The cap may fall inside a UTF-8 character. Continuation bytes (10xxxxxx) are dropped
        // first, then the lead byte before them: a tail of E2 82 disappears as a whole. A complete
        // multi-byte character at the end goes the same way, which costs one character at most.
        while (!carry->isEmpty() && (uchar(carry->back()) & 0xC0) == 0x80)
            carry->chop(1);
        if (!carry->isEmpty() && uchar(carry->back()) >= 0xC0)
            carry->chop(1);
        carry->append(" ... [line cut: it is longer than 2 MiB]");
    }
    // The carry is emptied even if this step stops the walk. An empty carry with `overlong` false
    // means, throughout streamLines, that the next byte begins a line.
    stepper->step(*carry);
    carry->clear();
    *overlong = false;
}

// Lines from byte `offset` (a line start) on, numbered from `start`'s
// counterpart 1; blocks grow so that a short range near the start stays cheap
// and a long pass over the file makes few large reads.
ToolResult streamLines(IFileReader *reader, qint64 offset, bool checkHead, LineStepper *stepper, qint64 cappedEnd,
                       const ToolExecutionContext &ctx, LineRangeRead *out)
{
    // The unfinished line from earlier blocks. It is a copy because a chunk only views read.data,
    // which is gone with the next turn of the loop.
    QByteArray carry;
    // The carried line outgrew the cap: what follows up to its line feed is dropped.
    bool overlong = false;
    qint64 block = kChunkBytes;
    bool first = true;
    for (;;) {
        ToolResult aborted;
        // Checked for each block as well as in the stepper: a very long line fills many blocks
        // without a single step.
        if (toolShouldAbort(ctx, &aborted))
            return aborted;
        const FileIoResult read = reader->read(offset, block);
        if (!read.ok)
            return failIo(read);
        block = std::min(block * 2, kLargeBlockBytes);
        QByteArrayView chunk(read.data);
        if (first) {
            first = false;
            // Only a read from byte 0 can judge the start of the file; readLastLines has made this
            // check itself before it streams from the middle.
            if (checkHead) {
                const ToolResult text = checkTextStart(chunk);
                if (!text.ok)
                    return text;
                // Removes the mark from the view alone. The offset advances by the full size of
                // read.data, so file positions still include its three bytes.
                if (chunk.startsWith("\xEF\xBB\xBF"))
                    chunk = chunk.sliced(3);
            }
        }
        // A read without data counts as the end as well, because the offset would not advance and
        // the loop would never finish.
        const bool atEnd = read.atEnd || read.data.isEmpty();

        // The line that began in an earlier chunk is finished first, so that
        // the rest of this chunk is walked in place. Past the cap its bytes
        // are passed over up to its line feed.
        if (!carry.isEmpty() || overlong) {
            const qsizetype feed = chunk.indexOf('\n');
            const QByteArrayView piece = feed >= 0 ? chunk.first(feed) : chunk;
            // Once the line is over the cap nothing more is added, so the carry stops growing
            // while the search for the line feed goes on.
            if (!overlong)
                overlong = keepUpToCap(&carry, piece);
            if (feed >= 0) {
                stepCarried(stepper, &carry, &overlong);
                chunk = chunk.sliced(feed + 1);
            } else {
                // The whole chunk belonged to the carried line, so nothing is left to walk.
                chunk = QByteArrayView();
            }
        }
        // Skipped while a line is still being carried, since the chunk would then not start at the
        // beginning of a line.
        if (!stepper->stopped() && carry.isEmpty() && !overlong) {
            const qsizetype taken = stepper->stepComplete(chunk);
            if (!stepper->stopped())
                overlong = keepUpToCap(&carry, chunk.sliced(taken));
        }
        if (stepper->wasAborted())
            return stepper->aborted();
        // A line after the range has begun: that is all the range needs to
        // know, however long that line turns out to be.
        if (!stepper->stopped() && (!carry.isEmpty() || overlong) && (atEnd || stepper->next() > cappedEnd)) {
            // Steps a line whose line feed has not been seen. At the end of the file this counts a
            // last line without one, so "a\nb" and "a\nb\n" both have two lines: in the second the
            // carry is empty and nothing is stepped.
            stepCarried(stepper, &carry, &overlong);
            if (stepper->wasAborted())
                return stepper->aborted();
        }
        // Leaves before the end-of-file block below, so a walk that stopped at a later line keeps
        // hitEof false even if this was the last block.
        if (stepper->stopped())
            break;
        offset += read.data.size();
        if (atEnd) {
            out->hitEof = true;
            // Counts from where the stream began, which is the number of lines in the file only if
            // that was its first line; readLastLines puts the value right for its own use.
            out->fileLineCount = stepper->next() - 1;
            break;
        }
    }
    return ToolResult::success(QJsonObject());
}

// Returns null exactly when the file could not be opened, and then `failed` holds the reason.
std::unique_ptr<IFileReader> openFile(IFileBackend *backend, const QString &absolutePath, ToolResult *failed)
{
    FileIoResult opened;
    std::unique_ptr<IFileReader> reader = backend->openReader(absolutePath, &opened);
    if (!reader)
        *failed = failIo(opened);
    return reader;
}
}

ToolResult readLineRangeStreaming(IFileBackend *backend, const QString &absolutePath, qint64 start, qint64 cappedEnd,
                                  int maxLines, const ToolExecutionContext &ctx, LineRangeRead *out)
{
    *out = LineRangeRead();
    ToolResult failed;
    const std::unique_ptr<IFileReader> reader = openFile(backend, absolutePath, &failed);
    if (!reader)
        return failed;
    LineStepper stepper(start, cappedEnd, maxLines, ctx, out);
    // Starts at byte 0 even for a late range, because a line's number is known only by counting
    // the line feeds before it.
    return streamLines(reader.get(), 0, true, &stepper, cappedEnd, ctx, out);
}

// `fromEnd` is positive: 3 stands for the third line from the end. `firstFromEnd` receives where
// the range really begins, which is nearer to the end when the file has fewer lines.
static ToolResult readLastLines(IFileBackend *backend, const QString &absolutePath, qint64 fromEnd, qint64 count,
                                const ToolExecutionContext &ctx, LineRangeRead *out, qint64 *firstFromEnd)
{
    *out = LineRangeRead();
    ToolResult failed;
    const std::unique_ptr<IFileReader> reader = openFile(backend, absolutePath, &failed);
    if (!reader)
        return failed;
    // The start of the file is checked in a read of its own, since the reads that follow may never
    // touch it.
    const FileIoResult head = reader->read(0, 8192);
    if (!head.ok)
        return failIo(head);
    const ToolResult text = checkTextStart(head.data);
    if (!text.ok)
        return text;
    // The backward scan stops here, so a byte order mark does not become part of the first line.
    const qint64 bodyStart = head.data.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    const qint64 size = reader->size();
    if (size < 0)
        return ToolResult::fail(400, QStringLiteral("invalid_range"), tr("The end of this file is unknown"));

    // Scan backwards for the line feed before line `fromEnd` counted from the
    // end; a final line feed ends the last line and starts none.
    qint64 scanEnd = size;
    if (scanEnd > bodyStart) {
        const FileIoResult last = reader->read(scanEnd - 1, 1);
        if (!last.ok)
            return failIo(last);
        // Leaves the final line feed out of the scan; otherwise it would count as a break and each
        // line would seem one further from the end.
        if (last.data == "\n")
            --scanEnd;
    }
    qint64 breaks = 0;
    // Stays at the first line if the scan finds fewer line feeds than asked for.
    qint64 lineStart = bodyStart;
    bool found = false;
    qint64 block = kChunkBytes;
    for (qint64 pos = scanEnd; pos > bodyStart && !found;) {
        ToolResult aborted;
        if (toolShouldAbort(ctx, &aborted))
            return aborted;
        // Each window ends where the one before it began, so no byte is looked at twice and no
        // line feed is counted twice.
        const qint64 from = std::max(bodyStart, pos - block);
        block = std::min(block * 2, kLargeBlockBytes);
        const FileIoResult read = reader->read(from, pos - from);
        if (!read.ok)
            return failIo(read);
        const char *const begin = read.data.constData();
        const char *cursor = begin + read.data.size();
        while (cursor > begin) {
            // Searches before `cursor` only; as `cursor` is then set onto the hit, the next search
            // cannot find the same line feed again.
            const void *hit = memrchr(begin, '\n', size_t(cursor - begin));
            if (!hit)
                break;
            cursor = static_cast<const char *>(hit);
            // Only counted here: a line of any length is passed over, and
            // the forward read cuts one inside the range.
            const qint64 at = from + (cursor - begin);
            // In "a\nb\nc\n" with fromEnd 2, the final feed at 5 is left out, the one at 3 is the
            // first break and the one at 1 the second, so the line starts at byte 2, at "b".
            if (++breaks == fromEnd) {
                lineStart = at + 1;
                found = true;
                break;
            }
        }
        pos = from;
    }
    // A file shorter than asked starts the range at its first line.
    *firstFromEnd = found ? fromEnd : breaks + (size > bodyStart ? 1 : 0);
    const qint64 wanted = std::min(count, *firstFromEnd);
    // The stream begins at the range itself, so lines are numbered from 1 relative to it and not
    // by their place in the file.
    LineStepper stepper(1, wanted, int(std::min<qint64>(wanted, kMaxLines)), ctx, out);
    const ToolResult streamed = streamLines(reader.get(), lineStart, false, &stepper, wanted, ctx, out);
    if (!streamed.ok)
        return streamed;
    // Unless the scan reached the start of the file, the stepper has counted only a tail of it.
    // The -1 says that the total is unknown, and execute then leaves file_line_count out.
    if (!found && out->hitEof)
        out->fileLineCount = *firstFromEnd;
    else
        out->fileLineCount = -1;
    return streamed;
}

ToolDefinition FsReadRangeTool::definition() const
{
    ToolDefinition d = FsTools::toolDefinition(
        QStringLiteral("fs.read_range"),
        QStringLiteral("Read a slice of a workspace file. Default unit is 1-based inclusive lines. Use "
                       "unit=byte for 0-based start and exclusive end offsets."),
        QStringLiteral("file"), QStringLiteral("fs.read"), QStringLiteral("read"), 30000);
    d.supportsCancellation = true;
    constexpr int kTop = std::numeric_limits<qint32>::max();
    // Negative values must pass the schema, because a negative start counts lines from the end.
    constexpr int kBottom = std::numeric_limits<qint32>::min();
    d.inputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("File path inside the workspace"))},
         {QStringLiteral("unit"),
          ToolJsonSchema::stringProp(QStringLiteral("line or byte"), {QStringLiteral("line"), QStringLiteral("byte")})},
         {QStringLiteral("start"),
          ToolJsonSchema::integerProp(
              QStringLiteral("Start line (1-based; negative counts from the end, -1 is the last line) or start byte (0-based)"),
              kBottom, kTop, true)},
         {QStringLiteral("end"),
          ToolJsonSchema::integerProp(QStringLiteral("Inclusive end line or exclusive end byte"), kBottom, kTop, true)},
         {QStringLiteral("start_line"),
          ToolJsonSchema::integerProp(QStringLiteral("Alias of start when unit=line"), kBottom, kTop, true)},
         {QStringLiteral("end_line"),
          ToolJsonSchema::integerProp(QStringLiteral("Alias of end when unit=line"), kBottom, kTop, true)},
         {QStringLiteral("max_lines"), ToolJsonSchema::integerProp(QStringLiteral("Cap for line mode"), 1, kMaxLines, true)},
         {QStringLiteral("max_bytes"),
          ToolJsonSchema::integerProp(QStringLiteral("Cap for byte mode"), 1, int(kMaxBytes), true)}},
        {QStringLiteral("path")}, false);
    const QJsonObject string = ToolJsonSchema::stringProp(QString());
    const QJsonObject integer = ToolJsonSchema::integerProp(QString());
    const QJsonObject boolean = ToolJsonSchema::booleanProp(QString());
    d.outputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("path"), string},
         {QStringLiteral("unit"), string},
         {QStringLiteral("content"), string},
         {QStringLiteral("encoding"), string},
         {QStringLiteral("lines"), ToolJsonSchema::arrayProp(string, QString())},
         {QStringLiteral("start"), integer},
         {QStringLiteral("end"), integer},
         {QStringLiteral("hit_eof"), boolean},
         {QStringLiteral("truncated"), boolean}},
        {QStringLiteral("path"), QStringLiteral("unit")}, true);
    return d;
}

ToolResult FsReadRangeTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult aborted;
    if (cannotStart(ctx, m_workspace, &aborted))
        return aborted;
    PathResolveResult resolved;
    if (!resolveInside(m_workspace, args.value(QStringLiteral("path")).toString(), PathAccess::Read, &resolved, &aborted))
        return aborted;
    const QString root = m_workspace->root();

    // Staged text stands in for what is on disk. The disk checks below are skipped for it, as the
    // file may not have been written yet.
    const bool staged = m_pending && m_pending->has(resolved.absolutePath);
    IFileBackend *backend = nullptr;
    if (!staged) {
        backend = m_workspace->fileBackend();
        if (!backend)
            return failNoBackend();
        if (refuseNoFile(backend->stat(resolved.absolutePath), resolved.relativePath, &aborted))
            return aborted;
        const QFileInfo info(resolved.absolutePath);
        if (!info.exists() || !info.isFile())
            return ToolResult::fail(404, QStringLiteral("not_found"), tr("File not found"));
        // A link inside the workspace can still point out of it, so its target is checked before
        // anything is read.
        if (PathGuard::isLink(info) && PathGuard::linkEscapesWorkspace(info, root))
            return failEscaped();
    }
    const QString stagedText =
        staged ? RivodeStrReplace::stripUtf8Bom(m_pending->contentIfStaged(resolved.absolutePath)) : QString();

    // Any other value of `unit`, or none, means lines.
    if (args.value(QStringLiteral("unit")).toString() == QLatin1String("byte")) {
        const qint64 start = byteArg(args, QStringLiteral("start"), 0);
        if (start < 0)
            return invalidRange("start must be >= 0");
        // A max_bytes outside 1 to kMaxBytes is pulled to the nearer bound, while one that is no
        // whole number gives the default.
        const qint64 maxBytes = std::clamp<qint64>(byteArg(args, QStringLiteral("max_bytes"), kDefaultMaxBytes), 1, kMaxBytes);
        qint64 length = maxBytes;
        if (args.contains(QStringLiteral("end"))) {
            const qint64 end = byteArg(args, QStringLiteral("end"), 0);
            if (end < start)
                return invalidRange("end must be >= start");
            // `end` is exclusive: 100 to 400 asks for 300 bytes, and fewer if max_bytes is lower.
            // An end equal to start is allowed and asks for none.
            length = std::min(end - start, maxBytes);
        }
        QJsonObject data{{QStringLiteral("path"), resolved.relativePath},
                         {QStringLiteral("unit"), QStringLiteral("byte")},
                         {QStringLiteral("start"), start},
                         {QStringLiteral("truncated"), false}};
        if (staged) {
            const QByteArray encoded = stagedText.toUtf8();
            // A start beyond the text gives an empty slice, which reports `end` equal to `start`
            // and hit_eof true, not an error.
            const QByteArray slice = start < encoded.size() ? encoded.mid(start, length) : QByteArray();
            data.insert(QStringLiteral("end"), start + slice.size());
            data.insert(QStringLiteral("content"), QString::fromUtf8(slice));
            data.insert(QStringLiteral("encoding"), QStringLiteral("utf-8"));
            data.insert(QStringLiteral("hit_eof"), start + slice.size() >= encoded.size());
            data.insert(QStringLiteral("staged"), true);
            return ToolResult::success(data);
        }
        if (toolShouldAbort(ctx, &aborted))
            return aborted;
        const FileIoResult read = backend->read(resolved.absolutePath, start, length);
        if (!read.ok)
            return failIo(read);
        // Judged on the slice alone, so two slices of one file can come back in different
        // encodings; the caller has to read `encoding` each time.
        const bool binary = looksBinary(read.data);
        // Tells how far the read really got, which can be short of what was asked, so a next call
        // can start at this value.
        data.insert(QStringLiteral("end"), start + read.data.size());
        data.insert(QStringLiteral("content"),
                    binary ? QString::fromLatin1(read.data.toBase64()) : QString::fromUtf8(read.data));
        data.insert(QStringLiteral("encoding"), binary ? QStringLiteral("base64") : QStringLiteral("utf-8"));
        data.insert(QStringLiteral("hit_eof"), read.atEnd);
        return ToolResult::success(data);
    }

    qint64 start = args.contains(QStringLiteral("start_line")) ? lineArg(args, QStringLiteral("start_line"), 0)
                                                                : lineArg(args, QStringLiteral("start"), 1);
    // A negative start counts from the end: -1 is the last line.
    const bool fromEnd = start < 0;
    if (start == 0)
        return invalidRange("start_line must be >= 1");
    const int maxLines = int(std::clamp<qint64>(lineArg(args, QStringLiteral("max_lines"), kDefaultMaxLines), 1, kMaxLines));
    // Without an end the range is one page: start 10 with max_lines 5 ends at 14. Counted from the
    // end, it runs to the last line.
    qint64 end = fromEnd ? -1 : start + maxLines - 1;
    if (args.contains(QStringLiteral("end_line")))
        end = lineArg(args, QStringLiteral("end_line"), 0);
    else if (args.contains(QStringLiteral("end")))
        end = lineArg(args, QStringLiteral("end"), 0);
    // Both ends must count from the same side: a negative start with an end of 0 or more is
    // refused. An unusable end has become 0 and is therefore refused as well.
    if (end < start || (fromEnd && end >= 0))
        return invalidRange("end must be >= start");
    // The range holds end - start + 1 lines, hence the strict comparison. It also works from the
    // end: -100 to -1 with max_lines 20 becomes -100 to -81.
    const qint64 cappedEnd = end - start < maxLines ? end : start + maxLines - 1;

    LineRangeRead range;
    if (staged) {
        // Staged text splits as a file on disk does.
        const QString text = RivodeStrReplace::fileLineFeeds(stagedText);
        QStringList all = text.split(QLatin1Char('\n'));
        // A final line feed ends the last line and starts no further one, so the empty piece that
        // split leaves after it is dropped.
        if (text.endsWith(QLatin1Char('\n')))
            all.removeLast();
        // Asking for more lines than there are starts at the first one, and the answer reports the
        // adjusted start.
        if (fromEnd)
            start = std::max<qint64>(start, -qint64(all.size()));
        // Turns positions from the end into 1-based ones: among 5 lines, -2 becomes 5 - 2 + 1 = 4
        // and -1 becomes 5.
        const qint64 first = fromEnd ? all.size() + start + 1 : start;
        const qint64 last = std::min<qint64>(all.size(), fromEnd ? all.size() + cappedEnd + 1 : cappedEnd);
        for (qint64 line = first; line <= last && range.lines.size() < maxLines; ++line)
            range.lines.append(all.at(line - 1));
        range.hitEof = last >= all.size();
        range.fileLineCount = all.size();
    } else if (fromEnd) {
        qint64 first = -start;
        const ToolResult streamed = readLastLines(backend, resolved.absolutePath, -start, cappedEnd - start + 1, ctx,
                                                  &range, &first);
        if (!streamed.ok)
            return streamed;
        // Reported as negative, like the request, but moved when the file is shorter: -10 on a
        // file of 3 lines comes back as -3.
        start = -first;
    } else {
        const ToolResult streamed =
            readLineRangeStreaming(backend, resolved.absolutePath, start, cappedEnd, maxLines, ctx, &range);
        if (!streamed.ok)
            return streamed;
    }

    // `end` is worked out from the lines really returned: 3 lines from 10 on give 12, and from -3
    // on give -1. With none returned it equals `start`, so an empty page is recognised by its
    // `lines`.
    const qint64 returned = range.lines.size();
    QJsonObject data{{QStringLiteral("path"), resolved.relativePath},
                     {QStringLiteral("unit"), QStringLiteral("line")},
                     {QStringLiteral("start"), start},
                     {QStringLiteral("end"), returned > 0 ? start + returned - 1 : start},
                     {QStringLiteral("lines"), QJsonArray::fromStringList(range.lines)},
                     {QStringLiteral("content"), range.lines.join(QLatin1Char('\n'))},
                     {QStringLiteral("hit_eof"), range.hitEof},
                     // A full page with more lines after it, read from disk or staged alike.
                     {QStringLiteral("truncated"), range.truncated || (!range.hitEof && returned >= maxLines)},
                     {QStringLiteral("encoding"), range.encoding},
                     {QStringLiteral("range_applied"), true}};
    // Negative means that the lines were not all counted, so the key is left out instead of giving
    // a wrong total.
    if (range.fileLineCount >= 0)
        data.insert(QStringLiteral("file_line_count"), range.fileLineCount);
    if (staged)
        data.insert(QStringLiteral("staged"), true);
    return ToolResult::success(data);
}
