#pragma once

#include <QByteArray>
#include <QString>

// How the bytes of a workspace file become text for reading and editing.
// All functions are reentrant.
namespace RivodeStrReplace {

// True when the bytes begin with a UTF-16 byte-order mark (FF FE or FE FF).
[[nodiscard]] bool hasNonUtf8Bom(const QByteArray &bytes);

// The text without one leading U+FEFF.
[[nodiscard]] QString stripUtf8Bom(const QString &text);

// Lenient decoding for reading: a UTF-16 mark is refused (null string,
// `error` set); otherwise a UTF-8 mark is dropped and malformed sequences
// become U+FFFD. `invalidUtf8`, when given, tells whether any did, so that
// an edit can refuse instead of writing the replacements back.
[[nodiscard]] QString decodeUtf8WorkspaceBytes(const QByteArray &bytes, QString *error,
                                               bool *invalidUtf8 = nullptr);

// windows-1252 as browsers decode it (also for the labels "iso-8859-1",
// "latin1" and "us-ascii"): every byte is one character, 0x80-0x9F the
// typographic ones, and the five bytes the code page leaves out the C1
// controls of the same number.
[[nodiscard]] QString decodeWindows1252(QByteArrayView bytes);

// Text for reading that is not valid UTF-8 is told apart: valid UTF-8 is
// decoded as UTF-8 (`encoding` "utf-8"); otherwise the bytes are decoded as
// windows-1252, the guess for a single-byte file, and `encoding` says so.
[[nodiscard]] QString decodeForReading(QByteArrayView bytes, QString *encoding);

// Strict decoding for editing: like decodeUtf8WorkspaceBytes, but bytes that
// are not valid UTF-8 are refused too (null string, `error` set).
[[nodiscard]] QString decodeUtf8ForEdit(const QByteArray &bytes, QString *error);

// The text with every CRLF and lone CR turned into LF.
[[nodiscard]] QString toLineFeeds(QString text);

// The lines of a file's text as the line readers see them: a line ends at a
// line feed, one carriage return before it (or at the very end) belongs to
// the break, and a lone carriage return stays inside its line.
[[nodiscard]] QString fileLineFeeds(QString text);

// Removes the "%1|" and "L%1:" line numbers a model copied from numbered
// output, when at least half of the non-blank lines carry one.
[[nodiscard]] QString stripCopiedLineNumberPrefixes(const QString &text);

inline constexpr const char *kUtf16BomError = "File is not UTF-8 (UTF-16 BOM detected). Re-save as UTF-8 and retry.";
inline constexpr const char *kInvalidUtf8EditError =
    "File is not valid UTF-8; editing it would replace its undecodable bytes. Re-save as UTF-8 and retry.";

} // namespace RivodeStrReplace
