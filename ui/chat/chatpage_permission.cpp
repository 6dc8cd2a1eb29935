// The inline permission card: every kind of ask the permission engine puts to
// the user, answered on the page instead of in a dialog.

#include "core/chat/agentmodestore.h"
#include "core/permissions/permissionengine.h"
#include "core/prefs/commandcoverage.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"
#include "ui/chat/chatpage.h"
#include "ui/chat/permissionaskcontroller.h"
#include "ui/transcript/chattoolviewmodel.h"
#include "ui/transcript/chattranscriptview.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCursor>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

namespace {

// Text from the ask, shown with its control and direction-override characters written out.
QString text(const QJsonObject &object, const char *key)
{
    // A missing key or a value that isn't a string gives an empty string, so callers test for
    // emptiness instead of presence. The result is for display only; anything compared with or
    // handed back to the engine verbatim must be read from the object directly.
    return PermissionAskController::visibleText(object.value(QLatin1String(key)).toString());
}

// From the context, and when empty from the tool call's arguments (or the reverse).
QString contextFirst(const PermissionAsk &ask, const char *key)
{
    // The context wins because the arguments are only looked at when it has nothing under the key;
    // both places give display text.
    const QString value = text(ask.context, key);
    return value.isEmpty() ? text(ask.context.value(QStringLiteral("arguments")).toObject(), key) : value;
}

// The command the tool runs, as the registry named it; a call whose tool
// runs none has an empty one there, whatever its arguments hold.
QString shownCommand(const PermissionAsk &ask)
{
    // The test is for the key, not for a value. A context of {"command": ""} with arguments of
    // {"command": "ls"} gives an empty string here, where contextFirst would have given "ls".
    if (ask.context.contains(QStringLiteral("command")))
        return text(ask.context, "command");
    return contextFirst(ask, "command");
}

// The same command as it runs, nothing written out: what a grant is made of.
QString commandAsRun(const PermissionAsk &ask)
{
    const auto raw = [](const QJsonObject &object) { return object.value(QStringLiteral("command")).toString(); };
    // Follows the same key rule as shownCommand, so that the grant and the card speak of the same
    // command. Only the escaping differs: names taken from the displayed text could differ from
    // what the shell is given.
    if (ask.context.contains(QStringLiteral("command")))
        return raw(ask.context);
    const QString value = raw(ask.context);
    return value.isEmpty() ? raw(ask.context.value(QStringLiteral("arguments")).toObject()) : value;
}

// The reverse order of contextFirst: the call's own wording is preferred, and the context fills in
// when the call has none. The mode switch card uses it for the explanation.
QString argsFirst(const PermissionAsk &ask, const char *key)
{
    const QString value = text(ask.context.value(QStringLiteral("arguments")).toObject(), key);
    return value.isEmpty() ? text(ask.context, key) : value;
}

bool isAskQuestion(const PermissionAsk &ask)
{
    return ask.permission == QLatin1String("agent.ask_question");
}

bool isModeSwitch(const PermissionAsk &ask)
{
    // Either sign is enough, so a SwitchMode call gets the mode card even when its permission has
    // another name.
    return ask.permission == QLatin1String("agent.switch_mode") || ask.tool == QLatin1String("SwitchMode");
}

bool isPlanConfirm(const PermissionAsk &ask)
{
    // The tool name alone doesn't decide here: CreatePlan counts only together with the
    // plan_confirm interaction, while the permission name is enough by itself.
    return ask.permission == QLatin1String("agent.plan_confirm")
           || (ask.tool == QLatin1String("CreatePlan") && text(ask.context, "interaction") == QLatin1String("plan_confirm"));
}

bool isMcpAuth(const PermissionAsk &ask)
{
    return text(ask.context, "interaction") == QLatin1String("mcp_auth") || ask.tool == QLatin1String("McpAuth");
}

// The first word of the trimmed command, at most 80 characters. A word with a
// wildcard would become a pattern ("*" covers every command), so the model's
// command can name none.
// A long value is cut for the card, and the card says by how much.
QString shownPart(const QString &value, qsizetype limit)
{
    // Sizes and limits count UTF-16 units, not visible characters. With a limit of 500, a value of
    // 620 units shows its first 500 and reports 120 more.
    if (value.size() <= limit)
        return value;
    qsizetype cut = limit;
    // A cut between the two halves of a surrogate pair would leave a broken character at the end.
    // Stepping back one unit drops the whole pair, and the reported count grows by one: 121
    // instead of 120 in a 620-unit value.
    if (value.at(cut - 1).isHighSurrogate())
        --cut;
    return ChatPage::tr("%1… (%n more characters)", nullptr, int(value.size() - cut)).arg(value.left(cut));
}

// The variables and standard input the command runs with, as the engine
// took them from the call: they change what the command does, so the user
// sees them before answering.
void addCommandExtras(const PermissionAsk &ask, const std::function<void(const QString &)> &add)
{
    // Both limits apply to the raw value before visibleText writes characters out, so the
    // displayed text can be longer than the limit.
    constexpr qsizetype kValueChars = 500;
    constexpr qsizetype kInputChars = 2000;
    // The extras are read from the context itself, not from its arguments object.
    // resolvePermission reads them from the same place when it makes a grant, so the two have to
    // stay in step.
    const CommandExtras extras = CommandExtras::fromArguments(ask.context);
    if (!extras.environment.isEmpty()) {
        add(ChatPage::tr("Environment:"));
        for (const auto &variable : extras.environment)
            add(PermissionAskController::visibleText(variable.first + QLatin1Char('=')
                                                     + shownPart(variable.second, kValueChars)));
    }
    if (!extras.standardInput.isEmpty()) {
        add(ChatPage::tr("Standard input:"));
        add(PermissionAskController::visibleText(shownPart(extras.standardInput, kInputChars)));
    }
}

// The reasons the engine's own review gives, in English like the card titles
// it names: shown in the page's language.
const char *const kEngineReasons[] = {
    QT_TRANSLATE_NOOP("ChatPage", "Auto-review: shell command requires approval before running."),
    QT_TRANSLATE_NOOP("ChatPage", "Auto-review: network access requires approval before running."),
    QT_TRANSLATE_NOOP("ChatPage", "Auto-review blocked this command."),
    QT_TRANSLATE_NOOP("ChatPage", "The command asks for required_permissions \"all\": to run outside the workspace "
                                  "folders and without the command review."),
    QT_TRANSLATE_NOOP("ChatPage", "The command asks for required_permissions \"full_network\": to run with network "
                                  "access."),
    QT_TRANSLATE_NOOP("ChatPage", "Command is outside the configured allowlist."),
    QT_TRANSLATE_NOOP("ChatPage", "Command matched a denied dangerous pattern."),
    QT_TRANSLATE_NOOP("ChatPage", "Command appears to need network access. Pass required_permissions:[\"full_network\"] "
                                  "or [\"all\"], or lower Shell sandbox / allow network."),
};

// Words from outside the page (the model's, a rule's) keep their own order
// line by line: in a right-to-left card an English sentence's full stop
// would otherwise land at the line's start.
QString outsideText(const QString &text)
{
    // Empty lines survive the split, so joining afterwards keeps the line count and the blank
    // lines of the original.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = ChatToolView::isolated(line);
    return lines.join(QLatin1Char('\n'));
}

QString shownReason(const QString &reason)
{
    // The match is on the whole English string. A reason that differs by a single character from
    // the table falls through to outsideText and is shown untranslated, so a rewording in the
    // engine needs the same change in the table.
    for (const char *known : kEngineReasons) {
        if (reason == QLatin1String(known))
            return ChatPage::tr(known);
    }
    return outsideText(reason);
}

QString callOf(const PermissionAsk &ask)
{
    // Links an ask to its row in the transcript. It is empty when the context names no call.
    return ask.context.value(QStringLiteral("tool_call_id")).toString();
}

} // namespace

