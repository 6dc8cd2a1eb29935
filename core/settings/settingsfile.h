#pragma once

#include <QList>
#include <QMap>
#include <QMutex>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWaitCondition>

#include <functional>
#include <memory>

class QThread;

// The settings file's values in memory and the one thread that writes them.
// Reads and writes touch memory only, under a short lock, on any thread: a
// slow disk never holds the caller. The writer thread alone opens the file:
// it reads it once at the start and writes what changed a short delay after
// the first change, through QSettings, which merges the changed keys into
// what the file holds at that moment (the keys another process wrote stay)
// and replaces the file through a save file. sync() and the end write at once.
class SettingsFile final {
public:
    // An INI file at `iniPath`, or the platform's own store when it is empty.
    explicit SettingsFile(const QString &iniPath);
    ~SettingsFile();

    [[nodiscard]] QVariant value(const QString &key, const QVariant &fallback = QVariant()) const;
    void setValue(const QString &key, const QVariant &value);
    // The key and every key beneath it ("shell" takes "shell/..." along).
    void remove(const QString &key);
    [[nodiscard]] bool contains(const QString &key) const;
    [[nodiscard]] QStringList allKeys() const;
    void clear();
    // Writes what is pending, reads back what other processes wrote, and
    // returns once the file holds it: for quitting and tests, never for the
    // GUI thread's ordinary work.
    void sync();
    [[nodiscard]] QString fileName() const;
    [[nodiscard]] QSettings::Format format() const;

    SettingsFile(const SettingsFile &) = delete;
    SettingsFile &operator=(const SettingsFile &) = delete;

private:
    struct Change {
        enum Kind { Set, Remove, Clear } kind = Set;
        QString key;
        QVariant value;
    };

    void enqueue(Change change);
    void run();
    static void applyTo(QMap<QString, QVariant> &values, const Change &change);

    const QString m_iniPath;
    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    QWaitCondition m_done;
    QMap<QString, QVariant> m_values;
    QList<Change> m_pending;
    quint64 m_queued = 0;
    quint64 m_written = 0;
    quint64 m_flushTarget = 0;
    bool m_loaded = false;
    bool m_stopping = false;
    QString m_fileName;
    QSettings::Format m_format = QSettings::NativeFormat;
    std::unique_ptr<QThread> m_thread;
};

namespace SettingsFileTesting {
// Runs on the writer thread before each write of the file.
void setBeforeWriteHook(std::function<void(const QString &fileName)> hook);
} // namespace SettingsFileTesting
