/*
 * Turns one Input record into the texts, tokens and actions of a row. evaluate() is the main path:
 * it picks the title, asks modelChip() for the chip, lets detailText() find the best description
 * and statusText() narrow it by phase, then derives indicator, colour and actions. Some steps
 * compare the texts with the fixed English words, so these stay untranslated here and shown()
 * translates them for display. Type names pass through aliases and a normal form before they are
 * looked up in the sets.
 */
#include "ui/transcript/subagentstatus.h"

#include <QCoreApplication>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace SubagentStatus {

namespace {

// These words are also compared against, and shown() finds them through kWords, so a change here
// must be matched there.
const QString kPlanning = QStringLiteral("Planning next moves");
const QString kStartingUp = QStringLiteral("Starting up");
const QString kCompleted = QStringLiteral("Completed");
const QString kStopped = QStringLiteral("Stopped");
const QString kStoppedWithError = QStringLiteral("Stopped with error");
const QString kCouldNotStart = QStringLiteral("Couldn't start");

const QHash<QString, QString> &aliases()
{
    // Keys match case-sensitively, before any lowering: "mediaReview" is renamed, "mediareview" is
    // not.
    static const QHash<QString, QString> table{
        {QStringLiteral("mediaReview"), QStringLiteral("videoReview")},
        {QStringLiteral("bash"), QStringLiteral("shell")},
        {QStringLiteral("browserUse"), QStringLiteral("browser-use")},
    };
    return table;
}

// Entries are in the form normaliseType() gives: lower case, with hyphens for underscores.
const QSet<QString> &kNoChipTypes()
{
    static const QSet<QString> types{QStringLiteral("reviewbot"), QStringLiteral("security-review")};
    return types;
}

// Types whose chip names the type instead of the model; entries are in the same normal form.
const QSet<QString> &typeChipTypes()
{
    static const QSet<QString> types{QStringLiteral("explore"),      QStringLiteral("computeruse"),
                                     QStringLiteral("videoreview"),  QStringLiteral("watchvideo"),
                                     QStringLiteral("browser-use"),  QStringLiteral("pastconversationexplorer")};
    return types;
}

QString aliasType(const QString &type)
{
    return aliases().value(type, type);
}

// The alias is looked up before lowering because its keys have capitals: "browserUse" becomes
// "browser-use" through the table, "browser_use" through the replaced underscore, and
// "computerUse" just "computeruse".
QString normaliseType(const QString &type)
{
    return aliasType(type.trimmed()).trimmed().toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
}

// Whether the code point before `at` makes a slash there part of a word or a path.
bool joinsCommand(const QString &text, qsizetype at)
{
    if (at <= 0)
        return false;
    const QChar before = text.at(at - 1);
    const ushort u = before.unicode();
    if (u < 128) {
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '/';
    }
    // A letter outside the basic plane takes two UTF-16 units, so both halves are joined before it
    // is classified.
    if (before.isLowSurrogate() && at >= 2 && text.at(at - 2).isHighSurrogate())
        return QChar::isLetterOrNumber(QChar::surrogateToUcs4(text.at(at - 2), before));
    return before.isLetterOrNumber();
}

// The stopped flag counts whatever the phase, so a row can be active and stopped at once.
bool isStoppedPhase(const Input &in)
{
    return in.phase == Phase::Cancelled || in.stopped;
}

// First match wins: approval, cancellation, live activity, then how the run ended. The result is
// never empty, and statusText() may still override it.
QString detailText(const Input &in)
{
    if (in.awaitingApproval) {
        const QString text = in.approvalText.trimmed();
        return text.isEmpty() ? QStringLiteral("Waiting for approval") : text;
    }
    if (in.cancelled)
        return QStringLiteral("Cancelled");
    const QString activity = in.activity.trimmed();
    const QString summary = in.summary.trimmed();
    if (isActive(in.phase)) {
        if (!activity.isEmpty())
            return activity;
        QString fallback = kPlanning;
        if (in.startingUp)
            fallback = kStartingUp;
        else if (in.subagentType.trimmed().compare(QLatin1String("watchVideo"), Qt::CaseInsensitive) == 0)
            fallback = QStringLiteral("Reviewing attached video");
        const QString hint = in.statusHint.trimmed();
        // A hint that only repeats the planning words is passed over, so a row that is starting up
        // keeps "Starting up".
        if (!hint.isEmpty() && hint != kPlanning)
            return hint;
        return fallback;
    }
    if (isStoppedPhase(in))
        return kStopped;
    if (in.terminationReason == QLatin1String("error") || in.toolStatus == QLatin1String("error"))
        return (in.hasStarted || !activity.isEmpty() || !summary.isEmpty()) ? kStoppedWithError : kCouldNotStart;

    QString word = kCompleted;
    if (in.terminationReason == QLatin1String("aborted")) {
        word = kStopped;
    } else {
        const QString &s = in.toolStatus;
        // The phase is no longer active here, so a tool status still pending, loading or running
        // means the call was cut off.
        if (s == QLatin1String("cancelled") || s == QLatin1String("pending") || s == QLatin1String("loading")
            || s == QLatin1String("running"))
            word = kStopped;
        else if (s == QLatin1String("skipped"))
            word = QStringLiteral("Skipped");
        else if (s == QLatin1String("rejected"))
            word = QStringLiteral("Rejected");
    }
    // A confirmed success shows "Completed" even with a summary. Otherwise the summary comes
    // before the word, so a skipped call with a summary shows the summary; activity stands in only
    // for an unconfirmed "Completed".
    const bool succeeded = in.toolStatus == QLatin1String("success") || in.terminationReason == QLatin1String("completed");
    if (word == kCompleted && succeeded)
        return kCompleted;
    if (!summary.isEmpty())
        return summary;
    if (word == kCompleted && !activity.isEmpty())
        return activity;
    return word;
}

// Settles the final wording, first match first: approval and active rows keep the detail, while
// cancelled rows and ended ones that were stopped or succeeded get a fixed word, even when
// detailText() found a summary.
QString statusText(const Input &in, const QString &detail)
{
    if (in.awaitingApproval)
        return detail;
    if (in.cancelled)
        return QStringLiteral("Cancelled");
    if (isActive(in.phase))
        return detail;
    if (isStoppedPhase(in))
        return kStopped;
    if (in.phase == Phase::Succeeded)
        return kCompleted;
    const QString trimmed = detail.trimmed();
    if (in.phase == Phase::Failed || in.errored) {
        if (in.alreadyRunning)
            return QStringLiteral("Already running");
        // A failed row must not read "Completed", which detailText() gives when neither toolStatus
        // nor terminationReason reports a problem.
        if (!trimmed.isEmpty() && trimmed != kCompleted)
            return trimmed;
        return in.hasStarted ? kStoppedWithError : kCouldNotStart;
    }
    if (!in.startingUp && !trimmed.isEmpty())
        return trimmed;
    return kStartingUp;
}

// The model's own words, said at display in the window's language.
const char *const kWords[] = {
    QT_TRANSLATE_NOOP("SubagentStatus", "Planning next moves"),
    QT_TRANSLATE_NOOP("SubagentStatus", "Starting up"),
    QT_TRANSLATE_NOOP("SubagentStatus", "Completed"),
    QT_TRANSLATE_NOOP("SubagentStatus", "Stopped"),
    QT_TRANSLATE_NOOP("SubagentStatus", "Stopped with error"),
    QT_TRANSLATE_NOOP("SubagentStatus", "Couldn't start"),
    QT_TRANSLATE_NOOP("SubagentStatus", "Waiting for approval"),
    QT_TRANSLATE_NOOP("SubagentStatus", "Cancelled"),
    QT_TRANSLATE_NOOP("SubagentStatus", "Reviewing attached video"),
    QT_TRANSLATE_NOOP("SubagentStatus", "Skipped"),
    QT_TRANSLATE_NOOP("SubagentStatus", "Rejected"),
    QT_TRANSLATE_NOOP("SubagentStatus", "Already running"),
    QT_TRANSLATE_NOOP("SubagentStatus", "Resuming subagent"),
    QT_TRANSLATE_NOOP("SubagentStatus", "New subagent"),
};

} // namespace

