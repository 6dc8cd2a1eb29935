// The page kinds other than agents and terminals: files, canvases, diffs,
// links, the browser, settings, welcome and about; and the operations that
// drive open file pages from outside.
#include "ui/editor/editorarea.h"

#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/browser/browserautomation.h"
#include "core/events/eventbus.h"
#include "core/tools/toolresult.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"
#include "ui/browser/browserpanel.h"
#include "ui/browser/canvaspanel.h"
#include "ui/chrome/activityicons.h"
#include "ui/editor/codeeditorview.h"
#include "ui/editor/diffeditorwidget.h"
#include "ui/editor/editortabbar.h"
#include "ui/editor/editortabwidget.h"
#include "ui/editor/fileeditorwidget.h"
#include "ui/settings/aboutpage.h"
#include "ui/settings/settingspage.h"
#include "ui/theme/brandpalette.h"
#include "ui/window/welcomepage.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QThreadPool>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Navigations and locks reach the browser one at a time, in the order asked:
// two in flight at once could leave the tab on the earlier page.
QThreadPool *browserQueue()
{
    // The static local is built on the first call and then shared by browserNavigate and
    // browserLock. The application object is its parent, so the pool lives until the application
    // goes.
    static QThreadPool *const pool = [] {
        auto *queue = new QThreadPool(QCoreApplication::instance());
        // One thread makes the pool a plain queue: a job starts only after the one before it has
        // returned.
        queue->setMaxThreadCount(1);
        return queue;
    }();
    return pool;
}
bool isCanvasPath(const QString &path)
{
    // The whole double suffix has to match, in upper or lower case: "Board.CANVAS.tsx" is a
    // canvas, "board.tsx" is an ordinary source file.
    return path.endsWith(QLatin1String(".canvas.tsx"), Qt::CaseInsensitive);
}

// Only web pages go to the system; a file: or desktop-entry URL taken from a
// repository's remote could otherwise run or open something local.
bool isWebUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}
} // namespace

// Opens a path as a canvas or as a text page, after checking that it names a regular file. Where
// the check is made depends on the path: on disk for a plain local name, through the backend for a
// local name with raw bytes, and not here at all for a remote one. A path that fails the check is
// dropped without a message.
void EditorArea::openFile(const QString &path)
{
    const QFileInfo info(path);
    // A remote workspace's files are not on this disk; the page's own load
    // through the backend reports a missing file. QFileInfo would look up
    // another name for one that is not UTF-8: the backend goes by its bytes.
    IFileBackend *backend = m_services.workspace ? m_services.workspace->fileBackend() : nullptr;
    const bool byBytes = backend && nameHoldsRawBytes(path);
    // isFile() is asked as well as exists(), so a local folder does not get a file page.
    if (!isRemoteWorkspace() && !byBytes && (!info.exists() || !info.isFile()))
        return;
    // The backend is asked here only for a local workspace; a remote file is left to the page's
    // load, so opening does not wait for a stat from another machine.
    if (byBytes && !backend->isRemote() && !backend->stat(path).isFile)
        return;
    // For a plain local path the check on disk has already turned an empty string away. This line
    // stops it for a remote workspace, where nothing has been looked up yet.
    if (path.isEmpty())
        return;
    const QString absolute = info.absoluteFilePath();
    if (isCanvasPath(absolute)) {
        openCanvas(absolute);
        return;
    }
    openFileNoCanvasRule(absolute);
}

// Opens the text of a file whatever its suffix. The canvas panel's edit request comes straight
// here, because openFile would send a .canvas.tsx path back to the canvas it came from.
void EditorArea::openFileNoCanvasRule(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // The page id is made from the absolute path, so a relative and an absolute spelling of the
    // same file lead to one tab. The factory captures the path by value.
    focusOrCreate(filePageId(absolute), QFileInfo(absolute).fileName(),
                  [this, absolute] { return makeFilePage(absolute); });
}

