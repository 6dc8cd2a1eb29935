/*
 * Each verb compares an action string from the parsed options, calls the matching service of the
 * app, and returns what writeJson or writeError gives back, so the printed answer and the exit
 * code are settled together. Git, fs and agent refuse to start without an open workspace; of the
 * terminal actions only `new` does. An agent run or a new terminal finishes later, on signals: a
 * local event loop waits for it, and a single-shot timer bounds that wait. Nothing is kept here
 * between calls, but the answers go where run() has set the output path, so run() comes first.
 */
#include "app/headlessrunner.h"

#include "app/vorlexapp.h"
#include "core/events/eventbus.h"
#include "core/terminal/terminalsession.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

// The git, fs, agent and terminal verbs: one operation of the open
// workspace's services each, one JSON line.

namespace {
const QString kSource = QStringLiteral("cli");
constexpr int kGitRefreshMs = 20000;
constexpr int kGitRunMs = 30000;
// Longest wait for a new terminal to leave its starting state; running out of it is not an error.
constexpr int kTerminalStartMs = 8000;
// Added on top of the user's time limit: with timeoutMs at 60000, a run that resists cancelling is
// answered after about 70 seconds.
constexpr int kCancelGraceMs = 10000;

// Prints the error and yields its exit code, 1, so a verb can return this call directly.
int workspaceRequired()
{
    return HeadlessRunner::writeError(QStringLiteral("workspace_required"),
                                      QStringLiteral("Open a workspace first (--workspace or open)"), 1);
}

// Works on its own copy, so the caller's object stays as it was. An "ok" already in the object is
// replaced. The callers here report failures before they get this far and leave the flag at true.
QJsonObject withOk(QJsonObject object, bool ok = true)
{
    object.insert(QStringLiteral("ok"), ok);
    return object;
}

// The registry hands a large result back as a reference to the file it
// spilled it to, for a model to page through; a command line prints the
// result itself.
bool takeSpilled(WorkspaceService *workspace, QJsonObject *data, QString *error)
{
    // A missing or non-boolean blob_ref reads as false: the result is complete as it stands and is
    // left untouched.
    if (!data->value(QStringLiteral("blob_ref")).toBool())
        return true;
    const QString spilled = data->value(QStringLiteral("path")).toString();
    // A missing size becomes -1. The read is then skipped, and the empty data, 0 bytes long, fails
    // the size comparison below.
    const qint64 size = data->value(QStringLiteral("byte_size")).toInteger(-1);
    const PathResolveResult resolved = workspace->resolvePath(spilled, PathAccess::Read);
    IFileBackend *backend = workspace->fileBackend();
    FileIoResult read;
    // One byte more than promised is asked for, so that a file that has grown shows: with
    // byte_size 1000 the request is for 1001, and getting 1001 bytes back is a mismatch. Asking
    // for 1000 would hide the extra byte from the size check.
    if (resolved.ok && backend && size >= 0)
        read = backend->read(resolved.absolutePath, 0, size + 1);
    // toHex gives lowercase digits and the comparison is case-sensitive, so the recorded sha256
    // has to be lowercase hex too.
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(read.data, QCryptographicHash::Sha256).toHex());
    const QJsonDocument doc = QJsonDocument::fromJson(read.data);
    if (!read.ok || read.data.size() != size || digest != data->value(QStringLiteral("sha256")).toString()
        || !doc.isObject()) {
        *error = QStringLiteral("The result was spilled to %1, which cannot be read back as it was written")
                     .arg(spilled);
        // `data` still holds the reference here; it is replaced only once size, digest and JSON
        // form have all passed.
        return false;
    }
    *data = doc.object();
    return true;
}

// Both the wait and the cancelling in runAgent rest on this list. A status added to TaskStatus as
// another way to end must be added here, or a finished task is waited for until the time limit.
bool isFinal(TaskStatus status)
{
    return status == TaskStatus::Completed || status == TaskStatus::Failed || status == TaskStatus::Cancelled;
}
}

