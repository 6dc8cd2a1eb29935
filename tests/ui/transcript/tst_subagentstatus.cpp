/*
 * Turns compact text specs into subagent row states and checks what the module under test makes of
 * them, from small name and token lookups up to the whole evaluated row. Most tests are a table
 * and a body. The table lists a spec or raw string beside the expected output, and the body feeds
 * it through input() and evaluate(), then compares fields of the Result. Rows often set several
 * conditions at once, so the expected text also records which condition wins. The tests share no
 * state; each row builds its own Input.
 */
#include "tests/support/testenv.h"
#include "ui/transcript/subagentstatus.h"

#include <QHash>
#include <QVariant>

using namespace SubagentStatus;

// The macro specialises a Qt template, so both lines have to stand outside every namespace and
// name the types in full.
Q_DECLARE_METATYPE(SubagentStatus::Phase)
Q_DECLARE_METATYPE(SubagentStatus::Input)

namespace {

// A row's input from a compact description: "key=value" pairs separated by
// "|"; bare keys set a flag. Keeps the tables readable.
Input input(const QString &spec)
{
    // Keys the spec leaves out keep the defaults of Input, so a row names just what it varies.
    // emptyInput() pins what those defaults evaluate to.
    Input in;
    // A "|" always ends a part, so no value can contain one. Doubled or trailing bars are skipped,
    // and an empty spec yields the default Input.
    for (const QString &part : spec.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        // Only the first "=" splits, so a value may contain more of them. "activity=a=b" gives the
        // key "activity" and the value "a=b".
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        // The key is trimmed but the value is not. "hint= Queued " therefore hands the padding on,
        // and the row can check that the evaluated text comes out as "Queued".
        const QString key = (eq < 0 ? part : part.left(eq)).trimmed();
        // Flags ignore their value: "stopped=0" still sets stopped to true. To leave a flag off,
        // leave its key out.
        const QString value = eq < 0 ? QString() : part.mid(eq + 1);
        // toInt() returns 0 for text that is not a number, so a mistyped phase silently becomes
        // Pending. The cast has no range check, which lets a row pass 9 to test an unknown phase.
        if (key == QLatin1String("phase")) in.phase = Phase(value.toInt());
        else if (key == QLatin1String("cancelled")) in.cancelled = true;
        else if (key == QLatin1String("startingUp")) in.startingUp = true;
        else if (key == QLatin1String("awaiting")) in.awaitingApproval = true;
        else if (key == QLatin1String("stopped")) in.stopped = true;
        else if (key == QLatin1String("errored")) in.errored = true;
        else if (key == QLatin1String("activity")) in.activity = value;
        else if (key == QLatin1String("summary")) in.summary = value;
        else if (key == QLatin1String("hint")) in.statusHint = value;
        else if (key == QLatin1String("tool")) in.toolStatus = value;
        else if (key == QLatin1String("reason")) in.terminationReason = value;
        else if (key == QLatin1String("started")) in.hasStarted = true;
        else if (key == QLatin1String("type")) in.subagentType = value;
        else if (key == QLatin1String("description")) in.description = value;
        else if (key == QLatin1String("resuming")) in.resuming = true;
        else if (key == QLatin1String("model")) in.modelLabel = value;
        else if (key == QLatin1String("hideChip")) in.hideModelChip = true;
        else if (key == QLatin1String("modelId")) in.modelId = value;
        else if (key == QLatin1String("approval")) in.approvalText = value;
        else if (key == QLatin1String("allowLabel")) in.allowLabel = value;
        else if (key == QLatin1String("canAllow")) in.canAllow = true;
        else if (key == QLatin1String("alreadyRunning")) in.alreadyRunning = true;
        else if (key == QLatin1String("canStop")) in.canStop = true;
        else if (key == QLatin1String("unread")) in.unread = true;
        else if (key == QLatin1String("transcript")) in.hasTranscript = true;
        else if (key == QLatin1String("plan")) in.planPending = true;
        else if (key == QLatin1String("tip")) in.startupTip = value;
        else if (key == QLatin1String("tips")) in.tipsEnabled = true;
        else qFatal("unknown key %s", qPrintable(key));
    }
    // Reached only when each key was recognised, since qFatal() ends the whole test program. A new
    // field of Input needs its own branch above before a row can set it.
    return in;
}

// Flattens the actions into one string so that a table cell can hold them. A compact stop button
// reads "stop:Stop:neutral:c", and an action that is not compact ends in a bare colon, as in
// "allow:Allow:accent:".
QString actionsOf(const Result &r)
{
    // The list keeps the order of r.actions, so a comparison also fails when the right actions
    // come in the wrong order.
    QStringList out;
    for (const Action &a : r.actions)
        out << QStringLiteral("%1:%2:%3:%4").arg(a.id, a.label, a.tone, a.compact ? QStringLiteral("c") : QString());
    // No actions join to an empty string, which is what rows without buttons expect.
    return out.join(QLatin1Char(','));
}

} // namespace

