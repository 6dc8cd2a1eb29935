/*
 * Checks that the texts of the program have usable Persian and English translations. The texts
 * wanted come from running lupdate over the sources or from the preference catalogue, and the
 * translations come from the TS files under resources/i18n. Both kinds of TS file go through one
 * reader into lists of messages, which are then matched by context, source and comment. A second
 * group of tests loads the compiled catalogues from the program's resources and compares single
 * translations with fixed texts. Installed translators act on the whole application, so each of
 * those tests takes its own out again.
 */
#include "core/settings/userpreferences.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

// The sources whose texts must all be translated, as paths under the source
// root (a folder ends in '/'; anything else is a file-name prefix). Areas join
// as their catalogues land; "ui/" alone checks the whole interface.
const QStringList kCheckedSources = {
    QStringLiteral("ui/account/"),
    QStringLiteral("ui/browser/"),
    QStringLiteral("ui/chat/"),
    QStringLiteral("ui/chrome/"),
    QStringLiteral("ui/editor/"),
    QStringLiteral("ui/explorer/"),
    QStringLiteral("ui/git/"),
    QStringLiteral("ui/settings/"),
    QStringLiteral("ui/ssh/"),
    QStringLiteral("ui/terminal/"),
    QStringLiteral("ui/theme/"),
    QStringLiteral("ui/transcript/"),
    QStringLiteral("ui/window/"),
};

// Qt's own words, asked of Qt's own catalogue, which translates them.
const QList<QPair<QString, QString>> kTranslatedByQt = {
    {QStringLiteral("QTabBar"), QStringLiteral("Scroll Left")},
    {QStringLiteral("QTabBar"), QStringLiteral("Scroll Right")},
};

// (context, source) pairs left in English on purpose.
// The plans and checkout texts of the settings page read the same in both
// languages (the only Persian there is the toman suffix).
const QList<QPair<QString, QString>> kAllowedUntranslated = {
    {QStringLiteral("SettingsPage"), QStringLiteral("Paid")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Pending")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Canceled")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Expired")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Refunded")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Unpaid")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Free")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Payment method")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Payment gateway")},
    {QStringLiteral("SettingsPage"), QStringLiteral("This gateway is used for plan purchases, wallet top-ups, and open invoices.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Select a plan or wallet package and a gateway, then continue to the bank page.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("I've paid — check status")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Loading plans from vorlex-server…")},
    {QStringLiteral("SettingsPage"), QStringLiteral("No public plans published yet.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Failed to load plans: %1")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Current")},
    {QStringLiteral("SettingsPage"), QStringLiteral("%1 credits")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Current plan")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Activate free plan")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Free plan already used")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Pay %1")},
    {QStringLiteral("SettingsPage"), QStringLiteral("No gateway available")},
    {QStringLiteral("SettingsPage"), QStringLiteral("No payment gateway is available right now.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Continue to payment")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Verify mobile to activate")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Verify mobile number")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Verify an Iranian mobile number to claim the one-time free plan.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Mobile verified: %1")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Mobile number verified.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("No gateway")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Sign in, then choose a plan and a gateway to pay.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Selected: %1 (free). Gateway is still used for paid plans and wallet top-up.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Selected: %1 · %2 · Gateway: %3")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Select a plan, then continue to %1.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Sign in to purchase a plan.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Select a plan first.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("The free plan can be claimed only once. Choose a paid plan.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Verify your mobile number to activate the free plan.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Activating free plan…")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Starting checkout…")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Checkout failed: %1")},
    {QStringLiteral("SettingsPage"), QStringLiteral("This plan is already active.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Plan activated (free).")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Checkout returned no payment URL.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("the payment address is not a secure web address.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Demo payment link opened (#%1). Complete it, then return here.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Redirecting to bank gateway (%1)… payment #%2. After paying, return to Vorlex — we will confirm automatically.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("payment")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Payment confirmed (%1).")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Payment %1.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Waiting for payment… refresh plans after paying in browser.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Wallet top-up")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Top up wallet")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Invoices & payments")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Invoices")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Payment history")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Sign in to view payments.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Sign in to view invoices.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Pick a package, confirm the gateway above, then top up. Credits are added after the bank confirms payment.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("%1 — %2 credits — %3")},
    {QStringLiteral("SettingsPage"), QStringLiteral("No top-up packages")},
    {QStringLiteral("SettingsPage"), QStringLiteral("No wallet packages are available right now.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Sign in to top up your wallet.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Select a wallet top-up package first.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Starting wallet top-up…")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Invoices unavailable: %1")},
    {QStringLiteral("SettingsPage"), QStringLiteral("No invoices yet.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Ref %1")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Pay invoice")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Sign in to pay an invoice.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("That invoice cannot be paid.")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Opening invoice payment…")},
    {QStringLiteral("SettingsPage"), QStringLiteral("Payments unavailable: %1")},
    {QStringLiteral("SettingsPage"), QStringLiteral("No payments yet.")},
};

