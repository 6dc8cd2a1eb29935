/*
 * Shows a browser's address row, its latest screenshot or error, and a strip of refused downloads.
 * Navigation and lock clicks leave as signals, while design mode and downloads go to the shared
 * BrowserAutomation object. Calls that may block run through AsyncWork, and their completion
 * handlers update the panel's state. The download strip is rebuilt from the shared list, combined
 * with the panel's own record of running and failed downloads, whenever one of these changes.
 */
#include "ui/browser/browserpanel.h"

#include "core/app/asyncwork.h"
#include "core/browser/browserautomation.h"
#include "core/browser/browserdownloads.h"
#include "core/chat/agentmodestore.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/localemanager.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace {

// One chooser for all panels in the process, returned by reference so that setSaveChooser() can
// assign to it. It starts empty, which means that the file dialog is used.
BrowserPanel::SaveChooser &saveChooser()
{
    static BrowserPanel::SaveChooser chooser;
    return chooser;
}

} // namespace

// Replaces the file dialog for every panel. Passing an empty function brings the dialog back.
void BrowserPanel::setSaveChooser(SaveChooser chooser)
{
    saveChooser() = std::move(chooser);
}

BrowserPanel::BrowserPanel(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("browserPanel"));
    setAttribute(Qt::WA_StyledBackground);
    // Creates the widgets that retranslateUi() writes to, so it has to come first.
    buildUi();
    retranslateUi();
}

void BrowserPanel::buildUi()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_chrome = new QWidget(this);
    m_chrome->setObjectName(QStringLiteral("browserChrome"));
    m_chrome->setAttribute(Qt::WA_StyledBackground);
    auto *row = new QHBoxLayout(m_chrome);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(8);

    m_url = new QLineEdit(m_chrome);
    m_url->setObjectName(QStringLiteral("browserUrl"));
    m_go = new QPushButton(m_chrome);
    m_go->setObjectName(QStringLiteral("ghostButton"));
    m_lock = new QPushButton(m_chrome);
    m_lock->setObjectName(QStringLiteral("ghostButton"));
    m_lock->setCheckable(true);
    m_design = new QPushButton(m_chrome);
    m_design->setObjectName(QStringLiteral("ghostButton"));
    m_design->setCheckable(true);
    m_lockHint = new QLabel(m_chrome);
    m_lockHint->setObjectName(QStringLiteral("browserLockHint"));
    // Tests and accessibility tell the three look-alike buttons apart by this.
    m_go->setProperty("_vxRole", QStringLiteral("go"));
    m_lock->setProperty("_vxRole", QStringLiteral("lock"));
    m_design->setProperty("_vxRole", QStringLiteral("design"));

    row->addWidget(m_url, 1);
    row->addWidget(m_go, 0);
    row->addWidget(m_lock, 0);
    row->addWidget(m_design, 0);
    row->addWidget(m_lockHint, 0);

    m_shot = new QLabel(this);
    m_shot->setObjectName(QStringLiteral("browserShot"));
    m_shot->setAlignment(Qt::AlignCenter);
    m_shot->setMinimumHeight(240);
    // The label does not stretch its pixmap; setScreenshotPath() scales the picture itself to keep
    // its proportions.
    m_shot->setScaledContents(false);

    m_downloads = new QWidget(this);
    m_downloads->setObjectName(QStringLiteral("browserDownloads"));
    m_downloads->setAttribute(Qt::WA_StyledBackground);
    auto *bars = new QVBoxLayout(m_downloads);
    bars->setContentsMargins(10, 6, 10, 6);
    bars->setSpacing(4);
    // Stays hidden until refreshDownloads() finds something pending.
    m_downloads->hide();

    layout->addWidget(m_chrome, 0);
    layout->addWidget(m_downloads, 0);
    layout->addWidget(m_shot, 1);

    // The list is shared, so a change made elsewhere, such as a dismissal in another panel, also
    // rebuilds this strip.
    connect(BrowserAutomation::instance()->refusedDownloads(), &BrowserDownloads::changed, this,
            &BrowserPanel::refreshDownloads);

    connect(m_go, &QPushButton::clicked, this, &BrowserPanel::requestNavigate);
    connect(m_url, &QLineEdit::returnPressed, this, &BrowserPanel::requestNavigate);
    // Runs for a user's click. setLocked() then updates the hint with the button's signals
    // blocked, so lockToggled() is not emitted a second time.
    connect(m_lock, &QPushButton::toggled, this, [this](bool on) {
        emit lockToggled(on);
        setLocked(on);
    });
    connect(m_design, &QPushButton::toggled, this, &BrowserPanel::applyDesignMode);
}

