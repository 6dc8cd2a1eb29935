#pragma once

#include <QFrame>
#include <QList>
#include <QString>

class AppSettings;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

// The popup that opens beside a model trigger: a search field over the Auto
// row and the enabled catalogue models, and a way to the model settings.
class ModelPickerPopup final : public QFrame {
    Q_OBJECT
public:
    explicit ModelPickerPopup(QWidget *parent = nullptr);

    // Opens under the anchor with the settings and the current id ("auto" when blank).
    void popupAt(QWidget *anchor, AppSettings *settings, const QString &currentId);

signals:
    void modelChosen(const QString &id);
    void addModelsRequested();
    void parametersChanged();
    void modelVisibilityChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuildList();
    void applyFilter();
    void choose(const QString &id);

    AppSettings *m_settings = nullptr;
    QString m_selectedId;
    QLineEdit *m_search = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QPushButton *m_addModels = nullptr;
    QList<QPushButton *> m_rows;
};
