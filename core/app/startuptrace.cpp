/*
 * Reads the environment variable once per process and starts one shared clock at the first mark,
 * which therefore shows about 0.00 ms.
 */
#include "core/app/startuptrace.h"

#include <QElapsedTimer>
#include <QtGlobal>

#include <cstdio>

bool StartupTrace::enabled()
{
    static const bool on = !qEnvironmentVariableIsEmpty("VORLEX_STARTUP_TRACE");
    return on;
}

void StartupTrace::mark(const char *what)
{
    if (!enabled())
        return;
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    std::fprintf(stderr, "startup %8.2f ms  %s\n", clock.nsecsElapsed() / 1e6, what);
    std::fflush(stderr);
}
