#pragma once

#include <QMetaType>
#include <QString>

// One file change for a diff page: an agent edit or a git change.
struct DiffDocument {
    enum class Kind { Agent = 0, Review = 1, Working = 2, Staged = 3, Untracked = 4 };

    QString id;
    QString absolutePath;
    QString path;
    QString title;
    QString before;
    QString after;
    QString unified;
    Kind kind = Kind::Working;
    bool created = false;
    bool truncated = false;
    // A git change that is gone (committed, discarded or moved): nothing left to act on.
    bool clean = false;
};
Q_DECLARE_METATYPE(DiffDocument)
