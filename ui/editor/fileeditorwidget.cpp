/*
 * Shows one file in a text view and loads and saves it in the background. A load brings bytes and
 * a stamp of the file's state, decodes them, splits them into lines and fills the view; a save
 * joins the view's lines with the remembered breaks and refuses if the file has changed since,
 * unless told to overwrite. Generation counters drop answers that a newer request has overtaken,
 * and m_suppress keeps text set by code from counting as an edit. Text that cannot be edited
 * faithfully is read-only. The current line, diagnostics and pending changes are painted in one
 * pass.
 */
#include "ui/editor/fileeditorwidget.h"

#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/context/skillsprovider.h"
#include "core/events/eventbus.h"
#include "core/lsp/lspmanager.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"
#include "core/text/workspacetext.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/openfilewatcher.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"
#include "ui/editor/codeeditorview.h"
#include "ui/editor/codesyntaxhighlighter.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QCheckBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include "core/app/environmentproxy.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextLayout>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace {

// The explicit length gives exactly the three bytes of the mark, without a terminator.
const QByteArray kUtf8Bom("\xEF\xBB\xBF", 3);

// The text a read-only page shows for `lines`: every line over the editable
// length cut into pieces, each its own block. `firstBlocks` gets the first
// block of each line. `pieceLength` gives the length of the piece of a line
// that starts at a place; a cut never parts a surrogate pair.
QString inPieces(const QStringList &lines, QList<int> *firstBlocks,
                 const std::function<qsizetype(const QString &, qsizetype)> &pieceLength)
{
    QString shown;
    qsizetype total = 0;
    // An estimate for one allocation: each line's text, its line break, and one more break for
    // each further piece.
    for (const QString &line : lines)
        total += line.size() + 1 + line.size() / FileEditorWidget::kLinePieceLength;
    shown.reserve(total);
    firstBlocks->reserve(lines.size());
    int block = 0;
    for (const QString &line : lines) {
        // The list doubles as the "not the first line" test, so it has to be empty when passed in.
        if (!firstBlocks->isEmpty())
            shown += QLatin1Char('\n');
        // For a short line, a long one cut into three pieces and another short one, the list
        // becomes 0, 1, 4: the pieces take blocks 1 to 3.
        firstBlocks->append(block++);
        if (line.size() <= FileEditorWidget::kMaxEditableLineLength) {
            shown += line;
            continue;
        }
        qsizetype from = 0;
        while (from < line.size()) {
            qsizetype length = std::clamp<qsizetype>(pieceLength(line, from), 1, line.size() - from);
            if (from + length < line.size() && line.at(from + length - 1).isHighSurrogate())
                --length;
            if (from > 0) {
                shown += QLatin1Char('\n');
                ++block;
            }
            shown += QStringView(line).mid(from, length);
            from += length;
        }
    }
    return shown;
}

// The slash added to the root keeps siblings out: with root /w/app, /w/app/x.cpp is inside and
// /w/app2/x.cpp is not. The root itself counts as inside, and an empty root contains nothing.
bool isUnderRoot(const QString &path, const QString &root)
{
    if (root.isEmpty())
        return false;
    const QString cleanRoot = QDir::cleanPath(root);
    const QString cleanPath = QDir::cleanPath(path);
    return cleanPath == cleanRoot || cleanPath.startsWith(cleanRoot + QLatin1Char('/'));
}

// Sorts bytes into too large, binary or usable. A single NUL byte makes the content binary; a size
// of exactly kMaxEditableBytes is still accepted. Only the usable case carries data, and the stamp
// is left for the caller to fill in.
FileEditorWidget::LoadResult checkedBytes(QByteArray bytes)
{
    FileEditorWidget::LoadResult r;
    if (bytes.size() > FileEditorWidget::kMaxEditableBytes)
        r.tooLarge = true;
    else if (bytes.contains('\0'))
        r.binary = true;
    else {
        r.ok = true;
        r.data = std::move(bytes);
    }
    return r;
}

FileEditorWidget::LoadResult readLocalSkillFile(const QString &path)
{
    FileEditorWidget::LoadResult r;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        r.missing = true;
        return r;
    }
    // Taken before the bytes are read. If the file changes during the read, the stamp is the older
    // one, so a later comparison sees a difference instead of missing the change.
    const FileEditorWidget::DiskStamp stamp{true, file.size(), QFileInfo(file).lastModified()};
    if (file.size() > FileEditorWidget::kMaxEditableBytes) {
        r.tooLarge = true;
        r.stamp = stamp;
        return r;
    }
    // One byte over the limit is asked for, so a file that grew after the size test still comes
    // out as too large rather than cut off unnoticed.
    r = checkedBytes(file.read(FileEditorWidget::kMaxEditableBytes + 1));
    // checkedBytes returns a whole new result, so the stamp has to be set after it.
    r.stamp = stamp;
    return r;
}

// The workspace counterpart of readLocalSkillFile, in the same order: state first, then size, then
// bytes. A null backend gives an error result, which matters because the caller's weak reference
// may have expired by the time the work runs.
FileEditorWidget::LoadResult readThroughBackend(const QString &path, IFileBackend *backend)
{
    FileEditorWidget::LoadResult r;
    if (!backend) {
        r.error = FileEditorWidget::tr("File backend missing");
        return r;
    }
    const FileStat st = backend->stat(path);
    // An error code other than this one ends the load with the backend's message; with this one
    // the existence and size tests below still decide.
    if (!st.errorCode.isEmpty() && st.errorCode != QLatin1String("path_outside_workspace")) {
        r.error = st.errorMessage;
        return r;
    }
    if (!st.exists || !st.isFile) {
        r.missing = true;
        return r;
    }
    const FileEditorWidget::DiskStamp stamp{true, st.size, st.modified};
    r.stamp = stamp;
    if (st.size > FileEditorWidget::kMaxEditableBytes) {
        r.tooLarge = true;
        return r;
    }
    const FileIoResult read = backend->read(path, 0, FileEditorWidget::kMaxEditableBytes + 1);
    if (!read.ok) {
        r.error = read.message;
        return r;
    }
    r = checkedBytes(read.data);
    r.stamp = stamp;
    return r;
}

