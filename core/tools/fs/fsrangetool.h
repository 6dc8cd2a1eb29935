#pragma once

#include "core/tools/fs/fsworkspacetool.h"

#include <QStringList>

class IFileBackend;

// Lines of a file on disk read in chunks from its start, stopping at the first
// line after the range. Line numbers are 1-based and inclusive.
struct LineRangeRead {
    QStringList lines;
    bool hitEof = true;
    bool truncated = false;
    qint64 fileLineCount = -1; // -1 until the reader reached the end of the file
    // "windows-1252" once a line read was not valid UTF-8 (and was decoded so).
    QString encoding = QStringLiteral("utf-8");
};

[[nodiscard]] ToolResult readLineRangeStreaming(IFileBackend *backend, const QString &absolutePath, qint64 start,
                                                qint64 cappedEnd, int maxLines, const ToolExecutionContext &ctx,
                                                LineRangeRead *out);

class FsReadRangeTool final : public FsWorkspaceTool {
public:
    FsReadRangeTool(WorkspaceService *workspace, PendingWritesStore *pending)
        : FsWorkspaceTool(workspace, nullptr, pending) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};
