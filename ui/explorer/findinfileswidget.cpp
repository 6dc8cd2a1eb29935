#include "ui/explorer/findinfileswidget.h"

#include <QLineEdit>
#include <QVBoxLayout>

FindInFilesWidget::FindInFilesWidget(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("findInFiles"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    m_query = new QLineEdit(this);
    m_query->setObjectName(QStringLiteral("findQuery"));
    layout->addWidget(m_query);
    layout->addStretch(1);
    retranslateUi();
}

void FindInFilesWidget::retranslateUi()
{
    m_query->setPlaceholderText(tr("Search"));
}

void FindInFilesWidget::focusQuery()
{
    m_query->setFocus(Qt::OtherFocusReason);
    m_query->selectAll();
}
