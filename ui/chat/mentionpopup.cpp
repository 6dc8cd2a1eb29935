/*
 * Fills a frameless list with candidates, puts it beside an anchor rectangle and turns clicks and
 * navigation keys into one activation signal. showEntries starts a round: it rebuilds the rows,
 * sizes and places the window, makes the first candidate current and installs an application-wide
 * event filter that closes the list on a press elsewhere. List rows and m_entries run in step, so
 * a row number is also an index into the entries. Other keys go to the editor given to setEditor,
 * which gets the focus back after a choice or Escape.
 */
#include "ui/chat/mentionpopup.h"

#include <QApplication>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScreen>

namespace {

constexpr int kMaxRows = 12;
constexpr int kKindRole = Qt::UserRole;
constexpr int kIndexRole = Qt::UserRole + 1;

bool isPopupNavigationKey(int key)
{
    switch (key) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return true;
    default:
        return false;
    }
}

bool selectable(const QListWidgetItem *item)
{
    return item && (item->flags() & Qt::ItemIsSelectable) && (item->flags() & Qt::ItemIsEnabled);
}

} // namespace

MentionPopup::MentionPopup(QWidget *parent)
    : QListWidget(parent)
{
    setObjectName(QStringLiteral("mentionPopup"));
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
    setAttribute(Qt::WA_StyledBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setMouseTracking(true);
    setAutoFillBackground(true);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSelectionMode(QAbstractItemView::SingleSelection);
    connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        if (!item || item->data(kKindRole).toInt() == MentionEntry::Header)
            return;
        // activateCurrent reads the current row, so the clicked item has to become current first.
        setCurrentItem(item);
        activateCurrent();
    });
    hide();
}

MentionPopup::~MentionPopup()
{
    setAppFilterEnabled(false);
}

void MentionPopup::setEditor(QPlainTextEdit *editor)
{
    m_editor = editor;
}

// Adds exactly one item per entry, headers included, which is what lets currentEntry look up
// m_entries by row.
void MentionPopup::populate(const QList<MentionEntry> &entries)
{
    m_entries = entries;
    clear();
    for (int i = 0; i < entries.size(); ++i) {
        const MentionEntry &e = entries.at(i);
        const bool header = e.kind == MentionEntry::Header;
        const QString text = !header && !e.detail.isEmpty() ? e.label + QStringLiteral("  ") + e.detail : e.label;
        auto *item = new QListWidgetItem(text);
        item->setData(kKindRole, e.kind);
        item->setData(kIndexRole, i);
        if (header) {
            item->setFlags(Qt::NoItemFlags);
            item->setForeground(QColor(138, 137, 131));
            QFont font = item->font();
            font.setWeight(QFont::Bold);
            // pointSize() is -1 for a font set in pixels, and such a font keeps its size. In
            // points, 10 becomes 9 and 8 stays 8.
            if (font.pointSize() > 0)
                font.setPointSize(qMax(8, font.pointSize() - 1));
            item->setFont(font);
        } else {
            item->setToolTip(e.detail.isEmpty() ? e.target : e.detail);
        }
        addItem(item);
    }
}

void MentionPopup::showEntries(const QList<MentionEntry> &entries, const QRect &anchor, int width)
{
    populate(entries);
    const bool anyCandidate = std::any_of(entries.cbegin(), entries.cend(),
                                          [](const MentionEntry &e) { return e.kind != MentionEntry::Header; });
    if (!anyCandidate) {
        hidePopup();
        return;
    }
    // At least one row exists here. With rows 24 px high, 5 entries give 24 * 5 + 10 = 130 px, and
    // 12 give 298, which is cut to 280.
    const int rowHeight = qMax(22, sizeHintForRow(0));
    const int rows = qMin(count(), kMaxRows);
    resize(qBound(280, width, 520), qMin(280, rowHeight * rows + 10));
    placeBeside(anchor);
    // Entries Header, File, File make row 1 current, so Return works at once.
    for (int i = 0; i < count(); ++i) {
        if (selectable(item(i))) {
            setCurrentRow(i);
            break;
        }
    }
    setAppFilterEnabled(true);
    show();
    raise();
    if (m_editor && !m_editor->hasFocus())
        m_editor->setFocus(Qt::OtherFocusReason);
}

