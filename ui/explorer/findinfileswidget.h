#pragma once

#include <QWidget>

class QLineEdit;

// Find in files, in the side bar.
class FindInFilesWidget final : public QWidget {
    Q_OBJECT
public:
    explicit FindInFilesWidget(QWidget *parent = nullptr);

    void retranslateUi();
    // Focuses the query field with its whole text selected, ready to be typed over.
    void focusQuery();

signals:
    void openFolderRequested();
    void openFileAt(const QString &absolutePath, int lineHint);

private:
    QLineEdit *m_query = nullptr;
};
