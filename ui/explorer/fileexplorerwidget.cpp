// The explorer's view: the header buttons, the empty state with the recent
// folders, the name filter, the tree and its keys. The file operations the
// tree offers are in fileexplorerwidget_actions.cpp.

#include "ui/explorer/fileexplorerwidget.h"

#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/git/gitservice.h"
#include "core/settings/appsettings.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshsessionservice.h"
#include "core/workspace/filetreewalk.h"
#include "core/workspace/workspaceservice.h"
#include "core/workspace/ifilebackend.h"
#include "ui/explorer/explorerfilemodel.h"
#include "ui/explorer/glyphbutton.h"
#include "ui/theme/localemanager.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace {

// A walk starts once typing pauses; it stops at this many matches.
constexpr int kFilterWalkDelayMs = 150;
constexpr int kFilterMaxMatches = 500;
// These two bound a walk that finds few matches: without them a rare name would be sought through
// a tree of any size, as the match limit would not be reached.
constexpr int kFilterWalkMaxFiles = 200000;
constexpr int kFilterWalkMaxDirectories = 40000;

// File names read left to right in every language.
class ExplorerNameDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant &value, const QLocale &locale) const override
    {
        // Only the painted text passes through here. The base class fills the rename field from
        // the edit role, so what leftToRight does to the text does not reach the name being
        // edited.
        return LocaleManager::leftToRight(QStyledItemDelegate::displayText(value, locale));
    }

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
        // Named so the sheets give it the slim padding of a row, not a form field's.
        editor->setObjectName(QStringLiteral("explorerRenameEdit"));
        return editor;
    }

    // A refused rename opens the field again on the name as it was typed.
    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        auto *field = qobject_cast<QLineEdit *>(editor);
        // Null, not empty, means that no retry is waiting, so a refused text that is empty but not
        // null still counts as one.
        if (field && !retryText.isNull()) {
            // Taken and cleared in one step, so the next ordinary rename starts from the model's
            // name and not from an old refused one.
            field->setText(std::exchange(retryText, QString()));
            field->selectAll();
            return;
        }
        QStyledItemDelegate::setEditorData(editor, index);
    }

    // Hands the refused text from the renameRefused handler to setEditorData. It is mutable
    // because the delegate's editor methods are const.
    mutable QString retryText;

    // The row's height, from the name to the row's far end, so that a long
    // name has room as it is typed.
    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The base class places the field beside the icon; only the edges changed below differ
        // from that. With a viewport 240 wide and a field ending at 120, the right edge becomes
        // max(120, 237) = 237. In a right-to-left layout the left edge moves to 2 instead. A field
        // that already reaches further keeps its edge.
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

// The buttons take no focus, so a click on one leaves the keyboard focus in the tree or the field
// that had it. The parent owns the button.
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

} // namespace

// With no services the panel still stands: connectServices skips each service that is null, and
// refreshFromWorkspace treats a missing workspace as no open folder.
FileExplorerWidget::FileExplorerWidget(QWidget *parent)
    : FileExplorerWidget(UiServices{}, parent)
{
}

