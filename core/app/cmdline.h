#pragma once

#include <QString>
#include <QStringList>

// The command line after "cmd.exe" for one command text: the switches, then
// the text in one pair of quotes. With "/s" cmd drops exactly the first and
// the last quote and runs the rest as written, so quotes, "&&", pipes and
// carets inside arrive as the user typed them. Handed to Windows as is
// (QProcess::setNativeArguments): QProcess's own quoting escapes a quote as
// \", which cmd does not read as an escape.
[[nodiscard]] QString cmdNativeArguments(const QStringList &switches, const QString &command);
