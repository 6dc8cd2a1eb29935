/*
 * Shows a Git working tree and the agent's pending edits in one side panel, and turns clicks there
 * into Git calls, accepts, rejects and requests to open a diff or file. Git state comes in as a
 * snapshot: the snapshot handler stores it and rebuild() redraws the header and the whole list
 * from it and from the agent change list, so the widgets hold no state of their own that must be
 * merged. Agent changes are edited in place, and a rebuild follows each edit because the row
 * buttons hold list positions. Accepting runs directly on this thread, while rejecting goes
 * through a look on the pool, a question to the user and a second run on the pool, with one such
 * walk at a time. Constructing builds the widgets first, then fills their texts, then connects the
 * Git service, since each step uses what the one before it made.
 */
#include "ui/git/sourcecontrolwidget.h"

#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/events/eventbus.h"
#include "core/git/textdiff.h"
#include "core/settings/appsettings.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"
#include "ui/chat/changedfilesquestion.h"
#include "ui/chrome/workbenchlayout.h"
#include "ui/git/gitcredentialdialog.h"
#include "ui/theme/localemanager.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QStyle>
#include <QTextDocument>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Only a path the user agreed to take back is a key of `over`. Any other record is sent with
// Refuse, so a file that changed after the look on the pool is not written over on the strength of
// an answer about other files.
AgentChangeReview::OverChanges overChanges(const QHash<QString, QByteArray> &over, const FileChangeRecord &record)
{
    return over.contains(record.absolutePath) ? AgentChangeReview::OverChanges::WriteBack
                                              : AgentChangeReview::OverChanges::Refuse;
}

// Limit on file rows in the staged section and, separately, in the section shared by unstaged and
// untracked files. Each row is a tree of widgets made anew on every rebuild, so a huge working
// tree would make each rebuild slow.
constexpr int kRowCap = 120;

// A clickable row whose action buttons follow the mouse. Both members are optional: with no
// `actions` nothing is shown or hidden, and with no `onClick` a click only reaches the base class.
class HoverRow final : public QWidget {
public:
    using QWidget::QWidget;
    ~HoverRow() override = default;

    QWidget *actions = nullptr;
    std::function<void()> onClick;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Other buttons are left alone, so a right click opens the context menu without also
        // opening the diff.
        if (event->button() == Qt::LeftButton && onClick) {
            // The click may rebuild the list, which deletes this row later.
            const auto click = onClick;
            click();
        }
        QWidget::mouseReleaseEvent(event);
    }
    void enterEvent(QEnterEvent *event) override
    {
        if (actions)
            actions->setVisible(true);
        QWidget::enterEvent(event);
    }
    void leaveEvent(QEvent *event) override
    {
        // A touch screen has no hover to bring the buttons back, so there they stay visible after
        // the pointer leaves.
        if (actions)
            actions->setVisible(WorkbenchLayout::touchFriendly(this));
        QWidget::leaveEvent(event);
    }
};

// The side is 36 pixels where touch is in use and 22 elsewhere. The button takes no focus, so
// clicking one leaves the keyboard where it was, for example in the commit message.
QToolButton *makeIconButton(QWidget *parent, const QString &text, const QString &objectName)
{
    auto *b = new QToolButton(parent);
    b->setObjectName(objectName);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setText(text);
    const int side = WorkbenchLayout::touchFriendly(parent) ? 36 : 22;
    b->setFixedSize(side, side);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

// Names from the repository are shown as their characters, never as markup.
QLabel *plainLabel(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setObjectName(objectName);
    return l;
}

// A file name or folder of a row: cut with an ellipsis when the row is
// narrow, and read left to right in every language.
class PathLabel final : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // Draws in place of QLabel, which would clip a long text without an ellipsis. Only the drawn
    // string is cut: text() stays whole, so the row can show more of it again when it gets wider.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const QRect box = contentsRect();
        p.setPen(palette().color(foregroundRole()));
        p.drawText(box, int(alignment()) | Qt::TextSingleLine,
                   fontMetrics().elidedText(LocaleManager::leftToRight(text()), Qt::ElideRight, box.width()));
    }
};

QLabel *pathLabel(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *l = new PathLabel(parent);
    l->setTextFormat(Qt::PlainText);
    // A control in a name shows, so that no name passes for another.
    l->setText(shownName(text));
    l->setObjectName(objectName);
    // The width hint is ignored, so a long path cannot force the list wider than the panel. The
    // label takes the width it is given and paintEvent() cuts the text to fit.
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return l;
}

// Tool tips guess rich text from the content; a name that looks like markup
// is escaped inside a span so it still shows its own characters.
QString plainTip(const QString &text)
{
    // Plain names go through untouched. A name such as "<b>.txt" becomes
    // "<span>&lt;b&gt;.txt</span>": the span makes Qt read the tip as rich text, so the escapes
    // turn back into the characters of the name.
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<span>%1</span>").arg(text.toHtmlEscaped());
}

// Git names an untracked folder with a trailing slash: its name is the last
// part before that slash.
QString fileNameOf(const QString &path)
{
    // "src/new/" is first cut to "src/new" and gives "new"; without the cut the last part would be
    // empty. A path with no slash, such as "a.txt", is returned whole.
    QStringView bare(path);
    if (bare.endsWith(QLatin1Char('/')))
        bare.chop(1);
    const qsizetype slash = bare.lastIndexOf(QLatin1Char('/'));
    return (slash < 0 ? bare : bare.mid(slash + 1)).toString();
}

// The counterpart of fileNameOf(), with the same trailing slash dropped: "src/new/" gives "src",
// and "a.txt" gives an empty string, which leaves the folder label blank.
QString folderOf(const QString &path)
{
    QStringView bare(path);
    if (bare.endsWith(QLatin1Char('/')))
        bare.chop(1);
    const qsizetype slash = bare.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : bare.left(slash).toString();
}

} // namespace

// With empty services there is no Git service, and the panel still builds: the code that needs the
// service tests for it first and otherwise works from the default snapshot.
SourceControlWidget::SourceControlWidget(QWidget *parent)
    : SourceControlWidget(UiServices{}, parent)
{
}