QString shown(const QString &word)
{
    for (const char *own : kWords) {
        if (word == QLatin1String(own))
            return QCoreApplication::translate("SubagentStatus", own);
    }
    return word;
}

bool isActive(Phase phase)
{
    return phase == Phase::Pending || phase == Phase::Running;
}

bool isTerminal(Phase phase)
{
    return phase == Phase::Succeeded || phase == Phase::Failed || phase == Phase::Cancelled
        || phase == Phase::Superseded;
}

const char *indicatorToken(Indicator indicator)
{
    switch (indicator) {
    case Indicator::Run: return "run";
    case Indicator::Ok: return "ok";
    case Indicator::Err: return "err";
    case Indicator::Attn: return "attn";
    default: return "idle";
    }
}

const char *colorToken(Color color)
{
    switch (color) {
    case Color::Link: return "link";
    case Color::Yellow: return "yellow";
    default: return "secondary";
    }
}

// Several spellings map to one phase, without regard to case or outer spaces; an unknown or empty
// name counts as Pending, which isActive() treats as live.
Phase phaseFromString(const QString &name)
{
    const QString s = name.trimmed().toLower();
    if (s == QLatin1String("running"))
        return Phase::Running;
    if (s == QLatin1String("success") || s == QLatin1String("succeeded"))
        return Phase::Succeeded;
    if (s == QLatin1String("error") || s == QLatin1String("failed"))
        return Phase::Failed;
    if (s == QLatin1String("aborted") || s == QLatin1String("canceled") || s == QLatin1String("cancelled"))
        return Phase::Cancelled;
    if (s == QLatin1String("superseded"))
        return Phase::Superseded;
    return Phase::Pending;
}