FileExplorerWidget::FileExplorerWidget(const UiServices &services, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
{
    setObjectName(QStringLiteral("fileExplorer"));
    // The order matters. The service connections and the texts use the widgets, the model and the
    // proxy made here, and retranslateUi comes last because it also loads the first state: a
    // workspace already open is shown without waiting for a workspaceChanged signal.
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
    // The stretch stays last in this layout: ensureRecentList later puts its list right after the
    // title and so above the stretch.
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
    // Lets eventFilter see Escape in this field; Return arrives through returnPressed instead.
    m_createEdit->installEventFilter(this);
    createLayout->addWidget(m_createLabel);
    createLayout->addWidget(m_createEdit);
    m_createBar->hide();

    m_model = new ExplorerFileModel(this);
    m_model->setFileOperations(m_services.fileOperations);
    // The tree shows the proxy, not the model. Indexes from the tree must go through mapToSource
    // before the model can use them, and the model's through mapFromSource before the tree can; a
    // row the proxy hides maps to an invalid index.
    m_proxy = new ExplorerFilterProxy(this);
    m_proxy->setSourceModel(m_model);
    m_tree = new ExplorerTreeView(this);
    m_tree->setObjectName(QStringLiteral("fileExplorerTree"));
    m_tree->setModel(m_proxy);
    // setItemDelegate takes no ownership, so the tree is made the parent. The handler below keeps
    // a plain pointer to the delegate, which therefore has to live as long as this widget receives
    // signals.
    auto *nameDelegate = new ExplorerNameDelegate(m_tree);
    m_tree->setItemDelegate(nameDelegate);
    connect(m_model, &ExplorerFileModel::renameRefused, this,
            [this, nameDelegate](const QString &path, const QString &typed, const QString &reason) {
                // After the field has closed: the reason first, then the field
                // again with what was typed, to be put right or left with Escape.
                QTimer::singleShot(0, this, [this, nameDelegate, path, typed, reason] {
                    showOpError(tr("Rename"), reason);
                    // Looked up by path at this point, since an index kept from before the delay
                    // could be stale. If the row is gone or filtered out, the message is all the
                    // user gets.
                    const QModelIndex index = m_proxy->mapFromSource(m_model->indexForPath(path));
                    if (!index.isValid())
                        return;
                    m_tree->setCurrentIndex(index);
                    // Set before edit(), because opening the field calls setEditorData at once.
                    nameDelegate->retryText = typed;
                    m_tree->edit(index);
                    // Normally setEditorData has already taken the text. If no field opened, this
                    // keeps it from turning up in the next rename, perhaps of another file.
                    nameDelegate->retryText = QString();
                });
            });
    m_tree->setDragEnabled(true);
    m_tree->setAcceptDrops(true);
    m_tree->viewport()->setAcceptDrops(true);
    m_tree->setDropIndicatorShown(true);
    m_tree->setDragDropMode(QAbstractItemView::DragDrop);
    m_tree->setDefaultDropAction(Qt::MoveAction);
    m_tree->setHeaderHidden(true);
    m_tree->setAnimated(true);
    m_tree->setIndentation(12);
    // Lets the view measure one row and use that height for the others, which keeps large folders
    // quick; it holds only while all rows are equally high.
    m_tree->setUniformRowHeights(true);
    // onDoubleClicked toggles folders itself. With the view's own handling on as well, a folder
    // would open and close again in one double click.
    m_tree->setExpandsOnDoubleClick(false);
    // No click or key opens the rename field by itself; an explicit edit(index), as in the handler
    // above, still does.
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_tree->setFocusPolicy(Qt::StrongFocus);
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    // All the tree's keys are handled in eventFilter, including the ShortcutOverride events that
    // come before the key presses.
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
        if (!m_proxy->filterText().isEmpty())
            applyNameFilter(m_filterEdit->text());
    });
    m_filterTimer = new QTimer(this);
    m_filterTimer->setObjectName(QStringLiteral("explorerFilterTimer"));
    m_filterTimer->setSingleShot(true);
    m_filterTimer->setInterval(kFilterWalkDelayMs);
    // The timer is restarted by applyNameFilter, so findFilterMatches runs once for a burst of
    // typing.
    connect(m_filterTimer, &QTimer::timeout, this, &FileExplorerWidget::findFilterMatches);
    // The clear button's icon is looked up in the icon themes on disk, which
    // costs the window's start several milliseconds; it only shows over text,
    // so it is made with the first text.
    connect(m_filterEdit, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (!text.isEmpty())
            m_filterEdit->setClearButtonEnabled(true);
    });
    // Also runs when Escape or the clear button empties the field, which is how the filter is
    // taken off again.
    connect(m_filterEdit, &QLineEdit::textChanged, this, &FileExplorerWidget::applyNameFilter);
    connect(m_createEdit, &QLineEdit::returnPressed, this, &FileExplorerWidget::commitCreate);
    connect(m_tree, &QTreeView::doubleClicked, this, &FileExplorerWidget::onDoubleClicked);
    connect(m_tree, &QWidget::customContextMenuRequested, this, &FileExplorerWidget::onCustomContextMenu);
    // Folders are listed piece by piece, so a path deep in the tree may need several of these
    // signals. Each one retries the filter matches and the reveal that are still waiting.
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
    // The pointer stays null until there is something to list, so code that only wants to hide or
    // empty the list must test it, as refreshRecent does.
    if (m_recentList)
        return m_recentList;
    m_recentList = new QListWidget(m_emptyState);
    m_recentList->setObjectName(QStringLiteral("recentList"));
    m_recentList->setMaximumHeight(180);
    // The cast relies on buildUi giving the empty state a QVBoxLayout.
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
            // The cut or copied paths belong to the workspace being left, so they are dropped at
            // once. The view follows on the next turn of the event loop, after the other receivers
            // of this signal have been called.
            clearClipboard();
            QTimer::singleShot(0, this, &FileExplorerWidget::refreshFromWorkspace);
        });
    }
    if (AppSettings *settings = m_services.settings)
        connect(settings, &AppSettings::recentWorkspacesChanged, this, &FileExplorerWidget::refreshRecent);
    if (SshSessionService *ssh = m_services.sshSessions) {
        // The connection decides whether local folders are offered, so the texts and the recent
        // list are both rebuilt, even after a failed attempt.
        auto follow = [this] {
            updateFolderChrome();
            refreshRecent();
        };
        connect(ssh, &SshSessionService::connectFinished, this, follow);
        connect(ssh, &SshSessionService::disconnected, this, follow);
    }
    if (GitService *git = m_services.git) {
        // Brings later changes of the git state; the state at the time a folder is opened is
        // fetched by refreshFromWorkspace.
        connect(git, &GitService::snapshotChanged, this, [this](const GitSnapshot &snapshot) {
            m_proxy->setGitSnapshot(snapshot);
        });
    }
}

