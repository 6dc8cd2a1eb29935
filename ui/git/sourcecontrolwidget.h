#pragma once

#include "core/git/gitservice.h"
#include "core/git/gitsnapshot.h"
#include "core/workspace/agentchangereview.h"
#include "ui/editor/diffdocument.h"
#include "ui/window/uiservices.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QWidget>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

enum class GitTimelineKind { Incoming = 0, Outgoing = 1, History = 2 };

// The source-control view of the side bar: the repository's state as the git
// service publishes it, the agent's changes awaiting review, and the git
// actions. Needs `git`; uses `pendingWrites`, `settings`, `eventBus` and
// `workspace` when given.
class SourceControlWidget final : public QWidget {
    Q_OBJECT
public:
    explicit SourceControlWidget(QWidget *parent = nullptr);
    explicit SourceControlWidget(const UiServices &services, QWidget *parent = nullptr);
    ~SourceControlWidget() override;

    void retranslateUi();
    // The commit message when a repository is shown, else the view itself.
    void focusPanel();
    void addChange(const FileChangeRecord &record);
    // The files whose open pages hold unsaved text: a reject asks about them
    // as about files changed on disk.
    void setUnsavedFiles(std::function<QStringList()> source) { m_unsavedFiles = std::move(source); }
    void setPageEditSerial(std::function<quint64(const QString &)> source) { m_pageEditSerial = std::move(source); }

    [[nodiscard]] QString branchLabel() const;
    [[nodiscard]] int badgeCount() const;
    // Whether a remote host is connected or a remote folder is open: the
    // empty state then offers a remote folder.
    void setPreferRemoteFolderUi(bool prefer);
    [[nodiscard]] const QList<FileChangeRecord> &agentChanges() const { return m_changes; }
    [[nodiscard]] const GitSnapshot &currentSnapshot() const { return m_snapshot; }

    void commitStaged();
    void commitAll();
    void commitAndPush();
    void amendCommit();
    void undoLastCommit();
    void syncRemote();
    void checkoutBranch(const QString &name);
    void createBranch();
    void createWorktree();
    void openPullRequest();
    void acceptAllAgent();
    void rejectAllAgent();
    void acceptChangeAt(int index);
    void rejectChangeAt(int index);
    void rejectOnWorker(const QList<FileChangeRecord> &records);
    [[nodiscard]] bool askAboutChangedSince(const QList<FileChangeRecord> &records, QList<FileChangeRecord> changed,
                                            QHash<QString, QByteArray> *over, QSet<QString> *skip);
    void openAgentDiff(const FileChangeRecord &record);
    void openGitDiff(const GitFileEntry &entry, DiffDocument::Kind kind);
    void showCommitDetails(const GitCommitInfo &commit);