// QSaveFile writes to a temporary file and puts it in place only on commit, so a failed open,
// write or commit leaves the previous content as it was. Each failure returns a message that is
// not empty where QFile gives none for the write or the commit.
FileEditorWidget::WriteResult writeLocalSkillFile(const QString &path, const QByteArray &bytes)
{
    FileEditorWidget::WriteResult r;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        r.error = file.errorString();
        return r;
    }
    if (file.write(bytes) < bytes.size()) {
        r.error = file.errorString().isEmpty() ? FileEditorWidget::tr("Short write") : file.errorString();
        file.cancelWriting();
        return r;
    }
    if (!file.commit()) {
        r.error = file.errorString().isEmpty() ? FileEditorWidget::tr("Commit failed") : file.errorString();
        return r;
    }
    r.ok = true;
    return r;
}

} // namespace

FileEditorWidget::FileEditorWidget(const QString &path, const UiServices &services, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
    , m_path(path)
{
    setObjectName(QStringLiteral("fileEditor"));
    // The order matters: retranslateUi writes into widgets that buildUi creates, and the load at
    // the end puts its text into the view.
    buildUi();
    retranslateUi();
    if (m_services.workspace) {
        m_watcher = m_services.workspace->openFiles();
        connect(m_watcher, &OpenFileWatcher::fileMayHaveChanged, this, &FileEditorWidget::onDiskMayHaveChanged);
    }
    watchPath(QString());
    loadFromDiskAsync();
}

FileEditorWidget::~FileEditorWidget()
{
    if (m_watcher)
        m_watcher->release(m_path);
    // Replies end with the page; none of their answers may reach it half gone.
    if (m_network) {
        // The replies are children of the manager and would be destroyed with it; cutting their
        // connections first means that finishing or aborting them calls nothing on this page.
        const auto replies = m_network->findChildren<QNetworkReply *>();
        for (QNetworkReply *reply : replies)
            reply->disconnect(this);
        delete m_network;
    }
    // Both popups are created without a parent, so no parent deletes them.
    delete m_completionPopup;
    delete m_locationPopup;
}

void FileEditorWidget::buildUi()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_pathLine = new QLabel(this);
    m_pathLine->setObjectName(QStringLiteral("fileEditorPath"));
    m_pathLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_pathLine->setMargin(0);
    layout->addWidget(m_pathLine);

    buildDiskBar(layout);
    buildViewZone(layout);
    buildFindBar(layout);
    buildInlineBar(layout);

    // The highlighter works on the view's document, so the view comes first. The bars above are
    // built earlier and take only the height they need; the stretch of 1 gives the rest to the
    // view.
    m_view = new CodeEditorView(this, m_services.theme);
    m_highlighter = new CodeSyntaxHighlighter(m_view->document(), m_services.theme);
    m_highlighter->setLanguage(CodeSyntaxHighlighter::languageFromPath(m_path));
    // Blocks a replace-all left to colour later are coloured before they show.
    connect(m_view, &QPlainTextEdit::updateRequest, this, &FileEditorWidget::colourShownBlocks);
    layout->addWidget(m_view, 1);

    m_selectionToolbar = new QWidget(this);
    m_selectionToolbar->setObjectName(QStringLiteral("editorSelectionToolbar"));
    // It floats over the code: without its own background the buttons sit
    // on the text.
    m_selectionToolbar->setAttribute(Qt::WA_StyledBackground, true);
    auto *toolbarLayout = new QHBoxLayout(m_selectionToolbar);
    toolbarLayout->setContentsMargins(4, 2, 4, 2);
    toolbarLayout->setSpacing(4);
    m_askButton = new QToolButton(m_selectionToolbar);
    m_askButton->setObjectName(QStringLiteral("editorAskButton"));
    m_askButton->setAutoRaise(true);
    m_editButton = new QToolButton(m_selectionToolbar);
    m_editButton->setObjectName(QStringLiteral("editorEditButton"));
    m_editButton->setAutoRaise(true);
    toolbarLayout->addWidget(m_askButton);
    toolbarLayout->addWidget(m_editButton);
    m_selectionToolbar->hide();

    // The popups are windows of their own that never take the focus, so typing can go on while one
    // is open.
    auto makePopup = [](int maxHeight) {
        auto *popup = new QListWidget;
        popup->setObjectName(QStringLiteral("completionPopup"));
        popup->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
        popup->setFocusPolicy(Qt::NoFocus);
        popup->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        popup->setMaximumHeight(maxHeight);
        popup->hide();
        return popup;
    };
    m_completionPopup = makePopup(220);
    m_locationPopup = makePopup(260);

    m_ghostTimer = new QTimer(this);
    m_ghostTimer->setSingleShot(true);
    m_ghostTimer->setInterval(280);
    m_hoverTimer = new QTimer(this);
    m_hoverTimer->setSingleShot(true);
    m_hoverTimer->setInterval(450);
    // Each edit starts this timer anew, so a burst of typing sends the whole document text once,
    // 160 ms after the last edit, instead of once per key.
    m_textChangeTimer = new QTimer(this);
    m_textChangeTimer->setSingleShot(true);
    m_textChangeTimer->setInterval(160);
    m_formatDeadline = new QTimer(this);
    m_formatDeadline->setSingleShot(true);
    connect(m_formatDeadline, &QTimer::timeout, this, [this] {
        // The formatter is too slow: the text is saved as typed.
        if (!m_formatOnSave)
            return;
        // Cleared before writing, so that this one request is settled: a timeout that finds the
        // flag already off writes nothing.
        m_formatOnSave = false;
        writeToDisk();
    });

    connect(m_askButton, &QToolButton::clicked, this, &FileEditorWidget::askAboutSelection);
    connect(m_editButton, &QToolButton::clicked, this, &FileEditorWidget::showInlineEdit);
    connect(m_view, &QPlainTextEdit::copyAvailable, this, &FileEditorWidget::onCopyAvailable);
    connect(m_view, &QPlainTextEdit::textChanged, this, &FileEditorWidget::onTextChanged);
    connect(m_textChangeTimer, &QTimer::timeout, this,
            [this] { emit documentTextChanged(m_path, documentText()); });
    connect(m_ghostTimer, &QTimer::timeout, this, [this] { requestCompletion(false); });
    connect(m_hoverTimer, &QTimer::timeout, this,
            [this] { requestHoverAt(m_hoverLine, m_hoverColumn, m_hoverGlobal); });
    connect(m_completionPopup, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        m_completionPopup->setCurrentItem(item);
        applySelectedCompletion();
    });
    connect(m_locationPopup, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        m_locationPopup->setCurrentItem(item);
        activateSelectedLocation();
    });
    connect(m_locationPopup, &QListWidget::itemActivated, this, [this] { activateSelectedLocation(); });
    connect(m_completionPopup, &QListWidget::currentRowChanged, this, [this] { m_partialRow = -1; });
    connect(m_view->verticalScrollBar(), &QScrollBar::valueChanged, this, &FileEditorWidget::refreshViewZone);
    m_view->installEventFilter(this);
    m_view->viewport()->installEventFilter(this);
    // Without tracking, Qt reports mouse moves only while a button is held, and resting the
    // pointer over the code would go unseen.
    m_view->viewport()->setMouseTracking(true);
    m_findField->installEventFilter(this);
    m_replaceField->installEventFilter(this);
    // An open popup window receives the keys; the page hands them on.
    m_completionPopup->installEventFilter(this);
    m_locationPopup->installEventFilter(this);
    m_network = new QNetworkAccessManager(this);
    EnvironmentProxy::applyTo(m_network);
    // setExtraSelections replaces the whole list. If the view went on painting its current line by
    // itself, it would wipe the diagnostics at each cursor move, so applyDiagnosticSelections adds
    // that line to its own list instead.
    disconnect(m_view, &QPlainTextEdit::cursorPositionChanged, m_view, &CodeEditorView::highlightCurrentLine);
    connect(m_view, &QPlainTextEdit::cursorPositionChanged, this, [this] {
        // A cursor moved by the page's own insertion keeps the ghost text; other moves drop it.
        if (!m_ownInsertion)
            forgetGhost();
        applyDiagnosticSelections();
        int line = 1;
        cursorLineColumn(&line, nullptr);
        emit cursorLineChanged(m_path, line);
    });
    applyDiagnosticSelections();
    if (m_services.theme)
        connect(m_services.theme, &ThemeManager::effectiveThemeChanged, this, &FileEditorWidget::applyThemeColors);
    if (m_services.pendingWrites) {
        // The store reports each staged path, so only a change to this page's file repaints it.
        // filePathsEqual decides that rather than a plain string comparison.
        connect(m_services.pendingWrites, &PendingWritesStore::stagedChanged, this, [this](const QString &p) {
            if (filePathsEqual(p, m_path)) {
                refreshViewZone();
                applyDiagnosticSelections();
            }
        });
    }
    if (m_services.settings) {
        connect(m_services.settings, &AppSettings::preferenceChanged, this, [this](const QString &id) {
            if (id == QLatin1String("force_view_zones") || id == QLatin1String("show_view_zone_when_clipped")
                || id == QLatin1String("themed_diff_background")) {
                refreshViewZone();
                applyDiagnosticSelections();
            }
        });
    }
    if (m_services.lsp)
        connect(m_services.lsp, &LspManager::filesMutated, this, &FileEditorWidget::onFilesMutated);
    refreshViewZone();
}

