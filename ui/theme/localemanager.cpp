/*
 * Switches the interface language whenever the settings report a change, or on request at start.
 * Both routes end in one slot that normalises the code, swaps the translators, sets the direction,
 * corrects the stored setting and then announces the result.
 */
#include "ui/theme/localemanager.h"

#include "core/settings/appsettings.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>

LocaleManager::LocaleManager(AppSettings *settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    // Only connects: no language is in force until applyCurrentLanguage() runs or the setting
    // changes. The settings object must be non-null and outlive this one's use of it.
    connect(m_settings, &AppSettings::languageChanged, this, &LocaleManager::onLanguageChanged);
}

QStringList LocaleManager::supportedLanguages()
{
    return {QStringLiteral("en"), QStringLiteral("fa_IR")};
}

QString LocaleManager::languageDisplayName(const QString &code)
{
    if (code == QLatin1String("fa_IR") || code == QLatin1String("fa"))
        return QStringLiteral("فارسی");
    return QStringLiteral("English");
}

bool LocaleManager::isRtlLanguage(const QString &code)
{
    return code.startsWith(QLatin1String("fa"));
}

bool LocaleManager::loadTranslator(const QString &code)
{
    // The result reports the application's catalogue alone; a missing Qt catalogue goes unnoticed.
    // Callers remove both translators beforehand, as this only installs.
    const bool appLoaded = m_appTranslator.load(QStringLiteral(":/i18n/vorlex_%1.qm").arg(code));
    if (appLoaded)
        QCoreApplication::installTranslator(&m_appTranslator);
    if (m_qtTranslator.load(QStringLiteral("qt_%1").arg(code),
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&m_qtTranslator);
    return appLoaded;
}

void LocaleManager::onLanguageChanged(const QString &requested)
{
    // The short "fa" becomes "fa_IR" before the check, since only the long form is in the list; an
    // unlisted code such as "de" becomes "en".
    QString code = requested == QLatin1String("fa") ? QStringLiteral("fa_IR") : requested;
    if (!supportedLanguages().contains(code))
        code = QStringLiteral("en");

    QCoreApplication::removeTranslator(&m_appTranslator);
    QCoreApplication::removeTranslator(&m_qtTranslator);
    loadTranslator(code);
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QGuiApplication::setLayoutDirection(isRtlLanguage(code) ? Qt::RightToLeft : Qt::LeftToRight);
    // Set before the store is written, so the nested run and its listeners already see the new
    // code. For a stored "fa", languageApplied is emitted twice, both times with "fa_IR".
    m_language = code;
    // Writing the store back runs this once more, nested, with the same code.
    if (m_settings->language() != code)
        m_settings->setLanguage(code);
    emit languageApplied(code);
}

void LocaleManager::applyCurrentLanguage()
{
    onLanguageChanged(m_settings->language());
}

// The result is for display only: the two added characters make it differ from the real path.
QString LocaleManager::leftToRight(const QString &text)
{
    if (text.isEmpty())
        return text;
    // LEFT-TO-RIGHT ISOLATE ... POP DIRECTIONAL ISOLATE: unlike marks, the run
    // also keeps the text around it from reordering with the name.
    return QChar(0x2066) + text + QChar(0x2069);
}