// Can be called again for a change of language. Texts that depend on the state, such as the hint,
// the folder buttons and the banner, are not set here but by the three calls at the end.
void FileExplorerWidget::retranslateUi()
{
    m_titleLabel->setText(tr("Explorer"));
    // The tree is read by the panel's title.
    m_tree->setAccessibleName(m_titleLabel->text());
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

// Empty while no folder is open; callers test for that instead of asking the workspace again.
QString FileExplorerWidget::workspaceRoot() const
{
    return m_services.workspace && m_services.workspace->isOpen() ? m_services.workspace->root() : QString();
}

QString FileExplorerWidget::workspaceUri() const
{
    if (!m_services.workspace || !m_services.workspace->isOpen())
        return {};
    const QString uri = m_services.workspace->handle().uri();
    // A workspace whose handle gives no URI is identified by its root path.
    return uri.isEmpty() ? m_services.workspace->root() : uri;
}

// No workspace service or no backend counts as local.
bool FileExplorerWidget::workspaceIsRemote() const
{
    IFileBackend *backend = m_services.workspace ? m_services.workspace->fileBackend() : nullptr;
    return backend && backend->isRemote();
}

bool FileExplorerWidget::preferRemoteFolderUi() const
{
    if (m_services.sshSessions && m_services.sshSessions->isConnected())
        return true;
    // An open SSH folder keeps the remote texts even after the connection drops, so a lost
    // connection does not bring the local folders back into the recent list.
    WorkspaceService *workspace = m_services.workspace;
    return workspace && workspace->isOpen() && workspace->handle().isSsh();
}

QString FileExplorerWidget::sshHostDisplay() const
{
    if (!m_services.sshSessions)
        return tr("SSH host");
    const SshHostConfig host = m_services.sshSessions->currentHost();
    // An alias of nothing but spaces counts as none. The authority comes next, and the general
    // words last, so the hint has some name to show.
    if (!host.alias.trimmed().isEmpty())
        return host.alias;
    const QString authority = SshConfig::connectAuthority(host);
    return authority.isEmpty() ? tr("SSH host") : authority;
}

void FileExplorerWidget::refreshFromWorkspace()
{
    const bool open = m_services.workspace && m_services.workspace->isOpen();
    updateFolderChrome();
    // Done before the early return, so that closing a folder also hides the tree and brings back
    // the empty state.
    updateLayoutMode(open);
    if (!open) {
        m_model->setRootPath(QString());
        m_tree->setRootIndex({});
        return;
    }
    applyHiddenFilter();
    // The URI and the backend go in before the root path, so that the model already has the new
    // workspace's backend when its root is set.
    m_model->setWorkspaceUri(workspaceUri());
    m_model->setBackend(m_services.workspace->sharedFileBackend());
    // The root is set only if it differs or the tree has no valid root index. A repeated call for
    // the same folder, such as after a change of language, thus does not set it again. setRootPath
    // returns an index of the model, which the tree needs mapped to the proxy.
    if (m_model->rootPath() != m_services.workspace->root() || !m_tree->rootIndex().isValid())
        m_tree->setRootIndex(m_proxy->mapFromSource(m_model->setRootPath(m_services.workspace->root())));
    if (m_services.git)
        m_proxy->setGitSnapshot(m_services.git->snapshot());
}

void FileExplorerWidget::refreshTree()
{
    const QString root = m_model->rootPath();
    // With no root in the model there is nothing to list again, so the whole binding to the
    // workspace is redone.
    if (root.isEmpty()) {
        refreshFromWorkspace();
        return;
    }
    // The root goes to empty and back, so that the model is given a changed path and not the one
    // it already holds.
    m_model->setRootPath(QString());
    m_tree->setRootIndex(m_proxy->mapFromSource(m_model->setRootPath(root)));
}

void FileExplorerWidget::updateLayoutMode(bool hasWorkspace)
{
    m_emptyState->setVisible(!hasWorkspace);
    m_folderBar->setVisible(hasWorkspace);
    // The field sits in a row of its own with margins, which would leave a gap if only the field
    // were hidden. The test keeps a field placed directly in the panel from hiding the whole
    // panel.
    if (m_filterEdit->parentWidget() != this)
        m_filterEdit->parentWidget()->setVisible(hasWorkspace);
    m_filterEdit->setVisible(hasWorkspace);
    m_tree->setVisible(hasWorkspace);
    m_tree->setEnabled(hasWorkspace);
    // The header buttons stay in view without a folder but cannot be clicked.
    for (QToolButton *button : {m_newFileButton, m_newFolderButton, m_refreshButton, m_collapseButton, m_showHiddenButton})
        button->setEnabled(hasWorkspace);
    // A create bar left open would still refer to a folder of the workspace that has closed.
    if (!hasWorkspace) {
        cancelCreate();
        m_clipboardBanner->hide();
    }
}

void FileExplorerWidget::updateFolderChrome()
{
    const bool remote = preferRemoteFolderUi();
    m_changeFolderButton->setText(tr("Open…"));
    // The texts of the empty state and of the buttons are set whether or not a folder is open; the
    // folder's name and tooltip below need an open workspace.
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
    // A root without a name of its own is shown by its whole path, so the bar is not left blank.
    m_folderTitle->setText(shownName(name.isEmpty() ? root : name));
    // For an SSH folder the tooltip has two lines, the path and then the host. Both values go into
    // one arg() call, which replaces them in a single pass: a path that itself contains %2 is not
    // filled in with the authority.
    m_folderTitle->setToolTip(handle.isSsh() ? QStringLiteral("%1\nSSH · %2").arg(handle.displayPath(), handle.authority)
                                             : root);
}

void FileExplorerWidget::refreshRecent()
{
    QStringList recent = m_services.settings ? m_services.settings->recentWorkspaces() : QStringList();
    // While the remote view applies, entries that are not SSH are left out. Of two local folders
    // and one remote, only the remote one is listed; without a connection or an open SSH folder
    // all three are.
    if (preferRemoteFolderUi())
        recent.removeIf([](const QString &entry) { return !WorkspaceHandle::parse(entry).isSsh(); });
    if (recent.isEmpty()) {
        m_recentTitle->hide();
        // A list never made is not built just to be hidden.
        if (m_recentList) {
            m_recentList->clear();
            m_recentList->hide();
        }
        return;
    }
    // From here on m_recentList is not null, which the rest of the method relies on.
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
        // This is the value openRecentFolderRequested sends: the full URI for a valid handle, so
        // that a remote folder keeps its host, or else the entry as it was stored.
        item->setData(Qt::UserRole, handle.isValid() ? handle.uri() : entry);
    }
    const bool any = m_recentList->count() > 0;
    m_recentTitle->setVisible(any);
    m_recentList->setVisible(any);
}

