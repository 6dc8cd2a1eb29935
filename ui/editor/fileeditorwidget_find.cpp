// The file page's find and replace bar and the keys and pointer events it
// takes from its code view before the view sees them.

#include "ui/editor/fileeditorwidget.h"

#include "core/settings/appsettings.h"
#include "ui/editor/codeeditorview.h"
#include "ui/editor/codesyntaxhighlighter.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

namespace {

// Without either flag the result is empty, which Qt takes as a forward search that ignores case.
QTextDocument::FindFlags findFlags(bool backward, bool matchCase)
{
    QTextDocument::FindFlags flags;
    if (backward)
        flags |= QTextDocument::FindBackward;
    if (matchCase)
        flags |= QTextDocument::FindCaseSensitively;
    return flags;
}

// The keypad bit is masked out before the comparison, so Ctrl with a keypad key still counts. The
// equality is exact: Ctrl+Shift with the same key does not match.
bool controlOnly(const QKeyEvent *event)
{
    return (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

bool shiftAltOnly(const QKeyEvent *event)
{
    return (event->modifiers() & ~Qt::KeypadModifier) == (Qt::ShiftModifier | Qt::AltModifier);
}

bool isReturn(int key)
{
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// Stops at both ends instead of wrapping: with five rows, row 4 plus 1 stays at 4, and row 0 minus
// 1 stays at 0.
void moveRow(QListWidget *list, int delta)
{
    const int row = qBound(0, list->currentRow() + delta, list->count() - 1);
    list->setCurrentRow(row);
}

} // namespace

// Builds two rows and leaves the bar hidden until showFind. The buttons and the check box get
// object names but no words here. The status label sits in the second row and stays visible when
// showFind hides the replace controls beside it.
void FileEditorWidget::buildFindBar(QLayout *layout)
{
    m_findBar = new QWidget(this);
    m_findBar->setObjectName(QStringLiteral("editorFindBar"));
    auto *rows = new QVBoxLayout(m_findBar);
    rows->setContentsMargins(6, 4, 6, 4);
    rows->setSpacing(4);

    auto *first = new QHBoxLayout;
    m_findField = new QLineEdit(m_findBar);
    m_findField->setObjectName(QStringLiteral("findQuery"));
    m_prevButton = new QPushButton(m_findBar);
    m_prevButton->setObjectName(QStringLiteral("findPrev"));
    m_nextButton = new QPushButton(m_findBar);
    m_nextButton->setObjectName(QStringLiteral("findNext"));
    m_matchCase = new QCheckBox(m_findBar);
    m_matchCase->setObjectName(QStringLiteral("findMatchCase"));
    m_closeFindButton = new QPushButton(m_findBar);
    m_closeFindButton->setObjectName(QStringLiteral("findClose"));
    first->addWidget(m_findField, 1);
    first->addWidget(m_prevButton);
    first->addWidget(m_nextButton);
    first->addWidget(m_matchCase);
    first->addWidget(m_closeFindButton);
    rows->addLayout(first);

    auto *second = new QHBoxLayout;
    m_replaceField = new QLineEdit(m_findBar);
    m_replaceField->setObjectName(QStringLiteral("findReplace"));
    m_replaceButton = new QPushButton(m_findBar);
    m_replaceButton->setObjectName(QStringLiteral("findReplaceOne"));
    m_replaceAllButton = new QPushButton(m_findBar);
    m_replaceAllButton->setObjectName(QStringLiteral("findReplaceAll"));
    m_findStatus = new QLabel(m_findBar);
    m_findStatus->setObjectName(QStringLiteral("findStatus"));
    // Reserves room for a count of six digits, so the row does not shift when the status goes from
    // empty to a message of that length.
    m_findStatus->setMinimumWidth(m_findStatus->fontMetrics().horizontalAdvance(QStringLiteral("Replaced 000000")));
    second->addWidget(m_replaceField, 1);
    second->addWidget(m_replaceButton);
    second->addWidget(m_replaceAllButton);
    second->addWidget(m_findStatus);
    rows->addLayout(second);
    m_findBar->hide();
    layout->addWidget(m_findBar);

    // clicked carries a checked flag. The lambdas fix the direction themselves, so that flag is
    // not taken for the backward argument.
    connect(m_nextButton, &QPushButton::clicked, this, [this] { findNext(false); });
    connect(m_findField, &QLineEdit::returnPressed, this, [this] { findNext(false); });
    connect(m_prevButton, &QPushButton::clicked, this, [this] { findNext(true); });
    connect(m_replaceButton, &QPushButton::clicked, this, &FileEditorWidget::replaceOne);
    connect(m_replaceAllButton, &QPushButton::clicked, this, &FileEditorWidget::replaceAll);
    connect(m_closeFindButton, &QPushButton::clicked, this, &FileEditorWidget::hideFindBar);
}

// The replace controls are set on each call, so opening plain find while replace is showing takes
// them away again.
void FileEditorWidget::showFind(bool withReplace)
{
    m_findBar->show();
    m_replaceField->setVisible(withReplace);
    m_replaceButton->setVisible(withReplace);
    m_replaceAllButton->setVisible(withReplace);
    const QTextCursor cursor = m_view->textCursor();
    // With no selection the last query stays in the field. Either way the field's text ends up
    // selected, so typing replaces it.
    if (cursor.hasSelection())
        m_findField->setText(m_view->selectedLineText());
    m_findField->setFocus(Qt::OtherFocusReason);
    m_findField->selectAll();
}

void FileEditorWidget::hideFindBar()
{
    m_findBar->hide();
    // An empty function clears the label, so an old "No matches" is not there when the bar opens
    // again.
    setFindStatus({});
    m_view->setFocus(Qt::OtherFocusReason);
}

// Searches from the view's cursor and, if that fails, once more from the far end of the document.
// A hit becomes the view's selection, which is what replaceOne later compares with the query.
void FileEditorWidget::findNext(bool backward)
{
    const QString query = m_findField->text();
    if (query.isEmpty()) {
        setFindStatus([] { return tr("Enter text to find"); });
        return;
    }
    QTextDocument *doc = m_view->document();
    const QTextDocument::FindFlags flags = findFlags(backward, m_matchCase->isChecked());
    QTextCursor found = m_view->findText(query, m_view->textCursor(), flags);
    if (found.isNull()) {
        QTextCursor from(doc);
        // The wrapped search starts at the end when going backward and at the start when going
        // forward, so it can cover the part the first search left out.
        from.movePosition(backward ? QTextCursor::End : QTextCursor::Start);
        found = m_view->findText(query, from, flags);
    }
    if (found.isNull()) {
        setFindStatus([] { return tr("No matches"); });
        return;
    }
    m_view->setTextCursor(found);
    setFindStatus([] { return tr("Found"); });
}

// Keeps the function and not just its result, so the words can be made again by calling it. It
// runs after the caller has returned if used that way, so it must hold what it needs by value.
void FileEditorWidget::setFindStatus(std::function<QString()> words)
{
    m_findWords = std::move(words);
    m_findStatus->setText(m_findWords ? m_findWords() : QString());
}

// Replaces the selection if it is a match, then moves to the next match. When nothing suitable is
// selected, the first press just finds, and the second one replaces.
void FileEditorWidget::replaceOne()
{
    const QString query = m_findField->text();
    if (query.isEmpty())
        return;
    QTextCursor cursor = m_view->textCursor();
    const Qt::CaseSensitivity cs = m_matchCase->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
    // The whole selection must equal the query. With case matching off, a selected "Foo" is
    // replaced for the query "foo"; a selected "Foobar" is not.
    if (cursor.hasSelection() && !m_view->isReadOnly()
        && QString::compare(cursor.selectedText(), query, cs) == 0) {
        cursor.insertText(m_replaceField->text());
        // insertText leaves the cursor behind the new text. Handing it back to the view makes the
        // findNext below go on from there and not from the old match.
        m_view->setTextCursor(cursor);
        setDirty(true);
    }
    findNext(false);
}

// Works through the document from top to bottom with its own cursor, wherever the view's cursor
// is, and does not wrap. The edit block makes the run a single undo step, and the highlighter's
// bulk edit encloses that block.
void FileEditorWidget::replaceAll()
{
    const QString query = m_findField->text();
    if (query.isEmpty() || m_view->isReadOnly())
        return;
    QTextDocument *doc = m_view->document();
    const QString replacement = m_replaceField->text();
    const QTextDocument::FindFlags flags = findFlags(false, m_matchCase->isChecked());
    int count = 0;
    QTextCursor edit(doc);
    // A fresh cursor stands at position 0, so matches above the view's cursor are replaced too.
    QTextCursor found = doc->find(query, QTextCursor(doc), flags);
    // Re-colouring every block between the first match and the last at the
    // end would cost more than the edit: only the changed blocks are, later.
    const bool bulk = !found.isNull() && m_highlighter->beginBulkEdit();
    // An edit block even without a change would count as a change of the text.
    if (!found.isNull())
        edit.beginEditBlock();
    while (!found.isNull()) {
        // The edit cursor takes each match so that the whole run is one undo step.
        const int start = found.selectionStart();
        edit.setPosition(start);
        edit.setPosition(found.selectionEnd(), QTextCursor::KeepAnchor);
        // After the insertion the edit cursor stands at the end of the new text, while start is
        // still valid because nothing before it changed. With start 10 and a replacement of five
        // characters, positions 10 to 15 decide which blocks are marked.
        edit.insertText(replacement);
        if (bulk) {
            // A replacement with line breaks changed each block it now spans.
            for (QTextBlock b = doc->findBlock(start); b.isValid() && b.position() <= edit.position();
                 b = b.next())
                m_highlighter->markChanged(b);
        }
        ++count;
        // Searching on after the inserted text: a replacement that holds the
        // query is never replaced again.
        found = doc->find(query, edit, flags);
    }
    // The count is above zero exactly when the first search found something, so this end pairs
    // with the beginEditBlock above.
    if (count > 0)
        edit.endEditBlock();
    // Must follow endEditBlock: the document reports the changes of an edit block when the block
    // closes, and the highlighter has to be in bulk mode still at that moment.
    if (bulk) {
        m_highlighter->endBulkEdit();
        colourShownBlocks();
    }
    if (count > 0)
        setDirty(true);
    // The count is captured by value because m_findWords outlives this call. A run without a match
    // reports "Replaced 0".
    setFindStatus([count] { return tr("Replaced %1").arg(count); });
}

// Colours pending blocks just for the stretch on screen, taken from the blocks at the top and
// bottom edges of the viewport. Blocks outside it are not passed on here.
void FileEditorWidget::colourShownBlocks()
{
    if (!m_highlighter->hasPending())
        return;
    const QTextBlock first = m_view->cursorForPosition(QPoint(0, 0)).block();
    const QTextBlock last = m_view->cursorForPosition(QPoint(0, m_view->viewport()->height())).block();
    m_highlighter->rehighlightPending(first, last);
}

// Sorts events by the object they were sent to: the view, its viewport, the two popups and the two
// fields of the find bar. Returning true keeps the event from its receiver.
bool FileEditorWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (m_view && watched == m_view) {
        // While a popup's key is being forwarded, this test lets it through to the view. Without
        // it the key would come back into filterViewKey and be decided on a second time.
        if (event->type() == QEvent::KeyPress && !m_forwardingKey)
            return filterViewKey(static_cast<QKeyEvent *>(event));
        if (event->type() == QEvent::FocusOut) {
            // Showing a popup takes the focus for a moment; that is no leaving.
            if (static_cast<QFocusEvent *>(event)->reason() != Qt::PopupFocusReason) {
                hideCompletionPopup();
                hideLocationPopup();
            }
        }
        return QWidget::eventFilter(watched, event);
    }
    // The viewport is a widget of its own inside the scroll area and receives the mouse events, so
    // it is watched apart from the view.
    if (m_view && watched == m_view->viewport())
        return filterViewEvent(event) || QWidget::eventFilter(watched, event);
    if ((watched == m_completionPopup || watched == m_locationPopup) && event->type() == QEvent::KeyPress) {
        // An open popup receives the keys; the view decides on them.
        auto *key = static_cast<QKeyEvent *>(event);
        if (!filterViewKey(key) && m_view) {
            m_forwardingKey = true;
            QApplication::sendEvent(m_view, key);
            m_forwardingKey = false;
        }
        // True even when filterViewKey declined the key: the view has been sent it by then, and
        // the list must not act on it as well.
        return true;
    }
    if (watched == m_findField && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape) {
            hideFindBar();
            return true;
        }
        // Return is not handled here because the field's returnPressed signal already leads to
        // findNext.
        if (key->key() == Qt::Key_F3) {
            findNext(key->modifiers() & Qt::ShiftModifier);
            return true;
        }
    }
    if (watched == m_replaceField && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        hideFindBar();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Returns true when the key is used up, false when the view should still get it. The order of the
// tests is the priority: an open completion popup comes before the shortcuts, and those come
// before the location popup.
bool FileEditorWidget::filterViewKey(QKeyEvent *event)
{
    const int key = event->key();
    const Qt::KeyboardModifiers mods = event->modifiers();
    const bool control = mods & Qt::ControlModifier;
    const bool alt = mods & Qt::AltModifier;

    if (m_completionPopup->isVisible()) {
        if (key == Qt::Key_Escape) {
            hideCompletionPopup();
            return true;
        }
        if (key == Qt::Key_Tab || isReturn(key)) {
            // This comes before the ghost text test below, so with the popup open Tab takes the
            // selected item and not the ghost.
            applySelectedCompletion();
            return true;
        }
        if (key == Qt::Key_Up) {
            moveRow(m_completionPopup, -1);
            return true;
        }
        if (key == Qt::Key_Down) {
            moveRow(m_completionPopup, 1);
            return true;
        }
        const int row = m_completionPopup->currentRow();
        // If the setting is off or no valid row is selected, Ctrl+Right passes on and keeps its
        // usual meaning in the view.
        if (key == Qt::Key_Right && controlOnly(event) && m_services.settings
            && m_services.settings->boolPref(QStringLiteral("tab_partial_accepts")) && row >= 0
            && row < m_completionItems.size()) {
            partialAcceptCompletion();
            return true;
        }
    }
    if (event->matches(QKeySequence::Save)) {
        save();
        return true;
    }
    if (event->matches(QKeySequence::Find)) {
        showFind(false);
        return true;
    }
    if (key == Qt::Key_H && controlOnly(event)) {
        showFind(true);
        return true;
    }
    if (key == Qt::Key_F3) {
        findNext(mods & Qt::ShiftModifier);
        return true;
    }
    if (key == Qt::Key_Space && controlOnly(event)) {
        requestCompletion(true);
        return true;
    }
    if (key == Qt::Key_K && controlOnly(event)) {
        showInlineEdit();
        return true;
    }
    // Without ghost text, Tab is left to the view.
    if (key == Qt::Key_Tab && !control && !alt && !m_view->ghostText().isEmpty()) {
        acceptGhostText();
        return true;
    }
    // One Escape closes one thing: the completion popup was tested earlier, so with both open the
    // first press closes the popup and the next one this bar.
    if (key == Qt::Key_Escape && m_inlineBar->isVisible()) {
        hideInlineEdit();
        return true;
    }
    if (key == Qt::Key_F12) {
        if (mods & Qt::ShiftModifier)
            findReferences();
        else
            goToDefinition();
        return true;
    }
    if (key == Qt::Key_F2) {
        renameSymbol();
        return true;
    }
    if (key == Qt::Key_Period && controlOnly(event)) {
        showCodeActions();
        return true;
    }
    if (key == Qt::Key_F && shiftAltOnly(event)) {
        formatDocument();
        return true;
    }
    if (key == Qt::Key_H && shiftAltOnly(event)) {
        showCallHierarchy();
        return true;
    }
    if (m_locationPopup->isVisible()) {
        if (key == Qt::Key_Escape) {
            hideLocationPopup();
            return true;
        }
        if (key == Qt::Key_Down) {
            moveRow(m_locationPopup, 1);
            return true;
        }
        if (key == Qt::Key_Up) {
            moveRow(m_locationPopup, -1);
            return true;
        }
        if (isReturn(key)) {
            activateSelectedLocation();
            return true;
        }
    }
    // The key has not reached the view yet. Returning false lets it be typed, and the zero timer
    // asks once control is back in the event loop, so the request sees the text with the dot in
    // it.
    if (key == Qt::Key_Period && !control) {
        QTimer::singleShot(0, this, [this] { requestCompletion(false); });
        return false;
    }
    if ((key == Qt::Key_ParenLeft || key == Qt::Key_Comma) && !control && !alt) {
        QTimer::singleShot(0, this, &FileEditorWidget::requestSignatureHelp);
        return false;
    }
    // The key is not used up: the popups are cleared and the view still receives Escape.
    if (key == Qt::Key_Escape) {
        hideCompletionPopup();
        hideLocationPopup();
    }
    return false;
}

bool FileEditorWidget::filterViewEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton || !(mouse->modifiers() & Qt::ControlModifier))
            return false;
        // goToDefinition asks about the text cursor's place, so the cursor has to move to the
        // clicked spot first.
        m_view->setTextCursor(m_view->cursorForPosition(mouse->position().toPoint()));
        goToDefinition();
        return true;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        int line = 0;
        int column = 0;
        m_view->lineColumnOf(m_view->cursorForPosition(mouse->position().toPoint()), &line, &column);
        scheduleHover(mouse->globalPosition().toPoint(), line, column);
        // The move is just observed; the view still needs it, for instance to select by dragging.
        return false;
    }
    case QEvent::Resize:
        // After the resize has settled: cutting a long line again lays out
        // its pieces once more.
        if (m_longLines)
            QTimer::singleShot(100, this, &FileEditorWidget::relayLinePieces);
        return false;
    case QEvent::Leave:
        // Stops a hover request that is waiting and, with an empty text, hides a tooltip already
        // shown.
        m_hoverTimer->stop();
        QToolTip::showText(QPoint(), QString());
        return false;
    default:
        return false;
    }
}

// Inserts the ghost at the cursor as real text. The ghost is copied first, so a change of the
// view's ghost during the insertion does not matter.
void FileEditorWidget::acceptGhostText()
{
    const QString ghost = m_view->ghostText();
    QTextCursor cursor = m_view->textCursor();
    // Set around both calls because the view's change signals are emitted inside them; handlers
    // that run then can tell this insertion from typing.
    m_ownInsertion = true;
    cursor.insertText(ghost);
    m_view->setTextCursor(cursor);
    m_ownInsertion = false;
    forgetGhost();
    setDirty(true);
}
