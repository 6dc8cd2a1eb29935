#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

// The welcome card over the workbench's central area while nobody is signed
// in: it only asks (sign in, create an account, skip); the main window acts.
class SignInPromptOverlay final : public QWidget {
    Q_OBJECT
public:
    explicit SignInPromptOverlay(QWidget *parent = nullptr);

    void retranslateUi();

signals:
    void signInRequested();
    void registerRequested();
    void skipped();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildUi();
    QWidget *makeFeatureRow(QLabel **label);
    void applyCardWidth();

    QWidget *m_card = nullptr;
    QLabel *m_mark = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QLabel *m_feature1 = nullptr;
    QLabel *m_feature2 = nullptr;
    QLabel *m_feature3 = nullptr;
    QPushButton *m_primary = nullptr;
    QPushButton *m_secondary = nullptr;
    QPushButton *m_skip = nullptr;
    QWidget *m_features = nullptr;
};
