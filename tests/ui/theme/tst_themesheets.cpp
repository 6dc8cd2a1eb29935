// The two theme sheets as files (rules, sections, colours, the names and
// properties they select), as Qt reads and paints them, and their
// recolouring for the VS Code themes.

#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// One "selector { body }" block. Both strings are whitespace-simplified, so they compare equal
// however the sheet is indented, and a comma list stays whole in selector until selectorsOf or
// declarationsFor splits it.
struct Rule {
    QString selector;
    QString body;
    // Counts the headings seen before the rule: 0 means the rule stands before the first heading,
    // 1 means after sections[0], and so on.
    int section = 0;
};

struct Sheet {
    QString opening;
    QStringList sections; // headings after the opening comment, in order
    QList<Rule> rules;
    // Built from the rules alone: the raw selector text, braces and body of each one, with line
    // breaks kept. The colour counts run on this, so a colour mentioned in a heading does not add
    // to them.
    QString text;         // comments removed
};

// Returns an empty string when the resource cannot be opened, so a caller whose check would also
// pass on empty text has to test for that itself, as remapSamePaletteChangesNothing does.
QString readResource(const QString &path)
{
    // The sheets load through the theme manager, which registers the resources.
    (void)ThemeManager::styleSheetFor(ThemeManager::ResolvedTheme::Dark);
    // Has to come after the call above: before the resources are registered a ":/themes/..." path
    // has nothing behind it.
    QFile file(path);
    return file.open(QIODevice::ReadOnly | QIODevice::Text) ? QString::fromUtf8(file.readAll()) : QString();
}

// Single pass over the text with three cases: a comment, a block, or one more character for
// pending, which collects the selector until its "{" turns up. It expects comments and blocks to
// be closed and blocks not to be nested. "QLabel { color: red; }" gives the selector "QLabel" and
// the body "color: red;".
Sheet parse(const QString &raw)
{
    Sheet sheet;
    int section = 0;
    qsizetype i = 0;
    QString pending;
    while (i < raw.size()) {
        // mid() returns a shorter string at the end of the text, so this test stays in range even
        // for the last character.
        if (raw.mid(i, 2) == QLatin1String("/*")) {
            const qsizetype end = raw.indexOf(QLatin1String("*/"), i + 2);
            const QString comment = raw.mid(i + 2, end - i - 2).trimmed();
            // A comment counts as the opening one if nothing but white space came before it. Any
            // later comment between rules becomes a heading, including a second one that still
            // precedes the first rule.
            if (sheet.opening.isEmpty() && sheet.rules.isEmpty() && pending.trimmed().isEmpty()) {
                sheet.opening = comment;
            } else {
                sheet.sections << comment;
                // Taken after the heading was appended, so numbering starts at 1 and 0 is left for
                // rules under the opening comment.
                section = int(sheet.sections.size());
            }
            i = end + 2;
            continue;
        }
        const QChar c = raw.at(i);
        if (c == QLatin1Char('{')) {
            // The block ends at the first "}", and the jump to end + 1 skips its inside. The outer
            // loop therefore never sees a comment written within a body; such a comment would stay
            // in the body text and not count as a heading.
            const qsizetype end = raw.indexOf(QLatin1Char('}'), i);
            sheet.rules.append({pending.simplified(), raw.mid(i + 1, end - i - 1).simplified(), section});
            sheet.text += pending + raw.mid(i, end - i + 1);
            // Without this the next rule's selector would begin with the one just stored.
            pending.clear();
            i = end + 1;
            continue;
        }
        pending += c;
        ++i;
    }
    return sheet;
}

// Reads and parses afresh on each call, so a caller can keep or change its copy without touching
// another test's data.
Sheet sheetOf(bool dark)
{
    return parse(readResource(dark ? QStringLiteral(":/themes/dark.qss") : QStringLiteral(":/themes/light.qss")));
}

// The palette's 18 colour fields as lower-case "#rrggbb" names. It is a set, so fields that share
// a colour collapse into one entry, and text looked up in it must be lower-cased first.
QSet<QString> tokenColours(const BrandPalette &p)
{
    QSet<QString> set;
    for (const QColor &c : {p.background, p.panel, p.surface, p.border, p.textStrong, p.textSecondary, p.textMuted,
                            p.accent, p.accentHover, p.onAccent, p.success, p.danger, p.inset, p.primary, p.onPrimary,
                            p.panelAlt, p.selection, p.textBody})
        set.insert(c.name());
    return set;
}

// The selector lists of the rules, split at commas.
QStringList selectorsOf(const Sheet &sheet)
{
    // Keeps sheet order and duplicates: a selector that appears in two sections is listed twice.
    QStringList all;
    for (const Rule &rule : sheet.rules)
        for (const QString &part : rule.selector.split(QLatin1Char(',')))
            all << part.trimmed();
    return all;
}

// The declarations a selector gets from its rules, later ones winning.
QHash<QString, QString> declarationsFor(const Sheet &sheet, const QString &selector)
{
    // The hash is filled in sheet order and insert() replaces, so rules are merged property by
    // property: a later rule that sets just the padding leaves an earlier background in place.
    // Selector specificity plays no part; the result covers rules that name this exact selector
    // and ignores others that would also match the widget.
    QHash<QString, QString> result;
    for (const Rule &rule : sheet.rules) {
        bool hit = false;
        // Whole-part comparison, so asking for "QMenu" does not pick up "QMenu::item" or
        // "QMenu[touchFriendly=\"true\"]".
        for (const QString &part : rule.selector.split(QLatin1Char(',')))
            hit = hit || part.trimmed() == selector;
        if (!hit)
            continue;
        for (const QString &decl : rule.body.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            // Splits at the first colon, which leaves later colons inside the value. A piece
            // without a colon, such as the blank left after the last semicolon, is skipped.
            // Looking up a property that was not set gives an empty string, so a missing
            // declaration shows up as an empty actual value in the comparisons.
            const qsizetype colon = decl.indexOf(QLatin1Char(':'));
            if (colon > 0)
                result.insert(decl.left(colon).trimmed(), decl.mid(colon + 1).trimmed());
        }
    }
    return result;
}

// The recolouring as its rule reads: pair after pair over the whole text.
QString remapOneByOne(QString text, const BrandPalette &from, const BrandPalette &to)
{
    // The order is part of the rule, since each replacement works on the result of the ones before
    // it. When two fields share a source colour, the one listed first takes its occurrences and
    // the later one finds none left. Both palettes go through the same lambda, so index i means
    // the same field in sources and targets.
    const auto list = [](const BrandPalette &p) {
        return QList<QColor>{p.onAccent, p.textBody, p.selection, p.panelAlt, p.onPrimary, p.primary,
                             p.inset,    p.danger,   p.success,   p.background, p.accent, p.accentHover,
                             p.textMuted, p.textSecondary, p.textStrong, p.border, p.surface, p.panel};
    };
    const QList<QColor> sources = list(from);
    const QList<QColor> targets = list(to);
    // Matching ignores case, but the text put in is the lower-case name(), so a recoloured
    // "#FF6A2B" comes out in lower case. Pairs with equal names are skipped, which also keeps an
    // upper-case spelling as it was when nothing changes.
    for (qsizetype i = 0; i < sources.size(); ++i)
        if (sources.at(i).name() != targets.at(i).name())
            text.replace(sources.at(i).name(), targets.at(i).name(), Qt::CaseInsensitive);
    return text;
}