// Builds the text page and passes its signals on, so that listeners connect to the area once and
// not to every page.
QWidget *EditorArea::makeFilePage(const QString &absolutePath)
{
    auto *page = new FileEditorWidget(absolutePath, m_services, this);
    // The page id is read when the signal arrives, not captured here: retargetOpenFile changes the
    // property on a rename, and an id captured now would then name a tab that no longer exists.
    connect(page, &FileEditorWidget::dirtyChanged, this,
            [this, page](bool dirty) { setTabDirty(page->property("pageId").toString(), dirty); });
    connect(page, &FileEditorWidget::documentTextChanged, this, &EditorArea::fileContentChanged);
    connect(page, &FileEditorWidget::navigateRequested, this, &EditorArea::navigateRequested);
    // The page's signal carries only the path; the text is added here for the listeners of
    // fileSaved.
    connect(page, &FileEditorWidget::saved, this,
            [this, page](const QString &path) { emit fileSaved(path, page->documentText()); });
    connect(page, &FileEditorWidget::contentReady, this, &EditorArea::fileOpened);
    connect(page, &FileEditorWidget::cursorLineChanged, this, &EditorArea::currentFileCursorChanged);
    return page;
}

// Walks every tab of every group and compares absolute paths, returning the first file page that
// matches or null. A canvas showing the same file is not found, since the cast accepts only text
// pages.
FileEditorWidget *EditorArea::findFilePage(const QString &path) const
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QList<EditorTabWidget *> groups = allGroups();
    for (EditorTabWidget *group : groups) {
        for (int i = 0; i < group->count(); ++i) {
            auto *editor = qobject_cast<FileEditorWidget *>(group->widget(i));
            // The page's own path is compared, not its page id, and both sides are made absolute
            // first, so the caller may pass a relative path.
            if (editor && QFileInfo(editor->path()).absoluteFilePath() == absolute)
                return editor;
        }
    }
    return nullptr;
}

// Lists the absolute paths of the text pages with unsaved edits. Unsaved settings and other page
// kinds are not included.
QStringList EditorArea::unsavedFilePaths() const
{
    QStringList paths;
    for (EditorTabWidget *group : allGroups()) {
        for (int i = 0; i < group->count(); ++i) {
            auto *editor = qobject_cast<FileEditorWidget *>(group->widget(i));
            if (editor && editor->isDirty())
                paths.append(QFileInfo(editor->path()).absoluteFilePath());
        }
    }
    return paths;
}

// openFile does not report what it did, so the page is looked up afterwards. If no text page is
// found, for instance because the path was refused, the jump is dropped.
void EditorArea::openFileAt(const QString &path, int line, int column)
{
    openFile(path);
    if (FileEditorWidget *editor = findFilePage(path))
        editor->gotoLine(line, column);
}

void EditorArea::focusFilePage(const QString &path)
{
    if (FileEditorWidget *editor = findFilePage(path))
        editor->view()->setFocus(Qt::OtherFocusReason);
}

