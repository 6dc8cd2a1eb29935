#include "ui/explorer/fileexplorerwidget.h"

#include "ui/chrome/revealinos.h"

#include "core/app/asyncwork.h"
#include "core/app/desktopwords.h"
#include "core/app/filebackendpaths.h"
#include "core/git/gitservice.h"
#include "core/settings/appsettings.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshsessionservice.h"
#include "core/workspace/fileoperationsservice.h"
#include "core/workspace/filetreewalk.h"
#include "core/workspace/workspaceservice.h"
#include "core/workspace/ifilebackend.h"
#include "ui/explorer/explorerfilemodel.h"
#include "ui/theme/localemanager.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// A walk starts once typing pauses; it stops at this many matches.
constexpr int kFilterWalkDelayMs = 150;
constexpr int kFilterMaxMatches = 500;
constexpr int kFilterWalkMaxFiles = 200000;
constexpr int kFilterWalkMaxDirectories = 40000;

// File names read left to right in every language.
class ExplorerNameDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant &value, const QLocale &locale) const override
    {
        return LocaleManager::leftToRight(QStyledItemDelegate::displayText(value, locale));
    }

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
        // Named so the sheets give it the slim padding of a row, not a form field's.
        editor->setObjectName(QStringLiteral("explorerRenameEdit"));
        return editor;
    }

    // The row's height, from the name to the row's far end, so that a long
    // name has room as it is typed.
    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::updateEditorGeometry(editor, option, index);
        QRect box = editor->geometry();
        box.setTop(option.rect.top());
        box.setBottom(option.rect.bottom());
        if (const QWidget *viewport = editor->parentWidget()) {
            if (option.direction == Qt::RightToLeft)
                box.setLeft(std::min(box.left(), 2));
            else
                box.setRight(std::max(box.right(), viewport->width() - 3));
        }
        editor->setGeometry(box);
    }
};

// A button whose text is a picture ("+/", ".*"): drawn left to right in any
// window. A painter left to the application's direction lays out a text of
// neutral characters only from right to left in a right-to-left window.
class GlyphButton final : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QStylePainter painter(this);
        painter.setLayoutDirection(Qt::LeftToRight);
        QStyleOptionToolButton option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ToolButton, option);
    }
};

QToolButton *makeIconButton(QWidget *parent, const QString &text)
{
    auto *button = new GlyphButton(parent);
    button->setObjectName(QStringLiteral("sidePanelIconButton"));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setText(text);
    button->setFixedSize(22, 22);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

const QString kUi = QStringLiteral("ui");

// A free name beside the others: "name copy.ext", then "name copy 2.ext", ...
QString freeDestination(IFileBackend *backend, const QString &directory, const QString &name)
{
    QString candidate = fileBackendJoin(directory, name);
    if (!backend->exists(candidate))
        return candidate;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    candidate = fileBackendJoin(directory, base + QStringLiteral(" copy") + extension);
    for (int n = 2; backend->exists(candidate); ++n)
        candidate = fileBackendJoin(directory, base + QStringLiteral(" copy %1").arg(n) + extension);
    return candidate;
}

// Copies a file or folder of this machine, named by another program, into
// the workspace: read with the local file system, links never followed,
// every destination checked by the workspace's gate.
FileOpResult importLocal(WorkspaceService *workspace, const QString &source, const QString &destination)
{
    IFileBackend *backend = workspace ? workspace->fileBackend() : nullptr;
    if (!backend)
        return FileOpResult::fail(QStringLiteral("no_backend"), FileExplorerWidget::tr("No workspace is open."));
    const QFileInfo info(source);
    if (info.isSymLink() || (!info.isFile() && !info.isDir()))
        return FileOpResult::fail(QStringLiteral("unsupported_source"),
                                  FileExplorerWidget::tr("Only regular files and folders can be copied in: %1").arg(source));
    const PathResolveResult target = workspace->resolvePath(destination, PathAccess::Write);
    if (!target.ok)
        return FileOpResult::fail(target.code, target.message);
    if (info.isFile()) {
        QFile file(source);
        if (!file.open(QIODevice::ReadOnly))
            return FileOpResult::fail(QStringLiteral("read_failed"), file.errorString());
        const FileIoResult written = backend->write(target.absolutePath, file.readAll(), IFileBackend::WriteMode::ExclusiveNew);
        if (!written.ok)
            return FileOpResult::fail(written.code, written.message);
    } else {
        const FileIoResult made = backend->mkdir(target.absolutePath, false);
        if (!made.ok)
            return FileOpResult::fail(made.code, made.message);
        const QFileInfoList entries =
            QDir(source).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            if (entry.isSymLink())
                continue;
            const FileOpResult inner =
                importLocal(workspace, entry.filePath(), fileBackendJoin(target.absolutePath, entry.fileName()));
            if (!inner.ok)
                return inner;
        }
    }
    FileOpResult result;
    result.ok = true;
    result.absolutePath = source;
    result.destAbsolutePath = target.absolutePath;
    return result;
}

} // namespace

FileExplorerWidget::FileExplorerWidget(QWidget *parent)
    : FileExplorerWidget(UiServices{}, parent)
{
}

