#include "ui/editor/fileeditorwidget.h"

#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/openfilewatcher.h"
#include "ui/editor/codeeditorview.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

// Keeping the page in step with the file on disk: a clean page follows the
// file; a dirty one says the file changed and a save never writes over a file
// that is not what the page read, unless the user says so.

FileEditorWidget::DiskStamp FileEditorWidget::readDiskStamp(const QString &path, bool localSkill,
                                                            IFileBackend *backend)
{
    DiskStamp stamp;
    if (localSkill) {
        const QFileInfo info(path);
        if (info.exists() && info.isFile())
            stamp = {true, info.size(), info.lastModified()};
        return stamp;
    }
    if (!backend)
        return stamp;
    const FileStat st = backend->stat(path);
    if (st.exists && st.isFile)
        stamp = {true, st.size, st.modified};
    return stamp;
}

void FileEditorWidget::buildDiskBar(QLayout *layout)
{
    m_diskBar = new QWidget(this);
    m_diskBar->setObjectName(QStringLiteral("diskChangedBar"));
    m_diskBar->setAttribute(Qt::WA_StyledBackground);
    auto *row = new QHBoxLayout(m_diskBar);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(6);
    m_diskBarLabel = new QLabel(m_diskBar);
    m_diskBarLabel->setObjectName(QStringLiteral("diskChangedLabel"));
    m_diskBarLabel->setWordWrap(true);
    m_diskReloadButton = new QPushButton(tr("Reload"), m_diskBar);
    m_diskReloadButton->setObjectName(QStringLiteral("diskReloadButton"));
    m_diskOverwriteButton = new QPushButton(tr("Overwrite"), m_diskBar);
    m_diskOverwriteButton->setObjectName(QStringLiteral("diskOverwriteButton"));
    row->addWidget(m_diskBarLabel, 1);
    row->addWidget(m_diskReloadButton);
    row->addWidget(m_diskOverwriteButton);
    m_diskBar->hide();
    layout->addWidget(m_diskBar);

    connect(m_diskReloadButton, &QPushButton::clicked, this, [this] {
        hideDiskChanged();
        keepPlaceForReload();
        forceReload();
    });
    connect(m_diskOverwriteButton, &QPushButton::clicked, this, [this] {
        hideDiskChanged();
        writeToDiskImpl(false, true);
    });
}

void FileEditorWidget::watchPath(const QString &oldPath)
{
    if (!m_watcher)
        return;
    if (!oldPath.isEmpty())
        m_watcher->release(oldPath);
    // A remote backend's files are not on this disk; its own notices tell.
    const std::shared_ptr<IFileBackend> fileBackend = backend();
    m_watcher->hold(m_path, usesLocalSkillFile() || !fileBackend || !fileBackend->isRemote());
}

void FileEditorWidget::onDiskMayHaveChanged(const QString &path)
{
    if (!filePathsEqual(path, m_path))
        return;
    if (m_savesRunning > 0) {
        // Most likely this page's own write; looked at once it is done.
        m_checkDiskAfterSave = true;
        return;
    }
    checkDisk();
}

void FileEditorWidget::checkDisk()
{
    m_checkDiskAfterSave = false;
    const bool skill = usesLocalSkillFile();
    const std::weak_ptr<IFileBackend> fileBackend = backend();
    const QString path = m_path;
    const quint64 check = ++m_diskChecks;
    const qint64 loads = m_loadGeneration;
    AsyncWork::run<DiskStamp>(
        this,
        [path, skill, fileBackend] {
            const std::shared_ptr<IFileBackend> live = fileBackend.lock();
            return readDiskStamp(path, skill, live.get());
        },
        [this, path, check, loads](const DiskStamp &now) {
            // A newer check, a load or a save that began meanwhile answers for itself.
            if (check != m_diskChecks || path != m_path || loads != m_loadGeneration || m_savesRunning > 0)
                return;
            if (now == m_diskStamp)
                return;
            // A file gone from under a clean page leaves the page holding its last copy.
            if (!m_dirty && now.exists) {
                keepPlaceForReload();
                forceReload();
                return;
            }
            showDiskChanged(!now.exists);
        });
}

void FileEditorWidget::showDiskChanged(bool deleted)
{
    m_diskDeleted = deleted;
    m_diskBarLabel->setText(deleted ? tr("%1 was deleted on disk. Saving writes your text as a new file.")
                                          .arg(fileNameInText())
                                    : tr("%1 changed on disk. Reload to take the new text and lose your edits, "
                                         "or overwrite it with yours.")
                                          .arg(fileNameInText()));
    m_diskOverwriteButton->setText(deleted ? tr("Save") : tr("Overwrite"));
    m_refusalWords = nullptr;
    m_diskReloadButton->show();
    m_diskOverwriteButton->show();
    m_diskBar->show();
}

void FileEditorWidget::hideDiskChanged()
{
    m_refusalWords = nullptr;
    m_diskBar->hide();
}

bool FileEditorWidget::refuseReadOnlySave()
{
    if (!m_view)
        return true;
    if (!m_view->isReadOnly())
        return false;
    // The page's own state is the reason; worded again after a switch of language.
    const bool loading = m_loading;
    const bool invalidUtf8 = m_invalidUtf8;
    const bool longLines = m_longLines;
    m_refusalWords = [this, loading, invalidUtf8, longLines] {
        if (loading)
            return tr("%1 is still loading; nothing was saved.").arg(fileNameInText());
        if (invalidUtf8)
            return tr("%1 is not valid UTF-8, so it is read-only here; nothing was saved.").arg(fileNameInText());
        if (longLines)
            return tr("%1 holds a line over %2 characters, so it is read-only here; nothing was saved.")
                .arg(fileNameInText())
                .arg(kMaxEditableLineLength);
        return tr("%1 could not be opened for editing; nothing was saved.").arg(fileNameInText());
    };
    m_diskBarLabel->setText(m_refusalWords());
    m_diskReloadButton->hide();
    m_diskOverwriteButton->hide();
    m_diskBar->show();
    return true;
}