// Opens the canvas tab for a path, or brings it forward, and then reloads it.
void EditorArea::openCanvas(const QString &path)
{
    const QFileInfo info(path);
    const bool exists = info.exists() && info.isFile();
    // A file that is missing on this disk still gets a page if its name has the canvas suffix,
    // which lets canvases of a remote workspace through. A file that does exist is accepted under
    // any name.
    if (!exists && !isCanvasPath(path))
        return;
    const QString canvasPath = exists ? info.absoluteFilePath() : path;
    // completeBaseName drops only the last suffix: "board.canvas.tsx" gives the title "Canvas ·
    // board.canvas". A name such as ".tsx" leaves nothing, and the full file name is used instead.
    const QString base = QFileInfo(canvasPath).completeBaseName();
    const QString title = tr("Canvas · %1").arg(base.isEmpty() ? QFileInfo(canvasPath).fileName() : base);
    focusOrCreate(QStringLiteral("canvas:") + canvasPath, title, [this, canvasPath] {
        auto *panel = new CanvasPanel(canvasPath, this);
        connect(panel, &CanvasPanel::liveBrowserRequested, this,
                [this](const QString &url) { openBrowser(url, QString()); });
        connect(panel, &CanvasPanel::editSourceRequested, this, [this](const QString &source) {
            const QFileInfo sourceInfo(source);
            // A remote source cannot be checked on this disk, so it is passed on as it is; a local
            // one has to be a regular file.
            if (isRemoteWorkspace() || (sourceInfo.exists() && sourceInfo.isFile()))
                openFileNoCanvasRule(source);
        });
        return panel;
    });
    // The page wanted is expected to be the current one by now. The path is compared before the
    // reload so that some other canvas in front is left alone; the second comparison covers a
    // missing file, whose path was kept as it was given.
    auto *panel = qobject_cast<CanvasPanel *>(currentLoc().widget());
    if (panel && (panel->path() == canvasPath || panel->path() == QFileInfo(canvasPath).absoluteFilePath()))
        panel->reload();
}

// Shows a diff in the tab that belongs to its document id. If that tab is open, its content is
// replaced and it comes forward; otherwise a page is made and its accept, reject, stage, unstage
// and discard requests are passed on through the area's own signals.
void EditorArea::openDiff(const DiffDocument &document)
{
    const QString pageId = diffPageId(document.id);
    QString title = document.title;
    // A document without a title is named after its file, with the absolute path used when the
    // shorter one is empty.
    if (title.isEmpty())
        title = QFileInfo(document.path.isEmpty() ? document.absolutePath : document.path).fileName();
    const TabLoc loc = locatePage(pageId);
    if (auto *existing = qobject_cast<DiffEditorWidget *>(loc.widget())) {
        existing->setDocument(document);
        setActiveGroup(loc.group);
        loc.group->setCurrentIndex(loc.index);
        return;
    }
    // The document is captured by value, so the factory does not depend on how long the caller's
    // reference lasts.
    focusOrCreate(pageId, title, [this, document] {
        auto *page = new DiffEditorWidget(this);
        page->setDocument(document);
        connect(page, &DiffEditorWidget::acceptRequested, this, &EditorArea::diffAcceptRequested);
        connect(page, &DiffEditorWidget::rejectRequested, this, &EditorArea::diffRejectRequested);
        connect(page, &DiffEditorWidget::stageRequested, this, &EditorArea::diffStageRequested);
        connect(page, &DiffEditorWidget::unstageRequested, this, &EditorArea::diffUnstageRequested);
        connect(page, &DiffEditorWidget::discardRequested, this, &EditorArea::diffDiscardRequested);
        connect(page, &DiffEditorWidget::openFileRequested, this, [this](const QString &path) { openFile(path); });
        return page;
    });
    // The tab exists only after focusOrCreate, so it is looked up again to receive its icon and
    // title.
    const TabLoc added = locatePage(pageId);
    if (added.valid()) {
        added.group->setTabIcon(added.index, ActivityIcons::iconFor(AppSettings::Activity::SourceControl,
                                                                    BrandPalette::current().textSecondary, 14));
        added.group->setTabText(added.index, title);
        refreshTabTitle(added.group, added.index);
    }
}

// Replaces the document in the tab that shows previousId, without bringing the tab forward.
// Nothing happens if that diff is not open. The id may change on the way, and the tab then takes
// over the new one.
void EditorArea::updateDiff(const QString &previousId, const DiffDocument &document)
{
    const TabLoc loc = locatePage(diffPageId(previousId));
    auto *page = qobject_cast<DiffEditorWidget *>(loc.widget());
    if (!page)
        return;
    const QString pageId = diffPageId(document.id);
    if (previousId != document.id) {
        // The file's other diff is open already: that tab shows it, this one goes.
        if (auto *other = qobject_cast<DiffEditorWidget *>(locatePage(pageId).widget())) {
            other->setDocument(document);
            closeTabAt(loc);
            return;
        }
        // The page is found by this property. With the old id left in place, a later openDiff or
        // closeDiff for the new document would miss this tab.
        page->setProperty("pageId", pageId);
    }
    page->setDocument(document);
}

