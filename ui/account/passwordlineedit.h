#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

// A one-line entry field for secrets, with an eye button that shows or hides
// what was typed. clearSecret() overwrites the text before it goes.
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
    void clearSecret();
    void retranslateUi();

signals:
    void returnPressed();
    void textChanged(const QString &text);

private:
    void onEyeToggled(bool on);
    void updateEyeIcon();

    QLineEdit *m_edit;
    QToolButton *m_eye;
};
