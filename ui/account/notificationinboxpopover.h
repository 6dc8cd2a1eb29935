#pragma once

#include "ui/window/uiservices.h"

#include <QFrame>
#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

// The list of product announcements under the activity bar's inbox button.
// Reads the product notification store afresh on every rebuild and reports
// clicks and dismissals; the store applies them. Uses the services' product
// notification store and session; without them it shows its signed-out text.
class NotificationInboxPopover final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 336;

    explicit NotificationInboxPopover(const UiServices &services, QWidget *parent = nullptr);

    void popupAt(const QPoint &globalPos, bool above);
    void refreshFromStore();
    void applyTheme();
    void addRow(qint64 id, const QString &title, const QString &body, bool unread, bool isTest);

signals:
    void itemActivated(qint64 id);
    void itemDismissed(qint64 id);

private:
    UiServices m_services;
    QLabel *m_title = nullptr;
    QLabel *m_empty = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
};

// One announcement in the popover.
class InboxRow final : public QFrame {
    Q_OBJECT
public:
    using Handler = std::function<void(qint64)>;

    InboxRow(qint64 id, const QString &title, const QString &body, bool unread, bool isTest,
             QWidget *parent = nullptr);

    Handler activateHandler;
    Handler dismissHandler;

    [[nodiscard]] qint64 itemId() const { return m_id; }

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    qint64 m_id = 0;
};