// Status and branch are answered from the service's snapshot, as structured JSON. Log and diff run
// git itself and hand over its standard output unparsed, as one string under a key named after the
// action.
int HeadlessRunner::runGit(VorlexApp *app, const CliOptions &options)
{
    if (!app->workspaceService()->isOpen())
        return workspaceRequired();
    (void)app->permissionEngine()->grant(QStringLiteral("git.read"), QStringLiteral("session"));
    GitService *git = app->gitService();
    const QString &action = options.gitAction;
    if (action == QLatin1String("status") || action == QLatin1String("branch")) {
        (void)git->refreshBlocking(kGitRefreshMs);
        return writeJson(withOk(git->snapshotJson()), 0);
    }
    // Both branches that go on to run git fill in the arguments and the key; the remaining one
    // returns, so the key is never empty in the answer.
    QStringList args;
    QString key;
    if (action == QLatin1String("log")) {
        // The last 20 commits, one per line, with tabs (%x09) between full hash, short hash,
        // subject, author name and relative date. Whoever splits the lines depends on this order.
        args = {QStringLiteral("log"), QStringLiteral("-20"), QStringLiteral("--format=%H%x09%h%x09%s%x09%an%x09%ar")};
        key = QStringLiteral("log");
    } else if (action == QLatin1String("diff")) {
        // Keeps the output a plain patch even where the user's git configuration forces colours or
        // names an external diff program.
        args = {QStringLiteral("diff"), QStringLiteral("--no-color"), QStringLiteral("--no-ext-diff")};
        if (options.gitStaged)
            args << QStringLiteral("--cached");
        // After `--` git takes the argument as a path, even if it starts with a dash or is also
        // the name of a branch.
        const QString path = options.gitPath.trimmed();
        if (!path.isEmpty())
            args << QStringLiteral("--") << path;
        key = QStringLiteral("diff");
    } else {
        return writeError(QStringLiteral("unknown_subcommand"), QStringLiteral("Unknown git subcommand"), 1);
    }
    const GitRunResult run = git->runSync(args, kGitRunMs);
    // Git explains most failures on stderr; its stdout stands in when stderr is empty, so the
    // message is not blank while either has text.
    if (!run.ok)
        return writeError(QStringLiteral("git_failed"), run.stderrText.isEmpty() ? run.stdoutText : run.stderrText,
                          1);
    return writeJson(QJsonObject{{QStringLiteral("ok"), true}, {key, run.stdoutText}}, 0);
}

// List and read go through the tool registry, whose results may come back spilled to a file; the
// actions that change files go to the file operations service and answer with its own result
// object.
int HeadlessRunner::runFs(VorlexApp *app, const CliOptions &options)
{
    if (!app->workspaceService()->isOpen())
        return workspaceRequired();
    // The three grants are made for the session before the action is looked at, so list and read
    // run with them as well.
    for (const char *id : {"fs.read", "fs.write", "fs.delete"})
        (void)app->permissionEngine()->grant(QString::fromLatin1(id), QStringLiteral("session"));
    // `fs list` without a path thus asks for ".".
    const QString path = options.path.isEmpty() ? QStringLiteral(".") : options.path;
    const QString &action = options.fsAction;
    if (action == QLatin1String("list") || action == QLatin1String("read")) {
        const ToolResult result = app->toolRegistry()->invoke(action == QLatin1String("list") ? QStringLiteral("fs.list")
                                                                                               : QStringLiteral("fs.read"),
                                                              QJsonObject{{QStringLiteral("path"), path}});
        if (!result.ok)
            return writeError(result.errorCode, result.errorMessage, 1);
        QJsonObject data = result.data;
        QString error;
        // Only a successful result is unpacked. If the spilled file fails its checks, the verb
        // fails rather than print the bare reference.
        if (!takeSpilled(app->workspaceService(), &data, &error))
            return writeError(QStringLiteral("output_unreadable"), error, 1);
        return writeJson(withOk(data), 0);
    }
    FileOperationsService *files = app->fileOperations();
    const auto policy = FileOperationsService::ConflictPolicy::Fail;
    FileOpResult result;
    if (action == QLatin1String("new"))
        result = files->createFile(path, kSource);
    else if (action == QLatin1String("mkdir"))
        result = files->createDirectory(path, kSource);
    else if (action == QLatin1String("rename"))
        result = files->renamePath(path, options.fsTo, kSource);
    else if (action == QLatin1String("copy"))
        result = files->copyPath(path, options.fsTo, policy, kSource);
    else if (action == QLatin1String("move"))
        result = files->movePath(path, options.fsTo, policy, kSource);
    else if (action == QLatin1String("delete"))
        // Without --permanent a trash that refuses is a failure: nothing is
        // deleted for good that the user asked to keep restorable.
        result = files->removePath(path, options.fsPermanent, kSource);
    else
        return writeError(QStringLiteral("unknown_subcommand"), QStringLiteral("Unknown fs subcommand"), 1);
    if (!result.ok)
        return writeError(result.code, result.message, 1);
    return writeJson(withOk(result.toJson()), 0);
}

