#include "core/tools/rivode/rivodeedittools.h"

#include "core/checkpoints/agentcheckpointstore.h"
#include "core/prefs/prefruntime.h"
#include "core/text/rivodestrreplace.h"
#include "core/tools/fs/fileoperationlock.h"
#include "core/tools/fs/fstoolhelpers.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace {

const QString kCells = QStringLiteral("cells");
const QString kSource = QStringLiteral("source");

// Truncated toward zero; a value no 32-bit index can hold reads as negative,
// which every range check refuses.
int cellIndexArg(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = std::trunc(value.toDouble());
    if (std::isnan(number) || number < double(std::numeric_limits<int>::min())
        || number > double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::min();
    return int(number);
}

ToolResult outOfRange(int index, qsizetype cells)
{
    return failForModel(400, QStringLiteral("invalid_cell"),
                        QStringLiteral("Cell index %1 is out of range. The notebook has %2 cells (indices 0-%3).")
                            .arg(QString::number(index), QString::number(cells), QString::number(cells - 1)));
}

ToolResult replaceFailure(const RivodeStrReplace::Outcome &outcome)
{
    using Outcome = RivodeStrReplace::Outcome;
    switch (outcome.status) {
    case Outcome::NotFound:
        return failForModel(404, QStringLiteral("text_not_found"), outcome.message);
    case Outcome::MultipleMatches:
        return failForModel(409, QStringLiteral("multiple_matches"), outcome.message);
    case Outcome::AlreadyApplied:
        return failForModel(409, QStringLiteral("already_applied"), outcome.message);
    default:
        return failForModel(400, QStringLiteral("invalid_input"), outcome.message);
    }
}


bool hasCellIds(int major, int minor)
{
    return major > 4 || (major == 4 && minor > 4);
}


// The notebook is edited in its own bytes: only the edited source, or the
// inserted cell, is written anew. A parse into QJsonDocument and back would
// turn numbers into doubles (18446744073709551615 comes back as
// 18446744073709552000) and refuses some that JSON allows (1e400).
struct Span {
    qsizetype begin = 0;
    qsizetype end = 0;
};

struct Member {
    Span key;
    Span value;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

qsizetype skipBlank(const QByteArray &b, qsizetype i)
{
    while (i < b.size() && isBlank(b.at(i)))
        ++i;
    return i;
}

// Past the string opening at `i`, or -1.
qsizetype stringEnd(const QByteArray &b, qsizetype i)
{
    for (++i; i < b.size(); ++i) {
        const auto c = static_cast<unsigned char>(b.at(i));
        if (c == '"')
            return i + 1;
        if (c < 0x20)
            return -1;
        if (c != '\\')
            continue;
        if (++i >= b.size())
            return -1;
        const char e = b.at(i);
        if (e == 'u') {
            for (int k = 0; k < 4; ++k) {
                if (++i >= b.size() || !isxdigit(static_cast<unsigned char>(b.at(i))))
                    return -1;
            }
        } else if (!strchr("\"\\/bfnrt", e) || e == 0) {
            return -1;
        }
    }
    return -1;
}

qsizetype digitsEnd(const QByteArray &b, qsizetype i)
{
    const qsizetype start = i;
    while (i < b.size() && isDigit(b.at(i)))
        ++i;
    return i > start ? i : -1;
}

// Past the number, string or literal at `i`, or -1.
qsizetype scalarEnd(const QByteArray &b, qsizetype i)
{
    const char c = b.at(i);
    if (c == '"')
        return stringEnd(b, i);
    for (const char *literal : {"true", "false", "null"}) {
        if (QByteArrayView(b).sliced(i).startsWith(literal))
            return i + qsizetype(strlen(literal));
    }
    if (c == '-')
        ++i;
    if (i < b.size() && b.at(i) == '0')
        ++i;
    else if ((i = digitsEnd(b, i)) < 0)
        return -1;
    if (i < b.size() && b.at(i) == '.' && (i = digitsEnd(b, i + 1)) < 0)
        return -1;
    if (i < b.size() && (b.at(i) == 'e' || b.at(i) == 'E')) {
        ++i;
        if (i < b.size() && (b.at(i) == '+' || b.at(i) == '-'))
            ++i;
        if ((i = digitsEnd(b, i)) < 0)
            return -1;
    }
    return i;
}

// Past the JSON value at `i`, checked against the grammar, or -1. Without
// recursion, so that deep nesting cannot exhaust the stack.
qsizetype valueEnd(const QByteArray &b, qsizetype i)
{
    QByteArray open;
    bool needKey = false;
    for (;;) {
        i = skipBlank(b, i);
        if (needKey) {
            if (i >= b.size() || b.at(i) != '"' || (i = stringEnd(b, i)) < 0)
                return -1;
            i = skipBlank(b, i);
            if (i >= b.size() || b.at(i) != ':')
                return -1;
            i = skipBlank(b, i + 1);
            needKey = false;
        }
        if (i >= b.size())
            return -1;
        const char c = b.at(i);
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            const qsizetype inner = skipBlank(b, i + 1);
            if (inner >= b.size() || b.at(inner) != close) {
                open.append(close);
                needKey = c == '{';
                i = inner;
                continue;
            }
            i = inner + 1;
        } else if ((i = scalarEnd(b, i)) < 0) {
            return -1;
        }
        for (;;) {
            if (open.isEmpty())
                return i;
            i = skipBlank(b, i);
            if (i >= b.size())
                return -1;
            if (b.at(i) == open.back()) {
                open.chop(1);
                ++i;
                continue;
            }
            if (b.at(i) != ',')
                return -1;
            ++i;
            needKey = open.back() == '}';
            break;
        }
    }
}

// The elements of a checked array.
QList<Span> elementsOf(const QByteArray &b, Span array)
{
    QList<Span> elements;
    qsizetype i = skipBlank(b, array.begin + 1);
    while (i < array.end && b.at(i) != ']') {
        const qsizetype end = valueEnd(b, i);
        elements.append({i, end});
        i = skipBlank(b, end);
        if (i < array.end && b.at(i) == ',')
            i = skipBlank(b, i + 1);
    }
    return elements;
}

// The members of a checked object.
QList<Member> membersOf(const QByteArray &b, Span object)
{
    QList<Member> members;
    qsizetype i = skipBlank(b, object.begin + 1);
    while (i < object.end && b.at(i) != '}') {
        Member member;
        member.key = {i, stringEnd(b, i)};
        member.value.begin = skipBlank(b, skipBlank(b, member.key.end) + 1);
        member.value.end = valueEnd(b, member.value.begin);
        members.append(member);
        i = skipBlank(b, member.value.end);
        if (i < object.end && b.at(i) == ',')
            i = skipBlank(b, i + 1);
    }
    return members;
}

// One value alone; undefined for a number no double holds.
QJsonValue decode(const QByteArray &b, Span span)
{
    const QByteArray wrapped = '[' + b.mid(span.begin, span.end - span.begin) + ']';
    return QJsonDocument::fromJson(wrapped).array().at(0);
}

// The last member of that name, as a JSON object keeps it.
const Member *memberNamed(const QByteArray &b, const QList<Member> &members, const QString &name)
{
    const Member *found = nullptr;
    for (const Member &member : members) {
        if (decode(b, member.key).toString() == name)
            found = &member;
    }
    return found;
}

// The blanks in front of `at`, when nothing else precedes it on its line.
std::optional<QByteArray> lineIndent(const QByteArray &b, qsizetype at)
{
    qsizetype i = at;
    while (i > 0 && (b.at(i - 1) == ' ' || b.at(i - 1) == '\t'))
        --i;
    if (i > 0 && b.at(i - 1) != '\n')
        return std::nullopt;
    return b.mid(i, at - i);
}

// How the file lays out its JSON, for the text written into it.
struct Layout {
    bool pretty = false;
    QByteArray unit;
    QByteArray newline = "\n";
};

QByteArray writeValue(const QJsonValue &value, const Layout &layout, const QByteArray &indent)
{
    const bool array = value.isArray();
    if (!array && !value.isObject()) {
        const QByteArray one = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return one.mid(1, one.size() - 2);
    }
    QList<QByteArray> items;
    if (array) {
        for (const QJsonValue &element : value.toArray())
            items.append(writeValue(element, layout, indent + layout.unit));
    } else {
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            items.append(writeValue(it.key(), layout, QByteArray()) + (layout.pretty ? ": " : ":")
                         + writeValue(it.value(), layout, indent + layout.unit));
    }
    const char open = array ? '[' : '{';
    const char close = array ? ']' : '}';
    if (items.isEmpty())
        return QByteArray() + open + close;
    if (!layout.pretty)
        return open + items.join(',') + close;
    const QByteArray inner = indent + layout.unit;
    return open + layout.newline + inner + items.join(',' + layout.newline + inner) + layout.newline + indent + close;
}

struct Splice {
    Span replaced;
    QByteArray text;
};

QByteArray spliced(const QByteArray &b, const Splice &splice)
{
    return b.left(splice.replaced.begin) + splice.text + b.mid(splice.replaced.end);
}

// A cell's source as one text: the line array joined, or the single string.
// Each line is decoded alone, so that a number among them cannot make the
// others unreadable.
QString cellText(const QByteArray &b, Span source)
{
    if (b.at(source.begin) != '[')
        return decode(b, source).toString();
    QString text;
    for (const Span &line : elementsOf(b, source))
        text += decode(b, line).toString();
    return text;
}

// The text that puts `cell` at `index` of the cells, laid out like the cells
// around it; a notebook without cells gains the member.
Splice insertCell(const QByteArray &b, const Layout &layout, const QList<Member> &topMembers,
                  const Member *cellsMember, const QList<Span> &cells, qsizetype index, const QJsonObject &cell)
{
    if (!cells.isEmpty()) {
        // The blanks between an element and the comma or bracket before it.
        const auto gapBefore = [&](const Span &element) {
            qsizetype i = element.begin;
            while (i > 0 && isBlank(b.at(i - 1)))
                --i;
            return b.mid(i, element.begin - i);
        };
        const Span &neighbour = index < cells.size() ? cells.at(index) : cells.constLast();
        const std::optional<QByteArray> indent = lineIndent(b, neighbour.begin);
        Layout cellLayout = layout;
        cellLayout.pretty = layout.pretty && indent;
        const QByteArray text = writeValue(cell, cellLayout, indent.value_or(QByteArray()));
        if (index < cells.size())
            return {{neighbour.begin, neighbour.begin}, text + ',' + gapBefore(neighbour)};
        return {{neighbour.end, neighbour.end}, ',' + gapBefore(neighbour) + text};
    }
    if (cellsMember) {
        const std::optional<QByteArray> indent = lineIndent(b, cellsMember->key.begin);
        Layout cellLayout = layout;
        cellLayout.pretty = layout.pretty && indent;
        return {cellsMember->value, writeValue(QJsonArray{cell}, cellLayout, indent.value_or(QByteArray()))};
    }
    const QJsonObject member{{kCells, QJsonArray{cell}}};
    if (topMembers.isEmpty()) {
        const qsizetype open = skipBlank(b, 0);
        return {{open, valueEnd(b, open)}, writeValue(member, layout, QByteArray())};
    }
    const Member &last = topMembers.constLast();
    const std::optional<QByteArray> indent = lineIndent(b, last.key.begin);
    Layout cellLayout = layout;
    cellLayout.pretty = layout.pretty && indent;
    const QByteArray separator = cellLayout.pretty ? ',' + layout.newline + *indent : QByteArray(",");
    return {{last.value.end, last.value.end},
            separator + writeValue(kCells, layout, QByteArray()) + (cellLayout.pretty ? ": " : ":")
                + writeValue(QJsonArray{cell}, cellLayout, indent.value_or(QByteArray()))};
}
} // namespace

