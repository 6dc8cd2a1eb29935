#include "core/terminal/interactiveshellworker.h"

#include "core/app/standardstreams.h"
#include "core/terminal/ansitexthelper.h"

#include <QProcess>

InteractiveShellWorker::InteractiveShellWorker(QObject *parent) : QObject(parent) {}

InteractiveShellWorker::~InteractiveShellWorker()
{
    stopShell();
}

void InteractiveShellWorker::startShell(const QString &program, const QStringList &args, const QString &cwd)
{
    stopShell();
    m_utf8Tail.clear();
    auto *process = new QProcess(this);
    m_process = process;
    process->setWorkingDirectory(cwd);
    process->setProcessChannelMode(QProcess::MergedChannels);
    connect(process, &QProcess::readyRead, this, [this, process] {
        const QByteArray chunk = process->readAll();
        if (chunk.isEmpty())
            return;
        const QString text = AnsiTextHelper::decodeUtf8Incremental(&m_utf8Tail, chunk);
        if (!text.isEmpty())
            emit outputReady(text);
    });
    connect(process, &QProcess::started, this, [this, program] { emit shellStarted(program + QStringLiteral(" (pipe)")); });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
        const QString error = status == QProcess::CrashExit ? QStringLiteral("Shell crashed.") : QString();
        process->deleteLater();
        if (m_process == process)
            m_process = nullptr;
        emit shellExited(exitCode, error);
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        const QString message = process->errorString();
        process->deleteLater();
        if (m_process == process)
            m_process = nullptr;
        emit shellFailed(message.isEmpty() ? QStringLiteral("Failed to start shell.") : message);
    });
    StandardStreams::openMissing();
    process->start(program, args, QIODevice::ReadWrite);
}

void InteractiveShellWorker::writeBytes(const QByteArray &bytes)
{
    if (m_process && m_process->state() != QProcess::NotRunning && !bytes.isEmpty())
        m_process->write(bytes);
}

void InteractiveShellWorker::writeLine(const QString &line)
{
#ifdef Q_OS_WIN
    // A console program on pipes reads the console's code page, not UTF-8.
    writeBytes((line + QLatin1String("\r\n")).toLocal8Bit());
#else
    writeBytes((line + QLatin1Char('\n')).toUtf8());
#endif
}

void InteractiveShellWorker::stopShell()
{
    if (!m_process)
        return;
    QProcess *process = m_process;
    m_process = nullptr;
    // A stopped shell's own end is not reported: the owner already has.
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
#ifdef Q_OS_WIN
        process->write("exit\r\n");
#else
        process->write("exit\n");
#endif
        process->kill();
        process->waitForFinished(1000);
    }
    process->deleteLater();
}
