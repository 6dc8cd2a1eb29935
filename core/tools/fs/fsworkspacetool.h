#pragma once

#include "core/tools/tooldefinition.h"

class EventBus;
class PendingWritesStore;
class WorkspaceService;

// A workspace file tool and the services it may use: a tool that announces
// nothing gets no bus, one that ignores staged writes no pending store.
// Stateless; one instance serves concurrent calls.
class FsWorkspaceTool : public ITool {
protected:
    FsWorkspaceTool(WorkspaceService *workspace, EventBus *bus, PendingWritesStore *pending)
        : m_workspace(workspace), m_bus(bus), m_pending(pending) {}

    WorkspaceService *const m_workspace;
    EventBus *const m_bus;
    PendingWritesStore *const m_pending;
};
