#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>

struct CatalogModel;
class AppSettings;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

// The popup that opens beside a model trigger: a searchable list of Auto and
// the catalogue models, and beside it an edit pane for the Fast switch and
// effort of a model or the optimisation target of Auto. Choices are written
// into the settings at once and announced through the signals.
//
// The arrow keys move a highlight (and the edit pane) through the listed
// rows; only Return or a click chooses, so browsing never enables a model.
class ModelPickerPopup final : public QFrame {
    Q_OBJECT
public:
    explicit ModelPickerPopup(QWidget *parent = nullptr);

    // Opens beside the anchor with the settings and the current id ("auto" when blank).
    void popupAt(QWidget *anchor, AppSettings *settings, const QString &currentId);

    [[nodiscard]] QString selectedId() const { return m_selectedId; }
    [[nodiscard]] QString highlightedId() const { return m_highlightedId; }
    // The model the edit pane shows; empty while it is closed.
    [[nodiscard]] QString editingId() const { return m_editingId; }

    // The words of an effort and of Auto's target, in the window's language.
    [[nodiscard]] static QString effortText(const QString &id);
    [[nodiscard]] static QString optimizeText(const QString &id);

signals:
    void modelChosen(const QString &id);
    void addModelsRequested();
    void parametersChanged();
    void modelVisibilityChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct RowWidgets {
        QString id;
        QWidget *row = nullptr;
        QPushButton *edit = nullptr;
        QLabel *check = nullptr;
        QLabel *name = nullptr;
        bool enabled = true;
    };

    void repositionToAnchor();
    [[nodiscard]] QString displayFor(const QString &id) const;
    [[nodiscard]] QList<CatalogModel> visibleCatalog() const;
    [[nodiscard]] bool modelIsEnabled(const QString &id) const;
    void updateShowAllButton();
    void filterRows();
    void enableModel(const QString &id);
    void rebuildEditPanel();
    void openEditFor(const QString &id);
    void selectModel(const QString &id, bool closeWhenDone);
    void applyEditFromUi();
    void rebuildList();
    void addRow(const QString &id, const QString &text, bool enabled);
    void moveHighlight(int delta);
    void setHighlight(const QString &id);
    void setFastText(bool on);

    QRect m_anchorRect;
    QPointer<AppSettings> m_settings;
    QString m_selectedId;
    QString m_editingId;
    QString m_highlightedId;
    QLineEdit *m_search = nullptr;
    QWidget *m_listHost = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_editPane = nullptr;
    QLabel *m_editTitle = nullptr;
    QWidget *m_fastSection = nullptr;
    QCheckBox *m_fast = nullptr;
    QWidget *m_effortSection = nullptr;
    QButtonGroup *m_effortGroup = nullptr;
    QWidget *m_optimizeSection = nullptr;
    QButtonGroup *m_optimizeGroup = nullptr;
    QPushButton *m_addModels = nullptr;
    QPushButton *m_showAll = nullptr;
    QList<RowWidgets> m_rows;
    bool m_updating = false;
    bool m_showAllModels = false;
};