FileExplorerWidget::FileExplorerWidget(const UiServices &services, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
{
    setObjectName(QStringLiteral("fileExplorer"));
    buildUi();
    connectServices();
    retranslateUi();
}

void FileExplorerWidget::buildUi()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QWidget(this);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(10, 6, 6, 2);
    headerLayout->setSpacing(2);
    m_titleLabel = new QLabel(header);
    m_titleLabel->setObjectName(QStringLiteral("sidePanelTitle"));
    m_newFileButton = makeIconButton(header, QStringLiteral("+"));
    m_newFolderButton = makeIconButton(header, QStringLiteral("+/"));
    m_refreshButton = makeIconButton(header, QStringLiteral("\u21BB"));
    m_collapseButton = makeIconButton(header, QStringLiteral("\u229F"));
    m_showHiddenButton = makeIconButton(header, QStringLiteral(".*"));
    m_showHiddenButton->setCheckable(true);
    headerLayout->addWidget(m_titleLabel, 1);
    for (QToolButton *button : {m_newFileButton, m_newFolderButton, m_refreshButton, m_collapseButton, m_showHiddenButton})
        headerLayout->addWidget(button, 0);

    m_emptyState = new QWidget(this);
    auto *emptyLayout = new QVBoxLayout(m_emptyState);
    emptyLayout->setContentsMargins(12, 4, 12, 12);
    emptyLayout->setSpacing(8);
    m_emptyHint = new QLabel(m_emptyState);
    m_emptyHint->setObjectName(QStringLiteral("mutedLabel"));
    m_emptyHint->setWordWrap(true);
    m_openFolderButton = new QPushButton(m_emptyState);
    m_openFolderButton->setObjectName(QStringLiteral("primaryButton"));
    m_openFolderButton->setCursor(Qt::PointingHandCursor);
    m_recentTitle = new QLabel(m_emptyState);
    m_recentTitle->setObjectName(QStringLiteral("sidePanelTitle"));
    m_recentTitle->hide();
    emptyLayout->addWidget(m_emptyHint);
    emptyLayout->addWidget(m_openFolderButton, 0, Qt::AlignLeft);
    emptyLayout->addWidget(m_recentTitle);
    emptyLayout->addStretch(1);

    m_folderBar = new QWidget(this);
    auto *folderLayout = new QHBoxLayout(m_folderBar);
    folderLayout->setContentsMargins(10, 0, 6, 4);
    folderLayout->setSpacing(6);
    m_folderTitle = new QLabel(m_folderBar);
    m_folderTitle->setObjectName(QStringLiteral("sidePanelSubtitle"));
    m_folderTitle->setWordWrap(false);
    m_folderTitle->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_changeFolderButton = new QPushButton(m_folderBar);
    m_changeFolderButton->setObjectName(QStringLiteral("ghostButton"));
    m_changeFolderButton->setFlat(true);
    m_changeFolderButton->setCursor(Qt::PointingHandCursor);
    folderLayout->addWidget(m_folderTitle, 1);
    folderLayout->addWidget(m_changeFolderButton, 0, Qt::AlignRight | Qt::AlignVCenter);

    auto *filterRow = new QWidget(this);
    auto *filterLayout = new QHBoxLayout(filterRow);
    filterLayout->setContentsMargins(8, 0, 8, 6);
    filterLayout->setSpacing(0);
    m_filterEdit = new QLineEdit(filterRow);
    m_filterEdit->setObjectName(QStringLiteral("explorerFilter"));
    filterLayout->addWidget(m_filterEdit);

    m_createBar = new QWidget(this);
    m_createBar->setObjectName(QStringLiteral("explorerCreateBar"));
    auto *createLayout = new QVBoxLayout(m_createBar);
    createLayout->setContentsMargins(10, 4, 10, 6);
    createLayout->setSpacing(4);
    m_createLabel = new QLabel(m_createBar);
    m_createLabel->setObjectName(QStringLiteral("mutedLabel"));
    m_createEdit = new QLineEdit(m_createBar);
    m_createEdit->setObjectName(QStringLiteral("explorerCreateEdit"));
    m_createEdit->installEventFilter(this);
    createLayout->addWidget(m_createLabel);
    createLayout->addWidget(m_createEdit);
    m_createBar->hide();

    m_model = new ExplorerFileModel(this);
    m_model->setFileOperations(m_services.fileOperations);
    m_proxy = new ExplorerFilterProxy(this);
    m_proxy->setSourceModel(m_model);
    m_tree = new ExplorerTreeView(this);
    m_tree->setObjectName(QStringLiteral("fileExplorerTree"));
    m_tree->setModel(m_proxy);
    m_tree->setItemDelegate(new ExplorerNameDelegate(m_tree));
    m_tree->setDragEnabled(true);
    m_tree->setAcceptDrops(true);
    m_tree->viewport()->setAcceptDrops(true);
    m_tree->setDropIndicatorShown(true);
    m_tree->setDragDropMode(QAbstractItemView::DragDrop);
    m_tree->setDefaultDropAction(Qt::MoveAction);
    m_tree->setHeaderHidden(true);
    m_tree->setAnimated(true);
    m_tree->setIndentation(12);
    m_tree->setUniformRowHeights(true);
    m_tree->setExpandsOnDoubleClick(false);
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_tree->setFocusPolicy(Qt::StrongFocus);
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    m_tree->installEventFilter(this);
    m_tree->dropHandler = [this](QDropEvent *event) { return handleTreeDrop(event); };

    m_clipboardBanner = new QLabel(this);
    m_clipboardBanner->setObjectName(QStringLiteral("explorerClipboardBanner"));
    m_clipboardBanner->setWordWrap(true);
    m_clipboardBanner->hide();

    layout->addWidget(header);
    layout->addWidget(m_emptyState);
    layout->addWidget(m_folderBar);
    layout->addWidget(filterRow);
    layout->addWidget(m_createBar);
    layout->addWidget(m_tree, 1);
    layout->addWidget(m_clipboardBanner);

    connect(m_openFolderButton, &QPushButton::clicked, this, &FileExplorerWidget::openFolderRequested);
    connect(m_changeFolderButton, &QPushButton::clicked, this, &FileExplorerWidget::openFolderRequested);
    connect(m_newFileButton, &QToolButton::clicked, this, &FileExplorerWidget::newFile);
    connect(m_newFolderButton, &QToolButton::clicked, this, &FileExplorerWidget::newFolder);
    connect(m_refreshButton, &QToolButton::clicked, this, &FileExplorerWidget::refreshTree);
    connect(m_collapseButton, &QToolButton::clicked, this, &FileExplorerWidget::collapseAllFolders);
    connect(m_showHiddenButton, &QToolButton::toggled, this, [this](bool on) {
        m_showHidden = on;
        applyHiddenFilter();
        // Hidden folders now count for the name filter too.
        if (!m_proxy->filterText.isEmpty())
            applyNameFilter(m_filterEdit->text());
    });
    m_filterTimer = new QTimer(this);
    m_filterTimer->setObjectName(QStringLiteral("explorerFilterTimer"));
    m_filterTimer->setSingleShot(true);
    m_filterTimer->setInterval(kFilterWalkDelayMs);
    connect(m_filterTimer, &QTimer::timeout, this, &FileExplorerWidget::findFilterMatches);
    // The clear button's icon is looked up in the icon themes on disk, which
    // costs the window's start several milliseconds; it only shows over text,
    // so it is made with the first text.
    connect(m_filterEdit, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (!text.isEmpty())
            m_filterEdit->setClearButtonEnabled(true);
    });
    connect(m_filterEdit, &QLineEdit::textChanged, this, &FileExplorerWidget::applyNameFilter);
    connect(m_createEdit, &QLineEdit::returnPressed, this, &FileExplorerWidget::commitCreate);
    connect(m_tree, &QTreeView::doubleClicked, this, &FileExplorerWidget::onDoubleClicked);
    connect(m_tree, &QWidget::customContextMenuRequested, this, &FileExplorerWidget::onCustomContextMenu);
    connect(m_model, &WorkspaceTreeModel::directoryLoaded, this, [this] {
        if (!m_filterPending.isEmpty())
            loadFilterMatches();
        if (!m_pendingReveal.isEmpty())
            selectAndReveal(QString(m_pendingReveal)); // a copy: the call clears the member
    });
}

