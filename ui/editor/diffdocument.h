#pragma once

#include <QMetaType>
#include <QString>

// One file change for a diff page: an agent edit or a git change.
struct DiffDocument {
    enum class Kind { Agent = 0, Review = 1, Working = 2, Staged = 3, Untracked = 4 };
    // A sentence of ours shown in place of a diff, kept as a code so the page
    // words it in the language in use, again after a switch.
    enum class Note { None, Same, Binary, Unloadable, Gone };

    QString id;
    QString absolutePath;
    QString path;
    QString title;
    QString before;
    QString after;
    // Blank: the page makes it from `before` and `after` (again after a switch).
    QString unified;
    Note note = Note::None;
    Kind kind = Kind::Working;
    bool created = false;
    bool truncated = false;
    // A git change that is gone (committed, discarded or moved): nothing left to act on.
    bool clean = false;
};
Q_DECLARE_METATYPE(DiffDocument)