// Goes through the usual close, so diffClosed is emitted just as when the user closes the tab.
void EditorArea::closeDiff(const QString &id)
{
    const TabLoc loc = locatePage(diffPageId(id));
    if (loc.valid())
        onTabCloseRequested(loc.group, loc.index);
}

// Shows a link in an editor tab of its own, from which the user can send it to the system browser.
// Links that are not http or https are shown as plain text and cannot be opened from here.
void EditorArea::openExternalUrl(const QString &text)
{
    const QUrl url = QUrl::fromUserInput(text);
    if (!url.isValid())
        return;
    const QString urlText = url.toString();
    const QString host = url.host(QUrl::FullyDecoded);
    // The id uses the completed URL, so both spellings of one address share a tab. A URL without a
    // host, such as a mailto: one, gets the title "Link".
    focusOrCreate(QStringLiteral("url:") + urlText, host.isEmpty() ? tr("Link") : host, [this, url, urlText] {
        auto *page = new QWidget(this);
        page->setObjectName(QStringLiteral("urlPreviewPage"));
        auto *layout = new QVBoxLayout(page);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(10);
        auto *title = new QLabel(tr("Pull request"), page);
        title->setObjectName(QStringLiteral("chatPageTitle"));
        layout->addWidget(title);
        const bool web = isWebUrl(url);
        auto *link = new QLabel(page);
        link->setObjectName(QStringLiteral("urlPreviewLink"));
        link->setWordWrap(true);
        if (web) {
            link->setTextFormat(Qt::RichText);
            // Escaping keeps quotes and angle brackets in the URL from ending the href or adding
            // markup of their own.
            link->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(urlText.toHtmlEscaped()));
            link->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
            // Handed over by hand so that only the page's own web URL leaves.
            connect(link, &QLabel::linkActivated, page, [url] {
                if (isWebUrl(url))
                    QDesktopServices::openUrl(url);
            });
        } else {
            // Plain text format shows any markup in the URL as characters, where the label's
            // automatic detection might render it.
            link->setTextFormat(Qt::PlainText);
            link->setText(urlText);
            link->setTextInteractionFlags(Qt::TextSelectableByMouse);
        }
        layout->addWidget(link);
        auto *open = new QPushButton(tr("Open in browser"), page);
        open->setObjectName(QStringLiteral("ghostButton"));
        open->setCursor(Qt::PointingHandCursor);
        open->setEnabled(web);
        connect(open, &QPushButton::clicked, page, [url] {
            // The button is disabled for other schemes already; the test is repeated here so that
            // the rule also holds where the URL leaves the application.
            if (isWebUrl(url))
                QDesktopServices::openUrl(url);
        });
        layout->addWidget(open, 0, Qt::AlignLeft);
        auto *note = new QTextBrowser(page);
        note->setFrameShape(QFrame::NoFrame);
        note->setOpenExternalLinks(false);
        // Keeps the note's text in place: a link in it would neither be followed inside the page
        // nor be sent outside.
        note->setOpenLinks(false);
        note->setHtml(tr("<p>This link opens in an editor tab because <b>PR Link Destination</b> is set to editor. "
                         "Use the button above if you want the system browser instead.</p>"));
        layout->addWidget(note, 1);
        return page;
    });
}

