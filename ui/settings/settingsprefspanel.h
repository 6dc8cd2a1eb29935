#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

class AppSettings;
class QFrame;
class QLabel;
class QVBoxLayout;

// The catalogue preferences of one settings tab, one card per preference
// under its section headings, each written to the settings store as soon as
// its edit is complete. A preference changed elsewhere is shown in its row in
// place; a row the user is typing in keeps the typed text.
class SettingsPrefsPanel final : public QWidget {
    Q_OBJECT
public:
    SettingsPrefsPanel(const QString &tab, AppSettings *settings, QWidget *parent = nullptr);

    [[nodiscard]] QString tab() const { return m_tab; }

    void rebuild();
    void reload();
    // Re-applies the panel's own translated texts.
    void retranslateUi();
    void setFilter(const QString &text);
    [[nodiscard]] int visibleMatchCount() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Row {
        QPointer<QFrame> card;
        QPointer<QWidget> control;
        QPointer<QLabel> title;
        QPointer<QLabel> help;
    };

    [[nodiscard]] QFrame *makeEntry(const QString &id);
    // The card's title and help in the language of the moment.
    void translateEntry(const QString &id);
    void write(const QString &id, const QVariant &value);
    void onPreferenceChanged(const QString &id);
    // Puts the stored value into the row's control without writing it back.
    void showStoredValue(const QString &id, QWidget *control);
    void commitList(const QString &id, QWidget *editor);

    const QString m_tab;
    AppSettings *m_settings = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QString m_filter;
    QHash<QString, Row> m_rows;
    bool m_writing = false;
};
