#pragma once

#include <QObject>
#include <QTranslator>

class AppSettings;

// Applies the interface language: installs the application's catalogue and
// Qt's own for the chosen language and sets the layout direction.
class LocaleManager final : public QObject {
    Q_OBJECT
public:
    explicit LocaleManager(AppSettings *settings, QObject *parent = nullptr);

    [[nodiscard]] QString currentLanguage() const { return m_language; }
    [[nodiscard]] static QStringList supportedLanguages();
    [[nodiscard]] static QString languageDisplayName(const QString &code);
    [[nodiscard]] static bool isRtlLanguage(const QString &code);
    // A file name or path as one left-to-right run inside any paragraph, so
    // that in a right-to-left page ".gitignore" does not show as "gitignore.".
    [[nodiscard]] static QString leftToRight(const QString &text);

    bool loadTranslator(const QString &code);
    void applyCurrentLanguage();

public slots:
    void onLanguageChanged(const QString &code);

signals:
    void languageApplied(const QString &code);

private:
    AppSettings *m_settings = nullptr;
    QTranslator m_appTranslator;
    QTranslator m_qtTranslator;
    QString m_language;
};
