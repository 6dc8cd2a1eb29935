#pragma once

#include <QByteArray>

#include <cstdio>

// What the program answers on its own standard streams (the headless line,
// help, askpass's secret), where a write nobody got must not pass for one.
namespace StandardWrite {

// Writes all of `bytes` to `stream` and flushes it; false when some did not
// reach it (a full disk, a reader gone, a directory on the descriptor).
[[nodiscard]] bool all(std::FILE *stream, const QByteArray &bytes);

// Says on stderr why standard output refused the answer, from errno.
void reportStdoutFailure();

// A message of its own on stderr, "vorlex: " and a line feed around it.
void say(const char *message);

} // namespace StandardWrite
