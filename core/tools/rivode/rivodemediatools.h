#pragma once

#include "core/tools/tooldefinition.h"

class AppSettings;
class SessionManager;
class WorkspaceService;

// The media tools. GenerateImage asks the product's backend for an image and
// saves it under .vorlex/generated/ in the workspace; GenerateVideo and
// RecordScreen answer that nothing of the kind is available here.

class GenerateImageTool final : public ITool {
public:
    // An image answer is its base64 bytes in JSON: past this it is cut off.
    static constexpr qint64 kMaxAnswerBytes = 32 * 1024 * 1024;

    // The account's token comes from the session's memory, never the store.
    GenerateImageTool(WorkspaceService *workspace, AppSettings *settings, SessionManager *session);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
    AppSettings *const m_settings;
    SessionManager *const m_session;
};

class GenerateVideoTool final : public ITool {
public:
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};

class RecordScreenTool final : public ITool {
public:
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};
