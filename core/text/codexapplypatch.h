#pragma once

#include <QString>

// Reads and applies the single-file patch text that opens with
// "*** Begin Patch". Pure: the caller loads the current text and stores the
// result. No exception leaves `apply`.
namespace CodexApplyPatch {

struct Result {
    bool ok = false;
    bool created = false;
    bool unchanged = false;
    bool addFile = false;
    QString path;
    QString newContent;
    QString error;
    QString errorSummary;
    QString message;
};

// `currentText` is empty for a file that does not exist. A text moved in
// that no one else holds is edited in place, without a copy.
[[nodiscard]] Result apply(const QString &patch, QString currentText);

// The path of the first complete Add or Update header line, or empty.
[[nodiscard]] QString extractPath(const QString &text);

[[nodiscard]] QString toLf(const QString &text);
[[nodiscard]] QString joinWithEol(const QString &text, const QString &eol);

} // namespace CodexApplyPatch