// A Qt message handler is a plain function pointer and cannot carry state of its own, so what it
// collects lives in these globals. qtReadsBothSheets clears them before each sheet.
QList<QtMsgType> g_types;
QStringList g_messages;
// Stores the message and passes nothing on, so whatever Qt logs while this is installed stays out
// of the test output.
void collect(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    g_types << type;
    g_messages << message;
}

// grab() renders the widget without showing it, and polishes it first, so an application style
// sheet is already applied. The point is in image pixels, which equal widget coordinates at a
// device pixel ratio of 1.
QColor pixelAt(QWidget *widget, QPoint at)
{
    return widget->grab().toImage().pixelColor(at);
}

} // namespace

// Qt Test runs the slots in the order declared here and calls a "_data" slot first to supply the
// rows of its namesake. The first group reads the sheets as text, the second checks the text
// transformations, and the last one paints real widgets. The painting tests set the style sheet of
// the whole application, so they put it back to empty at the end to keep it from reaching the next
// test.
class TestThemeSheets final : public QObject {
    Q_OBJECT
private slots:
    void counts_data();
    void counts();
    void sheetsAreParallel();
    void sectionsInOrder();
    void contractNamesSelected();
    void selectorForms();
    void propertyValuesSelected_data();
    void propertyValuesSelected();
    void fontFamilies_data();
    void fontFamilies();
    void aboutRules_data();
    void aboutRules();
    void characterRules();
    void qtReadsBothSheets();

    void remapTable_data();
    void remapTable();
    void remapKeepsOtherColours();
    void remapSamePaletteChangesNothing();
    void installedFamiliesFirst_data();
    void installedFamiliesFirst();
    void remapEqualsPairByPair();

    void laterSectionWins();
    void classMattersNotJustName();
    void activityBarOrientation();
    void comboShowsArrow_data();
    void comboShowsArrow();
};

void TestThemeSheets::counts_data()
{
    // The numbers pin the sheets as they stand and have to be updated along with them. tokenPlaces
    // counts occurrences, while distinctTokens and otherColours count different colours. The text
    // tint is a subset of the rgba() count: 60 of the 70 in dark, 30 of the 39 in light. The 583
    // and 581 rules differ by the two dark-only header rules that sheetsAreParallel takes out.
    QTest::addColumn<bool>("dark");
    QTest::addColumn<int>("rules");
    QTest::addColumn<int>("distinctTokens");
    QTest::addColumn<int>("tokenPlaces");
    QTest::addColumn<int>("otherColours");
    QTest::addColumn<int>("rgba");
    QTest::addColumn<QString>("textTint");
    QTest::addColumn<int>("textTints");
    QTest::newRow("dark") << true << 583 << 15 << 506 << 71 << 70 << "rgba(240, 240, 240," << 60;
    QTest::newRow("light") << false << 581 << 13 << 449 << 83 << 39 << "rgba(38, 37, 30," << 30;
}

void TestThemeSheets::counts()
{
    QFETCH(bool, dark);
    const Sheet sheet = sheetOf(dark);
    QTEST(int(sheet.rules.size()), "rules");
    const QSet<QString> tokens = tokenColours(dark ? BrandPalette::dark() : BrandPalette::light());
    QSet<QString> usedTokens;
    QSet<QString> others;
    int places = 0;
    // The lookahead demands that the word ends after six digits, so an eight-digit colour or a
    // longer object name starting with hex letters is not counted.
    static const QRegularExpression hex(QStringLiteral("#[0-9A-Fa-f]{6}(?![0-9A-Za-z])"));
    for (auto it = hex.globalMatch(sheet.text); it.hasNext();) {
        // Lower-cased because the sheets also hold upper-case spellings such as #81A1C1, while the
        // token set is lower case. It also makes two spellings of one colour count once in others.
        const QString colour = it.next().captured().toLower();
        if (tokens.contains(colour)) {
            usedTokens.insert(colour);
            ++places;
        } else {
            others.insert(colour);
        }
    }
    QTEST(int(usedTokens.size()), "distinctTokens");
    QTEST(places, "tokenPlaces");
    QTEST(int(others.size()), "otherColours");
    QTEST(int(sheet.text.count(QLatin1String("rgba("))), "rgba");
    QFETCH(QString, textTint);
    // The tint ends in a comma without an alpha value, so the same colour is counted at any
    // opacity. The blanks after the commas must match the sheet's spelling.
    QTEST(int(sheet.text.count(textTint)), "textTints");
    // Every colour is "#" and six digits, an rgba() or transparent.
    static const QRegularExpression shortHex(QStringLiteral("#[0-9A-Fa-f]{3}(?![0-9A-Fa-f])"));
    // "#fff;" would match and fail here; "#ffffff" does not, as its third digit is followed by
    // another. Selectors are part of the text too, so an object name with three hex letters and
    // then another character, such as "#addRow", would also trip this.
    QVERIFY(!shortHex.match(sheet.text).hasMatch());
}

void TestThemeSheets::sheetsAreParallel()
{
    const Sheet dark = sheetOf(true);
    const Sheet light = sheetOf(false);
    static const QRegularExpression colour(QStringLiteral("#[0-9A-Fa-f]{6}|rgba\\([^)]*\\)"));
    // A copy, because the dark-only rules are removed from it before the two lists are compared
    // index by index.
    QList<Rule> darkRules = dark.rules;
    // The dark sheet's two extra rules make its two headers transparent.
    QStringList extra;
    // Runs backwards so that removeAt() does not shift rules still to be visited.
    for (qsizetype i = darkRules.size() - 1; i >= 0; --i) {
        const Rule &r = darkRules.at(i);
        // The body must match as well, so a header rule that sets anything else stays in the list
        // and has to have its partner in the light sheet.
        if ((r.selector == QLatin1String("QWidget#scmHeader") || r.selector == QLatin1String("QWidget#scmSectionHeader"))
            && r.body == QLatin1String("background: transparent;")) {
            extra << r.selector;
            darkRules.removeAt(i);
        }
    }
    QCOMPARE(extra.size(), 2);
    QCOMPARE(darkRules.size(), light.rules.size());
    for (qsizetype i = 0; i < darkRules.size(); ++i) {
        const Rule &d = darkRules.at(i);
        const Rule &l = light.rules.at(i);
        QCOMPARE(d.selector, l.selector);
        QCOMPARE(d.section, l.section);
        // Copies, since QString::replace() changes the string in place and the rules are const.
        QString db = d.body;
        QString lb = l.body;
        // Masks the colours and compares the rest: "background: #141413;" and "background:
        // #f7f7f4;" both become "background: C;". A different padding, property order or border
        // width still fails. "transparent" is not masked, so where one sheet uses it the other
        // must too.
        QCOMPARE(db.replace(colour, QStringLiteral("C")), lb.replace(colour, QStringLiteral("C")));
    }
}

