#pragma once

#include <QFrame>
#include <QString>

class ChatSlimDiffView;
class QLabel;
class QPushButton;
class QToolButton;

// One changed file of an agent edit: a header with the name, the line counts
// and Accept / Reject for a staged change, over a slim diff that opens from a
// short preview to the whole diff. The owner carries out the review.
class ChatFileChangeCard final : public QFrame {
    Q_OBJECT
public:
    enum Kind { Changed = 0, Created = 1, Deleted = 2 };

    ChatFileChangeCard(const QString &path, const QString &preview, Kind kind, QWidget *parent = nullptr,
                       bool pendingApply = false);

    void updatePreview(const QString &path, const QString &preview, Kind kind);
    void setPendingApply(bool pending);
    void setExpanded(bool expanded, bool animate);
    void rebuildBody(bool expanded) { setExpanded(expanded, false); }
    void applyTheme();
    void applyHighlights();
    [[nodiscard]] int measureBodyHeight() const;
    void stopBodyAnimation();

    void setMotionEnabled(bool on) { m_motionEnabled = on; }
    [[nodiscard]] bool motionEnabled() const { return m_motionEnabled; }
    [[nodiscard]] QString path() const { return m_path; }
    [[nodiscard]] QString preview() const { return m_preview; }
    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] int addedCount() const { return m_added; }
    [[nodiscard]] int removedCount() const { return m_removed; }
    [[nodiscard]] bool isExpanded() const { return m_expanded; }
    [[nodiscard]] bool isPendingApply() const { return m_pendingApply; }

signals:
    void openRequested(const QString &path);
    void acceptRequested(const QString &path);
    void rejectRequested(const QString &path);
    // The user opened or shut the card (its chevron, header or Show more).
    void toggledByUser(bool expanded);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void toggleByUser();
    void applyBodyContent(bool full);
    void syncReviewButtons();
    [[nodiscard]] QString baseTitle() const;
    void syncCounts();

    QString m_path;
    QString m_preview;
    Kind m_kind = Changed;
    int m_added = 0;
    int m_removed = 0;
    bool m_expanded = false;
    bool m_pendingApply = false;
    bool m_motionEnabled = true;

    QWidget *m_header = nullptr;
    QToolButton *m_chevron = nullptr;
    QLabel *m_icon = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_statsAdd = nullptr;
    QLabel *m_statsDel = nullptr;
    QPushButton *m_reject = nullptr;
    QPushButton *m_accept = nullptr;
    QPushButton *m_open = nullptr;
    QWidget *m_body = nullptr;
    ChatSlimDiffView *m_diff = nullptr;
    QPushButton *m_more = nullptr;
};