// Builds the task's input, creates the task, then runs an event loop until the task ends, asks for
// an approval or exceeds the time limit. A task still unfinished by then is cancelled before the
// answer is printed.
int HeadlessRunner::runAgent(VorlexApp *app, const CliOptions &options)
{
    if (!app->workspaceService()->isOpen())
        return workspaceRequired();
    QJsonObject input{{QStringLiteral("prompt"), options.prompt}, {QStringLiteral("max_iterations"), 512}};
    if (!options.provider.isEmpty())
        input.insert(QStringLiteral("provider"), options.provider);
    QString planText;
    // A plan file wins over an inline plan: with both given, the inline one is not looked at, even
    // if the file turns out to be empty.
    if (!options.planFile.trimmed().isEmpty()) {
        QFile file(options.planFile.trimmed());
        if (!file.open(QIODevice::ReadOnly))
            return writeError(QStringLiteral("plan_file_unreadable"), QStringLiteral("Cannot read --plan-file"), 1);
        planText = QString::fromUtf8(file.readAll());
    } else if (!options.plan.trimmed().isEmpty()) {
        planText = options.plan;
    }
    // A plan of nothing but whitespace counts as none and falls to the branch below. `[]` is a
    // valid plan and is passed on empty; `{}` is refused, as the top level must be an array.
    if (!planText.trimmed().isEmpty()) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(planText.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isArray())
            return writeError(QStringLiteral("invalid_plan"), QStringLiteral("--plan/--plan-file must be a JSON array"),
                              1);
        input.insert(QStringLiteral("plan"), doc.array());
    } else if (options.provider.isEmpty() || options.provider == QLatin1String("scripted")) {
        // With neither a plan nor another provider, the run gets a fixed plan of one step that
        // lists ".". Any other provider gets the prompt without a plan.
        input.insert(QStringLiteral("provider"), QStringLiteral("scripted"));
        input.insert(QStringLiteral("plan"),
                     QJsonArray{QJsonObject{{QStringLiteral("tool"), QStringLiteral("fs.list")},
                                            {QStringLiteral("input"), QJsonObject{{QStringLiteral("path"), QStringLiteral(".")}}}}});
    }
    TaskCreateRequest request;
    request.type = QStringLiteral("agent");
    request.input = input;
    TaskManager *tasks = app->taskManager();
    const TaskCreateResult created = tasks->createTask(request);
    if (!created.ok)
        return writeError(created.code, created.message, 1);
    const QString id = created.task.id;
    // The start is scheduled on a later turn: no update is missed before the loop runs.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The signal also fires for other tasks, hence the test on the id. The loop is the context
    // object, so the connection ends with it. It stays in force after the first exec and also ends
    // the grace wait below.
    QObject::connect(tasks, &TaskManager::taskUpdated, &loop, [&loop, &id](const TaskRecord &record) {
        if (record.id == id && isFinal(record.status))
            loop.quit();
    });
    // No one answers an approval here: a step that asks for one ends the wait
    // at once, and the answer names it.
    QJsonObject approval;
    // Only the first request of this very task is kept; later ones, and those of other tasks, do
    // not overwrite it.
    QObject::connect(app->eventBus(), &EventBus::eventPublished, &loop, [&](const BusEvent &event) {
        if (event.type != QLatin1String("permission.ask") || !approval.isEmpty()
            || event.payload.value(QStringLiteral("task_id")).toString() != id)
            return;
        approval = event.payload;
        loop.quit();
    });
    timer.start(options.timeoutMs);
    loop.exec();
    // This copy is taken before any cancelling, so a run that timed out is reported with the
    // status it had at the limit, not as cancelled.
    const TaskActionResult found = tasks->getTask(id);
    if (found.ok && !isFinal(found.task.status)) {
        // The record is printed as the time limit found it. The run itself is
        // stopped first: a tool still waiting on this thread would otherwise
        // hold the process's exit forever.
        (void)tasks->cancelTask(id);
        QTimer grace;
        grace.setSingleShot(true);
        QObject::connect(&grace, &QTimer::timeout, &loop, &QEventLoop::quit);
        grace.start(kCancelGraceMs);
        // The cancel may already have taken effect, with its update sent while no loop was
        // running. Entering the loop then would wait out the whole grace period for a signal that
        // has passed.
        if (!isFinal(tasks->getTask(id).task.status))
            loop.exec();
    }
    if (!found.ok)
        return writeError(found.code.isEmpty() ? QStringLiteral("task_not_found") : found.code,
                          found.message.isEmpty() ? QStringLiteral("Task not found") : found.message, 1);
    if (!approval.isEmpty()) {
        const QString permission = approval.value(QStringLiteral("permission")).toString();
        const QString tool = approval.value(QStringLiteral("tool")).toString();
        // The two-argument arg() fills both places marked %1: for the permission "fs.write" the
        // text ends in "--permission fs.write". The task is fetched again here, so unlike the
        // timeout answer it shows the state after the cancel.
        return writeJson(
            QJsonObject{{QStringLiteral("ok"), false},
                        {QStringLiteral("error"),
                         QJsonObject{{QStringLiteral("code"), QStringLiteral("approval_required")},
                                     {QStringLiteral("message"),
                                      QStringLiteral("The agent's step needs the approval %1 for the tool %2, which "
                                                     "no one can give in a headless run: run again with "
                                                     "--permission %1")
                                          .arg(permission, tool)}}},
                        {QStringLiteral("approval"), approval},
                        {QStringLiteral("task"), tasks->getTask(id).task.toJson()}},
            1);
    }
    // Failed, cancelled and still unfinished at the limit all give ok false and exit code 1.
    const bool completed = found.task.status == TaskStatus::Completed;
    return writeJson(QJsonObject{{QStringLiteral("ok"), completed}, {QStringLiteral("task"), found.task.toJson()}},
                     completed ? 0 : 1);
}

