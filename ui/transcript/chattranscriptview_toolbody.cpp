// The body of a tool row: header texts, the part of the body that shows for
// the call's family (terminal, hits, file list, change cards, fetched text,
// error) and the review of a staged edit from its card.
#include "ui/transcript/chattranscriptview.h"

#include "core/git/textdiff.h"
#include "core/workspace/agentchangereview.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"
#include "ui/theme/brandpalette.h"
#include "ui/transcript/chatfilechangecard.h"
#include "ui/transcript/chattoolterminal.h"
#include "ui/transcript/chattoolviewmodel.h"
#include "ui/transcript/toolrowparts.h"

#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSet>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

using namespace ToolRowParts;

namespace {
// Applies in three places: the hits asked of each payload, the list merged from a cluster, and the
// rows hitListHtml writes. Changing it changes all of them together.
constexpr int kHitLimit = 12;
// A file list this long or shorter shows opened.
constexpr int kOpenFileList = 6;
} // namespace


namespace {

// One change to one file, whatever shape the call reported it in. fileEditsOf makes these, and
// renderFileEdits turns each into a card or into an update of the card already there for the same
// path.
struct FileEdit {
    QString path;
    QString oldText;
    QString newText;
    // 0 is a change, 1 a new file, 2 a deletion. renderFileEdits casts the number straight to
    // ChatFileChangeCard::Kind, so the values here have to stay in step with that enum.
    int kind = 0;
    bool pendingApply = false;
};

// Reads the edits of one call. A patch array, looked for in the arguments and then in the result
// data, gives one edit per element; without one, a single edit is put together from loose fields.
// The list can be empty. When cards are put off, fillToolRow takes its size as the card count, so
// it has to agree with what renderFileEdits returns for the same payload.
QList<FileEdit> fileEditsOf(const QString &name, const QJsonObject &payload)
{
    QList<FileEdit> edits;
    const QJsonObject args = ChatToolView::argsOf(payload);
    const QJsonObject data = payload.value(key("data")).toObject();
    QJsonArray array = ChatToolView::patchArrayOf(args);
    if (array.isEmpty())
        array = ChatToolView::patchArrayOf(data);
    // An edit with no path and no text on either side says nothing a card could show, so it is
    // dropped. A path alone is enough to keep it, which is what lets a deletion through.
    const auto retained = [](const FileEdit &edit) {
        return !edit.path.isEmpty() || !edit.oldText.isEmpty() || !edit.newText.isEmpty();
    };
    if (array.isEmpty()) {
        FileEdit edit;
        edit.path = ChatToolView::objectPath(payload);
        // The arguments come first for both texts. The result data further down fills in only a
        // side that is still empty, so a before or after text from the result never replaces what
        // the call itself asked for.
        edit.oldText = ChatToolView::firstRawString(args, {key("old_string"), key("old_text")});
        edit.newText =
            ChatToolView::firstRawString(args, {key("new_string"), key("new_text"), key("contents"), key("content")});
        if (edit.oldText.isEmpty())
            edit.oldText = ChatToolView::firstRawString(data, {key("before"), key("old_text")});
        if (edit.newText.isEmpty())
            edit.newText = ChatToolView::firstRawString(data, {key("after"), key("content"), key("contents")});
        // A write over a file that was there is a change of it, not a new file.
        const bool overwrote = data.contains(key("created")) && !data.value(key("created")).toBool();
        // For a write tool, data with created=false gives 0, while created=true or no such field
        // gives 1. A delete tool gives 2 and any other tool gives 0.
        edit.kind = ChatToolView::isWriteTool(name) ? (overwrote ? 0 : 1) : ChatToolView::isDeleteTool(name) ? 2 : 0;
        // The flags are read in order. staged=true is pending. Otherwise applied=true, or no
        // applied field at all, is settled. With applied=false the edit is pending only if a
        // staged field exists: {applied:false, staged:false} is pending, {applied:false} alone is
        // not.
        if (data.value(key("staged")).toBool())
            edit.pendingApply = true;
        else if (data.value(key("applied")).toBool(true))
            edit.pendingApply = false;
        else
            edit.pendingApply = data.contains(key("staged"));
        if (retained(edit))
            edits.append(edit);
        return edits;
    }
    // A staged flag on the call as a whole covers every element of the patch; without it each
    // element answers for itself. The kind is left at 0 for all of them.
    const bool staged = data.value(key("staged")).toBool(false);
    for (const QJsonValue &value : array) {
        const QJsonObject element = value.toObject();
        FileEdit edit;
        edit.path = element.value(key("path")).toString();
        edit.oldText = ChatToolView::firstRawString(element, {key("old_text"), key("old_string"), key("before")});
        edit.newText = ChatToolView::firstRawString(element, {key("new_text"), key("new_string"), key("after")});
        edit.pendingApply = staged || element.value(key("staged")).toBool(false);
        if (retained(edit))
            edits.append(edit);
    }
    return edits;
}

// The tool and payload of each call a row's change cards come from.
QList<std::pair<QString, QJsonObject>> editPayloads(const ChatTranscriptView::Item &item)
{
    const QString name = item.name.isEmpty() ? QStringLiteral("tool") : item.name;
    // Only a cluster of two or more is walked member by member. With none or one, the row's own
    // payload speaks for it.
    if (item.clusterPayloads.size() < 2)
        return {{name, item.payload}};
    QList<std::pair<QString, QJsonObject>> out;
    for (const QJsonObject &one : item.clusterPayloads) {
        // Members may come from different tools, and the tool name decides the kind of an edit, so
        // each member keeps its own name and borrows the row's only when it has none.
        const QString tool = one.value(key("tool")).toString();
        out.append({tool.isEmpty() ? name : tool, one});
    }
    return out;
}

} // namespace