// Built with the first folder to list: a first start has none, and a list
// built hidden is still styled before the window's first frame.
QListWidget *FileExplorerWidget::ensureRecentList()
{
    if (m_recentList)
        return m_recentList;
    m_recentList = new QListWidget(m_emptyState);
    m_recentList->setObjectName(QStringLiteral("recentList"));
    m_recentList->setMaximumHeight(180);
    auto *emptyLayout = static_cast<QVBoxLayout *>(m_emptyState->layout());
    emptyLayout->insertWidget(emptyLayout->indexOf(m_recentTitle) + 1, m_recentList);
    // Activation alone: where a double click activates, a second connection
    // to itemDoubleClicked would open the folder twice.
    connect(m_recentList, &QListWidget::itemActivated, this, [this](QListWidgetItem *item) {
        if (item)
            emit openRecentFolderRequested(item->data(Qt::UserRole).toString());
    });
    return m_recentList;
}

void FileExplorerWidget::connectServices()
{
    if (WorkspaceService *workspace = m_services.workspace) {
        connect(workspace, &WorkspaceService::workspaceChanged, this, [this] {
            clearClipboard();
            QTimer::singleShot(0, this, &FileExplorerWidget::refreshFromWorkspace);
        });
    }
    if (AppSettings *settings = m_services.settings)
        connect(settings, &AppSettings::recentWorkspacesChanged, this, &FileExplorerWidget::refreshRecent);
    if (SshSessionService *ssh = m_services.sshSessions) {
        auto follow = [this] {
            updateFolderChrome();
            refreshRecent();
        };
        connect(ssh, &SshSessionService::connectFinished, this, follow);
        connect(ssh, &SshSessionService::disconnected, this, follow);
    }
    if (GitService *git = m_services.git) {
        connect(git, &GitService::snapshotChanged, this, [this](const GitSnapshot &snapshot) {
            m_proxy->gitSnapshot = snapshot;
            m_proxy->invalidate();
        });
    }
}

void FileExplorerWidget::setQuestionHandler(std::function<bool(const QString &, const QString &)> handler)
{
    m_question = std::move(handler);
}

void FileExplorerWidget::setWarningHandler(std::function<void(const QString &, const QString &)> handler)
{
    m_warning = std::move(handler);
}

void FileExplorerWidget::retranslateUi()
{
    m_titleLabel->setText(tr("Explorer"));
    m_newFileButton->setToolTip(tr("New File"));
    m_newFolderButton->setToolTip(tr("New Folder"));
    m_refreshButton->setToolTip(tr("Refresh"));
    m_collapseButton->setToolTip(tr("Collapse Folders"));
    m_showHiddenButton->setToolTip(tr("Show hidden and excluded files"));
    m_recentTitle->setText(tr("Recent"));
    m_filterEdit->setPlaceholderText(tr("Filter files…"));
    m_createEdit->setPlaceholderText(tr("Name"));
    refreshFromWorkspace();
    refreshRecent();
    updateClipboardBanner();
}

QString FileExplorerWidget::workspaceRoot() const
{
    return m_services.workspace && m_services.workspace->isOpen() ? m_services.workspace->root() : QString();
}

QString FileExplorerWidget::workspaceUri() const
{
    if (!m_services.workspace || !m_services.workspace->isOpen())
        return {};
    const QString uri = m_services.workspace->handle().uri();
    return uri.isEmpty() ? m_services.workspace->root() : uri;
}

bool FileExplorerWidget::workspaceIsRemote() const
{
    IFileBackend *backend = m_services.workspace ? m_services.workspace->fileBackend() : nullptr;
    return backend && backend->isRemote();
}