void TestThemeSheets::sectionsInOrder()
{
    // Heading texts as parse() trims them, compared in full. Rewording a comment in a sheet
    // therefore breaks this test, and so does adding any new comment between rules, because
    // parse() takes each one for a heading.
    const QStringList expected{QStringLiteral("--- Workbench overrides (must stay last) ---"), QStringLiteral("--- Settings ---"),
                               QStringLiteral("--- About ---"),
                               QStringLiteral("Larger, clearer navigation targets and a more useful welcome surface."),
                               QStringLiteral("Workbench visual refresh: consistent surfaces, focus, density, and hierarchy.")};
    for (bool dark : {true, false}) {
        const Sheet sheet = sheetOf(dark);
        QCOMPARE(sheet.opening, dark ? QStringLiteral("Vorlex dark theme") : QStringLiteral("Vorlex light theme"));
        QCOMPARE(sheet.sections, expected);
        // Every section holds rules, and the rules run through them in order.
        int last = 0;
        QSet<int> seen;
        for (const Rule &rule : sheet.rules) {
            QVERIFY(rule.section >= last);
            last = rule.section;
            seen.insert(rule.section);
        }
        // Six is the part under the opening comment, section 0, plus the five headings. A heading
        // with no rule beneath it would leave its number out of the set.
        QCOMPARE(seen.size(), 6);
        QCOMPARE(sheet.rules.constFirst().selector, QStringLiteral("*"));
    }
}

void TestThemeSheets::contractNamesSelected()
{
    // VORLEX_SHEET_NAMES has to be a string literal at compile time, as QStringLiteral accepts
    // nothing else.
    QFile file(QStringLiteral(VORLEX_SHEET_NAMES));
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList names;
    // One name per line; blank lines and lines starting with "#" are skipped. The entries are
    // therefore written without the leading "#" of an id selector.
    for (const QByteArray &line : file.readAll().split('\n'))
        if (!line.trimmed().isEmpty() && !line.startsWith('#'))
            names << QString::fromUtf8(line.trimmed());
    // Guards the list itself: a name dropped from the file would otherwise just mean one check
    // fewer. Adding or removing a name means changing this number as well.
    QCOMPARE(names.size(), 366);
    for (bool dark : {true, false}) {
        const QString selectors = selectorsOf(sheetOf(dark)).join(QLatin1Char('\n'));
        QStringList missing;
        for (const QString &name : std::as_const(names)) {
            // The lookahead stops a longer name from standing in for a shorter one: "chatTool" is
            // not found in "chatToolRow". Names are escaped so that they are matched literally.
            // All missing names are gathered first and reported in one failure.
            const QRegularExpression re(QRegularExpression::escape(name) + QStringLiteral("(?![A-Za-z0-9_])"));
            if (!re.match(selectors).hasMatch())
                missing << name;
        }
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1String(", "))));
    }
}

void TestThemeSheets::selectorForms()
{
    const QStringList classes{"QMainWindow", "QDialog", "QWidget", "QToolTip", "QPushButton", "QToolButton", "QLabel",
                              "QLineEdit", "QComboBox", "QSpinBox", "QAbstractSpinBox", "QAbstractItemView", "QMenu",
                              "QMenuBar", "QStatusBar", "QGroupBox", "QScrollArea", "QScrollBar", "QCheckBox",
                              "QRadioButton", "QTabWidget", "QTabBar", "QSplitter", "QFrame", "QListWidget",
                              "QTreeView", "QTreeWidget", "QPlainTextEdit", "QTextBrowser"};
    const QStringList states{":hover", ":pressed", ":checked", ":focus", ":selected", ":!selected", ":disabled",
                             ":on", ":vertical", ":horizontal"};
    const QStringList subcontrols{"::handle", "::item", "::tab", "::pane", "::indicator", "::drop-down",
                                  "::up-button", "::down-button", "::down-arrow", "::title", "::add-line",
                                  "::sub-line", "::close-button", "::menu-indicator", "::branch"};
    for (bool dark : {true, false}) {
        const QStringList selectors = selectorsOf(sheetOf(dark));
        const QString all = selectors.join(QLatin1Char('\n'));
        for (const QString &cls : classes) {
            // The class name must start a selector or follow white space or ">", and no letter may
            // come after it, so "QMenuBar" does not count as "QMenu". The selectors are joined one
            // to a line, and the multiline option lets "^" match at the start of each.
            const QRegularExpression re(QStringLiteral("(^|[\\s>])") + cls + QStringLiteral("(?![A-Za-z])"),
                                        QRegularExpression::MultilineOption);
            QVERIFY2(re.match(all).hasMatch(), qPrintable(cls));
        }
        for (const QString &state : states) {
            // Without the lookahead ":on" would be satisfied by a state like ":only-one".
            // ":selected" and ":!selected" need no such help, since the "!" already keeps them
            // apart.
            const QRegularExpression re(QRegularExpression::escape(state) + QStringLiteral("(?![A-Za-z-])"));
            QVERIFY2(re.match(all).hasMatch(), qPrintable(state));
        }
        for (const QString &sub : subcontrols)
            QVERIFY2(all.contains(sub), qPrintable(sub));
        // A descendant rule tying a child to its ancestor's hover state.
        QVERIFY(selectors.contains(QStringLiteral("QFrame#chatCodeCard:hover QPushButton#chatCodeCopy")));
    }
}

