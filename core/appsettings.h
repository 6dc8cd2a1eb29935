#pragma once

#include <QObject>
#include <QString>

class QSettings;

// The one persistent settings store. Getters read through to the store;
// setters compare first and neither write nor emit for an equal value.
class AppSettings final : public QObject {
    Q_OBJECT
public:
    explicit AppSettings(QObject *parent = nullptr);
    ~AppSettings() override;

    [[nodiscard]] static AppSettings *live();
    [[nodiscard]] QSettings *store() const { return m_store; }

    [[nodiscard]] bool localApiEnabled() const;
    void setLocalApiEnabled(bool enabled);
    [[nodiscard]] int localApiPort() const;
    void setLocalApiPort(int port);
    [[nodiscard]] QString localApiHost() const;
    void setLocalApiHost(const QString &host);

    [[nodiscard]] bool boolPref(const QString &id) const;

signals:
    void localApiSettingsChanged();

private:
    QSettings *m_store = nullptr;
};
