#include "ui/browser/canvaspanel.h"

#include "core/app/asyncwork.h"
#include "core/app/beneathfs.h"
#include "core/app/standardstreams.h"
#include "core/browser/browserautomation.h"
#include "core/canvas/canvasruntime.h"
#include "ui/theme/brandpalette.h"

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QTextBlock>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>
#include <optional>

namespace {

// How often the live canvas's picture is renewed while the page shows.
constexpr int kLivePictureMs = 1000;
// The preview's layout goes in slices of about this long, each a few
// thousand characters at a time.
constexpr int kLayoutSliceMs = 8;
constexpr int kLayoutStepChars = 2000;

QString escapeHtml(QString text)
{
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    text.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return text;
}

// Never blocks: a FIFO or device at the path is not read.
std::optional<QString> readCanvas(const QString &path)
{
    const auto bytes =
        BeneathFs::readRegularFile(-1, QFile::encodeName(path), CanvasPanel::MaxCanvasBytes,
                                   BeneathFs::FollowLinks | BeneathFs::WholeFileOnly);
    if (!bytes)
        return std::nullopt;
    return QString::fromUtf8(*bytes);
}

} // namespace

struct CanvasPanel::LiveOutcome {
    bool read = false;
    bool written = false;
    QString error;
    QString url;
    ToolResult result;
};

CanvasPanel::CanvasPanel(const QString &path, QWidget *parent)
    : QWidget(parent)
    , m_path(path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath())
{
    setObjectName(QStringLiteral("canvasPanel"));
    setAttribute(Qt::WA_StyledBackground);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *chrome = new QWidget(this);
    chrome->setObjectName(QStringLiteral("canvasChrome"));
    chrome->setAttribute(Qt::WA_StyledBackground);
    auto *row = new QHBoxLayout(chrome);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(8);

    m_titleLabel = new QLabel(chrome);
    m_titleLabel->setObjectName(QStringLiteral("canvasTitle"));
    QFont titleFont = m_titleLabel->font();
    titleFont.setPixelSize(14);
    titleFont.setWeight(QFont::Bold);
    m_titleLabel->setFont(titleFont);
    m_hintLabel = new QLabel(tr("Live Chromium · ruvedo/vorori runtime"), chrome);
    m_hintLabel->setObjectName(QStringLiteral("canvasHint"));
    m_refreshButton = new QPushButton(tr("Refresh"), chrome);
    m_liveButton = new QPushButton(tr("Live"), chrome);
    m_editButton = new QPushButton(tr("Edit source"), chrome);
    const QList<std::pair<QPushButton *, QString>> buttons{
        {m_refreshButton, QStringLiteral("refresh")}, {m_liveButton, QStringLiteral("live")},
        {m_editButton, QStringLiteral("edit")}};
    for (const auto &[button, role] : buttons) {
        button->setObjectName(QStringLiteral("ghostButton"));
        button->setCursor(Qt::PointingHandCursor);
        // Tells the look-alike buttons apart for tests and accessibility.
        button->setProperty("_vxRole", role);
    }
    row->addWidget(m_titleLabel, 0);
    row->addWidget(m_hintLabel, 1);
    row->addWidget(m_refreshButton, 0);
    row->addWidget(m_liveButton, 0);
    row->addWidget(m_editButton, 0);

    m_preview = new QTextBrowser(this);
    m_preview->setObjectName(QStringLiteral("canvasPreview"));
    m_preview->setReadOnly(true);
    m_preview->setOpenLinks(false);
    m_preview->setOpenExternalLinks(false);
    m_preview->setFrameShape(QFrame::NoFrame);
    m_layoutTimer = new QTimer(this);
    m_layoutTimer->setInterval(0);
    connect(m_layoutTimer, &QTimer::timeout, this, &CanvasPanel::layoutPreviewSlice);
    // A new width or font lays the whole preview out again.
    m_preview->installEventFilter(this);
    m_preview->viewport()->installEventFilter(this);

    m_live = new QLabel(this);
    m_live->setObjectName(QStringLiteral("canvasLive"));
    m_live->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_live->setMinimumSize(1, 1);
    m_live->setVisible(false);
    // A click on the picture goes to the canvas where it shows.
    m_live->installEventFilter(this);
    m_liveTimer = new QTimer(this);
    m_liveTimer->setInterval(kLivePictureMs);
    connect(m_liveTimer, &QTimer::timeout, this, &CanvasPanel::refreshLivePicture);

    layout->addWidget(chrome, 0);
    layout->addWidget(m_preview, 1);
    layout->addWidget(m_live, 1);

    connect(m_refreshButton, &QPushButton::clicked, this, &CanvasPanel::reload);
    connect(m_liveButton, &QPushButton::clicked, this, &CanvasPanel::reloadLive);
    connect(m_editButton, &QPushButton::clicked, this, [this] { emit editSourceRequested(m_path); });
    applyTheme();

    reload();

    StandardStreams::openMissing();
    m_watcher = new QFileSystemWatcher(this);
    if (!m_path.isEmpty())
        m_watcher->addPath(m_path);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &CanvasPanel::onFileChanged);
}