void TestThemeSheets::propertyValuesSelected_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QStringList>("values");
    QTest::newRow("activity bar") << "QWidget#activityBar" << "barOrientation" << QStringList{"horizontal", "vertical"};
    // A bool property is listed as "true" because a style sheet compares attribute values with the
    // property's string form.
    QTest::newRow("strength cell") << "QFrame#authStrengthCell" << "on" << QStringList{"true"};
    QTest::newRow("touch menu") << "QMenu" << "touchFriendly" << QStringList{"true"};
    QTest::newRow("remote status") << "QToolButton#remoteStatusButton" << "sshState" << QStringList{"connecting", "connected"};
    QTest::newRow("editor tabs") << "QTabWidget#editorTabs" << "activeGroup" << QStringList{"true"};
    QTest::newRow("todo item") << "QLabel#chatTodoItem" << "done" << QStringList{"true"};
    QTest::newRow("queue item") << "QWidget#chatQueueItem" << "editing" << QStringList{"true"};
    QTest::newRow("tool row") << "QFrame#chatToolRow" << "state" << QStringList{"err"};
    QTest::newRow("subagent dot") << "QWidget#chatSubagentDot" << "state" << QStringList{"run", "ok", "err", "attn"};
    // The widget column may already hold an attribute. This row looks for
    // QWidget#chatSubagentDot[state="err"][muted="true"], so the sheet must write the two
    // attributes in this order.
    QTest::newRow("subagent dot muted") << "QWidget#chatSubagentDot[state=\"err\"]" << "muted" << QStringList{"true"};
    QTest::newRow("subagent dot unread") << "QWidget#chatSubagentDot[state=\"ok\"]" << "unread" << QStringList{"true"};
    QTest::newRow("subagent status") << "QLabel#chatSubagentStatus" << "color" << QStringList{"link", "yellow"};
    QTest::newRow("composer hovered") << "QWidget#chatComposerShell" << "hovered" << QStringList{"true"};
    QTest::newRow("composer focused") << "QWidget#chatComposerShell" << "focused" << QStringList{"true"};
    QTest::newRow("composer dragging") << "QWidget#chatComposerShell" << "dragging" << QStringList{"true"};
    QTest::newRow("composer empty chat") << "QWidget#chatComposerShell" << "emptyChat" << QStringList{"true"};
    // The combo has a colour for "multitask" as well; the send and stop buttons below are checked
    // for the first four modes.
    QTest::newRow("mode combo") << "QComboBox#chatModeCombo" << "mode"
                                << QStringList{"agent", "plan", "ask", "debug", "multitask"};
    QTest::newRow("send button") << "QPushButton#chatSendButton" << "mode" << QStringList{"agent", "plan", "ask", "debug"};
    QTest::newRow("stop button") << "QPushButton#chatStopButton" << "mode" << QStringList{"agent", "plan", "ask", "debug"};
    QTest::newRow("usage chip") << "QPushButton#chatUsageChip" << "tone" << QStringList{"ok", "warn", "exhausted"};
    QTest::newRow("picker row selected") << "QWidget#modelPickerRow" << "selected" << QStringList{"true"};
    QTest::newRow("picker row highlighted") << "QWidget#modelPickerRow" << "highlighted" << QStringList{"true"};
    QTest::newRow("picker row disabled") << "QWidget#modelPickerRow" << "disabledModel" << QStringList{"true"};
    QTest::newRow("settings model row") << "QWidget#settingsModelRow" << "disabledModel" << QStringList{"true"};
    QTest::newRow("plan card") << "QWidget#settingsPlanCard" << "selected" << QStringList{"true"};
    QTest::newRow("settings nav") << "QWidget#settingsNav" << "stackedNav" << QStringList{"true"};
    QTest::newRow("billing badge") << "QLabel#billingStatusBadge" << "status"
                                   << QStringList{"paid", "pending", "canceled", "failed", "expired", "refunded", "void"};
}

void TestThemeSheets::propertyValuesSelected()
{
    QFETCH(QString, widget);
    QFETCH(QString, property);
    QFETCH(QStringList, values);
    for (bool dark : {true, false}) {
        const QString selectors = selectorsOf(sheetOf(dark)).join(QLatin1Char('\n'));
        for (const QString &value : values) {
            // arg() applies to the bracketed part alone, and the widget is put in front unchanged:
            // "QMenu", "touchFriendly" and "true" give QMenu[touchFriendly="true"]. The search is
            // plain text, so the double quotes and the absence of blanks matter.
            const QString wanted = widget + QStringLiteral("[%1=\"%2\"]").arg(property, value);
            QVERIFY2(selectors.contains(wanted), qPrintable(wanted));
        }
    }
}

void TestThemeSheets::fontFamilies_data()
{
    QTest::addColumn<QString>("selector");
    QTest::addColumn<QString>("families");
    // Lists are compared character for character, with their quotes and order. These are the lists
    // in the sheet files, before styleSheetFor() adapts them to the fonts installed, so the result
    // does not depend on the machine.
    QTest::newRow("every widget") << "*" << "\"Outfit\", \"Vazirmatn\", \"Segoe UI\", sans-serif";
    const QString plex = QStringLiteral("\"IBM Plex Mono\", \"Cascadia Mono\", \"Consolas\", \"Courier New\", monospace");
    QTest::newRow("bottom console") << "QPlainTextEdit#bottomConsole" << plex;
    QTest::newRow("terminal view") << "QWidget#terminalView" << plex;
    QTest::newRow("file editor") << "QPlainTextEdit#fileEditorView" << plex;
    QTest::newRow("commit hash") << "QLabel#scmCommitHash" << "Consolas, \"Cascadia Mono\", \"Courier New\", monospace";
    QTest::newRow("diff editor") << "QPlainTextEdit#diffEditorView" << "\"Cascadia Code\", \"Consolas\", \"Courier New\", monospace";
    const QString chatMono = QStringLiteral("\"IBM Plex Mono\", \"Cascadia Mono\", \"Consolas\", monospace");
    QTest::newRow("tool terminal") << "QPlainTextEdit#chatToolTerminal" << chatMono;
    QTest::newRow("tool preview") << "QTextBrowser#chatToolPreview" << chatMono;
    QTest::newRow("diff body") << "QPlainTextEdit#chatDiffBody" << chatMono;
    QTest::newRow("code body") << "QPlainTextEdit#chatCodeBody" << chatMono;
    QTest::newRow("debug log") << "QPlainTextEdit#chatDebugLogTail" << "Consolas, \"Courier New\", monospace";
    // Descendant selectors are looked up in full; "QPlainTextEdit#chatUserEdit" by itself would be
    // a different key for declarationsFor.
    QTest::newRow("user edit") << "QWidget#chatUserWrap QPlainTextEdit#chatUserEdit" << "\"Vazirmatn\"";
    QTest::newRow("user text") << "QLabel#chatUserText" << "\"Vazirmatn\"";
    QTest::newRow("assistant body") << "QTextBrowser#chatAssistantBody" << "\"Vazirmatn\"";
    QTest::newRow("prompt") << "QWidget#chatComposerShell QPlainTextEdit#chatPrompt" << "\"Vazirmatn\"";
}

void TestThemeSheets::fontFamilies()
{
    QFETCH(QString, selector);
    // Both sheets are held to the same expected list, so a font change has to be made in dark and
    // light together.
    for (bool dark : {true, false})
        QTEST(declarationsFor(sheetOf(dark), selector).value(QStringLiteral("font-family")), "families");
}

