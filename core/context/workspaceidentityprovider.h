#pragma once

#include <QString>

class WorkspaceService;

// The cached "<workspace_identity>" block: top-level folders, README head,
// manifest summaries and the persisted workspace model. No lock of its own:
// the owner serialises every call.
class WorkspaceIdentityProvider final {
public:
    void setWorkspace(WorkspaceService *workspace);
    void invalidate();
    [[nodiscard]] QString buildXml() const;
    [[nodiscard]] QString buildXmlUncached() const;

    [[nodiscard]] static QString readHead(const QString &path, int maxChars);
    [[nodiscard]] static QString oneLineManifestSummary(const QString &fileName, const QString &head);

private:
    WorkspaceService *m_workspace = nullptr;
    mutable QString m_cachedXml;
    mutable bool m_cacheValid = false;
};