// One message element of a TS file, whether it comes from a fresh scan or from a stored catalogue.
// The defaults describe a message with no translation, so a default-made one fails translated().
struct Message {
    // Translations are looked up per context: "%n file(s)" stands under both ChatPage and
    // ChatTranscriptView, and each needs an entry of its own.
    QString context;
    QString source;
    // The disambiguation given with a text, empty for those without one. It is part of the
    // identity of a message, so two entries may share context and source and still differ here.
    QString comment;
    // True for a text translated by count, which has one translation per plural form in place of a
    // single one.
    bool numerus = false;
    // True only when the translation element has no type attribute. A mark such as "unfinished"
    // leaves it false, and so does a message with no translation element.
    bool finished = false;
    // One entry for an ordinary text, one per plural form for a numerus text, in file order.
    // Entries can be empty strings, so a filled list alone doesn't mean the text is translated.
    QStringList translations;
    // One entry per place the text is used, relative to the source root, so a file can appear more
    // than once.
    QStringList files;
};

// Joins the three parts with NUL characters, which don't occur in the texts, so that they can't
// run into each other: "Ab" with "c" and "A" with "bc" would both be "Abc" without them.
QString key(const QString &context, const QString &source, const QString &comment)
{
    return context + QChar(0) + source + QChar(0) + comment;
}

// Reads a TS file; file names of locations are made relative to `root`.
bool readTs(const QString &path, const QString &root, QList<Message> *out, QString *error)
{
    // Messages are appended to what the list already holds, which lets readCatalogue gather
    // several files in one list. After a failure the messages read before the error are still in
    // it, so callers must go by the return value.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    // File names in a TS file are relative to the folder it lies in, here possibly a temporary
    // one. The canonical path matches the canonical source root; with a symbolic link left in one
    // of them, relativeFilePath would climb out through "../" and no prefix in checked() would
    // fit.
    const QDir tsDir(QFileInfo(path).canonicalPath());
    QXmlStreamReader xml(&file);
    QString context;
    QString lastFile;
    Message m;
    // The reader only moves forward, and readElementText leaves it at the end tag of its element.
    // So attributes must be read before the text, and a message is complete only at its end tag.
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto name = xml.name();
            if (name == QLatin1String("context")) {
                // Cleared so that a context without a name doesn't take over the name of the one
                // before.
                context.clear();
            } else if (name == QLatin1String("name")) {
                context = xml.readElementText();
            } else if (name == QLatin1String("message")) {
                // Starts from an empty message; otherwise files, translations and comment of the
                // last one would carry over.
                m = Message{};
                m.context = context;
                // Read from the start tag because the translation element further down is handled
                // differently for numerus texts.
                m.numerus = xml.attributes().value(QLatin1String("numerus")) == QLatin1String("yes");
            } else if (name == QLatin1String("source")) {
                m.source = xml.readElementText();
            } else if (name == QLatin1String("comment")) {
                m.comment = xml.readElementText();
            } else if (name == QLatin1String("location")) {
                // A location names its file only when it differs from the one before.
                const QString named = xml.attributes().value(QLatin1String("filename")).toString();
                // The remembered name outlives the message, as the next message may leave out the
                // name too. Two locations of which only the first names a file both give that
                // file.
                if (!named.isEmpty())
                    lastFile = QDir(root).relativeFilePath(QDir::cleanPath(tsDir.absoluteFilePath(named)));
                m.files << lastFile;
            } else if (name == QLatin1String("translation")) {
                // Has to come before readElementText, which moves the reader past the start tag
                // and its attributes.
                const QString type = xml.attributes().value(QLatin1String("type")).toString();
                m.finished = type.isEmpty();
                // The translation of a numerus text holds numerusform elements, and
                // readElementText raises an error when it meets a child element. It is left alone
                // here, and the loop reaches the forms one at a time.
                if (!m.numerus)
                    m.translations << xml.readElementText();
            } else if (name == QLatin1String("numerusform")) {
                m.translations << xml.readElementText();
            }
        } else if (xml.isEndElement() && xml.name() == QLatin1String("message")) {
            out->append(m);
        }
    }
    // A broken file also ends the loop, because atEnd turns true on an error. Without this check a
    // file cut off halfway would pass as a short but good one.
    if (xml.hasError()) {
        *error = QStringLiteral("%1:%2: %3").arg(path).arg(xml.lineNumber()).arg(xml.errorString());
        return false;
    }
    return true;
}