// Qt Test finds the tests by name: it calls a slot ending in _data first, then runs the slot of
// the same name once for each row. Renaming one of a pair without the other breaks the link, and a
// new test has to be declared under private slots to run at all.
class TestSubagentStatus : public QObject {
    Q_OBJECT
private slots:
    void phaseNames_data();
    void phaseNames();
    void phaseClasses();
    void tokens();
    void typeDisplayNames_data();
    void typeDisplayNames();
    void modelLabels_data();
    void modelLabels();
    void modelChips_data();
    void modelChips();
    void startupTips_data();
    void startupTips();
    void statusTexts_data();
    void statusTexts();
    void dotColourAndActions_data();
    void dotColourAndActions();
    void startupTipShown_data();
    void startupTipShown();
    void emptyInput();
};

// Names are matched whole, after trimming and without regard to case, and several spellings lead
// to one phase. Anything unrecognised becomes Pending, which phaseClasses() shows to be an active
// phase, so an unknown name reads as work still to come and not as an ended run.
void TestSubagentStatus::phaseNames_data()
{
    QTest::addColumn<QString>("name");
    // The phase travels as an int, and phaseNames() casts the result to match, so a failure prints
    // two plain numbers.
    QTest::addColumn<int>("phase");
    QTest::newRow("running") << "running" << int(Phase::Running);
    QTest::newRow("padded and upper case") << "  RUNNING\t" << int(Phase::Running);
    QTest::newRow("success") << "success" << int(Phase::Succeeded);
    QTest::newRow("succeeded") << "Succeeded" << int(Phase::Succeeded);
    QTest::newRow("error") << "error" << int(Phase::Failed);
    QTest::newRow("failed") << "failed" << int(Phase::Failed);
    QTest::newRow("aborted") << "aborted" << int(Phase::Cancelled);
    QTest::newRow("canceled, one l") << "canceled" << int(Phase::Cancelled);
    QTest::newRow("cancelled, two l") << "cancelled" << int(Phase::Cancelled);
    QTest::newRow("superseded") << "superseded" << int(Phase::Superseded);
    QTest::newRow("empty") << "" << int(Phase::Pending);
    QTest::newRow("unknown") << "paused" << int(Phase::Pending);
    // Finding "running" somewhere inside the name is not enough; a substring search would fail
    // here.
    QTest::newRow("inner word only") << "not running" << int(Phase::Pending);
}

void TestSubagentStatus::phaseNames()
{
    QFETCH(QString, name);
    QFETCH(int, phase);
    QCOMPARE(int(phaseFromString(name)), phase);
}

// Active and terminal exclude each other, but a value outside the enum is neither. Code must
// therefore not take "not active" to mean "ended".
void TestSubagentStatus::phaseClasses()
{
    QVERIFY(isActive(Phase::Pending) && isActive(Phase::Running));
    for (Phase p : {Phase::Succeeded, Phase::Failed, Phase::Cancelled, Phase::Superseded}) {
        QVERIFY(!isActive(p));
        QVERIFY(isTerminal(p));
    }
    QVERIFY(!isTerminal(Phase::Pending) && !isTerminal(Phase::Running));
    // 6 is the first value past Superseded, and -1 below is the last one before Pending, so both
    // edges of the range are covered.
    QVERIFY(!isActive(Phase(6)) && !isTerminal(Phase(6)));
    QVERIFY(!isActive(Phase(-1)) && !isTerminal(Phase(-1)));
}