SourceControlWidget::SourceControlWidget(const UiServices &services, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
    , m_git(services.git)
{
    setObjectName(QStringLiteral("sourceControlPanel"));
    setFocusPolicy(Qt::StrongFocus);
    buildUi();
    retranslateUi();
    bindServices();
    // Changes the agent made before this view was first built.
    m_changes = AgentChangeReview::keptForReview();
    // The rebuild inside retranslateUi() ran before the snapshot and the kept changes were loaded,
    // so the list has to be made once more here.
    rebuild();
}

SourceControlWidget::~SourceControlWidget() = default;

void SourceControlWidget::buildUi()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("scmHeader"));
    auto *hl = new QHBoxLayout(header);
    hl->setContentsMargins(12, 8, 6, 4);
    hl->setSpacing(4);
    m_title = new QLabel(header);
    m_title->setObjectName(QStringLiteral("sidePanelTitle"));
    hl->addWidget(m_title, 1);
    m_refresh = makeIconButton(header, QStringLiteral("↻"), QStringLiteral("sidePanelIconButton"));
    m_more = makeIconButton(header, QStringLiteral("⋯"), QStringLiteral("sidePanelIconButton"));
    hl->addWidget(m_refresh);
    hl->addWidget(m_more);
    root->addWidget(header);

    auto *branchRow = new QWidget(this);
    auto *bl = new QHBoxLayout(branchRow);
    bl->setContentsMargins(8, 0, 6, 4);
    bl->setSpacing(4);
    m_branchButton = new QToolButton(branchRow);
    m_branchButton->setObjectName(QStringLiteral("scmBranchButton"));
    m_branchButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_branchButton->setAutoRaise(true);
    m_branchButton->setCursor(Qt::PointingHandCursor);
    m_branchButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    bl->addWidget(m_branchButton, 1);
    m_syncButton = new QToolButton(branchRow);
    m_syncButton->setObjectName(QStringLiteral("scmSyncButton"));
    m_syncButton->setAutoRaise(true);
    m_syncButton->setCursor(Qt::PointingHandCursor);
    m_syncButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_syncButton->setFixedHeight(22);
    bl->addWidget(m_syncButton);
    root->addWidget(branchRow);

    m_syncSummary = new QLabel(this);
    m_syncSummary->setObjectName(QStringLiteral("scmSyncSummary"));
    m_syncSummary->setTextFormat(Qt::PlainText);
    m_syncSummary->setWordWrap(true);
    m_syncSummary->setContentsMargins(12, 0, 12, 4);
    root->addWidget(m_syncSummary);

    m_commitEdit = new QPlainTextEdit(this);
    m_commitEdit->setObjectName(QStringLiteral("scmCommitEdit"));
    m_commitEdit->setFixedHeight(64);
    m_commitEdit->setTabChangesFocus(true);
    // eventFilter() needs this to see Ctrl+Enter before the editor handles the key itself.
    m_commitEdit->installEventFilter(this);
    root->addWidget(m_commitEdit);

    m_commitSplit = new QWidget(this);
    m_commitSplit->setObjectName(QStringLiteral("scmCommitSplit"));
    auto *cl = new QHBoxLayout(m_commitSplit);
    cl->setContentsMargins(8, 4, 8, 6);
    cl->setSpacing(0);
    m_commitButton = new QPushButton(m_commitSplit);
    m_commitButton->setObjectName(QStringLiteral("scmCommitButton"));
    m_commitButton->setCursor(Qt::PointingHandCursor);
    m_commitButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    cl->addWidget(m_commitButton, 1);
    m_commitMenuButton = new QToolButton(m_commitSplit);
    m_commitMenuButton->setObjectName(QStringLiteral("scmCommitMenuButton"));
    m_commitMenuButton->setAutoRaise(false);
    m_commitMenuButton->setCursor(Qt::PointingHandCursor);
    m_commitMenuButton->setText(QStringLiteral("▾"));
    // Both halves fill the bar's one height: sized apart, the sheet's button
    // padding made them differ and left a notch under the arrow.
    m_commitMenuButton->setFixedWidth(28);
    m_commitMenuButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    m_commitMenuButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    cl->addWidget(m_commitMenuButton, 0);
    root->addWidget(m_commitSplit);

    m_hint = new QLabel(this);
    m_hint->setObjectName(QStringLiteral("mutedLabel"));
    m_hint->setTextFormat(Qt::PlainText);
    m_hint->setWordWrap(true);
    m_hint->setContentsMargins(12, 2, 12, 4);
    m_hint->hide();
    root->addWidget(m_hint);

    m_empty = new QWidget(this);
    auto *el = new QVBoxLayout(m_empty);
    el->setContentsMargins(14, 8, 14, 14);
    el->setSpacing(10);
    m_emptyMessage = new QLabel(m_empty);
    m_emptyMessage->setObjectName(QStringLiteral("mutedLabel"));
    m_emptyMessage->setWordWrap(true);
    el->addWidget(m_emptyMessage);
    m_primary = new QPushButton(m_empty);
    m_primary->setObjectName(QStringLiteral("primaryButton"));
    m_primary->setCursor(Qt::PointingHandCursor);
    el->addWidget(m_primary, 0, Qt::AlignLeft);
    el->addStretch(1);
    root->addWidget(m_empty);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("scmListScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_listHost = new QWidget(m_scroll);
    m_listHost->setObjectName(QStringLiteral("scmListHost"));
    m_listLayout = new QVBoxLayout(m_listHost);
    m_listLayout->setContentsMargins(0, 0, 0, 8);
    m_listLayout->setSpacing(2);
    // The stretch is the layout's permanent last item and pushes the sections to the top.
    // rebuildList() relies on it being there: it clears items down to a count of one and inserts
    // sections in front.
    m_listLayout->addStretch(1);
    m_scroll->setWidget(m_listHost);
    root->addWidget(m_scroll, 1);

    connect(m_refresh, &QToolButton::clicked, this, [this] {
        if (m_git)
            m_git->refresh();
    });
    connect(m_more, &QToolButton::clicked, this, &SourceControlWidget::showMoreMenu);
    connect(m_branchButton, &QToolButton::clicked, this, &SourceControlWidget::showBranchMenu);
    connect(m_syncButton, &QToolButton::clicked, this, &SourceControlWidget::syncRemote);
    connect(m_commitButton, &QPushButton::clicked, this, &SourceControlWidget::commitStaged);
    connect(m_commitMenuButton, &QToolButton::clicked, this, &SourceControlWidget::showCommitMenu);
    // One button serves two empty states, so the state is tested again at the click, in the same
    // order in which refreshChrome() chose the button's text. With Git unavailable neither branch
    // applies.
    connect(m_primary, &QPushButton::clicked, this, [this] {
        if (!m_snapshot.workspaceOpen)
            emit openFolderRequested();
        else if (m_git && m_snapshot.gitAvailable && !m_snapshot.isRepo)
            m_git->initRepository();
    });
}

void SourceControlWidget::bindServices()
{
    if (!m_git)
        return;
    connect(m_git, &GitService::snapshotChanged, this, [this](const GitSnapshot &s) {
        // Stored before the rebuild, because everything that draws reads m_snapshot and not the
        // argument. Open diffs are followed last, once the panel already shows the new state.
        m_snapshot = s;
        rebuild();
        followOpenDiffs();
    });
    connect(m_git, &GitService::busyChanged, this, &SourceControlWidget::onBusyChanged);
    connect(m_git, &GitService::operationNoted, this, &SourceControlWidget::onOperationFinished);
    connect(m_git, &GitService::authenticationRequired, this, &SourceControlWidget::promptGitAuth);
    // Takes over whatever state the service already has, so the panel is not blank until the
    // refresh answers. The connections above come first, so nothing the refresh emits is missed.
    m_snapshot = m_git->snapshot();
    m_git->refresh();
}

