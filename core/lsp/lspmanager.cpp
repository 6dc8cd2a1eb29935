#include "core/lsp/lspmanager.h"

LspManager::LspManager(WorkspaceService *workspace, QObject *parent)
    : QObject(parent)
    , m_workspace(workspace)
{
}
