/*
 * Lays out a strip with a kicker, title, optional body, an action button and a dismiss button, and
 * fills it from setContent(). Clicks go out as signals carrying the id from the last setContent()
 * call; the banner neither hides itself nor forgets that id. Its colours come from the current
 * BrandPalette and are applied at construction, with new content and, when a theme manager is
 * given, on a theme change.
 */
#include "ui/account/productbanner.h"

#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ProductBanner::ProductBanner(const UiServices &services, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("productBanner"));
    // A plain QWidget subclass does not paint a style sheet background without this attribute, so
    // the colour and bottom border set in applyTheme() depend on it.
    setAttribute(Qt::WA_StyledBackground, true);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 12, 10);
    row->setSpacing(12);

    auto *text = new QVBoxLayout;
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(2);
    // The kicker keeps the default text format because it shows a translated string from the code,
    // not backend text.
    m_kicker = new QLabel(this);
    m_kicker->setObjectName(QStringLiteral("productBannerKicker"));
    // Backend text is shown as typed: rich text would render links and images from local paths.
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("productBannerTitle"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWordWrap(true);
    m_body = new QLabel(this);
    m_body->setObjectName(QStringLiteral("productBannerBody"));
    m_body->setTextFormat(Qt::PlainText);
    m_body->setWordWrap(true);
    m_body->hide();
    text->addWidget(m_kicker);
    text->addWidget(m_title);
    text->addWidget(m_body);
    row->addLayout(text, 1);

    m_action = new QPushButton(tr("Open"), this);
    m_action->setObjectName(QStringLiteral("productBannerAction"));
    m_action->setCursor(Qt::PointingHandCursor);
    // Hidden until setContent() says that the item has an action.
    m_action->hide();
    row->addWidget(m_action, 0, Qt::AlignVCenter);

    m_dismiss = new QPushButton(QStringLiteral("\u00d7"), this);
    m_dismiss->setObjectName(QStringLiteral("productBannerDismiss"));
    m_dismiss->setFlat(true);
    m_dismiss->setCursor(Qt::PointingHandCursor);
    m_dismiss->setFixedSize(28, 28);
    m_dismiss->setToolTip(tr("Dismiss"));
    row->addWidget(m_dismiss, 0, Qt::AlignTop);

    connect(m_action, &QPushButton::clicked, this, [this] {
        // m_id starts at 0, so a click before the first setContent() reports nothing; the same
        // holds for an id of 0 or below.
        if (m_id > 0)
            emit actionClicked(m_id);
    });
    connect(m_dismiss, &QPushButton::clicked, this, [this] {
        if (m_id > 0)
            emit dismissed(m_id);
    });
    // Without a theme manager the colours still refresh with each setContent() call.
    if (services.theme)
        connect(services.theme, &ThemeManager::effectiveThemeChanged, this, &ProductBanner::applyTheme);
    applyTheme();
}

// Can be called again to replace the item. The fixed texts are set here too, so they follow the
// language in use at that moment.
void ProductBanner::setContent(qint64 id, const QString &title, const QString &body, bool hasAction)
{
    m_id = id;
    m_kicker->setText(tr("What's new"));
    m_title->setText(title);
    m_body->setText(body);
    // A body of nothing but spaces or line breaks counts as empty and leaves no gap under the
    // title.
    m_body->setVisible(!body.trimmed().isEmpty());
    m_action->setText(tr("Open"));
    m_action->setVisible(hasAction);
    applyTheme();
}

// The selectors match the object names set in the constructor, so a renamed widget loses its
// style. %3 (accent) and %5 (muted text) each serve two rules.
void ProductBanner::applyTheme()
{
    const BrandPalette p = BrandPalette::current();
    setStyleSheet(QStringLiteral("QWidget#productBanner {  background: %1;  border-bottom: 1px solid %2;}"
                                 "QLabel#productBannerKicker {  color: %3;  font-size: 10px;  font-weight: 700;  "
                                 "letter-spacing: 0.08em;}"
                                 "QLabel#productBannerTitle {  color: %4;  font-size: 13px;  font-weight: 600;}"
                                 "QLabel#productBannerBody {  color: %5;  font-size: 12px;}"
                                 "QPushButton#productBannerAction {  background: %3;  color: %6;  border: none;  "
                                 "border-radius: 8px;  padding: 6px 12px;  font-weight: 600;}"
                                 "QPushButton#productBannerDismiss {  color: %5;  border: none;  background: "
                                 "transparent;  font-size: 16px;}")
                      .arg(p.surface.name(), p.border.name(), p.accent.name(), p.textStrong.name(),
                           p.textMuted.name(), p.onAccent.name()));
}
