#include "ui/chat/mentionpopup.h"

#include <QGuiApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScreen>
#include <QVBoxLayout>

namespace {
constexpr int kMaxRows = 12;
}

MentionPopup::MentionPopup(QWidget *parent)
    : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus)
{
    setObjectName(QStringLiteral("mentionPopup"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_list = new QListWidget(this);
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(m_list);
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        if (item && (item->flags() & Qt::ItemIsSelectable)) {
            m_list->setCurrentItem(item);
            activateCurrent();
        }
    });
    hide();
}

void MentionPopup::setEditor(QPlainTextEdit *editor)
{
    m_editor = editor;
}

void MentionPopup::showEntries(const QList<MentionEntry> &entries, const QRect &anchor, int width)
{
    bool selectable = false;
    for (const MentionEntry &e : entries)
        selectable = selectable || e.kind != MentionEntry::Header;
    if (!selectable) {
        hidePopup();
        return;
    }
    m_entries = entries;
    m_list->clear();
    int first = -1;
    for (int i = 0; i < entries.size(); ++i) {
        const MentionEntry &e = entries.at(i);
        auto *item = new QListWidgetItem(e.detail.isEmpty() ? e.label : e.label + QStringLiteral("  ") + e.detail);
        if (e.kind == MentionEntry::Header) {
            item->setFlags(Qt::ItemIsEnabled);
        } else {
            item->setToolTip(e.detail.isEmpty() ? e.target : e.detail);
            if (first < 0)
                first = i;
        }
        m_list->addItem(item);
    }
    const int w = qBound(280, width, 520);
    const int rowHeight = qMax(18, m_list->sizeHintForRow(0));
    const int h = rowHeight * int(qMin<qsizetype>(entries.size(), kMaxRows)) + 2 * m_list->frameWidth();
    resize(w, h);
    QRect area = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry() : QRect();
    if (QScreen *screen = QGuiApplication::screenAt(anchor.center()))
        area = screen->availableGeometry();
    QPoint at(anchor.left(), anchor.top() - h - 4);
    if (area.isValid()) {
        if (at.y() < area.top())
            at.setY(anchor.bottom() + 4);
        at.setX(qBound(area.left(), at.x(), qMax(area.left(), area.right() - w)));
        at.setY(qBound(area.top(), at.y(), qMax(area.top(), area.bottom() - h)));
    }
    move(at);
    m_list->setCurrentRow(first);
    show();
    raise();
}

void MentionPopup::hidePopup()
{
    hide();
    if (m_editor)
        m_editor->setFocus(Qt::OtherFocusReason);
}

bool MentionPopup::isOpen() const
{
    return isVisible();
}

int MentionPopup::currentIndex() const
{
    return m_list->currentRow();
}

void MentionPopup::selectNext()
{
    step(1);
}

void MentionPopup::selectPrevious()
{
    step(-1);
}

void MentionPopup::step(int delta)
{
    const int n = m_list->count();
    for (int i = m_list->currentRow() + delta; i >= 0 && i < n; i += delta) {
        if (m_list->item(i)->flags() & Qt::ItemIsSelectable) {
            m_list->setCurrentRow(i);
            return;
        }
    }
}

void MentionPopup::activateCurrent()
{
    const int row = m_list->currentRow();
    if (row < 0 || row >= m_entries.size() || m_entries.at(row).kind == MentionEntry::Header)
        return;
    const MentionEntry entry = m_entries.at(row);
    hidePopup();
    emit entryActivated(entry);
}
