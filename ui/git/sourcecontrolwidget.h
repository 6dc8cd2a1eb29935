#pragma once

#include "ui/editor/diffdocument.h"

#include <QWidget>

// The source-control view of the side bar.
class SourceControlWidget final : public QWidget {
    Q_OBJECT
public:
    explicit SourceControlWidget(QWidget *parent = nullptr);

    void retranslateUi();
    // The commit message when a repository is shown, else the view itself.
    void focusPanel();

signals:
    void openFolderRequested();
    void openFileRequested(const QString &absolutePath);
    void openUrlRequested(const QString &url);
    void openDiffRequested(const DiffDocument &document);
    // The number of distinct changed paths.
    void badgeCountChanged(int count);
    void branchLabelChanged(const QString &text);
    void statusMessage(const QString &text);
};
