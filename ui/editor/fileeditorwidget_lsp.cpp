// The file page's language-server features, all through LspManager: the
// completion popup and language-server ghost text, hover, definitions,
// references, call hierarchy, rename, code actions, formatting (also before
// each save) and signature help.

#include "ui/editor/fileeditorwidget.h"

#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/lsp/lspmanager.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"
#include "ui/editor/codeeditorview.h"
#include "ui/editor/inlineai.h"

#include <QFileInfo>
#include <QInputDialog>
#include <QListWidget>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QToolTip>

namespace {

// Marks count so that a letter written as a base character plus a combining accent is not split in
// two.
bool isWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c.isMark();
}

// Where the identifier that ends at the cursor starts.
int wordStartBefore(const QTextCursor &cursor)
{
    const QTextBlock block = cursor.block();
    const QString text = block.text();
    // With the block "foo.pri" at position 100 and the cursor at its end, i goes from 7 down to 4,
    // where the dot stops it, and the result is 104.
    int i = cursor.positionInBlock();
    while (i > 0 && isWordChar(text.at(i - 1)))
        --i;
    return block.position() + i;
}

// The label stands in when the server gave no separate text to insert.
QString completionInsertText(const LspCompletionItem &item)
{
    return item.insertText.isEmpty() ? item.label : item.insertText;
}

} // namespace

// Hands the page's current text to the manager, saved or not, so that answers refer to what is on
// screen and not to the file on disk.
void FileEditorWidget::pushTextToLsp()
{
    if (m_services.lsp && m_view)
        m_services.lsp->documentChanged(m_path, documentText());
}

// Common path of the cursor-based requests. send starts the request at once with the manager, the
// cursor's line and column and a reply function; take receives the page and the answer later. The
// argument list of the reply is open, so a list of locations and a triple of success, error and
// count both fit.
template <typename Send, typename Take>
void FileEditorWidget::askLsp(Send send, Take take)
{
    if (!m_services.lsp || !m_view)
        return;
    int line = 1;
    int column = 1;
    cursorLineColumn(&line, &column);
    // Must come before send: the line and column refer to the text as it is now, and the server
    // has to know that text to place them.
    pushTextToLsp();
    const QPointer<FileEditorWidget> self(this);
    // The answer may come after the page is gone, so the reply holds a QPointer and drops the
    // answer when it is null. take should use the page it is given, not a captured this.
    send(m_services.lsp, line, column, [self, take](const auto &...answer) {
        if (self)
            take(self.data(), answer...);
    });
}

// Just below the cursor in screen coordinates, which the popups, menus and tooltips placed there
// need.
QPoint FileEditorWidget::cursorPopupPosition() const
{
    return m_view->viewport()->mapToGlobal(m_view->cursorRect().bottomLeft());
}

// The height fits the rows up to maxRows plus 8 pixels and is then capped. For completions, 30
// items of 18 pixels give 18 * 10 + 8 = 188; rows of 24 pixels would give 248 and are cut to 220.
// The width is half the view within its limits: a view of 1000 gives 480, one of 300 gives 220.
void FileEditorWidget::placePopup(QListWidget *popup, int rows, int maxRows, int maxHeight, int minWidth,
                                  int maxWidth)
{
    // sizeHintForRow gives -1 when there is no such row, so the height is kept at 1 or more.
    const int rowHeight = qMax(1, popup->sizeHintForRow(0));
    const int height = qMin(rowHeight * qMin(rows, maxRows) + 8, maxHeight);
    const int width = qBound(minWidth, m_view->width() / 2, maxWidth);
    popup->resize(width, height);
    popup->move(cursorPopupPosition());
    // Selecting the first row lets Return take it without an arrow key first.
    popup->setCurrentRow(0);
    popup->show();
}

// One request serves two ends: asked for explicitly, the items go to the popup; otherwise the
// first one becomes ghost text.
void FileEditorWidget::requestLspCompletion(bool explicitRequest)
{
    // Taken before the request goes out, so setGhostFromLsp can see whether the ghost state has
    // moved on since. The popup path does not compare it.
    const quint64 epoch = m_ghostEpoch;
    askLsp(
        [this](LspManager *lsp, int line, int column, const auto &reply) {
            lsp->requestCompletion(m_path, line, column, reply);
        },
        [explicitRequest, epoch](FileEditorWidget *page, const QList<LspCompletionItem> &answer) {
            QList<LspCompletionItem> items = answer;
            const bool keepBlank =
                page->m_services.settings && page->m_services.settings->boolPref(QStringLiteral("tab_whitespace_only"));
            if (!keepBlank) {
                // Drops items that would insert nothing but blanks. Without settings the
                // preference counts as off, so they are dropped then too.
                items.removeIf([](const LspCompletionItem &item) {
                    const QString text = completionInsertText(item);
                    return !text.isEmpty() && text.trimmed().isEmpty();
                });
            }
            if (explicitRequest)
                page->showCompletionItems(items);
            else
                page->setGhostFromLsp(items, epoch);
        });
}

