#pragma once

#include <QStringList>

class QWidget;

// The one question before a write-back over files that no longer hold what
// the agent's change left in them: kept or taken back only as the user says,
// never silently. Restores, reverts, edit-and-resend and the review's undos
// all ask it.
namespace ChangedFilesQuestion {

enum class Answer { Cancel, KeepMine, TakeEarlier };

// What would be written back: a checkpoint's files, or the text a file had
// before the agent changed it (the review's undo).
enum class WriteBack { Checkpoint, BeforeTheAgent };

[[nodiscard]] Answer ask(QWidget *parent, const QStringList &paths, WriteBack what);

} // namespace ChangedFilesQuestion
