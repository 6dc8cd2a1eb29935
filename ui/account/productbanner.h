#pragma once

#include "ui/window/uiservices.h"

#include <QWidget>

class QLabel;
class QPushButton;

// The strip above the central area that shows one product announcement. It
// only shows what it is given and reports the two clicks; the main window
// decides what it shows. Uses the services' theme manager to restyle itself.
class ProductBanner final : public QWidget {
    Q_OBJECT
public:
    explicit ProductBanner(const UiServices &services, QWidget *parent = nullptr);

    void setContent(qint64 id, const QString &title, const QString &body, bool hasAction);
    void applyTheme();

    [[nodiscard]] qint64 itemId() const { return m_id; }

signals:
    void actionClicked(qint64 id);
    void dismissed(qint64 id);

private:
    qint64 m_id = 0;
    QLabel *m_kicker = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_body = nullptr;
    QPushButton *m_action = nullptr;
    QPushButton *m_dismiss = nullptr;
};