void FileEditorWidget::setGhostFromLsp(const QList<LspCompletionItem> &items, quint64 epoch)
{
    // An answer to an older epoch is ignored, since its text would no longer belong to the place
    // where the cursor is.
    if (epoch != m_ghostEpoch || items.isEmpty() || !m_view)
        return;
    hideCompletionPopup();
    // Only what the first item adds to the word already typed: Tab after
    // "pri" must give "printf", never "priprintf".
    const QTextCursor cursor = m_view->textCursor();
    const int start = wordStartBefore(cursor);
    const QString typed = m_view->document()->toPlainText().mid(start, cursor.position() - start);
    m_view->setGhostText(InlineAi::completionRest(typed, completionInsertText(items.first())));
}

// Rows are added in the order of the items, so a row number is also an index into
// m_completionItems. applySelectedCompletion and partialAcceptCompletion rely on that.
void FileEditorWidget::showCompletionItems(const QList<LspCompletionItem> &items)
{
    m_completionItems = items;
    m_completionPopup->clear();
    // Resetting the row is enough to void an earlier partial accept, because m_partialTaken is
    // read just when m_partialRow equals the current row.
    m_partialRow = -1;
    if (items.isEmpty()) {
        hideCompletionPopup();
        return;
    }
    for (const LspCompletionItem &item : items) {
        QString text = item.label;
        // The detail is cut to 60 characters to keep rows short; the tooltip has the documentation
        // or, failing that, the full detail.
        if (!item.detail.isEmpty())
            text += QStringLiteral("  —  ") + item.detail.left(60);
        auto *row = new QListWidgetItem(text, m_completionPopup);
        row->setToolTip(item.documentation.isEmpty() ? item.detail : item.documentation);
    }
    placePopup(m_completionPopup, int(items.size()), 10, 220, 220, 480);
    m_partialRow = -1;
}

// Also empties the items and the partial accept state. A caller that still needs the selected item
// must copy it before calling this.
void FileEditorWidget::hideCompletionPopup()
{
    m_completionPopup->hide();
    m_completionPopup->clear();
    m_completionItems.clear();
    m_partialRow = -1;
    m_partialTaken = 0;
}

void FileEditorWidget::insertCompletionText(const QString &text, bool replaceWordStart)
{
    QTextCursor cursor = m_view->textCursor();
    if (replaceWordStart) {
        const int start = wordStartBefore(cursor);
        // Drops a selection and puts the anchor at the cursor. The next call then selects back to
        // the word start: with "pri" at 10 to 13, that stretch is selected and the new text takes
        // its place.
        cursor.setPosition(cursor.position());
        cursor.setPosition(start, QTextCursor::KeepAnchor);
    }
    cursor.insertText(text);
    m_view->setTextCursor(cursor);
}

// Full accept of the selected row. The typed word start is replaced, unless earlier partial
// accepts have already put part of the item into the text.
void FileEditorWidget::applySelectedCompletion()
{
    if (!m_completionPopup->isVisible())
        return;
    const int row = m_completionPopup->currentRow();
    if (row < 0 || row >= m_completionItems.size()) {
        hideCompletionPopup();
        return;
    }
    // The item and the taken length are read before hideCompletionPopup, which clears both.
    const LspCompletionItem item = m_completionItems.at(row);
    const int taken = m_partialRow == row ? m_partialTaken : 0;
    hideCompletionPopup();
    if (item.insertText.isEmpty())
        return;
    QTextCursor block = m_view->textCursor();
    // An edit block belongs to the document, not to one cursor. The insertions made below through
    // other cursors join it, so one undo removes the completion and the import together.
    block.beginEditBlock();
    // After partial accepts only the rest of the item is missing.
    if (taken > 0)
        insertCompletionText(item.insertText.mid(taken), false);
    else
        insertCompletionText(item.insertText, true);
    const bool python = QFileInfo(m_path).suffix().toLower() == QLatin1String("py");
    // The extra text goes to the very top of the document, and just for Python files with the
    // preference on. The suffix was lowered before, so "A.PY" counts as well.
    if (PrefRuntime::tabAutoImportPython() && python && !item.additionalEditsText.trimmed().isEmpty()) {
        QString import = item.additionalEditsText;
        // Without the line break the import would run into the first line of the file.
        if (!import.endsWith(QLatin1Char('\n')))
            import += QLatin1Char('\n');
        QTextCursor top(m_view->document());
        top.insertText(import);
    }
    block.endEditBlock();
    setDirty(true);
    emit documentTextChanged(m_path, documentText());
}

