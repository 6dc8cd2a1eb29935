#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

// A secret entry field with a button that shows or hides what was typed.
class PasswordLineEdit final : public QWidget {
    Q_OBJECT
public:
    explicit PasswordLineEdit(QWidget *parent = nullptr);

    [[nodiscard]] QString text() const;
    void setText(const QString &text);
    void setPlaceholderText(const QString &text);
    [[nodiscard]] QLineEdit *edit() const { return m_edit; }
    [[nodiscard]] bool isRevealed() const;
    void setRevealed(bool revealed);
    void retranslateUi();

signals:
    void returnPressed();

private:
    QLineEdit *m_edit;
    QToolButton *m_reveal;
};
