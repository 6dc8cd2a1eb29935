#include "ui/git/sourcecontrolwidget.h"

#include "core/events/eventbus.h"
#include "core/git/textdiff.h"
#include "core/settings/appsettings.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"
#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "ui/editor/diffeditorwidget.h"
#include "ui/git/gitcredentialdialog.h"

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextDocument>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace {

constexpr qint64 kUntrackedReadCap = 262144;
// Files of a new folder listed in its diff.
constexpr qsizetype kUntrackedFolderFiles = 500;
constexpr int kDetailsCap = 4000;
// The address the co-author trailer of a pull request names.
constexpr auto kAgentEmail = "agent@vorlex.dev";

QString percentEncoded(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// An ampersand in a branch name is a character, not a mnemonic; format
// characters show as their bytes, as in the branch button.
QString menuText(const QString &name)
{
    return shownName(name).replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString plainTip(const QString &text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<span>%1</span>").arg(text.toHtmlEscaped());
}

class ElidedLabel final : public QLabel {
public:
    using QLabel::QLabel;
    ~ElidedLabel() override = default;

    QString fullText;

    QSize sizeHint() const override { return {80, fontMetrics().height()}; }
    QSize minimumSizeHint() const override { return {24, fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setFont(font());
        p.setPen(palette().color(QPalette::WindowText));
        // FIRST STRONG ISOLATE ... POP DIRECTIONAL ISOLATE: the cut text keeps
        // the direction of its first letter, so in a right-to-left window a
        // Latin subject still ends in its ellipsis on the right.
        const QString shown = fontMetrics().elidedText(fullText, Qt::ElideRight, qMax(8, width()));
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, QChar(0x2068) + shown + QChar(0x2069));
    }
};

class TimelineRow final : public QWidget {
public:
    using QWidget::QWidget;
    ~TimelineRow() override { onClick = nullptr; }

    GitTimelineKind kind = GitTimelineKind::History;
    bool first = false;
    bool last = false;
    std::function<void()> onClick;

    static QColor dotColor(GitTimelineKind kind)
    {
        switch (kind) {
        case GitTimelineKind::Incoming:
            return QColor(QStringLiteral("#7dcfb6"));
        case GitTimelineKind::Outgoing:
            return QColor(QStringLiteral("#ff6a2b"));
        default:
            return QColor(QStringLiteral("#8a8983"));
        }
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && onClick) {
            const auto click = onClick;
            click();
        }
        QWidget::mouseReleaseEvent(event);
    }
    void paintEvent(QPaintEvent *event) override
    {
        QWidget::paintEvent(event);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const int h = height();
        const int m = h / 2;
        QColor line = dotColor(kind);
        line.setAlpha(90);
        p.setPen(QPen(line, 1.5));
        if (!first)
            p.drawLine(QPointF(16, 0), QPointF(16, m - 6));
        if (!last)
            p.drawLine(QPointF(16, m + 6), QPointF(16, h));
        p.setPen(Qt::NoPen);
        p.setBrush(dotColor(kind));
        p.drawEllipse(QRect(QPoint(12, m - 4), QPoint(19, m + 3)));
    }
};

} // namespace

// --- Git actions -------------------------------------------------------------

void SourceControlWidget::commitStaged()
{
    if (m_git)
        m_git->commit(m_commitEdit->toPlainText());
}

void SourceControlWidget::commitAll()
{
    if (m_git)
        m_git->commitAll(m_commitEdit->toPlainText());
}

void SourceControlWidget::commitAndPush()
{
    if (m_git)
        m_git->commitAndPush(m_commitEdit->toPlainText());
}

bool SourceControlWidget::lastCommitPushed() const
{
    return !m_snapshot.upstream.trimmed().isEmpty() && m_snapshot.ahead == 0;
}

void SourceControlWidget::amendCommit()
{
    if (!m_git)
        return;
    QString message = m_commitEdit->toPlainText().trimmed();
    if (message.isEmpty() && !m_snapshot.recent.isEmpty()) {
        message = m_snapshot.recent.first().subject;
        m_commitEdit->setPlainText(message);
    }
    if (message.isEmpty()) {
        GitNote hint;
        hint.source = QT_TR_NOOP("Enter a commit message to amend.");
        setHint(hint, true, true);
        return;
    }
    if (lastCommitPushed()
        && !ask(tr("Amend Last Commit"), tr("The last commit was already pushed. Amend it anyway?")))
        return;
    m_git->amend(message);
}

void SourceControlWidget::undoLastCommit()
{
    if (!m_git || m_snapshot.recent.isEmpty())
        return;
    if (lastCommitPushed()
        && !ask(tr("Undo Last Commit"), tr("The last commit was already pushed. Undo it anyway? The commit will stay "
                                           "on the remote until you force-push.")))
        return;
    m_git->undoLastCommit();
}

void SourceControlWidget::syncRemote()
{
    if (!m_git || !m_snapshot.isRepo)
        return;
    // Without an upstream the service publishes the branch instead.
    m_git->syncRemote();
}

void SourceControlWidget::showBranchMenu()
{
    if (m_snapshot.isRepo) {
        QMenu menu(this);
        QMenu *local = menu.addMenu(tr("Local"));
        for (const QString &name : m_snapshot.localBranches) {
            QAction *a = local->addAction(menuText(name));
            a->setCheckable(true);
            a->setChecked(name == m_snapshot.branch);
            connect(a, &QAction::triggered, this, [this, name] { checkoutBranch(name); });
        }
        if (!m_snapshot.remoteBranches.isEmpty()) {
            QMenu *remote = menu.addMenu(tr("Remote"));
            for (const QString &name : m_snapshot.remoteBranches)
                remote->addAction(menuText(name), this, [this, name] { checkoutBranch(name); });
        }
        menu.addSeparator();
        menu.addAction(tr("Create Branch…"), this, &SourceControlWidget::createBranch);
        menu.exec(m_branchButton->mapToGlobal(QPoint(0, m_branchButton->height())));
    } else if (m_snapshot.workspaceOpen && m_snapshot.gitAvailable) {
        createBranch();
    }
}

void SourceControlWidget::checkoutBranch(const QString &name)
{
    if (!m_git || name == m_snapshot.branch)
        return;
    if (fileCount() > 0
        && !ask(tr("Checkout"), tr("Your working tree has uncommitted changes. Checkout %1 anyway?").arg(shownName(name))))
        return;
    m_git->checkout(name);
}

void SourceControlWidget::createBranch()
{
    if (!m_git || !m_snapshot.workspaceOpen)
        return;
    bool ok = false;
    const QString name = QInputDialog::getText(this, tr("Create Branch"), tr("Branch name"), QLineEdit::Normal, {}, &ok);
    if (ok && !name.trimmed().isEmpty())
        m_git->createBranch(name.trimmed(), true);
}

void SourceControlWidget::createWorktree()
{
    if (!m_git || !m_services.workspace)
        return;
    const QString root = m_services.workspace->root();
    const QString suggestion = root + QStringLiteral("/../%1-wt").arg(QFileInfo(root).fileName());
    bool ok = false;
    const QString path = QInputDialog::getText(this, tr("Create Worktree"), tr("Worktree directory"), QLineEdit::Normal,
                                               suggestion, &ok);
    // Blanks at the end belong to the folder's name; those before the path are typing.
    const QString folder = withoutLeadingBlanks(path);
    if (ok && !folder.isEmpty())
        m_git->createWorktree(folder, QString());
}

void SourceControlWidget::showMoreMenu()
{
    QMenu menu(this);
    QPointer<GitService> git = m_git;
    auto call = [git](void (GitService::*op)()) {
        return [git, op] {
            if (git)
                (git.data()->*op)();
        };
    };
    menu.addAction(tr("Refresh"), this, call(&GitService::refresh));
    if (m_snapshot.isRepo) {
        menu.addSeparator();
        menu.addAction(tr("Sync Changes"), this, &SourceControlWidget::syncRemote);
        menu.addAction(tr("Fetch"), this, call(&GitService::fetch));
        menu.addAction(tr("Pull"), this, call(&GitService::pull));
        menu.addAction(tr("Push"), this, [git] {
            if (git)
                git->push();
        });
        menu.addAction(tr("Publish Branch"), this, call(&GitService::publishBranch));
        menu.addSeparator();
        menu.addAction(tr("Undo Last Commit"), this, &SourceControlWidget::undoLastCommit);
        menu.addAction(tr("Amend Last Commit"), this, &SourceControlWidget::amendCommit);
        menu.addAction(tr("Stash All"), this, call(&GitService::stashPush));
        menu.addAction(tr("Pop Latest Stash"), this, call(&GitService::stashPop));
        menu.addSeparator();
        menu.addAction(tr("Create Branch…"), this, &SourceControlWidget::createBranch);
        menu.addAction(tr("Create Worktree…"), this, &SourceControlWidget::createWorktree);
        menu.addAction(tr("Open Pull Request"), this, &SourceControlWidget::openPullRequest);
    } else if (m_snapshot.workspaceOpen && m_snapshot.gitAvailable) {
        menu.addAction(tr("Initialize Repository"), this, call(&GitService::initRepository));
    }
    menu.exec(m_more->mapToGlobal(QPoint(0, m_more->height())));
}

void SourceControlWidget::promptGitAuth(const GitAuthRequest &request)
{
    if (!m_git)
        return;
    QPointer<GitService> git = m_git;
    GitCredentialDialog dialog(request, this);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    if (!git)
        return;
    // Only an HTTPS request asks for a password; SSH and unclassified
    // requests take git's own road (the dialog shows the reason).
    if (accepted && request.kind != 1)
        git->submitCredentials(dialog.username(), dialog.password(), dialog.store());
    else
        git->cancelAuthentication();
}

QString SourceControlWidget::pullRequestUrl(const QString &remoteUrl, const QString &branch, const QString &attribution)
{
    QString url = remoteUrl;
    if (url.startsWith(QLatin1String("git@"))) {
        url.replace(QLatin1Char(':'), QLatin1Char('/'));
        url.replace(QLatin1String("git@"), QLatin1String("https://"));
    }
    // The configured URL may carry a user name and token: never hand those
    // to a browser or a tab.
    url = gitPublicRemoteUrl(url);
    const QUrl parsed(url);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        || parsed.host().isEmpty() || !parsed.userInfo().isEmpty())
        return {};
    if (url.endsWith(QLatin1String(".git")))
        url.chop(4);
    if (url.contains(QLatin1String("github.com")) || url.contains(QLatin1String("gitea"))
        || url.contains(QLatin1String("codeberg")))
        url += QStringLiteral("/compare/") + branch + QStringLiteral("?expand=1");
    else if (url.contains(QLatin1String("gitlab")))
        url += QStringLiteral("/-/merge_requests/new?merge_request[source_branch]=") + percentEncoded(branch);
    else
        url += QStringLiteral("/compare/") + branch;
    QString body;
    if (attribution == QLatin1String("coauthor"))
        body = QStringLiteral("Co-authored-by: Vorlex <%1>").arg(QLatin1String(kAgentEmail));
    else if (attribution == QLatin1String("vorlex"))
        body = QStringLiteral("Made with Vorlex");
    if (!body.isEmpty())
        url += (url.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?")) + QStringLiteral("body=")
             + percentEncoded(body);
    return url;
}

void SourceControlWidget::openPullRequest()
{
    if (m_snapshot.remoteUrl.isEmpty()) {
        QMessageBox::information(this, tr("Pull Request"), tr("This repository has no remote URL."));
        return;
    }
    const QString attribution =
        m_services.settings ? m_services.settings->stringPref(QStringLiteral("pr_attribution")) : QString();
    const QString url = pullRequestUrl(m_snapshot.remoteUrl, m_snapshot.branch, attribution);
    if (url.isEmpty()) {
        QMessageBox::information(this, tr("Pull Request"), tr("The remote of this repository has no web address."));
        return;
    }
    if (stringPref(QStringLiteral("pr_link_destination")) == QLatin1String("editor"))
        emit openUrlRequested(url);
    else
        QDesktopServices::openUrl(QUrl(url));
}

void SourceControlWidget::onOperationFinished(bool ok, const GitNote &note)
{
    setHint(note, false, !ok);
    const QString message = GitService::noteText(note);
    emit statusMessage(message);
    // Known by its code, so git's own output can never pass for a commit.
    if (!ok || !(note.source == "Committed." || note.source == "Amended last commit."))
        return;
    m_commitEdit->clear();
    if (boolPref(QStringLiteral("start_agent_review_on_commit")) && m_services.eventBus)
        m_services.eventBus->publish(QStringLiteral("git.commit_completed"), QString(),
                                     QJsonObject{{QStringLiteral("summary"), message}});
}

// --- Timeline ----------------------------------------------------------------

QWidget *SourceControlWidget::buildTimelineSection(const QString &title, GitTimelineKind kind,
                                                   const QList<GitCommitInfo> &commits, const QString &actionText,
                                                   const std::function<void()> &action)
{
    auto *section = new QWidget(m_listHost);
    section->setObjectName(QStringLiteral("scmTimeline"));
    auto *vl = new QVBoxLayout(section);
    vl->setContentsMargins(0, 8, 0, 6);
    vl->setSpacing(0);
    auto *header = new QWidget(section);
    header->setObjectName(QStringLiteral("scmTimelineHeader"));
    auto *hl = new QHBoxLayout(header);
    hl->setContentsMargins(10, 2, 6, 6);
    hl->setSpacing(8);
    auto *swatch = new QLabel(header);
    swatch->setObjectName(QStringLiteral("scmTimelineSwatch"));
    swatch->setFixedSize(8, 8);
    swatch->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 4px;").arg(TimelineRow::dotColor(kind).name(QColor::HexRgb)));
    hl->addWidget(swatch, 0, Qt::AlignVCenter);
    QString subtitle;
    if (kind == GitTimelineKind::Incoming && !m_snapshot.upstream.trimmed().isEmpty())
        subtitle = tr("from %1").arg(m_snapshot.upstream);
    else if (kind == GitTimelineKind::Outgoing && !m_snapshot.upstream.trimmed().isEmpty())
        subtitle = tr("to %1").arg(m_snapshot.upstream);
    else if (kind == GitTimelineKind::History)
        subtitle = m_snapshot.branch;
    auto *column = new QWidget(header);
    auto *cl = new QVBoxLayout(column);
    cl->setContentsMargins(0, 0, 0, 0);
    cl->setSpacing(0);
    auto *titleLabel = new QLabel(title, column);
    titleLabel->setObjectName(QStringLiteral("scmTimelineTitle"));
    cl->addWidget(titleLabel);
    if (!subtitle.isEmpty()) {
        auto *sub = new QLabel(column);
        sub->setTextFormat(Qt::PlainText);
        sub->setText(subtitle);
        sub->setObjectName(QStringLiteral("scmTimelineSubtitle"));
        cl->addWidget(sub);
    }
    hl->addWidget(column, 1);
    auto *count = new QLabel(QString::number(commits.size()), header);
    count->setObjectName(QStringLiteral("scmTimelineCount"));
    hl->addWidget(count, 0, Qt::AlignVCenter);
    if (!actionText.isEmpty() && action) {
        auto *b = new QToolButton(header);
        b->setObjectName(QStringLiteral("scmSectionAction"));
        b->setAutoRaise(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setText(actionText);
        connect(b, &QToolButton::clicked, this, [action] { action(); });
        hl->addWidget(b);
    }
    vl->addWidget(header);
    for (int i = 0; i < commits.size(); ++i) {
        QWidget *row = buildCommitRow(commits.at(i), kind, i == 0, i == commits.size() - 1);
        row->setParent(section);
        vl->addWidget(row);
    }
    return section;
}

QWidget *SourceControlWidget::buildCommitRow(const GitCommitInfo &commit, GitTimelineKind kind, bool first, bool last)
{
    auto *row = new TimelineRow(m_listHost);
    row->kind = kind;
    row->first = first;
    row->last = last;
    row->setObjectName(QStringLiteral("scmTimelineRow"));
    row->setAttribute(Qt::WA_Hover);
    row->setAttribute(Qt::WA_StyledBackground);
    row->setCursor(Qt::PointingHandCursor);
    row->setMinimumHeight(44);
    auto *hl = new QHBoxLayout(row);
    hl->setContentsMargins(28, 6, 10, 6);
    hl->setSpacing(8);
    auto *column = new QWidget(row);
    auto *cl = new QVBoxLayout(column);
    cl->setContentsMargins(0, 0, 0, 0);
    cl->setSpacing(1);
    auto *subject = new ElidedLabel(column);
    subject->setObjectName(QStringLiteral("scmCommitSubject"));
    subject->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    subject->fullText = commit.subject;
    subject->setToolTip(plainTip(commit.subject));
    auto *meta = new ElidedLabel(column);
    meta->setObjectName(QStringLiteral("scmCommitMeta"));
    meta->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    meta->fullText = QStringLiteral("%1 · %2").arg(commit.author, commit.when);
    meta->setToolTip(plainTip(meta->fullText));
    cl->addWidget(subject);
    cl->addWidget(meta);
    hl->addWidget(column, 1);
    auto *hash = new QLabel(row);
    hash->setTextFormat(Qt::PlainText);
    hash->setText(commit.shortHash.left(7));
    hash->setObjectName(QStringLiteral("scmCommitHash"));
    hash->setAlignment(Qt::AlignCenter);
    hash->setAttribute(Qt::WA_StyledBackground);
    hash->setFixedHeight(18);
    hl->addWidget(hash, 0, Qt::AlignVCenter);
    row->onClick = [this, commit] { showCommitDetails(commit); };
    row->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(row, &QWidget::customContextMenuRequested, this, [this, row, commit] {
        QMenu menu(row);
        menu.addAction(tr("Copy Commit ID"), this, [commit] {
            if (QClipboard *c = QGuiApplication::clipboard())
                c->setText(commit.hash);
        });
        menu.addAction(tr("Copy Message"), this, [commit] {
            if (QClipboard *c = QGuiApplication::clipboard())
                c->setText(commit.subject);
        });
        menu.addAction(tr("View Commit"), this, [this, commit] { showCommitDetails(commit); });
        menu.exec(QCursor::pos());
    });
    return row;
}

void SourceControlWidget::showCommitDetails(const GitCommitInfo &commit)
{
    if (!m_git)
        return;
    QPointer<SourceControlWidget> self(this);
    m_git->requestCommitShow(commit.hash, [self, commit](bool ok, const QString &output, const QString &error) {
        if (!self)
            return;
        QMessageBox box(QMessageBox::Information, tr("Commit %1").arg(commit.shortHash), QString(), QMessageBox::Ok,
                        self);
        box.setObjectName(QStringLiteral("scmCommitDetails"));
        box.setTextFormat(Qt::PlainText);
        box.setText(commit.subject);
        box.setInformativeText(ok ? output.left(kDetailsCap)
                                  : (error.isEmpty() ? tr("Unable to load commit.") : error));
        // git's output names files and people of the repository: never markup.
        if (auto *info = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
            info->setTextFormat(Qt::PlainText);
        box.exec();
    });
}

// --- Git file diffs ----------------------------------------------------------

void SourceControlWidget::openGitDiff(const GitFileEntry &entry, DiffDocument::Kind kind)
{
    loadGitDiff(entry, kind, [this, entry](const DiffDocument &doc) {
        FollowedDiff followed;
        followed.entry = entry;
        followed.kind = doc.kind;
        m_followed.insert(doc.id, followed);
        emit openDiffRequested(doc);
    });
}

namespace {

// A new file as git diff shows it once added with -N: its mode, the id of
// its whole content ("blob <size>\0<content>" hashed once, in the object
// format git names for the repository), and the text shown.
struct UntrackedFile {
    QString rel;
    QString mode;
    // What the id is the hash of, until it is hashed; nothing past the caps.
    QByteArray blob;
    bool hashable = false;
    QString id;
    QString text;
    QString trailer;
    bool binary = false;
};

struct UntrackedRead {
    bool folder = false;
    QList<UntrackedFile> files;
};

// Past these a file's id is not worked out: it would be read whole for one line.
constexpr qint64 kUntrackedHashCap = 32 * 1024 * 1024;
constexpr qint64 kUntrackedFolderHashCap = 64 * 1024 * 1024;

void keepBlob(UntrackedFile *file, const QByteArray &content)
{
    file->blob = content;
    file->hashable = true;
}

// The hash of git's object format `format`; none for a format it has not.
std::optional<QCryptographicHash::Algorithm> blobHash(const QString &format)
{
    if (format == QLatin1String("sha1"))
        return QCryptographicHash::Sha1;
    if (format == QLatin1String("sha256"))
        return QCryptographicHash::Sha256;
    return std::nullopt;
}

// Each kept content's id in one format, then the content is let go.
void hashBlobs(QList<UntrackedFile> *files, QCryptographicHash::Algorithm algorithm)
{
    for (UntrackedFile &file : *files) {
        if (!file.hashable)
            continue;
        QCryptographicHash hash(algorithm);
        hash.addData(QByteArrayLiteral("blob ") + QByteArray::number(file.blob.size()) + '\0');
        hash.addData(file.blob);
        file.id = QString::fromLatin1(hash.result().toHex());
        file.blob = QByteArray();
        file.hashable = false;
    }
}

// Reads up to `budget` bytes to show, and the whole file (within `hashCap`)
// for its id. A folder's file cut by the budget ends at its last whole line.
UntrackedFile readUntrackedFile(IFileBackend *backend, const QString &path, const QString &rel, qint64 budget,
                                bool folder, qint64 *hashCap, qint64 *used)
{
    UntrackedFile out;
    out.rel = rel;
    *used = 0;
    const FileStat st = backend->stat(path);
    if (st.isSymlink) {
        out.mode = QStringLiteral("120000");
        out.text = st.linkText;
        keepBlob(&out, st.linkText.toUtf8());
        return out;
    }
    // git's mode for a new file: the owner's executable bit (dropped later
    // where the repository does not keep it).
    const bool executable = st.permissions.size() > 2 && st.permissions.at(2) == QLatin1Char('x');
    out.mode = executable ? QStringLiteral("100755") : QStringLiteral("100644");
    const qint64 whole = qMax<qint64>(st.size, 0);
    const bool hashed = whole <= qMin(kUntrackedHashCap, *hashCap);
    const qint64 want = hashed ? qMax(whole, budget) : budget;
    const FileIoResult r = want > 0 ? backend->read(path, 0, want) : FileIoResult();
    if (want > 0 && !r.ok) {
        out.trailer = SourceControlWidget::tr("Not read: %1").arg(r.message);
        return out;
    }
    const QByteArray content = want > 0 ? r.data.left(want) : QByteArray();
    // A file that changed size while it was read has no id this read gives.
    if (hashed && content.size() == whole) {
        keepBlob(&out, content);
        *hashCap -= whole;
    }
    // git's test: a NUL among the first 8000 bytes makes the file binary.
    out.binary = content.left(8000).contains('\0');
    // Nothing of a binary file is shown: it takes none of the budget.
    if (out.binary)
        return out;
    QByteArray shown = content.left(qMax<qint64>(budget, 0));
    *used = shown.size();
    if (folder && (shown.size() < content.size() || (!hashed && shown.size() < whole))) {
        shown.truncate(shown.lastIndexOf('\n') + 1);
        out.trailer = SourceControlWidget::tr("Cut: the diff of a new folder reads its first %1 KiB only.")
                          .arg(kUntrackedReadCap / 1024);
    }
    out.text = QString::fromUtf8(shown);
    return out;
}

UntrackedRead readUntrackedPath(IFileBackend *backend, const QString &absolute, const QString &shownPath)
{
    UntrackedRead out;
    const FileStat st = backend->stat(absolute);
    qint64 used = 0;
    qint64 hashCap = kUntrackedFolderHashCap;
    // A link the backend cannot read the text of shows its target, as before.
    if ((st.exists && st.isFile) || (st.isSymlink && !st.linkText.isEmpty())) {
        UntrackedFile file = readUntrackedFile(backend, absolute, shownPath, kUntrackedReadCap, false, &hashCap, &used);
        if (file.mode == QLatin1String("120000") && file.text.isEmpty())
            return out;
        out.files << file;
        return out;
    }
    if (!st.exists || !st.isDir)
        return out;
    // A new folder: each of its files as added, in name order, within the
    // same read budget as one file. A link is listed as git lists it, by
    // its own text, never followed.
    out.folder = true;
    QList<FileListEntry> files;
    QStringList pending{absolute};
    FileListOptions options;
    options.includeHidden = true;
    // Links that lead nowhere too; pipes and devices are left out below.
    options.includeSystem = true;
    while (!pending.isEmpty() && files.size() < kUntrackedFolderFiles) {
        const QString dir = pending.takeFirst();
        QList<FileListEntry> entries = backend->list(dir, options);
        std::sort(entries.begin(), entries.end(),
                  [](const FileListEntry &a, const FileListEntry &b) { return a.name < b.name; });
        for (const FileListEntry &e : std::as_const(entries)) {
            if (e.isJunction)
                continue;
            if (e.isDir && !e.isSymlink)
                pending.append(e.path);
            else if ((e.isFile || e.isSymlink) && files.size() < kUntrackedFolderFiles)
                files.append(e);
        }
    }
    // In git's order: by the names' UTF-8 bytes (UTF-16 puts U+FFxx after
    // the characters past U+FFFF).
    std::sort(files.begin(), files.end(),
              [](const FileListEntry &a, const FileListEntry &b) { return a.path.toUtf8() < b.path.toUtf8(); });
    // Each file with its own header lines, as git lists them; a file the
    // read budget does not reach says so.
    qint64 budget = kUntrackedReadCap;
    const QString base = QDir::cleanPath(absolute) + QLatin1Char('/');
    for (const FileListEntry &file : std::as_const(files)) {
        const QString rel = shownPath + QLatin1Char('/') + QDir::cleanPath(file.path).mid(base.size());
        UntrackedFile read = readUntrackedFile(backend, file.path, rel, qMax<qint64>(budget, 0), true, &hashCap, &used);
        if (read.mode == QLatin1String("120000")) {
            // A link whose text the backend cannot tell is left out.
            if (read.text.isEmpty())
                continue;
        } else {
            if (budget <= 0 && file.size > 0 && !read.binary)
                read.trailer = SourceControlWidget::tr("Not shown: the diff of a new folder reads its first %1 KiB only.")
                                   .arg(kUntrackedReadCap / 1024);
            budget -= used;
        }
        out.files << read;
    }
    return out;
}

// What the untracked diff waits for: the read and git's rule, in either
// order, then the ids in git's format.
struct UntrackedJoin {
    bool read = false;
    bool ruled = false;
    bool hashed = false;
    UntrackedRead result;
    QString format;
    bool fileMode = true;
};

} // namespace

void SourceControlWidget::finishUntracked(DiffDocument doc, const std::shared_ptr<void> &state,
                                          std::function<void(DiffDocument)> done)
{
    const auto join = std::static_pointer_cast<UntrackedJoin>(state);
    const std::optional<QCryptographicHash::Algorithm> algorithm = blobHash(join->format);
    if (!join->hashed && algorithm) {
        // Hashed once git named the format, off the GUI thread: a file may
        // be tens of MiB.
        join->hashed = true;
        QPointer<SourceControlWidget> self(this);
        AsyncWork::run<QList<UntrackedFile>>(
            this,
            [files = join->result.files, algorithm]() mutable {
                hashBlobs(&files, *algorithm);
                return files;
            },
            [self, join, doc, done](const QList<UntrackedFile> &files) {
                join->result.files = files;
                if (self)
                    self->finishUntracked(doc, join, done);
            });
        return;
    }
    UntrackedRead result = join->result;
    QStringList ids;
    for (UntrackedFile &file : result.files) {
        if (!join->fileMode && file.mode == QLatin1String("100755"))
            file.mode = QStringLiteral("100644");
        file.blob = QByteArray();
        if (!file.id.isEmpty())
            ids << file.id;
    }
    auto assemble = [doc, done, result](const QStringList &names) mutable {
        // names: the null id's abbreviation, then one per file id.
        QString unified;
        qsizetype k = 1;
        for (const UntrackedFile &file : std::as_const(result.files)) {
            QString index;
            if (!file.id.isEmpty() && k < names.size())
                index = names.first() + QStringLiteral("..") + names.at(k++);
            unified += TextDiff::newFile(file.rel, file.text, file.mode, index, file.binary);
            if (!file.trailer.isEmpty())
                unified += file.trailer + QLatin1Char('\n');
        }
        const QString after = result.folder || result.files.isEmpty() ? QString() : result.files.first().text;
        doc.after = after;
        doc.unified = unified;
        // An empty new file has nothing to list: a sentence, worded by the
        // page in the language in use.
        const bool binary = !result.files.isEmpty() && result.files.first().binary;
        if (!result.folder && after.isEmpty() && !binary) {
            doc.note = DiffDocument::Note::Same;
            doc.unified = DiffEditorWidget::noteText(doc.note);
        }
        done(doc);
    };
    if (!m_git || ids.isEmpty()) {
        assemble(QStringList());
        return;
    }
    m_git->requestAbbreviations(ids, [assemble](const QStringList &names) mutable { assemble(names); });
}

void SourceControlWidget::loadGitDiff(const GitFileEntry &entry, DiffDocument::Kind kind,
                                      std::function<void(DiffDocument)> done)
{
    DiffDocument doc;
    doc.id = QStringLiteral("git:%1:%2").arg(int(kind)).arg(entry.absolutePath);
    doc.absolutePath = entry.absolutePath;
    doc.path = entry.path;
    // An untracked folder comes as "dir/": its title is the folder's name.
    QString shownPath = entry.path;
    while (shownPath.endsWith(QLatin1Char('/')))
        shownPath.chop(1);
    doc.title = shownPath.mid(shownPath.lastIndexOf(QLatin1Char('/')) + 1);
    doc.kind = kind;
    if (kind == DiffDocument::Kind::Untracked) {
        doc.created = true;
        // Read through the workspace's backend (over SSH the local path is
        // another file), capped, off the GUI thread: a huge file or a FIFO
        // must not freeze the window. Meanwhile git is asked what the header
        // lines depend on (its object format once per repository), and after
        // for the ids' abbreviations, both through its queue.
        // Held for the read: a remote closing meanwhile frees it only after.
        std::shared_ptr<IFileBackend> backend =
            m_services.workspace ? m_services.workspace->sharedFileBackend() : nullptr;
        auto join = std::make_shared<UntrackedJoin>();
        QPointer<SourceControlWidget> self(this);
        const auto maybeFinish = [self, join, doc, done] {
            if (self && join->read && join->ruled)
                self->finishUntracked(doc, join, done);
        };
        if (m_git) {
            m_git->requestNewFileRule([join, maybeFinish](const QString &format, bool fileMode) {
                join->format = format;
                join->fileMode = fileMode;
                join->ruled = true;
                maybeFinish();
            });
        } else {
            join->ruled = true;
        }
        const QString absolute = entry.absolutePath;
        AsyncWork::run<UntrackedRead>(
            this,
            [backend = std::move(backend), absolute, shownPath]() -> UntrackedRead {
                return backend ? readUntrackedPath(backend.get(), absolute, shownPath) : UntrackedRead();
            },
            [join, maybeFinish](const UntrackedRead &result) {
                join->result = result;
                join->read = true;
                maybeFinish();
            });
        return;
    }
    doc.created = entry.indexStatus == QLatin1Char('A') || entry.worktreeStatus == QLatin1Char('A');
    if (!m_git) {
        done(doc);
        return;
    }
    QPointer<SourceControlWidget> self(this);
    m_git->requestDiff(entry.path, kind == DiffDocument::Kind::Staged ? GitDiffKind::Staged : GitDiffKind::WorkingTree,
                       [self, doc, done](bool ok, const QString &output, const QString &error) mutable {
                           if (!self)
                               return;
                           if (ok && output.trimmed().isEmpty())
                               doc.note = DiffDocument::Note::Same;
                           else if (!ok && error.isEmpty())
                               doc.note = DiffDocument::Note::Unloadable;
                           doc.unified = doc.note != DiffDocument::Note::None ? DiffEditorWidget::noteText(doc.note)
                                         : ok                                 ? output
                                                                              : error;
                           done(doc);
                       });
}

void SourceControlWidget::forgetDiff(const QString &id)
{
    m_followed.remove(id);
}

// After each status a followed diff shows its file as it now stands: still
// in its list, it is loaded again; gone from there, it takes the list it
// moved to (staged after a stage, working after an unstage), or shows that
// no change is left (committed or discarded).
void SourceControlWidget::followOpenDiffs()
{
    if (m_followed.isEmpty())
        return;
    using K = DiffDocument::Kind;
    const auto find = [](const QList<GitFileEntry> &list, const QString &path) -> const GitFileEntry * {
        for (const GitFileEntry &e : list)
            if (filePathsEqual(e.absolutePath, path))
                return &e;
        return nullptr;
    };
    const QHash<QString, FollowedDiff> followed = m_followed;
    for (auto it = followed.cbegin(); it != followed.cend(); ++it) {
        const QString path = it->entry.absolutePath;
        const GitFileEntry *working = find(m_snapshot.unstaged, path);
        const GitFileEntry *staged = find(m_snapshot.staged, path);
        const GitFileEntry *untracked = find(m_snapshot.untracked, path);
        const GitFileEntry *now = nullptr;
        K kind = it->kind;
        if (it->kind == K::Staged && staged) {
            now = staged;
        } else if (it->kind == K::Untracked && untracked) {
            now = untracked;
        } else if (it->kind != K::Staged && working) {
            now = working;
            kind = K::Working;
        } else if (staged) {
            now = staged;
            kind = K::Staged;
        } else if (working) {
            now = working;
            kind = K::Working;
        } else if (untracked) {
            now = untracked;
            kind = K::Untracked;
        }
        const QString previousId = it.key();
        const quint64 load = ++m_followLoads;
        m_followed[previousId].load = load;
        if (!now) {
            if (it->clean)
                continue;
            DiffDocument doc;
            doc.id = previousId;
            doc.absolutePath = path;
            doc.path = it->entry.path;
            doc.title = doc.path.mid(doc.path.lastIndexOf(QLatin1Char('/')) + 1);
            doc.kind = it->kind;
            doc.clean = true;
            doc.note = DiffDocument::Note::Gone;
            doc.unified = DiffEditorWidget::noteText(doc.note);
            m_followed[previousId].clean = true;
            emit gitDiffUpdated(previousId, doc);
            continue;
        }
        loadGitDiff(*now, kind, [this, previousId, load](const DiffDocument &doc) {
            const auto at = m_followed.constFind(previousId);
            // Closed meanwhile, or a newer status asked again.
            if (at == m_followed.cend() || at->load != load)
                return;
            FollowedDiff next = *at;
            next.kind = doc.kind;
            next.clean = false;
            m_followed.remove(previousId);
            m_followed.insert(doc.id, next);
            emit gitDiffUpdated(previousId, doc);
        });
    }
}

void SourceControlWidget::onDiffStage(const QString &absolutePath)
{
    if (m_git && m_services.workspace)
        m_git->stage({relativeToRoot(absolutePath)});
}

void SourceControlWidget::onDiffUnstage(const QString &absolutePath)
{
    if (m_git && m_services.workspace)
        m_git->unstage({relativeToRoot(absolutePath)});
}

void SourceControlWidget::onDiffDiscard(const QString &absolutePath)
{
    if (!m_services.workspace)
        return;
    const QString relative = relativeToRoot(absolutePath);
    confirmDiscard({relative}, relative);
}

void SourceControlWidget::confirmDiscard(const QStringList &paths, const QString &label)
{
    if (paths.isEmpty())
        return;
    // The name as the rows show it: a discard must not be asked of one name for another.
    if (!ask(tr("Discard changes"), tr("Discard changes in %1? This cannot be undone.").arg(shownName(label))))
        return;
    if (m_git)
        m_git->discard(paths);
}
