#pragma once

#include <QString>
#include <QStringList>

// A command line split the way a POSIX shell reads one simple command.
struct ShellWords {
    QStringList words;   // the words with quotes and escapes removed
    bool simple = false; // one command: balanced quotes, no control operator,
                         // substitution, redirection or line break
};

[[nodiscard]] ShellWords splitShellWords(const QString &line);

// Whether an allow entry (a session grant or an allowlist item) covers a
// command line. A lone "*" covers every non-empty line. Otherwise only a
// simple command is covered: by an entry without wildcards when its words
// begin the command's words, by a wildcard entry when it matches all of the
// command's words ("*" as a word stands for any run of words, inside a word
// for any run of characters, "?" for one character). Words compare without
// regard to letter case.
[[nodiscard]] bool commandEntryCovers(const QString &entry, const QString &command);