// Takes the side of the anchor with more room, above on a tie, and keeps 8 px from the screen's
// edges and 6 px from the anchor while the room allows it.
void MentionPopup::placeBeside(const QRect &anchor)
{
    QSize size = this->size();
    if (size.width() <= 7 || size.height() <= 7)
        size = sizeHint();
    QScreen *screen = QGuiApplication::screenAt(anchor.center());
    if (!screen)
        screen = this->screen();
    if (!screen && parentWidget())
        screen = parentWidget()->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // Used only when no screen is found: the limits of a 1280 by 720 area at the origin with the
    // same 8 px margin.
    int left = 8, top = 8, right = 1271, bottom = 711, maxWidth = 1264;
    if (screen) {
        const QRect area = screen->availableGeometry();
        const QRect inset = area.adjusted(8, 8, -8, -8);
        left = inset.left();
        top = inset.top();
        right = inset.right();
        bottom = inset.bottom();
        maxWidth = qMax(160, area.width() - 16);
    }
    const int below = qMax(0, bottom - anchor.bottom());
    const int above = qMax(0, anchor.top() - top);
    const int larger = qMax(below, above);
    // An area of 1920 by 1080 at the origin gives top 8 and bottom 1071. For an anchor from y 900
    // to 919, below is 152 and above is 892, so maxHeight is 886 and a 280 px popup starts at 900
    // - 6 - 280 = 614.
    const int maxHeight = larger < 102 ? 96 : larger - 6;
    const int w = qBound(1, size.width(), maxWidth);
    const int h = qBound(1, size.height(), maxHeight);
    int y = above < below ? anchor.bottom() + 6 : anchor.top() - 6 - h;
    // The top limit is applied last, so it wins when both limits cannot be met.
    y = qMax(top, qMin(y, bottom - h));
    int x = anchor.left();
    if (x + w - 1 > right)
        x = right - w + 1;
    x = qMax(x, left);
    if (this->size() != QSize(w, h))
        resize(w, h);
    move(x, y);
}

// Also drops the entries, so currentEntry yields a default entry from here on; copy what is needed
// before calling this.
void MentionPopup::hidePopup()
{
    setAppFilterEnabled(false);
    hide();
    clear();
    m_entries.clear();
}

bool MentionPopup::isOpen() const
{
    return isVisible();
}

int MentionPopup::currentIndex() const
{
    const int row = currentRow();
    return row >= 0 && row < m_entries.size() ? row : -1;
}

MentionEntry MentionPopup::currentEntry() const
{
    const int row = currentRow();
    return row >= 0 && row < m_entries.size() ? m_entries.at(row) : MentionEntry{};
}

bool MentionPopup::selectNext()
{
    return step(1);
}

bool MentionPopup::selectPrevious()
{
    return step(-1);
}

// Moves past headers and wraps: with 5 rows, (4 + 1 + 5) % 5 is 0 and (0 - 1 + 5) % 5 is 4. At
// most n rows are tried, so a list without candidates ends in false instead of looping.
bool MentionPopup::step(int delta)
{
    const int n = count();
    if (!isVisible() || n == 0)
        return false;
    int row = currentRow();
    for (int i = 0; i < n; ++i) {
        row = row < 0 ? (delta > 0 ? 0 : n - 1) : (row + delta + n) % n;
        if (selectable(item(row))) {
            setCurrentRow(row);
            return true;
        }
    }
    return false;
}

bool MentionPopup::activateCurrent()
{
    // A copy, because hidePopup empties m_entries. Directly connected listeners run while the
    // popup is still open.
    const MentionEntry entry = currentEntry();
    if (entry.kind == MentionEntry::Header || entry.label.isEmpty())
        return false;
    emit entryActivated(entry);
    hidePopup();
    focusEditor();
    return true;
}