// Takes the item piece by piece, up to and including the next space. "for i in" goes in as "for ",
// then "i ", then "in"; m_partialTaken is 4 and then 6 in between, and the last piece closes the
// popup.
void FileEditorWidget::partialAcceptCompletion()
{
    const int row = m_completionPopup->currentRow();
    if (row < 0 || row >= m_completionItems.size())
        return;
    const QString text = completionInsertText(m_completionItems.at(row));
    // Moving to another row starts over at 0, because the taken length belongs to the row it was
    // counted on.
    const int taken = m_partialRow == row ? m_partialTaken : 0;
    const QString rest = text.mid(taken);
    // The search starts at index 1, so a space at the front of the rest goes along with the next
    // word instead of forming a piece of its own.
    const qsizetype space = rest.indexOf(QLatin1Char(' '), 1);
    const QString chunk = space > 0 ? rest.left(space + 1) : rest;
    QTextCursor block = m_view->textCursor();
    block.beginEditBlock();
    // The first piece takes the place of the word start typed, as a full
    // accept does; later pieces follow on at the cursor.
    insertCompletionText(chunk, taken == 0);
    block.endEditBlock();
    if (space > 0) {
        m_partialRow = row;
        m_partialTaken = taken + int(chunk.size());
        // The popup stays for the next piece: no ghost request may close it.
        m_ghostTimer->stop();
    } else {
        hideCompletionPopup();
    }
}

// Starting a running timer again restarts its wait, so during a steady move the place is
// overwritten and the timer fires after the mouse has rested.
void FileEditorWidget::scheduleHover(const QPoint &globalPos, int line, int column)
{
    m_hoverGlobal = globalPos;
    m_hoverLine = line;
    m_hoverColumn = column;
    m_hoverTimer->start();
}

// Uses askLsp for the text update and the guarded reply, but ignores the cursor position it
// passes. An empty or invalid answer hides a tooltip left from another place; a good one stays for
// up to 12 seconds.
void FileEditorWidget::requestHoverAt(int line, int column, const QPoint &globalPos)
{
    // About the place under the mouse, not the cursor's.
    askLsp(
        [this, line, column](LspManager *lsp, int, int, const auto &reply) {
            lsp->requestHover(m_path, line, column, reply);
        },
        [globalPos](FileEditorWidget *page, const LspHoverInfo &hover) {
            if (hover.valid && !hover.contents.trimmed().isEmpty())
                QToolTip::showText(globalPos, hover.contents, page->m_view, QRect(), 12000);
            else
                QToolTip::hideText();
        });
}

// No result does nothing, one result jumps straight there, and several open the location popup to
// choose from.
void FileEditorWidget::goToDefinition()
{
    askLsp(
        [this](LspManager *lsp, int line, int column, const auto &reply) {
            lsp->requestDefinition(m_path, line, column, reply);
        },
        [](FileEditorWidget *page, const QList<LspLocation> &locations) {
            if (locations.isEmpty())
                return;
            if (locations.size() == 1) {
                const LspLocation &l = locations.first();
                emit page->navigateRequested(l.absolutePath, l.line, l.column);
                return;
            }
            page->showLocationItems(locations);
        });
}

// Unlike goToDefinition, a single result is listed too and not jumped to.
void FileEditorWidget::findReferences()
{
    askLsp(
        [this](LspManager *lsp, int line, int column, const auto &reply) {
            lsp->requestReferences(m_path, line, column, reply);
        },
        [](FileEditorWidget *page, const QList<LspLocation> &locations) {
            if (!locations.isEmpty())
                page->showLocationItems(locations);
        });
}