void CanvasPanel::applyTheme()
{
    const BrandPalette palette = BrandPalette::current();
    const QString sheet(QStringLiteral("#canvasPanel{background:%1;}#canvasChrome{background:%2;border-bottom:1px solid %3;}"
                                 "#canvasTitle{color:%4;}#canvasHint{color:%5;font-size:12px;}"
                                 "#canvasPreview{background:%1;color:%4;padding:16px 20px;}")
                      .arg(palette.background.name(), palette.surface.name(), palette.border.name(),
                           palette.textBody.name(), palette.textSecondary.name()));
    // A new sheet lays the whole preview out again, seconds for a big canvas.
    if (sheet != styleSheet())
        setStyleSheet(sheet);
}

void CanvasPanel::reload()
{
    applyTheme();
    const QFileInfo info(m_path);
    const QString title = info.completeBaseName();
    m_titleLabel->setText(title.isEmpty() ? tr("Canvas") : title);
    m_titleLabel->setToolTip(m_path);
    const quint64 generation = ++m_previewGeneration;
    const QString path = m_path;
    const QString fileName = info.fileName();
    const BrandPalette palette = BrandPalette::current();
    const QFont font = m_preview->document()->defaultFont();
    const qreal margin = m_preview->document()->documentMargin();
    QThread *gui = thread();
    // A canvas may be megabytes: reading it, extracting the preview and
    // parsing that into a document all happen off the GUI thread.
    AsyncWork::run<std::shared_ptr<QTextDocument>>(
        this,
        [path, fileName, palette, font, margin, gui] {
            const std::optional<QString> text = path.isEmpty() ? std::nullopt : readCanvas(path);
            if (!text)
                return std::shared_ptr<QTextDocument>();
            // Handed over with no parent; deleted unless the panel takes it.
            std::shared_ptr<QTextDocument> doc(new QTextDocument, [](QTextDocument *d) {
                if (!d->parent())
                    d->deleteLater();
            });
            doc->setDefaultFont(font);
            doc->setDocumentMargin(margin);
            doc->setHtml(previewHtmlFromTsx(*text, fileName, palette));
            doc->moveToThread(gui);
            return doc;
        },
        [this, generation](const std::shared_ptr<QTextDocument> &doc) {
            if (generation != m_previewGeneration)
                return;
            if (!doc) {
                m_liveTimer->stop();
                m_live->setVisible(false);
                m_preview->setVisible(true);
                showPreviewHtml(QStringLiteral("<p style=\"color:#a44\">%1</p>")
                                    .arg(escapeHtml(tr("Could not read canvas file."))));
                emit previewShown(false);
                return;
            }
            showPreviewDocument(doc.get());
            emit previewShown(true);
            reloadLive();
        });
}

void CanvasPanel::showPreviewDocument(QTextDocument *doc)
{
    // The view deletes a document of its own itself; one of ours goes here.
    QTextDocument *old = m_preview->document();
    const bool ours = old && old != doc && old->parent() == m_preview;
    // A layout still under way has the view's timers running, which only
    // this thread may stop.
    const bool laidOut = m_layoutPosition < 0 || !m_slicedLayout || m_slicedLayout->document() != old;
    // The text view lays a long document out on the GUI thread in steps
    // that grow to hundreds of milliseconds: its own steps are held back and
    // the layout goes on here in slices of a few milliseconds instead.
    if (m_slicedLayout)
        m_slicedLayout->removeEventFilter(this);
    m_slicedLayout = doc->documentLayout();
    m_slicedLayout->installEventFilter(this);
    m_layoutPosition = 0;
    doc->setParent(m_preview);
    m_preview->setDocument(doc);
    m_layoutTimer->start();
    if (!ours)
        return;
    if (!laidOut) {
        old->deleteLater();
        return;
    }
    // Freeing a long document's layout takes as long as building it: done
    // on the work pool, with the document no longer tied to this thread.
    old->setParent(nullptr);
    old->moveToThread(nullptr);
    AsyncWork::run(this, [old] { delete old; }, {});
}