void FileEditorWidget::retranslateUi()
{
    m_findField->setPlaceholderText(tr("Find"));
    m_replaceField->setPlaceholderText(tr("Replace"));
    m_prevButton->setText(tr("Prev"));
    m_nextButton->setText(tr("Next"));
    m_matchCase->setText(tr("Match case"));
    m_closeFindButton->setText(tr("Close"));
    m_replaceButton->setText(tr("Replace"));
    m_replaceAllButton->setText(tr("Replace all"));
    m_jumpButton->setText(tr("Jump"));
    m_acceptButton->setText(tr("Accept"));
    m_rejectButton->setText(tr("Reject"));
    m_inlineField->setPlaceholderText(tr("Edit selection… (Ctrl+K)"));
    m_inlineEditButton->setText(tr("Edit"));
    m_inlineEscButton->setText(tr("Esc"));
    m_askButton->setText(tr("Ask"));
    m_editButton->setText(tr("Edit"));
    // Status lines are kept as functions that build their text, so they can be worded anew in the
    // new language with the same numbers and names.
    if (m_findWords)
        m_findStatus->setText(m_findWords());
    if (m_inlineWords)
        m_inlineStatus->setText(m_inlineWords());
    // A refusal's words take precedence over the general notice. The test is isHidden, not
    // isVisible, because a bar on a page that is itself out of sight is not visible but still
    // needs new words.
    if (m_refusalWords)
        m_diskBarLabel->setText(m_refusalWords());
    else if (!m_diskBar->isHidden())
        showDiskChanged(m_diskDeleted);
    updatePathLine();
    refreshViewZone();
}

