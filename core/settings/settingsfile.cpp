#include "core/settings/settingsfile.h"

#include "core/app/applog.h"
#include "core/app/standardstreams.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QThread>

#include <utility>

namespace {

// Changes made close together reach the disk in one write.
constexpr int kWriteDelayMs = 600;

struct WriteHook {
    QMutex mutex;
    std::function<void(const QString &)> beforeWrite;
};

WriteHook &writeHook()
{
    static WriteHook instance;
    return instance;
}

// As QSettings reads a key: no empty parts, no slash at either end.
QString normalizedKey(const QString &key)
{
    QString out;
    out.reserve(key.size());
    for (const QChar c : key) {
        if (c == QLatin1Char('/') && (out.isEmpty() || out.endsWith(QLatin1Char('/'))))
            continue;
        out.append(c);
    }
    if (out.endsWith(QLatin1Char('/')))
        out.chop(1);
    return out;
}

bool isAtOrBeneath(const QString &key, const QString &prefix)
{
    return prefix.isEmpty() || key == prefix
        || (key.size() > prefix.size() && key.startsWith(prefix) && key.at(prefix.size()) == QLatin1Char('/'));
}

// The INI file of either format on the systems whose native store is one.
bool isPlainFile(QSettings::Format format)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    Q_UNUSED(format);
    return true;
#else
    return format == QSettings::IniFormat;
#endif
}

// Owner-only from its first byte; the save file of each write keeps the mode.
void makeOwnerOnly(const QString &fileName)
{
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (!QFileInfo::exists(fileName)) {
        QDir().mkpath(QFileInfo(fileName).absolutePath());
        QFile file(fileName);
        (void)file.open(QIODevice::WriteOnly | QIODevice::NewOnly, owner);
        return;
    }
    const QFileInfo info(fileName);
    if (info.isFile() && !info.isSymLink() && info.permissions() != owner)
        QFile::setPermissions(fileName, owner);
}

QMap<QString, QVariant> readAll(const QSettings &file)
{
    QMap<QString, QVariant> values;
    for (const QString &key : file.allKeys())
        values.insert(key, file.value(key));
    return values;
}

} // namespace

namespace SettingsFileTesting {

void setBeforeWriteHook(std::function<void(const QString &fileName)> hook)
{
    QMutexLocker lock(&writeHook().mutex);
    writeHook().beforeWrite = std::move(hook);
}

} // namespace SettingsFileTesting

SettingsFile::SettingsFile(const QString &iniPath)
    : m_iniPath(iniPath)
{
    // The thread's event dispatcher opens a descriptor at start.
    StandardStreams::openMissing();
    m_thread.reset(QThread::create([this] { run(); }));
    m_thread->setObjectName(QStringLiteral("settings-writer"));
    m_thread->start();
    QMutexLocker lock(&m_mutex);
    while (!m_loaded)
        m_done.wait(&m_mutex);
}

SettingsFile::~SettingsFile()
{
    {
        QMutexLocker lock(&m_mutex);
        m_flushTarget = ++m_queued;
        m_stopping = true;
        m_wake.wakeAll();
    }
    m_thread->wait();
}

QVariant SettingsFile::value(const QString &key, const QVariant &fallback) const
{
    const QString name = normalizedKey(key);
    QMutexLocker lock(&m_mutex);
    return m_values.value(name, fallback);
}

void SettingsFile::setValue(const QString &key, const QVariant &value)
{
    enqueue({Change::Set, normalizedKey(key), value});
}

void SettingsFile::remove(const QString &key)
{
    const QString name = normalizedKey(key);
    enqueue({name.isEmpty() ? Change::Clear : Change::Remove, name, {}});
}

bool SettingsFile::contains(const QString &key) const
{
    const QString name = normalizedKey(key);
    QMutexLocker lock(&m_mutex);
    return m_values.contains(name);
}

QStringList SettingsFile::allKeys() const
{
    QMutexLocker lock(&m_mutex);
    return m_values.keys();
}