void MentionPopup::focusEditor()
{
    if (m_editor)
        m_editor->setFocus(Qt::OtherFocusReason);
}

bool MentionPopup::forwardToEditor(QEvent *event)
{
    if (!m_editor)
        return false;
    // Set beforehand, so that a cleared flag afterwards means the editor refused the event and the
    // caller can fall back to the list's own handling.
    event->setAccepted(true);
    const bool handled = QCoreApplication::sendEvent(m_editor, event);
    return handled && event->isAccepted();
}

void MentionPopup::setAppFilterEnabled(bool enabled)
{
    // The flag pairs an install with one removal, so hidePopup and the hideEvent it causes can
    // both call this. qApp is null once the application object is gone.
    if (enabled == m_appFilter || !qApp)
        return;
    m_appFilter = enabled;
    if (enabled)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

bool MentionPopup::event(QEvent *event)
{
    // Tab chooses here; it must not move the focus through the window first.
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Tab && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            keyPressEvent(key);
            return true;
        }
    }
    if (isVisible()) {
        if (event->type() == QEvent::ShortcutOverride) {
            // Ordinary typing is the composer's: no application shortcut may take it.
            if (!isPopupNavigationKey(static_cast<QKeyEvent *>(event)->key())) {
                // Accepting a ShortcutOverride makes Qt deliver the key as an ordinary key press
                // instead of firing a shortcut.
                event->accept();
                return true;
            }
        } else if (event->type() == QEvent::InputMethod) {
            if (m_editor)
                QCoreApplication::sendEvent(m_editor, event);
            return true;
        }
    }
    return QListWidget::event(event);
}

bool MentionPopup::eventFilter(QObject *watched, QEvent *event)
{
    // The press is not consumed here, so whatever was clicked still gets it. A press in the editor
    // leaves the list open.
    if (event->type() == QEvent::MouseButtonPress && isVisible()) {
        const QPoint at = static_cast<QMouseEvent *>(event)->globalPosition().toPoint();
        const QRect mine(mapToGlobal(QPoint(0, 0)), size());
        const bool inEditor = m_editor && QRect(m_editor->mapToGlobal(QPoint(0, 0)), m_editor->size()).contains(at);
        if (!mine.contains(at) && !inEditor)
            hidePopup();
    }
    return QListWidget::eventFilter(watched, event);
}

void MentionPopup::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        hidePopup();
        focusEditor();
        break;
    case Qt::Key_Tab:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        activateCurrent();
        break;
    case Qt::Key_Up:
        selectPrevious();
        break;
    case Qt::Key_Down:
        selectNext();
        break;
    default:
        if (!forwardToEditor(event))
            QListWidget::keyPressEvent(event);
        return;
    }
    // Navigation keys count as used even when nothing could be chosen, so they do not travel on to
    // a parent widget.
    event->accept();
}

void MentionPopup::keyReleaseEvent(QKeyEvent *event)
{
    if (m_editor && !isPopupNavigationKey(event->key()) && forwardToEditor(event)) {
        event->accept();
        return;
    }
    QListWidget::keyReleaseEvent(event);
}

void MentionPopup::focusOutEvent(QFocusEvent *event)
{
    QListWidget::focusOutEvent(event);
}

void MentionPopup::hideEvent(QHideEvent *event)
{
    // Covers a hide that did not come through hidePopup; the entries stay in that case.
    setAppFilterEnabled(false);
    QListWidget::hideEvent(event);
}

void MentionPopup::inputMethodEvent(QInputMethodEvent *event)
{
    if (!forwardToEditor(event))
        QListWidget::inputMethodEvent(event);
}

QVariant MentionPopup::inputMethodQuery(Qt::InputMethodQuery query) const
{
    if (m_editor)
        return m_editor->inputMethodQuery(query);
    return QListWidget::inputMethodQuery(query);
}