// There is one browser tab, under a fixed page id. An empty url or viewId means "leave as it is",
// so openBrowser(QString(), QString()) just brings up the page.
void EditorArea::openBrowser(const QString &url, const QString &viewId)
{
    focusOrCreate(QStringLiteral("browser:main"), tr("Browser"), [this] {
        auto *panel = new BrowserPanel(this);
        connect(panel, &BrowserPanel::navigateRequested, this,
                [this, panel](const QString &typed) { browserNavigate(panel, typed); });
        connect(panel, &BrowserPanel::lockToggled, this,
                [this, panel](bool locked) { browserLock(panel, locked); });
        return panel;
    });
    if (auto *panel = qobject_cast<BrowserPanel *>(currentLoc().widget())) {
        if (!viewId.isEmpty())
            panel->setViewId(viewId);
        if (!url.isEmpty())
            panel->setUrl(url);
    }
}

// Turns a relative screenshot path into one below the workspace root: "shots/a.png" under "/w"
// becomes "/w/shots/a.png". An absolute path, or any path while there is no root, comes back
// unchanged.
QString EditorArea::resolveShot(const QString &path) const
{
    const QString root = m_services.workspace ? m_services.workspace->root() : QString();
    if (!path.isEmpty() && QFileInfo(path).isRelative() && !root.isEmpty())
        return QDir(root).filePath(path);
    return path;
}

// Sends typed text to the browser and fills the panel when the answer arrives. The request is
// built here and copied to the pool thread; the panel itself is touched only in the result
// handler.
void EditorArea::browserNavigate(BrowserPanel *panel, const QString &typed)
{
    const QString trimmed = typed.trimmed();
    if (trimmed.isEmpty())
        return;
    const QUrl parsed = QUrl::fromUserInput(trimmed);
    // Text that does not parse as a URL is sent as typed, so the browser's own error reaches the
    // user through showNavigationError.
    const QString target = parsed.isValid() ? parsed.toString() : trimmed;
    QJsonObject args{{QStringLiteral("url"), target}, {QStringLiteral("take_screenshot_afterwards"), true}};
    // Without a view id the key is left out altogether; the answer then brings the id that later
    // calls use.
    if (!panel->viewId().isEmpty())
        args.insert(QStringLiteral("viewId"), panel->viewId());
    // A page load can take a minute: the browser answers on a pool thread and
    // only the latest navigation's answer reaches the panel.
    const quint64 generation = ++m_browserNavigation;
    // Counts the navigations still waiting for an answer, including those a newer one has
    // replaced.
    ++m_browserBusy;
    // The tab may be closed while the page loads; the guarded pointer then reads as null.
    QPointer<BrowserPanel> guard(panel);
    AsyncWork::runOn<ToolResult>(
        browserQueue(), panel,
        [args] {
            BrowserAutomation::setEnabled(true);
            return BrowserAutomation::instance()->invoke(QStringLiteral("browser_navigate"), args);
        },
        [this, guard, generation, target](const ToolResult &result) {
            // Counted down before the checks below, so an answer that is thrown away still lowers
            // the number.
            --m_browserBusy;
            // Suppose navigation 4 is followed by 5 before it answers. When 4 comes back,
            // m_browserNavigation is 5 and the answer is dropped; the answer of 5 matches and is
            // shown.
            if (!guard || generation != m_browserNavigation)
                return;
            if (!result.ok) {
                guard->showNavigationError(target, result.errorMessage);
                return;
            }
            guard->setViewId(result.data.value(QStringLiteral("viewId")).toVariant().toString());
            guard->setUrl(target);
            const QString shot = result.data.value(QStringLiteral("screenshot"))
                                     .toObject()
                                     .value(QStringLiteral("path"))
                                     .toVariant()
                                     .toString();
            // Without a new screenshot the path set earlier stays.
            if (!shot.isEmpty())
                guard->setScreenshotPath(resolveShot(shot));
        });
}

// Asks the browser to lock or unlock its view. The job shares the queue with the navigations, so a
// lock asked for during a page load waits until the load is done.
void EditorArea::browserLock(BrowserPanel *panel, bool locked)
{
    QJsonObject args{{QStringLiteral("action"), locked ? QStringLiteral("lock") : QStringLiteral("unlock")}};
    if (!panel->viewId().isEmpty())
        args.insert(QStringLiteral("viewId"), panel->viewId());
    AsyncWork::runOn<bool>(
        browserQueue(), panel,
        [args] { return BrowserAutomation::instance()->invoke(QStringLiteral("browser_lock"), args).ok; },
        [](const bool &) {});
}

