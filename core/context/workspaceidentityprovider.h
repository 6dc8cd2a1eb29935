#pragma once

#include <QString>

#include <functional>
#include <optional>

class WorkspaceService;

// The cached "<workspace_identity>" block: top-level folders, README head,
// manifest summaries and the persisted workspace model. No lock of its own:
// the owner serialises every call but the file reads, which go through the
// static buildXmlForRoot() outside the owner's lock.
class WorkspaceIdentityProvider final {
public:
    void setWorkspace(WorkspaceService *workspace);
    void invalidate();
    // The cached block, an empty one while no workspace is open, or none
    // when it has to be built; then `root` receives the folder to build from.
    [[nodiscard]] std::optional<QString> cachedXml(QString *root) const;
    // Keeps a block built by buildXmlForRoot() for the workspace still open.
    void publish(const QString &root, const QString &xml) const;
    // The cached block, read now when there is none.
    [[nodiscard]] QString buildXml() const;
    // Reads the folder's heads; touches no member, so any thread, no lock.
    [[nodiscard]] static QString buildXmlForRoot(const QString &root);

    [[nodiscard]] static QString readHead(const QString &path, int maxChars);
    [[nodiscard]] static QString oneLineManifestSummary(const QString &fileName, const QString &head);

private:
    WorkspaceService *m_workspace = nullptr;
    mutable QString m_cachedXml;
    mutable bool m_cacheValid = false;
};

namespace WorkspaceIdentityTesting {
// Runs before each head is read, on the reading thread.
void setBeforeReadHook(std::function<void(const QString &path)> hook);
} // namespace WorkspaceIdentityTesting