// Text that is not valid UTF-8 is named first, so a file that also has an overlong line shows only
// that reason.
void FileEditorWidget::updatePathLine()
{
    const QString shown = shownName(m_path);
    if (m_invalidUtf8)
        m_pathLine->setText(tr("%1 (not valid UTF-8: read-only)").arg(shown));
    else if (m_longLines)
        m_pathLine->setText(tr("%1 (a line over %2 characters: read-only, not coloured)")
                                .arg(shown)
                                .arg(kMaxEditableLineLength));
    else
        m_pathLine->setText(shown);
}

QString FileEditorWidget::fileName() const
{
    return shownName(fileBackendName(m_path));
}

// The isolates keep a name's writing direction from rearranging the sentence around it, for
// example a Hebrew file name inside an English question.
QString FileEditorWidget::fileNameInText() const
{
    return QChar(0x2068) + fileName() + QChar(0x2069);
}

// Returns the text with plain \n breaks, whatever breaks the file uses. A page in pieces is put
// together by lines, as its blocks would show breaks that the file does not have. Raw text is used
// because toPlainText() would turn no-break spaces into ordinary ones.
QString FileEditorWidget::documentText() const
{
    if (!m_view)
        return QString();
    if (m_view->hasLinePieces())
        return m_view->lineTexts().join(QLatin1Char('\n'));
    QString text = m_view->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text;
}

bool FileEditorWidget::isReadOnly() const
{
    return !m_view || m_view->isReadOnly();
}

// Going clean resets the document's flag even when m_dirty is already false, so onTextChanged does
// not take the next recolouring for an edit. The signal goes out only when the state really
// changes.
void FileEditorWidget::setDirty(bool dirty)
{
    // The document's own flag is what tells an edit from a recolouring.
    if (!dirty && m_view)
        m_view->document()->setModified(false);
    if (m_dirty == dirty)
        return;
    m_dirty = dirty;
    emit dirtyChanged(dirty);
}

// Hands out shared ownership so that a backend stays alive while a caller uses it; null without a
// workspace.
std::shared_ptr<IFileBackend> FileEditorWidget::backend() const
{
    return m_services.workspace ? m_services.workspace->sharedFileBackend() : nullptr;
}

// Only the home and built-in skills folders are read from the local disk; a
// file under the workspace root always goes through the workspace's backend,
// which may be remote.
bool FileEditorWidget::usesLocalSkillFile() const
{
    const QString root = m_services.workspace ? m_services.workspace->root() : QString();
    if (isUnderRoot(m_path, root))
        return false;
    return SkillsProvider::isTrustedSkillPath(m_path);
}

void FileEditorWidget::takePendingPlace()
{
    // Taken and cleared in one step, so a place is visited once and later reloads do not jump back
    // to it. Lines count from 1, and 0 means that nothing is waiting.
    const int line = std::exchange(m_pendingLine, 0);
    if (line > 0)
        gotoLine(line, m_pendingColumn);
}

// Ends a load that has no text to edit. The message goes into the view itself, read-only and with
// m_suppress on, so it neither marks the page dirty nor can be saved over the file. A waiting jump
// is dropped, as its line number means nothing in the message.
void FileEditorWidget::showPlaceholder(const QString &text)
{
    m_loading = false;
    m_pendingLine = 0;
    m_suppress = true;
    m_view->setPlainText(text);
    m_view->setLinePieces({});
    m_view->setReadOnly(true);
    m_suppress = false;
    setDirty(false);
    applyDiagnosticSelections();
    emit contentReady(m_path, documentText());
}

// The result says only that a load was begun; contentReady tells when it has ended.
bool FileEditorWidget::loadFromDisk()
{
    loadFromDiskAsync();
    return true;
}

bool FileEditorWidget::reloadIfClean()
{
    if (m_dirty)
        return false;
    return loadFromDisk();
}

bool FileEditorWidget::forceReload()
{
    return loadFromDisk();
}

// Chooses between reloading and asking. If the page is clean, or no edit came after the given
// serial, the disk version replaces the text. If the serial was 7 and is now 9 on a dirty page,
// newer typing would be lost, so only the disk check runs.
void FileEditorWidget::writtenBack(quint64 editSerialAtAnswer)
{
    if (!m_dirty || m_editSerial == editSerialAtAnswer) {
        forceReload();
        return;
    }
    checkDisk();
}

void FileEditorWidget::loadFromDiskAsync()
{
    const bool skill = usesLocalSkillFile();
    const std::shared_ptr<IFileBackend> held = backend();
    if (!skill && !held) {
        showPlaceholder(tr("// Unable to open file:\n// File backend missing"));
        return;
    }
    // The work holds only a weak reference while it waits, so a queued load does not keep a
    // backend alive; it locks it for the time of the read.
    const std::weak_ptr<IFileBackend> fileBackend = held;
    // Two quick reloads number themselves 4 and 5. When the answer to 4 arrives the counter is at
    // 5, so it is dropped and only the later one fills the view.
    const qint64 generation = ++m_loadGeneration;
    const QString path = m_path;
    m_loading = true;
    // Stays on past the end of this function, until the result is applied, so the loading text is
    // not taken for typing.
    m_suppress = true;
    m_view->setReadOnly(true);
    m_view->setPlainText(tr("// Loading…"));
    m_view->setLinePieces({});
    AsyncWork::run<LoadResult>(
        this,
        [path, skill, fileBackend] {
            const std::shared_ptr<IFileBackend> live = fileBackend.lock();
            return skill ? readLocalSkillFile(path) : readThroughBackend(path, live.get());
        },
        [this, generation, path](const LoadResult &result) {
            if (generation != m_loadGeneration || path != m_path)
                return;
            applyLoadResult(result);
        });
}