// A change card is built again each time its row comes back into view or is
// refilled; the diff of one edit is computed once and kept.
QString ChatTranscriptView::unifiedDiffOf(const QString &path, const QString &before, const QString &after)
{
    // The key holds the path and, for each text, its length and two hashes with different seeds,
    // so the cache does not hold on to whole file contents. The same path with another text on
    // either side gets an entry of its own. The local name hides the key() helper inside this
    // function.
    QByteArray key = path.toUtf8();
    for (const QString *text : {&before, &after}) {
        key += '\0' + QByteArray::number(text->size()) + ':' + QByteArray::number(qHash(*text, 0x9e3779b9u)) + ':'
            + QByteArray::number(qHash(*text, 0x85ebca6bu));
    }
    // The pointer belongs to the cache and lasts only until an entry is evicted, so the string is
    // copied out at once.
    if (const QString *known = m_diffCache.object(key))
        return *known;
    const QString diff = TextDiff::unified(path.isEmpty() ? QStringLiteral("file") : path, before, after);
    // The cost is the length of the diff, so a few large diffs weigh as much as many small ones;
    // the floor of 1 makes an empty diff count too. The cache owns the new string and may delete
    // it during this very call if it costs too much, which is why the local copy is returned.
    m_diffCache.insert(key, new QString(diff), qMax<qsizetype>(1, diff.size()));
    return diff;
}

// Adds or updates the cards of one call in the given area and returns the number of edits, not of
// cards: two edits of the same path return 2 but share one card. Without a vertical layout to add
// to, nothing is made and 0 comes back.
int ChatTranscriptView::renderFileEdits(QWidget *cardsArea, const QString &name, const QJsonObject &payload,
                                        const Item &item)
{
    auto *layout = cardsArea ? qobject_cast<QVBoxLayout *>(cardsArea->layout()) : nullptr;
    if (!layout)
        return 0;
    int count = 0;
    for (const FileEdit &edit : fileEditsOf(name, payload)) {
        ++count;
        QString preview;
        // A deletion gets no preview text. Otherwise both texts together may have up to 180000
        // characters to be diffed: 90000 and 90000 still are, one more character and the card
        // shows the notice instead.
        if (edit.kind != 2) {
            preview = edit.oldText.size() + edit.newText.size() > 180000
                ? tr("Large change — open the file to review.")
                : unifiedDiffOf(edit.path, edit.oldText, edit.newText);
        }
        // Cards are matched by path among those already in the layout. That covers several edits
        // in this call and cards added by earlier members of the same cluster, since fillToolRow
        // and addLaterCards call this once per member.
        ChatFileChangeCard *found = nullptr;
        for (int k = 0; k < layout->count() && !found; ++k) {
            auto *card = qobject_cast<ChatFileChangeCard *>(layout->itemAt(k)->widget());
            if (card && card->path() == edit.path)
                found = card;
        }
        const auto kind = ChatFileChangeCard::Kind(edit.kind);
        if (found) {
            found->updatePreview(edit.path, preview, kind);
            found->setPendingApply(edit.pendingApply);
            continue;
        }
        auto *card = new ChatFileChangeCard(edit.path, preview, kind, cardsArea, edit.pendingApply);
        card->setMotionEnabled(m_motionEnabled);
        // The user's choice is kept on the item by path, because the card itself is thrown away on
        // each refill. It is put back before toggledByUser is connected, so restoring it cannot be
        // recorded as a new choice.
        if (const auto opened = item.cardsOpened.constFind(edit.path); opened != item.cardsOpened.cend())
            card->setExpanded(*opened, false);
        // The handlers belong to the view, so they hold the card through a guarded pointer that
        // turns null once the card is deleted. The item is looked up again on each toggle instead
        // of being captured, since a captured reference would depend on the item staying where it
        // is.
        QPointer<ChatFileChangeCard> cardPointer(card);
        connect(card, &ChatFileChangeCard::toggledByUser, this, [this, cardPointer](bool open) {
            if (Item *holding = cardPointer ? itemHolding(cardPointer) : nullptr)
                holding->cardsOpened.insert(cardPointer->path(), open);
        });
        connect(card, &ChatFileChangeCard::openRequested, this, [this](const QString &path) { emitFileOpen(path); });
        connect(card, &ChatFileChangeCard::acceptRequested, this,
                [this, cardPointer](const QString &path) { reviewStagedEdit(cardPointer, path, true); });
        connect(card, &ChatFileChangeCard::rejectRequested, this,
                [this, cardPointer](const QString &path) { reviewStagedEdit(cardPointer, path, false); });
        layout->addWidget(card);
    }
    return count;
}

// Accepts or rejects the staged write behind a card. A card that is gone by now arrives as null
// and ends the call, as does having no store of pending writes.
void ChatTranscriptView::reviewStagedEdit(ChatFileChangeCard *card, const QString &path, bool accept)
{
    const AgentChangeReview::Services services = AgentChangeReview::bound();
    if (!card || !services.pendingWrites)
        return;
    // The store is asked by absolute path, while a card may carry one relative to the workspace:
    // with the root /w, src/a.cpp becomes /w/src/a.cpp. With no workspace open the path is looked
    // up as it stands.
    QString absolute = path;
    if (QDir::isRelativePath(path) && services.workspace && services.workspace->isOpen())
        absolute = QDir(services.workspace->root()).filePath(path);
    // The write may have left the store since the card was drawn. There is nothing to review then,
    // so the card only drops its pending state and no message appears.
    if (!services.pendingWrites->has(absolute)) {
        card->setPendingApply(false);
        return;
    }
    const PendingWrite write = services.pendingWrites->get(absolute);
    const FileChangeRecord record = FileChangeRecord::fromStagedWrite(write);
    QString error;
    const bool done = accept ? AgentChangeReview::accept(record, &error) : AgentChangeReview::reject(record, &error);
    if (done) {
        card->setPendingApply(false);
        return;
    }
    // A refused review says why, as the review strip does; the card stays
    // pending so the user can try again.
    QMessageBox::warning(this, accept ? tr("Accept") : tr("Reject"), error, QMessageBox::Ok);
}

