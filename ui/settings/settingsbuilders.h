/*
 * Inline helpers that create the common frame of a settings section and work on its parts.
 * makeSection gives a page with an empty body layout, makeCard a box to put into that body, and
 * addField a labelled control inside such a card. clearLayout empties a layout that is to be
 * filled again, and repolish applies style rules after a property change. The helpers keep no
 * state.
 */
#pragma once

#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

// The shells every settings section is built from: the section page with its
// title and lede, cards, and labelled fields.
namespace SettingsUi {

// The page becomes a child of the stack but is not added to it; the caller does that with
// addWidget. The three out pointers must not be null, and the labels come back without text.
inline QWidget *makeSection(QStackedWidget *stack, QLabel **title, QLabel **lede, QVBoxLayout **body)
{
    auto *page = new QWidget(stack);
    page->setObjectName(QStringLiteral("settingsRoot"));
    auto *pageBox = new QVBoxLayout(page);
    pageBox->setContentsMargins(0, 0, 0, 0);
    pageBox->setSpacing(0);

    auto *scroll = new QScrollArea(page);
    scroll->setObjectName(QStringLiteral("settingsScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pageBox->addWidget(scroll);

    auto *inner = new QWidget(scroll);
    inner->setObjectName(QStringLiteral("settingsInner"));
    inner->setMaximumWidth(720);
    auto *innerBox = new QVBoxLayout(inner);
    innerBox->setContentsMargins(36, 28, 40, 40);
    innerBox->setSpacing(10);
    innerBox->setAlignment(Qt::AlignTop);

    *title = new QLabel(inner);
    (*title)->setObjectName(QStringLiteral("settingsTitle"));
    *lede = new QLabel(inner);
    (*lede)->setObjectName(QStringLiteral("settingsLede"));
    (*lede)->setWordWrap(true);
    innerBox->addWidget(*title);
    innerBox->addWidget(*lede);

    auto *bodyWidget = new QWidget(inner);
    bodyWidget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    *body = new QVBoxLayout(bodyWidget);
    (*body)->setContentsMargins(0, 10, 0, 0);
    (*body)->setSpacing(14);
    (*body)->setSizeConstraint(QLayout::SetMinimumSize);
    innerBox->addWidget(bodyWidget);
    // Takes the spare height, so a short section stays at the top.
    innerBox->addStretch(1);

    scroll->setWidget(inner);
    return page;
}

// Its layout must stay a QVBoxLayout, because addField looks for that type.
inline QWidget *makeCard(QWidget *parent)
{
    auto *card = new QWidget(parent);
    card->setObjectName(QStringLiteral("settingsCard"));
    card->setAttribute(Qt::WA_StyledBackground, true);
    auto *box = new QVBoxLayout(card);
    box->setContentsMargins(18, 16, 18, 16);
    box->setSpacing(14);
    return card;
}

// A card without a QVBoxLayout gets no field: the function returns after naming the label and
// setting its buddy.
inline void addField(QWidget *card, QLabel *label, QWidget *control)
{
    label->setObjectName(QStringLiteral("settingsFieldLabel"));
    // A screen reader names the control by the label above it.
    label->setBuddy(control);
    auto *cardBox = qobject_cast<QVBoxLayout *>(card->layout());
    if (!cardBox)
        return;
    auto *field = new QVBoxLayout;
    field->setContentsMargins(0, 0, 0, 0);
    field->setSpacing(6);
    field->addWidget(label);
    field->addWidget(control);
    cardBox->addLayout(field);
}

// Empties the layout but keeps it. Widgets go through deleteLater, so one whose own signal led
// here outlives its handler. For a nested layout the item is that layout itself, so deleting the
// item frees it after its content was cleared.
inline void clearLayout(QLayout *layout)
{
    if (!layout)
        return;
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        if (QLayout *child = item->layout())
            clearLayout(child);
        delete item;
    }
}

// Style sheet rules that test a property are not evaluated again when it changes; unpolish and
// polish force that.
inline void repolish(QWidget *widget)
{
    if (QStyle *style = widget->style()) {
        style->unpolish(widget);
        style->polish(widget);
    }
    widget->update();
}

} // namespace SettingsUi
