#pragma once

#include "core/ssh/sshhostinstall.h"

#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

// Browses the folders of the connected remote host. Knows nothing of SSH:
// the caller hands in a lister from a remote path to its listing. Each
// listing runs on the thread pool; only the answer to the latest request is
// applied. selectedPath() is the folder whose listing is shown.
class RemoteFolderPickerDialog final : public QDialog {
    Q_OBJECT
public:
    using Lister = std::function<SshRemoteDirList(const QString &path)>;

    RemoteFolderPickerDialog(const QString &hostLabel, const QString &startPath, Lister lister,
                             QWidget *parent = nullptr);

    [[nodiscard]] QString selectedPath() const { return m_currentPath; }

    void loadPath(const QString &path);
    void applyListing(quint64 serial, const SshRemoteDirList &list);
    void goUp();
    void enterSelected();
    void syncOpenEnabled();

private:
    void tryOpen();

    Lister m_lister;
    quint64 m_request = 0;
    QString m_currentPath;
    QLabel *m_title = nullptr;
    QLabel *m_status = nullptr;
    QLineEdit *m_path = nullptr;
    QListWidget *m_list = nullptr;
    QPushButton *m_up = nullptr;
    QPushButton *m_ok = nullptr;
};