// Demands all forms, not just one: a numerus text with the forms "%n files" and "" doesn't count
// as translated. A form of nothing but spaces is treated as empty.
bool translated(const Message &m)
{
    // The check for an empty list is needed because none_of is true for a list without entries.
    if (!m.finished || m.translations.isEmpty())
        return false;
    return std::none_of(m.translations.cbegin(), m.translations.cend(),
                        [](const QString &t) { return t.trimmed().isEmpty(); });
}

// One location inside the listed folders is enough, so a text used in ui/chat/ and also outside
// the interface is in scope. A message without locations is not.
bool checked(const Message &m)
{
    for (const QString &file : m.files) {
        // Plain prefix comparison on paths such as "ui/chat/page.cpp". The slash at the end of an
        // entry keeps "ui/chat/" from also matching a folder like ui/chatter/.
        for (const QString &prefix : kCheckedSources) {
            if (file.startsWith(prefix))
                return true;
        }
    }
    return false;
}

// The distinct %1..%9 of a text, sorted.
QList<int> placeholders(const QString &text)
{
    // Accepts the localized form too, so "%L1" counts as 1. The look-ahead rejects a two-digit
    // number whole: "%12" gives nothing, not a 1. "%n" doesn't match and is checked separately.
    static const QRegularExpression re(QStringLiteral("%L?([1-9])(?![0-9])"));
    // A set, because a translation may repeat a placeholder: "%2 %1 %1" gives the same 1 and 2 as
    // "%1 %2".
    QSet<int> found;
    for (auto it = re.globalMatch(text); it.hasNext();)
        found.insert(it.next().captured(1).toInt());
    // A set has no fixed order, so it is sorted into a list, and lists of equal content then
    // compare equal.
    QList<int> sorted(found.cbegin(), found.cend());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// Canonical, with links resolved, because locations are made relative to this path. If the folder
// doesn't exist the result is an empty string.
QString sourceRoot()
{
    return QFileInfo(QStringLiteral(VORLEX_SOURCE_DIR)).canonicalFilePath();
}

// Gives the first candidate that can be executed, with the tools of the Qt in use before the fixed
// system path. An empty result means the tool isn't there, and callers skip their test in that
// case.
QString findLupdate()
{
    const QStringList candidates = {
        QLibraryInfo::path(QLibraryInfo::BinariesPath) + QStringLiteral("/lupdate"),
        QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/lupdate"),
        QStringLiteral("/usr/lib/qt6/bin/lupdate"),
    };
    for (const QString &c : candidates) {
        if (QFileInfo(c).isExecutable())
            return c;
    }
    return {};
}

// Reads all TS files of one language folder into a single list, as a catalogue is spread over
// several files. It stops at the first file that can't be read, with the error naming the cause.
bool readCatalogue(QList<Message> *out, QString *error, const QString &language = QStringLiteral("fa_IR"))
{
    const QDir dir(sourceRoot() + QStringLiteral("/resources/i18n/") + language);
    const QStringList files = dir.entryList({QStringLiteral("*.ts")}, QDir::Files, QDir::Name);
    // An empty folder counts as a failure. Otherwise a wrong path would give an empty catalogue,
    // and placeholdersMatchTheirSource would pass without looking at anything.
    if (files.isEmpty()) {
        *error = QStringLiteral("no TS files in ") + dir.path();
        return false;
    }
    for (const QString &f : files) {
        if (!readTs(dir.filePath(f), sourceRoot(), out, error))
            return false;
    }
    return true;
}

} // namespace

// Qt Test runs each private slot as a test, and one with a partner ending in _data once for each
// row that partner adds. The class has no fields: each test reads its catalogues afresh and relies
// on none of the others.
class TestCatalogue : public QObject {
    Q_OBJECT
private slots:
    void everyCheckedTextIsTranslated();
    void placeholdersMatchTheirSource();
    void everyPreferenceSectionIsTranslated();
    void everyPreferenceCardIsTranslated();
    void compiledCatalogueTranslates_data();
    void compiledCatalogueTranslates();
    void englishCountsInTheChat_data();
    void englishCountsInTheChat();
    void everyCountedTextHasItsForms();
    void englishCountsElsewhere_data();
    void englishCountsElsewhere();
};