void CanvasPanel::showPreviewHtml(const QString &html)
{
    // A short text in a document of its own: emptying a long one in place
    // would free it on the GUI thread.
    auto *doc = new QTextDocument;
    doc->setDefaultFont(m_preview->document()->defaultFont());
    doc->setDocumentMargin(m_preview->document()->documentMargin());
    doc->setHtml(html);
    showPreviewDocument(doc);
}

void CanvasPanel::layoutPreviewSlice()
{
    QTextDocument *doc = m_preview->document();
    if (!m_slicedLayout || doc->documentLayout() != m_slicedLayout || m_layoutPosition < 0) {
        m_layoutPosition = -1;
        m_layoutTimer->stop();
        return;
    }
    QElapsedTimer slice;
    slice.start();
    const int end = doc->characterCount();
    while (m_layoutPosition < end && !slice.hasExpired(kLayoutSliceMs)) {
        const QTextBlock block = doc->findBlock(qMin(end - 1, m_layoutPosition + kLayoutStepChars));
        if (!block.isValid())
            break;
        (void)m_slicedLayout->blockBoundingRect(block);
        m_layoutPosition = qMax(m_layoutPosition + 1, block.position() + block.length());
    }
    if (m_layoutPosition >= end) {
        // Laid out: the view's own timers run again and report its size.
        m_layoutPosition = -1;
        m_layoutTimer->stop();
    }
}

void CanvasPanel::reloadLive()
{
    if (m_liveBusy) {
        m_liveAgain = true;
        return;
    }
    startLive();
}

void CanvasPanel::startLive()
{
    m_liveBusy = true;
    m_liveAgain = false;
    const QString path = m_path;
    const QString themeKind = BrandPalette::isDark() ? QStringLiteral("dark") : QStringLiteral("light");
    const QString viewId = m_viewId;
    // Reading, writing and the browser (which may first have to start) all
    // happen off the GUI thread.
    AsyncWork::run<LiveOutcome>(
        this,
        [path, themeKind, viewId] {
            LiveOutcome out;
            const std::optional<QString> text = path.isEmpty() ? std::nullopt : readCanvas(path);
            if (!text)
                return out;
            out.read = true;
            QString livePath;
            if (!CanvasRuntime::writeLiveDocument(*text, path, themeKind, &livePath, &out.error))
                return out;
            out.written = true;
            BrowserAutomation::setEnabled(true);
            out.url = QUrl::fromLocalFile(livePath).toString();
            QJsonObject args{{QStringLiteral("url"), out.url},
                             {QStringLiteral("position"), QStringLiteral("side")},
                             {QStringLiteral("take_screenshot_afterwards"), false}};
            // Without a view of its own the page opens a new tab rather than
            // taking over the one the agent works in.
            if (viewId.isEmpty())
                args.insert(QStringLiteral("newTab"), true);
            else
                args.insert(QStringLiteral("viewId"), viewId);
            out.result = BrowserAutomation::instance()->invoke(QStringLiteral("browser_navigate"), args);
            return out;
        },
        [this](const LiveOutcome &outcome) { finishLive(outcome); });
}

void CanvasPanel::finishLive(const LiveOutcome &outcome)
{
    m_liveBusy = false;
    bool ok = false;
    if (!outcome.read) {
        // Nothing to show: the structured preview already says so.
    } else if (!outcome.written) {
        m_hintLabel->setText(tr("Could not write live canvas: %1").arg(outcome.error));
        m_liveTimer->stop();
        m_live->setVisible(false);
        m_preview->setVisible(true);
    } else if (!outcome.result.ok) {
        m_hintLabel->setText(tr("Live Chromium unavailable — structured extract only. %1").arg(outcome.result.errorMessage));
        m_liveTimer->stop();
        m_live->setVisible(false);
        m_preview->setVisible(true);
    } else {
        ok = true;
        m_viewId = outcome.result.data.value(QStringLiteral("viewId")).toString();
        m_hintLabel->setText(tr("Live in Chromium · React runtime"));
        showPreviewHtml(
            QStringLiteral("<p style=\"margin:8px 0;\">%1</p><p style=\"font-size:12px;opacity:.72;"
                           "word-break:break-all;\">%2</p>")
                .arg(escapeHtml(tr("Interactive canvas is running in Chromium — this panel is not a screenshot.")),
                     escapeHtml(outcome.url)));
        // The page shows the canvas as it runs.
        m_preview->setVisible(false);
        m_live->setVisible(true);
        m_liveTimer->start();
        refreshLivePicture();
        emit liveBrowserRequested(outcome.url);
    }
    emit liveFinished(ok);
    if (m_liveAgain)
        startLive();
}

