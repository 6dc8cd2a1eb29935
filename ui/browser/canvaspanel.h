#pragma once

#include <QPointer>
#include <QWidget>

class QAbstractTextDocumentLayout;
class QFileSystemWatcher;
class QLabel;
class QPushButton;
class QTextBrowser;
class QTextDocument;
class QTimer;
struct BrandPalette;

// The editor page of a ".canvas.tsx" file: a structured preview built from
// its text, and Live, which writes the canvas's live page and opens it in
// the built-in browser. Follows the file while it exists.
class CanvasPanel final : public QWidget {
    Q_OBJECT

public:
    explicit CanvasPanel(const QString &path, QWidget *parent = nullptr);

    // Colours and title at once; the structured preview is built off the GUI
    // thread and shown when ready, then the live page starts.
    void reload();
    // The live page only; runs off the GUI thread and reports back.
    void reloadLive();
    void applyTheme();

    [[nodiscard]] QString path() const { return m_path; }
    [[nodiscard]] QString viewId() const { return m_viewId; }
    [[nodiscard]] bool isLiveRunning() const { return m_liveBusy; }

    // The headings, cards, texts, pills, stats, tables and bar charts of a
    // canvas as one HTML page in the current palette, without running it.
    [[nodiscard]] static QString previewHtmlFromTsx(const QString &tsx, const QString &fileName);
    // The same in the given palette, for a worker thread.
    [[nodiscard]] static QString previewHtmlFromTsx(const QString &tsx, const QString &fileName,
                                                    const BrandPalette &palette);

    // Above this a canvas file is not read.
    static constexpr qint64 MaxCanvasBytes = 32 * 1024 * 1024;

signals:
    void editSourceRequested(const QString &path);
    void liveBrowserRequested(const QString &url);
    // A live attempt has ended, whatever its outcome (tests, status bars).
    void liveFinished(bool ok);
    // The structured preview (or, false, the read error) is on screen.
    void previewShown(bool read);
    // A fresh picture of the live canvas is on screen.
    void livePictureShown();
    // A click on the picture reached the canvas (ok) or was turned away.
    void liveClickForwarded(bool ok);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct LiveOutcome;
    void onFileChanged();
    void startLive();
    void finishLive(const LiveOutcome &outcome);
    void showPreviewDocument(QTextDocument *doc);
    void showPreviewHtml(const QString &html);
    // Asks the browser for the live canvas as it shows now, off the GUI thread.
    void refreshLivePicture();
    // Sends the next waiting click on the picture to the canvas's page.
    void forwardNextClick();
    // Lays the next few milliseconds' worth of the preview out.
    void layoutPreviewSlice();

    QString m_path;
    QString m_viewId;
    QLabel *m_titleLabel = nullptr;
    QLabel *m_hintLabel = nullptr;
    QPushButton *m_refreshButton = nullptr;
    QPushButton *m_liveButton = nullptr;
    QPushButton *m_editButton = nullptr;
    QTextBrowser *m_preview = nullptr;
    // The preview's layout, driven in short slices while it is under way
    // (`m_layoutPosition` the next character; -1 when done).
    QPointer<QAbstractTextDocumentLayout> m_slicedLayout;
    int m_layoutPosition = -1;
    QTimer *m_layoutTimer = nullptr;
    // The live canvas as the browser draws it, renewed while it runs.
    QLabel *m_live = nullptr;
    QTimer *m_liveTimer = nullptr;
    bool m_pictureBusy = false;
    // Page pixels per picture pixel of the shown picture (scaled to fit).
    double m_liveScale = 1;
    // Clicks on the picture in page coordinates, sent one at a time in order.
    struct LiveClick {
        double x = 0;
        double y = 0;
        QString button;
    };
    QList<LiveClick> m_clicks;
    bool m_clickBusy = false;
    QFileSystemWatcher *m_watcher = nullptr;
    // One live attempt at a time; changes meanwhile fold into one more.
    bool m_liveBusy = false;
    bool m_liveAgain = false;
    // Only the latest reload's preview is shown.
    quint64 m_previewGeneration = 0;
};