bool showsModelLabel(const QString &type)
{
    if (type.trimmed().isEmpty())
        return true;
    return !kNoChipTypes().contains(normaliseType(type));
}

// "custom" takes the custom name, an empty or unspecified type falls back to it, and another type
// ignores it. With no name at all the result is empty.
QString typeDisplayName(const QString &type, const QString &customName)
{
    const QString t = type.trimmed();
    const QString custom = customName.trimmed();
    QString name;
    if (t == QLatin1String("custom"))
        name = custom.isEmpty() ? t : custom;
    else if (t.isEmpty() || t.compare(QLatin1String("unspecified"), Qt::CaseInsensitive) == 0)
        name = custom;
    else
        name = aliasType(t);
    if (name.isEmpty())
        return {};
    // A custom name gets the alias too: "bash" ends as "Shell".
    name = aliasType(name.trimmed());
    if (name == QLatin1String("computerUse"))
        return QStringLiteral("Computer Use");
    if (name == QLatin1String("explore"))
        return QStringLiteral("Explorer");

    static const QRegularExpression camel(QStringLiteral("([a-z])([A-Z])"));
    static const QRegularExpression separators(QStringLiteral("[-_]"));
    // A hyphen goes in at each step from lower to upper case, then the pieces are capitalised:
    // "watchVideo" becomes "watch-Video", then "Watch Video".
    name.replace(camel, QStringLiteral("\\1-\\2"));
    QStringList words;
    for (const QString &piece : name.split(separators, Qt::SkipEmptyParts))
        words.append(piece.left(1).toUpper() + piece.mid(1).toLower());
    return words.join(QLatin1Char(' '));
}