bool FileExplorerWidget::preferRemoteFolderUi() const
{
    if (m_services.sshSessions && m_services.sshSessions->isConnected())
        return true;
    WorkspaceService *workspace = m_services.workspace;
    return workspace && workspace->isOpen() && workspace->handle().isSsh();
}

QString FileExplorerWidget::sshHostDisplay() const
{
    if (!m_services.sshSessions)
        return tr("SSH host");
    const SshHostConfig host = m_services.sshSessions->currentHost();
    if (!host.alias.trimmed().isEmpty())
        return host.alias;
    const QString authority = SshConfig::connectAuthority(host);
    return authority.isEmpty() ? tr("SSH host") : authority;
}

void FileExplorerWidget::refreshFromWorkspace()
{
    const bool open = m_services.workspace && m_services.workspace->isOpen();
    updateFolderChrome();
    updateLayoutMode(open);
    if (!open) {
        m_model->setRootPath(QString());
        m_tree->setRootIndex({});
        return;
    }
    applyHiddenFilter();
    m_model->setWorkspaceUri(workspaceUri());
    m_model->setBackend(m_services.workspace->sharedFileBackend());
    if (m_model->rootPath() != m_services.workspace->root() || !m_tree->rootIndex().isValid())
        m_tree->setRootIndex(m_proxy->mapFromSource(m_model->setRootPath(m_services.workspace->root())));
    if (m_services.git)
        m_proxy->gitSnapshot = m_services.git->snapshot();
    m_proxy->invalidate();
}

void FileExplorerWidget::refreshTree()
{
    const QString root = m_model->rootPath();
    if (root.isEmpty()) {
        refreshFromWorkspace();
        return;
    }
    m_model->setRootPath(QString());
    m_tree->setRootIndex(m_proxy->mapFromSource(m_model->setRootPath(root)));
}

void FileExplorerWidget::updateLayoutMode(bool hasWorkspace)
{
    m_emptyState->setVisible(!hasWorkspace);
    m_folderBar->setVisible(hasWorkspace);
    if (m_filterEdit->parentWidget() != this)
        m_filterEdit->parentWidget()->setVisible(hasWorkspace);
    m_filterEdit->setVisible(hasWorkspace);
    m_tree->setVisible(hasWorkspace);
    m_tree->setEnabled(hasWorkspace);
    for (QToolButton *button : {m_newFileButton, m_newFolderButton, m_refreshButton, m_collapseButton, m_showHiddenButton})
        button->setEnabled(hasWorkspace);
    if (!hasWorkspace) {
        cancelCreate();
        m_clipboardBanner->hide();
    }
}

void FileExplorerWidget::updateFolderChrome()
{
    const bool remote = preferRemoteFolderUi();
    m_changeFolderButton->setText(tr("Open…"));
    if (remote) {
        m_emptyHint->setText(
            tr("Connected to %1. Open a folder on the remote host. Local disks stay closed until you disconnect.")
                .arg(sshHostDisplay()));
        m_openFolderButton->setText(tr("Open Remote Folder…"));
        m_changeFolderButton->setToolTip(tr("Open a different folder on the remote host"));
    } else {
        m_emptyHint->setText(tr("Open a folder to browse files in the workspace."));
        m_openFolderButton->setText(tr("Open Folder…"));
        m_changeFolderButton->setToolTip(tr("Open a different folder"));
    }
    WorkspaceService *workspace = m_services.workspace;
    if (!workspace || !workspace->isOpen())
        return;
    const QString root = workspace->root();
    const WorkspaceHandle handle = workspace->handle();
    const QString name = handle.isValid() ? handle.folderName() : fileBackendName(root);
    m_folderTitle->setText(name.isEmpty() ? root : name);
    m_folderTitle->setToolTip(handle.isSsh() ? QStringLiteral("%1\nSSH · %2").arg(handle.displayPath(), handle.authority)
                                             : root);
}

void FileExplorerWidget::refreshRecent()
{
    QStringList recent = m_services.settings ? m_services.settings->recentWorkspaces() : QStringList();
    if (preferRemoteFolderUi())
        recent.removeIf([](const QString &entry) { return !WorkspaceHandle::parse(entry).isSsh(); });
    if (recent.isEmpty()) {
        m_recentTitle->hide();
        if (m_recentList) {
            m_recentList->clear();
            m_recentList->hide();
        }
        return;
    }
    ensureRecentList()->clear();
    for (const QString &entry : recent) {
        const WorkspaceHandle handle = WorkspaceHandle::parse(entry);
        QString text;
        if (handle.isSsh())
            text = QStringLiteral("%1  —  SSH · %2").arg(handle.folderName(), handle.authority);
        else
            text = handle.isValid() ? handle.folderName() : fileBackendName(entry);
        auto *item = new QListWidgetItem(text, m_recentList);
        item->setToolTip(handle.isValid() ? handle.displayPath() : entry);
        item->setData(Qt::UserRole, handle.isValid() ? handle.uri() : entry);
    }
    const bool any = m_recentList->count() > 0;
    m_recentTitle->setVisible(any);
    m_recentList->setVisible(any);
}

void FileExplorerWidget::applyHiddenFilter()
{
    m_proxy->showHidden = m_showHidden;
    m_proxy->invalidate();
}

void FileExplorerWidget::applyNameFilter(const QString &text)
{
    m_proxy->filterText = text.trimmed();
    m_proxy->invalidate();
    ++m_filterGeneration;
    m_filterPending.clear();
    if (m_proxy->filterText.isEmpty())
        m_filterTimer->stop();
    else
        m_filterTimer->start();
}