void SourceControlWidget::retranslateUi()
{
    m_title->setText(tr("Source Control"));
    // The panel and its list take the focus: a screen reader names them.
    setAccessibleName(tr("Source Control"));
    m_scroll->setAccessibleName(tr("Changes"));
    m_refresh->setToolTip(refreshTip());
    m_more->setToolTip(tr("More actions…"));
    m_commitEdit->setPlaceholderText(tr("Message (Ctrl+Enter to commit)"));
    m_commitButton->setText(tr("Commit"));
    m_commitButton->setToolTip(tr("Stage all unstaged files if needed, then commit (Ctrl+Enter)"));
    m_commitMenuButton->setToolTip(tr("Commit options"));
    m_syncButton->setToolTip(tr("Sync Changes"));
    // The hint and the rows are translated when they are made, not when they are painted. Both are
    // therefore made again here, or they would stay in the old language after a switch.
    showHint();
    rebuild();
}

void SourceControlWidget::focusPanel()
{
    // The commit editor is disabled outside a repository and could not take the focus, so the
    // panel itself takes it there.
    if (m_snapshot.isRepo)
        m_commitEdit->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

void SourceControlWidget::setPreferRemoteFolderUi(bool prefer)
{
    if (m_preferRemote == prefer)
        return;
    m_preferRemote = prefer;
    rebuild();
}

void SourceControlWidget::rebuild()
{
    // The two signals below are emitted while the flag is set. If a slot leads back here, the
    // inner call is dropped, not queued, which prevents endless recursion; what such a slot
    // changed shows only at the next rebuild.
    if (m_rebuilding)
        return;
    m_rebuilding = true;
    refreshChrome();
    rebuildList();
    // Both values are computed after the list is made and are sent on every rebuild, even when
    // they are the same as before.
    emit badgeCountChanged(badgeCount());
    emit branchLabelChanged(branchLabel());
    m_rebuilding = false;
}

int SourceControlWidget::fileCount() const
{
    // Counts entries, not files: one file with both staged and unstaged edits counts twice here
    // but once in badgeCount(). That is enough for the test of whether there is anything to list.
    return int(m_snapshot.staged.size() + m_snapshot.unstaged.size() + m_snapshot.untracked.size()
               + m_snapshot.conflicts.size());
}

void SourceControlWidget::refreshChrome()
{
    const GitSnapshot &s = m_snapshot;
    const bool syncPending = s.ahead > 0 || s.behind > 0 || !s.incoming.isEmpty() || !s.outgoing.isEmpty();
    const bool hasContent = !m_changes.isEmpty() || fileCount() > 0 || !s.recent.isEmpty() || syncPending;
    // The name shown as the other end of a sync: the upstream if there is one, else the remote,
    // else "origin". It is used for texts only.
    const QString target = !s.upstream.isEmpty() ? s.upstream : !s.remote.isEmpty() ? s.remote : QStringLiteral("origin");
    const bool tracking = !s.upstream.trimmed().isEmpty();
    const bool busy = m_git && m_git->isBusy();

    m_commitEdit->setEnabled(s.isRepo);
    m_commitButton->setEnabled(s.isRepo && !busy);
    m_commitMenuButton->setEnabled(s.isRepo && !busy);
    m_branchButton->setEnabled(s.workspaceOpen && s.isRepo);
    // An ampersand in a branch name is a character, not a mnemonic (as in the menu).
    m_branchButton->setText(
        (s.isRepo ? (s.branch.isEmpty() ? QStringLiteral("HEAD") : shownName(s.branch)) : branchLabel())
            .replace(QLatin1Char('&'), QLatin1String("&&")));
    m_branchButton->setToolTip(tr("Select or create a branch"));
    // The button keeps one slot whether it reads Publish or Sync; only its texts depend on
    // tracking. It and the summary disappear outside a repository, so the branches below need no
    // case for that.
    m_syncButton->setVisible(s.isRepo);
    m_syncButton->setEnabled(s.isRepo && !busy);
    m_syncSummary->setVisible(s.isRepo);

    // Without an upstream there is nothing to count against, so the ahead and behind numbers are
    // left out and publishing is offered instead.
    if (s.isRepo && !tracking) {
        m_syncButton->setText(tr("Publish"));
        m_syncButton->setToolTip(tr("Publish Branch to %1").arg(target));
        m_syncSummary->setText(tr("This branch has no remote. Publish to send it to %1.")
                                   .arg(s.remote.isEmpty() ? QStringLiteral("origin") : s.remote));
    } else if (s.isRepo) {
        // All four places are filled by a single arg() call. Filled one after another, a branch
        // name holding a percent sign and a digit would be taken for a place still to fill.
        m_syncSummary->setText(tr("↓ %1 from %2   ·   ↑ %3 to %4")
                                   .arg(tr("%n incoming", nullptr, s.behind), target, tr("%n outgoing", nullptr, s.ahead),
                                        target));
        QString text;
        // Zero counts are left out. Two behind and one ahead read "↓2 ↑1", two behind alone read
        // "↓2", and with neither the button shows the plain word.
        if (s.ahead <= 0 && s.behind <= 0) {
            text = tr("Sync");
        } else {
            if (s.behind > 0)
                text = QStringLiteral("↓%1").arg(s.behind);
            if (s.behind > 0 && s.ahead > 0)
                text += QLatin1Char(' ');
            if (s.ahead > 0)
                text += QStringLiteral("↑%1").arg(s.ahead);
        }
        m_syncButton->setText(text);
        m_syncButton->setToolTip(tr("Pull %n commit(s) from %1", nullptr, s.behind).arg(target) + QLatin1Char('\n')
                                 + tr("Push %n commit(s) to %1", nullptr, s.ahead).arg(target));
    }

    // Made visible first, and hidden again in the states that offer no action, so a button hidden
    // by an earlier state comes back. The tests run from the outermost need inward: a folder, then
    // Git, then a repository, then content.
    m_primary->setVisible(true);
    bool emptyVisible = !hasContent;
    if (!s.workspaceOpen) {
        m_emptyMessage->setText(m_preferRemote ? tr("Open a folder on the remote host to use source control.")
                                               : tr("Open a folder to use source control."));
        m_primary->setText(m_preferRemote ? tr("Open Remote Folder…") : tr("Open Folder…"));
    } else if (!s.gitAvailable) {
        m_emptyMessage->setText(tr("Git was not found on PATH. Install Git and restart Vorlex."));
        m_primary->setVisible(false);
    } else if (!s.isRepo) {
        m_emptyMessage->setText(tr("This folder is not a Git repository."));
        m_primary->setText(tr("Initialize Repository"));
    } else if (!hasContent) {
        m_emptyMessage->setText(tr("You have no pending changes."));
        m_primary->setVisible(false);
        emptyVisible = true;
    } else {
        emptyVisible = false;
    }
    m_empty->setVisible(emptyVisible);
    // The list follows content and not the repository, because agent changes can be pending in a
    // folder that is not one. In that case the empty message gives way to the list.
    m_scroll->setVisible(hasContent);
    m_commitEdit->setVisible(hasContent || s.isRepo);
    m_commitSplit->setVisible(s.isRepo);
}

// Switches the buttons without a rebuild, so the list keeps its rows while an operation starts and
// ends. The conditions repeat those in refreshChrome() and the two must agree, or a rebuild during
// an operation would undo what is set here.
void SourceControlWidget::onBusyChanged(bool busy)
{
    m_refresh->setEnabled(!busy);
    const bool on = !busy && m_snapshot.isRepo;
    m_commitButton->setEnabled(on);
    m_commitMenuButton->setEnabled(on);
    m_syncButton->setEnabled(on);
    m_refresh->setToolTip(refreshTip());
}

QString SourceControlWidget::refreshTip() const
{
    return m_git && m_git->isBusy() ? tr("Refreshing…") : tr("Refresh");
}

// A short label for use outside the panel. The first three texts stand for states that have no
// branch; a repository whose branch name is empty reads "HEAD". Two behind and one ahead on main
// give "main ↓2↑1", with no space between the arrows, unlike the sync button.
QString SourceControlWidget::branchLabel() const
{
    const GitSnapshot &s = m_snapshot;
    if (!s.workspaceOpen)
        return tr("No workspace");
    if (!s.gitAvailable)
        return tr("Git unavailable");
    if (!s.isRepo)
        return tr("Not a repository");
    QString label = s.branch.isEmpty() ? QStringLiteral("HEAD") : shownName(s.branch);
    if (s.ahead > 0 || s.behind > 0) {
        label += QLatin1Char(' ');
        if (s.behind > 0)
            label += QStringLiteral("↓%1").arg(s.behind);
        if (s.ahead > 0)
            label += QStringLiteral("↑%1").arg(s.ahead);
    }
    return label;
}

int SourceControlWidget::badgeCount() const
{
    // Paths compared exactly: two files whose names differ only in case are
    // two files on a case-sensitive file system.
    QSet<QString> paths;
    // The set merges the agent's list with Git's. A file the agent changed that is also both
    // staged and unstaged adds one to the badge, not three.
    for (const FileChangeRecord &c : m_changes)
        paths.insert(c.absolutePath);
    for (const auto *list : {&m_snapshot.staged, &m_snapshot.unstaged, &m_snapshot.untracked, &m_snapshot.conflicts})
        for (const GitFileEntry &e : *list)
            paths.insert(e.absolutePath);
    return int(paths.size());
}

// Keeps the note itself and not its translated text, so that showHint() can translate it again
// after a switch of language. `own` says whether the note's text belongs to this class or to the
// Git service.
void SourceControlWidget::setHint(const GitNote &note, bool own, bool error)
{
    m_hintNote = note;
    m_hintOwn = own;
    m_hintError = error;
    showHint();
}

void SourceControlWidget::showHint()
{
    // A note is looked up in the translations of the class that owns it. For the panel's own notes
    // `source` must therefore hold the untranslated text, as it serves as the key.
    const QString text = m_hintOwn ? tr(m_hintNote.source.constData()) : GitService::noteText(m_hintNote);
    // A note that comes out blank hides the label, so an empty note is the way to clear the hint.
    m_hint->setVisible(!text.trimmed().isEmpty());
    m_hint->setText(text);
    m_hint->setObjectName(m_hintError ? QStringLiteral("scmErrorHint") : QStringLiteral("mutedLabel"));
    // A style sheet rule that selects by object name is not applied again just because the name
    // changes. Unpolishing and polishing makes the style match the label afresh, so the error look
    // appears and goes away.
    m_hint->style()->unpolish(m_hint);
    m_hint->style()->polish(m_hint);
}

void SourceControlWidget::showCommitMenu()
{
    QMenu menu(this);
    menu.addAction(tr("Commit"), this, &SourceControlWidget::commitStaged);
    // The doubled ampersand shows as one; a single one would mark a shortcut letter.
    menu.addAction(tr("Commit && Push"), this, &SourceControlWidget::commitAndPush);
    menu.addAction(tr("Commit All"), this, &SourceControlWidget::commitAll);
    menu.addSeparator();
    menu.addAction(tr("Undo Last Commit"), this, &SourceControlWidget::undoLastCommit);
    menu.addAction(tr("Amend Last Commit"), this, &SourceControlWidget::amendCommit);
    menu.exec(m_commitMenuButton->mapToGlobal(QPoint(0, m_commitMenuButton->height())));
}

bool SourceControlWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_commitEdit && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Both the main Return key and the keypad's Enter count, and further modifiers beside Ctrl
        // do not matter. Returning true keeps the key from the editor.
        if ((key->modifiers() & Qt::ControlModifier) && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            commitStaged();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SourceControlWidget::rebuildList()
{
    // Stops at one item, the stretch. Taking an item out of the layout does not delete its widget,
    // so the item and the widget are disposed of separately.
    while (m_listLayout->count() > 1) {
        QLayoutItem *item = m_listLayout->takeAt(0);
        if (QWidget *w = item->widget()) {
            // Hidden at once so that old and new sections are never seen together, but deleted
            // later, because this may run inside a click handler of one of these very rows.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // Sections appear in the order of the calls below. `at` moves on only when a section was
    // really inserted, so a null one leaves no gap and the stretch stays last.
    int at = 0;
    auto insert = [&](QWidget *section) {
        if (section)
            m_listLayout->insertWidget(at++, section);
    };
    const GitSnapshot &s = m_snapshot;
    GitService *git = m_git;

    if (!m_changes.isEmpty()) {
        QList<QWidget *> rows;
        // Each row gets its position in m_changes, which its accept and reject buttons use later.
        // The positions hold only as long as the list is not altered without a rebuild.
        for (int i = 0; i < m_changes.size(); ++i)
            rows << buildAgentRow(i);
        insert(buildSection(tr("Agent changes"), int(m_changes.size()), rows, tr("Accept all"),
                            [this] { acceptAllAgent(); }, tr("Reject all"), [this] { rejectAllAgent(); }));
    }
    if (!s.conflicts.isEmpty()) {
        QList<QWidget *> rows;
        // Conflicts are listed without a limit and as working tree files, so their rows offer
        // staging and discarding. The section passes no action text and no callback, and so gets
        // no button in its header.
        for (const GitFileEntry &e : s.conflicts)
            rows << buildGitRow(e, DiffDocument::Kind::Working);
        insert(buildSection(tr("Merge changes"), int(s.conflicts.size()), rows, {}, {}));
    }
    if (!s.incoming.isEmpty())
        insert(buildTimelineSection(tr("Incoming"), GitTimelineKind::Incoming, s.incoming, tr("Pull"), [git] {
            if (git)
                git->pull();
        }));
    if (!s.outgoing.isEmpty())
        insert(buildTimelineSection(tr("Outgoing"), GitTimelineKind::Outgoing, s.outgoing, tr("Push"), [git] {
            if (git)
                git->push();
        }));
    if (!s.staged.isEmpty()) {
        QList<QWidget *> rows;
        // With 130 staged files, 120 rows are built and the hint reports 10 more. The title still
        // counts all 130, and unstaging all goes to the service without regard to the limit.
        const int shown = qMin(int(s.staged.size()), kRowCap);
        for (int i = 0; i < shown; ++i)
            rows << buildGitRow(s.staged.at(i), DiffDocument::Kind::Staged);
        if (s.staged.size() > kRowCap) {
            auto *hint = new QLabel(tr("+%n more staged file(s) not shown.", nullptr, int(s.staged.size()) - kRowCap),
                                    m_listHost);
            hint->setObjectName(QStringLiteral("scmSectionHint"));
            rows << hint;
        }
        insert(buildSection(tr("Staged changes"), int(s.staged.size()), rows, tr("Unstage all"), [git] {
            if (git)
                git->unstageAll();
        }));
    }
    if (!s.unstaged.isEmpty() || !s.untracked.isEmpty()) {
        QList<QWidget *> rows;
        const int total = int(s.unstaged.size() + s.untracked.size());
        // Unstaged files fill the limit first and untracked ones get what is left. With 100
        // unstaged and 50 untracked files, 100 and 20 rows are made and the hint reports 30 more.
        for (int i = 0; i < s.unstaged.size() && rows.size() < kRowCap; ++i)
            rows << buildGitRow(s.unstaged.at(i), DiffDocument::Kind::Working);
        for (int i = 0; i < s.untracked.size() && rows.size() < kRowCap; ++i)
            rows << buildGitRow(s.untracked.at(i), DiffDocument::Kind::Untracked);
        // The number for the hint is worked out before the hint joins `rows`; afterwards the list
        // would be one longer and the number one too small.
        if (total > rows.size()) {
            auto *hint = new QLabel(tr("+%n more file(s) not shown — narrow the working tree or stage in batches.",
                                       nullptr, total - int(rows.size())),
                                    m_listHost);
            hint->setObjectName(QStringLiteral("scmSectionHint"));
            hint->setWordWrap(true);
            rows << hint;
        }
        insert(buildSection(tr("Changes"), total, rows, tr("Stage all"), [git] {
            if (git)
                git->stageAll();
        }));
    }
    if (!s.recent.isEmpty()) {
        // Recent commits not yet pushed already stand under Outgoing, so they are left out of the
        // history by their hash.
        QSet<QString> outgoing;
        for (const GitCommitInfo &c : s.outgoing)
            outgoing.insert(c.hash);
        QList<GitCommitInfo> history;
        for (const GitCommitInfo &c : s.recent)
            if (!outgoing.contains(c.hash))
                history << c;
        // When every recent commit is outgoing, nothing would be left. The full list is shown
        // then, and these commits appear in both sections.
        if (history.isEmpty())
            history = s.recent;
        insert(buildTimelineSection(tr("History"), GitTimelineKind::History, history, {}, {}));
    }
}

// Builds a header with a title, a count and up to two buttons, and puts the finished rows under
// it. `count` is given separately because `rows` may be cut short or end with a hint label.
QWidget *SourceControlWidget::buildSection(const QString &title, int count, const QList<QWidget *> &rows,
                                           const QString &actionText, const std::function<void()> &action,
                                           const QString &secondaryText, const std::function<void()> &secondaryAction)
{
    auto *section = new QWidget(m_listHost);
    section->setObjectName(QStringLiteral("scmSection"));
    auto *vl = new QVBoxLayout(section);
    vl->setContentsMargins(0, 4, 0, 4);
    vl->setSpacing(0);
    auto *header = new QWidget(section);
    header->setObjectName(QStringLiteral("scmSectionHeader"));
    auto *hl = new QHBoxLayout(header);
    hl->setContentsMargins(10, 4, 6, 4);
    hl->addWidget(plainLabel(QStringLiteral("%1  %2").arg(title).arg(count), QStringLiteral("scmSectionTitle"), header),
                  1);
    const QList<QPair<QString, std::function<void()>>> actions{{actionText, action}, {secondaryText, secondaryAction}};
    for (const auto &[text, fn] : actions) {
        // A button needs both a text and something to call, so a caller leaves one out by passing
        // empty braces.
        if (text.isEmpty() || !fn)
            continue;
        auto *b = new QToolButton(header);
        b->setObjectName(QStringLiteral("scmSectionAction"));
        b->setAutoRaise(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setText(text);
        b->setToolTip(text);
        connect(b, &QToolButton::clicked, this, [fn] { fn(); });
        hl->addWidget(b);
    }
    vl->addWidget(header);
    for (QWidget *row : rows) {
        // The rows were made as children of the list host. From here the section owns them, and
        // rebuildList() disposes of them all by deleting the section.
        row->setParent(section);
        vl->addWidget(row);
    }
    return section;
}

// Makes one row for a file in one section; `kind` decides the letter, the buttons and the menu.
// The callbacks hold copies of the entry, so a row acts on the file it shows even after a newer
// snapshot has replaced the one it was made from.
QWidget *SourceControlWidget::buildGitRow(const GitFileEntry &entry, DiffDocument::Kind kind)
{
    auto *row = new HoverRow(m_listHost);
    row->setObjectName(QStringLiteral("scmFileRow"));
    row->setAttribute(Qt::WA_Hover);
    row->setAttribute(Qt::WA_StyledBackground);
    row->setCursor(Qt::PointingHandCursor);
    row->setMinimumHeight(WorkbenchLayout::touchFriendly(row) ? 44 : 24);
    auto *hl = new QHBoxLayout(row);
    hl->setContentsMargins(12, 2, 6, 2);
    hl->setSpacing(6);

    // The letter also chooses the object name, through which the style sheet colours it, so both
    // come from the same decision.
    const QString letter = statusLetter(entry, kind);
    auto *letterLabel = plainLabel(letter, statusObjectName(letter), row);
    letterLabel->setFixedWidth(12);
    auto *name = pathLabel(fileNameOf(entry.path), QStringLiteral("scmFileName"), row);
    auto *folder = pathLabel(folderOf(entry.path), QStringLiteral("scmFileFolder"), row);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    folder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto *box = new QWidget(row);
    auto *bl = new QHBoxLayout(box);
    bl->setContentsMargins(0, 0, 0, 0);
    bl->setSpacing(0);
    // A guarded pointer turns null when the service is deleted, so a button or an open menu that
    // is used after that does nothing.
    QPointer<GitService> git = m_git;
    const QString path = entry.path;
    if (kind == DiffDocument::Kind::Staged) {
        auto *unstage = makeIconButton(box, QStringLiteral("−"), QStringLiteral("scmRowAction"));
        unstage->setToolTip(tr("Unstage"));
        connect(unstage, &QToolButton::clicked, this, [git, path] {
            if (git)
                git->unstage({path});
        });
        bl->addWidget(unstage);
    } else {
        auto *stage = makeIconButton(box, QStringLiteral("+"), QStringLiteral("scmRowAction"));
        stage->setToolTip(tr("Stage"));
        connect(stage, &QToolButton::clicked, this, [git, path] {
            if (git)
                git->stage({path});
        });
        auto *discard = makeIconButton(box, QStringLiteral("↺"), QStringLiteral("scmRowAction"));
        discard->setToolTip(tr("Discard changes"));
        // Discarding loses edits, so it goes through a confirmation, while staging and unstaging
        // run at once.
        connect(discard, &QToolButton::clicked, this, [this, path] { confirmDiscard({path}, path); });
        bl->addWidget(stage);
        bl->addWidget(discard);
    }
    box->hide();
    row->actions = box;
    box->show();
    row->onClick = [this, entry, kind] { openGitDiff(entry, kind); };

    hl->addWidget(letterLabel, 0);
    hl->addWidget(name, 1);
    hl->addWidget(folder, 1);
    hl->addWidget(box, 0);
    row->setToolTip(plainTip(entry.path));
    row->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(row, &QWidget::customContextMenuRequested, this, [this, row, entry, kind, git] {
        QMenu menu(row);
        menu.addAction(tr("Open Diff"), this, [this, entry, kind] { openGitDiff(entry, kind); });
        // Opening takes the absolute path; the Git calls here take the path as the entry names it.
        menu.addAction(tr("Open File"), this, [this, entry] { emit openFileRequested(entry.absolutePath); });
        if (kind == DiffDocument::Kind::Staged) {
            menu.addAction(tr("Unstage"), this, [git, entry] {
                if (git)
                    git->unstage({entry.path});
            });
        } else {
            menu.addAction(tr("Stage"), this, [git, entry] {
                if (git)
                    git->stage({entry.path});
            });
            menu.addAction(tr("Discard Changes…"), this, [this, entry] { confirmDiscard({entry.path}, entry.path); });
            menu.addAction(tr("Add to .gitignore"), this, [git, entry] {
                if (git)
                    git->ignorePath(entry.path);
            });
        }
        menu.exec(QCursor::pos());
    });
    return row;
}

QString SourceControlWidget::statusLetter(const GitFileEntry &entry, DiffDocument::Kind kind)
{
    // Tested in order of weight: untracked, then conflict, then the status column of the section.
    // A file added to the index and edited again shows "A" among the staged files and "M" among
    // the changes.
    if (entry.untracked || kind == DiffDocument::Kind::Untracked)
        return QStringLiteral("U");
    if (entry.conflict)
        return QStringLiteral("C");
    const QChar c = kind == DiffDocument::Kind::Staged ? entry.indexStatus : entry.worktreeStatus;
    if (c == QLatin1Char('A'))
        return QStringLiteral("A");
    if (c == QLatin1Char('D'))
        return QStringLiteral("D");
    if (c == QLatin1Char('R'))
        return QStringLiteral("R");
    // Any other status counts as modified. "C" on screen therefore comes only from the conflict
    // test above, never from a status column.
    return QStringLiteral("M");
}

// Four style names cover six letters: an untracked file looks like an added one, and a renamed
// file falls through to the modified look.
QString SourceControlWidget::statusObjectName(const QString &letter)
{
    if (letter == QLatin1String("A") || letter == QLatin1String("U"))
        return QStringLiteral("scmLetterAdd");
    if (letter == QLatin1String("D"))
        return QStringLiteral("scmLetterDel");
    if (letter == QLatin1String("C"))
        return QStringLiteral("scmLetterConflict");
    return QStringLiteral("scmLetterMod");
}

// --- Agent changes ---------------------------------------------------------

int SourceControlWidget::indexOfPath(const QString &absolutePath) const
{
    // Paths are compared exactly, case included, as in badgeCount(). The result is -1 when the
    // path is not listed, which addChange() takes as a new file.
    for (int i = 0; i < m_changes.size(); ++i)
        if (m_changes.at(i).absolutePath == absolutePath)
            return i;
    return -1;
}

// Looks a change up by id for the diff pages, which do not know list positions. The -1 for an
// unknown id is passed on and stopped by the range checks in acceptChangeAt() and
// rejectChangeAt().
int SourceControlWidget::indexOfChange(const QString &id) const
{
    for (int i = 0; i < m_changes.size(); ++i)
        if (m_changes.at(i).id == id)
            return i;
    return -1;
}

void SourceControlWidget::addChange(const FileChangeRecord &record)
{
    // A later change to a listed file is joined with the earlier record and takes its place, so
    // three edits to one file still make one row at its first position.
    const int at = indexOfPath(record.absolutePath);
    if (at < 0)
        m_changes.append(record);
    else
        m_changes[at] = FileChangeRecord::following(m_changes.at(at), record);
    rebuild();
}

QWidget *SourceControlWidget::buildAgentRow(int index)
{
    // A copy, used by the click and the menu, which may run when the list has already changed. The
    // two buttons use `index` instead.
    const FileChangeRecord record = m_changes.at(index);
    auto *row = new HoverRow(m_listHost);
    row->setObjectName(QStringLiteral("scmFileRow"));
    row->setAttribute(Qt::WA_Hover);
    row->setAttribute(Qt::WA_StyledBackground);
    row->setCursor(Qt::PointingHandCursor);
    row->setMinimumHeight(WorkbenchLayout::touchFriendly(row) ? 44 : 24);
    auto *hl = new QHBoxLayout(row);
    hl->setContentsMargins(12, 2, 6, 2);
    hl->setSpacing(6);

    auto *letter = record.created ? plainLabel(QStringLiteral("A"), QStringLiteral("scmLetterAdd"), row)
                                  : plainLabel(QStringLiteral("M"), QStringLiteral("scmLetterMod"), row);
    letter->setFixedWidth(12);
    // Without a relative path the absolute one is shown, so the row never has a blank name for
    // that reason.
    const QString shown = record.path.isEmpty() ? record.absolutePath : record.path;
    QString folder = folderOf(shown);
    // "./main.cpp" has the folder ".", which would tell the user nothing, so the folder label is
    // left empty.
    if (folder == QLatin1String("."))
        folder.clear();
    auto *name = pathLabel(fileNameOf(shown), QStringLiteral("scmFileName"), row);
    auto *folderLabel = pathLabel(folder, QStringLiteral("scmFileFolder"), row);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    folderLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto *box = new QWidget(row);
    auto *bl = new QHBoxLayout(box);
    bl->setContentsMargins(0, 0, 0, 0);
    bl->setSpacing(0);
    auto *accept = makeIconButton(box, QStringLiteral("✓"), QStringLiteral("scmRowAction"));
    // A staged record is not on disk yet, so accepting writes it. Otherwise the file already holds
    // the change, and the choice is between keeping and reverting it.
    accept->setToolTip(record.staged ? tr("Accept (write to disk)") : tr("Keep"));
    auto *reject = makeIconButton(box, QStringLiteral("✕"), QStringLiteral("scmRowAction"));
    reject->setToolTip(record.staged ? tr("Reject") : tr("Revert"));
    bl->addWidget(accept);
    bl->addWidget(reject);
    box->hide();
    row->actions = box;
    box->show();
    connect(accept, &QToolButton::clicked, this, [this, index] { acceptChangeAt(index); });
    connect(reject, &QToolButton::clicked, this, [this, index] { rejectChangeAt(index); });
    row->onClick = [this, record] {
        // With the review controls set to the sidebar a click on the row does nothing; the diff
        // can still be opened from the context menu.
        if (stringPref(QStringLiteral("review_control_location")) == QLatin1String("sidebar"))
            return;
        openAgentDiff(record);
    };
    hl->addWidget(letter, 0);
    hl->addWidget(name, 1);
    hl->addWidget(folderLabel, 1);
    hl->addWidget(box, 0);
    row->setToolTip(plainTip(record.path));
    row->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(row, &QWidget::customContextMenuRequested, this, [this, row, record] {
        QMenu menu(row);
        menu.addAction(tr("Open Diff"), this, [this, record] { openAgentDiff(record); });
        // The content of a staged change is not in the file yet, so opening the file would not
        // show it, and the entry is left out.
        if (!record.staged)
            menu.addAction(tr("Open File"), this, [this, record] { emit openFileRequested(record.absolutePath); });
        menu.exec(QCursor::pos());
    });
    return row;
}

void SourceControlWidget::acceptChangeAt(int index)
{
    // Also catches the -1 that indexOfChange() gives for a change no longer listed, for example
    // when a diff page answers after the row was dealt with.
    if (index < 0 || index >= m_changes.size())
        return;
    QString error;
    // On failure the record stays in the list and is not marked as reviewed, so the user can try
    // again.
    if (!AgentChangeReview::accept(m_changes.at(index), &error)) {
        warn(tr("Accept"), error);
        return;
    }
    // Copied before the removal, as the record in the list is gone afterwards while the path is
    // still needed below.
    const QString path = m_changes.at(index).absolutePath;
    m_changes.removeAt(index);
    AgentChangeReview::reviewed(path);
    rebuild();
    if (boolPref(QStringLiteral("jump_on_diff_accept")) && !path.isEmpty())
        emit openFileRequested(path);
}

void SourceControlWidget::rejectChangeAt(int index)
{
    if (index < 0 || index >= m_changes.size())
        return;
    rejectOnWorker({m_changes.at(index)});
}

namespace {
// What a walk of rejects on the pool did: the files put back, and the
// failure that stopped it.
struct RejectWalk {
    QStringList undone;
    QString error;
};
}

// The disk work of a reject runs on the pool, which may sit across the
// network: first the look for files changed since, then, once the user is
// asked on this thread, the write-backs. A walk over several stops at the
// first failure. Kept as the user left them, changes stay listed.
void SourceControlWidget::rejectOnWorker(const QList<FileChangeRecord> &records)
{
    // One walk at a time. A second request during a walk is dropped without a message and without
    // agentRejectFinished(), since the signal belongs to the walk that is running.
    if (m_rejectBusy || records.isEmpty())
        return;
    m_rejectBusy = true;
    // Every way out after this point has to call this: a cancel, nothing left to do, or the end of
    // the walk. A path that missed it would leave the flag set, and each later reject would be
    // ignored.
    const auto finish = [this] {
        m_rejectBusy = false;
        emit agentRejectFinished();
    };
    AsyncWork::run<QList<FileChangeRecord>>(
        this, [records] { return AgentChangeReview::changedSince(records); },
        [this, records, finish](const QList<FileChangeRecord> &changed) {
            QHash<QString, QByteArray> over;
            QSet<QString> skip;
            if (!askAboutChangedSince(records, changed, &over, &skip)) {
                finish();
                return;
            }
            QList<FileChangeRecord> todo;
            for (const FileChangeRecord &record : records) {
                if (!skip.contains(record.absolutePath))
                    todo.append(record);
            }
            // Reached when the user chose to keep every file that was asked about and there were
            // no others. The changes stay listed.
            if (todo.isEmpty()) {
                finish();
                return;
            }
            // The page numbers noted with the user's answer travel with this walk as a copy,
            // separate from the member, which the next question clears.
            const QHash<QString, quint64> givenUp = m_givenUpPages;
            AsyncWork::run<RejectWalk>(
                this,
                [todo, over] {
                    RejectWalk walk;
                    // With files a, b and c and a failure at b, `undone` holds only a. Its
                    // write-back stands, c is not tried, and b and c stay in the list.
                    for (const FileChangeRecord &r : todo) {
                        QString error;
                        if (!AgentChangeReview::reject(r, &error, nullptr, overChanges(over, r),
                                                       over.value(r.absolutePath))) {
                            walk.error = error;
                            break;
                        }
                        walk.undone.append(r.absolutePath);
                    }
                    return walk;
                },
                [this, givenUp, finish](const RejectWalk &walk) {
                    // Runs even when the walk stopped early, as these files really were put back.
                    // The signal goes out only for those whose unsaved page text the user gave up.
                    for (const QString &path : walk.undone) {
                        AgentChangeReview::reviewed(path);
                        if (givenUp.contains(path))
                            emit fileRestored(path, givenUp.value(path));
                    }
                    // Matched by path, because positions taken before the walk may no longer fit.
                    // Going from the end keeps the positions still to be visited unchanged by a
                    // removal.
                    for (int i = int(m_changes.size()) - 1; i >= 0; --i) {
                        if (walk.undone.contains(m_changes.at(i).absolutePath))
                            m_changes.removeAt(i);
                    }
                    if (!walk.error.isEmpty())
                        warn(tr("Reject"), walk.error);
                    rebuild();
                    finish();
                });
        });
}

// The undos among `records` that `changed` (changedSince's answer) found
// written over a file changed since the agent's change, and those whose page
// holds unsaved text: the user is asked, and the files to take back go to
// `over` (with what the user was shown), the ones to keep to `skip`. False
// when the user cancelled.
bool SourceControlWidget::askAboutChangedSince(const QList<FileChangeRecord> &records,
                                               QList<FileChangeRecord> changed, QHash<QString, QByteArray> *over,
                                               QSet<QString> *skip)
{
    // Forgets the pages of the question before, so that a cancel or an early return leaves none
    // behind.
    m_givenUpPages.clear();
    // A page holding unsaved text counts as a hand edit.
    QSet<QString> unsaved;
    // The callback is optional; without it only changes on disk are asked about. Paths from both
    // sides are brought to the same absolute form before they are compared.
    if (m_unsavedFiles) {
        for (const QString &path : m_unsavedFiles())
            unsaved.insert(QFileInfo(path).absoluteFilePath());
    }
    QSet<QString> unsavedListed;
    for (const FileChangeRecord &record : records) {
        const QString path = QFileInfo(record.absolutePath).absoluteFilePath();
        if (!unsaved.contains(path))
            continue;
        // Keeps the record's own spelling of the path and not the normalised one, since
        // rejectOnWorker() later looks it up by record.absolutePath.
        unsavedListed.insert(record.absolutePath);
        // A file that has changed on disk and also has unsaved text is already in `changed`, and
        // must not be named twice in the question.
        const bool listed = std::any_of(changed.cbegin(), changed.cend(), [&](const FileChangeRecord &c) {
            return QFileInfo(c.absolutePath).absoluteFilePath() == path;
        });
        if (!listed)
            changed.append(record);
    }
    // Nothing to ask about: both outputs stay empty, so each record goes ahead, marked to refuse
    // if its file turns out to have changed.
    if (changed.isEmpty())
        return true;
    QStringList names;
    for (const FileChangeRecord &record : changed)
        names.append(record.path.isEmpty() ? record.absolutePath : record.path);
    // One answer covers all the named files. With a, b and c to reject and only b changed, taking
    // the earlier state rejects all three, keeping b rejects a and c, and cancelling rejects none.
    const ChangedFilesQuestion::Answer answer =
        ChangedFilesQuestion::ask(this, names, ChangedFilesQuestion::WriteBack::BeforeTheAgent);
    if (answer == ChangedFilesQuestion::Answer::Cancel)
        return false;
    for (const FileChangeRecord &record : changed) {
        if (answer == ChangedFilesQuestion::Answer::TakeEarlier)
            over->insert(record.absolutePath, record.shownState);
        else
            skip->insert(record.absolutePath);
    }
    if (answer == ChangedFilesQuestion::Answer::TakeEarlier)
        for (const QString &path : std::as_const(unsavedListed))
            m_givenUpPages.insert(path, m_pageEditSerial ? m_pageEditSerial(path) : 0);
    return true;
}

void SourceControlWidget::acceptAllAgent()
{
    // Walks over a copy, because a failure opens a dialog that runs an event loop while the loop
    // is still inside the list.
    const QList<FileChangeRecord> copy = m_changes;
    if (copy.isEmpty())
        return;
    QSet<QString> accepted;
    bool failed = false;
    for (const FileChangeRecord &r : copy) {
        QString error;
        if (!AgentChangeReview::accept(r, &error)) {
            warn(tr("Accept"), error);
            failed = true;
            // Stops at the first failure, like a walk of rejects. What was accepted before it is
            // already done and leaves the list below; the failed record and those after it stay.
            break;
        }
        accepted.insert(r.absolutePath);
        AgentChangeReview::reviewed(r.absolutePath);
    }
    if (!failed) {
        m_changes.clear();
    } else {
        for (int i = int(m_changes.size()) - 1; i >= 0; --i)
            if (accepted.contains(m_changes.at(i).absolutePath))
                m_changes.removeAt(i);
    }
    rebuild();
}

void SourceControlWidget::rejectAllAgent()
{
    // The flag is tested before the question, so the user is not asked to confirm something that
    // rejectOnWorker() would then drop.
    if (m_rejectBusy || !ask(tr("Reject all"), tr("Discard every pending agent change?")))
        return;
    rejectOnWorker(m_changes);
}

void SourceControlWidget::openAgentDiff(const FileChangeRecord &record)
{
    DiffDocument doc;
    doc.id = record.id;
    doc.absolutePath = record.absolutePath;
    doc.path = record.path;
    doc.title = fileNameOf(record.path);
    doc.before = record.before;
    doc.after = record.after;
    // For a staged change the pending store is asked for the content, and what it holds is shown
    // in place of the copy in the record. Without a store, or when it lacks the path, the record's
    // text stays.
    PendingWritesStore *pending = m_services.pendingWrites;
    if (record.staged && pending && pending->has(record.absolutePath))
        doc.after = pending->contentIfStaged(record.absolutePath);
    // Left blank: the page makes the diff from both sides, again after a
    // switch of language.
    doc.kind = record.staged ? DiffDocument::Kind::Agent : DiffDocument::Kind::Review;
    doc.created = record.created;
    // One cut side is enough to mark the document, as a diff against part of a file does not show
    // the whole change.
    doc.truncated = record.beforeTruncated || record.afterTruncated;
    emit openDiffRequested(doc);
}

void SourceControlWidget::onDiffAccept(const QString &id)
{
    acceptChangeAt(indexOfChange(id));
}

void SourceControlWidget::onDiffReject(const QString &id)
{
    rejectChangeAt(indexOfChange(id));
}

// --- Helpers ---------------------------------------------------------------

bool SourceControlWidget::ask(const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, this);
    // Keeps file names in the message from being read as markup. No is the default button, so
    // pressing Enter without reading does not confirm.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

// Blocks until it is closed, while events still run. The text is often an error that names a file,
// so it is shown as plain text too.
void SourceControlWidget::warn(const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Without settings the answer is an empty string, so a comparison with a known value, such as
// "sidebar", fails and the ordinary behaviour applies.
QString SourceControlWidget::stringPref(const QString &id) const
{
    return m_services.settings ? m_services.settings->stringPref(id) : QString();
}

bool SourceControlWidget::boolPref(const QString &id) const
{
    // Off when there are no settings, so optional behaviour such as jumping to a file after an
    // accept stays off.
    return m_services.settings && m_services.settings->boolPref(id);
}

QString SourceControlWidget::relativeToRoot(const QString &absolutePath) const
{
    const QString root = m_services.workspace ? m_services.workspace->root() : QString();
    // With no root there is nothing to be relative to, and the path is returned unchanged. With
    // the root /home/w, /home/w/src/a.cpp gives "src/a.cpp", and a file outside it, /home/x/a.cpp,
    // gives "../x/a.cpp".
    if (root.isEmpty())
        return absolutePath;
    return QDir(root).relativeFilePath(absolutePath);
}