void TestThemeSheets::aboutRules_data()
{
    QTest::addColumn<QString>("selector");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("darkValue");
    QTest::addColumn<QString>("lightValue");
    // The nested containers of the page all get the window's own background, #141413 in dark and
    // #f7f7f4 in light, so none of them shows as a separate box.
    for (const char *s : {"QWidget#aboutPage", "QWidget#aboutInner", "QWidget#aboutColumn", "QWidget#aboutHero",
                          "QScrollArea#aboutScroll"})
        QTest::addRow("%s background", s) << s << "background" << "#141413" << "#f7f7f4";
    QTest::newRow("mark frame") << "QWidget#aboutMarkFrame" << "background" << "#1c1b18" << "#fff7f2";
    QTest::newRow("mark frame border") << "QWidget#aboutMarkFrame" << "border" << "1px solid #3a2418" << "1px solid #fde4d4";
    QTest::newRow("mark frame radius") << "QWidget#aboutMarkFrame" << "border-radius" << "22px" << "22px";
    QTest::newRow("logo") << "QLabel#aboutLogo" << "background" << "transparent" << "transparent";
    for (const char *s : {"QLabel#aboutKicker", "QLabel#aboutTileKicker", "QLabel#aboutFactLabel"}) {
        QTest::addRow("%s colour", s) << s << "color" << "#8a8983" << "#8a8a84";
        QTest::addRow("%s spacing", s) << s << "letter-spacing" << "0.6px" << "0.6px";
        QTest::addRow("%s case", s) << s << "text-transform" << "uppercase" << "uppercase";
    }
    QTest::newRow("title") << "QLabel#aboutTitle" << "color" << "#f7f7f4" << "#26251e";
    QTest::newRow("title size") << "QLabel#aboutTitle" << "font-size" << "32px" << "32px";
    QTest::newRow("tagline") << "QLabel#aboutTagline" << "color" << "#8a8983" << "#606060";
    QTest::newRow("chip") << "QPushButton#aboutChip" << "background" << "#2a1c16" << "#fde4d4";
    QTest::newRow("chip text") << "QPushButton#aboutChip" << "color" << "#ff6a2b" << "#f54e00";
    QTest::newRow("chip radius") << "QPushButton#aboutChip" << "border-radius" << "999px" << "999px";
    // The themes differ in feedback: dark changes the chip from #2a1c16 to #3a2418 on hover and
    // goes back to #2a1c16 when pressed, while light keeps #fde4d4 on hover and darkens to #f7d3bc
    // when pressed.
    QTest::newRow("chip hover") << "QPushButton#aboutChip:hover" << "background" << "#3a2418" << "#fde4d4";
    QTest::newRow("chip hover text") << "QPushButton#aboutChip:hover" << "color" << "#ff6a2b" << "#f54e00";
    QTest::newRow("chip focus border") << "QPushButton#aboutChip:focus" << "border" << "1px solid #ff6a2b" << "1px solid #f54e00";
    QTest::newRow("chip pressed") << "QPushButton#aboutChip:pressed" << "background" << "#2a1c16" << "#f7d3bc";
    QTest::newRow("muted chip") << "QLabel#aboutMutedChip" << "background" << "#23221e" << "#f2f1ed";
    QTest::newRow("muted chip text") << "QLabel#aboutMutedChip" << "color" << "#b5b4ae" << "#606060";
    QTest::newRow("rule") << "QWidget#aboutRule" << "background" << "#2e2d28" << "#e6e5e0";
    for (const char *s : {"QWidget#aboutCard", "QWidget#aboutTile"}) {
        QTest::addRow("%s background", s) << s << "background" << "#1c1b18" << "#ffffff";
        QTest::addRow("%s border", s) << s << "border" << "1px solid #2e2d28" << "1px solid #e6e5e0";
    }
    QTest::newRow("tile hover") << "QWidget#aboutTile:hover" << "border" << "1px solid #3a2418" << "1px solid #fde4d4";
    for (const char *s : {"QLabel#aboutTileTitle", "QLabel#aboutCardTitle"})
        QTest::addRow("%s", s) << s << "color" << "#f7f7f4" << "#26251e";
    for (const char *s : {"QLabel#aboutTileBody", "QLabel#aboutFooter"})
        QTest::addRow("%s", s) << s << "color" << "#8a8983" << "#606060";
    QTest::newRow("fact value") << "QLabel#aboutFactValue" << "color" << "#eceae4" << "#26251e";
    QTest::newRow("copy status") << "QLabel#aboutCopyStatus" << "color" << "#5dba96" << "#1f8a65";
}

void TestThemeSheets::aboutRules()
{
    QFETCH(QString, selector);
    QFETCH(QString, property);
    QTEST(declarationsFor(sheetOf(true), selector).value(property), "darkValue");
    QTEST(declarationsFor(sheetOf(false), selector).value(property), "lightValue");
}

void TestThemeSheets::characterRules()
{
    const Sheet dark = sheetOf(true);
    const Sheet light = sheetOf(false);
    // The lambdas hold the parsed sheets by reference, so each sheet is read once for the whole
    // test and just the rule search is repeated.
    const auto d = [&dark](const char *sel, const char *prop) {
        return declarationsFor(dark, QString::fromLatin1(sel)).value(QString::fromLatin1(prop));
    };
    const auto l = [&light](const char *sel, const char *prop) {
        return declarationsFor(light, QString::fromLatin1(sel)).value(QString::fromLatin1(prop));
    };
    QCOMPARE(d("QMainWindow", "background"), QStringLiteral("#141413"));
    QCOMPARE(d("QMainWindow", "color"), QStringLiteral("#eceae4"));
    QCOMPARE(l("QDialog", "background"), QStringLiteral("#f7f7f4"));
    QCOMPARE(l("QDialog", "color"), QStringLiteral("#26251e"));
    // The primary button swaps its two colours between the themes: light on dark text in the dark
    // sheet, dark on light text in the light one.
    QCOMPARE(d("QPushButton#primaryButton", "background"), QStringLiteral("#f7f7f4"));
    QCOMPARE(d("QPushButton#primaryButton", "color"), QStringLiteral("#26251e"));
    QCOMPARE(l("QPushButton#primaryButton", "background"), QStringLiteral("#26251e"));
    QCOMPARE(l("QPushButton#primaryButton", "color"), QStringLiteral("#f7f7f4"));
    QCOMPARE(d("QToolTip", "padding"), QStringLiteral("4px 6px"));
    QCOMPARE(d("QPushButton", "padding"), QStringLiteral("5px 12px"));
    QCOMPARE(d("QPushButton#ghostButton", "min-height"), QStringLiteral("22px"));
    QCOMPARE(d("QLineEdit", "border-radius"), QStringLiteral("8px"));
    QCOMPARE(d("QLineEdit:focus", "border"), QStringLiteral("1px solid #ff6a2b"));
    // The menu's refresh section wins over its base section.
    QCOMPARE(d("QMenu", "border-radius"), QStringLiteral("10px"));
    QCOMPARE(d("QMenu::item", "padding"), QStringLiteral("5px 28px 5px 12px"));
    QCOMPARE(d("QMenu::item", "min-height"), QStringLiteral("26px"));
    QCOMPARE(d("QMenu::item:selected", "background"), QStringLiteral("#302e29"));
    QCOMPARE(l("QMenu::item:selected", "background"), QStringLiteral("#f1f0eb"));
    QCOMPARE(d("QMenu[touchFriendly=\"true\"]::item", "min-height"), QStringLiteral("40px"));
    QCOMPARE(d("QScrollBar:vertical", "width"), QStringLiteral("8px"));
    QCOMPARE(d("QScrollBar::handle:vertical", "min-height"), QStringLiteral("28px"));
    QCOMPARE(d("QCheckBox::indicator:checked", "background"), QStringLiteral("#ff6a2b"));
    QCOMPARE(d("QToolButton#activityButton:checked", "border-left"), QStringLiteral("2px solid #ff6a2b"));
    QCOMPARE(d("QWidget#topBar", "background"), QStringLiteral("#191916"));
    // The comparison is case-sensitive, so the mode colours appear here in the upper case the
    // sheet uses.
    QCOMPARE(d("QPushButton#chatSendButton[mode=\"agent\"]", "background"), QStringLiteral("#81A1C1"));
    QCOMPARE(d("QPushButton#chatStopButton[mode=\"plan\"]", "background"), QStringLiteral("#F1B467"));
    QCOMPARE(d("QPushButton#chatSendButton[mode=\"ask\"]", "background"), QStringLiteral("#3FA266"));
    QCOMPARE(d("QPushButton#chatSendButton[mode=\"debug\"]", "background"), QStringLiteral("#FC6B83"));
    QCOMPARE(d("QPushButton#chatSendButton[mode=\"debug\"]", "color"), QStringLiteral("#141414"));
}