// Scans the interface sources and demands, for each text in scope, a finished Persian translation
// or a place on one of the two lists of exceptions.
void TestCatalogue::everyCheckedTextIsTranslated()
{
    // Without the tool there is no list of texts to check against, so the test is skipped and
    // doesn't fail.
    const QString lupdate = findLupdate();
    if (lupdate.isEmpty())
        QSKIP("lupdate (qt6-l10n-tools) is not installed");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The scan writes to a new file, so it holds what the sources contain now and nothing kept
    // from the stored catalogue. The folder goes away with tmp at the end of the test.
    const QString scanned = tmp.filePath(QStringLiteral("ui.ts"));
    // The scan must write locations, since checked() goes by file name; without them no text would
    // be in scope.
    const ProcessRun run =
        runProgram(lupdate,
                   {sourceRoot() + QStringLiteral("/ui"), QStringLiteral("-I"), sourceRoot(), QStringLiteral("-ts"),
                    scanned, QStringLiteral("-no-obsolete"), QStringLiteral("-locations"), QStringLiteral("relative"),
                    QStringLiteral("-target-language"), QStringLiteral("fa_IR")},
                   {}, 120000);
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());

    QList<Message> wanted;
    QString error;
    QVERIFY2(readTs(scanned, sourceRoot(), &wanted, &error), qPrintable(error));
    QList<Message> catalogue;
    QVERIFY2(readCatalogue(&catalogue, &error), qPrintable(error));

    // Only finished translations go in, so a text that is unfinished in the catalogue is reported
    // just like one that isn't there.
    QSet<QString> done;
    for (const Message &m : std::as_const(catalogue)) {
        if (translated(m))
            done.insert(key(m.context, m.source, m.comment));
    }
    // The exception lists hold no comment, so their keys are built with an empty one. A text with
    // a disambiguation is therefore not excused by an entry with the same context and source.
    QSet<QString> allowed;
    for (const auto &[context, source] : kAllowedUntranslated + kTranslatedByQt)
        allowed.insert(key(context, source, QString()));

    // Counts the texts looked at, excused ones included, so it measures the scan and not the state
    // of the translations.
    int inScope = 0;
    QStringList missing;
    for (const Message &m : std::as_const(wanted)) {
        if (!checked(m))
            continue;
        ++inScope;
        if (done.contains(key(m.context, m.source, m.comment)) || allowed.contains(key(m.context, m.source, m.comment)))
            continue;
        // The three values go in through one arg call, which replaces them in a single pass. With
        // chained calls the "%1" inside a source such as "Pay %1" would be taken for a placeholder
        // and filled. The file is empty if the message has no location.
        missing << QStringLiteral("%1 | %2 (%3)").arg(m.context, m.source, m.files.value(0));
    }
    // A scan that finds nothing would pass for the wrong reason.
    QVERIFY2(inScope > 100, qPrintable(QString::number(inScope)));
    QVERIFY2(missing.isEmpty(),
             qPrintable(QStringLiteral("%1 texts have no Persian translation:\n").arg(missing.size())
                        + missing.join(QLatin1Char('\n'))));
}

// Goes through the whole Persian catalogue, unfinished entries included, and compares the numbered
// placeholders of each form with those of its source. Their order may differ, since word order
// does.
void TestCatalogue::placeholdersMatchTheirSource()
{
    QList<Message> catalogue;
    QString error;
    QVERIFY2(readCatalogue(&catalogue, &error), qPrintable(error));
    QStringList wrong;
    for (const Message &m : std::as_const(catalogue)) {
        const QList<int> expected = placeholders(m.source);
        // Some numerus texts might not show their number; %n is asked of the translation only when
        // the source has it.
        const bool plural = m.source.contains(QLatin1String("%n"));
        for (const QString &t : m.translations) {
            // An empty form is a missing translation, which is a matter for the coverage tests and
            // would only be reported here a second time.
            if (t.isEmpty())
                continue;
            // For "Pull %n commit(s) from %1" the expected list holds just 1. A form that drops
            // "%1" gives an empty list and is reported, and so is one that keeps "%1" but loses
            // "%n".
            if (placeholders(t) != expected || (m.numerus && plural && !t.contains(QLatin1String("%n"))))
                wrong << QStringLiteral("%1 | %2 -> %3").arg(m.context, m.source, t);
        }
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("placeholders differ:\n") + wrong.join(QLatin1Char('\n'))));
}