namespace {

// What the status model says of a Task row; the fields the row shows.
struct TaskEvaluation {
    QString title;
    QString statusText;
    QString indicator = QStringLiteral("idle");
    QString color = QStringLiteral("secondary");
    bool shimmering = false;
    bool chipVisible = false;
    QString chipText;
    QString chipTooltip;
    bool muted = false;
    bool unread = false;
    bool canStop = false;
    bool transcriptUnavailable = true;
};

// The count is of hits, not of file headers. The caller uses it to choose whether the row opens by
// default.
struct HitList {
    QString html;
    int count = 0;
};

// Search hits under file headers, at most twelve.
HitList hitListHtml(const QList<ChatToolView::Hit> &hits)
{
    HitList out;
    QString previous;
    // A gutter as wide as the longest number: the document ignores padding
    // on a span, so figure spaces right-align the numbers and two spaces
    // keep the text off them.
    int digits = 0;
    for (qsizetype k = 0; k < hits.size() && k < kHitLimit; ++k) {
        if (hits.at(k).line > 0)
            digits = qMax(digits, int(QString::number(hits.at(k).line).size()));
    }
    for (qsizetype k = 0; k < hits.size(); ++k) {
        if (k == kHitLimit) {
            out.html += QStringLiteral("<span class=\"dim\">\u2026</span>");
            break;
        }
        const ChatToolView::Hit &hit = hits.at(k);
        const QString name = ChatToolView::displayFileName(hit.path);
        // A header is written only when the file name differs from the last header's, so
        // consecutive hits in one file sit under one link. Hits have to arrive grouped by file for
        // that; a file that comes back after another gets its header again.
        if (!name.isEmpty() && name != previous) {
            out.html += QStringLiteral("<div class=\"file\"><a href=\"%1\">%2</a></div>")
                            .arg(ChatTranscriptView::escapeHtml(ChatTranscriptView::fileHref(hit.path, 0)), ChatTranscriptView::escapeHtml(name));
            previous = name;
        }
        // A hit with neither line number nor text stands for the file itself: it adds a header at
        // most, yet still counts. A hit with text but no number gets a blank gutter, so its text
        // lines up with the rest.
        if (hit.line > 0 || !hit.text.isEmpty())
            out.html += QStringLiteral("<div><span class=\"ln\">%1</span>%2</div>")
                            .arg(digits > 0 ? (hit.line > 0 ? QString::number(hit.line) : QString())
                                                      .rightJustified(digits, QChar(0x2007))
                                                  + QStringLiteral("\u00a0\u00a0")
                                            : QString(),
                                 ChatTranscriptView::escapeHtml(ChatToolView::truncateOneLine(hit.text, 100)));
        ++out.count;
    }
    if (out.html.isEmpty())
        out.count = 0;
    return out;
}

// Flattens the status model's result into strings and flags that fillToolRow can set on labels and
// style properties directly. canStop is true when one of the offered actions has the id "stop".
TaskEvaluation evaluateTaskRow(const ChatTranscriptView::Item &item)
{
    const SubagentStatus::Result result = SubagentStatus::evaluate(ChatTranscriptView::subagentInputFor(item));
    TaskEvaluation out;
    out.title = SubagentStatus::shown(result.title);
    out.statusText = SubagentStatus::shown(result.statusText);
    out.indicator = QString::fromLatin1(SubagentStatus::indicatorToken(result.indicator));
    out.color = QString::fromLatin1(SubagentStatus::colorToken(result.color));
    out.shimmering = result.shimmering;
    out.chipVisible = result.chipVisible;
    out.chipText = result.chipText;
    out.chipTooltip = result.chipTooltip;
    out.muted = result.muted;
    out.unread = result.unread;
    out.canStop = std::any_of(result.actions.cbegin(), result.actions.cend(),
                              [](const SubagentStatus::Action &action) { return action.id == QLatin1String("stop"); });
    out.transcriptUnavailable = result.transcriptUnavailable;
    return out;
}

// Labels are filled again and again, and connections add up: without the disconnect, one click
// after three fills would call the handler three times. The disconnect drops every connection from
// this label's linkActivated to the view, not only the one made here.
void relinkLabel(QLabel *label, ChatTranscriptView *view, const std::function<void(const QString &)> &onLink)
{
    if (!label)
        return;
    QObject::disconnect(label, &QLabel::linkActivated, view, nullptr);
    QObject::connect(label, &QLabel::linkActivated, view, onLink);
}

} // namespace

// Shows HTML in the row's text preview in place of the terminal, cards and file list. The nested
// progress and the quote are left alone, so a caller that wants them gone hides them itself. The
// HTML goes in as given: text from a tool has to be escaped before it gets here.
void ChatTranscriptView::showToolPreview(QWidget *row, const QString &html)
{
    auto *preview = ensureToolPreview(row);
    if (!preview)
        return;
    for (const char *name : {"chatToolTerminal", "chatToolCards", "chatToolFiles"}) {
        if (QWidget *w = child<QWidget>(row, name))
            w->hide();
    }
    preview->show();
    applyBrowserTheme(preview);
    const BrandPalette p = BrandPalette::current();
    // A default style sheet applies only to HTML set after it, so this has to come before setHtml.
    // The colours are read on each call, so a changed palette shows at the next fill.
    preview->document()->setDefaultStyleSheet(
        QStringLiteral("body{margin:0;color:%1;background-color:transparent;font-size:12px;font-family:Consolas,"
                       "'IBM Plex Mono',monospace;}span.add{color:%2;}span.del{color:%3;}span.dim{color:%4;}"
                       "span.ln{color:%4;padding-right:8px;}span.file{color:%1;font-weight:500;}a{color:%5;"
                       "text-decoration:none;}")
            .arg(p.textBody.name(), p.success.name(), p.danger.name(), p.textSecondary.name(), p.accent.name()));
    // Both values go through one arg call, which replaces in a single pass, so a "%1" inside the
    // tool's own text is left as it is.
    preview->setHtml(QStringLiteral("<body style=\"color:%1;background-color:transparent;\">%2</body>")
                         .arg(p.textBody.name(), html));
    fitBrowser(preview);
}

