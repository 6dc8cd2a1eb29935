#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <functional>

// One ripgrep child run, read record by record as it writes. Shared by the
// content search and the file tools' glob so that both start, poll, cancel
// and stop ripgrep the same way.
struct RipgrepRunOptions {
    QString program;
    QStringList arguments;
    QString workingDirectory;
    int startTimeoutMs = 5000;
    int pollMs = 200;
    int killWaitMs = 1000;
    // What ends a record: '\n' for lines, '\0' for the paths of "--null".
    char separator = '\n';
};

enum class RipgrepRunStatus {
    NotStarted, // the program did not start in time
    Finished,   // ripgrep ended by itself
    Stopped,    // the record handler asked to stop; the child was killed
    Cancelled,  // the cancel predicate answered true; the child was killed
};

struct RipgrepRunResult {
    RipgrepRunStatus status = RipgrepRunStatus::NotStarted;
    bool normalExit = false;
    int exitCode = -1;
};

// Runs the program and hands every complete standard-output record (without
// its separator; with lines also without a trailing "\r"; empty ones skipped)
// to `onRecord`, which answers false to stop the run. The view lives until
// the handler returns. Standard error is discarded. `cancel` is asked before
// the start and before each wait; it may be empty.
RipgrepRunResult runRipgrepRecords(const RipgrepRunOptions &options, const std::function<bool()> &cancel,
                                   const std::function<bool(QByteArrayView record)> &onRecord);

// The same for lines, each handed over as its own array.
RipgrepRunResult runRipgrepLines(const RipgrepRunOptions &options, const std::function<bool()> &cancel,
                                 const std::function<bool(const QByteArray &line)> &onLine);
