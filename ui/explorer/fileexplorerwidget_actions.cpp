// The explorer's file operations: the create bar, rename, delete,
// duplicate, the cut/copy clipboard and paste, drops onto the tree, copied
// paths, .gitignore and the context menu that offers them all.

#include "ui/explorer/fileexplorerwidget.h"

#include "ui/chrome/revealinos.h"

#include "core/app/asyncwork.h"
#include "core/app/desktopwords.h"
#include "core/app/filebackendpaths.h"
#include "core/git/gitservice.h"
#include "core/workspace/fileoperationsservice.h"
#include "core/workspace/workspaceservice.h"
#include "core/workspace/ifilebackend.h"
#include "ui/explorer/explorerfilemodel.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>

namespace {

// Handed to the file operations service with each create, delete, duplicate, copy and move.
// importLocal writes through the backend directly and passes no such tag.
const QString kUi = QStringLiteral("ui");

// A free name beside the others: "name copy.ext", then "name copy 2.ext", ...
QString freeDestination(IFileBackend *backend, const QString &directory, const QString &name)
{
    // The wanted name is tried first, so the word "copy" only appears on a clash.
    QString candidate = fileBackendJoin(directory, name);
    if (!backend->exists(candidate))
        return candidate;
    // The last dot splits the name, but only past the first character: "a.tar.gz" becomes "a.tar
    // copy.gz", while ".env" has its dot at 0 and becomes ".env copy". Folder names are split the
    // same way.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    candidate = fileBackendJoin(directory, base + QStringLiteral(" copy") + extension);
    // Numbers start at 2 because the plain "copy" counts as the first. The answer holds only for
    // the moment of the check, as nothing reserves the name.
    for (int n = 2; backend->exists(candidate); ++n)
        candidate = fileBackendJoin(directory, base + QStringLiteral(" copy %1").arg(n) + extension);
    return candidate;
}

// Copies a file or folder of this machine, named by another program, into
// the workspace: read with the local file system, links never followed,
// every destination checked by the workspace's gate.
FileOpResult importLocal(WorkspaceService *workspace, const QString &source, const QString &destination)
{
    // Calls itself for each entry of a folder, so every level passes the same checks again. The
    // first failure ends the whole copy and is returned unchanged; entries written before it stay
    // in place.
    IFileBackend *backend = workspace ? workspace->fileBackend() : nullptr;
    if (!backend)
        return FileOpResult::fail(QStringLiteral("no_backend"), FileExplorerWidget::tr("No workspace is open."));
    const QFileInfo info(source);
    // The link test is needed besides the other two because isFile() and isDir() look at what a
    // link points to. A missing source, a device or a socket is neither file nor folder and is
    // refused as well.
    if (info.isSymLink() || (!info.isFile() && !info.isDir()))
        return FileOpResult::fail(QStringLiteral("unsupported_source"),
                                  FileExplorerWidget::tr("Only regular files and folders can be copied in: %1").arg(source));
    // From here on the path returned by the gate is used, not the one passed in, so what was
    // checked is what gets written.
    const PathResolveResult target = workspace->resolvePath(destination, PathAccess::Write);
    if (!target.ok)
        return FileOpResult::fail(target.code, target.message);
    if (info.isFile()) {
        QFile file(source);
        if (!file.open(QIODevice::ReadOnly))
            return FileOpResult::fail(QStringLiteral("read_failed"), file.errorString());
        // The free name was picked before this ran and may be taken since, so the write asks for a
        // new file, not an overwrite. The source is read whole into memory.
        const FileIoResult written = backend->write(target.absolutePath, file.readAll(), IFileBackend::WriteMode::ExclusiveNew);
        if (!written.ok)
            return FileOpResult::fail(written.code, written.message);
    } else {
        const FileIoResult made = backend->mkdir(target.absolutePath, false);
        if (!made.ok)
            return FileOpResult::fail(made.code, made.message);
        // QDir leaves hidden entries out unless asked, and a copied project would lose its dot
        // files. On Unix the System flag also lists sockets and pipes, which reach the source
        // check above and end the copy with an error.
        const QFileInfoList entries =
            QDir(source).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            // A link inside a folder is passed over silently, while a link given as the source
            // itself is an error.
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

// The handler stands in for the yes/no box in ask() and returns true for yes. An empty function
// brings the box back.
void FileExplorerWidget::setQuestionHandler(std::function<bool(const QString &, const QString &)> handler)
{
    m_question = std::move(handler);
}

// The counterpart for showOpError(): with an empty function the message box is used again.
void FileExplorerWidget::setWarningHandler(std::function<void(const QString &, const QString &)> handler)
{
    m_warning = std::move(handler);
}

// Reached from runFileOp when an operation fails, and directly from checks that refuse before any
// operation starts.
void FileExplorerWidget::showOpError(const QString &title, const QString &text)
{
    if (m_warning) {
        m_warning(title, text);
        return;
    }
    // The box is modal and runs its own event loop, so other events, such as the end of a remote
    // operation, can be handled before this returns.
    QMessageBox::warning(this, title, text, QMessageBox::Ok);
}

bool FileExplorerWidget::ask(const QString &title, const QString &text)
{
    if (m_question)
        return m_question(title, text);
    // No is the default button, and closing the box counts as no too, since only Yes compares
    // equal.
    return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        == QMessageBox::Yes;
}

// Common path of create, delete, duplicate, move and copy: runs work, then shows the error under
// title or hands the result to done. In a local workspace both have happened when this returns; in
// a remote one they may come later. Callers therefore must not expect a result after the call, and
// their functions must hold copies of what they use.
void FileExplorerWidget::runFileOp(const QString &title, std::function<FileOpResult()> work,
                                   std::function<void(const FileOpResult &)> done)
{
    if (!work)
        return;
    // done may be empty, as it is for delete and drops; a success then has no further effect here
    // and only a failure is shown.
    auto finish = [this, title, done](const FileOpResult &result) {
        if (!result.ok)
            showOpError(title, result.message);
        else if (done)
            done(result);
    };
    // Waiting for a host on the UI thread would freeze the window, so remote work goes to
    // AsyncWork. Such work must not touch widgets; finish is the part that does.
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

// Fixes the kind and the folder at this moment. commitCreate reads both members later, so a change
// of selection while the name is typed does not move the new entry elsewhere.
void FileExplorerWidget::beginCreate(CreateKind kind)
{
    if (workspaceRoot().isEmpty())
        return;
    cancelCreate();
    // With a filter still set, the target folder or the new entry might not show in the tree.
    m_filterEdit->clear();
    m_createKind = kind;
    m_createDir = targetDirectory();
    QString display = shownName(fileBackendName(m_createDir));
    // When the path yields no name to show, as a file system root may, the full path stands in so
    // the label still says where.
    if (display.isEmpty())
        display = m_createDir;
    m_createLabel->setText(kind == CreateKind::Folder ? tr("New folder in %1").arg(display)
                                                      : tr("New file in %1").arg(display));
    m_createEdit->setText(kind == CreateKind::Folder ? tr("New Folder") : QStringLiteral("untitled"));
    m_createBar->show();
    m_createEdit->setFocus(Qt::OtherFocusReason);
    // The suggested name is selected whole, so the first key typed replaces it.
    m_createEdit->selectAll();
    // Opening the folder lets the new entry be seen in its place. A folder without a row in the
    // view gives an invalid index and is left alone.
    const QModelIndex folder = viewIndexForPath(m_createDir);
    if (folder.isValid())
        m_tree->expand(folder);
}

// Takes up the state left by beginCreate. The bar closes only on success: after a refused name or
// a failed operation it stays open with the typed text, ready to be corrected.
void FileExplorerWidget::commitCreate()
{
    // The name as typed: blanks at its ends are part of it; blanks alone name nothing.
    const QString name = m_createEdit->text();
    // Both separators are refused on every platform, because a name such as "a/b" would point to
    // another folder than the one in the label.
    if (name.trimmed().isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) {
        showOpError(tr("New File"), tr("Enter a valid name without path separators."));
        return;
    }
    FileOperationsService *ops = m_services.fileOperations;
    if (!ops || m_createDir.isEmpty())
        return;
    // Target and kind are copied before the start, as a remote operation ends later, when another
    // create may have changed the members.
    const QString target = fileBackendJoin(m_createDir, name);
    const bool folder = m_createKind == CreateKind::Folder;
    runFileOp(
        folder ? tr("New Folder") : tr("New File"),
        [ops, target, folder] { return folder ? ops->createDirectory(target, kUi) : ops->createFile(target, kUi); },
        [this, folder](const FileOpResult &result) {
            cancelCreate();
            // The path comes from the result, not from the request. A new file is opened as well,
            // a folder only selected.
            selectAndReveal(result.absolutePath);
            if (!folder)
                emit fileActivated(result.absolutePath);
        });
}

// Emptying the folder also disarms commitCreate, which does nothing without one. Calling this with
// no create under way is fine, and beginCreate does so.
void FileExplorerWidget::cancelCreate()
{
    m_createBar->hide();
    m_createDir.clear();
}

// Only opens the inline editor; the typed name then goes through the model. The root is left out
// because the other paths in the tree are built on it.
void FileExplorerWidget::renameCurrent()
{
    const QModelIndex current = m_tree->currentIndex();
    if (!current.isValid() || filePathsEqual(pathForIndex(current), workspaceRoot()))
        return;
    m_tree->edit(current);
}

// Asks once for the whole selection, then starts one operation for each path. A failure is
// reported by itself and does not keep the remaining paths from being tried.
void FileExplorerWidget::deleteSelected(bool permanent)
{
    const QStringList paths = selectedPaths();
    FileOperationsService *ops = m_services.fileOperations;
    if (paths.isEmpty() || !ops)
        return;
    QString text;
    if (paths.size() == 1) {
        const QString name = shownName(fileBackendName(paths.first()));
        // Name and trash word go in through one arg() call. With two calls, a file named "100%2"
        // would have its own %2 filled in by the second.
        text = permanent ? tr("Permanently delete “%1”? This cannot be undone.").arg(name)
                         : tr("Move “%1” to the %2?").arg(name, DesktopWords::trash());
    } else {
        text = permanent ? tr("Permanently delete %1 items? This cannot be undone.").arg(paths.size())
                         : tr("Move %1 items to the %2?").arg(paths.size()).arg(DesktopWords::trash());
    }
    if (!ask(permanent ? tr("Delete Permanently") : tr("Delete"), text))
        return;
    // The paths were read before the question, so what is deleted is what the text spoke of, even
    // if the selection changed meanwhile.
    for (const QString &path : paths)
        runFileOp(tr("Delete"), [ops, path, permanent] { return ops->removePath(path, permanent, kUi); }, {});
}

// The service picks the name of each copy and reports it in destAbsolutePath, which is how the new
// row is found.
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

// An empty selection leaves an earlier cut or copy as it was.
void FileExplorerWidget::copySelected(bool cut)
{
    const QStringList paths = selectedPaths();
    if (!paths.isEmpty())
        setClipboard(paths, cut);
}

// Keeps two clipboards in step: the members, which paste looks at first, and the system clipboard,
// which other programs can read. Only the members record a cut; paths taken back from the system
// clipboard are pasted as copies.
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
    // The clipboard takes ownership of mime here, so it must not be deleted or changed afterwards.
    QApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    // A copy passes an empty list, which also takes the mark off entries cut earlier.
    m_proxy->setCutPaths(cut ? paths : QStringList());
    updateClipboardBanner();
}

// Members, cut marks and banner describe one state and are reset together. The system clipboard is
// not touched.
void FileExplorerWidget::clearClipboard()
{
    m_clipboardPaths.clear();
    m_clipboardCut = false;
    m_proxy->setCutPaths({});
    updateClipboardBanner();
}

// Works out the banner from the members alone, so it has to run after each change to them.
void FileExplorerWidget::updateClipboardBanner()
{
    if (m_clipboardPaths.isEmpty()) {
        m_clipboardBanner->hide();
        return;
    }
    const QString verb = m_clipboardCut ? tr("Cut") : tr("Copied");
    // A single entry is named, as in "Cut notes.txt", while several are counted, as in "Copied 3
    // items".
    m_clipboardBanner->setText(m_clipboardPaths.size() == 1
                                   ? tr("%1 %2 — Ctrl+V to paste · Esc to clear")
                                         .arg(verb, shownName(fileBackendName(m_clipboardPaths.first())))
                                   : tr("%1 %2 items — Ctrl+V to paste · Esc to clear")
                                         .arg(verb)
                                         .arg(m_clipboardPaths.size()));
    m_clipboardBanner->show();
}

// Tries three sources in turn: the explorer's own list, workspace paths on the system clipboard,
// then file URLs. The first that has something is used. Only the explorer's own list can lead to a
// move.
void FileExplorerWidget::pasteIntoTarget()
{
    FileOperationsService *ops = m_services.fileOperations;
    if (!m_clipboardPaths.isEmpty()) {
        if (!ops)
            return;
        const QString target = targetDirectory();
        const bool cut = m_clipboardCut;
        for (const QString &path : m_clipboardPaths) {
            // Pasting /w/a.txt into /w/docs asks for /w/docs/a.txt. A name already taken there is
            // left to the KeepBoth policy.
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
        // One paste uses up a cut, while a copy can be pasted again. The list is cleared once the
        // moves are started, without waiting for remote ones.
        if (cut)
            clearClipboard();
        return;
    }
    const QMimeData *mime = QApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!mime)
        return;
    // Looked at before the URLs, because for a remote workspace setClipboard stores these paths
    // and no URLs.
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
    // Web links and other URLs that name no local file are skipped; if none is left, nothing
    // happens.
    for (const QUrl &url : mime->urls()) {
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    if (!paths.isEmpty())
        handleDrop(paths, targetDirectory(), true);
}

// Shared end of tree drops and of pastes from the system clipboard. Entries of the workspace go
// through the operations service. Entries from outside a local workspace are imported, which
// copies them even when copy is false, so their source stays where it is.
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
        // cleanPath folds ".." before the comparison: "/w/../x" begins like a path in /w but lies
        // outside it. The root is compared separately so that it is not taken for an outside
        // folder.
        if (!workspaceIsRemote() && !root.isEmpty() && !filePathInsideRoot(QDir::cleanPath(path), root)
            && !filePathsEqual(QDir::cleanPath(path), root)) {
            WorkspaceService *workspace = m_services.workspace;
            IFileBackend *backend = workspace->fileBackend();
            if (!backend)
                continue;
            // importLocal picks no other name itself, so a free one is found first. Local
            // operations finish before the loop goes on: two dropped files called a.txt end up as
            // "a.txt" and "a copy.txt".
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

// Returns false only when the drop carries neither explorer paths nor URLs. True means it was
// dealt with, which includes being refused with a message.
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
    // A drop on a file goes into the folder that holds it. A target that stays empty is passed on,
    // and handleDrop ignores it.
    QString target = pathForIndex(m_tree->indexAt(event->position().toPoint()));
    if (!target.isEmpty() && !m_model->isDirPath(target))
        target = fileBackendParent(target);
    // One sign is enough for a copy: the Ctrl key, the proposed action or the action set on the
    // event. Without one, entries of the workspace are moved.
    const bool copy = event->modifiers().testFlag(Qt::ControlModifier) || event->proposedAction() == Qt::CopyAction
        || event->dropAction() == Qt::CopyAction;
    handleDrop(paths, target, copy);
    event->acceptProposedAction();
    return true;
}

// Puts one path on each line. With root /w, the file /w/src/a.cpp gives src/a.cpp when relative;
// without a root the full path is used anyway.
void FileExplorerWidget::copyPathSelected(bool relative)
{
    const QStringList paths = selectedPaths();
    if (paths.isEmpty())
        return;
    const QString root = workspaceRoot();
    // Separators follow the machine that owns the path: forward slashes for a host, native ones
    // here, which means backslashes on Windows.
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

// Makes one call for each selected entry, with its path relative to the workspace root. Without a
// root or a git service it does nothing.
void FileExplorerWidget::addSelectedToGitignore()
{
    const QString root = workspaceRoot();
    if (root.isEmpty() || !m_services.git)
        return;
    for (const QString &path : selectedPaths())
        m_services.git->ignorePath(fileBackendRelative(root, path));
}

// Opens the path with the system's default program. A remote path is refused, as it would be
// looked up on this machine.
void FileExplorerWidget::openExternally(const QString &path)
{
    if (path.isEmpty() || workspaceIsRemote())
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// The leading :: in the call below reaches the free function of the same name; the plain name
// would find this method first.
void FileExplorerWidget::revealInOs(const QString &path)
{
    if (path.isEmpty() || workspaceIsRemote())
        return;
    ::revealInOs(path, m_model->isDirPath(path));
}

// Builds the menu from a snapshot of row, selection and clipboard, runs it, then calls the handler
// of the chosen action. Handlers that capture target act on that one path, while those calling a
// "Selected" method act on the whole selection.
void FileExplorerWidget::onCustomContextMenu(const QPoint &pos)
{
    const QModelIndex index = m_tree->indexAt(pos);
    // A right click on an unselected row selects it first. On a row that is already selected
    // nothing changes, so the menu still applies to the full selection.
    if (index.isValid() && !m_tree->selectionModel()->isSelected(index))
        m_tree->setCurrentIndex(index);
    const QStringList selected = selectedPaths();
    const QString root = workspaceRoot();
    const bool onRow = !selected.isEmpty() && index.isValid();
    // The clicked row comes first, then the first selected entry, then the root, which is the
    // target after a click on empty space with nothing selected.
    const QString target = index.isValid() ? pathForIndex(index) : (selected.isEmpty() ? root : selected.first());
    const bool targetIsFolder = m_model->isDirPath(target);
    // Turns off cut, copy, duplicate, rename, delete and ignore when the target is the workspace
    // folder itself.
    const bool targetIsRoot = filePathsEqual(target, root);
    const bool single = selected.size() == 1;
    const bool remote = workspaceIsRemote();
    const bool hasTarget = !target.isEmpty();
    const QMimeData *systemClipboard = QApplication::clipboard()->mimeData(QClipboard::Clipboard);
    const bool canPaste = !m_clipboardPaths.isEmpty() || (systemClipboard && systemClipboard->hasUrls());

    QMenu menu(this);
    menu.setObjectName(QStringLiteral("explorerContextMenu"));
    // Maps each action to its work. No action is connected to a slot; the work starts only after
    // the menu has closed.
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
    // A folder opens the terminal in itself, a file in its parent: /w/src/a.cpp gives /w/src.
    const QString terminalDir = targetIsFolder ? target : fileBackendParent(target);
    add(tr("Open in Integrated Terminal"), hasTarget, [this, terminalDir] { emit openTerminalHereRequested(terminalDir); });
    menu.addSeparator();
    add(tr("Cut"), onRow && !targetIsRoot, [this] { copySelected(true); }, QKeySequence::Cut);
    add(tr("Copy"), onRow && !targetIsRoot, [this] { copySelected(false); }, QKeySequence::Copy);
    add(tr("Paste"), canPaste, [this] { pasteIntoTarget(); }, QKeySequence::Paste);
    add(tr("Duplicate"), onRow && !targetIsRoot, [this] { duplicateSelected(); });
    menu.addSeparator();
    // Without a clicked row the selection may be empty, so the path of target is copied instead.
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

    // The position is relative to the viewport, but exec() wants screen coordinates. It blocks
    // until the menu closes and returns null when nothing was chosen.
    QAction *chosen = menu.exec(m_tree->viewport()->mapToGlobal(pos));
    if (chosen && handlers.contains(chosen))
        handlers.value(chosen)();
}