void FileExplorerWidget::applyHiddenFilter()
{
    m_proxy->setShowHidden(m_showHidden);
}

void FileExplorerWidget::applyNameFilter(const QString &text)
{
    // Rows already listed are filtered at once; the walk started by the timer only adds matches
    // from folders not yet listed.
    m_proxy->setFilterText(text.trimmed());
    // A walk already running is not stopped. Its result carries the old number and is thrown away
    // when it arrives.
    ++m_filterGeneration;
    // Matches still waiting belong to the old text and would open folders for it.
    m_filterPending.clear();
    // The proxy's text is already trimmed, so a field holding only spaces starts no walk. start()
    // on a running timer begins the delay anew: keys at 0 and 100 ms lead to one walk at 250 ms.
    if (m_proxy->filterText().isEmpty())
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
    const QString needle = m_proxy->filterText();
    if (!backend || root.isEmpty() || needle.isEmpty())
        return;
    // The walk runs on another thread, so it gets copies of what it needs and does not read the
    // widget's members.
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
            // Only names are compared, so the walk need not find out file sizes.
            options.sizes = false;
            FileTreeWalk::walkEach(guarded.get(), root, nullptr, options, [&](FileTreeWalk::Entry &entry) {
                // Only the last part of the path counts: for src/ui/main.cpp the name is main.cpp,
                // so "main" finds it and "ui" does not.
                const QString name = entry.relativePath.section(QLatin1Char('/'), -1);
                if (name.contains(needle, Qt::CaseInsensitive))
                    found.append(entry.absolutePath);
                // Returning false ends the walk. The 500th match makes 500 < 500 false, so the
                // list holds at most 500 paths.
                return found.size() < kFilterMaxMatches;
            });
            return found;
        },
        [this, generation, root](const QStringList &found) {
            // The number catches a changed filter. The root is compared as well, because opening
            // another folder does not raise the number.
            if (generation != m_filterGeneration || root != m_model->rootPath())
                return;
            m_filterPending = found;
            loadFilterMatches();
        });
}