void TestSubagentStatus::tokens()
{
    QCOMPARE(indicatorToken(Indicator::Run), "run");
    QCOMPARE(indicatorToken(Indicator::Ok), "ok");
    QCOMPARE(indicatorToken(Indicator::Err), "err");
    QCOMPARE(indicatorToken(Indicator::Attn), "attn");
    QCOMPARE(indicatorToken(Indicator::Idle), "idle");
    // Values outside the enum fall back to a fixed token, "idle" for indicators and "secondary"
    // for colours, so a caller still gets a usable string.
    QCOMPARE(indicatorToken(Indicator(42)), "idle");
    QCOMPARE(colorToken(Color::Secondary), "secondary");
    QCOMPARE(colorToken(Color::Link), "link");
    QCOMPARE(colorToken(Color::Yellow), "yellow");
    QCOMPARE(colorToken(Color(-3)), "secondary");
}

// The expected names follow from a sequence: trim, take the custom name if the type does not say
// enough, apply an alias, split into words at capitals, hyphens and underscores, then capitalise
// each word. "mediaReview" shows the later steps, since its alias still ends up as the two words
// "Video Review".
void TestSubagentStatus::typeDisplayNames_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("custom");
    QTest::addColumn<QString>("display");
    QTest::newRow("camel case") << "generalPurpose" << "" << "General Purpose";
    QTest::newRow("alias to camel case") << "mediaReview" << "" << "Video Review";
    QTest::newRow("alias to a hyphen") << "browserUse" << "" << "Browser Use";
    QTest::newRow("hyphenated") << "browser-use" << "" << "Browser Use";
    QTest::newRow("alias bash") << "bash" << "" << "Shell";
    QTest::newRow("snake case") << "security_review" << "" << "Security Review";
    QTest::newRow("computer use") << "computerUse" << "" << "Computer Use";
    QTest::newRow("explore") << "explore" << "" << "Explorer";
    // Only the lower-case spelling has the alias to "Explorer". "Explore" is just split and
    // capitalised, which leaves it as it was.
    QTest::newRow("explore is case-sensitive") << "Explore" << "" << "Explore";
    // A run of capitals stays one word and is lowered after its first letter, so "SHELL" becomes
    // "Shell" and not five single letters.
    QTest::newRow("shouting words") << "SHELL_tool" << "" << "Shell Tool";
    QTest::newRow("custom with a name") << "custom" << "myHelper" << "My Helper";
    // With a blank name, "custom" falls back to the type word itself, while "unspecified" further
    // down has no such fallback and gives an empty name.
    QTest::newRow("custom without a name") << "custom" << "  " << "Custom";
    QTest::newRow("custom name gets aliases") << "custom" << "bash" << "Shell";
    QTest::newRow("empty type takes the name") << "" << "reviewer" << "Reviewer";
    QTest::newRow("unspecified takes the name") << "UNSPECIFIED" << "tidy-up" << "Tidy Up";
    QTest::newRow("unspecified without a name") << "unspecified" << "" << "";
    QTest::newRow("only hyphens") << "---" << "" << "";
    QTest::newRow("padded") << "  explore  " << "" << "Explorer";
    // Qt Test reads these literals as UTF-8. The first letter is capitalised by Unicode rules, so
    // "ü" becomes "Ü" and no letter is dropped.
    QTest::newRow("non-ASCII kept") << "ürün_kontrol" << "" << "Ürün Kontrol";
}

void TestSubagentStatus::typeDisplayNames()
{
    QFETCH(QString, type);
    QFETCH(QString, custom);
    QFETCH(QString, display);
    QCOMPARE(typeDisplayName(type, custom), display);
}

// The two review types hide the label whatever their case, padding or separator: "security_review"
// and " security-review " count as the same type. A blank type shows it.
void TestSubagentStatus::modelLabels_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("shows");
    QTest::newRow("empty") << "  " << true;
    QTest::newRow("reviewbot") << "reviewbot" << false;
    QTest::newRow("reviewbot any case") << "ReviewBot" << false;
    QTest::newRow("security review snake case") << "security_review" << false;
    QTest::newRow("security review padded") << " security-review " << false;
    QTest::newRow("general purpose") << "generalPurpose" << true;
    QTest::newRow("explore") << "explore" << true;
}

