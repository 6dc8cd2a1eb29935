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

#include <QJsonDocument>
#include <QUuid>

#include <cmath>
#include <limits>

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

// A cell's source as one text: the line array joined, or the single string.
QString cellText(const QJsonValue &source)
{
    if (!source.isArray())
        return source.toString();
    QString text;
    for (const QJsonValue &line : source.toArray())
        text += line.toString();
    return text;
}

bool hasCellIds(const QJsonObject &notebook)
{
    const int major = notebook.value(QStringLiteral("nbformat")).toInt(0);
    const int minor = notebook.value(QStringLiteral("nbformat_minor")).toInt(0);
    return major > 4 || (major == 4 && minor > 4);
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
    RivodeEdit::makeParentFolders(m_workspace, target);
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
    QJsonObject notebook{{QStringLiteral("nbformat"), 4},
                         {QStringLiteral("nbformat_minor"), 5},
                         {QStringLiteral("metadata"), QJsonObject()},
                         {kCells, QJsonArray()}};
    if (exists) {
        // Anything but a JSON object is no notebook to edit, and a notebook
        // built from nothing must not take its place.
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        if (error.error != QJsonParseError::NoError)
            return failForModel(400, QStringLiteral("invalid_notebook"),
                                QStringLiteral("Notebook %1 is not valid JSON (%2 at offset %3); it was left unchanged.")
                                    .arg(target, error.errorString(), QString::number(error.offset)));
        if (!document.isObject())
            return failForModel(400, QStringLiteral("invalid_notebook"),
                                QStringLiteral("Notebook %1 is not a JSON object; it was left unchanged.").arg(target));
        notebook = document.object();
    }
    QJsonArray cells = notebook.value(kCells).toArray();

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
        if (hasCellIds(notebook))
            cell.insert(QStringLiteral("id"), QUuid::createUuid().toString(QUuid::Id128).left(8));
        if (type == QLatin1String("code")) {
            cell.insert(QStringLiteral("outputs"), QJsonArray());
            cell.insert(QStringLiteral("execution_count"), QJsonValue(QJsonValue::Null));
        }
        cells.insert(index, cell);
    } else {
        if (index < 0 || index >= cells.size())
            return outOfRange(index, cells.size());
        QJsonObject cell = cells.at(index).toObject();
        if (!cell.contains(kSource))
            return failForModel(400, QStringLiteral("invalid_cell"),
                                QStringLiteral("Cell at index %1 does not have a valid source field").arg(index));
        const QString text = cellText(cell.value(kSource));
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
        cell.insert(kSource, sourceLines(newText));
        cells.replace(index, cell);
    }
    notebook.insert(kCells, cells);

    // Like every other edit: undoable with the turn, and staged for review
    // when the user reviews the agent's writes.
    AgentCheckpointStore::instance()->capturePath(conversationIdOf(args, ctx), m_workspace, resolved.absolutePath,
                                                  taskIdOf(args));
    QJsonObject write{{QStringLiteral("path"), resolved.absolutePath},
                      {QStringLiteral("content"), QString::fromUtf8(QJsonDocument(notebook).toJson(QJsonDocument::Indented))},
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