// Sessions are found by id in the terminal service. List with no sessions is a success with an
// empty array.
int HeadlessRunner::runTerminal(VorlexApp *app, const CliOptions &options)
{
    TerminalSessionService *terminals = app->terminalSessions();
    const QString &action = options.terminalAction;
    const QString &id = options.terminalId;
    if (action == QLatin1String("list")) {
        QJsonArray list;
        for (TerminalSession *session : terminals->sessions())
            list.append(session->toJson());
        return writeJson(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("terminals"), list}}, 0);
    }
    if (action == QLatin1String("read")) {
        QString error;
        const QString text = terminals->snapshot(id, &error);
        // The error text decides, not the snapshot: an empty snapshot is a valid answer for a
        // terminal that has printed nothing.
        if (!error.isEmpty())
            return writeError(QStringLiteral("terminal_not_found"), error, 1);
        QJsonObject out{{QStringLiteral("ok"), true}, {QStringLiteral("id"), id}, {QStringLiteral("text"), text}};
        // A second lookup, which may find nothing; "terminal" is then left out, so readers must
        // treat that key as optional.
        if (TerminalSession *session = terminals->session(id))
            out.insert(QStringLiteral("terminal"), session->toJson());
        return writeJson(out, 0);
    }
    if (action == QLatin1String("new")) {
        if (!app->workspaceService()->isOpen())
            return workspaceRequired();
        QString error;
        TerminalSession *session = terminals->create(&error, 80, 24);
        if (!session)
            return writeError(QStringLiteral("terminal_create_failed"), error, 1);
        // A session already past starting is not waited for, as it might send no further change
        // and the loop would sit until the timer. After the wait the answer is ok in any case: it
        // says that the session was created, not that it came up.
        if (session->state() == TerminalSession::State::Starting) {
            QEventLoop loop;
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            QObject::connect(session, &TerminalSession::stateChanged, &loop, [&loop, session] {
                if (session->state() != TerminalSession::State::Starting)
                    loop.quit();
            });
            timer.start(kTerminalStartMs);
            loop.exec();
        }
        return writeJson(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("terminal"), session->toJson()}}, 0);
    }
    if (action == QLatin1String("write")) {
        QString text = options.terminalText;
        // The carriage return stands for the Enter key: "ls" is sent as "ls\r" and is run, while
        // "ls\n" goes out unchanged. An empty text sends a bare Enter.
        if (!text.endsWith(QLatin1Char('\n')) && !text.endsWith(QLatin1Char('\r')))
            text += QLatin1Char('\r');
        QString error;
        // The error code is picked by the words "not found" in the service's message; rewording
        // that message would turn terminal_not_found into terminal_write_failed.
        if (!terminals->write(id, text.toUtf8(), &error))
            return writeError(error.contains(QLatin1String("not found")) ? QStringLiteral("terminal_not_found")
                                                                         : QStringLiteral("terminal_write_failed"),
                              error, 1);
        return writeJson(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("id"), id}}, 0);
    }
    if (action == QLatin1String("close")) {
        if (!terminals->close(id))
            return writeError(QStringLiteral("terminal_not_found"), QStringLiteral("Terminal not found"), 1);
        return writeJson(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("id"), id}}, 0);
    }
    return writeError(QStringLiteral("unknown_subcommand"), QStringLiteral("Unknown terminal subcommand"), 1);
}