void TestThemeSheets::qtReadsBothSheets()
{
    // Qt warns about a sheet it cannot parse when a widget is polished.
    for (bool dark : {true, false}) {
        g_types.clear();
        g_messages.clear();
        // Installed before setStyleSheet(), since a parse warning may come as soon as the sheet is
        // applied and not just when a widget is polished.
        const QtMessageHandler previous = qInstallMessageHandler(collect);
        qApp->setStyleSheet(readResource(dark ? QStringLiteral(":/themes/dark.qss") : QStringLiteral(":/themes/light.qss")));
        QWidget probe;
        auto *layout = new QVBoxLayout(&probe);
        // The layout hands both children to probe, which lives on the stack of this round and
        // deletes them with it.
        layout->addWidget(new QPushButton(QStringLiteral("x")));
        layout->addWidget(new QLabel(QStringLiteral("y")));
        // Polishing resolves the rules for the widgets without showing a window, and the grab
        // after it runs the painting code, so messages that come up while drawing are collected
        // too.
        probe.ensurePolished();
        (void)probe.grab();
        // The handler and the empty application sheet are restored before the check, because
        // QVERIFY2 returns from the function on failure and would leave both in place. It also
        // lets the failure report reach the normal output.
        qInstallMessageHandler(previous);
        qApp->setStyleSheet(QString());
        QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));
    }
}

void TestThemeSheets::remapTable_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("becomes");
    // Each row is a colour in the app's own palette and what it becomes in the VS Code one.
    // Several sources may share a target, as #141413, #1c1b18 and #0c0c0b all become #141414, so
    // the recolouring cannot be undone. The 15 dark and 13 light rows agree with the
    // distinctTokens numbers in counts_data.
    const char *darkRows[][2] = {{"#141413", "#141414"}, {"#1c1b18", "#141414"}, {"#23221e", "#181818"},
                                 {"#2e2d28", "#2a2a2a"}, {"#f7f7f4", "#81a1c1"}, {"#b5b4ae", "#b0b0b0"},
                                 {"#8a8983", "#8a8a8a"}, {"#ff6a2b", "#88c0d0"}, {"#ff8250", "#87a6c4"},
                                 {"#5dba96", "#3fa266"}, {"#f0718d", "#e34671"}, {"#0c0c0b", "#141414"},
                                 {"#26251e", "#191c22"}, {"#3a2418", "#343434"}, {"#eceae4", "#f0f0f0"}};
    const char *lightRows[][2] = {{"#f7f7f4", "#fcfcfc"}, {"#f2f1ed", "#f3f3f3"}, {"#ffffff", "#fcfcfc"},
                                  {"#e6e5e0", "#e4e4e4"}, {"#26251e", "#141414"}, {"#4a4840", "#4a4a4a"},
                                  {"#6b6a63", "#6b6b6b"}, {"#f54e00", "#2778c1"}, {"#d44300", "#246aab"},
                                  {"#1f8a65", "#007041"}, {"#cf2d56", "#be1744"}, {"#f0efea", "#f3f3f3"},
                                  {"#fde4d4", "#eaeaea"}};
    for (const auto &row : darkRows) {
        QTest::addRow("dark %s", row[0]) << true << row[0] << row[1];
        // Upper-case input must be found too, and the result is expected in lower case as in the
        // row before.
        QTest::addRow("dark %s upper case", row[0]) << true << QString::fromLatin1(row[0]).toUpper() << row[1];
    }
    for (const auto &row : lightRows) {
        QTest::addRow("light %s", row[0]) << false << row[0] << row[1];
        QTest::addRow("light %s upper case", row[0]) << false << QString::fromLatin1(row[0]).toUpper() << row[1];
    }
}

void TestThemeSheets::remapTable()
{
    QFETCH(bool, dark);
    QFETCH(QString, colour);
    QFETCH(QString, becomes);
    const BrandPalette from = dark ? BrandPalette::dark() : BrandPalette::light();
    const BrandPalette to = dark ? BrandPalette::vscodeDark() : BrandPalette::vscodeLight();
    // arg() fills both %1 places, so the row also shows that each occurrence in a sheet is
    // replaced and not just the first.
    const QString sheet = QStringLiteral("A { color: %1; border: 1px solid %1 }").arg(colour);
    QCOMPARE(ThemeManager::remapStylesheet(sheet, from, to), QStringLiteral("A { color: %1; border: 1px solid %1 }").arg(becomes));
}

