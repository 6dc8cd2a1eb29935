/*
 * Splits the input into a patch and a file text, applies one to the other, and traps when the
 * result's flag, error text and new content contradict each other.
 */
#include "core/text/codexapplypatch.h"

#include <QString>

#include <cstddef>
#include <cstdint>

// Input: patch text, a NUL byte, then the current file text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype split = bytes.indexOf('\0');
    const QString patch = QString::fromUtf8(split < 0 ? bytes : bytes.left(split));
    const QString current = split < 0 ? QString() : QString::fromUtf8(bytes.mid(split + 1));

    const CodexApplyPatch::Result result = CodexApplyPatch::apply(patch, current);
    // Traps on success with an error text and on failure without one.
    if (result.ok == !result.error.isEmpty())
        __builtin_trap();
    if (!result.ok && !result.newContent.isEmpty())
        __builtin_trap();
    (void)CodexApplyPatch::extractPath(patch);
    return 0;
}