void SettingsFile::clear()
{
    enqueue({Change::Clear, {}, {}});
}

void SettingsFile::sync()
{
    QMutexLocker lock(&m_mutex);
    const quint64 target = ++m_queued;
    m_flushTarget = target;
    m_wake.wakeAll();
    while (m_written < target)
        m_done.wait(&m_mutex);
}

QString SettingsFile::fileName() const
{
    QMutexLocker lock(&m_mutex);
    return m_fileName;
}

QSettings::Format SettingsFile::format() const
{
    QMutexLocker lock(&m_mutex);
    return m_format;
}

void SettingsFile::applyTo(QMap<QString, QVariant> &values, const Change &change)
{
    switch (change.kind) {
    case Change::Set:
        values.insert(change.key, change.value);
        return;
    case Change::Remove:
        values.removeIf([&change](const auto &entry) { return isAtOrBeneath(entry.key(), change.key); });
        return;
    case Change::Clear:
        values.clear();
        return;
    }
}

void SettingsFile::enqueue(Change change)
{
    QMutexLocker lock(&m_mutex);
    applyTo(m_values, change);
    // What this change overrides need not be written.
    if (change.kind == Change::Clear) {
        m_pending.clear();
    } else {
        const bool subtree = change.kind == Change::Remove;
        m_pending.removeIf([&change, subtree](const Change &earlier) {
            return earlier.kind == Change::Set
                && (subtree ? isAtOrBeneath(earlier.key, change.key) : earlier.key == change.key);
        });
    }
    m_pending.append(std::move(change));
    ++m_queued;
    m_wake.wakeAll();
}

void SettingsFile::run()
{
    std::unique_ptr<QSettings> file = m_iniPath.isEmpty()
        ? std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Vorlex"),
                                      QStringLiteral("Vorlex"))
        : std::make_unique<QSettings>(m_iniPath, QSettings::IniFormat);
    const QString fileName = file->fileName();
    const bool plainFile = isPlainFile(file->format());
    QMutexLocker lock(&m_mutex);
    m_values = readAll(*file);
    m_fileName = fileName;
    m_format = file->format();
    m_loaded = true;
    m_done.wakeAll();
    for (;;) {
        while (m_pending.isEmpty() && m_flushTarget <= m_written && !m_stopping)
            m_wake.wait(&m_mutex);
        if (m_stopping && m_pending.isEmpty() && m_flushTarget <= m_written)
            break;
        const QDeadlineTimer due(kWriteDelayMs);
        while (m_flushTarget <= m_written && !m_stopping && !due.hasExpired())
            m_wake.wait(&m_mutex, due);
        const QList<Change> batch = std::exchange(m_pending, {});
        const quint64 generation = m_queued;
        lock.unlock();

        std::function<void(const QString &)> hook;
        {
            QMutexLocker hookLock(&writeHook().mutex);
            hook = writeHook().beforeWrite;
        }
        if (hook)
            hook(fileName);
        if (plainFile && !batch.isEmpty())
            makeOwnerOnly(fileName);
        for (const Change &change : batch) {
            switch (change.kind) {
            case Change::Set:
                file->setValue(change.key, change.value);
                break;
            case Change::Remove:
                file->remove(change.key);
                break;
            case Change::Clear:
                file->clear();
                break;
            }
        }
        file->sync();
        // QSettings keeps what it could not write and tries again at the next write.
        if (file->status() != QSettings::NoError)
            AppLog::instance()->warn(QStringLiteral("The settings file %1 could not be written").arg(fileName));
        // This thread runs no event loop: the update QSettings posts itself would only pile up.
        QCoreApplication::removePostedEvents(file.get(), QEvent::UpdateRequest);
        QMap<QString, QVariant> merged = readAll(*file);

        lock.relock();
        for (const Change &change : std::as_const(m_pending))
            applyTo(merged, change);
        m_values = std::move(merged);
        m_written = generation;
        m_done.wakeAll();
    }
}