// Turns a finished read into the page's state. The stamp and line breaks kept here are what the
// next save compares with and joins, and the flags set on the way decide whether the page can be
// edited.
void FileEditorWidget::applyLoadResult(const LoadResult &result)
{
    m_loading = false;
    m_diskStamp = result.stamp;
    hideDiskChanged();
    m_suppress = true;
    if (!result.ok) {
        QString text;
        if (result.tooLarge)
            text = tr("// File too large to open in editor (>2 MB).\n// %1").arg(m_path);
        else if (result.binary)
            text = tr("// Binary file cannot be edited here.\n// %1").arg(m_path);
        else if (result.missing)
            text = tr("// Unable to open file:\n// File not found");
        else
            text = tr("// Unable to open file:\n// %1").arg(result.error.isEmpty() ? tr("Read failed") : result.error);
        m_invalidUtf8 = false;
        setLongLines(false);
        updatePathLine();
        showPlaceholder(text);
        return;
    }
    QString error;
    QString text = RivodeStrReplace::decodeUtf8ForEdit(result.data, &error);
    // Remembered from the raw bytes, so that encodeForSave can put the mark back.
    m_hadBom = result.data.startsWith(kUtf8Bom);
    // Null, not empty, stands for a failed decode. The second decoder then gets a try, and a page
    // that only it can read stays read-only: writing its text back as UTF-8 could change bytes the
    // user never touched.
    m_invalidUtf8 = text.isNull();
    if (m_invalidUtf8) {
        text = RivodeStrReplace::decodeUtf8WorkspaceBytes(result.data, &error);
        if (text.isNull()) {
            m_invalidUtf8 = false;
            updatePathLine();
            showPlaceholder(tr("// Unable to open file:\n// %1").arg(error));
            return;
        }
    }
    // Each block is one line of the file; its break is kept aside.
    m_diskLines = splitTextLines(text);
    setLongLines(std::any_of(m_diskLines.lines.cbegin(), m_diskLines.lines.cend(),
                             [](const QString &line) { return line.size() > kMaxEditableLineLength; }));
    updatePathLine();
    m_view->setReadOnly(m_invalidUtf8 || m_longLines);
    if (m_longLines) {
        showLinePieces();
    } else {
        m_view->setPlainText(m_diskLines.lines.join(QLatin1Char('\n')));
        m_view->setLinePieces({});
    }
    if (m_reloadPosition >= 0) {
        // A reload after a server's edit keeps the user's place.
        QTextCursor cursor(m_view->document());
        // characterCount() includes the final paragraph end, so the last valid position is one
        // less: "abc" counts 4 and ends at 3. The limit matters when the reloaded text is shorter
        // than the old one.
        cursor.setPosition(qMin(m_reloadPosition, m_view->document()->characterCount() - 1));
        m_view->setTextCursor(cursor);
        m_view->verticalScrollBar()->setValue(m_reloadScroll);
    }
    m_reloadPosition = -1;
    m_suppress = false;
    setDirty(false);
    applyDiagnosticSelections();
    refreshViewZone();
    // Comes after the kept position, so an explicit jump wins over it, and with m_loading already
    // off, since gotoLine would otherwise only store the place again.
    takePendingPlace();
    emit contentReady(m_path, documentText());
}

void FileEditorWidget::onTextChanged()
{
    // Recolouring (a theme switch, the highlighter catching up) reports a
    // change too, but leaves a clean document unmodified.
    const bool modified = m_view->document()->isModified();
    // A change on a dirty page passes even when the document is no longer modified: that is how an
    // undo back to the saved text reaches setDirty(false).
    if (m_suppress || (!m_dirty && !modified))
        return;
    // One count for the process: a page opened again never repeats an older page's.
    static quint64 s_edits = 0;
    m_editSerial = ++s_edits;
    // Undone back to the text last read or saved, the page is clean again.
    setDirty(modified);
    m_textChangeTimer->start();
    scheduleGhostCompletion();
}

TextLines FileEditorWidget::linesForSave() const
{
    // Block texts keep what toPlainText() would rewrite (NBSP, U+2028).
    return rejoinTextLines(m_diskLines, m_view->lineTexts());
}

QByteArray FileEditorWidget::encodeForSave(const TextLines &lines) const
{
    // The mark goes back only if the file had one when it was read, so saving neither adds nor
    // removes it.
    QByteArray bytes = lines.joined().toUtf8();
    if (m_hadBom)
        bytes.prepend(kUtf8Bom);
    return bytes;
}

bool FileEditorWidget::save()
{
    return saveWithFormatOnSave();
}

bool FileEditorWidget::writeToDisk()
{
    return writeToDiskImpl(false);
}