// Prepares the row's file list and returns how many distinct paths it has, whether or not their
// links are laid out yet. A return of 0 leaves the label empty and hidden.
int ChatTranscriptView::renderFileList(QWidget *row, const QList<QString> &paths)
{
    auto *label = child<QLabel>(row, "chatToolFiles");
    if (!label)
        return 0;
    QStringList shown;
    QSet<QString> seen;
    for (const QString &path : paths) {
        // A path with a star is a search pattern, not a file that could be opened. Of repeated
        // paths the first keeps its place.
        if (path.contains(QLatin1Char('*')) || seen.contains(path))
            continue;
        seen.insert(path);
        shown << path;
    }
    if (shown.isEmpty()) {
        // Paths left waiting by an earlier fill are dropped too; otherwise a later opening would
        // fill in a list the row no longer has.
        row->setProperty("foldedFiles", QVariant());
        label->clear();
        label->hide();
        return 0;
    }
    label->show();
    // A long list starts folded and is laid out once opened: a run of reads
    // would otherwise lay out every name again for each read that joins it.
    row->setProperty("foldedFiles", shown);
    // fillToolRow opens the row by default at this same limit, so a row that starts open has its
    // links ready. With seven paths they wait in the row's property until fillFoldedFileList takes
    // them.
    if (shown.size() <= kOpenFileList)
        fillFoldedFileList(row);
    return int(shown.size());
}

// The files of a row in order of first appearance, each once. For a cluster the paths of each
// member are kept on the item beside the payload they came from, so when one call joins a long run
// only that one is parsed.
QList<QString> ChatTranscriptView::clusteredFilePaths(const Item &item)
{
    if (item.clusterPayloads.isEmpty())
        return ChatToolView::filePaths(item.payload);
    // Resizing first makes every index below valid and drops what was kept for members that are
    // gone. Entries that stay keep their paths.
    item.memberPaths.resize(item.clusterPayloads.size());
    QList<QString> out;
    QSet<QString> seen;
    for (qsizetype i = 0; i < item.clusterPayloads.size(); ++i) {
        const QJsonObject &member = item.clusterPayloads.at(i);
        auto &known = item.memberPaths[i];
        // A stored payload that differs from the member's means the result changed since, for
        // example when a running call finished. An empty one means nothing has been worked out
        // yet.
        if (known.first.isEmpty() || known.first != member)
            known = {member, ChatToolView::filePaths(member)};
        for (const QString &path : std::as_const(known.second)) {
            if (!seen.contains(path)) {
                seen.insert(path);
                out << path;
            }
        }
    }
    return out;
}

// Turns the waiting paths into links. The property is cleared as they are taken, so calling this
// again on the same row does nothing until renderFileList leaves a new list.
void ChatTranscriptView::fillFoldedFileList(QWidget *row)
{
    const QStringList paths = row->property("foldedFiles").toStringList();
    auto *label = child<QLabel>(row, "chatToolFiles");
    if (paths.isEmpty() || !label)
        return;
    row->setProperty("foldedFiles", QVariant());
    QString html;
    for (const QString &path : paths)
        html += QStringLiteral("<div>%1</div>").arg(fileLinkHtml(path, {}));
    label->setText(html);
    relinkLabel(label, this, [this](const QString &link) { emit citationClicked(QUrl(link)); });
}

// A row's change cards as the fill would make them, in a turn of their own
// after it: each card is the dearest part of an edit row. Returns where they
// went, or null when the row had none waiting.
QWidget *ChatTranscriptView::addLaterCards(QWidget *row, const Item &item)
{
    if (!row || !row->property("cardsLater").toBool())
        return nullptr;
    // Cleared before the cards are made, so a second call cannot add them twice. fillToolRow also
    // clears it on each refill, so a request from an earlier fill does not outlive its contents.
    row->setProperty("cardsLater", QVariant());
    auto *cards = child<QWidget>(row, "chatToolCards");
    if (!cards)
        return nullptr;
    for (const auto &[tool, one] : editPayloads(item))
        renderFileEdits(cards, tool, one, item);
    return cards;
}