// Lists the waiting asks in order of arrival. The ask on the card is held in m_activeAskId and
// isn't among them.
QStringList ChatPage::queuedAskIds() const
{
    QStringList ids;
    for (const PermissionAsk &ask : m_queuedAsks)
        ids << ask.id;
    return ids;
}

// Shows the ask at once when the card is free and queues it otherwise. It returns true on each
// path, including the one for an ask without an id, which is dropped because an empty
// m_activeAskId means that no ask is active.
bool ChatPage::presentPermissionAsk(const PermissionAsk &ask)
{
    if (ask.id.isEmpty())
        return true;
    // Marked before the queue is considered, so a call whose ask has to wait is also shown as
    // awaiting approval. The mark is removed in clearPermissionCard for the active ask and in
    // onAskResolvedElsewhere for a queued one.
    m_transcript->setAwaitingApproval(callOf(ask), true);
    // Another ask on the card waits its turn: replacing it would leave its
    // tool call waiting with nothing on screen.
    if (!m_activeAskId.isEmpty() && m_activeAskId != ask.id) {
        // An ask already in the queue keeps its place and its first content; a second delivery of
        // the same id is ignored.
        const bool known = std::any_of(m_queuedAsks.cbegin(), m_queuedAsks.cend(),
                                       [&ask](const PermissionAsk &queued) { return queued.id == ask.id; });
        if (!known)
            m_queuedAsks.append(ask);
        return true;
    }
    // An ask with the id already on the card also gets here and refills it, which resets the
    // chosen options of a question. The id and the ask are set together and must be in place
    // before fillPermissionCard, which reads m_pendingAsk.
    m_activeAskId = ask.id;
    m_pendingAsk = ask;
    // Needed for asks of other kinds too, since they never reach rebuildAskQuestionUi and would
    // otherwise keep the previous question's options.
    clearAskQuestionUi();
    if (isAskQuestion(ask))
        rebuildAskQuestionUi(ask.context.value(QStringLiteral("questions")).toArray());
    fillPermissionCard();
    m_permissionCard->show();
    // The poll rests while an ask is on the card; clearPermissionCard starts it again.
    m_taskPollTimer->stop();
    // The turn's status line says it waits, not what it waited for.
    showWorkingStatus();
    return true;
}

