#pragma once

#include <QPushButton>

class AppSettings;

// The composer's model button: shows the selected model and asks for the
// model picker when clicked.
class ModelPickerTrigger final : public QPushButton {
    Q_OBJECT
public:
    explicit ModelPickerTrigger(QWidget *parent = nullptr);

    void setSettings(AppSettings *settings);
    void setSelectedId(const QString &id);
    [[nodiscard]] QString selectedId() const { return m_selectedId; }
    // Labels the button again from the model, its effort and fast state.
    void refresh();

signals:
    void pickerRequested();

protected:
    void changeEvent(QEvent *event) override;

private:
    AppSettings *m_settings = nullptr;
    QString m_selectedId;
};