void TestSubagentStatus::modelLabels()
{
    QFETCH(QString, type);
    QFETCH(bool, shows);
    QCOMPARE(showsModelLabel(type), shows);
}

// The chip has two strings, the type name and the model label, and the type decides which is the
// text and which the tooltip. generalPurpose puts the model first; explore, computerUse,
// mediaReview, browserUse and watchVideo put the type first.
void TestSubagentStatus::modelChips_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<bool>("visible");
    QTest::newRow("no type: the model, hidden") << "model=Sonnet" << "Sonnet" << "" << false;
    QTest::newRow("general purpose: the model, type as tooltip")
        << "type=generalPurpose|model=Sonnet" << "Sonnet" << "General Purpose" << true;
    QTest::newRow("explore shows its type") << "type=explore|model=Sonnet" << "Explorer" << "Sonnet" << true;
    // An explore agent whose modelId is "inherit", trimmed and in any case, swaps the two strings.
    // The watchVideo row below has the same modelId and keeps its type in front.
    QTest::newRow("explore inheriting shows the model")
        << "type=explore|model=Sonnet|modelId= Inherit " << "Sonnet" << "Explorer" << true;
    QTest::newRow("computer use shows its type") << "type=computerUse|model=Opus" << "Computer Use" << "Opus" << true;
    QTest::newRow("media review through its alias")
        << "type=mediaReview|model=Opus" << "Video Review" << "Opus" << true;
    QTest::newRow("browser use through its alias")
        << "type=browserUse|model=Opus" << "Browser Use" << "Opus" << true;
    QTest::newRow("watch video inheriting still its type")
        << "type=watchVideo|model=Opus|modelId=inherit" << "Watch Video" << "Opus" << true;
    QTest::newRow("no chip for reviewbot") << "type=reviewbot|model=Opus" << "" << "" << false;
    QTest::newRow("no chip for security review") << "type=security_review|model=Opus" << "" << "" << false;
    // Hiding the chip does not clear its strings. A caller has to look at visible and must not
    // judge by whether the text is empty.
    QTest::newRow("hidden on request") << "type=explore|model=Opus|hideChip" << "Explorer" << "Opus" << false;
    QTest::newRow("no model label") << "type=generalPurpose" << "" << "General Purpose" << false;
}

void TestSubagentStatus::modelChips()
{
    QFETCH(QString, spec);
    QFETCH(QString, text);
    QFETCH(QString, tooltip);
    QFETCH(bool, visible);
    // The chip is checked twice, directly and through evaluate(), so a field that gets lost or
    // swapped on its way into Result fails here too.
    const ModelChip chip = modelChip(input(spec));
    QCOMPARE(chip.text, text);
    QCOMPARE(chip.tooltip, tooltip);
    QCOMPARE(chip.visible, visible);
    const Result r = evaluate(input(spec));
    QCOMPARE(r.chipText, text);
    QCOMPARE(r.chipTooltip, tooltip);
    QCOMPARE(r.chipVisible, visible);
}