// Brings browser events to the Browser page. A reveal opens the page or brings it forward, and a
// refused download opens it only if it is not there yet. Screenshots and locks update a page that
// is already open and do not create one.
void EditorArea::onBusEvent(const BusEvent &event)
{
    const QJsonObject &payload = event.payload;
    // Going through a variant lets a numeric value, such as a view id, arrive as text; a missing
    // key gives an empty string.
    auto text = [&payload](const char *key) { return payload.value(QLatin1String(key)).toVariant().toString(); };
    if (event.type == QLatin1String("browser.reveal")) {
        openBrowser(text("url"), text("viewId"));
        return;
    }
    if (event.type == QLatin1String("browser.download_refused")) {
        // The Browser page lists refused downloads for the user's word.
        if (!locatePage(QStringLiteral("browser:main")).valid())
            openBrowser(QString(), QString());
        return;
    }
    const bool shot = event.type == QLatin1String("browser.screenshot");
    const bool lock = event.type == QLatin1String("browser.lock");
    if (!shot && !lock)
        return;
    auto *panel = qobject_cast<BrowserPanel *>(locatePage(QStringLiteral("browser:main")).widget());
    if (!panel)
        return;
    // An event without a view id keeps the one the panel has.
    if (!text("viewId").isEmpty())
        panel->setViewId(text("viewId"));
    if (shot) {
        panel->setScreenshotPath(resolveShot(text("path")));
        panel->setUrl(text("url"));
    } else {
        // An event without the "locked" value counts as unlocked.
        panel->setLocked(payload.value(QStringLiteral("locked")).toBool(false));
    }
}

// Opens or focuses the settings tab, then moves to the section. The section is applied outside the
// factory so that it also works when the tab was open already.
void EditorArea::openSettings(const QString &section)
{
    focusOrCreate(QStringLiteral("settings"), tr("Settings"), [this] {
        auto *page = new SettingsPage(m_services, this);
        // Kept so that applyAuthToPages can reach the page; closeTabAt sets it back to null when
        // the tab goes.
        m_settingsPage = page;
        connect(page, &SettingsPage::signInRequested, this, &EditorArea::signInRequested);
        connect(page, &SettingsPage::signOutRequested, this, &EditorArea::signOutRequested);
        connect(page, &SettingsPage::dirtyChanged, this,
                [this](bool dirty) { setTabDirty(QStringLiteral("settings"), dirty); });
        connect(page, &SettingsPage::openFileRequested, this, [this](const QString &path) { openFile(path); });
        return page;
    });
    // A page made just now has missed earlier setLoggedIn calls, so it gets the remembered account
    // here.
    applyAuthToPages();
    if (!section.isEmpty() && m_settingsPage)
        m_settingsPage->showSection(section);
}

void EditorArea::openWelcome()
{
    focusOrCreate(QStringLiteral("welcome"), tr("Welcome"), [this] {
        auto *page = new WelcomePage(m_services, this);
        m_welcomePage = page;
        connect(page, &WelcomePage::signInRequested, this, &EditorArea::signInRequested);
        connect(page, &WelcomePage::registerRequested, this, &EditorArea::registerRequested);
        connect(page, &WelcomePage::openSettingsRequested, this, &EditorArea::openSettingsRequested);
        connect(page, &WelcomePage::signOutRequested, this, &EditorArea::signOutRequested);
        connect(page, &WelcomePage::openChatRequested, this, &EditorArea::openChatRequested);
        connect(page, &WelcomePage::openFolderRequested, this, &EditorArea::openFolderRequested);
        connect(page, &WelcomePage::openRecentFolderRequested, this, &EditorArea::openRecentFolderRequested);
        return page;
    });
    // As with settings, a new page has to be told the current login state.
    applyAuthToPages();
}

