#pragma once

// Internals shared by the static capture side and the running reporter.

#include "core/crash/crashcapture.h"

#include <QByteArray>
#include <QString>

namespace CrashCapture {

// UTF-8 of the text cut to size - 1 bytes (possibly inside a character), then NUL.
void copyCString(char *destination, std::size_t size, const QString &text);

[[nodiscard]] QString fingerprintFor(const QString &kind, const QString &exceptionType, const QString &stackText);

struct ByteArraySink {
    QByteArray &out;
    void put(const char *data, std::size_t size) { out.append(data, qsizetype(size)); }
    void put(const char *text) { out.append(text); }
};

} // namespace CrashCapture