// In each row the spans joined together give back the tip, so parsing loses no characters. A slash
// opens a command only if a letter follows it and no letter, underscore or slash stands before it.
// Hyphens may continue a command, as in "/review-all", but not start one, as in "/-x".
void TestSubagentStatus::startupTips_data()
{
    QTest::addColumn<QString>("tip");
    QTest::addColumn<QStringList>("spans");
    // A span is "c:" for a command, "t:" for plain text.
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("no command") << "Just wait" << QStringList{"t:Just wait"};
    QTest::newRow("command in the middle") << "Type /help for more" << QStringList{"t:Type ", "c:/help", "t: for more"};
    QTest::newRow("command first and last") << "/plan then /review-all"
                                            << QStringList{"c:/plan", "t: then ", "c:/review-all"};
    QTest::newRow("path is not a command") << "see src/main.cpp" << QStringList{"t:see src/main.cpp"};
    QTest::newRow("absolute path is not a command") << "open /usr/bin now"
                                                    << QStringList{"t:open ", "c:/usr", "t:/bin now"};
    QTest::newRow("double slash") << "a //x" << QStringList{"t:a //x"};
    QTest::newRow("underscore before") << "x_/y" << QStringList{"t:x_/y"};
    QTest::newRow("non-ASCII letter before") << "é/cmd and (/ok)" << QStringList{"t:é/cmd and (", "c:/ok", "t:)"};
    // This letter takes two UTF-16 units in a QString. The unit just before the slash is half of a
    // pair and no letter by itself, so the parser has to join the pair to see that a letter
    // precedes.
    QTest::newRow("non-BMP letter before") << QStringLiteral("\U00010400/cmd") << QStringList{QStringLiteral("t:\U00010400/cmd")};
    QTest::newRow("slash alone") << "/ and /-x" << QStringList{"t:/ and /-x"};
    // The first command ends at the second slash. That slash follows the letter "a", so it cannot
    // open another command and "/b" stays text.
    QTest::newRow("adjacent commands") << "/a/b" << QStringList{"c:/a", "t:/b"};
}

void TestSubagentStatus::startupTips()
{
    QFETCH(QString, tip);
    QFETCH(QStringList, spans);
    // Kind and text are folded into one string per span, so a single comparison covers the order,
    // the number and the kind of spans.
    QStringList got;
    for (const TipSpan &s : parseStartupTip(tip))
        got << (s.isCommand ? QStringLiteral("c:") : QStringLiteral("t:")) + s.text;
    QCOMPARE(got, spans);
}

// Most rows test precedence. Waiting for approval comes before the cancelled flag, and that flag
// before the phase. While a run is active, its activity beats the hint, and the hint beats the
// default text.
void TestSubagentStatus::statusTexts_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("status");
    // The title expected wherever a row gives neither a description nor the resuming flag.
    const QString n = QStringLiteral("New subagent");
    // Phases: 0 pending, 1 running, 2 succeeded, 3 failed, 4 cancelled, 5 superseded.
    QTest::newRow("described") << "description=  Fix the build  " << "Fix the build" << "Planning next moves";
    QTest::newRow("resuming without a description") << "resuming" << "Resuming subagent" << "Planning next moves";
    QTest::newRow("awaiting approval with text") << "phase=1|awaiting|approval= Run tests? " << n << "Run tests?";
    QTest::newRow("awaiting approval without text") << "phase=3|awaiting|cancelled" << n << "Waiting for approval";
    QTest::newRow("cancelled beats the phase") << "phase=1|cancelled|activity=Reading" << n << "Cancelled";
    QTest::newRow("running shows its activity") << "phase=1|activity=  Reading main.cpp " << n << "Reading main.cpp";
    QTest::newRow("starting up") << "phase=0|startingUp" << n << "Starting up";
    QTest::newRow("watch video default") << "phase=1|type=WATCHVIDEO" << n << "Reviewing attached video";
    QTest::newRow("hint replaces the default") << "phase=1|startingUp|hint= Queued " << n << "Queued";
    // A hint that merely repeats the general default counts as no hint. Otherwise it would cover
    // the more specific "Starting up".
    QTest::newRow("hint equal to the default is ignored") << "phase=1|startingUp|hint=Planning next moves" << n
                                                          << "Starting up";
    QTest::newRow("activity beats the hint") << "phase=1|hint=Queued|activity=Grep" << n << "Grep";
    QTest::newRow("stopped by the user") << "phase=2|stopped" << n << "Stopped";
    QTest::newRow("cancelled phase") << "phase=4|summary=partial" << n << "Stopped";
    QTest::newRow("succeeded") << "phase=2|summary=All done" << n << "Completed";
    QTest::newRow("failed after starting") << "phase=3|reason=error|started" << n << "Stopped with error";
    // Nothing here shows that the run ever began. The started flag in the row above, or an
    // activity in the row below, changes the text to "Stopped with error".
    QTest::newRow("failed before starting") << "phase=3|tool=error" << n << "Couldn't start";
    QTest::newRow("failed with an activity") << "phase=3|tool=error|activity=x" << n << "Stopped with error";
    QTest::newRow("failed and already running") << "phase=3|alreadyRunning|tool=error" << n << "Already running";
    // The errored flag leads to the failure texts even though the phase is 5, and the summary is
    // trimmed before it is shown.
    QTest::newRow("errored flag like failed") << "phase=5|errored|summary=  Quota hit " << n << "Quota hit";
    QTest::newRow("failed with a summary") << "phase=3|summary=Model refused" << n << "Model refused";
    // A failed phase outranks a status word that claims success. The same word with phase 5 gives
    // "Completed" below.
    QTest::newRow("failed completed word") << "phase=3|tool=success" << n << "Couldn't start";
    QTest::newRow("failed completed word, started") << "phase=3|tool=success|started" << n << "Stopped with error";
    QTest::newRow("superseded, completed") << "phase=5|tool=success" << n << "Completed";
    QTest::newRow("superseded, aborted") << "phase=5|reason=aborted" << n << "Stopped";
    QTest::newRow("superseded, skipped") << "phase=5|tool=skipped" << n << "Skipped";
    QTest::newRow("superseded, rejected") << "phase=5|tool=rejected" << n << "Rejected";
    QTest::newRow("superseded, still loading") << "phase=5|tool=loading" << n << "Stopped";
    // A status word that is not recognised is passed over, and the summary is used instead; with
    // no word and no summary, the next row falls back to the activity.
    QTest::newRow("superseded, summary") << "phase=5|tool=weird|summary=Half way" << n << "Half way";
    QTest::newRow("superseded, activity") << "phase=5|activity= Last step " << n << "Last step";
    QTest::newRow("superseded, starting up") << "phase=5|startingUp|tool=success" << n << "Starting up";
    // A phase outside the enum is treated like a superseded one here: the status word decides, and
    // the text is not that of a pending run.
    QTest::newRow("out-of-range phase") << "phase=9|tool=success" << n << "Completed";
}

