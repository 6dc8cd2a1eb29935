#include "ui/git/sourcecontrolwidget.h"

SourceControlWidget::SourceControlWidget(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("sourceControl"));
    setFocusPolicy(Qt::StrongFocus);
    retranslateUi();
}

void SourceControlWidget::retranslateUi()
{
}

void SourceControlWidget::focusPanel()
{
    setFocus(Qt::OtherFocusReason);
}