// Emits the trimmed text as it is, even when empty; checking or completing the address is left to
// the receiver.
void BrowserPanel::requestNavigate()
{
    emit navigateRequested(m_url->text().trimmed());
}

// Stores the mode at once but lets one browser call run at a time. Toggles made meanwhile only
// update m_designWanted, and the last one wins: on, off, on during a single call needs no second
// call, while on, off leads to one more with off.
void BrowserPanel::applyDesignMode(bool on)
{
    AgentModeStore::instance()->setDesignMode(on);
    m_designWanted = on;
    // The running call's completion handler compares its value with m_designWanted and picks up
    // this change.
    if (m_designBusy)
        return;
    m_designBusy = true;
    // The browser's setter waits for its engine thread, which may be busy
    // with a slow page: never on the GUI thread.
    AsyncWork::run<bool>(
        this,
        [on] {
            BrowserAutomation::instance()->setDesignMode(on);
            return on;
        },
        [this](const bool &applied) {
            // Has to be cleared before the follow-up call below, which would otherwise return
            // early and leave the browser in the old mode.
            m_designBusy = false;
            emit designModeToggled(applied);
            if (m_designWanted != applied)
                applyDesignMode(m_designWanted);
        });
}

void BrowserPanel::setViewId(const QString &id)
{
    m_viewId = id;
}

// Setting the same text again would move the cursor and drop the selection, so an unchanged
// address is left alone.
void BrowserPanel::setUrl(const QString &url)
{
    if (m_url->text() != url)
        m_url->setText(url);
}

// Changes the button and the hint without emitting lockToggled(), so a caller can mirror a state
// set elsewhere without causing a loop.
void BrowserPanel::setLocked(bool locked)
{
    const bool wasBlocked = m_lock->blockSignals(true);
    m_lock->setChecked(locked);
    m_lockHint->setText(locked ? tr("Locked for agent") : tr("Unlocked"));
    // Restores the earlier blocking state instead of plain false, in case a caller had already
    // blocked the button's signals.
    m_lock->blockSignals(wasBlocked);
}