void TestSubagentStatus::statusTexts()
{
    QFETCH(QString, spec);
    QFETCH(QString, title);
    QFETCH(QString, status);
    const Result r = evaluate(input(spec));
    QCOMPARE(r.title, title);
    QCOMPARE(r.statusText, status);
}

// The flags cell is exact: a letter left out asserts that the flag is off. Every row without "t"
// thus also checks that the transcript is reported as unavailable.
void TestSubagentStatus::dotColourAndActions_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("dot");
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("flags");
    QTest::addColumn<QString>("actions");
    // flags: u unread, m muted, s shimmering, t transcript available.
    QTest::newRow("running with stop") << "phase=1|canStop" << "run" << "secondary" << "s"
                                       << "stop:Stop:neutral:c";
    QTest::newRow("running plan pending") << "phase=1|plan" << "run" << "yellow" << "s" << "";
    // The unread input has no effect while the row waits for approval, so no "u" is expected.
    // Allow comes before Stop, and its label is trimmed.
    QTest::newRow("awaiting with allow and stop")
        << "phase=1|awaiting|canAllow|allowLabel= Run it |canStop|unread" << "attn" << "link" << ""
        << "allow:Run it:accent:,stop:Stop:neutral:c";
    // A pending plan turns the colour yellow even while approval is awaited; without it the row
    // above has the link colour.
    QTest::newRow("awaiting default allow label") << "phase=0|awaiting|canAllow|plan" << "attn" << "yellow" << ""
                                                  << "allow:Allow:accent:";
    QTest::newRow("awaiting without allow") << "phase=1|awaiting" << "attn" << "link" << "" << "";
    QTest::newRow("succeeded unread") << "phase=2|unread|transcript|canStop" << "ok" << "secondary" << "ut" << "";
    QTest::newRow("failed with an error text") << "phase=3|started" << "err" << "secondary" << "" << "";
    // A failure that shows its summary is muted and is not marked unread, although the input says
    // unread.
    QTest::newRow("failed with a summary is muted") << "phase=3|summary=x|unread" << "err" << "secondary" << "m"
                                                    << "";
    // The cancelled flag alone does not count as stopped: a running phase still shimmers and offers Stop.
    QTest::newRow("cancelled flag while running") << "phase=1|cancelled|canStop" << "err" << "secondary" << "ms"
                                                  << "stop:Stop:neutral:c";
    // During a run the stopped flag only takes the Stop button away; the dot and the shimmer stay.
    // After the end, in the next row, the same flag gives the error dot and mutes the row.
    QTest::newRow("stopped while running keeps no stop")
        << "phase=1|stopped|canStop" << "run" << "secondary" << "s" << "";
    QTest::newRow("stopped after the end") << "phase=5|stopped" << "err" << "secondary" << "m" << "";
    QTest::newRow("cancelled phase") << "phase=4|canStop" << "err" << "secondary" << "m" << "";
    QTest::newRow("superseded") << "phase=5|tool=success|unread" << "ok" << "secondary" << "u" << "";
}

