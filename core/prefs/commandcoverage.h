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

// One simple command of a line as bash, zsh and dash read it: words end at
// a space or a tab only, commands at a control operator or a line break.
// A word is plain when the program receives it exactly as written: any
// expansion, substitution, escape, history or brace word, and any other
// blank or control character (U+00A0, \v, \f, \r) makes it not plain.
struct ShellSegment {
    QStringList words;      // the command's words, quotes removed
    QStringList inputFiles; // the files of plain input redirections ("< a.txt")
    bool plain = true;      // every word and redirection was understood and is plain
    bool globs = false;     // a word holds an unquoted *, ? or [ after a plain start
    bool redirects = false; // any redirection at all, duplications included
    bool writes = false;    // a redirection other than "< file" and "N>&M"
    bool assigns = false;   // a variable assignment stands before the command
};

struct ShellLine {
    QList<ShellSegment> segments;
    bool plain = false; // the whole line was understood and every segment is plain
};

// `zsh` adds zsh's own expansions of a leading "=" and of "~[".
[[nodiscard]] ShellLine splitShellLine(const QString &line, bool zsh = true);

// The words an "Always Allow" of `command` grants: the program and, for a
// program with subcommands or a script runner, its next word, each segment
// of a compound line on its own. Empty when a segment is not plain words, an
// option stands before the subcommand, a word is not plain, the program is
// a wrapper (timeout, env, xargs: the program it runs comes later) or runs
// what its arguments name (find -exec, awk, sed, tar).
[[nodiscard]] QStringList grantPrefixes(const QString &command);
// Whether the entries together cover every segment of the command.
[[nodiscard]] bool commandCovered(const QStringList &entries, const QString &command);

// Whether an allow entry (a session grant or an allowlist item) covers a
// command line. A lone "*" covers every non-empty line. Otherwise only a
// simple command of plain words without redirection, assignment or glob is
// covered: by an entry without wildcards when its words begin the command's
// words, by a wildcard entry when it matches all of the command's words ("*"
// as a word stands for any run of words, inside a word for any run of
// characters, "?" for one character). An entry that names only a program
// with subcommands never covers an option before the subcommand
// ("git -c ..."). Words compare as written, letter case included: the
// file system tells SCRIPT.py from script.py.
[[nodiscard]] bool commandEntryCovers(const QString &entry, const QString &command);

// What an approval of one command is keyed on: the command and the folder
// it runs in, as given. The command alone when no folder was given.
[[nodiscard]] QString approvalKey(const QString &command, const QString &workingDirectory);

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
