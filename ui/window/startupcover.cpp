#include "ui/window/startupcover.h"

#include "core/settings/appsettings.h"
#include "ui/chrome/workbenchlayout.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/localemanager.h"
#include "ui/theme/thememanager.h"

#include <QPainter>

StartupCover::StartupCover(const ThemeManager *theme, const AppSettings *settings, QWidget *parent)
    : QWidget(parent)
{
    const ThemeManager::ResolvedTheme resolved = theme ? theme->resolveTheme() : ThemeManager::ResolvedTheme::Dark;
    const BrandPalette palette = ThemeManager::paletteFor(resolved);
    m_border = palette.border;
    m_accent = palette.accent;
    // The window's colours are the sheet's, in places a few steps off the palette's.
    const QList<QColor> sheet = ThemeManager::sheetBackgrounds(
        resolved, {QStringLiteral("QMainWindow#mainWindow"), QStringLiteral("QWidget#activityBar"),
                   QStringLiteral("QTabBar#editorTabBar"), QStringLiteral("QStatusBar")});
    const auto colour = [&sheet](int i, const QColor &fallback) {
        return sheet.value(i).isValid() ? sheet.value(i) : fallback;
    };
    m_ground = colour(0, palette.background);
    m_activityBar = colour(1, palette.panel);
    m_tabStrip = colour(2, palette.panel);
    m_statusBar = colour(3, palette.panel);
    setObjectName(QStringLiteral("startupCover"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (settings) {
        m_titleBar = settings->boolPref(QStringLiteral("title_bar_visible"));
        m_statusBarShown = settings->statusBarVisible();
        m_sideBar = settings->primarySideVisible();
        m_sideWidth = settings->primarySideWidth();
        // The language is applied after this frame: the direction is read from the choice.
        setLayoutDirection(LocaleManager::isRtlLanguage(settings->language()) ? Qt::RightToLeft : Qt::LeftToRight);
    }
}

void StartupCover::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect all = rect();
    painter.fillRect(all, m_ground);
    // Laid out left to right, mirrored for a right-to-left language as the panels are.
    const bool mirrored = layoutDirection() == Qt::RightToLeft;
    const auto place = [&](QRect r) {
        if (mirrored)
            r.moveLeft(all.width() - r.x() - r.width());
        return r;
    };
    const auto fill = [&](const QRect &r, const QColor &colour) { painter.fillRect(place(r), colour); };
    const int top = m_titleBar ? kTitleBarHeight : 0;
    const int bottom = all.height() - (m_statusBarShown ? kStatusBarHeight : 0);
    if (m_statusBarShown) {
        fill(QRect(0, bottom, all.width(), kStatusBarHeight), m_statusBar);
        fill(QRect(0, bottom, all.width(), 1), m_border);
    }
    // A phone-wide window has its activity bar along the bottom, and below
    // the desktop width the panels take other sizes: there the cover keeps
    // to the bars whose places it knows.
    const WorkbenchLayout::Mode mode = WorkbenchLayout::modeForWidth(all.width(), WorkbenchLayout::Desktop);
    if (mode != WorkbenchLayout::Mobile) {
        fill(QRect(0, top, kActivityBarWidth, bottom - top), m_activityBar);
        fill(QRect(kActivityBarWidth - 1, top, 1, bottom - top), m_border);
    }
    if (mode == WorkbenchLayout::Desktop) {
        int editor = kActivityBarWidth;
        if (m_sideBar && m_sideWidth > 0)
            editor += m_sideWidth + kSplitterHandle;
        const int strip = all.width() - editor - kTabCornerWidth;
        if (strip > 0) {
            fill(QRect(editor, top + 1, strip, 1), m_border);
            fill(QRect(editor, top + 2, strip, kTabStripHeight), m_tabStrip);
            fill(QRect(editor, top + 2 + kTabStripHeight, strip, 1), m_accent);
        }
    }
    if (!m_painted) {
        m_painted = true;
        emit painted();
    }
}