void TestSubagentStatus::dotColourAndActions()
{
    QFETCH(QString, spec);
    QFETCH(QString, dot);
    QFETCH(QString, color);
    QFETCH(QString, flags);
    QFETCH(QString, actions);
    const Result r = evaluate(input(spec));
    QCOMPARE(QString::fromLatin1(indicatorToken(r.indicator)), dot);
    QCOMPARE(QString::fromLatin1(colorToken(r.color)), color);
    QCOMPARE(r.unread, flags.contains(QLatin1Char('u')));
    QCOMPARE(r.muted, flags.contains(QLatin1Char('m')));
    QCOMPARE(r.shimmering, flags.contains(QLatin1Char('s')));
    // The field is stated in the negative, so the "t" flag has to be inverted.
    QCOMPARE(r.transcriptUnavailable, !flags.contains(QLatin1Char('t')));
    QCOMPARE(actionsOf(r), actions);
}

// The tip needs tips switched on, a tip text, and a row whose status really is that of starting
// up. Each row that expects false breaks one of these.
void TestSubagentStatus::startupTipShown_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<bool>("shown");
    QTest::newRow("starting with tips") << "phase=0|startingUp|tips|tip=Try /plan" << true;
    QTest::newRow("tips off") << "phase=0|startingUp|tip=Try /plan" << false;
    QTest::newRow("no tip") << "phase=0|startingUp|tips" << false;
    QTest::newRow("not starting") << "phase=0|tips|tip=Try /plan" << false;
    // The approval text is deliberately the same as the starting text. Comparing the status string
    // alone would show the tip here, so waiting for approval has to rule it out by itself.
    QTest::newRow("awaiting approval") << "phase=0|startingUp|tips|tip=x|awaiting|approval=Starting up" << false;
    QTest::newRow("activity replaces the text") << "phase=1|startingUp|tips|tip=x|activity=Reading" << false;
    // The phase does not matter as long as the starting text is shown, which matches the
    // "superseded, starting up" row of statusTexts_data().
    QTest::newRow("ended still starting") << "phase=5|startingUp|tips|tip=x" << true;
}

void TestSubagentStatus::startupTipShown()
{
    QFETCH(QString, spec);
    QFETCH(bool, shown);
    QCOMPARE(evaluate(input(spec)).showStartupTip, shown);
}

// An input with nothing set reads as a pending run: it shimmers, has no buttons and hides its
// chip. The tables rely on this base, because a spec changes only what it names.
void TestSubagentStatus::emptyInput()
{
    const Result r = evaluate(Input{});
    QCOMPARE(r.title, QStringLiteral("New subagent"));
    QCOMPARE(r.statusText, QStringLiteral("Planning next moves"));
    QCOMPARE(r.indicator, Indicator::Run);
    QVERIFY(r.shimmering);
    QCOMPARE(r.color, Color::Secondary);
    QVERIFY(!r.chipVisible);
    QVERIFY(r.chipText.isEmpty());
    QVERIFY(r.actions.isEmpty());
    QVERIFY(r.transcriptUnavailable);
    QVERIFY(!r.showStartupTip);
    // A Result that never went through evaluate() must also report the transcript as unavailable,
    // so the default of that field is true.
    QVERIFY(Result{}.transcriptUnavailable);
}

// The class has Q_OBJECT inside a .cpp file, so the .moc include below is needed to bring in its
// meta-object code.
VORLEX_TEST_MAIN(TestSubagentStatus)
#include "tst_subagentstatus.moc"