void TestThemeSheets::remapKeepsOtherColours()
{
    // Shows where matching begins and ends. #191916, #302e29 and the rgba() value are no palette
    // colours and stay. There is no check of what surrounds a match: "#f7f7f4aa" has its first six
    // digits changed and keeps "aa", and "##f7f7f4" changes from its second "#". "#f7f7f" is one
    // digit short and is left alone.
    const QString sheet = QStringLiteral("QWidget#topBar { background: #191916; color: rgba(240, 240, 240, 125); }\n"
                                         "X { c: #302e29; d: #81A1C1; e: transparent; f: #f7f7f4aa; g: ##f7f7f4; h: #f7f7f }");
    const QString out = ThemeManager::remapStylesheet(sheet, BrandPalette::dark(), BrandPalette::vscodeDark());
    QCOMPARE(out, QStringLiteral("QWidget#topBar { background: #191916; color: rgba(240, 240, 240, 125); }\n"
                                 "X { c: #302e29; d: #81A1C1; e: transparent; f: #81a1c1aa; g: ##81a1c1; h: #f7f7f }"));
    // The installed VS Code dark sheet keeps the literal top bar colour.
    const QString vscode = ThemeManager::styleSheetFor(ThemeManager::ResolvedTheme::VsCodeDark);
    QCOMPARE(declarationsFor(parse(vscode), QStringLiteral("QWidget#topBar")).value(QStringLiteral("background")),
             QStringLiteral("#191916"));
    // Checks the finished sheet and not just the function: none of these palette colours may
    // survive in lower-case spelling once styleSheetFor() has done all its steps.
    QVERIFY(!vscode.contains(QLatin1String("#f7f7f4")));
    QVERIFY(!vscode.contains(QLatin1String("#ff6a2b")));
    const QString vsLight = ThemeManager::styleSheetFor(ThemeManager::ResolvedTheme::VsCodeLight);
    QVERIFY(!vsLight.contains(QLatin1String("#f54e00")));
    QVERIFY(!vsLight.contains(QLatin1String("#26251e")));
}

void TestThemeSheets::remapSamePaletteChangesNothing()
{
    for (bool dark : {true, false}) {
        const QString sheet = readResource(dark ? QStringLiteral(":/themes/dark.qss") : QStringLiteral(":/themes/light.qss"));
        // Two empty strings would be equal below, so a sheet that failed to load has to be caught
        // here.
        QVERIFY(!sheet.isEmpty());
        const BrandPalette p = dark ? BrandPalette::dark() : BrandPalette::light();
        QCOMPARE(ThemeManager::remapStylesheet(sheet, p, p), sheet);
        // States the whole path for the app's own themes: the file, then withCodeFont(), then
        // withInstalledFamilies(), with no colour changed. A new step in styleSheetFor() for these
        // themes has to be added here as well.
        QCOMPARE(ThemeManager::styleSheetFor(dark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light),
                 ThemeManager::withInstalledFamilies(ThemeManager::withCodeFont(sheet), QFontDatabase::families()));
    }
}

void TestThemeSheets::installedFamiliesFirst_data()
{
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QString>("expected");
    const QString ui = QStringLiteral("* { font-family: \"Outfit\", \"Vazirmatn\", \"Segoe UI\", sans-serif; }");
    // Families before the first installed one are dropped, and the rest of the list stays as it
    // is. Here "Outfit" is missing, so the list begins with "Vazirmatn".
    QTest::newRow("missing first") << ui << QStringList{"Vazirmatn"}
                                   << "* { font-family: \"Vazirmatn\", \"Segoe UI\", sans-serif; }";
    QTest::newRow("first installed") << ui << QStringList{"Outfit", "Vazirmatn"} << ui;
    // With no listed family installed the list is kept whole, so the fallback to sans-serif is not
    // lost.
    QTest::newRow("none installed") << ui << QStringList{"DejaVu Sans"} << ui;
    // Names match without regard to case and with double, single or no quotes. The surviving name
    // keeps the sheet's spelling, not the installed font's.
    QTest::newRow("name case and bare names")
        << "QLabel#a{font-family:Consolas, 'Courier New',dejavu sans mono}" << QStringList{"DejaVu Sans Mono"}
        << "QLabel#a{font-family:dejavu sans mono}";
    // "B" is missing but stands after the installed "A", so it stays: only the head of a list is
    // trimmed.
    QTest::newRow("missing between installed ones kept")
        << "X { font-family: \"A\", \"B\", \"C\"; }" << QStringList{"A", "C"} << "X { font-family: \"A\", \"B\", \"C\"; }";
    // Blanks before ";" and the line break before "}" are kept, and the neighbouring declarations
    // come through unchanged.
    QTest::newRow("each list on its own, the rest untouched")
        << "A { font-size: 12px; font-family: \"P\", \"Q\" ; color: #fff }\nB { font-family: \"R\", \"Q\"\n}"
        << QStringList{"Q"} << "A { font-size: 12px; font-family: \"Q\" ; color: #fff }\nB { font-family: \"Q\"\n}";
    QTest::newRow("no list") << "A { font-size: 12px }" << QStringList{"Q"} << "A { font-size: 12px }";
}

void TestThemeSheets::installedFamiliesFirst()
{
    QFETCH(QString, sheet);
    QFETCH(QStringList, installed);
    QTEST(ThemeManager::withInstalledFamilies(sheet, installed), "expected");
}

void TestThemeSheets::remapEqualsPairByPair()
{
    const QList<BrandPalette> palettes{BrandPalette::light(), BrandPalette::dark(), BrandPalette::vscodeLight(),
                                       BrandPalette::vscodeDark()};
    // Both sheets in one text, so for any source palette there are colours that belong to it and
    // colours that do not. The upper-case copy adds the other spelling of every colour; that it
    // ruins the rest as a style sheet does not matter, since it is handled as plain text.
    QString mixed = readResource(QStringLiteral(":/themes/dark.qss")) + readResource(QStringLiteral(":/themes/light.qss"));
    mixed += mixed.toUpper();
    // All 16 combinations, including each palette with itself, where the text must come back
    // unchanged.
    for (const BrandPalette &from : palettes)
        for (const BrandPalette &to : palettes)
            QCOMPARE(ThemeManager::remapStylesheet(mixed, from, to), remapOneByOne(mixed, from, to));
    // A chain: a colour whose target is a later pair's source goes on to that target.
    BrandPalette to = BrandPalette::dark();
    // Both palettes start as dark and differ in two fields, so just two pairs take part: onAccent
    // #abcdef to #123456, first in the order, and panel #123456 to #654321, last.
    to.onAccent = QColor(QStringLiteral("#123456"));
    BrandPalette from = BrandPalette::dark();
    from.onAccent = QColor(QStringLiteral("#abcdef"));
    to.panel = QColor(QStringLiteral("#654321"));
    from.panel = QColor(QStringLiteral("#123456"));
    const QString text = QStringLiteral("a #ABCDEF b #123456 c");
    // "#ABCDEF" becomes #123456 by the first pair and then #654321 by the last, while "#123456"
    // takes the second step alone, so both end equal. The literal result below pins this down
    // apart from the reference function.
    QCOMPARE(ThemeManager::remapStylesheet(text, from, to), remapOneByOne(text, from, to));
    QCOMPARE(ThemeManager::remapStylesheet(text, from, to), QStringLiteral("a #654321 b #654321 c"));
}

