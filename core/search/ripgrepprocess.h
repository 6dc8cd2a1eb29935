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
    // The errno of a file or folder ripgrep said it could not read for want
    // of resources (IgnoreMatcher::isResourceError), 0 if none: what that
    // held is missing from its records.
    int resourceError = 0;
};

// Runs the program and hands every complete standard-output record (without
// its separator; with lines also without a trailing "\r"; empty ones skipped)
// to `onRecord`, which answers false to stop the run. The view lives until
// the handler returns. Standard error is read only for resourceError.
// `cancel` is asked before the start and before each wait; it may be empty.
RipgrepRunResult runRipgrepRecords(const RipgrepRunOptions &options, const std::function<bool()> &cancel,
                                   const std::function<bool(QByteArrayView record)> &onRecord);

// The same for lines, each handed over as its own array.
RipgrepRunResult runRipgrepLines(const RipgrepRunOptions &options, const std::function<bool()> &cancel,
                                 const std::function<bool(const QByteArray &line)> &onLine);

// The same over several lists of paths at once, one child each, `options`'
// arguments followed by a list: named many paths, ripgrep keeps few of its
// threads busy, so a long list read in parts ends sooner. The first part's
// records are handed over as they come, then each other part's in its own
// order once it is done; `part` says whose a record is. The result is the
// first failure (a run not finished, or ended in an error), else a run that
// found something if any did, with any part's resourceError. One list is a
// plain run.
RipgrepRunResult runRipgrepRecordsInParts(const RipgrepRunOptions &options, const QList<QStringList> &parts,
                                          const std::function<bool()> &cancel,
                                          const std::function<bool(qsizetype part, QByteArrayView record)> &onRecord);

// `paths` cut into the parts to name to ripgrep at once: one part unless
// there are many files and cores to spare.
QList<QStringList> ripgrepPathParts(const QStringList &paths);
// The threads each of `parts` parts run at once is given.
int ripgrepThreadsPerPart(qsizetype parts);
// The thread option for each of `parts` children run at once: their share of
// the cores, or nothing for one child on no more cores than ripgrep takes by
// itself.
QStringList ripgrepThreadArguments(qsizetype parts);
// Tests: parts of `filesPerPart` files as if on `cores` cores; 0 and 0 restore.
void setRipgrepPartsForTesting(qsizetype filesPerPart, int cores);