// Turns m_pendingAsk into the text lines and the three button labels. The branches only choose
// words, and the widgets are updated together at the end, so a new kind of ask needs a branch here
// and, if it can be remembered, a matching one in resolvePermission.
void ChatPage::fillPermissionCard()
{
    // A dynamic call asks as the tool it runs, with that tool's arguments.
    PermissionAsk ask = m_pendingAsk;
    const ChatToolView::ShownCall shown =
        ChatToolView::shownCall(ask.tool, {{QStringLiteral("arguments"), ask.context.value(QStringLiteral("arguments"))}});
    // Only the local copy is rewritten; m_pendingAsk keeps the tool name and arguments it arrived
    // with.
    if (shown.name != ask.tool) {
        ask.tool = shown.name;
        ask.context.insert(QStringLiteral("arguments"), shown.payload.value(QStringLiteral("arguments")));
    }
    QStringList lines;
    // Empty lines are skipped, so optional fields can be passed in without a check of their own
    // and leave no gap on the card.
    auto add = [&lines](const QString &line) {
        if (!line.isEmpty())
            lines << line;
    };
    // Defaults for branches that don't set their own labels. An empty "always" hides the third
    // button, so a branch offers a lasting answer only by filling it in.
    QString primary = tr("Allow");
    QString deny = tr("Deny");
    QString always;
    QString alwaysTip;
    // The engine names its cards in English, the source text of the page's
    // own strings: shown in the page's language. A question's title is the
    // model's words and stays as written.
    QString title = text(ask.context, "title");
    // The title itself is the lookup key. A title with no translation comes back unchanged, so an
    // unknown one is still shown.
    if (!isAskQuestion(ask) && !title.isEmpty())
        title = tr(title.toUtf8().constData());
    const QString interaction = text(ask.context, "interaction");

    // The first matching branch wins, so the order matters: an ask with a non-empty command takes
    // the shell card before the network, file and push tests are tried.
    if (isAskQuestion(ask)) {
        add(title.isEmpty() ? tr("Agent needs your input") : title);
        primary = tr("Submit answers");
        deny = tr("Skip");
    } else if (isModeSwitch(ask)) {
        const QString target = contextFirst(ask, "target_mode_id");
        QString current = AgentModeStore::instance()->mode(m_conversationId);
        // A conversation with no stored mode is shown as being in agent mode.
        if (current.isEmpty())
            current = QStringLiteral("agent");
        add(tr("Accept mode switch?"));
        // Both values go in through one arg call, which replaces the placeholders in a single
        // pass; a "%2" inside a mode name is left as text.
        add(tr("From: %1 → To: %2").arg(current, target.isEmpty() ? tr("(unknown)") : target));
        add(argsFirst(ask, "explanation"));
        primary = target.isEmpty() ? tr("Accept") : tr("Accept · %1").arg(target);
        deny = tr("Reject");
        always = tr("Always allow mode switches");
        alwaysTip = tr("Sets auto_approve_mode_transitions for future switches");
    } else if (isPlanConfirm(ask)) {
        const QString path = contextFirst(ask, "path");
        QString name = text(ask.context, "name");
        // Without a name the file name stands in, minus its last suffix only:
        // "plans/login.plan.md" gives "login.plan".
        if (name.isEmpty() && !path.isEmpty())
            name = QFileInfo(path).completeBaseName();
        add(tr("Build this plan?"));
        if (!name.isEmpty())
            add(tr("Plan: %1").arg(name));
        add(path);
        add(tr("Accept switches to Agent mode and implements the plan. Reject keeps Plan mode."));
        primary = tr("Build");
        deny = tr("Reject");
        // Filling the card has this effect outside the card: the plan strip is armed and the plan
        // panel refreshed. resolvePermission disarms and hides the strip when the plan is
        // accepted.
        m_planStripArmed = true;
        refreshPlanPanel();
    } else {
        const QString command = shownCommand(ask);
        const QString reason = text(ask.context, "smart_mode_block_reason");
        const QString description = contextFirst(ask, "description");
        const QString mcpTool = text(ask.context, "mcp_tool");
        if (isMcpAuth(ask)) {
            // Three places are tried in turn, the context's namespace, its server and the
            // arguments' namespace. If all are empty, the server line is left out.
            QString server = text(ask.context, "namespace");
            if (server.isEmpty())
                server = text(ask.context, "server");
            if (server.isEmpty())
                server = text(ask.context.value(QStringLiteral("arguments")).toObject(), "namespace");
            QString message = text(ask.context, "message");
            if (message.isEmpty())
                message = text(ask.context, "error");
            add(title.isEmpty() ? tr("MCP authentication required") : title);
            if (!server.isEmpty())
                add(tr("Server: %1%2").arg(server, mcpTool.isEmpty() ? QString() : QStringLiteral(" · ") + mcpTool));
            add(message.isEmpty() ? tr("Open Settings → MCP to set credentials, then Retry.") : message);
            primary = tr("Retry");
            deny = tr("Skip");
            // The third button isn't a lasting permission on this card, which is why
            // resolvePermission keeps authentication asks out of its network grant.
            always = tr("Open MCP settings");
            alwaysTip = tr("Configure MCP server credentials, then click Retry");
        } else if (!command.isEmpty()
                   || (!reason.isEmpty()
                       && (interaction == QLatin1String("smart_mode") || ask.permission == QLatin1String("terminal.execute")
                           || ask.tool == QLatin1String("Shell")))) {
            add(title.isEmpty() ? tr("Shell needs approval") : title);
            // A reason can bring an ask here without a command, but only beside a sign of the
            // shell: the interaction, the permission or the tool name. A reason on another kind of
            // ask doesn't turn it into a shell card.
            add(shownReason(reason));
            if (!description.isEmpty())
                add(tr("Description: %1").arg(outsideText(description)));
            if (!command.isEmpty()) {
                add(tr("Command:"));
                add(command);
                const QString folder = text(ask.context, "working_directory");
                add(folder.isEmpty() ? tr("Folder: the shell's current folder") : tr("Folder: %1").arg(folder));
                addCommandExtras(ask, add);
                // A grant names the program and its subcommand, segment by
                // segment; a command it cannot name that way gets none.
                const QStringList prefixes = PermissionAskController::grantShownAs(commandAsRun(ask));
                if (!prefixes.isEmpty()) {
                    always = tr("Always Allow");
                    // A grant made beside variables or input holds only with the same ones.
                    const bool extras = !CommandExtras::fromArguments(ask.context).isEmpty();
                    // Several names are granted each on its own, not only together.
                    if (prefixes.size() > 1)
                        alwaysTip = (extras ? tr("Always Allow: each of %1 runs without asking with these variables "
                                                 "and input, with any arguments, in any folder, until Vorlex quits")
                                            : tr("Always Allow: each of %1 runs without asking, with any arguments, "
                                                 "in any folder, until Vorlex quits"))
                                        .arg(prefixes.join(QStringLiteral(", ")));
                    else
                        alwaysTip = (extras ? tr("Always Allow: %1 runs without asking with these variables and input, "
                                                 "with any arguments, in any folder, until Vorlex quits")
                                            : tr("Always Allow: %1 runs without asking, with any arguments, in any "
                                                 "folder, until Vorlex quits"))
                                        .arg(prefixes.join(QStringLiteral(", ")));
                    // The terms are also printed on the card, so the user can read how far the
                    // grant reaches without hovering over the button.
                    add(alwaysTip);
                }
            } else if (ask.context.contains(QStringLiteral("command"))) {
                // A tool that feeds a running shell or drives the desktop has
                // no command of its own: its input is what runs.
                add(tr("Tool: %1").arg(ask.tool.isEmpty() ? QStringLiteral("tool") : ask.tool));
                // The arguments are shown as compact JSON, cut at 2000 units before characters are
                // written out. An empty object adds no line.
                const QJsonObject arguments = ask.context.value(QStringLiteral("arguments")).toObject();
                if (!arguments.isEmpty())
                    add(PermissionAskController::visibleText(
                        shownPart(QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)), 2000)));
            }
        } else if (interaction == QLatin1String("network") || ask.permission == QLatin1String("network.access")) {
            add(title.isEmpty() ? tr("Network access") : title);
            // Remembers the line count after the title so that the branch can tell whether a
            // detail was added. With one title line and no URL, search, namespace or description
            // the count is still 1, and the tool is named instead.
            const int before = int(lines.size());
            const QString url = contextFirst(ask, "url");
            const QString search = contextFirst(ask, "search_term");
            const QString space = contextFirst(ask, "namespace");
            if (!url.isEmpty())
                add(tr("URL: %1").arg(url));
            if (!search.isEmpty())
                add(tr("Search: %1").arg(search));
            if (!space.isEmpty())
                add(tr("MCP: %1%2").arg(space, mcpTool.isEmpty() ? QString() : QStringLiteral(" · ") + mcpTool));
            add(description);
            if (lines.size() == before)
                add(tr("Tool: %1").arg(ask.tool.isEmpty() ? QStringLiteral("network") : ask.tool));
            // The promise made here is kept by the conversation scope that resolvePermission puts
            // into the payload for network.access.
            always = tr("Always allow network");
            alwaysTip = tr("Allows network access in this conversation until Vorlex quits");
        } else if (interaction == QLatin1String("fs_write_git") || ask.permission == QLatin1String("fs.write_git")) {
            // Tested before the plain write branch, so an ask with the interaction "fs_write" and
            // the permission "fs.write_git" still gets the .git card.
            add(tr("Write inside .git?"));
            add(contextFirst(ask, "path"));
            add(tr("git runs programs that its config and hooks name."));
            add(tr("Tool: %1").arg(ask.tool.isEmpty() ? QStringLiteral("file") : ask.tool));
            primary = tr("Allow write");
        } else if (interaction == QLatin1String("fs_write") || interaction == QLatin1String("fs_delete")
                   || ask.permission == QLatin1String("fs.write") || ask.permission == QLatin1String("fs.delete")) {
            // Either sign of a deletion is enough. An ask with the interaction "fs_write" and the
            // permission "fs.delete" is worded as a deletion, the graver of the two.
            const bool remove =
                interaction == QLatin1String("fs_delete") || ask.permission == QLatin1String("fs.delete");
            add(remove ? tr("Delete file?") : tr("Write file?"));
            add(contextFirst(ask, "path"));
            add(tr("Tool: %1").arg(ask.tool.isEmpty() ? QStringLiteral("file") : ask.tool));
            primary = remove ? tr("Delete") : tr("Allow write");
        } else if (interaction == QLatin1String("git_push") || ask.permission == QLatin1String("git.push")) {
            const QString remote = contextFirst(ask, "remote");
            const QString branch = contextFirst(ask, "branch");
            add(tr("Git push?"));
            // One known half is enough for the line: a branch "main" without a remote shows
            // "Remote: origin · Branch: main". With neither, the line is left out.
            if (!remote.isEmpty() || !branch.isEmpty())
                add(tr("Remote: %1 · Branch: %2")
                        .arg(remote.isEmpty() ? QStringLiteral("origin") : remote,
                             branch.isEmpty() ? QStringLiteral("(current)") : branch));
            primary = tr("Push");
        } else {
            // The fallback for permissions without a card of their own. It leaves "always" empty,
            // so there is no third button.
            add(tr("Permission required: %1\nTool: %2\nAllow for this session?")
                    .arg(ask.permission, ask.tool.isEmpty() ? QStringLiteral("tool") : ask.tool));
        }
    }

    m_permissionTitle->setText(lines.join(QLatin1Char('\n')));
    m_askQuestionHost->setVisible(isAskQuestion(ask));
    m_permissionAllowButton->setText(primary);
    m_permissionDenyButton->setText(deny);
    m_permissionAlwaysButton->setText(always);
    m_permissionAlwaysButton->setToolTip(alwaysTip);
    m_permissionAlwaysButton->setVisible(!always.isEmpty());
}