// Asks for the direction first and sends the request once an entry is chosen. The cursor's place
// and the text are read at that moment, not when the menu opens.
void FileEditorWidget::showCallHierarchy()
{
    if (!m_view)
        return;
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("callHierarchyMenu"));
    // The page is the menu's parent and would otherwise keep each closed menu until the page
    // itself goes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *incoming = menu->addAction(tr("Incoming Calls"));
    menu->addAction(tr("Outgoing Calls"));
    connect(menu, &QMenu::triggered, this, [this, incoming](QAction *chosen) {
        const bool incomingCalls = chosen == incoming;
        askLsp(
            [this, incomingCalls](LspManager *lsp, int line, int column, const auto &reply) {
                lsp->requestCallHierarchy(m_path, line, column, incomingCalls, reply);
            },
            [](FileEditorWidget *page, const QList<LspLocation> &locations) {
                if (!locations.isEmpty())
                    page->showLocationItems(locations);
            });
    });
    menu->popup(cursorPopupPosition());
}

// The completion popup is closed first because filterViewKey gives it the arrow and Return keys
// ahead of this list.
void FileEditorWidget::showLocationItems(const QList<LspLocation> &locations)
{
    hideCompletionPopup();
    // Kept in the order of the rows, so activateSelectedLocation can use the row number as index.
    m_locations = locations;
    m_locationPopup->clear();
    if (locations.isEmpty()) {
        hideLocationPopup();
        return;
    }
    for (const LspLocation &l : locations) {
        // A row reads like "main.cpp:12:5"; the tooltip gives the full path, which tells files of
        // the same name apart.
        auto *row = new QListWidgetItem(
            QStringLiteral("%1:%2:%3").arg(fileBackendName(l.absolutePath)).arg(l.line).arg(l.column), m_locationPopup);
        row->setToolTip(l.absolutePath);
    }
    placePopup(m_locationPopup, int(locations.size()), 12, 260, 260, 520);
}

void FileEditorWidget::activateSelectedLocation()
{
    if (!m_locationPopup->isVisible())
        return;
    const int row = m_locationPopup->currentRow();
    if (row < 0 || row >= m_locations.size()) {
        hideLocationPopup();
        return;
    }
    // Copied because hideLocationPopup clears m_locations. The popup is closed before the signal
    // goes out, so receivers find no list open.
    const LspLocation location = m_locations.at(row);
    hideLocationPopup();
    emit navigateRequested(location.absolutePath, location.line, location.column);
}

void FileEditorWidget::hideLocationPopup()
{
    m_locationPopup->hide();
    m_locationPopup->clear();
    m_locations.clear();
}

QString FileEditorWidget::currentWord() const
{
    if (!m_view)
        return {};
    QTextCursor cursor = m_view->textCursor();
    // Selects on a copy of the cursor, so the view's own selection stays as it is.
    cursor.select(QTextCursor::WordUnderCursor);
    return cursor.selectedText();
}

// Asks for the new name, then sends the rename. m_textPrompt, when set, takes the place of the
// dialog.
void FileEditorWidget::renameSymbol()
{
    if (!m_services.lsp || !m_view)
        return;
    const QString initial = currentWord();
    // No value means cancelled, which is kept apart from an empty entry; both end the rename
    // below.
    std::optional<QString> entered;
    if (m_textPrompt) {
        entered = m_textPrompt(tr("Rename symbol"), tr("New name:"), initial);
    } else {
        bool ok = false;
        const QString text =
            QInputDialog::getText(this, tr("Rename symbol"), tr("New name:"), QLineEdit::Normal, initial, &ok);
        if (ok)
            entered = text;
    }
    if (!entered || entered->trimmed().isEmpty() || *entered == initial)
        return;
    const QString newName = entered->trimmed();
    // Sent after the prompt has closed, so the text and the cursor position are those of that
    // moment.
    askLsp(
        [this, newName](LspManager *lsp, int line, int column, const auto &reply) {
            lsp->requestRename(m_path, line, column, newName, reply);
        },
        [](FileEditorWidget *page, bool ok, const QString &error, int changedFiles) {
            if (ok)
                page->inform(tr("Rename"), tr("Updated %n file(s).", nullptr, changedFiles));
            else
                page->warn(tr("Rename"), error.isEmpty() ? tr("Rename failed.") : error);
        });
}