// Writes the current text in the background and, with wait set, stays here until that has ended.
// Without wait, true means that the write was started and its outcome comes through
// actOnWriteResult; with wait, true means that the file was written. Read-only pages are refused
// first.
bool FileEditorWidget::writeToDiskImpl(bool wait, bool overwriteNewer)
{
    if (refuseReadOnlySave())
        return false;
    const bool skill = usesLocalSkillFile();
    const std::shared_ptr<IFileBackend> held = backend();
    if (!skill && !held) {
        warn(tr("Save failed"), tr("File backend missing"));
        return false;
    }
    const std::weak_ptr<IFileBackend> fileBackend = held;
    // Everything the work needs is copied here, on the window's thread. The user can go on typing
    // and the view is never touched from the worker.
    const TextLines lines = linesForSave();
    const QByteArray bytes = encodeForSave(lines);
    const quint64 editSerial = m_editSerial;
    const qint64 generation = ++m_saveGeneration;
    const QString path = m_path;
    const DiskStamp expected = m_diskStamp;

    auto work = [path, bytes, skill, fileBackend, expected, overwriteNewer]() -> WriteResult {
        WriteResult r;
        const std::shared_ptr<IFileBackend> live = fileBackend.lock();
        // A file written by someone else since it was read is not written
        // over unasked; one deleted since is written anew, as the bar says.
        const DiskStamp now = readDiskStamp(path, skill, live.get());
        // If the file was read at 120 bytes and now has 130, the stamps differ and the write is
        // refused with the new stamp. overwriteNewer skips this test, for when the user has chosen
        // to replace the other version.
        if (!overwriteNewer && now.exists && now != expected) {
            r.conflict = true;
            r.stamp = now;
            return r;
        }
        if (skill) {
            r = writeLocalSkillFile(path, bytes);
        } else if (!live) {
            r.error = FileEditorWidget::tr("File backend missing");
        } else {
            const FileIoResult written = live->write(path, bytes, IFileBackend::WriteMode::Atomic);
            r.ok = written.ok;
            r.error = written.message;
        }
        // Read again after the write, so the page knows the file by its new size and time and does
        // not take its own save for someone else's change.
        if (r.ok)
            r.stamp = readDiskStamp(path, skill, live.get());
        return r;
    };

    ++m_savesRunning;
    if (!wait) {
        AsyncWork::run<WriteResult>(this, work, [this, generation, path, editSerial, lines](const WriteResult &result) {
            --m_savesRunning;
            // Only the newest save for the current path updates the page. An overtaken one is just
            // counted off, and the last of them starts a disk check that was put off meanwhile.
            if (generation == m_saveGeneration && path == m_path)
                actOnWriteResult(result, editSerial, lines);
            else if (m_checkDiskAfterSave && m_savesRunning == 0)
                checkDisk();
        });
        return true;
    }

    // A nested event loop keeps the window painting and lets the answer be delivered, while the
    // caller, such as maybeSave, gets a definite result.
    QEventLoop loop;
    auto outcome = std::make_shared<std::optional<WriteResult>>();
    AsyncWork::run<WriteResult>(this, work, [outcome, &loop](const WriteResult &result) {
        *outcome = result;
        loop.quit();
    });
    // If the answer is already there, the loop must not start: a quit() before exec() has no
    // effect, and the wait would never end.
    if (!outcome->has_value())
        loop.exec();
    --m_savesRunning;
    const WriteResult result = outcome->value_or(WriteResult{});
    if (generation == m_saveGeneration && path == m_path)
        actOnWriteResult(result, editSerial, lines);
    return result.ok;
}

// Applies a write's outcome to the page. A conflict shows the bar and a failure warns; both leave
// the page dirty and the old stamp in place. Success makes the written lines and their stamp the
// new base for the next save.
void FileEditorWidget::actOnWriteResult(const WriteResult &result, quint64 editSerial, const TextLines &lines)
{
    if (result.conflict) {
        showDiskChanged(!result.stamp.exists);
        return;
    }
    if (!result.ok) {
        warn(tr("Save failed"), result.error.isEmpty() ? tr("Write failed") : result.error);
        return;
    }
    m_diskStamp = result.stamp;
    m_diskLines = lines;
    hideDiskChanged();
    // Edits typed while the write ran are not in the file.
    if (editSerial == m_editSerial)
        setDirty(false);
    emit saved(m_path);
    // Waits until no write is running, as a check between two writes would see a state that is
    // about to change.
    if (m_checkDiskAfterSave && m_savesRunning == 0)
        checkDisk();
}

// A sink, when set, takes the message in place of the modal box, which would otherwise block until
// it is answered.
void FileEditorWidget::warn(const QString &title, const QString &text)
{
    if (m_warningSink)
        m_warningSink(title, text);
    else
        QMessageBox::warning(this, title, text);
}

void FileEditorWidget::inform(const QString &title, const QString &text)
{
    if (m_informationSink)
        m_informationSink(title, text);
    else
        QMessageBox::information(this, title, text);
}

// True means that the caller may go on, for example close the page: nothing to save, saved, or
// discarded. Cancel and a failed or refused save give false. The save waits, because a write
// merely started could still fail after the page is gone.
bool FileEditorWidget::maybeSave()
{
    if (!m_dirty || isReadOnly())
        return true;
    const QString question = tr("Save changes to %1?").arg(fileNameInText());
    QMessageBox::StandardButton answer = QMessageBox::Cancel;
    if (m_savePrompt)
        answer = m_savePrompt(question);
    else
        answer = QMessageBox::question(this, tr("Unsaved changes"), question,
                                       QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel,
                                       QMessageBox::Save);
    if (answer == QMessageBox::Save) {
        if (writeToDiskImpl(true))
            return true;
        // A failed write has said why; a refused one says it here, as the question waits for an answer.
        if (m_diskBar->isVisibleTo(this))
            warn(tr("Save refused"), tr("%1 changed on disk since it was read and was not written over. Reload it "
                                        "or overwrite it from the bar above the text.")
                                         .arg(fileNameInText()));
        return false;
    }
    return answer == QMessageBox::Discard;
}

// Follows a file to a new path without reading it again, so text, undo history and unsaved edits
// stay. An empty path or the current one changes nothing.
void FileEditorWidget::retargetPath(const QString &newPath)
{
    const QString cleaned = QDir::cleanPath(newPath);
    if (cleaned.isEmpty() || cleaned == m_path)
        return;
    // The path changes first, so watchPath finds the new one in m_path and gets the old one as its
    // argument.
    const QString oldPath = std::exchange(m_path, cleaned);
    watchPath(oldPath);
    updatePathLine();
    // A new suffix can mean another language, but a page with overlong lines stays uncoloured
    // whatever its name.
    m_highlighter->setLanguage(m_longLines ? CodeSyntaxHighlighter::Language::Plain
                                           : CodeSyntaxHighlighter::languageFromPath(m_path));
    applyDiagnosticSelections();
    refreshViewZone();
}

qreal FileEditorWidget::wrapWidth() const
{
    // The width the plain layout gives each row of a block.
    return m_view->viewport()->width() - 2 * m_view->document()->documentMargin();
}