// Builds one block per question, each with its own button group. The groups are kept in question
// order for collectAskAnswers, while the blocks belong to the layout that clearAskQuestionUi
// empties.
void ChatPage::rebuildAskQuestionUi(const QJsonArray &questions)
{
    clearAskQuestionUi();
    for (int i = 0; i < questions.size(); ++i) {
        const QJsonObject question = questions.at(i).toObject();
        auto *block = new QWidget(m_askQuestionHost);
        block->setObjectName(QStringLiteral("askQuestionBlock"));
        auto *blockLayout = new QVBoxLayout(block);
        blockLayout->setContentsMargins(0, 0, 0, 0);
        blockLayout->setSpacing(4);
        // The prompt is filled in last, so a percent sign in the model's words isn't taken for a
        // placeholder. Plain text format below keeps markup in it from being rendered.
        auto *prompt = new QLabel(QStringLiteral("%1. %2").arg(i + 1).arg(text(question, "prompt")), block);
        prompt->setObjectName(QStringLiteral("askQuestionPrompt"));
        prompt->setWordWrap(true);
        prompt->setTextFormat(Qt::PlainText);
        blockLayout->addWidget(prompt);
        // Each radio button sits in its own row widget, and Qt's automatic exclusivity works only
        // among siblings. Without the group, several options of one question could be checked at
        // once.
        auto *group = new QButtonGroup(block);
        group->setExclusive(true);
        m_askQuestionGroups.append(group);
        const QJsonArray options = question.value(QStringLiteral("options")).toArray();
        for (int j = 0; j < options.size(); ++j) {
            const QJsonObject option = options.at(j).toObject();
            auto *row = new QWidget(block);
            row->setObjectName(QStringLiteral("askQuestionOptionRow"));
            row->setAttribute(Qt::WA_Hover);
            row->setCursor(Qt::PointingHandCursor);
            auto *rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(4, 2, 4, 2);
            rowLayout->setSpacing(8);
            // Options are lettered by position: index 0 is A and index 2 is C. The letter is only
            // a label; the answer carries the option's id.
            auto *radio = new QRadioButton(
                QStringLiteral("%1  %2").arg(QChar(QLatin1Char('A').unicode() + j), text(option, "label")), row);
            radio->setObjectName(QStringLiteral("askQuestionOption"));
            radio->setCursor(Qt::PointingHandCursor);
            // The ids are stored as they came, not through visibleText, because they go back to
            // the engine and have to match what it sent.
            radio->setProperty("optionId", option.value(QLatin1String("id")).toString());
            radio->setProperty("questionId", question.value(QLatin1String("id")).toString());
            rowLayout->addWidget(radio, 1);
            group->addButton(radio, j);
            // The first option starts out checked, so submitting untouched answers sends the first
            // option of each question that has any.
            if (j == 0)
                radio->setChecked(true);
            blockLayout->addWidget(row);
        }
        m_askQuestionLayout->addWidget(block);
    }
}

