/*
 * Builds and runs a modal warning that lists changed files and turns the clicked button into an
 * Answer. The WriteBack value picks the question's wording and the label of the overwriting
 * button; the three possible answers are the same for both kinds.
 */
#include "ui/chat/changedfilesquestion.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace ChangedFilesQuestion {

namespace {
// The chat catalogue holds these texts under this name.
QString tr(const char *text)
{
    return QCoreApplication::translate("ChangedFilesQuestion", text);
}
} // namespace

Answer ask(QWidget *parent, const QStringList &paths, WriteBack what)
{
    // Keeps the dialog from outgrowing the screen: 23 paths give 20 bullet lines and a last line
    // saying that 3 more follow.
    constexpr int kListed = 20;
    QStringList names;
    for (int i = 0; i < paths.size() && i < kListed; ++i)
        names.append(QStringLiteral("  \u2022 ") + paths.at(i));
    if (paths.size() > kListed)
        names.append(tr("  \u2026 and %1 more").arg(paths.size() - kListed));
    const bool checkpoint = what == WriteBack::Checkpoint;
    const QString text = checkpoint
                             ? tr("These files changed after the agent's last change to them:\n\n%1\n\nKeep your "
                                  "versions of them and restore the rest, or take the checkpoint's versions over "
                                  "yours?")
                             : tr("These files changed after the agent's change to them:\n\n%1\n\nKeep your versions "
                                  "of them and undo the rest, or put back the text they had before the agent's "
                                  "change over yours?");
    // The joined list goes in through a single arg call, so a percent sign inside a path is not
    // taken for another placeholder.
    QMessageBox box(QMessageBox::Warning, tr("Files Changed Since"), text.arg(names.join(QLatin1Char('\n'))),
                    QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("chatRestoreConflictDialog"));
    QPushButton *keep = box.addButton(tr("Keep Mine"), QMessageBox::AcceptRole);
    keep->setObjectName(QStringLiteral("restoreKeepMine"));
    QPushButton *take = box.addButton(checkpoint ? tr("Take the Checkpoint's") : tr("Take the Earlier Text"),
                                      QMessageBox::DestructiveRole);
    take->setObjectName(QStringLiteral("restoreTakeCheckpoint"));
    QPushButton *cancel = box.addButton(QMessageBox::Cancel);
    // Enter picks the answer that leaves the user's text alone, and Escape cancels, so overwriting
    // takes a deliberate choice.
    box.setDefaultButton(keep);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == keep)
        return Answer::KeepMine;
    if (box.clickedButton() == take)
        return Answer::TakeEarlier;
    // Whatever ended the dialog without one of the two buttons above, such as Escape or closing
    // the window, counts as a cancel.
    return Answer::Cancel;
}

} // namespace ChangedFilesQuestion