void TestThemeSheets::laterSectionWins()
{
    // #191916 is not a palette colour, so the recoloured VS Code dark sheet must paint the same
    // bar as the dark one. This checks in pixels what characterRules reads as text.
    for (auto theme : {ThemeManager::ResolvedTheme::Dark, ThemeManager::ResolvedTheme::VsCodeDark}) {
        qApp->setStyleSheet(ThemeManager::styleSheetFor(theme));
        QWidget bar;
        bar.setObjectName(QStringLiteral("topBar"));
        // Has the widget paint the background its style sheet gives it; the sample point is well
        // inside the 60 by 40 area, away from any border.
        bar.setAttribute(Qt::WA_StyledBackground);
        bar.resize(60, 40);
        QCOMPARE(pixelAt(&bar, QPoint(30, 10)).name(), QStringLiteral("#191916"));
    }
    qApp->setStyleSheet(QString());
}

void TestThemeSheets::classMattersNotJustName()
{
    qApp->setStyleSheet(ThemeManager::styleSheetFor(ThemeManager::ResolvedTheme::Dark));
    QWidget host;
    host.setObjectName(QStringLiteral("aboutPage"));
    host.setAttribute(Qt::WA_StyledBackground);
    auto *layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *chip = new QPushButton(QStringLiteral("v1"));
    chip->setObjectName(QStringLiteral("aboutChip"));
    chip->setFixedSize(80, 30);
    // Carries the same object name as the button but is a QLabel, so QPushButton#aboutChip must
    // not match it. Its text is blank, so no glyph can cover the pixel sampled at its centre.
    auto *label = new QLabel(QStringLiteral("  "));
    label->setObjectName(QStringLiteral("aboutChip"));
    label->setAttribute(Qt::WA_StyledBackground);
    label->setFixedSize(80, 30);
    layout->addWidget(chip);
    layout->addWidget(label);
    host.resize(100, 80);
    // The host is grabbed once with both children in it, and their geometry is in host
    // coordinates, so their centres can be used directly as image positions.
    const QImage shot = host.grab().toImage();
    QCOMPARE(shot.pixelColor(chip->geometry().center()).name(), QStringLiteral("#2a1c16"));
    // The label paints no chip colour, so the host's #141413 is what shows.
    QCOMPARE(shot.pixelColor(label->geometry().center()).name(), QStringLiteral("#141413"));
    qApp->setStyleSheet(QString());
}

void TestThemeSheets::activityBarOrientation()
{
    qApp->setStyleSheet(ThemeManager::styleSheetFor(ThemeManager::ResolvedTheme::Dark));
    for (const QString &orientation : {QStringLiteral("vertical"), QStringLiteral("horizontal")}) {
        QWidget bar;
        bar.setObjectName(QStringLiteral("activityBar"));
        // Set before the first polish, which is when attribute selectors are matched against the
        // property. Each round builds a new bar, so no widget has to be polished again after a
        // property change.
        bar.setProperty("barOrientation", orientation);
        bar.setAttribute(Qt::WA_StyledBackground);
        auto *layout = new QVBoxLayout(&bar);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *button = new QToolButton;
        button->setObjectName(QStringLiteral("activityButton"));
        button->setCheckable(true);
        // The marker belongs to the :checked state, which the button can take only once it is
        // checkable.
        button->setChecked(true);
        button->setFixedSize(48, 48);
        layout->addWidget(button);
        bar.resize(60, 60);
        const QImage shot = button->grab().toImage();
        // Accent, give or take the blending of a rounded edge.
        const auto isAccent = [](const QColor &c) {
            // The accent #ff6a2b is (255, 106, 43) and falls well within these limits, while a
            // dark background such as #141413 fails on red at once.
            return c.alpha() > 200 && c.red() > 220 && c.green() > 80 && c.green() < 130 && c.blue() < 80;
        };
        // The marker edge, within the button's margin.
        bool left = false;
        bool bottom = false;
        // Walks eight pixels inward from the left edge at half height and from the bottom edge at
        // half width. On a 48 pixel button that is x = 0 to 7 and y = 47 to 40.
        for (int i = 0; i < 8; ++i) {
            left = left || isAccent(shot.pixelColor(i, shot.height() / 2));
            bottom = bottom || isAccent(shot.pixelColor(shot.width() / 2, shot.height() - 1 - i));
        }
        // Both edges are checked in both rounds, so a marker on the wrong side, or on both sides,
        // fails as well as a missing one.
        QCOMPARE(left, orientation == QLatin1String("vertical"));
        QCOMPARE(bottom, orientation == QLatin1String("horizontal"));
    }
    qApp->setStyleSheet(QString());
}

VORLEX_TEST_GUI_MAIN(TestThemeSheets)
void TestThemeSheets::comboShowsArrow_data()
{
    QTest::addColumn<ThemeManager::ResolvedTheme>("theme");
    // The row names end up in the screenshot names, with blanks turned into dashes: "vs code
    // light" is saved as "combo-vs-code-light".
    QTest::newRow("light") << ThemeManager::ResolvedTheme::Light;
    QTest::newRow("dark") << ThemeManager::ResolvedTheme::Dark;
    QTest::newRow("vs code light") << ThemeManager::ResolvedTheme::VsCodeLight;
    QTest::newRow("vs code dark") << ThemeManager::ResolvedTheme::VsCodeDark;
}

// A combo box shows its drop-down arrow: ink in the drop-down area that
// stands out from the box's own background.
void TestThemeSheets::comboShowsArrow()
{
    QFETCH(ThemeManager::ResolvedTheme, theme);
    qApp->setStyleSheet(ThemeManager::styleSheetFor(theme));
    QComboBox combo;
    combo.addItems({QStringLiteral("Light"), QStringLiteral("Dark")});
    combo.resize(180, 32);
    const QImage shot = combo.grab().toImage();
    // For the 180 by 32 box this is x = 158 to 175 and y = 4 to 27, drawn in from the edges so
    // that the frame of the box is not counted as ink.
    const QRect dropDown(combo.width() - 22, 4, 18, combo.height() - 8);
    // The corner of the area stands for the bare background, so the arrow must not reach into it.
    const QColor base = shot.pixelColor(dropDown.left(), dropDown.top());
    int ink = 0;
    for (int y = dropDown.top(); y <= dropDown.bottom(); ++y) {
        for (int x = dropDown.left(); x <= dropDown.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            // Takes the largest difference in any one channel, so an arrow counts whether it is
            // lighter or darker than the box. On a base of 20, a channel must be above 80; faint
            // edge blending stays below that.
            if (std::max({std::abs(c.red() - base.red()), std::abs(c.green() - base.green()),
                          std::abs(c.blue() - base.blue())}) > 60)
                ++ink;
        }
    }
    // A few pixels are enough to prove an arrow without fixing its shape or size; on failure the
    // count is printed.
    QVERIFY2(ink >= 6, qPrintable(QString::number(ink)));
    QVERIFY(TestShots::save(&combo, QStringLiteral("theme"),
                            QStringLiteral("combo-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))));
    qApp->setStyleSheet(QString());
}

#include "tst_themesheets.moc"
