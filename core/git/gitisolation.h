#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Keeps the git the workbench runs from starting the programs that the
// repository's own configuration names (fsmonitor, hooks, diff and filter
// drivers, ssh and credential helpers, signing programs...). A cloned or
// unpacked tree may carry such a configuration; the user's own (global,
// system) settings are kept. git's ownership check (safe.directory) is left
// as git itself applies it.
namespace GitIsolation {

// Configuration pairs git reads after every file (command scope).
using Pairs = QList<QPair<QString, QString>>;

struct Plan {
    Pairs config;
    // The repository names a proxy program for git:// remotes.
    bool clearProxyCommand = false;
    // The repository names the program run for a remote (upload-pack,
    // receive-pack, a remote helper): git takes the first such value, so no
    // later pair replaces it.
    bool remoteProgram = false;
};

// The pairs that neutralise every program-running key from
// `git config --list --show-scope -z` output. With `known` false (the
// listing could not be read) the fixed keys are neutralised whatever their
// scope.
[[nodiscard]] Plan planFor(const QByteArray &listing, bool known = true);

enum class ReadState { Read, Failed, TimedOut };

// Runs `git config --list --show-scope -z` in `root` with `env`.
[[nodiscard]] ReadState readListing(const QString &root, const QProcessEnvironment &env, int timeoutMs,
                                    QByteArray *listing);

// Adds the plan to `env` through GIT_CONFIG_COUNT/KEY/VALUE, after the
// pairs `env` already holds; git's child processes inherit them.
void apply(const Plan &plan, QProcessEnvironment *env);

// Unsafe: the repository a push reaches names a program that cannot be
// neutralised on its command line (a key git's -c cannot spell, a
// configuration that could not be read).
enum class Readiness { Ready, TimedOut, RemoteProgram, Unsafe };

// `env` prepared for running git with `args` in `root`. Not Ready when the
// repository's configuration could not be read in `timeoutMs`, or when
// `args` would contact a remote whose program the repository names: the
// run must not start.
[[nodiscard]] Readiness prepare(const QString &root, const QStringList &args, QProcessEnvironment *env,
                                int timeoutMs);

// The same, and `args` rewritten as they must run: without diff programs,
// and a push to a repository on this machine told to start that
// repository's receive-pack with its own programs neutralised.
[[nodiscard]] Readiness prepare(const QString &root, QStringList *args, QProcessEnvironment *env, int timeoutMs);

// `args` with the options that keep diff drivers and external diff
// programs out of the commands that would start them by default.
[[nodiscard]] QStringList withoutDiffPrograms(const QStringList &args);

} // namespace GitIsolation