// The settings page shows the catalogue's section names as headings; the
// catalogue lives below the interface, where the scan above does not look.
void TestCatalogue::everyPreferenceSectionIsTranslated()
{
    QList<Message> catalogue;
    QString error;
    QVERIFY2(readCatalogue(&catalogue, &error), qPrintable(error));
    // Holds sources only, as the context is fixed by the filter below. Section names are compared
    // by their text alone.
    QSet<QString> done;
    for (const Message &m : std::as_const(catalogue)) {
        if (m.context == QLatin1String("UserPreferences") && translated(m))
            done.insert(m.source);
    }
    QStringList missing;
    for (const PreferenceDef &def : UserPreferences::catalog()) {
        // Many preferences can share a section, so a name already noted isn't added again.
        if (!done.contains(def.section) && !missing.contains(def.section))
            missing << def.section;
    }
    // With no preferences the loop above would find nothing missing and the test would pass
    // without having checked a thing.
    QVERIFY(!UserPreferences::catalog().isEmpty());
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
}

// The cards of the settings page show each preference's title and help.
void TestCatalogue::everyPreferenceCardIsTranslated()
{
    QList<Message> catalogue;
    QString error;
    QVERIFY2(readCatalogue(&catalogue, &error), qPrintable(error));
    // Same lookup as for the section names: finished messages of the one context, by source text.
    QSet<QString> done;
    for (const Message &m : std::as_const(catalogue)) {
        if (m.context == QLatin1String("UserPreferences") && translated(m))
            done.insert(m.source);
    }
    // Collects two kinds of finding, texts without a translation and faults in how a preference
    // describes its options, so that one run reports them all.
    QStringList missing;
    for (const PreferenceDef &def : UserPreferences::catalog()) {
        // A choice box shows a text for each stored option, never the option,
        // and the help names the options by those texts.
        for (const QString &option : def.options) {
            // An option with an underscore or a capital letter, say "ask_first" or "onSave", can
            // hardly be ordinary prose, so finding it anywhere in the help is an error. A plain
            // word such as "off" may well occur in a sentence and is reported only when the help
            // starts with it, followed by a space. Both comparisons respect case, so help starting
            // with "Off " is accepted for the option "off".
            const bool codeLike = option.contains(QLatin1Char('_')) || option != option.toLower();
            if ((codeLike && def.description.contains(option))
                || def.description.startsWith(option + QLatin1Char(' ')))
                missing << def.id + QStringLiteral(": the help names the option ") + option;
        }
        // The texts and the stored options must correspond one to one. A preference without
        // options passes with zero of each.
        if (def.optionTitles.size() != def.options.size())
            missing << def.id + QStringLiteral(": %1 option texts for %2 options").arg(def.optionTitles.size()).arg(def.options.size());
        // Title, help and option texts are looked up in the same way. Empty ones are passed over,
        // and a text used by several preferences is listed once.
        for (const QString &text : QStringList{def.title, def.description} + def.optionTitles) {
            if (!text.isEmpty() && !done.contains(text) && !missing.contains(text))
                missing << text;
        }
    }
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("%1 texts:\n").arg(missing.size()) + missing.join(QLatin1Char('\n'))));
}