// An empty path or a file that can't be loaded leaves the current picture or message in place. The
// picture is scaled to the label's size at this moment and is not scaled again on a later resize.
void BrowserPanel::setScreenshotPath(const QString &path)
{
    QPixmap picture;
    if (path.isEmpty() || !picture.load(path))
        return;
    m_shot->setPixmap(picture.scaled(m_shot->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // Stops retranslateUi() from replacing the picture with the placeholder text.
    m_hasPicture = true;
}

void BrowserPanel::showNavigationError(const QString &url, const QString &message)
{
    setUrl(url);
    // Comes before setText() because a QLabel holds either a pixmap or a text: setting the pixmap
    // afterwards would remove the message.
    m_shot->setPixmap(QPixmap());
    m_shot->setText(tr("Could not open %1: %2").arg(url, message));
    m_shot->setWordWrap(true);
    // Kept over a change of language, as a picture is.
    m_hasPicture = true;
}

// Rebuilds the whole strip rather than updating single bars. Anything that must survive a rebuild,
// such as errors and running downloads, is therefore kept in members keyed by download id, not in
// the widgets.
void BrowserPanel::refreshDownloads()
{
    BrowserDownloads *list = BrowserAutomation::instance()->refusedDownloads();
    const QList<RefusedDownload> pending = list->pending();
    auto *bars = static_cast<QVBoxLayout *>(m_downloads->layout());
    // Deleting a layout item does not delete its widget, so both are deleted here.
    while (QLayoutItem *item = bars->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    QSet<quint64> listed;
    for (const RefusedDownload &download : pending)
        listed.insert(download.id);
    // Drops errors of downloads that are no longer pending, so the map does not grow with old ids.
    // erase() returns the next entry, which keeps the iterator valid.
    for (auto it = m_downloadErrors.begin(); it != m_downloadErrors.end();)
        it = listed.contains(it.key()) ? std::next(it) : m_downloadErrors.erase(it);
    // The newest few; a page that fires many is one line more.
    const qsizetype first = qMax<qsizetype>(0, pending.size() - kDownloadBars);
    // Runs backwards to put the newest on top. With 5 pending and room for 3, `first` is 2 and the
    // bars show indexes 4, 3 and 2.
    for (qsizetype i = pending.size() - 1; i >= first; --i) {
        const RefusedDownload &download = pending.at(i);
        auto *bar = new QWidget(m_downloads);
        bar->setObjectName(QStringLiteral("browserDownloadBar"));
        bar->setAttribute(Qt::WA_StyledBackground);
        bar->setProperty("_vxDownload", download.id);
        auto *row = new QHBoxLayout(bar);
        row->setContentsMargins(10, 4, 6, 4);
        row->setSpacing(8);
        const QString name = LocaleManager::leftToRight(download.fileName);
        QString message = download.site.isEmpty()
                              ? tr("%1 was not downloaded.").arg(name)
                              : tr("%1 from %2 was not downloaded.").arg(name, LocaleManager::leftToRight(download.site));
        if (!download.fetchable)
            message += QLatin1Char(' ') + tr("It can't be downloaded later: the page made it itself.");
        // An error from the last attempt replaces the whole message, including the note about
        // pages that made the file themselves.
        if (m_downloadErrors.contains(download.id))
            message = tr("Could not download %1: %2").arg(name, m_downloadErrors.value(download.id));
        auto *text = new QLabel(message, bar);
        text->setObjectName(QStringLiteral("browserDownloadText"));
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        row->addWidget(text, 1);
        if (download.fetchable) {
            auto *save = new QPushButton(bar);
            save->setObjectName(QStringLiteral("browserDownloadSave"));
            // Keeps the button disabled while its download runs, even if the strip is rebuilt in
            // the meantime for another reason.
            const bool busy = m_downloading.contains(download.id);
            save->setText(busy ? tr("Downloading…") : tr("Download"));
            save->setEnabled(!busy);
            // The handlers capture a copy of the id, since `download` refers to a local list that
            // is gone by the time of a click.
            const quint64 id = download.id;
            connect(save, &QPushButton::clicked, this, [this, id] { chooseDownloadPlace(id); });
            row->addWidget(save, 0);
        }
        auto *dismiss = new QPushButton(tr("Dismiss"), bar);
        dismiss->setObjectName(QStringLiteral("browserDownloadDismiss"));
        const quint64 id = download.id;
        connect(dismiss, &QPushButton::clicked, this,
                [id] { BrowserAutomation::instance()->refusedDownloads()->dismiss(id); });
        row->addWidget(dismiss, 0);
        bars->addWidget(bar);
    }
    // Counts the pending entries without a bar plus those the list has already dropped: 2 older
    // ones and 4 dropped give 6.
    const int more = int(first) + list->dropped();
    if (more > 0) {
        auto *line = new QWidget(m_downloads);
        line->setObjectName(QStringLiteral("browserDownloadsMore"));
        auto *row = new QHBoxLayout(line);
        row->setContentsMargins(10, 0, 6, 0);
        auto *text = new QLabel(tr("%n more download(s) were not downloaded.", nullptr, more), line);
        text->setObjectName(QStringLiteral("browserDownloadsMoreText"));
        row->addWidget(text, 1);
        auto *all = new QPushButton(tr("Dismiss all"), line);
        all->setObjectName(QStringLiteral("browserDownloadsDismissAll"));
        connect(all, &QPushButton::clicked, this, [] { BrowserAutomation::instance()->refusedDownloads()->dismissAll(); });
        row->addWidget(all, 0);
        bars->addWidget(line);
    }
    // Depends on the pending entries alone; the count of dropped ones does not keep the strip
    // open.
    m_downloads->setVisible(!pending.isEmpty());
}

// Asks for a target and passes it to startDownload(). An id that is already downloading or no
// longer in the list is ignored, as the entry may have gone since the bar was built.
void BrowserPanel::chooseDownloadPlace(quint64 id)
{
    RefusedDownload download;
    if (m_downloading.contains(id) || !BrowserAutomation::instance()->refusedDownloads()->find(id, &download))
        return;
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // The platform may report no download folder; the home folder is suggested instead.
    if (folder.isEmpty())
        folder = QDir::homePath();
    const QString suggested = QDir(folder).filePath(download.fileName);
    if (const SaveChooser &chooser = saveChooser()) {
        const QString chosen = chooser(suggested);
        if (!chosen.isEmpty())
            startDownload(id, chosen);
        // An empty answer from the chooser means cancelled. Either way the file dialog is not
        // opened as well.
        return;
    }
    auto *dialog = new QFileDialog(this, tr("Save download"), suggested);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this, id](const QString &path) { startDownload(id, path); });
    // open() returns at once, so the download starts later from fileSelected; a cancelled dialog
    // starts nothing.
    dialog->open();
}

void BrowserPanel::startDownload(quint64 id, const QString &path)
{
    // The id is checked again because a download of it may have started while the dialog was open.
    if (path.isEmpty() || m_downloading.contains(id))
        return;
    // Both changes come before refreshDownloads(), so the rebuilt bar shows "Downloading…" without
    // the error of an earlier attempt.
    m_downloading.insert(id);
    m_downloadErrors.remove(id);
    refreshDownloads();
    // The fetch waits on the browser and the network.
    AsyncWork::run<QString>(
        this, [id, path] { return BrowserAutomation::instance()->saveRefusedDownload(id, path); },
        [this, id](const QString &error) {
            // Removed first so that, after a failure, a bar still in the list shows the error with
            // its button enabled for another try. An empty error string means success, and
            // downloadFinished() is emitted in both cases.
            m_downloading.remove(id);
            if (!error.isEmpty())
                m_downloadErrors.insert(id, error);
            refreshDownloads();
            emit downloadFinished(error);
        });
}

void BrowserPanel::retranslateUi()
{
    m_go->setText(tr("Go"));
    m_lock->setText(tr("Lock"));
    m_design->setText(tr("Design"));
    m_url->setPlaceholderText(tr("http://127.0.0.1:5173"));
    // A picture or an error message is kept; the placeholder is only for a panel that has shown
    // neither.
    if (!m_hasPicture)
        m_shot->setText(tr("Navigate to a URL. Screenshots from zoveva-vav-izuruve appear here."));
    const BrandPalette palette = BrandPalette::current();
    setStyleSheet(QStringLiteral("#browserPanel{background:%1;}#browserChrome{background:%2;border-bottom:1px solid %3;}"
                                 "#browserUrl{padding:4px 8px;}#browserShot{color:%4;background:%1;}"
                                 "#browserDownloads{background:%1;border-bottom:1px solid %3;}"
                                 "#browserDownloadBar{background:%2;border:1px solid %3;border-radius:6px;}"
                                 "#browserDownloadText,#browserDownloadsMoreText{color:%5;background:transparent;}")
                      .arg(palette.background.name(), palette.surface.name(), palette.border.name(),
                           palette.textSecondary.name(), palette.textStrong.name()));
    // The bars get their texts when they are built, so a new language reaches them through a
    // rebuild.
    refreshDownloads();
}