ModelChip modelChip(const Input &input)
{
    const QString t = input.subagentType.trimmed();
    if (t.isEmpty())
        return {input.modelLabel, QString(), false};
    const QString n = normaliseType(t);
    if (kNoChipTypes().contains(n))
        return {};
    bool showsType = typeChipTypes().contains(n);
    // With the model id "inherit" an explore chip swaps its parts: the text is the model label and
    // "Explorer" moves to the tooltip.
    if (n == QLatin1String("explore")
        && input.modelId.trimmed().compare(QLatin1String("inherit"), Qt::CaseInsensitive) == 0)
        showsType = false;
    const QString display = typeDisplayName(t, QString());
    ModelChip chip;
    chip.text = showsType ? display : input.modelLabel;
    chip.tooltip = showsType ? input.modelLabel : display;
    chip.visible = !input.hideModelChip && !chip.text.isEmpty();
    return chip;
}

QList<TipSpan> parseStartupTip(const QString &text)
{
    static const QRegularExpression command(QStringLiteral("/[A-Za-z0-9][A-Za-z0-9_-]*"));
    QList<TipSpan> spans;
    qsizetype done = 0;
    for (auto it = command.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // A skipped match leaves done where it was, so its text joins the next plain span:
        // "src/foo now /plan" gives the plain "src/foo now " and the command "/plan".
        if (joinsCommand(text, m.capturedStart()))
            continue;
        if (m.capturedStart() > done)
            spans.append({text.mid(done, m.capturedStart() - done), false});
        spans.append({m.captured(), true});
        done = m.capturedEnd();
    }
    if (done < text.size())
        spans.append({text.mid(done), false});
    return spans;
}

Result evaluate(const Input &input)
{
    Result r;
    r.title = input.description.trimmed();
    if (r.title.isEmpty())
        r.title = input.resuming ? QStringLiteral("Resuming subagent") : QStringLiteral("New subagent");

    const ModelChip chip = modelChip(input);
    r.chipText = chip.text;
    r.chipTooltip = chip.tooltip;
    r.chipVisible = chip.visible;

    const QString detail = detailText(input);
    r.statusText = statusText(input, detail);

    const bool active = isActive(input.phase);
    const bool stopped = isStoppedPhase(input);
    // While approval is awaited, unread, muted and shimmering keep their false defaults, so the
    // row stands still until it is answered.
    if (input.awaitingApproval) {
        r.indicator = Indicator::Attn;
        r.color = input.planPending ? Color::Yellow : Color::Link;
        if (input.canAllow) {
            const QString label = input.allowLabel.trimmed();
            r.actions.append({QStringLiteral("allow"), label.isEmpty() ? QStringLiteral("Allow") : label,
                              QStringLiteral("accent"), false});
        }
    } else {
        // A fault outranks activity: a running row with errored set shows Err but still shimmers,
        // since shimmering follows the phase alone.
        if (input.phase == Phase::Failed || input.errored || input.cancelled)
            r.indicator = Indicator::Err;
        else if (active)
            r.indicator = Indicator::Run;
        else
            r.indicator = stopped ? Indicator::Err : Indicator::Ok;
        r.unread = r.indicator == Indicator::Ok && input.unread;
        // An Err row is muted unless it reads "Stopped with error"; "Cancelled" and "Couldn't
        // start" are muted, for example.
        r.muted = r.indicator == Indicator::Err && r.statusText != kStoppedWithError;
        r.shimmering = active;
        r.color = input.planPending ? Color::Yellow : Color::Secondary;
    }
    // Stop is offered during approval as well, and then follows Allow in the list.
    if (input.canStop && !stopped && active)
        r.actions.append({QStringLiteral("stop"), QStringLiteral("Stop"), QStringLiteral("neutral"), true});
    r.transcriptUnavailable = !input.hasTranscript;
    // The tip goes as soon as an activity or hint replaces "Starting up" in the status.
    r.showStartupTip = input.startingUp && input.tipsEnabled && !input.awaitingApproval
        && !input.startupTip.isEmpty() && r.statusText == kStartingUp;
    return r;
}

} // namespace SubagentStatus