// The tree lists folders as they are opened, so a name in a folder never
// opened is found by a walk of the whole tree on the thread pool.
void FileExplorerWidget::findFilterMatches()
{
    const std::shared_ptr<IFileBackend> backend =
        m_services.workspace ? m_services.workspace->sharedFileBackend() : nullptr;
    const QString root = m_model->rootPath();
    const QString needle = m_proxy->filterText;
    if (!backend || root.isEmpty() || needle.isEmpty())
        return;
    const quint64 generation = m_filterGeneration;
    const bool hidden = m_showHidden;
    // Held for the walk once it starts; a backend already let go of is not walked.
    const std::weak_ptr<IFileBackend> weak = backend;
    AsyncWork::run<QStringList>(
        this,
        [weak, root, needle, hidden] {
            QStringList found;
            const std::shared_ptr<IFileBackend> guarded = weak.lock();
            if (!guarded)
                return found;
            FileTreeWalk::Options options;
            options.maxFiles = kFilterWalkMaxFiles;
            options.maxDirectories = kFilterWalkMaxDirectories;
            options.includeHidden = hidden;
            options.sizes = false;
            FileTreeWalk::walkEach(guarded.get(), root, nullptr, options, [&](FileTreeWalk::Entry &entry) {
                const QString name = entry.relativePath.section(QLatin1Char('/'), -1);
                if (name.contains(needle, Qt::CaseInsensitive))
                    found.append(entry.absolutePath);
                return found.size() < kFilterMaxMatches;
            });
            return found;
        },
        [this, generation, root](const QStringList &found) {
            if (generation != m_filterGeneration || root != m_model->rootPath())
                return;
            m_filterPending = found;
            loadFilterMatches();
        });
}

void FileExplorerWidget::loadFilterMatches()
{
    QStringList waiting;
    QSet<QModelIndex> opened;
    for (const QString &path : std::as_const(m_filterPending)) {
        if (!m_model->ensurePath(path) || !m_model->indexForPath(path).isValid()) {
            waiting.append(path);
            continue;
        }
        const QModelIndex index = m_proxy->mapFromSource(m_model->indexForPath(path));
        for (QModelIndex up = index.parent(); up.isValid() && !opened.contains(up); up = up.parent()) {
            opened.insert(up);
            m_tree->expand(up);
        }
    }
    m_filterPending = waiting;
}

void FileExplorerWidget::revealPath(const QString &path)
{
    selectAndReveal(path);
}

void FileExplorerWidget::collapseAllFolders()
{
    m_tree->collapseAll();
}

void FileExplorerWidget::focusTree()
{
    if (m_tree->isVisible())
        m_tree->setFocus(Qt::OtherFocusReason);
}

bool FileExplorerWidget::treeHasFocus() const
{
    return m_tree->hasFocus() || m_filterEdit->hasFocus() || m_createEdit->hasFocus();
}

QString FileExplorerWidget::pathForIndex(const QModelIndex &viewIndex) const
{
    if (!viewIndex.isValid())
        return workspaceRoot();
    return m_model->filePath(m_proxy->mapToSource(viewIndex));
}

QModelIndex FileExplorerWidget::viewIndexForPath(const QString &path) const
{
    if (!m_model->ensurePath(path))
        return {};
    const QModelIndex source = m_model->indexForPath(path);
    return source.isValid() ? m_proxy->mapFromSource(source) : QModelIndex();
}

QStringList FileExplorerWidget::selectedPaths() const
{
    QStringList paths;
    if (!m_tree->selectionModel())
        return paths;
    for (const QModelIndex &index : m_tree->selectionModel()->selectedRows(0)) {
        const QString path = pathForIndex(index);
        if (!path.isEmpty() && !paths.contains(path))
            paths << path;
    }
    return paths;
}

QString FileExplorerWidget::currentPath() const
{
    const QStringList paths = selectedPaths();
    return paths.isEmpty() ? workspaceRoot() : paths.last();
}

QString FileExplorerWidget::targetDirectory() const
{
    QString path = currentPath();
    if (path.isEmpty())
        path = workspaceRoot();
    if (path.isEmpty() || m_model->isDirPath(path))
        return path;
    return fileBackendParent(path);
}

void FileExplorerWidget::selectAndReveal(const QString &path)
{
    if (path.isEmpty()) {
        m_pendingReveal.clear();
        return;
    }
    if (!m_model->ensurePath(path) || !m_model->indexForPath(path).isValid()) {
        m_pendingReveal = path;
        return;
    }
    m_pendingReveal.clear();
    const QModelIndex index = m_proxy->mapFromSource(m_model->indexForPath(path));
    if (!index.isValid())
        return;
    for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
        m_tree->expand(up);
    m_tree->setCurrentIndex(index);
    m_tree->scrollTo(index, QAbstractItemView::PositionAtCenter);
}

void FileExplorerWidget::onDoubleClicked(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    const QString path = pathForIndex(index);
    if (m_model->isDirPath(path))
        m_tree->setExpanded(index, !m_tree->isExpanded(index));
    else
        emit fileActivated(path);
}

