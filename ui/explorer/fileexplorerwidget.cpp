#include "ui/explorer/fileexplorerwidget.h"

FileExplorerWidget::FileExplorerWidget(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("fileExplorer"));
    retranslateUi();
}

void FileExplorerWidget::retranslateUi()
{
}

void FileExplorerWidget::refreshFromWorkspace()
{
}