// Shows the actions as a menu and carries out the chosen one. The reply is wrapped to add the menu
// position to the answer, so take gets two arguments where the manager sends one.
void FileEditorWidget::showCodeActions()
{
    askLsp(
        [this](LspManager *lsp, int line, int column, const auto &reply) {
            // The menu opens where the cursor was when asked.
            lsp->requestCodeActions(m_path, line, column,
                                    [reply, at = cursorPopupPosition()](const QList<LspCodeAction> &actions) {
                                        reply(actions, at);
                                    });
        },
        [](FileEditorWidget *page, const QList<LspCodeAction> &actions, const QPoint &at) {
            if (actions.isEmpty())
                return;
            auto *menu = new QMenu(page);
            menu->setObjectName(QStringLiteral("codeActionsMenu"));
            menu->setAttribute(Qt::WA_DeleteOnClose);
            // The index is stored with the entry because titles need not be unique.
            for (int i = 0; i < actions.size(); ++i)
                menu->addAction(actions.at(i).title)->setData(i);
            // The actions are copied into the handler, since the answer they came in is gone by
            // the time the user picks one.
            connect(menu, &QMenu::triggered, page, [page, actions](QAction *chosen) {
                bool valid = false;
                const int index = chosen->data().toInt(&valid);
                if (!valid || index < 0 || index >= actions.size() || !page->m_services.lsp)
                    return;
                const LspCodeAction action = actions.at(index);
                // An edit is applied directly and ends the matter: a command that comes with the
                // same action is not run.
                if (action.hasEdit) {
                    int changed = 0;
                    QString error;
                    if (page->m_services.lsp->applyWorkspaceEditPublic(action.edit, &changed, &error))
                        page->inform(tr("Code Action"), tr("Updated %n file(s).", nullptr, changed));
                    else
                        page->warn(tr("Code Action"), error.isEmpty() ? tr("Failed to apply edit.") : error);
                    return;
                }
                if (!action.hasCommand)
                    return;
                // The command's answer arrives later, and the page may have been closed by then.
                const QPointer<FileEditorWidget> guard(page);
                page->m_services.lsp->requestExecuteCommand(
                    page->m_path, action.command, action.arguments, [guard](bool ok, const QString &error) {
                        if (!guard)
                            return;
                        if (ok)
                            guard->inform(tr("Code Action"), tr("Command applied."));
                        else
                            guard->warn(tr("Code Action"), error.isEmpty() ? tr("Command failed.") : error);
                    });
            });
            menu->popup(at);
        });
}

// A failure without a message stays silent, as does success.
void FileEditorWidget::formatDocument()
{
    // The whole document: the cursor's place is not sent.
    askLsp([this](LspManager *lsp, int, int, const auto &reply) { lsp->requestFormatDocument(m_path, reply); },
           [](FileEditorWidget *page, bool ok, const QString &error) {
               if (!ok && !error.isEmpty())
                   page->warn(tr("Format Document"), error);
           });
}

void FileEditorWidget::requestSignatureHelp()
{
    askLsp(
        [this](LspManager *lsp, int line, int column, const auto &reply) {
            // Shown where the cursor was when asked.
            lsp->requestSignatureHelp(m_path, line, column,
                                      [reply, at = cursorPopupPosition()](const LspSignatureHelp &help) {
                                          reply(help, at);
                                      });
        },
        [](FileEditorWidget *page, const LspSignatureHelp &help, const QPoint &at) {
            if (!help.valid || !page->m_view)
                return;
            // Builds up to three parts on lines of their own: the signature, the active parameter
            // behind an arrow, and the documentation. Empty parts are left out.
            QString text = help.label;
            if (!help.activeParameterLabel.isEmpty())
                text += QStringLiteral("\n→ ") + help.activeParameterLabel;
            if (!help.documentation.isEmpty())
                text += QLatin1Char('\n') + help.documentation;
            QToolTip::showText(at, text, page->m_view);
        });
}