bool FileExplorerWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride && watched == m_tree) {
        // The tree's own keys win over the window's Edit menu and panel
        // shortcuts (Ctrl+C/X/V, Ctrl+D, Ctrl+N, F2, Delete) while it has the focus.
        auto *key = static_cast<QKeyEvent *>(event);
        const Qt::KeyboardModifiers mods = key->modifiers();
        const bool ctrl = mods.testFlag(Qt::ControlModifier) && !mods.testFlag(Qt::AltModifier);
        const int k = key->key();
        const bool ctrlKey = ctrl && (k == Qt::Key_C || k == Qt::Key_X || k == Qt::Key_V || k == Qt::Key_D
                                      || k == Qt::Key_N);
        const bool plainKey = !mods.testFlag(Qt::ControlModifier) && (k == Qt::Key_F2 || k == Qt::Key_Delete);
        if (ctrlKey || plainKey) {
            event->accept();
            return true;
        }
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    if (watched == m_createEdit) {
        if (key->key() == Qt::Key_Escape) {
            cancelCreate();
            m_tree->setFocus(Qt::OtherFocusReason);
            return true;
        }
        return false;
    }
    if (watched != m_tree)
        return QWidget::eventFilter(watched, event);
    const bool ctrl = key->modifiers().testFlag(Qt::ControlModifier);
    const bool shift = key->modifiers().testFlag(Qt::ShiftModifier);
    switch (key->key()) {
    case Qt::Key_Escape:
        if (m_createBar->isVisible())
            cancelCreate();
        else if (!m_clipboardPaths.isEmpty())
            clearClipboard();
        else if (!m_filterEdit->text().isEmpty())
            m_filterEdit->clear();
        else
            return false;
        return true;
    case Qt::Key_F2:
        renameCurrent();
        return true;
    case Qt::Key_Delete:
        deleteSelected(shift);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (m_tree->currentIndex().isValid())
            onDoubleClicked(m_tree->currentIndex());
        return true;
    default:
        break;
    }
    if (!ctrl)
        return false;
    switch (key->key()) {
    case Qt::Key_C:
        copySelected(false);
        return true;
    case Qt::Key_X:
        copySelected(true);
        return true;
    case Qt::Key_V:
        pasteIntoTarget();
        return true;
    case Qt::Key_D:
        duplicateSelected();
        return true;
    case Qt::Key_N:
        shift ? newFolder() : newFile();
        return true;
    default:
        return false;
    }
}

void FileExplorerWidget::showOpError(const QString &title, const QString &text)
{
    if (m_warning) {
        m_warning(title, text);
        return;
    }
    QMessageBox::warning(this, title, text, QMessageBox::Ok);
}

bool FileExplorerWidget::ask(const QString &title, const QString &text)
{
    if (m_question)
        return m_question(title, text);
    return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        == QMessageBox::Yes;
}

void FileExplorerWidget::runFileOp(const QString &title, std::function<FileOpResult()> work,
                                   std::function<void(const FileOpResult &)> done)
{
    if (!work)
        return;
    auto finish = [this, title, done](const FileOpResult &result) {
        if (!result.ok)
            showOpError(title, result.message);
        else if (done)
            done(result);
    };
    if (workspaceIsRemote()) {
        AsyncWork::run<FileOpResult>(this, std::move(work), std::move(finish));
        return;
    }
    finish(work());
}

void FileExplorerWidget::newFile()
{
    beginCreate(CreateKind::File);
}

void FileExplorerWidget::newFolder()
{
    beginCreate(CreateKind::Folder);
}

void FileExplorerWidget::beginCreate(CreateKind kind)
{
    if (workspaceRoot().isEmpty())
        return;
    cancelCreate();
    m_filterEdit->clear();
    m_createKind = kind;
    m_createDir = targetDirectory();
    QString display = fileBackendName(m_createDir);
    if (display.isEmpty())
        display = m_createDir;
    m_createLabel->setText(kind == CreateKind::Folder ? tr("New folder in %1").arg(display)
                                                      : tr("New file in %1").arg(display));
    m_createEdit->setText(kind == CreateKind::Folder ? tr("New Folder") : QStringLiteral("untitled"));
    m_createBar->show();
    m_createEdit->setFocus(Qt::OtherFocusReason);
    m_createEdit->selectAll();
    const QModelIndex folder = viewIndexForPath(m_createDir);
    if (folder.isValid())
        m_tree->expand(folder);
}

void FileExplorerWidget::commitCreate()
{
    // The name as typed: blanks at its ends are part of it; blanks alone name nothing.
    const QString name = m_createEdit->text();
    if (name.trimmed().isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) {
        showOpError(tr("New File"), tr("Enter a valid name without path separators."));
        return;
    }
    FileOperationsService *ops = m_services.fileOperations;
    if (!ops || m_createDir.isEmpty())
        return;
    const QString target = fileBackendJoin(m_createDir, name);
    const bool folder = m_createKind == CreateKind::Folder;
    runFileOp(
        folder ? tr("New Folder") : tr("New File"),
        [ops, target, folder] { return folder ? ops->createDirectory(target, kUi) : ops->createFile(target, kUi); },
        [this, folder](const FileOpResult &result) {
            cancelCreate();
            selectAndReveal(result.absolutePath);
            if (!folder)
                emit fileActivated(result.absolutePath);
        });
}

void FileExplorerWidget::cancelCreate()
{
    m_createBar->hide();
    m_createDir.clear();
}

void FileExplorerWidget::renameCurrent()
{
    const QModelIndex current = m_tree->currentIndex();
    if (!current.isValid() || filePathsEqual(pathForIndex(current), workspaceRoot()))
        return;
    m_tree->edit(current);
}

void FileExplorerWidget::deleteSelected(bool permanent)
{
    const QStringList paths = selectedPaths();
    FileOperationsService *ops = m_services.fileOperations;
    if (paths.isEmpty() || !ops)
        return;
    QString text;
    if (paths.size() == 1) {
        const QString name = fileBackendName(paths.first());
        text = permanent ? tr("Permanently delete “%1”? This cannot be undone.").arg(name)
                         : tr("Move “%1” to the %2?").arg(name, DesktopWords::trash());
    } else {
        text = permanent ? tr("Permanently delete %1 items? This cannot be undone.").arg(paths.size())
                         : tr("Move %1 items to the %2?").arg(paths.size()).arg(DesktopWords::trash());
    }
    if (!ask(permanent ? tr("Delete Permanently") : tr("Delete"), text))
        return;
    for (const QString &path : paths)
        runFileOp(tr("Delete"), [ops, path, permanent] { return ops->removePath(path, permanent, kUi); }, {});
}

