/*
 * Turns SIGTERM and SIGINT into a normal quit through a pipe: the signal handler writes to one
 * end, and a socket notifier on the other runs onSignal in the event loop. The pipe is shared by
 * the whole process, so one object at a time can hold the handlers; another built meanwhile
 * returns early and reports itself as not installed.
 */
#include "core/app/quitsignals.h"
#include "core/app/standardstreams.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {
#ifdef Q_OS_UNIX
constexpr int kQuitSignals[] = {SIGTERM, SIGINT};
int g_pipe[2] = {-1, -1};

void onQuitSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    // The pipe is non-blocking: a full pipe already holds a quit.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}
#endif
}

QuitSignals::QuitSignals(QObject *parent)
    : QObject(parent)
{
#ifdef Q_OS_UNIX
    StandardStreams::openMissing();
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &QuitSignals::onSignal);
    for (const int signalNumber : kQuitSignals) {
        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESETHAND works per signal: after a SIGTERM, the first SIGINT still reaches the
        // handler.
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        ::sigaction(signalNumber, &action, nullptr);
    }
#endif
}

QuitSignals::~QuitSignals()
{
#ifdef Q_OS_UNIX
    if (!notifier)
        return;
    // Default actions come back first, so a late signal does not write to a pipe end closed below.
    for (const int signalNumber : kQuitSignals)
        ::signal(signalNumber, SIG_DFL);
    delete notifier;
    notifier = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
#endif
}

void QuitSignals::onSignal()
{
#ifdef Q_OS_UNIX
    char bytes[16];
    while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
    }
#endif
    QCoreApplication::quit();
}
