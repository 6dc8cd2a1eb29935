#pragma once

#include <QHash>
#include <QSet>
#include <QWidget>

#include <functional>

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

    // Where the user wants a refused download saved: answers `suggested`
    // (a path in the Downloads folder) with the chosen path, or empty when
    // the user cancels. Null (the default) asks with a file dialog that does
    // not block; tests answer without one.
    using SaveChooser = std::function<QString(const QString &suggested)>;
    static void setSaveChooser(SaveChooser chooser);

    // The refused downloads' bars at most; more are counted in one line.
    static constexpr int kDownloadBars = 3;

signals:
    void navigateRequested(const QString &url);
    // A download the user asked for was saved (`error` empty) or failed.
    void downloadFinished(const QString &error);
    void lockToggled(bool locked);
    void designModeToggled(bool on);

private:
    void buildUi();
    void requestNavigate();
    void applyDesignMode(bool on);
    // Lays the bars of the refused downloads out anew from the list.
    void refreshDownloads();
    void chooseDownloadPlace(quint64 id);
    void startDownload(quint64 id, const QString &path);

    QString m_viewId;
    QWidget *m_chrome = nullptr;
    QLineEdit *m_url = nullptr;
    QPushButton *m_go = nullptr;
    QPushButton *m_lock = nullptr;
    QPushButton *m_design = nullptr;
    QLabel *m_lockHint = nullptr;
    QLabel *m_shot = nullptr;
    QWidget *m_downloads = nullptr;
    QSet<quint64> m_downloading;
    QHash<quint64, QString> m_downloadErrors;
    bool m_hasPicture = false;
    // The browser's design flag is set off the GUI thread, one call at a
    // time; a click meanwhile is applied when the running call returns.
    bool m_designBusy = false;
    bool m_designWanted = false;
};
