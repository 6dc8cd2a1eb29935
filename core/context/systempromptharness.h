#pragma once

#include <QString>
#include <QStringList>

// The product's own instruction layer for the model: identity, the harness
// rules that bridge the model to the product's tools, and the code-change,
// editing and line-number sections of the context block. Fixed texts.
class SystemPromptHarness final {
public:
    SystemPromptHarness() = delete;

    [[nodiscard]] static QString productIdentity();
    [[nodiscard]] static QString skillsAndMcpBridge();
    [[nodiscard]] static QString parallelToolCallsRule();
    [[nodiscard]] static QString dateAuthorityRule();
    [[nodiscard]] static QString conversationHistoryRule();
    [[nodiscard]] static QString styleMirrorRule();
    [[nodiscard]] static QString localIdeContextRule();
    [[nodiscard]] static QString shellBackgroundRule(const QString &toolName);
    [[nodiscard]] static QString grepBroadGlobRule(const QString &toolName);
    [[nodiscard]] static QString awaitPollingRule(const QString &toolName);
    [[nodiscard]] static QString editFollowUpRule();
    [[nodiscard]] static QString makingCodeChangesXml(bool gpt5);
    [[nodiscard]] static QString editingConstraintsXml();
    [[nodiscard]] static QString inlineLineNumbersXml(bool gpt5Form, bool applyPatchNote);
    [[nodiscard]] static QStringList rivode2CustomRules();

    [[nodiscard]] static QString harnessOpenTag();
    [[nodiscard]] static QString harnessCloseTag();
};