void EditorArea::openAbout()
{
    focusOrCreate(QStringLiteral("about"), tr("About"), [this] {
        auto *page = new AboutPage(m_services, this);
        m_aboutPage = page;
        return page;
    });
}

void EditorArea::reloadFileIfOpenClean(const QString &path)
{
    if (QFileInfo(path).absoluteFilePath().isEmpty())
        return;
    if (FileEditorWidget *editor = findFilePage(path))
        editor->reloadIfClean();
}

void EditorArea::forceReloadFileIfOpen(const QString &path)
{
    if (QFileInfo(path).absoluteFilePath().isEmpty())
        return;
    if (FileEditorWidget *editor = findFilePage(path))
        editor->forceReload();
}

// Tells an open page that its text has reached the file. The serial is the one pageEditSerial gave
// for the answered text, so the page can tell edits made since then from those that were written.
void EditorArea::fileWrittenBack(const QString &path, quint64 editSerialAtAnswer)
{
    if (QFileInfo(path).absoluteFilePath().isEmpty())
        return;
    if (FileEditorWidget *editor = findFilePage(path))
        editor->writtenBack(editSerialAtAnswer);
}

// Gives the page's edit counter for a later fileWrittenBack. The answer is 0 if no text page shows
// the path.
quint64 EditorArea::pageEditSerial(const QString &path) const
{
    if (QFileInfo(path).absoluteFilePath().isEmpty())
        return 0;
    const FileEditorWidget *editor = findFilePage(path);
    return editor ? editor->editSerial() : 0;
}

// Diagnostics for a file without an open text page are dropped.
void EditorArea::applyDiagnostics(const QString &path, const QList<LspDiagnostic> &diagnostics)
{
    if (FileEditorWidget *editor = findFilePage(path))
        editor->setDiagnostics(diagnostics);
}

// Closes the pages of a file, or of everything below a folder, without asking. These tabs do not
// go onto the closed-tab stack, so reopenClosedTab does not bring them back.
void EditorArea::closeFileIfOpen(const QString &path)
{
    if (path.isEmpty())
        return;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // The trailing slash keeps neighbours apart: "/w/src" matches "/w/src/a.cpp" but not
    // "/w/src2/a.cpp".
    const QString prefix = absolute.endsWith(QLatin1Char('/')) ? absolute : absolute + QLatin1Char('/');
    QStringList closed;
    const QList<EditorTabWidget *> groups = allGroups();
    for (EditorTabWidget *group : groups) {
        // Runs backwards so that removing a tab does not shift the ones still to be visited.
        for (int i = group->count() - 1; i >= 0; --i) {
            auto *editor = qobject_cast<FileEditorWidget *>(group->widget(i));
            if (!editor)
                continue;
            const QString own = QFileInfo(editor->path()).absoluteFilePath();
            // Paths are compared exactly, as the file system does; a page
            // with unsaved edits stays open so that they can be saved again.
            if ((own != absolute && !own.startsWith(prefix)) || editor->isDirty())
                continue;
            group->removeTab(i);
            editor->deleteLater();
            closed << own;
        }
    }
    // The signals wait until the walk is over, so a listener that opens or closes tabs cannot
    // disturb the loops above.
    for (const QString &own : std::as_const(closed))
        emit fileClosed(own);
    if (!closed.isEmpty())
        ensureWelcomeIfEmpty();
}