void FileExplorerWidget::duplicateSelected()
{
    FileOperationsService *ops = m_services.fileOperations;
    if (!ops)
        return;
    for (const QString &path : selectedPaths()) {
        runFileOp(tr("Duplicate"), [ops, path] { return ops->duplicate(path, kUi); },
                  [this](const FileOpResult &result) { selectAndReveal(result.destAbsolutePath); });
    }
}

void FileExplorerWidget::copySelected(bool cut)
{
    const QStringList paths = selectedPaths();
    if (!paths.isEmpty())
        setClipboard(paths, cut);
}

void FileExplorerWidget::setClipboard(const QStringList &paths, bool cut)
{
    m_clipboardPaths = paths;
    m_clipboardCut = cut;
    auto *mime = new QMimeData;
    setExplorerMimePaths(mime, workspaceUri(), paths);
    // Host paths must not reach other programs as this machine's files.
    if (!workspaceIsRemote()) {
        QList<QUrl> urls;
        for (const QString &path : paths)
            urls << QUrl::fromLocalFile(path);
        mime->setUrls(urls);
    }
    QApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    m_proxy->cutPaths = cut ? paths : QStringList();
    m_proxy->invalidate();
    updateClipboardBanner();
}

void FileExplorerWidget::clearClipboard()
{
    m_clipboardPaths.clear();
    m_clipboardCut = false;
    m_proxy->cutPaths.clear();
    m_proxy->invalidate();
    updateClipboardBanner();
}

void FileExplorerWidget::updateClipboardBanner()
{
    if (m_clipboardPaths.isEmpty()) {
        m_clipboardBanner->hide();
        return;
    }
    const QString verb = m_clipboardCut ? tr("Cut") : tr("Copied");
    m_clipboardBanner->setText(m_clipboardPaths.size() == 1
                                   ? tr("%1 %2 — Ctrl+V to paste · Esc to clear")
                                         .arg(verb, fileBackendName(m_clipboardPaths.first()))
                                   : tr("%1 %2 items — Ctrl+V to paste · Esc to clear")
                                         .arg(verb)
                                         .arg(m_clipboardPaths.size()));
    m_clipboardBanner->show();
}

void FileExplorerWidget::pasteIntoTarget()
{
    FileOperationsService *ops = m_services.fileOperations;
    if (!m_clipboardPaths.isEmpty()) {
        if (!ops)
            return;
        const QString target = targetDirectory();
        const bool cut = m_clipboardCut;
        for (const QString &path : m_clipboardPaths) {
            const QString destination = fileBackendJoin(target, fileBackendName(path));
            auto reveal = [this](const FileOpResult &result) { selectAndReveal(result.destAbsolutePath); };
            if (cut)
                runFileOp(tr("Move"),
                          [ops, path, destination] {
                              return ops->movePath(path, destination, FileOperationsService::ConflictPolicy::KeepBoth, kUi);
                          },
                          reveal);
            else
                runFileOp(tr("Paste"),
                          [ops, path, destination] {
                              return ops->copyPath(path, destination, FileOperationsService::ConflictPolicy::KeepBoth, kUi);
                          },
                          reveal);
        }
        if (cut)
            clearClipboard();
        return;
    }
    const QMimeData *mime = QApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!mime)
        return;
    const QStringList workspacePaths = explorerMimePaths(mime, workspaceUri());
    if (!workspacePaths.isEmpty()) {
        handleDrop(workspacePaths, targetDirectory(), true);
        return;
    }
    if (!mime->hasUrls())
        return;
    if (workspaceIsRemote()) {
        showOpError(tr("Drop"), tr("Cannot drop local files into a remote folder. Copy on the host instead."));
        return;
    }
    QStringList paths;
    for (const QUrl &url : mime->urls()) {
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    if (!paths.isEmpty())
        handleDrop(paths, targetDirectory(), true);
}

void FileExplorerWidget::handleDrop(const QStringList &paths, const QString &targetDir, bool copy)
{
    FileOperationsService *ops = m_services.fileOperations;
    if (!ops || targetDir.isEmpty() || paths.isEmpty())
        return;
    for (const QString &path : paths) {
        if (path.isEmpty())
            continue;
        const QString destination = fileBackendJoin(targetDir, fileBackendName(path));
        const QString root = workspaceRoot();
        if (!workspaceIsRemote() && !root.isEmpty() && !filePathInsideRoot(QDir::cleanPath(path), root)
            && !filePathsEqual(QDir::cleanPath(path), root)) {
            WorkspaceService *workspace = m_services.workspace;
            IFileBackend *backend = workspace->fileBackend();
            if (!backend)
                continue;
            const QString free = freeDestination(backend, targetDir, fileBackendName(path));
            runFileOp(tr("Copy"), [workspace, path, free] { return importLocal(workspace, path, free); }, {});
            continue;
        }
        if (copy)
            runFileOp(tr("Copy"),
                      [ops, path, destination] {
                          return ops->copyPath(path, destination, FileOperationsService::ConflictPolicy::KeepBoth, kUi);
                      },
                      {});
        else
            runFileOp(tr("Move"),
                      [ops, path, destination] {
                          return ops->movePath(path, destination, FileOperationsService::ConflictPolicy::KeepBoth, kUi);
                      },
                      {});
    }
}

