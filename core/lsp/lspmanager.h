#pragma once

#include "core/lsp/lsprecords.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

class WorkspaceService;

// The language-server service of the application.
class LspManager final : public QObject {
    Q_OBJECT
public:
    explicit LspManager(WorkspaceService *workspace, QObject *parent = nullptr);

    // Paths and URIs. fileUri keeps an absolute path as it is ("file://" in
    // front, nothing encoded); pathFromUri gives back any text that is no
    // file URL unchanged.
    [[nodiscard]] static QString fileUri(const QString &path);
    [[nodiscard]] static QString pathFromUri(const QString &uri);
    [[nodiscard]] static QString markupToPlain(const QJsonValue &value);

    // Raw results of the typed requests into records. None of them fails: a
    // wrong shape reads as absent.
    [[nodiscard]] static LspHoverInfo parseHoverResult(const QJsonValue &result);
    [[nodiscard]] static LspSignatureHelp parseSignatureHelpResult(const QJsonValue &result);
    [[nodiscard]] static QList<LspDocumentSymbol> parseDocumentSymbolsResult(const QJsonValue &result);
    [[nodiscard]] static LspDocumentSymbol parseDocumentSymbol(const QJsonObject &object);
    [[nodiscard]] QList<LspWorkspaceSymbol> parseWorkspaceSymbolsResult(const QJsonValue &result) const;
    [[nodiscard]] static QList<LspCompletionItem> parseCompletionResult(const QJsonValue &result);
    [[nodiscard]] static QList<LspLocation> parseLocationsResult(const QJsonValue &result);
    [[nodiscard]] static QList<LspCodeAction> parseCodeActionsResult(const QJsonValue &result);

    // The forms in which records travel between an agent host and a workbench.
    [[nodiscard]] static QJsonObject hoverToJson(const LspHoverInfo &hover);
    [[nodiscard]] static LspHoverInfo hoverFromJson(const QJsonObject &object);
    [[nodiscard]] static QJsonObject locationToJson(const LspLocation &location);
    [[nodiscard]] static LspLocation locationFromJson(const QJsonObject &object);
    [[nodiscard]] static QJsonArray locationsToJson(const QList<LspLocation> &locations);
    [[nodiscard]] static QList<LspLocation> locationsFromJson(const QJsonArray &array);
    [[nodiscard]] static QJsonObject symbolToJson(const LspDocumentSymbol &symbol);
    [[nodiscard]] static LspDocumentSymbol symbolFromJson(const QJsonObject &object);
    [[nodiscard]] static QJsonArray symbolsToJson(const QList<LspDocumentSymbol> &symbols);
    [[nodiscard]] static QList<LspDocumentSymbol> symbolsFromJson(const QJsonArray &array);
    [[nodiscard]] static QJsonObject diagnosticToJson(const LspDiagnostic &diagnostic);
    [[nodiscard]] static LspDiagnostic diagnosticFromJson(const QJsonObject &object);

private:
    WorkspaceService *const m_workspace;
};