// Writes at once when there is nothing to format with. Otherwise it asks for the edits, returns,
// and writes from a callback. m_formatOnSave is true while such a save is pending, and whoever
// finishes it clears the flag first, so the callbacks that come later do nothing.
bool FileEditorWidget::saveWithFormatOnSave()
{
    if (refuseReadOnlySave())
        return false;
    if (m_formatOnSave) {
        // A second save does not wait for the first one's formatter.
        m_formatOnSave = false;
        m_formatDeadline->stop();
        return writeToDisk();
    }
    if (!m_services.lsp || !PrefRuntime::formatOnSave() || !m_services.lsp->hasReadyClientForPath(m_path))
        return writeToDisk();
    m_formatOnSave = true;
    // The flag alone cannot tell two pending saves apart. If save 1 is cut short by a second save
    // and a third starts request 2, a late answer to request 1 finds the flag set but 1 is not 2,
    // and is dropped.
    const quint64 request = ++m_formatRequests;
    // Lets the callbacks see whether the text was edited after the request; edits made for the
    // older text would then land in the wrong places.
    const quint64 editSerial = m_editSerial;
    pushTextToLsp();
    // Started before the request is sent, so an answer that comes at once finds the timer running
    // and can stop it.
    m_formatDeadline->start(m_formatDeadlineMs);
    const QPointer<FileEditorWidget> self(this);
    const QString path = m_path;
    m_services.lsp->requestFormattingEdits(
        m_path, [self, request, editSerial, path](bool ok, const QJsonArray &edits, const QString &) {
            // A page closed, moved or already saved as typed meanwhile takes nothing.
            if (!self || !self->m_formatOnSave || request != self->m_formatRequests || self->m_path != path)
                return;
            // Formatting is optional, the save is not: an error, an empty list or typing in the
            // meantime leads to writing the text as it stands.
            if (!ok || edits.isEmpty() || editSerial != self->m_editSerial) {
                self->m_formatOnSave = false;
                self->m_formatDeadline->stop();
                self->writeToDisk();
                return;
            }
            // A long edit list is applied off the GUI thread; the deadline
            // still saves the text as typed when that takes too long.
            const QString before = self->documentText();
            AsyncWork::run<QString>(
                self.data(), [before, edits] { return LspManager::applyTextEdits(before, edits); },
                [self, request, editSerial, path, before](const QString &after) {
                    // The same test again, because a second save, the deadline or a change of path
                    // may have come while the edits were being applied.
                    if (!self || !self->m_formatOnSave || request != self->m_formatRequests || self->m_path != path)
                        return;
                    self->m_formatOnSave = false;
                    self->m_formatDeadline->stop();
                    // before has to be the text the page still holds, as applyFormattedText uses
                    // its offsets as document positions. If it changed, the result is thrown away
                    // and the current text is saved.
                    if (editSerial == self->m_editSerial)
                        self->applyFormattedText(before, after);
                    self->writeToDisk();
                });
        });
    // True means that the save is under way, not that the file is written; the result of the later
    // writeToDisk does not reach the caller.
    return true;
}

// The formatted text goes into the page as one undo step, changing only the
// stretch that differs, so the cursor and the lines around it stay put.
void FileEditorWidget::applyFormattedText(const QString &before, const QString &after)
{
    if (after == before)
        return;
    // Finds the common start and then the common end. For "a=1;" and "a = 1;" the prefix is 1 and
    // the suffix 2, so just "=" is replaced, by " = ".
    qsizetype prefix = 0;
    const qsizetype shorter = qMin(before.size(), after.size());
    while (prefix < shorter && before.at(prefix) == after.at(prefix))
        ++prefix;
    qsizetype suffix = 0;
    // Limiting the suffix to what the prefix left over keeps the two from overlapping. For "aa"
    // and "aaa" the prefix is 2 and the suffix must be 0, which inserts one "a" at position 2.
    while (suffix < shorter - prefix && before.at(before.size() - 1 - suffix) == after.at(after.size() - 1 - suffix))
        ++suffix;
    QTextCursor cursor(m_view->document());
    cursor.beginEditBlock();
    cursor.setPosition(int(prefix));
    cursor.setPosition(int(before.size() - suffix), QTextCursor::KeepAnchor);
    cursor.insertText(after.mid(prefix, after.size() - prefix - suffix));
    cursor.endEditBlock();
}

// Reloads once if this page's file is among the paths, even when it is listed more than once, and
// ignores the call otherwise.
void FileEditorWidget::onFilesMutated(const QList<QString> &paths)
{
    bool mine = false;
    for (const QString &p : paths)
        mine = mine || filePathsEqual(p, m_path);
    if (!mine)
        return;
    // A rename or code action rewrote this file from the text the page
    // handed over: show what is on disk now.
    keepPlaceForReload();
    forceReload();
}

// Notes the cursor as a character position and the scroll bar's value. This has to happen before
// the reload, while the view still has the old text.
void FileEditorWidget::keepPlaceForReload()
{
    m_reloadPosition = m_view->textCursor().position();
    m_reloadScroll = m_view->verticalScrollBar()->value();
}