// Runs once with the walk's result and again after each folder that loads, while matches are
// waiting. Paths the model can already show have their folders opened; the others stay for the
// next round.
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
        // The climb stops at the first folder already opened here, since those above it were
        // opened with it. After src/ui/a.cpp has opened ui and src, src/ui/b.cpp stops at ui
        // straight away. A match the proxy hides has no valid parent, so nothing is opened for it.
        for (QModelIndex up = index.parent(); up.isValid() && !opened.contains(up); up = up.parent()) {
            opened.insert(up);
            m_tree->expand(up);
        }
    }
    // Once this is empty, directoryLoaded no longer calls here until another walk brings matches.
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
    // Without an open folder, or with the panel itself hidden, the focus stays where it is.
    if (m_tree->isVisible())
        m_tree->setFocus(Qt::OtherFocusReason);
}

bool FileExplorerWidget::treeHasFocus() const
{
    // The filter and create fields count as part of the tree.
    return m_tree->hasFocus() || m_filterEdit->hasFocus() || m_createEdit->hasFocus();
}

QString FileExplorerWidget::pathForIndex(const QModelIndex &viewIndex) const
{
    // An invalid index, as the view gives for the empty space below the rows, stands for the
    // workspace's root.
    if (!viewIndex.isValid())
        return workspaceRoot();
    return m_model->filePath(m_proxy->mapToSource(viewIndex));
}