// Brings a row up to date with its item and may run many times on the same widgets, so each part
// is set or reset on every pass. The header comes first, then one path for the body: running,
// denied, failed, or finished by family. Each path ends with setToolExpanded and then
// finishToolState.
void ChatTranscriptView::fillToolRow(QWidget *row, const Item &item)
{
    if (!row)
        return;
    using ChatToolView::Family;
    auto *verb = child<QLabel>(row, "chatToolVerb");
    auto *detail = child<QLabel>(row, "chatToolDetail");
    auto *dot = child<QWidget>(row, "chatSubagentDot");
    auto *status = child<QLabel>(row, "chatSubagentStatus");
    auto *chip = child<QLabel>(row, "chatSubagentChip");
    auto *cancel = child<QToolButton>(row, "chatToolCancel");
    auto *openChild = child<QToolButton>(row, "chatToolOpenChild");
    auto *terminal = child<QPlainTextEdit>(row, "chatToolTerminal");
    auto *preview = child<QTextBrowser>(row, "chatToolPreview");
    auto *cards = child<QWidget>(row, "chatToolCards");
    auto *files = child<QLabel>(row, "chatToolFiles");
    auto *nested = child<QLabel>(row, "chatToolNested");
    auto *quote = child<QLabel>(row, "chatSubagentQuote");

    const QString name = item.name.isEmpty() ? QStringLiteral("tool") : item.name;
    const QJsonObject &payload = item.payload;
    const QJsonObject args = ChatToolView::argsOf(payload);
    const QJsonObject data = payload.value(key("data")).toObject();
    // A call still running counts as ok, and so does a finished one whose payload has no ok field.
    // Only an explicit false makes the row a failure.
    const bool ok = item.done ? payload.value(key("ok")).toBool(true) : true;
    const QString errorMessage = payload.value(key("error_message")).toString();
    const QString headline = ChatToolView::objectLabel(name, payload, item.done);
    const QString path = ChatToolView::objectPath(payload);
    const QString childTask = ChatToolView::childTaskOf(payload);
    const QString childConversation = ChatToolView::childConversationOf(payload);
    const bool isTask = name.compare(QLatin1String("Task"), Qt::CaseInsensitive) == 0;
    const Family family = ChatToolView::familyOf(name);
    const QList<QJsonObject> payloads = item.clusterPayloads.isEmpty() ? QList<QJsonObject>{payload}
                                                                       : item.clusterPayloads;
    // The terminal is made only for families that can show one. The local pointer is replaced
    // because the lambdas below capture it by reference and have to see the new widget.
    if (!terminal && (family == Family::Shell || family == Family::Await || family == Family::Task))
        terminal = ensureToolTerminal(row);

    row->setProperty("childTaskId", childTask);
    row->setProperty("childConversationId", childConversation);

    const TaskEvaluation evaluation = evaluateTaskRow(item);
    if (isTask)
        row->setProperty("subagentCanStop", evaluation.canStop);
    if (cancel) {
        // The button reads the row's property, not the evaluation, which runs for other tools as
        // well. On a row where the property was never set it reads as false and the button stays
        // disabled.
        cancel->setEnabled(row->property("subagentCanStop").toBool());
        syncSubagentActions(row);
    }
    if (openChild)
        openChild->hide();
    if (dot) {
        dot->setVisible(isTask);
        dot->setProperty("state", isTask ? evaluation.indicator : QStringLiteral("idle"));
        dot->setProperty("muted", isTask && evaluation.muted);
        dot->setProperty("unread", isTask && evaluation.unread);
        // Style sheet rules that select on a dynamic property are not matched again when the
        // property changes, so the dot has to be repolished to take its new look.
        repolish(dot);
        // Removing the effect also deletes it, so a dot whose call no longer runs does not stay at
        // some half-faded step of its animation.
        if (!item.running && dot->graphicsEffect())
            dot->setGraphicsEffect(nullptr);
    }
    if (verb) {
        QString text = isTask ? evaluation.title : clusteredVerb(item);
        if (text.isEmpty())
            text = clusteredVerb(item);
        verb->setText(text);
        // On a Task row it is the status label that shimmers, so the verb stays still.
        verb->setProperty("shimmering", !isTask && item.running);
        const bool opens = isTask && !evaluation.transcriptUnavailable;
        verb->setCursor(opens ? Qt::PointingHandCursor : Qt::ArrowCursor);
        verb->setToolTip(opens ? tr("Open subagent transcript") : QString());
    }
    if (status) {
        status->setVisible(isTask);
        if (!isTask) {
            status->setProperty("shimmering", false);
        } else {
            status->setText(evaluation.statusText);
            status->setProperty("shimmering", evaluation.shimmering);
            status->setProperty("color", evaluation.color);
            repolish(status);
        }
        const qint64 duration = qint64(data.value(key("duration_ms")).toDouble());
        status->setToolTip(item.done && duration > 0 ? tr("%1 · %2 ms").arg(headline).arg(duration) : headline);
    }
    if (chip) {
        chip->setVisible(isTask && evaluation.chipVisible);
        chip->setText(evaluation.chipText);
        chip->setToolTip(evaluation.chipTooltip);
    }
    // Emptied on every fill. Only finalText shows it again, for a finished Task that left a
    // closing text.
    if (quote) {
        quote->hide();
        quote->clear();
    }

    // Detail line.
    if (detail) {
        // The row may have shown a file link before. The plain branches below set no handler, so
        // the old one is dropped here for all of them.
        QObject::disconnect(detail, &QLabel::linkActivated, this, nullptr);
        // Next to the verb whatever the detail's own direction: a Latin name
        // in a right-to-left row would otherwise go to the far side.
        detail->setAlignment((row->layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft)
                             | Qt::AlignAbsolute | Qt::AlignVCenter);
        detail->setVisible(!isTask);
        if (isTask) {
            detail->clear();
        } else if (item.done && !ok && (ChatToolView::wasDenied(payload) || ChatToolView::wasStopped(payload))) {
            // The verb says it was denied or stopped; the detail says what was.
            detail->setTextFormat(Qt::PlainText);
            detail->setText(headline);
            detail->setToolTip(headline);
        } else if (item.done && !ok) {
            const QString message = errorMessage.isEmpty() ? tr("failed") : errorMessage;
            // The format is set in each branch that writes text, because an earlier fill may have
            // left it on rich text, and a message containing "<" would then be read as markup.
            detail->setTextFormat(Qt::PlainText);
            detail->setText(ChatToolView::truncateOneLine(message, 80));
            detail->setToolTip(message.size() > 900 ? message.left(900) + QChar(0x2026) : message);
        } else if (payloads.size() > 1 && item.clusterPayloads.size() > 1) {
            // The number comes from the best source that has one: files with hits for a search,
            // then distinct paths, then the number of calls. Three searches that hit five files
            // read as 5; three calls that name no file read as 3.
            int n = 0;
            if (ChatToolView::isSearchTool(name))
                n = ChatToolView::searchHitFileCount(item.clusterPayloads);
            if (n < 1)
                n = int(clusteredFilePaths(item).size());
            if (n < 1)
                n = int(item.clusterPayloads.size());
            detail->setTextFormat(Qt::PlainText);
            detail->setText(tr("%n file(s)", nullptr, n));
            detail->setToolTip(QString());
        } else if (!path.isEmpty()
                   && (ChatToolView::isReadTool(name) || ChatToolView::isEditTool(name)
                       || ChatToolView::isDeleteTool(name))) {
            const ChatToolView::ReadSpan span =
                ChatToolView::isReadTool(name) ? ChatToolView::readSpanOf(payload) : ChatToolView::ReadSpan{};
            detail->setTextFormat(Qt::RichText);
            detail->setText(fileLinkHtml(path, span));
            detail->setToolTip(span.label().isEmpty() ? path : path + QLatin1Char(' ') + span.label());
            relinkLabel(detail, this, [this](const QString &link) { emit citationClicked(QUrl(link)); });
        } else {
            detail->setTextFormat(Qt::PlainText);
            // A waiting shell counts down to the end of its block time. Started at 10000 with a
            // block of 5000, it has 3000 ms left when the clock reads 12000. Without a start time
            // or a block time the headline is shown.
            const qint64 block = qint64(args.value(key("block_until_ms")).toDouble());
            if (!item.done && (ChatToolView::isShellTool(name) || ChatToolView::isAwaitTool(name)) && block > 0
                && item.startedAtMs > 0)
                detail->setText(formatWaitingUp(block + item.startedAtMs - nowMs()));
            else
                detail->setText(headline);
            detail->setToolTip(headline);
        }
    }

    // The cards of an earlier fill go; the edit list adds fresh ones.
    row->setProperty("cardsLater", QVariant());
    if (cards) {
        if (QLayout *layout = cards->layout()) {
            // Taking an entry out of the layout matters as much as deleting its widget:
            // renderFileEdits looks for cards by path in this layout and would reuse one about to
            // go. deleteLater keeps the card alive until control returns to the event loop, in
            // case one of its own signals led here.
            while (QLayoutItem *entry = layout->takeAt(0)) {
                if (QWidget *w = entry->widget())
                    w->deleteLater();
                delete entry;
            }
        }
    }

    const auto hideBody = [&] {
        for (QWidget *w : {static_cast<QWidget *>(terminal), static_cast<QWidget *>(preview), cards,
                           static_cast<QWidget *>(files), static_cast<QWidget *>(quote), static_cast<QWidget *>(nested)})
            if (w)
                w->hide();
    };
    // isHidden reports whether the part itself was hidden, while isVisible would also be false for
    // a part inside a collapsed body.
    const auto shown = [](QWidget *w) { return w && !w->isHidden(); };
    // A row the user opened or shut stays so through every fill; one they
    // left alone opens as its contents say.
    const auto opened = [&](bool byDefault) { return item.opened.value_or(byDefault); };
    // Despite the name, the nested progress and the quote are not touched, so a Task row can show
    // its progress, its shell output and its closing text together.
    const auto showTerminalOnly = [&] {
        if (!terminal)
            return;
        terminal->show();
        for (QWidget *w : {static_cast<QWidget *>(preview), cards, static_cast<QWidget *>(files)})
            if (w)
                w->hide();
    };
    const auto nestedProgress = [&] {
        if (!nested)
            return;
        const QJsonArray entries = payload.value(key("nested_progress")).toArray();
        const BrandPalette p = BrandPalette::current();
        QString html;
        // A bare status ("Working", "Thinking") tells of progress only while
        // nothing else does: as the last line of a running child.
        const auto bare = [](const QJsonObject &entry) {
            return entry.value(key("tool")).toString().isEmpty() && entry.value(key("path")).toString().isEmpty()
                && !entry.value(key("done")).toBool();
        };
        QJsonArray shownEntries;
        for (qsizetype k = 0; k < entries.size(); ++k) {
            const QJsonObject entry = entries.at(k).toObject();
            if (!bare(entry) || (item.running && k == entries.size() - 1))
                shownEntries.append(entry);
        }
        // Only the last twelve remaining entries are written: with 15 of them the loop starts at
        // index 3.
        for (qsizetype k = qMax<qsizetype>(0, shownEntries.size() - 12); k < shownEntries.size(); ++k) {
            const QJsonObject entry = shownEntries.at(k).toObject();
            const QString line = ChatTranscriptView::progressLine(entry);
            const QString tool = entry.value(key("tool")).toString();
            const QString entryPath = entry.value(key("path")).toString();
            if (line.isEmpty() && tool.isEmpty() && entryPath.isEmpty())
                continue;
            QString label = tool;
            QString more;
            // The file name wins over the line. Otherwise the tool name is taken off the front of
            // the line so it does not show twice: tool "Read" with the line "Read · main.cpp"
            // gives the label "Read" and "main.cpp" after it. With no tool, the whole line becomes
            // the label.
            if (!entryPath.isEmpty()) {
                more = ChatToolView::displayFileName(entryPath);
            } else if (!line.isEmpty()) {
                more = line;
                if (!tool.isEmpty() && line.startsWith(tool)) {
                    more = line.mid(tool.size()).trimmed();
                    if (more.startsWith(QChar(0x00b7)))
                        more = more.mid(1).trimmed();
                }
                if (label.isEmpty()) {
                    label = line;
                    more.clear();
                }
            }
            // Each line reads in the page's direction, whatever its first letter.
            html += QStringLiteral("<div dir=\"%3\" style=\"font-size:13px;line-height:1.6;white-space:nowrap;\">"
                                   "<span style=\"color:%1;\">%2</span>")
                        .arg(p.textSecondary.name(), ChatTranscriptView::escapeHtml(label),
                             nested->isRightToLeft() ? QStringLiteral("rtl") : QStringLiteral("ltr"));
            if (!more.isEmpty())
                html += QStringLiteral(" <span style=\"color:%1;\">%2</span>")
                            .arg(p.textMuted.name(), ChatTranscriptView::escapeHtml(ChatToolView::isolated(
                                                         ChatToolView::truncateOneLine(more, 72))));
            html += QStringLiteral("</div>");
        }
        if (html.isEmpty()) {
            nested->clear();
            nested->hide();
            return;
        }
        nested->setText(html);
        nested->show();
        relinkLabel(nested, this, [this](const QString &link) { emit citationClicked(QUrl(link)); });
        // The terminal is the shell output's to show or hide.
        for (QWidget *w : {static_cast<QWidget *>(preview), cards, static_cast<QWidget *>(files)})
            if (w)
                w->hide();
        setToolExpanded(row, opened(true), false);
    };
    // Worked out once, as both the running and the finished path need it, and only for a Task; for
    // other families the output is not gathered at all.
    const bool nestedShellBlank = family == Family::Task && nestedShellOutput(item).trimmed().isEmpty();
    const auto nestedShell = [&] {
        if (!terminal || nestedShellBlank)
            return;
        syncChildTerminal(terminal, item);
        showTerminalOnly();
    };
    const auto finalText = [&] {
        if (!quote)
            return;
        const QString text = data.value(key("final_text")).toString().trimmed();
        if (text.isEmpty())
            return;
        // Written as the answer is: markdown, rendered; cut between words, a
        // code span cut open closed again.
        const QStringList lines = text.split(QLatin1Char('\n'));
        QString shownText = lines.size() > 2 ? lines.mid(0, 2).join(QLatin1Char('\n')) : text;
        bool cut = lines.size() > 2;
        // The cut is at the last space up to index 216 if that lies beyond 120, else after 217
        // characters. A space at 200 keeps 200 characters; a long unbroken string is cut at 217
        // instead of shrinking to almost nothing.
        if (shownText.size() > 220) {
            const qsizetype space = shownText.lastIndexOf(QLatin1Char(' '), 216);
            shownText = shownText.left(space > 120 ? space : 217);
            cut = true;
        }
        if (cut) {
            // An odd number of backticks means the cut fell inside a code span. It is closed
            // before the ellipsis is added, so the ellipsis is not rendered as code.
            if (shownText.count(QLatin1Char('`')) % 2 == 1)
                shownText += QLatin1Char('`');
            shownText += QChar(0x2026);
        }
        quote->setTextFormat(Qt::RichText);
        quote->setText(markdownToHtml(shownText));
        quote->show();
    };

    if (!item.done) {
        bool expanded = false;
        if (family == Family::Task) {
            // A busy child refills its row on every event: only the parts
            // whose state changes are shown or hidden, since every toggle
            // lays the row out again.
            for (QWidget *w : {static_cast<QWidget *>(preview), cards, static_cast<QWidget *>(files),
                               static_cast<QWidget *>(quote)})
                if (w)
                    w->hide();
            if (terminal && nestedShellBlank)
                terminal->hide();
            nestedProgress();
            nestedShell();
            // The body may be collapsed: what counts is whether the parts are
            // meant to show, not whether they are on screen.
            expanded = shown(nested) || shown(terminal);
        } else if ((family == Family::Shell || family == Family::Await) && terminal) {
            hideBody();
            // The bare command line is written only into an empty terminal, so a refill during the
            // run does not wipe output that is already there.
            const QString command = args.value(key("command")).toString();
            // A row built again shows what it kept of the output so far.
            if (!item.shellOutput.isEmpty() && !terminal->property("shellOutputCut").isValid())
                showStreamedShell(terminal, item, QString());
            else if (terminal->toPlainText().isEmpty() && !command.trimmed().isEmpty())
                setToolTerminalText(terminal, ChatToolTerminal::commandPrefix(command));
            if (!terminal->toPlainText().trimmed().isEmpty()) {
                showTerminalOnly();
                fitTerminal(terminal);
                expanded = true;
            }
        }
        if (!expanded)
            hideBody();
        // The user's choice can shut a body that has something in it but cannot open an empty one.
        // finishToolState still gets the plain value, so a row they shut can be opened again.
        setToolExpanded(row, expanded && opened(true), false);
        finishToolState(row, QStringLiteral("run"), expanded, true);
        return;
    }

    // Has to come before the failure path below, which would otherwise show a refusal by the user
    // as an error with its message. The header already tells what was denied, so there is no body.
    if (!ok && !isTask && ChatToolView::wasDenied(payload)) {
        hideBody();
        setToolExpanded(row, false, false);
        finishToolState(row, QStringLiteral("done"), false, false);
        return;
    }
    // A stopped call keeps what it had done, as a finished one does.
    if (!ok && !ChatToolView::wasStopped(payload)) {
        // showToolPreview does not hide the nested progress, so lines left from the run would stay
        // above the error.
        if (nested)
            nested->hide();
        QString message = errorMessage.isEmpty() ? tr("failed") : errorMessage;
        if (message.size() > 900)
            message = message.left(900) + QLatin1Char('\n') + QChar(0x2026);
        showToolPreview(row, QStringLiteral("<span class=\"del\">%1</span>").arg(ChatTranscriptView::escapeHtml(message)));
        setToolExpanded(row, opened(true), false);
        finishToolState(row, QStringLiteral("err"), true, false);
        return;
    }

    hideBody();
    // handled says the family found something to show; without it the row shrinks to its header.
    // expanded is only the default, which a choice of the user's overrides at the end.
    bool handled = false;
    bool expandable = false;
    bool expanded = false;
    switch (family) {
    case Family::Explore: {
        const QList<QString> paths = clusteredFilePaths(item);
        if (paths.size() >= 2) {
            // The count can be lower than the number of paths, since renderFileList skips
            // patterns, so the default goes by what is really listed.
            const int n = renderFileList(row, paths);
            if (n >= 1) {
                handled = expandable = true;
                expanded = n <= kOpenFileList;
            }
        }
        break;
    }
    case Family::Search: {
        QList<ChatToolView::Hit> hits;
        QSet<QString> seen;
        for (const QJsonObject &one : payloads) {
            for (const ChatToolView::Hit &hit : ChatToolView::searchHits(one, kHitLimit)) {
                if (hits.size() >= kHitLimit)
                    break;
                // Overlapping searches in a cluster often find the same line. Path, line and text
                // together name a hit, so two matches on different lines of one file both stay.
                const QString hitKey = hit.path + QLatin1Char(':') + QString::number(hit.line) + QLatin1Char('|')
                    + hit.text;
                if (seen.contains(hitKey))
                    continue;
                seen.insert(hitKey);
                hits.append(hit);
            }
        }
        const HitList list = hitListHtml(hits);
        if (!list.html.isEmpty()) {
            showToolPreview(row, list.html);
            handled = expandable = list.count >= 1;
            // Up to eight hits open by themselves; nine to twelve start folded.
            expanded = list.count <= 8;
        } else {
            // Without hits to print, the row falls back to the files its calls name.
            const int n = renderFileList(row, clusteredFilePaths(item));
            if (n >= 1) {
                handled = expandable = true;
                expanded = n <= kOpenFileList;
            }
        }
        break;
    }
    case Family::Shell:
    case Family::Await:
        if (terminal) {
            QString output = data.value(key("stdout")).toString();
            const QString stderrText = data.value(key("stderr")).toString();
            if (!stderrText.isEmpty()) {
                if (!output.isEmpty())
                    output += QLatin1Char('\n');
                output += stderrText;
            }
            const QString command = args.value(key("command")).toString();
            // Measured as the row shows the command, to weigh against what it shows.
            const QString full = command.isEmpty()
                                     ? output
                                     : QStringLiteral("$ ") + ChatToolTerminal::shownCommand(command) + QLatin1Char('\n') + output;
            // The terminal may hold more than the final result carries. If the result would show
            // 40 characters and 100 are on screen, the streamed text stays; a truncated or stopped
            // call replaces it regardless.
            const QString current = terminal->toPlainText();
            // Output cut for the model (head, the count left out, tail) is
            // what the row shows, with where the whole log is, in place of
            // the part of it that streamed in.
            const bool cut = data.value(key("stdout_truncated")).toBool() || data.value(key("output_truncated")).toBool();
            // A stopped row shows what it kept, not the line the stop cut.
            if (cut || ChatToolView::wasStopped(payload)
                || !(full.size() < current.size() && !current.trimmed().isEmpty())) {
                QString shown = ChatToolTerminal::commandPrefix(command) + output;
                const QString log = data.value(key("output_file_path")).toString();
                if (cut && !log.isEmpty())
                    shown += ChatToolTerminal::noteLine(tr("Full output: %1").arg(log));
                // A result with neither command nor output does not blank the terminal. The
                // property is cleared along with the new text, because the running path takes it
                // as a sign that streamed output is already in place.
                if (!full.trimmed().isEmpty()) {
                    setToolTerminalText(terminal, shown);
                    terminal->setProperty("shellOutputCut", QVariant());
                }
            }
            if (!terminal->toPlainText().trimmed().isEmpty()) {
                showTerminalOnly();
                fitTerminal(terminal);
                handled = expandable = expanded = true;
            }
        }
        break;
    case Family::Edit:
    case Family::Delete: {
        // Both ways have to reach the same total, because it decides whether the row opens and can
        // be folded. Without a cards area the total stays 0 and the row shows its header only.
        int total = 0;
        if (m_cardsLater && cards) {
            // Counted now so the row takes its final state; made next turn.
            for (const auto &[tool, one] : editPayloads(item))
                total += int(fileEditsOf(tool, one).size());
            row->setProperty("cardsLater", total > 0);
        } else {
            for (const auto &[tool, one] : editPayloads(item))
                total += renderFileEdits(cards, tool, one, item);
        }
        if (cards)
            cards->setVisible(total > 0);
        if (total > 0)
            handled = expandable = expanded = true;
        break;
    }
    case Family::Task:
        // hideBody has run just before, so whatever is shown after these three calls was put there
        // by this fill. Each of them leaves its part hidden when it has nothing to say.
        nestedProgress();
        nestedShell();
        finalText();
        if (shown(nested) || shown(terminal) || shown(quote))
            handled = expandable = expanded = true;
        break;
    case Family::Fetch: {
        QString text;
        // The fields are tried in this order and the first with any text wins, so a short snippet
        // is preferred to the whole page.
        for (const char *name2 : {"snippet", "markdown", "content", "text"}) {
            text = data.value(key(name2)).toString().trimmed();
            if (!text.isEmpty())
                break;
        }
        if (!text.isEmpty()) {
            showToolPreview(row, ChatTranscriptView::escapeHtml(ChatToolView::truncateOneLine(text, 280)));
            handled = expandable = expanded = true;
        }
        break;
    }
    default:
        break;
    }
    const QString state = family == Family::Task ? QStringLiteral("ok") : QStringLiteral("done");
    if (!handled) {
        hideBody();
        if (quote)
            quote->clear();
        setToolExpanded(row, false, false);
        finishToolState(row, state, false, false);
        return;
    }
    setToolExpanded(row, expandable ? opened(expanded) : expanded, false);
    finishToolState(row, state, expandable, false);
}

// The last step of each path through fillToolRow. The state and running properties are set before
// the repolish so that style rules see the new values, and the chevron is synced last, once the
// row knows whether it can be expanded.
void ChatTranscriptView::finishToolState(QWidget *row, const QString &state, bool expandable, bool running)
{
    row->setProperty("state", state);
    row->setProperty("running", running);
    repolish(row);
    if (running)
        startBusyMotion();
    row->setProperty("expandable", expandable);
    row->setCursor(expandable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    syncGlassChevron(row);
}