void FileEditorWidget::showLinePieces()
{
    // Cut at the fixed length first, at once; the cuts that follow the rows
    // are worked out off the window's thread.
    QList<int> firstBlocks;
    const QString shown = inPieces(m_diskLines.lines, &firstBlocks, [](const QString &line, qsizetype from) {
        return std::min<qsizetype>(kLinePieceLength, line.size() - from);
    });
    // A width of 0 marks the cuts as not yet fitted to the rows, so relayLinePieces does not take
    // them for finished.
    m_piecesWidth = 0;
    m_view->setPlainText(shown);
    m_view->setLinePieces(std::move(firstBlocks));
    relayLinePieces();
}

// Works out the cuts anew for the current width and swaps the text when they are ready. It returns
// at once if the page has no long lines, is still loading or already has pieces for this width, so
// it can be called freely on size changes.
void FileEditorWidget::relayLinePieces()
{
    if (!m_longLines || m_loading || !m_view->hasLinePieces() || qFuzzyCompare(wrapWidth(), m_piecesWidth))
        return;
    // Pieces end where a row of the wrapped line ends, so that the rows break
    // where the whole line's would, not early at each piece's end.
    struct Pieces {
        QString shown;
        QList<int> firstBlocks;
    };
    const qreal width = wrapWidth();
    const QFont font = m_view->document()->defaultFont();
    const QTextOption option = m_view->document()->defaultTextOption();
    // The lines come from the file's own text, not from the view, whose blocks are already cut.
    const QStringList lines = m_diskLines.lines;
    const qint64 loads = m_loadGeneration;
    const quint64 request = ++m_pieceRequests;
    AsyncWork::run<Pieces>(
        this,
        [width, font, option, lines] {
            // Lays out at most one piece and returns where its last row starts. If a piece could
            // hold 1000 characters and each row took 120, the ninth row would start at 960, so the
            // piece ends there and the next begins with a full row. The tail of the line, or a
            // piece of a single row, is taken whole.
            const auto rowAligned = [width, &font, &option](const QString &line, qsizetype from) -> qsizetype {
                const qsizetype most = std::min<qsizetype>(kLinePieceLength, line.size() - from);
                if (from + most >= line.size() || width <= 0)
                    return most;
                QTextLayout layout(line.mid(from, most), font);
                layout.setTextOption(option);
                layout.beginLayout();
                int lastStart = 0;
                int rows = 0;
                for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
                    row.setLineWidth(width);
                    lastStart = row.textStart();
                    ++rows;
                }
                layout.endLayout();
                // The last row may be cut short by the piece's end: it starts the next.
                return rows > 1 ? lastStart : most;
            };
            Pieces pieces;
            pieces.shown = inPieces(lines, &pieces.firstBlocks, rowAligned);
            return pieces;
        },
        [this, width, loads, request](const Pieces &pieces) {
            // A newer width or load answers for itself.
            if (request != m_pieceRequests || loads != m_loadGeneration || m_loading || !m_longLines
                || !qFuzzyCompare(width, wrapWidth()))
                return;
            // The same place of the file stays at the top, and the cursor where it was.
            int topLine = 1;
            int topColumn = 1;
            // Kept as line and column of the file, because block numbers shift when the cuts move.
            m_view->lineColumnOf(m_view->cursorForPosition(QPoint(0, 0)), &topLine, &topColumn);
            int line = 1;
            int column = 1;
            m_view->lineColumnOf(m_view->textCursor(), &line, &column);
            // The former value is put back afterwards rather than false, so a caller that had
            // suppression on keeps it.
            const bool suppressed = std::exchange(m_suppress, true);
            m_piecesWidth = width;
            m_view->setPlainText(pieces.shown);
            m_view->setLinePieces(pieces.firstBlocks);
            m_suppress = suppressed;
            m_view->setTextCursor(m_view->cursorAt(line, column));
            m_view->verticalScrollBar()->setValue(m_view->cursorAt(topLine, topColumn).blockNumber());
        });
}

