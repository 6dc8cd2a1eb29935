/*
 * Shows one changed file in the transcript as a header row with name, line counts and review
 * buttons, above a diff that is either shortened or full. applyBodyContent fills the body for one
 * of the two states, and setExpanded wraps it with the height animation and decides whether the
 * body shows at all. The chevron, the "Show more" button and a click on the header all go through
 * toggleByUser, while construction and updatePreview call setExpanded without motion. The card
 * writes no file itself: accept, reject and open are only signals carrying the path.
 */
#include "ui/transcript/chatfilechangecard.h"

#include "core/git/textdiff.h"
#include "core/prefs/prefruntime.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"
#include "ui/transcript/chatslimdiffview.h"
#include "ui/transcript/chattoolviewmodel.h"

#include <QEvent>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The maximum height Qt gives a widget that has no limit. setExpanded also reads it as the sign
// that no animation is holding the body's height.
constexpr int kUnlimited = 16777215;
// stopBodyAnimation finds a running animation by this name, so no pointer to it has to be kept.
const char *const kAnimName = "chatFileExpandAnim";

// The muted colour of the current palette is painted into the pixmap, so the icon does not follow
// a theme change by itself and has to be made again.
QIcon fileChevronIcon(bool expanded)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(BrandPalette::current().textMuted, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    QPainterPath path;
    if (expanded) {
        path.moveTo(4.92, 6.46);
        path.lineTo(8, 10.2);
        path.lineTo(11.08, 6.46);
    } else {
        path.moveTo(6.46, 4.92);
        path.lineTo(10.2, 8);
        path.lineTo(6.46, 11.08);
    }
    painter.drawPath(path);
    painter.end();
    return QIcon(pixmap);
}

void applyFileChevron(QToolButton *button, bool expanded)
{
    if (!button)
        return;
    // A picture alone: a screen reader reads what a press does.
    button->setAccessibleName(expanded ? QCoreApplication::translate("ChatFileChangeCard", "Collapse")
                                       : QCoreApplication::translate("ChatFileChangeCard", "Expand"));
    button->setIcon(fileChevronIcon(expanded));
    button->setIconSize(QSize(10, 10));
    button->setText(QString());
}

const QString kDot = QStringLiteral("  \u00b7  ");

// The name sits on the card's leading side, whatever its own direction: a
// Latin name in a right-to-left card would otherwise go to the far side.
void alignName(QLabel *name)
{
    name->setAlignment((name->layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft)
                       | Qt::AlignAbsolute | Qt::AlignVCenter);
}

// The title reads in the card's order whatever its letters: a mark of the
// card's direction leads where they could turn it (a Latin name in a
// right-to-left card, a Persian one in a left-to-right card).
void setNameText(QLabel *name, const QString &title)
{
    name->setText(ChatToolView::inDirection(title, name->layoutDirection() == Qt::RightToLeft));
}

QString displayName(const QString &path)
{
    return ChatToolView::displayFileName(path.trimmed());
}