// Picks a few texts from different parts of the program, with and without a count, as a sample of
// what the compiled catalogue returns.
void TestCatalogue::compiledCatalogueTranslates_data()
{
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QByteArray>("source");
    // A count of -1 means the text has none: translate then leaves the plural rules alone.
    QTest::addColumn<int>("count");
    // The text as translate returns it: %n is already replaced by the count, while "%1" is still
    // there, because filling it is left to the caller.
    QTest::addColumn<QString>("persian");
    QTest::newRow("account") << QByteArray("SignInPromptOverlay") << QByteArray("Welcome to Vorlex") << -1
                             << QStringLiteral("به Vorlex خوش آمدید");
    QTest::newRow("browser") << QByteArray("CanvasPanel") << QByteArray("Could not write live canvas: %1") << -1
                             << QStringLiteral("نوشتن بوم زنده ممکن نشد: %1");
    QTest::newRow("agent list, plural") << QByteArray("AgentListWidget") << QByteArray("%n archived") << 4
                                        << QStringLiteral("4 بایگانی\u200cشده");
    // The ampersand marks the menu's accelerator key and has to survive translation.
    QTest::newRow("chrome, accelerator") << QByteArray("TopBar") << QByteArray("&File") << -1
                                         << QStringLiteral("&فایل");
    QTest::newRow("chrome, severity") << QByteArray("ProblemsPanel") << QByteArray("Error") << -1
                                      << QStringLiteral("خطا");
    QTest::newRow("editor") << QByteArray("FileEditorWidget") << QByteArray("Save changes to %1?") << -1
                            << QStringLiteral("تغییرات %1 ذخیره شود؟");
    QTest::newRow("editor, free function") << QByteArray("InlineAi") << QByteArray("request failed") << -1
                                           << QStringLiteral("درخواست شکست خورد");
    // Shows both kinds of placeholder at once: with a count of 2, "%n" becomes 2 and "%1" stays as
    // it is.
    QTest::newRow("git, plural") << QByteArray("SourceControlWidget") << QByteArray("Pull %n commit(s) from %1") << 2
                                 << QStringLiteral("پول 2 کامیت از %1");
    QTest::newRow("chat, checkpoint count") << QByteArray("ChatPage") << QByteArray("• restored checkpoint (%n file(s))")
                                            << 2 << QStringLiteral("• نقطهٔ بازگشت بازگردانده شد (2 پرونده)");
    QTest::newRow("chat widgets") << QByteArray("PermissionAskController") << QByteArray("Allow for this conversation")
                                  << -1 << QStringLiteral("مجاز برای این گفتگو");
    QTest::newRow("settings, a section of the preference catalogue")
        << QByteArray("UserPreferences") << QByteArray("Applying Changes") << -1 << QStringLiteral("اعمال تغییرات");
    QTest::newRow("terminal") << QByteArray("TerminalPage") << QByteArray("Exited with code %1") << -1
                              << QStringLiteral("با کد %1 پایان یافت");
    // This row and those below it are core texts, which the scan of the interface folders in
    // everyCheckedTextIsTranslated does not cover.
    QTest::newRow("a diff with no change, a core text")
        << QByteArray("TextDiff") << QByteArray("No textual differences.") << -1
        << QStringLiteral("تفاوت متنی وجود ندارد.");
    QTest::newRow("a binary diff, a core text")
        << QByteArray("TextDiff") << QByteArray("Binary files differ.") << -1
        << QStringLiteral("فایل‌های دودویی متفاوت‌اند.");
    QTest::newRow("remote save, a core text")
        << QByteArray("RemoteFileBackend")
        << QByteArray("The file is too large to save on the remote host: %1 MiB, and the host takes at most %2 MiB.")
        << -1
        << QStringLiteral("فایل برای ذخیره روی میزبان راه دور بیش از حد بزرگ است: %1 مگابایت، و میزبان حداکثر %2 مگابایت می‌پذیرد.");
}

// Tests the compiled file in the program's resources and not the TS files, so it also notices a
// catalogue that was never built in or is out of date.
void TestCatalogue::compiledCatalogueTranslates()
{
    QFETCH(QByteArray, context);
    QFETCH(QByteArray, source);
    QFETCH(int, count);
    QFETCH(QString, persian);
    // Installing doesn't hand over ownership, so the translator has to live as long as it is
    // installed.
    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(":/i18n/vorlex_fa_IR.qm")));
    QVERIFY(QCoreApplication::installTranslator(&translator));
    const QString text = QCoreApplication::translate(context.constData(), source.constData(), nullptr, count);
    // Taken out before the comparisons because the second one needs the application without a
    // catalogue. There translate gives back the source and still fills in the count, so "%n
    // archived" with 4 must come out as "4 archived".
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(text, persian);
    // Without the catalogue the text stays English.
    QCOMPARE(QCoreApplication::translate(context.constData(), source.constData(), nullptr, count),
             count < 0 ? QString::fromUtf8(source) : QString::fromUtf8(source).replace(QLatin1String("%n"),
                                                                                       QString::number(count)));
}

// Each row holds a source text and what English must make of it for the counts 1 and 3.
void TestCatalogue::englishCountsInTheChat_data()
{
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("one");
    QTest::addColumn<QString>("three");
    // Turns the plain literals into the column types. The texts go through fromUtf8, as some of
    // them hold characters outside ASCII.
    const auto row = [](const char *context, const char *source, const char *one, const char *three) {
        // The row name is built from a format, and the source is only an argument to it, so the
        // "%n" in the source isn't taken as a format specifier.
        QTest::addRow("%s | %s", context, source) << QByteArray(context) << QByteArray(source)
                                                  << QString::fromUtf8(one) << QString::fromUtf8(three);
    };
    row("ChatPage", "%n file(s)", "1 file", "3 files");
    row("ChatPage", "Explored %n file(s)", "Explored 1 file", "Explored 3 files");
    row("ChatPage", "Searched %n file(s)", "Searched 1 file", "Searched 3 files");
    row("ChatPage", "%n search(es)", "1 search", "3 searches");
    row("ChatPage", "%n edit(s)", "1 edit", "3 edits");
    row("ChatPage", "Ran %n command(s)", "Ran 1 command", "Ran 3 commands");
    row("ChatSlimDiffView", "%n unchanged line(s)", "1 unchanged line", "3 unchanged lines");
    row("ChatTranscriptView", "Thought for %n second(s)", "Thought for 1 second", "Thought for 3 seconds");
    row("ChatTranscriptView", "Changed %n file(s)", "Changed 1 file", "Changed 3 files");
    // The same source as the first row but in another context, so it is found only if the
    // catalogue has an entry for that context as well.
    row("ChatTranscriptView", "%n file(s)", "1 file", "3 files");
}

