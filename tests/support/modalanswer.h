#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>

// Answers the next modal box from inside its own event loop: `answer` runs
// once a box is the active modal widget and is handed that box.
class ModalAnswer final : public QObject {
public:
    explicit ModalAnswer(std::function<void(QMessageBox *)> answer)
        : m_answer(std::move(answer))
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || box == m_last)
                return;
            m_last = box;
            ++m_count;
            m_texts << box->text();
            m_answer(box);
        });
        m_timer.start();
    }
    [[nodiscard]] int count() const { return m_count; }
    [[nodiscard]] const QStringList &texts() const { return m_texts; }

private:
    std::function<void(QMessageBox *)> m_answer;
    QTimer m_timer;
    QPointer<QMessageBox> m_last;
    int m_count = 0;
    QStringList m_texts;
};