    [[nodiscard]] static QString statusLetter(const GitFileEntry &entry, DiffDocument::Kind kind);
    [[nodiscard]] static QString statusObjectName(const QString &letter);
    // The web page for a pull request of `branch` on the remote `remoteUrl`,
    // empty when the remote has no http(s) address; credentials never pass.
    [[nodiscard]] static QString pullRequestUrl(const QString &remoteUrl, const QString &branch,
                                                const QString &attribution);

public slots:
    void onDiffAccept(const QString &id);
    void onDiffReject(const QString &id);
    void onDiffStage(const QString &absolutePath);
    void onDiffUnstage(const QString &absolutePath);
    void onDiffDiscard(const QString &absolutePath);
    // The diff tab is closed: its file's changes are no longer followed.
    void forgetDiff(const QString &id);

signals:
    void openFolderRequested();
    void openFileRequested(const QString &absolutePath);
    // A reject put back a file whose page's unsaved text the user gave up.
    void fileRestored(const QString &absolutePath, quint64 editSerialAtAnswer);
    // A reject (of one change or all) ended: its files written or kept, its
    // failure told.
    void agentRejectFinished();
    void openUrlRequested(const QString &url);
    void openDiffRequested(const DiffDocument &document);
    // A git diff opened here, redone after the repository changed: the file
    // may have moved between working and staged, or have no changes left.
    void gitDiffUpdated(const QString &previousId, const DiffDocument &document);
    // The number of distinct changed paths.
    void badgeCountChanged(int count);
    void branchLabelChanged(const QString &text);
    void statusMessage(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildUi();
    void bindServices();
    void rebuild();
    void loadGitDiff(const GitFileEntry &entry, DiffDocument::Kind kind, std::function<void(DiffDocument)> done);
    // An untracked file or folder's diff from its read and git's rule for
    // its header lines.
    void finishUntracked(DiffDocument doc, const std::shared_ptr<void> &state, std::function<void(DiffDocument)> done);
    void followOpenDiffs();
    void rebuildList();
    void refreshChrome();
    void onBusyChanged(bool busy);
    void onOperationFinished(bool ok, const GitNote &note);
    // The hint keeps what it says, not its words, and is worded again on a
    // switch of language: a service note, or (own) one of this panel's texts.
    void setHint(const GitNote &note, bool own, bool error);
    void showHint();
    [[nodiscard]] QString refreshTip() const;
    void showCommitMenu();
    void showBranchMenu();
    void showMoreMenu();
    void promptGitAuth(const GitAuthRequest &request);
    void confirmDiscard(const QStringList &paths, const QString &label);
    [[nodiscard]] bool ask(const QString &title, const QString &text);
    void warn(const QString &title, const QString &text);
    [[nodiscard]] QString relativeToRoot(const QString &absolutePath) const;
    [[nodiscard]] QString stringPref(const QString &id) const;
    [[nodiscard]] bool boolPref(const QString &id) const;
    [[nodiscard]] bool lastCommitPushed() const;
    [[nodiscard]] int fileCount() const;
    [[nodiscard]] int indexOfPath(const QString &absolutePath) const;
    [[nodiscard]] int indexOfChange(const QString &id) const;

    QWidget *buildSection(const QString &title, int count, const QList<QWidget *> &rows, const QString &actionText,
                          const std::function<void()> &action, const QString &secondaryText = {},
                          const std::function<void()> &secondaryAction = {});
    QWidget *buildGitRow(const GitFileEntry &entry, DiffDocument::Kind kind);
    QWidget *buildAgentRow(int index);
    QWidget *buildTimelineSection(const QString &title, GitTimelineKind kind, const QList<GitCommitInfo> &commits,
                                  const QString &actionText, const std::function<void()> &action);
    QWidget *buildCommitRow(const GitCommitInfo &commit, GitTimelineKind kind, bool first, bool last);

    UiServices m_services;
    GitService *m_git = nullptr;
    GitSnapshot m_snapshot;
    QList<FileChangeRecord> m_changes;
    std::function<QStringList()> m_unsavedFiles;
    std::function<quint64(const QString &)> m_pageEditSerial;
    // Of the last question's files, those with unsaved pages the user gave up.
    // Pages whose unsaved text the user gave up, with their edit serial at the answer.
    QHash<QString, quint64> m_givenUpPages;
    // A reject's disk work is running on the pool.
    bool m_rejectBusy = false;
    // The git diffs opened from here, by document id, and the reload each waits for.
    struct FollowedDiff {
        GitFileEntry entry;
        DiffDocument::Kind kind = DiffDocument::Kind::Working;
        bool clean = false;
        quint64 load = 0;
    };
    QHash<QString, FollowedDiff> m_followed;
    quint64 m_followLoads = 0;
    bool m_rebuilding = false;
    bool m_preferRemote = false;

    QLabel *m_title = nullptr;
    QToolButton *m_refresh = nullptr;
    QToolButton *m_more = nullptr;
    QToolButton *m_branchButton = nullptr;
    QToolButton *m_syncButton = nullptr;
    QLabel *m_syncSummary = nullptr;
    QPlainTextEdit *m_commitEdit = nullptr;
    QWidget *m_commitSplit = nullptr;
    QPushButton *m_commitButton = nullptr;
    QToolButton *m_commitMenuButton = nullptr;
    QLabel *m_hint = nullptr;
    GitNote m_hintNote;
    bool m_hintOwn = false;
    bool m_hintError = false;
    QWidget *m_empty = nullptr;
    QLabel *m_emptyMessage = nullptr;
    QPushButton *m_primary = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_listHost = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
};
