#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QCheckBox;
class QLineEdit;
class PasswordLineEdit;

// The credential prompt that git and ssh start the program for.
class GitAskpassDialog final : public QDialog {
    Q_OBJECT
public:
    explicit GitAskpassDialog(const QString &prompt, QWidget *parent = nullptr);

    [[nodiscard]] QString value() const;
    [[nodiscard]] bool remember() const;

    // Answers one prompt: 0 when an answer was printed, 1 when cancelled.
    [[nodiscard]] static int run(const QStringList &arguments);
    [[nodiscard]] static QString promptFromArguments(const QStringList &arguments);
    [[nodiscard]] static bool asksForSecret(const QString &prompt);

private:
    QLineEdit *m_answer = nullptr;
    PasswordLineEdit *m_secret = nullptr;
    QCheckBox *m_remember = nullptr;
    bool m_asksSecret = false;
};