QModelIndex FileExplorerWidget::viewIndexForPath(const QString &path) const
{
    // An invalid result can mean that the folder is not listed yet, that the path is not in the
    // model, or that the proxy hides it. Unlike selectAndReveal, this does not remember the path
    // for later.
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
    // Asking for column 0 gives one index per selected row, however many columns the row has.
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
    // Goes by the selection and not by the tree's current row. With several rows selected it is
    // the last one in the selection's order, which need not be the lowest on screen.
    return paths.isEmpty() ? workspaceRoot() : paths.last();
}

QString FileExplorerWidget::targetDirectory() const
{
    QString path = currentPath();
    if (path.isEmpty())
        path = workspaceRoot();
    // A folder stands for itself and a file for the folder around it: /w/src gives /w/src, and so
    // does /w/src/main.cpp. The result is empty only when there is no path at all to start from.
    if (path.isEmpty() || m_model->isDirPath(path))
        return path;
    return fileBackendParent(path);
}

void FileExplorerWidget::selectAndReveal(const QString &path)
{
    // An empty path cancels a reveal that is still waiting.
    if (path.isEmpty()) {
        m_pendingReveal.clear();
        return;
    }
    if (!m_model->ensurePath(path) || !m_model->indexForPath(path).isValid()) {
        // Only one path can wait, so a later request replaces an earlier one. directoryLoaded
        // calls this method again until the path can be found.
        m_pendingReveal = path;
        return;
    }
    // Cleared before the folders are expanded, so that a folder loading because of it does not
    // start the same reveal again.
    m_pendingReveal.clear();
    const QModelIndex index = m_proxy->mapFromSource(m_model->indexForPath(path));
    // The path is listed but hidden by a filter. The request ends here and is not taken up again
    // when the filter is cleared.
    if (!index.isValid())
        return;
    for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
        m_tree->expand(up);
    m_tree->setCurrentIndex(index);
    m_tree->scrollTo(index, QAbstractItemView::PositionAtCenter);
}

// Serves the Return and Enter keys as well as the mouse.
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
        // AltGr is reported as Ctrl+Alt on Windows, so combinations with Alt are left out;
        // otherwise typing a character with AltGr could count as one of these keys.
        const bool ctrl = mods.testFlag(Qt::ControlModifier) && !mods.testFlag(Qt::AltModifier);
        const int k = key->key();
        const bool ctrlKey = ctrl && (k == Qt::Key_C || k == Qt::Key_X || k == Qt::Key_V || k == Qt::Key_D
                                      || k == Qt::Key_N);
        // Shift is not tested, so Shift+Delete is claimed too and reaches deleteSelected as a
        // permanent delete.
        const bool plainKey = !mods.testFlag(Qt::ControlModifier) && (k == Qt::Key_F2 || k == Qt::Key_Delete);
        if (ctrlKey || plainKey) {
            // Accepting the override makes Qt send the key as an ordinary key press instead of
            // triggering a shortcut. That press comes back through this filter and is carried out
            // below, so a key added there that clashes with a window shortcut has to be added here
            // too.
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
        // Other keys go on to the field as usual.
        return false;
    }
    if (watched != m_tree)
        return QWidget::eventFilter(watched, event);
    const bool ctrl = key->modifiers().testFlag(Qt::ControlModifier);
    const bool shift = key->modifiers().testFlag(Qt::ShiftModifier);
    // The keys of this first switch act whether or not Ctrl is held; the letters further down need
    // it.
    switch (key->key()) {
    // Each press undoes one thing: first the create bar, then the cut or copied files, then the
    // filter text. With all three present it takes three presses, and a fourth is passed on to the
    // tree.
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
        // Swallowed even without a current row, so the view does not act on the key as well.
        return true;
    default:
        break;
    }
    // Plain letters go on to the tree, where the view uses them to jump to a name.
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