bool FileExplorerWidget::handleTreeDrop(QDropEvent *event)
{
    const QMimeData *mime = event->mimeData();
    QStringList paths = explorerMimePaths(mime, workspaceUri());
    if (paths.isEmpty()) {
        if (!mime->hasUrls())
            return false;
        // URLs from elsewhere name this machine's files; a remote workspace
        // would read them as host paths and act on unrelated files.
        if (workspaceIsRemote()) {
            showOpError(tr("Drop"), tr("Cannot drop local files into a remote folder. Copy on the host instead."));
            event->acceptProposedAction();
            return true;
        }
        for (const QUrl &url : mime->urls()) {
            if (url.isLocalFile())
                paths << url.toLocalFile();
        }
    }
    QString target = pathForIndex(m_tree->indexAt(event->position().toPoint()));
    if (!target.isEmpty() && !m_model->isDirPath(target))
        target = fileBackendParent(target);
    const bool copy = event->modifiers().testFlag(Qt::ControlModifier) || event->proposedAction() == Qt::CopyAction
        || event->dropAction() == Qt::CopyAction;
    handleDrop(paths, target, copy);
    event->acceptProposedAction();
    return true;
}

void FileExplorerWidget::copyPathSelected(bool relative)
{
    const QStringList paths = selectedPaths();
    if (paths.isEmpty())
        return;
    const QString root = workspaceRoot();
    const bool remote = workspaceIsRemote();
    QStringList lines;
    for (const QString &path : paths) {
        if (relative && !root.isEmpty())
            lines << fileBackendRelative(root, path);
        else
            lines << (remote ? QDir::fromNativeSeparators(path) : QDir::toNativeSeparators(path));
    }
    QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
}

void FileExplorerWidget::addSelectedToGitignore()
{
    const QString root = workspaceRoot();
    if (root.isEmpty() || !m_services.git)
        return;
    for (const QString &path : selectedPaths())
        m_services.git->ignorePath(fileBackendRelative(root, path));
}

void FileExplorerWidget::openExternally(const QString &path)
{
    if (path.isEmpty() || workspaceIsRemote())
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void FileExplorerWidget::revealInOs(const QString &path)
{
    if (path.isEmpty() || workspaceIsRemote())
        return;
    ::revealInOs(path, m_model->isDirPath(path));
}

void FileExplorerWidget::onCustomContextMenu(const QPoint &pos)
{
    const QModelIndex index = m_tree->indexAt(pos);
    if (index.isValid() && !m_tree->selectionModel()->isSelected(index))
        m_tree->setCurrentIndex(index);
    const QStringList selected = selectedPaths();
    const QString root = workspaceRoot();
    const bool onRow = !selected.isEmpty() && index.isValid();
    const QString target = index.isValid() ? pathForIndex(index) : (selected.isEmpty() ? root : selected.first());
    const bool targetIsFolder = m_model->isDirPath(target);
    const bool targetIsRoot = filePathsEqual(target, root);
    const bool single = selected.size() == 1;
    const bool remote = workspaceIsRemote();
    const bool hasTarget = !target.isEmpty();
    const QMimeData *systemClipboard = QApplication::clipboard()->mimeData(QClipboard::Clipboard);
    const bool canPaste = !m_clipboardPaths.isEmpty() || (systemClipboard && systemClipboard->hasUrls());

    QMenu menu(this);
    menu.setObjectName(QStringLiteral("explorerContextMenu"));
    QHash<QAction *, std::function<void()>> handlers;
    auto add = [&](const QString &text, bool enabled, std::function<void()> handler,
                   const QKeySequence &shortcut = QKeySequence()) {
        QAction *action = menu.addAction(text);
        action->setEnabled(enabled);
        if (!shortcut.isEmpty())
            action->setShortcut(shortcut);
        handlers.insert(action, std::move(handler));
    };
    add(tr("New File"), true, [this] { newFile(); });
    add(tr("New Folder"), true, [this] { newFolder(); });
    menu.addSeparator();
    add(tr("Open"), onRow && !targetIsFolder, [this, target] { emit fileActivated(target); });
    add(tr("Open Externally"), onRow && !remote, [this, target] { openExternally(target); });
    add(tr("Reveal in %1").arg(DesktopWords::fileManager()), hasTarget && !remote, [this, target] { revealInOs(target); });
    const QString terminalDir = targetIsFolder ? target : fileBackendParent(target);
    add(tr("Open in Integrated Terminal"), hasTarget, [this, terminalDir] { emit openTerminalHereRequested(terminalDir); });
    menu.addSeparator();
    add(tr("Cut"), onRow && !targetIsRoot, [this] { copySelected(true); }, QKeySequence::Cut);
    add(tr("Copy"), onRow && !targetIsRoot, [this] { copySelected(false); }, QKeySequence::Copy);
    add(tr("Paste"), canPaste, [this] { pasteIntoTarget(); }, QKeySequence::Paste);
    add(tr("Duplicate"), onRow && !targetIsRoot, [this] { duplicateSelected(); });
    menu.addSeparator();
    add(tr("Copy Path"), onRow || hasTarget, [this, onRow, hasTarget, target] {
        if (onRow || !hasTarget)
            copyPathSelected(false);
        else
            QApplication::clipboard()->setText(QDir::toNativeSeparators(target));
    });
    add(tr("Copy Relative Path"), onRow || hasTarget, [this] { copyPathSelected(true); });
    menu.addSeparator();
    add(tr("Rename"), single && onRow && !targetIsRoot, [this] { renameCurrent(); }, QKeySequence(Qt::Key_F2));
    add(tr("Delete"), onRow && !targetIsRoot, [this] { deleteSelected(false); }, QKeySequence::Delete);
    menu.addSeparator();
    add(tr("Add @file to Agent"), onRow && !targetIsFolder, [this, target] { emit attachFileToChatRequested(target); });
    add(tr("Add to .gitignore"), !remote && onRow && !targetIsRoot, [this] { addSelectedToGitignore(); });

    QAction *chosen = menu.exec(m_tree->viewport()->mapToGlobal(pos));
    if (chosen && handlers.contains(chosen))
        handlers.value(chosen)();
}
