#pragma once

#include <QPushButton>
#include <QString>

class AppSettings;

// The flat button that shows the chosen model ("Auto", or the model's name
// with " Fast") and asks its owner for the picker when clicked.
class ModelPickerTrigger final : public QPushButton {
    Q_OBJECT
public:
    explicit ModelPickerTrigger(QWidget *parent = nullptr);

    void setSettings(AppSettings *settings);
    // Keeps the trimmed id, the Auto id when blank, and re-labels.
    void setSelectedId(const QString &id);
    // Re-labels from the catalogue and the stored Fast flag.
    void refresh();

signals:
    void pickerRequested();

private:
    AppSettings *m_settings = nullptr;
    QString m_selectedId;
};
