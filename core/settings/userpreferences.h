#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

// One row of the preference catalogue.
struct PreferenceDef {
    enum Type : qint32 { Bool = 0, Int = 1, Double = 2, String = 3, Enum = 4, List = 5 };
    enum Scope : qint32 { Local = 0, Account = 1 };

    QString id;
    QString tab;
    QString section;
    QString title;
    QString description;
    Type type = Bool;
    Scope scope = Local;
    QVariant defaultValue;
    QStringList options;
    // What a choice box shows for each of options, in English (translated in
    // the UserPreferences context); the options are what is stored.
    QStringList optionTitles;
    QString storageKey;
};

// The compiled-in catalogue of user preferences and the list matchers over
// preference lists. Built once on first use; read without a lock afterwards.
class UserPreferences final {
public:
    UserPreferences() = delete;

    [[nodiscard]] static const QList<PreferenceDef> &catalog();
    [[nodiscard]] static const PreferenceDef *find(const QString &id);
    [[nodiscard]] static QStringList idsForTab(const QString &tab);
    [[nodiscard]] static QStringList accountIds();
    [[nodiscard]] static QString resolvedStorageKey(const PreferenceDef &def);

    // Allow decisions: anchored matching (see AllowlistMatcher). An empty list
    // places no restriction.
    [[nodiscard]] static bool hostMatchesAllowlist(const QString &host, const QList<QString> &allowlist);
    [[nodiscard]] static bool pathMatchesAllowlist(const QString &path, const QList<QString> &globs);

    // The loose glob list used by rule globs and block lists: "*" spans
    // folders, a glob may match the file name alone or occur inside the path.
    [[nodiscard]] static bool matchesGlobList(const QString &path, const QList<QString> &globs);
};