QJsonObject ChatPage::collectAskAnswers() const
{
    QJsonArray answers;
    for (QButtonGroup *group : m_askQuestionGroups) {
        // A question without options has no checked button and is left out of the answers.
        QAbstractButton *checked = group->checkedButton();
        if (!checked)
            continue;
        // The selection is an array although one option can be chosen. Choosing option b of
        // question q1 gives {"id": "q1", "selected_option_ids": ["b"]}.
        answers.append(QJsonObject{
            {QStringLiteral("id"), checked->property("questionId").toString()},
            {QStringLiteral("selected_option_ids"), QJsonArray{checked->property("optionId").toString()}}});
    }
    return QJsonObject{{QStringLiteral("answers"), answers}};
}

void ChatPage::clearAskQuestionUi()
{
    // The groups are children of their blocks. Deleting them first removes them from their
    // parents, so the later deletion of a block doesn't touch them again.
    qDeleteAll(m_askQuestionGroups);
    m_askQuestionGroups.clear();
    while (QLayoutItem *item = m_askQuestionLayout->takeAt(0)) {
        // takeAt hands over the layout item but not the widget in it, so both need deleting. The
        // widget waits for the event loop, which keeps it alive through any event of its own still
        // being handled.
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
}

// Answers the active ask. Lasting grants are made first, the engine's call is put off to the event
// loop, and then the card is cleared and the next ask shown.
void ChatPage::resolvePermission(bool allow, bool always)
{
    // With no active ask there is nothing to answer, so only the card is tidied up and the engine
    // isn't called.
    if (m_activeAskId.isEmpty()) {
        clearPermissionCard();
        return;
    }
    // A copy, because clearPermissionCard resets m_pendingAsk while the ask is still needed for
    // the steps after it.
    const PermissionAsk ask = m_pendingAsk;
    // Taken before the card hides, which hands the focus to whatever is next.
    QWidget *focused = QApplication::focusWidget();
    const bool answeredFromCard = focused && m_permissionCard->isAncestorOf(focused);
    QJsonObject payload;
    if (allow) {
        const QString command = shownCommand(ask);
        if (isAskQuestion(ask)) {
            payload = collectAskAnswers();
        } else if (!always) {
            // A one-time answer answers this ask and remembers nothing.
        } else if (isModeSwitch(ask)) {
            // Unlike the other lasting answers this one is written as a preference. Without a
            // settings object the switch is still allowed, just not remembered.
            if (m_services.settings)
                m_services.settings->setPreference(QStringLiteral("auto_approve_mode_transitions"), true);
        } else if (ask.permission == QLatin1String("network.access") && !isMcpAuth(ask)) {
            // As the card says: this conversation, until the program quits.
            // The engine makes the grant; no setting is written.
            payload.insert(QStringLiteral("grant_scope"), QStringLiteral("conversation"));
        } else {
            const QStringList prefixes = PermissionAskController::grantShownAs(commandAsRun(ask));
            if (!prefixes.isEmpty()) {
                // The names go to the engine in the payload and are also granted for the session
                // here, each by itself and tied to the variables and input of this ask. An empty
                // list makes the answer count once only.
                payload.insert(QStringLiteral("smart_always_prefixes"), QJsonArray::fromStringList(prefixes));
                for (const QString &prefix : prefixes)
                    PrefRuntime::grantSmartCommandSession(prefix, CommandExtras::fromArguments(ask.context));
            }
        }
    }

    // Runs after this function has returned, so whatever the engine triggers finds the card
    // already cleared or showing the next ask. The lambda holds its own copies of the id and
    // payload, as the members have changed by then.
    QTimer::singleShot(0, this, [engine = m_services.permissions, id = ask.id, allow, payload] {
        if (!engine)
            return;
        QString code;
        QString message;
        // An ask answered elsewhere in the meantime is simply gone.
        (void)engine->resolveAsk(id, allow, &code, &message, payload);
    });
    // The delay puts this after the zero-delay call above, so the combo box is read once the
    // engine has been told of the answer.
    if (allow && isModeSwitch(ask))
        QTimer::singleShot(50, this, [this] { syncModeComboFromStore(); });
    if (allow && isPlanConfirm(ask)) {
        m_planStripArmed = false;
        m_planStrip->hide();
        QTimer::singleShot(50, this, [this] { syncModeComboFromStore(); });
    }
    // The card has to be cleared before the next ask is shown, since showNextQueuedAsk does
    // nothing while an ask is active.
    clearPermissionCard();
    showNextQueuedAsk();
    // Focus moves only if the user answered from within the card; someone typing elsewhere keeps
    // their place.
    if (answeredFromCard)
        focusAfterCard();
}

void ChatPage::focusAfterCard()
{
    // The keyboard goes on where the user was heading: the next card's
    // Allow, else the composer.
    if (!m_activeAskId.isEmpty() && m_permissionAllowButton->isVisible())
        m_permissionAllowButton->setFocus(Qt::OtherFocusReason);
    else if (m_prompt)
        m_prompt->setFocus(Qt::OtherFocusReason);
}

void ChatPage::clearPermissionCard()
{
    // Has to come before m_pendingAsk is reset, because the call id is read from it.
    m_transcript->setAwaitingApproval(callOf(m_pendingAsk), false);
    m_activeAskId.clear();
    m_pendingAsk = PermissionAsk{};
    clearAskQuestionUi();
    m_askQuestionHost->hide();
    m_permissionAlwaysButton->hide();
    m_permissionCard->hide();
    showWorkingStatus();
    // Undoes the stop made in presentPermissionAsk, and leaves a poll that is already running
    // alone. If a queued ask follows, showing it stops the poll again.
    if (!m_taskPollTimer->isActive())
        armTaskPoll(300);
}

void ChatPage::showNextQueuedAsk()
{
    // Asks are shown oldest first. With A on the card and B and C waiting, answering A shows B and
    // leaves C in the queue.
    if (!m_activeAskId.isEmpty() || m_queuedAsks.isEmpty())
        return;
    presentPermissionAsk(m_queuedAsks.takeFirst());
}

// Removes an ask that was settled without this card, whether it is waiting or on display. The
// engine isn't called, as the answer already exists.
void ChatPage::onAskResolvedElsewhere(const QString &askId)
{
    m_queuedAsks.erase(std::remove_if(m_queuedAsks.begin(), m_queuedAsks.end(),
                                      [this, &askId](const PermissionAsk &ask) {
                                          if (ask.id != askId)
                                              return false;
                                          // Clearing the mark inside the predicate is sound
                                          // because remove_if tests each element exactly once;
                                          // afterwards the removed ask can no longer be read from
                                          // the queue.
                                          m_transcript->setAwaitingApproval(callOf(ask), false);
                                          return true;
                                      }),
                       m_queuedAsks.end());
    // The id is checked for emptiness first, since an empty one would equal m_activeAskId when no
    // ask is active.
    if (!askId.isEmpty() && askId == m_activeAskId) {
        // Taken before the card hides, which hands the focus to whatever is next.
        QWidget *focused = QApplication::focusWidget();
        const bool onCard = focused && m_permissionCard->isAncestorOf(focused);
        clearPermissionCard();
        showNextQueuedAsk();
        if (onCard)
            focusAfterCard();
    }
}
