#pragma once

#include <QString>
#include <QStringList>

// The judgement of git argument lists that come from outside the workbench
// (the host's git route, the agent's git tools): which command they run,
// whether they may run at all, and whether they only read.
namespace GitArgs {

// The first argument that is not an option, "-c" pairs skipped; empty when
// there is none.
[[nodiscard]] QString verb(const QStringList &args);

// Without looking at the disk: an accepted command with no option that runs
// a program, writes a file of its choice or points git elsewhere.
[[nodiscard]] bool safe(const QStringList &args);

[[nodiscard]] bool readOnly(const QStringList &args);

// Why the arguments may not run with `root` as git's working folder, or
// empty when they may: `safe`, and every file an option names and every
// path operand (also those read from `stdinText`) stays inside `root` once
// "..", "~" and links are resolved.
[[nodiscard]] QString refusal(const QStringList &args, const QString &stdinText, const QString &root);

} // namespace GitArgs
