#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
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

// What a shell call runs with besides its command line: the variables it
// sets (in name order) and the text fed to its standard input. Either can
// change what the command does (GIT_CONFIG_*, BASH_ENV, a script read by
// "sh"), so an answer about a command holds only with the same ones.
struct CommandExtras {
    QList<QPair<QString, QString>> environment;
    QString standardInput;

    [[nodiscard]] bool isEmpty() const { return environment.isEmpty() && standardInput.isEmpty(); }
    friend bool operator==(const CommandExtras &, const CommandExtras &) = default;

    // "env" (an object; a value that is no string reads as empty, as the
    // terminal runs it) and "stdin" of a tool call's arguments or an ask's
    // context. A variable without a name is never set and is left out.
    [[nodiscard]] static CommandExtras fromArguments(const QJsonObject &arguments);
    // The same two keys, each only when it carries something.
    void insertInto(QJsonObject *object) const;
};