// The English window counts as English does: one form for one, another for
// many, never "file(s)".
void TestCatalogue::englishCountsInTheChat()
{
    // The column names and types must match those of the data function, and
    // englishCountsElsewhere_data as well, since that test runs this body too.
    QFETCH(QByteArray, context);
    QFETCH(QByteArray, source);
    QFETCH(QString, one);
    QFETCH(QString, three);
    QTranslator translator;
    // English needs a catalogue of its own because the sources spell a count for both numbers at
    // once. Without it, a count of 1 would give "1 file(s)".
    QVERIFY(translator.load(QStringLiteral(":/i18n/vorlex_en.qm")));
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // A failed QCOMPARE returns from the function at once, so the removal is tied to leaving the
    // scope. The guard is declared after the translator and therefore runs before the translator
    // is destroyed.
    const auto guard = qScopeGuard([&translator] { QCoreApplication::removeTranslator(&translator); });
    QCOMPARE(QCoreApplication::translate(context.constData(), source.constData(), nullptr, 1), one);
    QCOMPARE(QCoreApplication::translate(context.constData(), source.constData(), nullptr, 3), three);
}

// A word with its plural ending in brackets, "file(s)" or "match(es)": a count
// written for both numbers at once.
bool bracketedPlural(const QString &text)
{
    // The bracket must follow a letter directly and hold nothing but the ending. So "file(s)" and
    // "match(es)" are found, while "activated (free)" is not.
    static const QRegularExpression re(QStringLiteral("[A-Za-z]\\((s|es|ies)\\)"));
    return re.match(text).hasMatch();
}

// Every counted text of the interface and of the services it shows is a
// numerus text with an English form for one and another for many, and a
// Persian form; no text counts with ".arg" under a bracketed plural.
void TestCatalogue::everyCountedTextHasItsForms()
{
    // Needs the same scan tool as everyCheckedTextIsTranslated and is skipped without it.
    const QString lupdate = findLupdate();
    if (lupdate.isEmpty())
        QSKIP("lupdate (qt6-l10n-tools) is not installed");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString scanned = tmp.filePath(QStringLiteral("all.ts"));
    // Covers core as well as ui, since the services there give counted texts that the interface
    // shows. Only the sources and their numerus marks are used from this scan; translations are
    // taken from the two stored catalogues.
    const ProcessRun run = runProgram(
        lupdate,
        {sourceRoot() + QStringLiteral("/ui"), sourceRoot() + QStringLiteral("/core"), QStringLiteral("-I"), sourceRoot(),
         QStringLiteral("-ts"), scanned, QStringLiteral("-no-obsolete"), QStringLiteral("-locations"),
         QStringLiteral("relative"), QStringLiteral("-target-language"), QStringLiteral("en_US")},
        {}, 120000);
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    QList<Message> wanted;
    QString error;
    QVERIFY2(readTs(scanned, sourceRoot(), &wanted, &error), qPrintable(error));
    QList<Message> english;
    QVERIFY2(readCatalogue(&english, &error, QStringLiteral("en")), qPrintable(error));
    QList<Message> persian;
    QVERIFY2(readCatalogue(&persian, &error), qPrintable(error));
    // Keeps whole messages because the English forms are inspected one by one below. For Persian,
    // knowing that a finished entry exists is enough.
    QHash<QString, Message> englishByKey;
    for (const Message &m : std::as_const(english))
        englishByKey.insert(key(m.context, m.source, m.comment), m);
    QSet<QString> persianDone;
    for (const Message &m : std::as_const(persian)) {
        // An entry that isn't marked numerus doesn't count, even when it is translated, as it has
        // a single text for all numbers.
        if (m.numerus && translated(m))
            persianDone.insert(key(m.context, m.source, m.comment));
    }

    int counted = 0;
    QStringList wrong;
    for (const Message &m : std::as_const(wanted)) {
        const QString where = QStringLiteral("%1 | %2 (%3)").arg(m.context, m.source, m.files.value(0));
        // A text without the numerus mark is only looked at for a bracketed plural, which shows
        // that a number is put in some other way. The remaining checks don't apply to it.
        if (!m.numerus) {
            if (bracketedPlural(m.source))
                wrong << QStringLiteral("counted with .arg: ") + where;
            continue;
        }
        ++counted;
        const QString k = key(m.context, m.source, m.comment);
        // For a key that isn't in the hash, value gives a default message. Its numerus flag is
        // false, so the next condition reports the text as missing.
        const Message en = englishByKey.value(k);
        // English has exactly two forms, one for 1 and one for all other counts. Both have to be
        // present, finished and not blank.
        if (!en.numerus || en.translations.size() != 2 || !translated(en)) {
            wrong << QStringLiteral("no English one and many: ") + where;
        } else {
            for (const QString &form : en.translations) {
                // Catches a source that was merely copied into its translation: "%n file(s)"
                // fails, while "%n file" and "%n files" pass. A singular spelled out as "One file"
                // fails too, since it lacks "%n".
                if (bracketedPlural(form) || !form.contains(QLatin1String("%n")))
                    wrong << QStringLiteral("English form \"%1\": ").arg(form) + where;
            }
        }
        // Checked whatever the English result was, so one text can be listed for both languages.
        if (!persianDone.contains(k))
            wrong << QStringLiteral("no Persian form: ") + where;
    }
    // A scan that finds no counted text would pass for the wrong reason.
    QVERIFY2(counted > 30, qPrintable(QString::number(counted)));
    // All findings come out in one message, so a single run shows everything that has to be
    // mended.
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
}

