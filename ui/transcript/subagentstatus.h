#pragma once

#include <QList>
#include <QString>

// What a sub-agent row shows, worked out from what is known of the sub-agent:
// pure functions over plain records, no widgets and no state. The texts are
// fixed English on purpose; the tokens are what the theme sheets select on.
namespace SubagentStatus {

enum class Phase : qint32 {
    Pending = 0,
    Running = 1,
    Succeeded = 2,
    Failed = 3,
    Cancelled = 4,
    Superseded = 5,
};

enum class Indicator : qint32 {
    Run = 0,
    Ok = 1,
    Err = 2,
    Attn = 3,
    Idle = 4,
};

enum class Color : qint32 {
    Secondary = 0,
    Link = 1,
    Yellow = 2,
};

struct Input {
    Phase phase = Phase::Pending;
    bool cancelled = false;
    bool startingUp = false;
    bool awaitingApproval = false;
    bool stopped = false;
    bool errored = false;
    QString activity;
    QString summary;
    QString statusHint;
    QString toolStatus;
    QString terminationReason;
    bool hasStarted = false;
    QString subagentType;
    QString description;
    bool resuming = false;
    QString modelLabel;
    bool hideModelChip = false;
    QString modelId;
    QString approvalText;
    QString allowLabel;
    bool canAllow = false;
    bool alreadyRunning = false;
    bool canStop = false;
    bool unread = false;
    bool hasTranscript = false;
    bool planPending = false;
    QString startupTip;
    bool tipsEnabled = false;
};

struct Action {
    QString id;
    QString label;
    QString tone;
    bool compact = false;

    friend bool operator==(const Action &, const Action &) = default;
};

struct Result {
    QString title;
    QString chipText;
    QString chipTooltip;
    bool chipVisible = false;
    QString statusText;
    Indicator indicator = Indicator::Run;
    bool unread = false;
    bool muted = false;
    bool shimmering = false;
    Color color = Color::Secondary;
    bool transcriptUnavailable = true;
    bool showStartupTip = false;
    QList<Action> actions;
};

struct TipSpan {
    QString text;
    bool isCommand = false;

    friend bool operator==(const TipSpan &, const TipSpan &) = default;
};

struct ModelChip {
    QString text;
    QString tooltip;
    bool visible = false;
};

[[nodiscard]] bool isActive(Phase phase);
[[nodiscard]] bool isTerminal(Phase phase);
[[nodiscard]] const char *indicatorToken(Indicator indicator);
[[nodiscard]] const char *colorToken(Color color);
[[nodiscard]] Phase phaseFromString(const QString &name);
// A status or title word of this model in the window's language; any other
// text (the child's own activity, a summary) as it is.
[[nodiscard]] QString shown(const QString &word);
[[nodiscard]] bool showsModelLabel(const QString &type);
[[nodiscard]] QString typeDisplayName(const QString &type, const QString &customName);
[[nodiscard]] ModelChip modelChip(const Input &input);
[[nodiscard]] QList<TipSpan> parseStartupTip(const QString &text);
[[nodiscard]] Result evaluate(const Input &input);

} // namespace SubagentStatus
