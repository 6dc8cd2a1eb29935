#include "core/terminal/memoryptybackend.h"

MemoryPtyBackend::MemoryPtyBackend(QObject *parent) : IPtyBackend(parent)
{
    qRegisterMetaType<MemoryPtyBackend *>();
}

void MemoryPtyBackend::start(const QString &workingDirectory, int cols, int rows)
{
    if (refuseStart(m_starting || m_running, workingDirectory))
        return;
    m_workingDirectory = workingDirectory;
    m_cols = std::max(cols, 20);
    m_rows = std::max(rows, 8);
    m_written.clear();
    m_starting = true;
    emit starting();
    if (m_completeStartAtOnce)
        completeStart();
}

void MemoryPtyBackend::completeStart()
{
    if (!m_starting)
        return;
    m_starting = false;
    m_running = true;
    emit started(QStringLiteral("memory-sh"));
}

bool MemoryPtyBackend::write(const QByteArray &bytes, QString *error)
{
    if (!m_running) {
        if (error)
            *error = QStringLiteral("Shell is not running.");
        return false;
    }
    m_written.append(bytes);
    return true;
}

void MemoryPtyBackend::resize(int cols, int rows)
{
    m_cols = std::max(cols, 20);
    m_rows = std::max(rows, 8);
}

void MemoryPtyBackend::stop()
{
    if (!m_starting && !m_running)
        return;
    m_starting = false;
    m_running = false;
    emit exited(0, QString());
}

void MemoryPtyBackend::feed(const QString &text)
{
    if (!text.isEmpty())
        emit output(text);
}

void MemoryPtyBackend::finish(int exitCode, const QString &error)
{
    m_starting = false;
    m_running = false;
    emit exited(exitCode, error);
}