RivodeEditNotebookTool::RivodeEditNotebookTool(WorkspaceService *workspace, EventBus *bus, PendingWritesStore *pending)
    : m_workspace(workspace)
    , m_pending(pending)
    , m_write(workspace, bus, pending)
{
}

ToolDefinition RivodeEditNotebookTool::definition() const
{
    return rivodeFileToolDefinition(QStringLiteral("EDIT_NOTEBOOK"));
}

QJsonArray RivodeEditNotebookTool::sourceLines(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('\n'));
    QJsonArray lines;
    for (qsizetype i = 0; i < parts.size(); ++i)
        lines.append(i + 1 < parts.size() ? parts.at(i) + QLatin1Char('\n') : parts.at(i));
    return lines;
}

ToolResult RivodeEditNotebookTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    IFileBackend *backend = m_workspace ? m_workspace->fileBackend() : nullptr;
    if (!backend)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Workspace missing"));

    const QString target = args.value(QStringLiteral("target_notebook")).toString();
    (void)RivodeEdit::makeParentFolders(m_workspace, target);
    const PathResolveResult resolved = m_workspace->resolvePath(target, PathAccess::Write);
    if (!resolved.ok)
        return ToolResult::fail(400, resolved.code, resolved.message);
    const FileOperationLock::Guard guard(resolved.absolutePath);

    const bool isNewCell = args.value(QStringLiteral("is_new_cell")).toBool(false);
    const int index = cellIndexArg(args.value(QStringLiteral("cell_idx")));
    const QString oldString = args.value(QStringLiteral("old_string")).toString();
    const QString newString = args.value(QStringLiteral("new_string")).toString();
    const QJsonValue languageValue = args.value(QStringLiteral("cell_language"));
    const QString language = languageValue.isString() ? languageValue.toString() : QStringLiteral("python");

    // A write waiting for review is what the next edit builds on.
    QByteArray bytes;
    bool exists = false;
    if (m_pending && m_pending->has(resolved.absolutePath)) {
        bytes = m_pending->contentIfStaged(resolved.absolutePath).toUtf8();
        exists = true;
    } else if (const FileStat st = backend->stat(resolved.absolutePath); st.exists) {
        if (ToolResult refused; FsTools::refuseNoFile(st, target, &refused))
            return failForModel(refused.status, refused.errorCode, refused.errorMessage);
        if (st.size > FsTools::kEditSizeCap)
            return failForModel(400, QStringLiteral("too_large"), QStringLiteral("Notebook exceeds the edit size cap"));
        const FileIoResult read = backend->read(resolved.absolutePath, 0, FsTools::kEditSizeCap + 1);
        if (!read.ok)
            return ToolResult::fail(500, read.code.isEmpty() ? QStringLiteral("io_error") : read.code, read.message);
        // It may have grown since it was looked at.
        if (read.data.size() > FsTools::kEditSizeCap)
            return failForModel(400, QStringLiteral("too_large"), QStringLiteral("Notebook exceeds the edit size cap"));
        bytes = read.data;
        exists = true;
    }
    if (!exists) {
        const QJsonObject fresh{{QStringLiteral("nbformat"), 4},
                                {QStringLiteral("nbformat_minor"), 5},
                                {QStringLiteral("metadata"), QJsonObject()},
                                {kCells, QJsonArray()}};
        bytes = QJsonDocument(fresh).toJson(QJsonDocument::Indented);
    }
    // Anything but a JSON object is no notebook to edit, and a notebook built
    // from nothing must not take its place.
    const qsizetype start = skipBlank(bytes, 0);
    const qsizetype end = start < bytes.size() ? valueEnd(bytes, start) : -1;
    QString undecodable;
    (void)RivodeStrReplace::decodeUtf8ForEdit(bytes, &undecodable);
    if (end < 0 || skipBlank(bytes, end) != bytes.size() || !undecodable.isEmpty()) {
        QJsonParseError error{};
        (void)QJsonDocument::fromJson(bytes, &error);
        const QString reason = error.error != QJsonParseError::NoError
            ? error.errorString()
            : !undecodable.isEmpty() ? QStringLiteral("invalid UTF-8") : QStringLiteral("syntax error");
        const qsizetype offset = error.error != QJsonParseError::NoError ? error.offset
            : end < 0                                                    ? bytes.size()
                                                                         : skipBlank(bytes, end);
        return failForModel(400, QStringLiteral("invalid_notebook"),
                            QStringLiteral("Notebook %1 is not valid JSON (%2 at offset %3); it was left unchanged.")
                                .arg(target, reason, QString::number(offset)));
    }
    if (bytes.at(start) != '{')
        return failForModel(400, QStringLiteral("invalid_notebook"),
                            QStringLiteral("Notebook %1 is not a JSON object; it was left unchanged.").arg(target));
    const Span top{start, end};
    const QList<Member> topMembers = membersOf(bytes, top);
    const Member *cellsMember = memberNamed(bytes, topMembers, kCells);
    if (cellsMember && bytes.at(cellsMember->value.begin) != '[')
        return failForModel(400, QStringLiteral("invalid_notebook"),
                            QStringLiteral("Notebook %1 has a cells member that is not an array; it was left "
                                           "unchanged.")
                                .arg(target));
    const QList<Span> cells = cellsMember ? elementsOf(bytes, cellsMember->value) : QList<Span>();
    Layout layout;
    layout.newline = bytes.contains("\r\n") ? QByteArray("\r\n") : QByteArray("\n");
    if (!topMembers.isEmpty())
        layout.unit = lineIndent(bytes, topMembers.constFirst().key.begin).value_or(QByteArray());
    layout.pretty = !layout.unit.isEmpty();

    Splice splice;
    if (isNewCell) {
        if (!oldString.isEmpty())
            return failForModel(400, QStringLiteral("invalid_input"),
                                QStringLiteral("old_string must be empty when is_new_cell is true"));
        if (index < 0 || index > cells.size())
            return outOfRange(index, cells.size());
        const QString type = language == QLatin1String("markdown") ? QStringLiteral("markdown")
            : language == QLatin1String("raw")                     ? QStringLiteral("raw")
                                                                   : QStringLiteral("code");
        QJsonObject cell{{QStringLiteral("cell_type"), type},
                         {QStringLiteral("metadata"), QJsonObject()},
                         {kSource, sourceLines(newString)}};
        const auto versionOf = [&](const QString &name) {
            const Member *member = memberNamed(bytes, topMembers, name);
            return member ? decode(bytes, member->value).toInt(0) : 0;
        };
        if (hasCellIds(versionOf(QStringLiteral("nbformat")), versionOf(QStringLiteral("nbformat_minor"))))
            cell.insert(QStringLiteral("id"), QUuid::createUuid().toString(QUuid::Id128).left(8));
        if (type == QLatin1String("code")) {
            cell.insert(QStringLiteral("outputs"), QJsonArray());
            cell.insert(QStringLiteral("execution_count"), QJsonValue(QJsonValue::Null));
        }
        splice = insertCell(bytes, layout, topMembers, cellsMember, cells, index, cell);
    } else {
        if (index < 0 || index >= cells.size())
            return outOfRange(index, cells.size());
        const Span cell = cells.at(index);
        const QList<Member> cellMembers = bytes.at(cell.begin) == '{' ? membersOf(bytes, cell) : QList<Member>();
        const Member *source = memberNamed(bytes, cellMembers, kSource);
        if (!source)
            return failForModel(400, QStringLiteral("invalid_cell"),
                                QStringLiteral("Cell at index %1 does not have a valid source field").arg(index));
        const QString text = cellText(bytes, source->value);
        QString newText;
        if (!oldString.isEmpty()) {
            const RivodeStrReplace::Outcome outcome = RivodeStrReplace::apply(text, oldString, newString, false, -1);
            if (outcome.status != RivodeStrReplace::Outcome::Replaced)
                return replaceFailure(outcome);
            newText = outcome.newText;
        } else if (!text.isEmpty()) {
            return failForModel(400, QStringLiteral("invalid_input"),
                                QStringLiteral("old_string is empty but the cell has existing content. Provide the "
                                               "content to replace in old_string."));
        } else {
            newText = newString;
        }
        // A cell written on one line stays on one line.
        Layout cellLayout = layout;
        const std::optional<QByteArray> indent = lineIndent(bytes, source->key.begin);
        cellLayout.pretty = layout.pretty && indent;
        splice = {source->value, writeValue(sourceLines(newText), cellLayout, indent.value_or(QByteArray()))};
    }
    bytes = spliced(bytes, splice);

    // Like every other edit: undoable with the turn, and staged for review
    // when the user reviews the agent's writes.
    AgentCheckpointStore::instance()->capturePath(conversationIdOf(args, ctx), m_workspace, resolved.absolutePath,
                                                  taskIdOf(args));
    QJsonObject write{{QStringLiteral("path"), resolved.absolutePath},
                      {QStringLiteral("content"), QString::fromUtf8(bytes)},
                      {QStringLiteral("apply"), PrefRuntime::autoApplyWrites()}};
    for (const char *hidden : {"_conversation_id", "_task_id"}) {
        const QString key = QString::fromLatin1(hidden);
        if (args.contains(key))
            write.insert(key, args.value(key));
    }
    const ToolResult written = m_write.execute(write, ctx);
    if (!written.ok)
        return written;

    const bool staged = written.data.value(QStringLiteral("staged")).toBool();
    ToolResult result = ToolResult::success(QJsonObject{{QStringLiteral("path"), resolved.relativePath},
                                                        {QStringLiteral("cell_idx"), index},
                                                        {QStringLiteral("is_new_cell"), isNewCell},
                                                        {QStringLiteral("staged"), staged},
                                                        {QStringLiteral("applied"), !staged}},
                                            200);
    QString text = isNewCell
        ? QStringLiteral("A new %1 cell was created at index %2 in notebook %3.")
              .arg(language, QString::number(index), target)
        : QStringLiteral("The notebook cell at index %1 in %2 has been updated.").arg(QString::number(index), target);
    if (staged)
        text += RivodeEdit::stagedNote();
    attachResultForModel(&result, text);
    return result;
}