QPushButton *flatButton(const QString &objectName, const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

ChatFileChangeCard::ChatFileChangeCard(const QString &path, const QString &preview, Kind kind, QWidget *parent,
                                       bool pendingApply)
    : QFrame(parent)
    , m_path(path)
    , m_preview(preview)
    , m_kind(kind)
    , m_pendingApply(pendingApply)
{
    // The counts come from the diff text alone, so they have to be taken again whenever the
    // preview changes.
    m_added = TextDiff::addedLines(preview);
    m_removed = TextDiff::removedLines(preview);

    setObjectName(QStringLiteral("chatFileCard"));
    setAttribute(Qt::WA_StyledBackground);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_header = new QWidget(this);
    m_header->setObjectName(QStringLiteral("chatFileHeader"));
    m_header->setAttribute(Qt::WA_Hover);
    m_header->setCursor(Qt::PointingHandCursor);
    m_header->setFixedHeight(32);
    auto *head = new QHBoxLayout(m_header);
    head->setContentsMargins(10, 0, 8, 0);
    head->setSpacing(6);

    m_chevron = new QToolButton(m_header);
    m_chevron->setObjectName(QStringLiteral("chatFileChevron"));
    m_chevron->setAutoRaise(true);
    m_chevron->setFocusPolicy(Qt::NoFocus);
    m_chevron->setCursor(Qt::PointingHandCursor);
    applyFileChevron(m_chevron, false);
    head->addWidget(m_chevron);

    m_icon = new QLabel(m_header);
    m_icon->setObjectName(QStringLiteral("chatFileIcon"));
    // An empty path still gets an icon, that of a plain text file.
    const QIcon typeIcon = QFileIconProvider().icon(QFileInfo(path.isEmpty() ? QStringLiteral("file.txt") : path));
    m_icon->setPixmap(typeIcon.pixmap(14, 14));
    head->addWidget(m_icon);

    m_name = new QLabel(m_header);
    m_name->setObjectName(QStringLiteral("chatFileName"));
    // Plain text keeps a file name with angle brackets from being read as markup.
    m_name->setTextFormat(Qt::PlainText);
    // A long name gives way to a narrow column rather than widening the card.
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setNameText(m_name, baseTitle());
    m_name->setToolTip(path);
    head->addWidget(m_name, 1);

    m_statsAdd = new QLabel(m_header);
    m_statsAdd->setObjectName(QStringLiteral("chatFileStatsAdd"));
    head->addWidget(m_statsAdd);
    m_statsDel = new QLabel(m_header);
    m_statsDel->setObjectName(QStringLiteral("chatFileStatsDel"));
    head->addWidget(m_statsDel);
    syncCounts();

    m_reject = flatButton(QStringLiteral("chatFileReject"), tr("Reject"), m_header);
    m_reject->setToolTip(tr("Discard this staged edit"));
    head->addWidget(m_reject);
    m_accept = flatButton(QStringLiteral("chatFileAccept"), tr("Accept"), m_header);
    m_accept->setToolTip(tr("Write this staged edit to disk"));
    head->addWidget(m_accept);
    m_open = flatButton(QStringLiteral("chatFileOpen"), tr("Open"), m_header);
    m_open->hide();
    head->addWidget(m_open);
    layout->addWidget(m_header);

    m_body = new QWidget(this);
    m_body->setObjectName(QStringLiteral("chatFileBody"));
    m_body->setAttribute(Qt::WA_StyledBackground);
    m_body->setMinimumSize(0, 0);
    m_body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *bodyLayout = new QVBoxLayout(m_body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(0);
    m_diff = new ChatSlimDiffView(m_body);
    m_diff->setVisible(kind != Deleted && !preview.trimmed().isEmpty());
    bodyLayout->addWidget(m_diff);
    m_more = flatButton(QStringLiteral("chatDiffMore"), QString(), m_body);
    m_more->hide();
    bodyLayout->addWidget(m_more, 0, Qt::AlignLeft);
    layout->addWidget(m_body);

    connect(m_open, &QPushButton::clicked, this, [this] { emit openRequested(m_path); });
    connect(m_accept, &QPushButton::clicked, this, [this] { emit acceptRequested(m_path); });
    connect(m_reject, &QPushButton::clicked, this, [this] { emit rejectRequested(m_path); });
    connect(m_chevron, &QToolButton::clicked, this, &ChatFileChangeCard::toggleByUser);
    connect(m_more, &QPushButton::clicked, this, &ChatFileChangeCard::toggleByUser);
    // Without a live manager the card simply does not follow theme changes. With one, the
    // connection ends when the card is destroyed.
    if (ThemeManager *theme = ThemeManager::active())
        connect(theme, &ThemeManager::effectiveThemeChanged, this, [this] { applyTheme(); });
    m_header->installEventFilter(this);
    m_name->installEventFilter(this);
    // The event filter realigns the name only when the direction changes, so the first alignment
    // is set by hand.
    alignName(m_name);

    syncReviewButtons();
    // This comes last because it fills and measures the diff and the button made above. The
    // preference decides whether the card starts open.
    setExpanded(PrefRuntime::forceViewZones(), false);
}

QString ChatFileChangeCard::baseTitle() const
{
    // A path that yields no name is titled "file", so the header is not left blank.
    QString title = displayName(m_path);
    if (title.isEmpty())
        title = tr("file");
    // Each word set apart: in a right-to-left row they keep the row's order.
    if (m_kind == Created)
        title += kDot + ChatToolView::isolated(tr("new"));
    else if (m_kind == Deleted)
        title += kDot + ChatToolView::isolated(tr("deleted"));
    return title;
}

void ChatFileChangeCard::syncCounts()
{
    // A count of zero is hidden rather than shown: three added lines and none removed read "+3"
    // alone.
    m_statsAdd->setText(QStringLiteral("+%1").arg(m_added));
    m_statsAdd->setVisible(m_added >= 1);
    m_statsDel->setText(QStringLiteral("\u2212%1").arg(m_removed));
    m_statsDel->setVisible(m_removed >= 1);
}

void ChatFileChangeCard::syncReviewButtons()
{
    // A deleted file offers no review, even while an edit is pending. The title is set together
    // with the buttons, so the word "review" and the buttons come and go as one.
    const bool reviewable = m_pendingApply && m_kind != Deleted;
    m_accept->setVisible(reviewable);
    m_reject->setVisible(reviewable);
    if (reviewable) {
        QString title = displayName(m_path);
        if (m_kind == Created)
            title += kDot + ChatToolView::isolated(tr("new"));
        setNameText(m_name, title + kDot + ChatToolView::isolated(tr("review")));
    } else {
        setNameText(m_name, baseTitle());
    }
}

void ChatFileChangeCard::setPendingApply(bool pending)
{
    m_pendingApply = pending;
    syncReviewButtons();
}

void ChatFileChangeCard::updatePreview(const QString &path, const QString &preview, Kind kind)
{
    m_path = path;
    m_preview = preview;
    m_kind = kind;
    m_added = TextDiff::addedLines(preview);
    m_removed = TextDiff::removedLines(preview);
    // baseTitle reads m_path and m_kind, so both have to be stored before this.
    QString title = baseTitle();
    if (m_pendingApply && m_kind != Deleted)
        title += kDot + ChatToolView::isolated(tr("review"));
    setNameText(m_name, title);
    m_name->setToolTip(path);
    syncCounts();
    // The state stays as it is, but the body is filled again from the new preview. It also stops a
    // running animation, whose end height was measured for the old text.
    setExpanded(m_expanded, false);
    syncReviewButtons();
}

// Besides filling the body this sets m_expanded and the chevron to match, so a caller that fills
// it only to measure has to put both back.
void ChatFileChangeCard::applyBodyContent(bool full)
{
    m_expanded = full;
    applyFileChevron(m_chevron, full);
    if (m_kind == Deleted || !m_diff) {
        if (m_diff)
            m_diff->hide();
        m_more->hide();
        return;
    }
    QStringList lines = ChatSlimDiffView::shownLines(m_preview);
    // At most one blank line is dropped at the start but all of them at the end. The trimmed list
    // serves the blank test and the line count; the diff view gets the whole preview.
    if (!lines.isEmpty() && lines.constFirst().isEmpty())
        lines.removeFirst();
    while (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    const QString joined = lines.join(QLatin1Char('\n'));
    // In the shortened state a diff with nothing but blanks is hidden, which setExpanded takes as
    // the sign to hide the whole body.
    if (!full && joined.trimmed().isEmpty()) {
        m_diff->hide();
        m_more->hide();
        return;
    }
    m_diff->show();
    m_diff->setUnifiedDiff(m_preview, full);
    const qsizetype n = lines.size();
    // Up to eight lines need no button; a ninth brings up "Show more" with the count 9.
    if (lines.isEmpty() || n <= 8) {
        m_more->hide();
        return;
    }
    m_more->setText(full ? tr("Show less") : tr("Show more \u00b7 %1 lines").arg(n));
    m_more->show();
}

int ChatFileChangeCard::measureBodyHeight() const
{
    if (!m_body)
        return 0;
    int height = 0;
    // isVisibleTo asks whether the child would show if the body did, so the measure also holds
    // while the body or the whole card is hidden. Plain addition is right because the body's
    // layout has no margins and no spacing; giving it some would have to be counted here.
    if (m_diff && m_diff->isVisibleTo(m_body))
        height += m_diff->sizeHint().height();
    if (m_more && m_more->isVisibleTo(m_body))
        height += m_more->sizeHint().height();
    return qMax(0, height);
}

void ChatFileChangeCard::stopBodyAnimation()
{
    if (!m_body)
        return;
    // Only direct children are searched, so an animation inside the diff view is left alone.
    if (auto *anim = m_body->findChild<QPropertyAnimation *>(QLatin1String(kAnimName), Qt::FindDirectChildrenOnly)) {
        // Deletion is deferred, so the name is cleared first to keep a later search from finding
        // this stopped animation again. Stopping midway does not emit finished, so the end
        // handlers do not run and the body keeps the height limit of that moment until setExpanded
        // sets a new one.
        anim->setObjectName(QString());
        anim->stop();
        anim->deleteLater();
    }
}

void ChatFileChangeCard::setExpanded(bool expandedNow, bool animate)
{
    if (!m_body)
        return;
    // The starting height has to be read before the animation is stopped and the content changes.
    // With no limit set, the larger of the real and the measured height counts, as the body may
    // not be laid out yet. During an animation the present height counts, so a quick second click
    // turns around from where the body stands.
    int from = 0;
    if (!m_body->isHidden()) {
        from = m_body->maximumHeight() == kUnlimited ? qMax(m_body->height(), measureBodyHeight())
                                                     : m_body->height();
    }
    stopBodyAnimation();
    m_expanded = expandedNow;
    applyFileChevron(m_chevron, expandedNow);

    const auto animateBody = [this](int start, int end, int duration, QEasingCurve::Type curve) {
        m_body->show();
        m_body->setMaximumHeight(start);
        auto *anim = new QPropertyAnimation(m_body, "maximumHeight", m_body);
        anim->setObjectName(QLatin1String(kAnimName));
        anim->setDuration(duration);
        anim->setEasingCurve(curve);
        anim->setStartValue(start);
        anim->setEndValue(end);
        return anim;
    };

    bool bodyVisible = false;
    if (animate && m_motionEnabled) {
        if (expandedNow) {
            // The full diff goes in first, because its height is the target of the opening.
            applyBodyContent(true);
            if (m_kind != Deleted && !m_diff->isHidden()) {
                const int to = measureBodyHeight();
                if (to != from) {
                    QPropertyAnimation *anim = animateBody(from, to, 150, QEasingCurve::OutCubic);
                    // Once open, the limit is lifted so that the body can grow with later content.
                    connect(anim, &QPropertyAnimation::finished, this, [this] {
                        m_body->setMaximumHeight(kUnlimited);
                        updateGeometry();
                    });
                    anim->start(QAbstractAnimation::DeleteWhenStopped);
                    // The end handler does the rest; going on would lift the height limit at once
                    // and spoil the motion.
                    return;
                }
                bodyVisible = true;
            }
        } else {
            // Closing fills the body twice: the short content to measure the end height, then the
            // full one again so that the text stays in place while the body shrinks over it. With
            // a full height of 400 and a short one of 120, the body slides from 400 to 120 and
            // only then swaps to the short diff.
            applyBodyContent(false);
            const int to = m_diff->isHidden() ? 0 : measureBodyHeight();
            const bool hideAtEnd = m_diff->isHidden() || to < 1;
            applyBodyContent(true);
            // Filling in the full content has just marked the card as open, so the closed state
            // and its chevron are set again.
            m_expanded = false;
            applyFileChevron(m_chevron, false);
            if (to != from) {
                QPropertyAnimation *anim = animateBody(from, to, 130, QEasingCurve::InCubic);
                connect(anim, &QPropertyAnimation::finished, this, [this, hideAtEnd] {
                    applyBodyContent(false);
                    // With no short content to show, the body is hidden before the limit is
                    // lifted, so it does not open up again.
                    if (hideAtEnd)
                        m_body->hide();
                    m_body->setMaximumHeight(kUnlimited);
                    updateGeometry();
                });
                anim->start(QAbstractAnimation::DeleteWhenStopped);
                return;
            }
            // When both heights are equal, as with a diff short enough to show whole, there is
            // nothing to animate and the short state is set directly.
            applyBodyContent(false);
            bodyVisible = to > 0;
        }
    } else {
        applyBodyContent(expandedNow);
        bodyVisible = m_kind != Deleted && !m_diff->isHidden();
    }
    m_body->setVisible(bodyVisible);
    m_body->setMaximumHeight(kUnlimited);
    updateGeometry();
}

void ChatFileChangeCard::toggleByUser()
{
    setExpanded(!m_expanded, true);
    // m_expanded already holds the new state here, although the animation may still be running.
    // setExpanded itself emits nothing, so a listener hears of the user's toggles only.
    emit toggledByUser(m_expanded);
}

void ChatFileChangeCard::applyTheme()
{
    // The chevron is a finished picture and has to be painted again in the new colour, while the
    // diff view is only asked to repaint.
    applyFileChevron(m_chevron, m_expanded);
    if (m_diff)
        m_diff->update();
}

void ChatFileChangeCard::applyHighlights()
{
    applyTheme();
}

bool ChatFileChangeCard::eventFilter(QObject *watched, QEvent *event)
{
    // The direction decides both the alignment and the mark put into the title, so the text is set
    // again along with the alignment.
    if (watched == m_name && event->type() == QEvent::LayoutDirectionChange) {
        alignName(m_name);
        if (m_accept && m_reject)
            syncReviewButtons();
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        // A click on the name opens the file. The event is consumed here so that it does not reach
        // the header as well and toggle the card.
        if (watched == m_name) {
            emit openRequested(m_path);
            return true;
        }
        // The icon and count labels do not take mouse events, so a click on them arrives at the
        // header and toggles too.
        if (watched->objectName() == QLatin1String("chatFileHeader")) {
            toggleByUser();
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}