// Uses the same four columns as englishCountsInTheChat_data because both feed the same test body.
void TestCatalogue::englishCountsElsewhere_data()
{
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("one");
    QTest::addColumn<QString>("three");
    const auto row = [](const char *context, const char *source, const char *one, const char *three) {
        QTest::addRow("%s | %s", context, source) << QByteArray(context) << QByteArray(source)
                                                  << QString::fromUtf8(one) << QString::fromUtf8(three);
    };
    // The outer brackets belong to the sentence and must stay; only the ones around the plural
    // ending go.
    row("ChatPage", "• restored checkpoint (%n file(s))", "• restored checkpoint (1 file)",
        "• restored checkpoint (3 files)");
    row("ChatPage", "• reverted all agent changes (%n file(s))", "• reverted all agent changes (1 file)",
        "• reverted all agent changes (3 files)");
    row("ChatPage", "%n turn(s)", "1 turn", "3 turns");
    row("ChatPage", "%1… (%n more characters)", "%1… (1 more character)", "%1… (3 more characters)");
    // This source has no bracketed ending, but English still needs its singular: a count of 1 must
    // give "1 result", not "1 results".
    row("FindInFilesWidget", "%n results in %1", "1 result in %1", "3 results in %1");
    row("FindInFilesWidget", "Replaced %n occurrence(s) in %1%2", "Replaced 1 occurrence in %1%2",
        "Replaced 3 occurrences in %1%2");
    row("FileEditorWidget", "Updated %n file(s).", "Updated 1 file.", "Updated 3 files.");
    row("RemoteFolderPickerDialog", "%n folders", "1 folder", "3 folders");
    row("SettingsPage", "%n model(s) available on your plan.", "1 model available on your plan.",
        "3 models available on your plan.");
    row("SourceControlWidget", "Pull %n commit(s) from %1", "Pull 1 commit from %1", "Pull 3 commits from %1");
    // The contexts here and in the next row are services, not widgets, so their texts belong to
    // the wider scan of everyCountedTextHasItsForms.
    row("GitService", "Staged %n file(s).", "Staged 1 file.", "Staged 3 files.");
    row("EntitlementStore", "%n request(s) this period", "1 request this period", "3 requests this period");
}

void TestCatalogue::englishCountsElsewhere()
{
    // QFETCH reads from the row of the test that is running, so the called body gets the rows of
    // englishCountsElsewhere_data, and a failure is reported under this test's name.
    englishCountsInTheChat();
}

// The moc file has to be included after the class because a class with Q_OBJECT defined in a
// source file, not in a header, needs its generated code in the same translation unit.
VORLEX_TEST_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