void FileEditorWidget::setLongLines(bool on)
{
    if (on == m_longLines)
        return;
    m_longLines = on;
    // Set before the text goes in, so the long line is never coloured or
    // laid out unwrapped.
    m_highlighter->setLanguage(on ? CodeSyntaxHighlighter::Language::Plain
                                  : CodeSyntaxHighlighter::languageFromPath(m_path));
    m_view->setLineWrapMode(on ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    // Breaking at word boundaries searches each row's word to its end: on a
    // line without spaces that is quadratic. Anywhere is linear.
    m_view->setWordWrapMode(on ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);
}

void FileEditorWidget::gotoLine(int line, int column)
{
    if (!m_view || line < 1)
        return;
    if (m_loading) {
        // The text is not there yet: the place is taken once it is. The
        // focus moves here now, away from the panel the request came from.
        m_pendingLine = line;
        m_pendingColumn = column;
        m_view->setFocus(Qt::OtherFocusReason);
        return;
    }
    // Columns count UTF-16 units from the line's start, whatever the
    // direction of the text or the surrogate pairs in it.
    m_view->setTextCursor(m_view->cursorAt(line, column));
    m_view->centerCursor();
    m_view->setFocus(Qt::OtherFocusReason);
}

// Without a view the outputs stay untouched, so callers should set them beforehand. Either pointer
// may be null when that part is not wanted.
void FileEditorWidget::cursorLineColumn(int *line, int *column) const
{
    if (!m_view)
        return;
    m_view->lineColumnOf(m_view->textCursor(), line, column);
}

void FileEditorWidget::setDiagnostics(const QList<LspDiagnostic> &diagnostics)
{
    // The list is kept because the marks are rebuilt from it at each cursor move and theme change,
    // not only when new diagnostics arrive.
    m_diagnostics = diagnostics;
    applyDiagnosticSelections();
}

void FileEditorWidget::applyThemeColors()
{
    if (m_view)
        m_view->applyThemeColors();
    applyDiagnosticSelections();
}

// Builds the complete list of extra selections, as setting it replaces the former one: current
// line first, then diagnostics, then lines that a pending write would change. Anything else to be
// painted this way has to be added here, or the next cursor move removes it.
void FileEditorWidget::applyDiagnosticSelections()
{
    if (!m_view)
        return;
    const BrandPalette palette = BrandPalette::current();
    QList<QTextEdit::ExtraSelection> selections;
    selections << m_view->currentLineSelection();

    const int lineCount = m_view->lineCount();
    // Asks for a column far beyond the end and relies on cursorAt stopping at the line's end.
    // Columns count from 1, so a line of 4 characters reports 5 and the length is 4. This also
    // holds for lines shown in pieces.
    const auto lineLength = [this](int index) {
        int end = 0;
        m_view->lineColumnOf(m_view->cursorAt(index + 1, std::numeric_limits<int>::max()), nullptr, &end);
        return end - 1;
    };
    for (const LspDiagnostic &d : std::as_const(m_diagnostics)) {
        const int index = qMax(0, d.line - 1);
        // Diagnostics can be older than the text; one past the last line is left out.
        if (index >= lineCount)
            continue;
        QColor colour = palette.danger;
        int alpha = 70;
        // Severities follow the language server protocol: 2 is a warning, 3 and above are
        // information and hints. Anything lower keeps the error colour.
        if (d.severity == 2) {
            colour = palette.accent;
            alpha = 55;
        } else if (d.severity >= 3) {
            colour = palette.success;
            alpha = 45;
        }
        QTextEdit::ExtraSelection sel;
        sel.format.setUnderlineStyle(QTextCharFormat::WaveUnderline);
        sel.format.setUnderlineColor(colour);
        sel.format.setBackground(palette.withAlpha(colour, alpha));
        const int lineEnd = lineLength(index);
        const int s = qMax(0, d.column - 1);
        // Columns 5 to 8 on one line give s = 4 and e = 7, three characters. An empty range is
        // widened to one character so that it shows. A range over several lines is marked only on
        // its first, up to that line's end.
        const int e = d.endLine == d.line ? qMax(d.endColumn - 1, s + 1) : lineEnd;
        // Positions are UTF-16 units from the line's start, clamped to the line.
        int from = qMin(s, lineEnd);
        // A mark at or past the end moves back onto the last character: on a line of 10, column 15
        // gives from = 9 and to = 10. An empty line has no character to mark.
        if (from == lineEnd && lineEnd > 0)
            from = lineEnd - 1;
        const int to = qMin(from + qMax(1, e - s), lineEnd);
        QTextCursor cursor = m_view->cursorAt(index + 1, from + 1);
        cursor.setPosition(m_view->cursorAt(index + 1, to + 1).position(), QTextCursor::KeepAnchor);
        sel.cursor = cursor;
        selections << sel;
    }

    if (m_services.pendingWrites && PrefRuntime::forceViewZones() && PrefRuntime::themedDiffBackground()
        && m_services.pendingWrites->has(m_path)) {
        const PendingWrite write = m_services.pendingWrites->get(m_path);
        const QStringList before = write.before.split(QLatin1Char('\n'));
        const QStringList after = write.content.split(QLatin1Char('\n'));
        // Lines are compared by position, not matched as a diff would: "a, b" against "x, a, b"
        // marks both lines. Lines that only one side has are not marked here.
        const int common = int(qMin(before.size(), after.size()));
        for (int i = 0; i < common; ++i) {
            if (before.at(i) == after.at(i))
                continue;
            if (i >= lineCount)
                continue;
            QTextEdit::ExtraSelection sel;
            QTextCursor cursor = m_view->cursorAt(i + 1, 1);
            cursor.setPosition(m_view->cursorAt(i + 1, lineLength(i) + 1).position(), QTextCursor::KeepAnchor);
            sel.cursor = cursor;
            sel.format.setBackground(palette.withAlpha(palette.success, 28));
            sel.format.setProperty(QTextFormat::FullWidthSelection, true);
            selections << sel;
        }
    }
    m_view->setExtraSelections(selections);
}

void FileEditorWidget::onCopyAvailable(bool available)
{
    if (!available || !PrefRuntime::toolbarOnSelection()) {
        m_selectionToolbar->hide();
        return;
    }
    // Above the line the selection ends on, beside its end; below it on the
    // first line, so it never covers the selected text.
    const QRect cr = m_view->cursorRect();
    // The size is settled before it is read, since a change of language can alter the button
    // texts.
    m_selectionToolbar->adjustSize();
    const int height = m_selectionToolbar->height();
    QPoint at = m_view->viewport()->mapTo(this, QPoint(cr.right() + 8, cr.top() - height - 2));
    // With the cursor row at the very top and a toolbar 24 high, the first try lies at -26, above
    // the view, so the place below the row is used instead.
    if (at.y() < m_view->mapTo(this, QPoint(0, 0)).y())
        at = m_view->viewport()->mapTo(this, QPoint(cr.right() + 8, cr.bottom() + 3));
    // Keeps the toolbar inside the page. The inner qMax covers a page narrower than the toolbar,
    // which then starts at the left edge.
    at.setX(qBound(0, at.x(), qMax(0, width() - m_selectionToolbar->width())));
    m_selectionToolbar->move(at);
    m_selectionToolbar->show();
    m_selectionToolbar->raise();
}

void FileEditorWidget::askAboutSelection()
{
    QString text = m_view->selectedLineText();
    // Qt separates the lines of selected text with U+2029; the message needs ordinary line breaks
    // inside its code fence.
    text.replace(QChar(0x2029), QLatin1Char('\n'));
    // A selection of nothing but white space is not worth a question, and without an event bus
    // there is nowhere to send one.
    if (text.trimmed().isEmpty() || !m_services.eventBus)
        return;
    m_services.eventBus->publish(QStringLiteral("composer.prefill"), QString(),
                                 QJsonObject{{QStringLiteral("text"),
                                              tr("Explain this code:\n```\n%1\n```").arg(text)}});
}