// Closes every text page at or below the given roots, in two passes: first the unsaved pages are
// settled, then all are closed. Returns false if the user or a failed save stopped it.
bool EditorArea::closeFilesUnder(const QStringList &roots)
{
    auto under = [&roots](const QString &path) {
        const QString clean = QDir::cleanPath(path);
        for (const QString &root : roots) {
            const QString r = QDir::cleanPath(root);
            // A slash is added only where it is missing, so the root "/" still matches everything
            // below it, while "/w/lib" does not match "/w/lib2".
            if (!r.isEmpty() && (clean == r || clean.startsWith(r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/'))))
                return true;
        }
        return false;
    };
    // Page ids are collected, not positions, because the indexes move as tabs close.
    QStringList pageIds;
    for (EditorTabWidget *group : allGroups()) {
        for (int i = 0; i < group->count(); ++i) {
            auto *editor = qobject_cast<FileEditorWidget *>(group->widget(i));
            if (editor && under(editor->path()))
                pageIds << pageIdAt({group, i});
        }
    }
    // The unsaved pages are settled first: a save that fails or is refused
    // leaves every page open, and the user where they were.
    for (const QString &pageId : std::as_const(pageIds)) {
        const TabLoc loc = locatePage(pageId);
        auto *editor = qobject_cast<FileEditorWidget *>(loc.widget());
        if (!editor || !editor->isDirty())
            continue;
        // The tab is brought forward first so that the user sees which file the question is about.
        setActiveGroup(loc.group);
        loc.group->setCurrentIndex(loc.index);
        if (!editor->maybeSave()) {
            m_answeredPages.clear();
            return false;
        }
        // A page whose edits the user chose to discard may still be dirty. Noting it here keeps
        // closeTabAt from asking a second time.
        m_answeredPages.append(editor);
    }
    bool closed = true;
    for (const QString &pageId : std::as_const(pageIds)) {
        // Each question may let events run: the tab is looked up again.
        const TabLoc loc = locatePage(pageId);
        // A tab that has gone in the meantime counts as closed.
        if (loc.valid() && !closeTabAt(loc)) {
            closed = false;
            break;
        }
    }
    // The answers hold for this one call; if they stayed, a later close could skip the question
    // for new edits.
    m_answeredPages.clear();
    return closed;
}

// Moves an open page to its file's new path without closing it, so the tab keeps its place. Only
// the page of exactly oldPath is moved; nothing happens when that file is not open.
void EditorArea::retargetOpenFile(const QString &oldPath, const QString &newPath)
{
    if (oldPath.isEmpty() || newPath.isEmpty())
        return;
    const QString from = QFileInfo(oldPath).absoluteFilePath();
    const QString to = QFileInfo(newPath).absoluteFilePath();
    if (from == to)
        return;
    const TabLoc loc = locatePage(filePageId(from));
    auto *editor = qobject_cast<FileEditorWidget *>(loc.widget());
    if (!editor)
        return;
    editor->retargetPath(to);
    // The id has to follow the path: otherwise opening the new path would not find this tab and
    // would make a second page for the same file.
    editor->setProperty("pageId", filePageId(to));
    loc.group->setTabText(loc.index, shownName(QFileInfo(to).fileName()));
    loc.group->setTabToolTip(loc.index, shownName(to));
    refreshTabTitle(loc.group, loc.index);
    emit currentFileChanged(currentFilePath());
}

// Returns false when the current tab is not a text page, as well as when the save fails.
bool EditorArea::saveCurrentFile()
{
    auto *editor = qobject_cast<FileEditorWidget *>(currentLoc().widget());
    return editor ? editor->save() : false;
}

// The account is stored as well as passed on, because the welcome and settings pages may be opened
// later and then read it through applyAuthToPages.
void EditorArea::setLoggedIn(bool loggedIn, const QString &name, const QString &email)
{
    m_loggedIn = loggedIn;
    m_userName = name;
    m_userEmail = email;
    applyAuthToPages();
}

// Either page may be closed, in which case its pointer is null and it is skipped.
void EditorArea::applyAuthToPages()
{
    if (m_welcomePage)
        m_welcomePage->setLoggedIn(m_loggedIn, m_userName);
    if (m_settingsPage)
        m_settingsPage->setAccountInfo(m_loggedIn, m_userName, m_userEmail);
}