void CanvasPanel::refreshLivePicture()
{
    if (m_pictureBusy || m_viewId.isEmpty() || !isVisible())
        return;
    m_pictureBusy = true;
    const QString view = m_viewId;
    AsyncWork::run<QByteArray>(
        this, [view] { return BrowserAutomation::instance()->tabPicture(view); },
        [this](const QByteArray &png) {
            m_pictureBusy = false;
            QPixmap picture;
            if (png.isEmpty() || !picture.loadFromData(png, "PNG"))
                return;
            // Shown at its own size when it fits: a canvas is read, not fitted.
            const int pageWidth = picture.width();
            if (picture.width() > m_live->width() || picture.height() > m_live->height())
                picture = picture.scaled(m_live->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
            m_liveScale = picture.width() > 0 ? double(pageWidth) / picture.width() : 1;
            m_live->setPixmap(picture);
            emit livePictureShown();
        });
}

void CanvasPanel::onFileChanged()
{
    // An editor that saves by renaming a new file over the old one drops the watch.
    if (!m_watcher->files().contains(m_path) && QFileInfo::exists(m_path))
        m_watcher->addPath(m_path);
    reload();
}

bool CanvasPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_slicedLayout && event->type() == QEvent::Timer && m_layoutPosition >= 0)
        return true;
    if ((watched == m_preview->viewport() && event->type() == QEvent::Resize)
        || (watched == m_preview && event->type() == QEvent::FontChange)) {
        // The view starts over before the next slice runs: so do the slices.
        if (m_slicedLayout) {
            m_layoutPosition = 0;
            m_layoutTimer->start();
        }
        return QWidget::eventFilter(watched, event);
    }
    if (watched != m_live || event->type() != QEvent::MouseButtonRelease)
        return QWidget::eventFilter(watched, event);
    const auto *mouse = static_cast<QMouseEvent *>(event);
    const QPixmap shown = m_live->pixmap();
    // The picture sits at the label's top left; a click beside it is on nothing.
    const QPointF at = mouse->position();
    if (m_viewId.isEmpty() || shown.isNull() || at.x() < 0 || at.y() < 0 || at.x() >= shown.width()
        || at.y() >= shown.height())
        return true;
    QString button = QStringLiteral("left");
    if (mouse->button() == Qt::RightButton)
        button = QStringLiteral("right");
    else if (mouse->button() == Qt::MiddleButton)
        button = QStringLiteral("middle");
    m_clicks.append({at.x() * m_liveScale, at.y() * m_liveScale, button});
    forwardNextClick();
    return true;
}

void CanvasPanel::forwardNextClick()
{
    if (m_clickBusy || m_clicks.isEmpty())
        return;
    m_clickBusy = true;
    const LiveClick click = m_clicks.takeFirst();
    const QString view = m_viewId;
    // The browser may be busy with a slow page: never waited for here.
    AsyncWork::run<ToolResult>(
        this,
        [view, click] {
            return BrowserAutomation::instance()->invoke(QStringLiteral("browser_mouse_click_xy"),
                                                         {{QStringLiteral("viewId"), view},
                                                          {QStringLiteral("x"), click.x},
                                                          {QStringLiteral("y"), click.y},
                                                          {QStringLiteral("button"), click.button}});
        },
        [this](const ToolResult &result) {
            m_clickBusy = false;
            if (!result.ok)
                m_hintLabel->setText(tr("The click did not reach the canvas: %1").arg(result.errorMessage));
            emit liveClickForwarded(result.ok);
            // What the click changed shows at once.
            refreshLivePicture();
            forwardNextClick();
        });
}
