#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

// The editor page of the built-in browser: a URL row with Go, Lock and
// Design, and the last screenshot the browser took. It asks its owner to
// navigate or lock and shows what the owner pushes in; Design alone acts
// directly, on the design flags of the agent mode store and the browser.
class BrowserPanel final : public QWidget {
    Q_OBJECT

public:
    explicit BrowserPanel(QWidget *parent = nullptr);

    void setViewId(const QString &id);
    [[nodiscard]] QString viewId() const { return m_viewId; }
    void setUrl(const QString &url);
    // Mirrors the lock without emitting lockToggled.
    void setLocked(bool locked);
    // A file that does not load leaves the view as it is.
    void setScreenshotPath(const QString &path);
    // A navigation to `url` failed: its error takes the place of the last
    // picture, which showed another page.
    void showNavigationError(const QString &url, const QString &message);
    void retranslateUi();

signals:
    void navigateRequested(const QString &url);
    void lockToggled(bool locked);
    void designModeToggled(bool on);

private:
    void buildUi();
    void requestNavigate();
    void applyDesignMode(bool on);

    QString m_viewId;
    QWidget *m_chrome = nullptr;
    QLineEdit *m_url = nullptr;
    QPushButton *m_go = nullptr;
    QPushButton *m_lock = nullptr;
    QPushButton *m_design = nullptr;
    QLabel *m_lockHint = nullptr;
    QLabel *m_shot = nullptr;
    bool m_hasPicture = false;
    // The browser's design flag is set off the GUI thread, one call at a
    // time; a click meanwhile is applied when the running call returns.
    bool m_designBusy = false;
    bool m_designWanted = false;
};
