#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// The tool view model: pure functions over a tool name and a tool payload
// that decide how the transcript shows a tool call.
namespace ChatToolView {

enum class Family {
    Explore = 0,
    Search = 1,
    Shell = 2,
    Await = 3,
    Edit = 4,
    Delete = 5,
    Task = 6,
    Plan = 7,
    TodoList = 8,
    Fetch = 9,
    Other = 10,
};

// Whole names compared case-insensitively; nothing is trimmed, so " Bash" is
// no shell tool.
[[nodiscard]] bool isShellTool(const QString &name);
[[nodiscard]] bool isAwaitTool(const QString &name);
[[nodiscard]] bool isGrepTool(const QString &name);
[[nodiscard]] bool isSearchTool(const QString &name);
[[nodiscard]] bool isReadTool(const QString &name);
[[nodiscard]] bool isExploreTool(const QString &name);
[[nodiscard]] bool isWriteTool(const QString &name);
[[nodiscard]] bool isEditTool(const QString &name);
[[nodiscard]] bool isDeleteTool(const QString &name);
[[nodiscard]] Family familyOf(const QString &name);
[[nodiscard]] bool sameToolFamily(const QString &a, const QString &b);

// The arguments without the internal keys, which begin with "_".
[[nodiscard]] QJsonObject publicArgs(const QJsonObject &args);
[[nodiscard]] QJsonObject dataOf(const QJsonObject &payload);
// "arguments", else "input", else "parameters"; each an object or the JSON
// text of one.
[[nodiscard]] QJsonObject argsOf(const QJsonObject &payload);
// The child task and conversation a Task call started, from its own keys or
// its result's data.
[[nodiscard]] QString childTaskOf(const QJsonObject &payload);
[[nodiscard]] QString childConversationOf(const QJsonObject &payload);

// Whether a finished call is one the user refused on its approval.
[[nodiscard]] bool wasDenied(const QJsonObject &payload);
// Whether a finished sub-agent call was stopped by the user rather than failed.
[[nodiscard]] bool wasStopped(const QJsonObject &payload);
// The verb of one call, running or done ("Reading" / "Read").
[[nodiscard]] QString toolVerb(const QString &name, bool running);
// The verb in a tool row's header, for one call or a cluster of calls; the
// arguments are the row's fields.
[[nodiscard]] QString clusteredVerb(const QString &name, const QJsonObject &payload,
                                    const QList<QJsonObject> &clusterPayloads, bool done, bool running);
[[nodiscard]] QString formatWaitingUp(qint64 ms);

// The one path a call works on, or empty.
[[nodiscard]] QString objectPath(const QJsonObject &payload);
// Every distinct path of one call, the object path first.
[[nodiscard]] QList<QString> filePaths(const QJsonObject &payload);
[[nodiscard]] QList<QString> clusteredFilePaths(const QList<QJsonObject> &payloads);
// Files or matches a search found: "count", else "total", else matches,
// else listed paths.
[[nodiscard]] int searchFileCount(const QJsonObject &payload);
// Distinct files named by the matches and file lists of several search
// results (not the searched folder); 0 when none names one.
[[nodiscard]] int searchHitFileCount(const QList<QJsonObject> &payloads);
// A file's name as rows show it, set apart for the bidirectional algorithm
// (U+2068 ... U+2069): a Persian name keeps its order among Latin words and
// the words around it keep theirs.
[[nodiscard]] QString displayFileName(const QString &path);
[[nodiscard]] QString isolated(const QString &text);
// The text for a plain label of a page in that direction: a plain label
// aligns by its first strong letter, so a Latin name would sit on the left
// of a right-to-left page; a mark of the page's direction leads where the
// letters could turn it.
[[nodiscard]] QString inDirection(const QString &text, bool rightToLeft);
[[nodiscard]] QString truncateOneLine(const QString &text, int max);
// The headline after the verb: "main.cpp L10-29", "\"TODO\" src  ·  3".
[[nodiscard]] QString objectLabel(const QString &name, const QJsonObject &payload, bool done);

// The line span of a read call; start 0 means none.
struct ReadSpan {
    int start = 0;
    int end = 0;
    [[nodiscard]] QString label() const;
};
[[nodiscard]] ReadSpan readSpanOf(const QJsonObject &payload);
// The per-file edits of an argument or result object.
[[nodiscard]] QJsonArray patchArrayOf(const QJsonObject &obj);
// The first non-empty string among the keys, untrimmed.
[[nodiscard]] QString firstRawString(const QJsonObject &obj, const QList<QString> &keys);
// A finished call the user is not shown: its tool or result asks so, or smart
// mode blocked it.
[[nodiscard]] bool isHiddenResult(const QJsonObject &payload);
// Whether "arguments" as stored is missing, empty or blank.
[[nodiscard]] bool argumentsMissing(const QJsonObject &payload);
void copyArgsIfMissing(QJsonObject *target, const QJsonObject &source);

// CallDynamicTool and its alias.
[[nodiscard]] bool isDynamicCallTool(const QString &name);
// A call as the user sees it. A dynamic call of one of the system's own
// (cold) tools is shown as the tool it runs: that tool's name, and a payload
// whose "tool" and "arguments" are that tool's, the call as made kept under
// "dynamic_call". Any other call comes back as given.
struct ShownCall {
    QString name;
    QJsonObject payload;
};
[[nodiscard]] ShownCall shownCall(const QString &name, const QJsonObject &payload);
// The payload of a shown call back as the call was made, for the history the
// model reads again.
[[nodiscard]] QJsonObject madeCall(const QJsonObject &shownPayload);

// One search result: a file and line, or a web result's URL or title.
struct Hit {
    QString path;
    int line = 0;
    QString text;
};
[[nodiscard]] QList<Hit> searchHits(const QJsonObject &payload, int limit);

} // namespace ChatToolView
