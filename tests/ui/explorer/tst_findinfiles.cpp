/*
 * Drives the find-in-files panel through its own fields, buttons and result tree, against real
 * folders on disk, and compares what it shows, asks and writes. Each test starts from fresh
 * fixtures: files are put under a temporary project folder, a widget is built over a workspace
 * service and an event bus, then a search or a replace is started. Results arrive later through
 * the event loop, so the tests poll the status line or the file contents before they look at
 * anything else. Questions the panel would put to the user go to a handler that records them and
 * returns a preset answer.
 */
#include "core/events/eventbus.h"
#include "core/search/workspacesearch.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "core/settings/appsettings.h"
#include "ui/theme/localemanager.h"
#include "ui/explorer/findinfileswidget.h"
#include "ui/explorer/findmatchline.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QPushButton>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QtConcurrent>
#include <QtTest/QtTest>

#include <memory>

namespace {

// Creates missing parent folders and replaces what was there. A QVERIFY that fails here leaves
// just this helper: the failure is recorded, yet the calling test goes on. The file is closed on
// return, so the content is on disk before a search starts.
void put(const QString &path, const QByteArray &content)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// An unreadable or missing file gives the same empty array as an empty one. That suits the polling
// comparisons, which simply try again until the expected bytes appear.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestFindInFiles : public QObject {
    Q_OBJECT

private:
    // Parent of m_root. The project is a subfolder of it, so a test can put a second folder beside
    // the project and have both removed together.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
    std::unique_ptr<EventBus> m_bus;
    std::unique_ptr<WorkspaceService> m_workspace;
    std::unique_ptr<FindInFilesWidget> m_find;
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ThemeManager> m_theme;
    // One entry for each question asked, as "title|text"; tests use its size to tell whether the
    // user would have been asked at all.
    QStringList m_questions;
    // Read at the moment a question is asked, so a test may change it after the widget is built
    // but has to do so before starting the replace.
    bool m_answer = true;

    QString ws(const QString &rel) const { return m_root + QLatin1Char('/') + rel; }
    // The search and the replacement field share one object name and are told apart by their order
    // among the children: 0 is the search, 1 the replacement. Swapping them in the panel would
    // swap them here without an error.
    QLineEdit *query() const { return m_find->findChildren<QLineEdit *>(QStringLiteral("findQuery")).value(0); }
    QLineEdit *replacement() const { return m_find->findChildren<QLineEdit *>(QStringLiteral("findQuery")).value(1); }
    QLabel *status() const { return m_find->findChild<QLabel *>(QStringLiteral("mutedLabel")); }
    QTreeWidget *results() const { return m_find->findChild<QTreeWidget *>(QStringLiteral("findResults")); }
    // Options are found by their caption, such as ".*" or "Aa". A caption that matches no button
    // gives null, and the callers use the result unchecked, so a changed caption has to be changed
    // in the tests too.
    QToolButton *toggle(const QString &text) const
    {
        for (QToolButton *b : m_find->findChildren<QToolButton *>(QStringLiteral("findOptionButton"))) {
            if (b->text() == text)
                return b;
        }
        return nullptr;
    }

    // The folder is opened before the widget exists, so the widget meets an open workspace in its
    // constructor. With open set to false it starts without one, provided the test has not opened
    // it itself.
    void makeWidget(bool open = true)
    {
        if (open)
            QVERIFY(m_workspace->open(m_root).ok);
        // Just the workspace and the bus are filled in; the panel has to work with the other
        // services at their defaults.
        UiServices services;
        services.workspace = m_workspace.get();
        services.eventBus = m_bus.get();
        m_find = std::make_unique<FindInFilesWidget>(services);
        // Stands in for the confirmation dialog, which would otherwise wait for a user. It
        // captures this, so the answer and the record are the test object's current ones.
        m_find->setQuestionHandler([this](const QString &title, const QString &text) {
            m_questions << title + QLatin1Char('|') + text;
            return m_answer;
        });
        // A fixed size keeps the pictures comparable and the rows narrow; tests that need another
        // width resize afterwards.
        m_find->resize(320, 480);
        m_find->show();
    }

    // Runs the search the way a user does, with Return in the field. It comes back before the hits
    // are in, so callers wait on the status line.
    void search(const QString &text)
    {
        query()->setFocus();
        query()->setText(text);
        QTest::keyClick(query(), Qt::Key_Return);
    }

private slots:
    // Runs before every test and every data row. The order follows the dependencies: the workspace
    // is given the bus, and the theme manager is given the settings.
    void init()
    {
        // QTemporaryDir replaces the XXXXXX with a unique suffix, so runs side by side do not
        // share a folder.
        m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/wsXXXXXX"));
        // Symbolic links in the temporary path are resolved first, because paths built with ws()
        // are later compared as strings with the paths the panel and the events report.
        m_root = QDir(m_dir->path()).canonicalPath() + QStringLiteral("/project");
        QVERIFY(QDir().mkpath(m_root));
        m_bus = std::make_unique<EventBus>();
        m_workspace = std::make_unique<WorkspaceService>(m_bus.get());
        m_settings = std::make_unique<AppSettings>();
        m_theme = std::make_unique<ThemeManager>(m_settings.get());
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
        m_questions.clear();
        m_answer = true;
    }

    // Tears down in reverse: the widget holds plain pointers to the workspace and the bus, so it
    // goes first, and the folder goes last, once nothing uses it.
    void cleanup()
    {
        m_find.reset();
        m_theme.reset();
        m_settings.reset();
        m_workspace.reset();
        m_bus.reset();
        m_dir.reset();
    }

    // The hint asks for a folder only while none is open.
    void openFolderHintOnlyWithoutAFolder()
    {
        const QString hint = QStringLiteral("Open a folder, then search. Press Enter to run.");
        makeWidget(true);
        QCOMPARE(status()->text(), QString());
        m_workspace->close();
        QCOMPARE(status()->text(), hint);
        QVERIFY(m_workspace->open(m_root).ok);
        QCOMPARE(status()->text(), QString());
        // The live widget has been checked through close and reopen. A new one built over a closed
        // workspace has to find the hint by itself, since no close happens after its construction.
        m_find.reset();
        m_workspace->close();
        makeWidget(false);
        QCOMPARE(status()->text(), hint);
    }

    // Three spaces are long enough for the two-character minimum, yet they get the message for an
    // empty pattern: blanks do not count as something to search for.
    void refusals_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("regex");
        QTest::addColumn<QString>("message");
        QTest::newRow("one letter") << QStringLiteral("a") << false << QStringLiteral("Enter at least 2 characters.");
        QTest::newRow("only spaces") << QStringLiteral("   ") << false << QStringLiteral("Enter a search pattern.");
        QTest::newRow("unbalanced parenthesis") << QStringLiteral("(ab") << true
                                                << QStringLiteral("Invalid regex: missing closing parenthesis");
    }

    // The message is compared straight after the key press, with no waiting, so a refusal has to
    // happen within the call and must not start a background search.
    void refusals()
    {
        QFETCH(QString, text);
        QFETCH(bool, regex);
        QFETCH(QString, message);
        makeWidget();
        toggle(QStringLiteral(".*"))->setChecked(regex);
        search(text);
        QCOMPARE(status()->text(), message);
        QCOMPARE(results()->topLevelItemCount(), 0);
    }

    // A hit row drops the line's indentation and knows where its match is.
    void hitRowTrimmedAndMarked_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("needle");
        QTest::addColumn<bool>("regex");
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("match");
        QTest::newRow("tabs and blanks in front, blanks behind")
            << QByteArray("\t\t    return needle;  \n") << "needle" << false << "1: return needle;" << "needle";
        QTest::newRow("a regular expression") << QByteArray("    int x = foo(42);\n") << "foo\\(\\d+\\)" << true
                                              << "1: int x = foo(42);" << "foo(42)";
        // With the regex option off, "needle.*" stands for those eight characters, and the
        // uppercase text still matches because the case option is off by default.
        QTest::newRow("regex marks taken literally, any case")
            << QByteArray("  a.b NEEDLE.* x\n") << "needle.*" << false << "1: a.b NEEDLE.* x" << "NEEDLE.*";
        // The pattern matches the tab and both blanks as well, but the row begins at "ret". The
        // mark is therefore clipped to the part that is shown, starting at 0 with length 3.
        QTest::newRow("a pattern that takes the blanks") << QByteArray("\t  ret x;\n") << "^\\s+ret" << true
                                                         << "1: ret x;" << "ret";
        QTest::newRow("CRLF line") << QByteArray("  needle\r\n") << "needle" << false << "1: needle" << "needle";
    }

    // Besides its visible text "1: ...", a hit row carries data: role +4 holds the line as shown,
    // +2 where the match starts in it and +3 its length. The offsets count from the trimmed line,
    // without the line number in front.
    void hitRowTrimmedAndMarked()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, needle);
        QFETCH(bool, regex);
        QFETCH(QString, row);
        QFETCH(QString, match);
        put(ws(QStringLiteral("a.txt")), file);
        makeWidget();
        toggle(QStringLiteral(".*"))->setChecked(regex);
        search(needle);
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(), QStringLiteral("1 results in 1 files"), 20000);
        QTreeWidgetItem *hit = results()->topLevelItem(0)->child(0);
        QCOMPARE(hit->text(0), row);
        const QString shown = hit->data(0, Qt::UserRole + 4).toString();
        const int start = hit->data(0, Qt::UserRole + 2).toInt();
        // QString::mid() does not fail on a negative position, so a row without a usable start is
        // ruled out before the text is cut.
        QVERIFY(start >= 0);
        QCOMPARE(shown.mid(start, hit->data(0, Qt::UserRole + 3).toInt()), match);
    }

    // However narrow the row, the match is drawn whole with the text around it.
    void matchStaysInView_data()
    {
        // cutBefore and cutAfter say at which end an ellipsis is expected. The widths are in
        // pixels and have to leave room for the whole needle, since the match itself may not be
        // shortened.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("needle");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("cutBefore");
        QTest::addColumn<bool>("cutAfter");
        const QString x300(300, QLatin1Char('x'));
        const QString y300(300, QLatin1Char('y'));
        QTest::newRow("far right in a long line") << x300 + "needle" + "yy" << "needle" << 200 << true << false;
        QTest::newRow("at the start of a long line") << "needle" + y300 << "needle" << 200 << false << true;
        QTest::newRow("in the middle of a long line") << x300 + "needle" + y300 << "needle" << 200 << true << true;
        QTest::newRow("a short line fits whole") << "a needle b" << "needle" << 400 << false << false;
        QString pairs;
        // Each round adds one ordinary letter and one character that takes two QChars in UTF-16,
        // so 100 rounds give 300 QChars. Cutting at an arbitrary index could fall between the two
        // halves.
        for (int i = 0; i < 100; ++i)
            pairs += QString::fromUtf8("x\xF0\x9F\x98\x80");
        QTest::newRow("characters beyond the first plane before it") << pairs + "needle" << "needle" << 150 << true
                                                                    << false;
    }

    // Calls the layout functions directly, without a widget: matchLineFor() locates the match, and
    // elideAroundMatch() splits the line into the text before, the match and the text after.
    void matchStaysInView()
    {
        QFETCH(QString, text);
        QFETCH(QString, needle);
        QFETCH(int, width);
        QFETCH(bool, cutBefore);
        QFETCH(bool, cutAfter);
        const QFontMetrics metrics(QApplication::font());
        const MatchLine line = matchLineFor(text, needle, false, false);
        const MatchLineParts parts = elideAroundMatch(line, metrics, width);
        QCOMPARE(parts.match, needle);
        QVERIFY(metrics.horizontalAdvance(parts.before + parts.match + parts.after) <= width);
        QCOMPARE(parts.before.startsWith(QChar(0x2026)), cutBefore);
        QCOMPARE(parts.after.endsWith(QChar(0x2026)), cutAfter);
        // Some text before the match has to survive the cut. An empty front part is accepted just
        // when the match opens the line.
        QVERIFY(!parts.before.isEmpty() || line.matchStart == 0);
        // The first character kept is at index 1 after an ellipsis and at index 0 without one. A
        // low surrogate there would mean that a pair was split and half a character is drawn.
        QVERIFY(parts.before.isEmpty() || !parts.before.at(cutBefore ? 1 : 0).isLowSurrogate());
        if (!cutBefore)
            QCOMPARE(parts.before, text.left(line.matchStart));
    }

    void longLineShowsItsMatch_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // The status line proves that the hit was found; how the row is painted is left to the saved
    // pictures, one for each theme.
    void longLineShowsItsMatch()
    {
        QFETCH(bool, dark);
        m_theme->applyResolvedTheme(dark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light);
        put(ws(QStringLiteral("wide.cpp")),
            "        const auto value = computeSomethingRatherLong(firstArgument, secondArgument, needle_here, last);\n");
        makeWidget();
        m_find->resize(260, 200);
        search(QStringLiteral("needle_here"));
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(), QStringLiteral("1 results in 1 files"), 20000);
        // Makes the file row current rather than the hit row, so the picture shows the marked
        // match on a row that is not the current one.
        results()->setCurrentItem(results()->topLevelItem(0));
        QVERIFY(TestShots::save(m_find.get(), QStringLiteral("explorer"),
                                QStringLiteral("find-match-in-view-") + (dark ? "dark" : "light")));
    }

    // A search without a folder both explains itself and asks for one: the signal is emitted
    // exactly once, within the key press, so nothing has to be waited for.
    void noWorkspace()
    {
        makeWidget(false);
        QSignalSpy open(m_find.get(), &FindInFilesWidget::openFolderRequested);
        search(QStringLiteral("needle"));
        QCOMPARE(status()->text(), QStringLiteral("No workspace open."));
        QCOMPARE(open.count(), 1);
        QVERIFY(TestShots::save(m_find.get(), QStringLiteral("explorer"), QStringLiteral("find-empty")));
    }

    // Three hits in one file and one in the other make 4 results under 2 top-level rows, with the
    // hits as their children.
    void hitsGroupedByFile()
    {
        put(ws(QStringLiteral("a.txt")), "needle one\nneedle two\nneedle three\n");
        put(ws(QStringLiteral("sub/b.txt")), "no\nneedle\n");
        makeWidget();
        search(QStringLiteral("needle"));
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(), QStringLiteral("4 results in 2 files"), 20000);
        QCOMPARE(results()->topLevelItemCount(), 2);
        // The order of the files is not part of the check, so the row is looked up by its relative
        // path.
        QTreeWidgetItem *b = nullptr;
        for (int i = 0; i < 2; ++i) {
            if (results()->topLevelItem(i)->text(0) == QStringLiteral("sub/b.txt"))
                b = results()->topLevelItem(i);
        }
        QVERIFY(b);
        QCOMPARE(b->childCount(), 1);
        QCOMPARE(b->child(0)->text(0), QStringLiteral("2: needle"));
        QSignalSpy open(m_find.get(), &FindInFilesWidget::openFileAt);
        results()->setCurrentItem(b->child(0));
        // Emitted by hand because whether a single or a double click activates an item depends on
        // the platform style. The panel then has to pass on the absolute path and the line number
        // counted from 1, here 2.
        emit results()->itemActivated(b->child(0), 0);
        QCOMPARE(open.count(), 1);
        QCOMPARE(open.at(0).at(0).toString(), ws(QStringLiteral("sub/b.txt")));
        QCOMPARE(open.at(0).at(1).toInt(), 2);
        QVERIFY(TestShots::save(m_find.get(), QStringLiteral("explorer"), QStringLiteral("find-results")));
    }

    // The replacement is plain text in both modes. In the first row "aXb(c)" stays because the dot
    // is literal, and "$1\n" is written as four characters; in the second, "v1 v2" becomes "\1$1
    // \1$1" with no captured digit put in.
    void replaceAll_data()
    {
        QTest::addColumn<QString>("needle");
        QTest::addColumn<bool>("regex");
        QTest::addColumn<QString>("with");
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("literal with regex specials") << QStringLiteral("a.b(c)") << false << QStringLiteral("$1\\n")
                                                    << QByteArray("x a.b(c) aXb(c) a.b(c)\n")
                                                    << QByteArray("x $1\\n aXb(c) $1\\n\n");
        QTest::newRow("regex, replacement taken literally") << QStringLiteral("v(\\d)") << true << QStringLiteral("\\1$1")
                                                           << QByteArray("v1 v2 w3\n") << QByteArray("\\1$1 \\1$1 w3\n");
        // The needle follows the mark directly, so this shows both that the mark does not hide a
        // match at the start of the file and that it is written back.
        QTest::newRow("byte-order mark kept") << QStringLiteral("old") << false << QStringLiteral("new")
                                              << QByteArray("\xEF\xBB\xBFold text\n")
                                              << QByteArray("\xEF\xBB\xBFnew text\n");
        // Replaced text is not searched again: "ab" becomes "abab" once and does not grow further.
        QTest::newRow("replacement holding the needle") << QStringLiteral("ab") << false << QStringLiteral("abab")
                                                        << QByteArray("ab\n") << QByteArray("abab\n");
    }

    // Goes through the visible controls: options, both fields, then the button. The file is polled
    // first and the status after it, because the panel searches again once the write is done and
    // ends on that search's count.
    void replaceAll()
    {
        QFETCH(QString, needle);
        QFETCH(bool, regex);
        QFETCH(QString, with);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        put(ws(QStringLiteral("f.txt")), before);
        makeWidget();
        toggle(QStringLiteral(".*"))->setChecked(regex);
        toggle(QStringLiteral("\u21C4"))->setChecked(true);
        query()->setText(needle);
        replacement()->setText(with);
        QSignalSpy events(m_bus.get(), &EventBus::eventPublished);
        QTest::mouseClick(m_find->findChild<QPushButton *>(QStringLiteral("ghostButton")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(contents(ws(QStringLiteral("f.txt"))), after, 20000);
        QCOMPARE(m_questions.size(), 1);
        QVERIFY(m_questions.at(0).startsWith(QStringLiteral("Replace all|Replace in up to 1 file(s)")));
        // Waits for the closing "... results in N files" of the repeated search, so the run is
        // over before the events are counted.
        QTRY_VERIFY_WITH_TIMEOUT(status()->text().endsWith(QStringLiteral("files")), 20000);
        // The bus carries other events too, so just the file-written ones are counted. One file
        // gives one event, however many occurrences were replaced in it.
        int written = 0;
        for (const QList<QVariant> &args : events) {
            if (args.at(0).value<BusEvent>().type == QStringLiteral("workspace.file_written"))
                ++written;
        }
        QCOMPARE(written, 1);
    }

    // 70 files, more than one batch: a file another process edits after the
    // replace read it is left with that edit, in either batch, and counted
    // as an error; every other file is replaced and announced.
    void replaceLeavesFilesEditedMeanwhile()
    {
        // Spread over d0, d1 and d2 by i % 3, so f4 lies in d1 and f68 in d2; the list of edited
        // files has to follow the same sum.
        for (int i = 0; i < 70; ++i)
            put(ws(QStringLiteral("d%1/f%2.txt").arg(i % 3).arg(i)), "one old_name two old_name\n");
        const QStringList edited{ws(QStringLiteral("d1/f4.txt")), ws(QStringLiteral("d2/f68.txt"))};
        // The hook is called with a file's path between reading it and writing it back. Rewriting
        // the file there plays the other process at exactly the moment that matters, with no
        // timing involved.
        IFileBackend::setWriteBackGapForTests([edited](const QString &path) {
            if (edited.contains(path))
                put(path, "edited meanwhile\n");
        });
        // The hook is static and would stay active for the tests that follow, so it is cleared on
        // every way out, including a failed check.
        const auto restore = qScopeGuard([] { IFileBackend::setWriteBackGapForTests({}); });
        makeWidget();
        toggle(QStringLiteral("\u21C4"))->setChecked(true);
        query()->setText(QStringLiteral("old_name"));
        replacement()->setText(QStringLiteral("new_name"));
        QSignalSpy events(m_bus.get(), &EventBus::eventPublished);
        QTest::mouseClick(m_find->findChild<QPushButton *>(QStringLiteral("ghostButton")), Qt::LeftButton);
        // 70 files less the 2 edited ones leave 68, and two occurrences in each give 136.
        QTRY_VERIFY_WITH_TIMEOUT(
            status()->text().contains(QStringLiteral("Replaced 136 occurrence(s) in 68 file(s) (2 errors)")), 20000);
        QStringList announced;
        for (const QList<QVariant> &args : events) {
            const BusEvent event = args.at(0).value<BusEvent>();
            if (event.type == QStringLiteral("workspace.file_written"))
                announced << event.payload.value(QStringLiteral("absolute_path")).toString();
        }
        // The size together with the check of each path below shows that every replaced file was
        // announced exactly once and that the edited ones were not.
        QCOMPARE(announced.size(), 68);
        for (int i = 0; i < 70; ++i) {
            const QString path = ws(QStringLiteral("d%1/f%2.txt").arg(i % 3).arg(i));
            QCOMPARE(contents(path), edited.contains(path) ? QByteArray("edited meanwhile\n")
                                                           : QByteArray("one new_name two new_name\n"));
            QCOMPARE(announced.contains(path), !edited.contains(path));
        }
    }

    // The table holds no expected text: ripgrep itself supplies it at run time. The rows pick
    // places where two regex engines may differ, such as anchors next to CR and what counts as a
    // letter or a digit beyond ASCII.
    void replaceWritesWhatRipgrepLists_data()
    {
        QTest::addColumn<QString>("needle");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<QByteArray>("before");
        QTest::newRow("line-start anchor in a CRLF file") << QStringLiteral("^line") << true
                                                           << QByteArray("line a\r\nline b\r\nline c\r\n");
        QTest::newRow("line-end anchor before CR") << QStringLiteral("b$") << true << QByteArray("a b\r\nc b\nb\n");
        QTest::newRow("Unicode word class") << QStringLiteral("(\\w+)@(\\w+)") << true
                                            << QByteArray("\xC3\xA9t\xC3\xA9@caf\xC3\xA9 and plain@x\n");
        QTest::newRow("Unicode word boundary, without case") << QStringLiteral("CAF\\b") << false
                                                             << QByteArray("caf\xC3\xA9 caf\n");
        QTest::newRow("digits beyond ASCII") << QStringLiteral("\\d+") << true
                                             << QByteArray("12 \xD9\xA3\xD9\xA4 x\n");
    }

    // With the regular expression toggle, what Replace all writes is what
    // ripgrep finds (its own --passthru --replace rewrite of the file), and
    // the count it reports is ripgrep's count of matches.
    void replaceWritesWhatRipgrepLists()
    {
        QFETCH(QString, needle);
        QFETCH(bool, matchCase);
        QFETCH(QByteArray, before);
        // Leaves a needle of plain ASCII as it is, which holds for each one in the table.
        needle = QString::fromUtf8(needle.toLatin1());
        const QString rg = QStandardPaths::findExecutable(QStringLiteral("rg"));
        if (rg.isEmpty())
            QSKIP("ripgrep is not installed");
        const QString file = ws(QStringLiteral("f.txt"));
        put(file, before);
        // A user's ripgrep configuration or colour codes in the output would change the expected
        // bytes, so both are switched off.
        QStringList common{QStringLiteral("--no-config"), QStringLiteral("--color"), QStringLiteral("never")};
        if (!matchCase)
            common << QStringLiteral("-i");
        QProcess peer;
        // Prints the whole file with the matches replaced and does not touch the file itself. Line
        // numbers and file names are off, since they would be taken for content.
        peer.start(rg, common + QStringList{QStringLiteral("--passthru"), QStringLiteral("--no-line-number"),
                                            QStringLiteral("--no-filename"), QStringLiteral("-r"),
                                            QStringLiteral("[R]"), QStringLiteral("-e"), needle, file});
        QVERIFY(peer.waitForFinished(20000));
        const QByteArray expected = peer.readAllStandardOutput();
        // Counts matches rather than lines, so two on one line count as 2. Without a file name the
        // output is a bare number.
        peer.start(rg, common + QStringList{QStringLiteral("--count-matches"), QStringLiteral("--no-filename"),
                                            QStringLiteral("-e"), needle, file});
        QVERIFY(peer.waitForFinished(20000));
        const int matches = QString::fromUtf8(peer.readAllStandardOutput()).trimmed().toInt();
        // Keeps the comparison from passing emptily: if ripgrep failed or found nothing, the count
        // would be 0 or the text unchanged.
        QVERIFY2(matches > 0 && expected != before, expected.constData());

        makeWidget();
        toggle(QStringLiteral(".*"))->setChecked(true);
        toggle(QStringLiteral("Aa"))->setChecked(matchCase);
        toggle(QStringLiteral("\u21C4"))->setChecked(true);
        query()->setText(needle);
        replacement()->setText(QStringLiteral("[R]"));
        QTest::mouseClick(m_find->findChild<QPushButton *>(QStringLiteral("ghostButton")), Qt::LeftButton);
        // The part after the dash is added once the repeated search has finished, so this waits
        // for the final wording and not for the first one.
        QTRY_VERIFY_WITH_TIMEOUT(status()->text().startsWith(QStringLiteral("Replaced"))
                                     && status()->text().contains(QStringLiteral(" \u2014 ")),
                                 20000);
        QCOMPARE(contents(file), expected);
        QVERIFY2(status()->text().startsWith(QStringLiteral("Replaced %1 occurrence(s) in 1 file(s)").arg(matches)),
                 qPrintable(status()->text()));
    }

    // The byte E9 followed by a blank is not valid UTF-8, so the file cannot be decoded and
    // written back unchanged around the match. It is skipped and counted as an error, while the
    // file beside it is replaced.
    void latin1FileIsNotRewritten()
    {
        const QByteArray latin1("caf\xE9 needle\n");
        put(ws(QStringLiteral("latin1.txt")), latin1);
        put(ws(QStringLiteral("utf8.txt")), "needle\n");
        makeWidget();
        query()->setText(QStringLiteral("needle"));
        replacement()->setText(QStringLiteral("pin"));
        m_find->runReplaceAll();
        QTRY_COMPARE_WITH_TIMEOUT(contents(ws(QStringLiteral("utf8.txt"))), QByteArray("pin\n"), 20000);
        // The refresh after the rewrite still finds the Latin-1 file, untouched.
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(),
                                  QStringLiteral("Replaced 1 occurrence(s) in 1 file(s) (1 errors) — 1 results in 1 files"),
                                  20000);
        QCOMPARE(contents(ws(QStringLiteral("latin1.txt"))), latin1);
    }

    // The no has to be in place before the run starts. Once the question is recorded, the file
    // still has its old text and the status still reads as it did before the question.
    void declineChangesNothing()
    {
        put(ws(QStringLiteral("f.txt")), "needle\n");
        makeWidget();
        m_answer = false;
        query()->setText(QStringLiteral("needle"));
        replacement()->setText(QStringLiteral("pin"));
        m_find->runReplaceAll();
        QTRY_COMPARE_WITH_TIMEOUT(m_questions.size(), 1, 20000);
        QCOMPARE(contents(ws(QStringLiteral("f.txt"))), QByteArray("needle\n"));
        QCOMPARE(status()->text(), QStringLiteral("Preparing replace…"));
    }

    // With nothing found there is nothing to confirm, so the run ends on its message without a
    // question.
    void noMatches()
    {
        put(ws(QStringLiteral("f.txt")), "hay\n");
        makeWidget();
        query()->setText(QStringLiteral("needle"));
        m_find->runReplaceAll();
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(), QStringLiteral("No matches to replace."), 20000);
        QVERIFY(m_questions.isEmpty());
    }

    // A search the host cannot run is not an empty success: its error shows,
    // for a search and for the collection of replace all.
    void failedSearchShowsItsError_data()
    {
        QTest::addColumn<bool>("forReplace");
        QTest::addColumn<bool>("hostAnswers");
        QTest::newRow("search, host reports a failure") << false << true;
        QTest::newRow("search, host drops the connection") << false << false;
        QTest::newRow("replace, host reports a failure") << true << true;
        QTest::newRow("replace, host drops the connection") << true << false;
    }

    // The local file does contain the needle. Falling back to a local search, or taking the empty
    // match list for a result, would therefore show up as a wrong status or a changed file.
    void failedSearchShowsItsError()
    {
        QFETCH(bool, forReplace);
        QFETCH(bool, hostAnswers);
        put(ws(QStringLiteral("f.txt")), "needle\n");
        StubHttpServer hostApi;
        QVERIFY(hostApi.listen());
        // The failure is in the body, while the HTTP status is 200, so a check of the status code
        // alone would miss it.
        StubHttpResponse answer = StubHttpResponse::json(
            200, R"({"ok":false,"error_code":"index_busy","error_message":"The host is still indexing.","matches":[]})");
        answer.dropConnection = !hostAnswers;
        hostApi.setResponse("POST", QStringLiteral("/v1/search/grep"), answer);
        makeWidget();
        m_workspace->setTunneledApiEndpoint(QStringLiteral("127.0.0.1"), hostApi.port(), QStringLiteral("tok"));
        // The same search straight through the service, off this thread: the
        // stand-in host answers from this thread's event loop.
        WorkspaceService *workspace = m_workspace.get();
        // Gives the expected message for a dropped connection, whose wording is not fixed in this
        // test. The panel has to show the same text the service reports.
        QFuture<QString> straight = QtConcurrent::run([workspace] {
            WorkspaceGrepQuery direct;
            direct.query = QStringLiteral("needle");
            return WorkspaceSearch(workspace).grep(direct, {}).error_message;
        });
        // Polling keeps the event loop turning. Calling result() right away would block this
        // thread, and the host that has to answer lives on it.
        QTRY_VERIFY_WITH_TIMEOUT(straight.isFinished(), 40000);
        const QString expected = straight.result();
        if (hostAnswers)
            QCOMPARE(expected, QStringLiteral("The host is still indexing."));
        QVERIFY(!expected.isEmpty());
        query()->setText(QStringLiteral("needle"));
        replacement()->setText(QStringLiteral("pin"));
        if (forReplace)
            m_find->runReplaceAll();
        else
            m_find->runSearch();
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(), expected, 40000);
        QCOMPARE(results()->topLevelItemCount(), 0);
        QVERIFY(m_questions.isEmpty());
        QCOMPARE(contents(ws(QStringLiteral("f.txt"))), QByteArray("needle\n"));
    }

    // More hits than a search lists (200) or replace all collects (500): the
    // cut is said, and replace all still rewrites every occurrence in the file.
    void cutListsSaySo()
    {
        // 600 lines lie above both limits, so the search and the collection for the replace are
        // each cut within this one file.
        QByteArray many;
        for (int i = 0; i < 600; ++i)
            many += "needle " + QByteArray::number(i) + '\n';
        put(ws(QStringLiteral("many.txt")), many);
        makeWidget();
        search(QStringLiteral("needle"));
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(), QStringLiteral("200 results in 1 files (only the first 200 shown)"),
                                  20000);
        QCOMPARE(results()->topLevelItem(0)->childCount(), 200);

        // The needle is still in the search field from the search above, so only the replacement
        // is filled in.
        replacement()->setText(QStringLiteral("pin"));
        m_find->runReplaceAll();
        QTRY_COMPARE_WITH_TIMEOUT(m_questions.size(), 1, 20000);
        QCOMPARE(m_questions.at(0),
                 QStringLiteral("Replace all|Replace in up to 1 file(s) (500 listed matches)?\nThis writes to disk and "
                                "queues Changes.\nThe list stopped at 500 matches; every occurrence in the listed files "
                                "is replaced, files beyond the list are not."));
        // The list names the files to rewrite, not the places: all 600 occurrences go although 500
        // were listed, and the repeated search finds none left.
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(),
                                  QStringLiteral("Replaced 600 occurrence(s) in 1 file(s) — 0 results in 0 files"), 20000);
        QVERIFY(!contents(ws(QStringLiteral("many.txt"))).contains("needle"));
        QVERIFY(contents(ws(QStringLiteral("many.txt"))).startsWith("pin 0\npin 1\n"));
    }

    // The texts an event carries are cut; the file itself is written whole.
    void longFileEventIsCut()
    {
        // 7 bytes and then lines of 30 until 300000 is reached: 10000 lines, 300007 bytes in all.
        // That is above the 262144 an event carries, before the replacement and after it.
        QByteArray text = "needle\n";
        while (text.size() < 300000)
            text += "a line of padding text, 32 ch\n";
        put(ws(QStringLiteral("long.txt")), text);
        makeWidget();
        QSignalSpy events(m_bus.get(), &EventBus::eventPublished);
        query()->setText(QStringLiteral("needle"));
        replacement()->setText(QStringLiteral("pin"));
        m_find->runReplaceAll();
        QTRY_VERIFY_WITH_TIMEOUT(status()->text().startsWith(QStringLiteral("Replaced 1 occurrence(s) in 1 file(s) — ")),
                                 20000);
        // "needle" becomes "pin" at the very start, so the new file is 3 bytes shorter, 300004.
        QByteArray expected = text;
        expected.replace(0, 6, "pin");
        QCOMPARE(contents(ws(QStringLiteral("long.txt"))), expected);
        QJsonObject written;
        for (const QList<QVariant> &args : events) {
            const BusEvent event = args.at(0).value<BusEvent>();
            if (event.type == QStringLiteral("workspace.file_written"))
                written = event.payload;
        }
        // The text is ASCII, so characters and bytes count the same here. Both texts are cut and
        // flagged as such, while bytes_written gives the full size on disk.
        QCOMPARE(written.value(QStringLiteral("before")).toString().size(), 262144);
        QCOMPARE(written.value(QStringLiteral("after")).toString().size(), 262144);
        QVERIFY(written.value(QStringLiteral("before_truncated")).toBool());
        QVERIFY(written.value(QStringLiteral("after_truncated")).toBool());
        QCOMPARE(written.value(QStringLiteral("bytes_written")).toInteger(), expected.size());
        QCOMPARE(written.value(QStringLiteral("path")).toString(), QStringLiteral("long.txt"));
    }

    // The listed paths belong to the workspace searched: when another one is
    // open by the time the user confirms, nothing is written anywhere.
    void workspaceChangedBeforeConfirmation()
    {
        put(ws(QStringLiteral("f.txt")), "needle\n");
        // A sibling of the project, with a file of the same name and content. A relative path
        // applied to the wrong folder would change this copy, which is why both are checked at the
        // end.
        const QString other = m_root + QStringLiteral("-other");
        put(other + QStringLiteral("/f.txt"), "needle\n");
        makeWidget();
        // Takes the place of the handler from makeWidget(). It switches the workspace while the
        // question is open and then answers yes, since open() succeeds.
        m_find->setQuestionHandler([&](const QString &, const QString &) {
            m_questions << QStringLiteral("asked");
            return m_workspace->open(other).ok;
        });
        query()->setText(QStringLiteral("needle"));
        replacement()->setText(QStringLiteral("pin"));
        m_find->runReplaceAll();
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(),
                                  QStringLiteral("The workspace changed; search again before replacing."), 20000);
        QCOMPARE(m_questions.size(), 1);
        QCOMPARE(contents(ws(QStringLiteral("f.txt"))), QByteArray("needle\n"));
        QCOMPARE(contents(other + QStringLiteral("/f.txt")), QByteArray("needle\n"));
    }

    // The ripgrep lookup is kept per process, so the page without ripgrep
    // runs in a child of this program whose PATH leads nowhere.
    void withoutRipgrep()
    {
        // Set in the child alone. Without this check, a child that ran the whole suite would start
        // another child from here.
        if (qEnvironmentVariableIsSet("VORLEX_FIND_CHILD_WITHOUT_RG"))
            QSKIP("the child runs childWithoutRipgrep only");
        // Starts from the parent's environment, so other settings the tests rely on are passed on
        // and just these two entries differ.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent"));
        env.insert(QStringLiteral("VORLEX_FIND_CHILD_WITHOUT_RG"), QStringLiteral("1"));
        // Qt Test takes the name as the one test function to run.
        const ProcessRun run = runProgramWithEnvironment(QCoreApplication::applicationFilePath(),
                                                         {QStringLiteral("childWithoutRipgrep")}, env, 120000);
        const QByteArray output = run.out + run.err;
        QVERIFY2(run.finished, output.constData());
        QVERIFY2(run.exitCode == 0, output.constData());
        // A skipped test also ends with exit code 0, so the PASS line is needed as proof that the
        // child's checks really ran.
        QVERIFY2(run.out.contains("PASS   : TestFindInFiles::childWithoutRipgrep()"), output.constData());
    }

    void childWithoutRipgrep()
    {
        if (!qEnvironmentVariableIsSet("VORLEX_FIND_CHILD_WITHOUT_RG"))
            QSKIP("runs as the child of withoutRipgrep");
        // Makes sure the rest is tested without ripgrep; if one were found, the checks below would
        // say nothing about the fallback.
        QVERIFY(findRipgrepBinary().isEmpty());
        put(ws(QStringLiteral("a.txt")), "needle one\nneedle two\n");
        // The capital letter shows that the search without ripgrep ignores case too: 2 hits in
        // a.txt and 1 here make 3, and the replace changes "Needle" as well.
        put(ws(QStringLiteral("sub/b.txt")), "no\nNeedle\n");
        put(ws(QStringLiteral("c.txt")), "hay\n");
        makeWidget();
        search(QStringLiteral("needle"));
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(), QStringLiteral("3 results in 2 files"), 20000);
        QCOMPARE(results()->topLevelItemCount(), 2);

        replacement()->setText(QStringLiteral("pin"));
        m_find->runReplaceAll();
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(),
                                  QStringLiteral("Replaced 3 occurrence(s) in 2 file(s) — 0 results in 0 files"), 20000);
        QCOMPARE(m_questions.size(), 1);
        QCOMPARE(contents(ws(QStringLiteral("a.txt"))), QByteArray("pin one\npin two\n"));
        QCOMPARE(contents(ws(QStringLiteral("sub/b.txt"))), QByteArray("no\npin\n"));
        QCOMPARE(contents(ws(QStringLiteral("c.txt"))), QByteArray("hay\n"));
    }

    // A file row cannot show report<U+202E>txt.sh as "reporths.txt".
    void bidiControlInAFileRowShows()
    {
        put(ws(QStringLiteral("report\u202Etxt.sh")), "needle\n");
        makeWidget();
        search(QStringLiteral("needle"));
        QTRY_COMPARE_WITH_TIMEOUT(results()->topLevelItemCount(), 1, 20000);
        // The control character is shown as its three UTF-8 bytes, written out as visible text, so
        // it cannot reorder the characters behind it.
        QCOMPARE(results()->topLevelItem(0)->text(0), QStringLiteral("report\\xe2\\x80\\xaetxt.sh"));
        // Opened by its real path.
        QCOMPARE(results()->topLevelItem(0)->data(0, Qt::UserRole).toString(), ws(QStringLiteral("report\u202Etxt.sh")));
    }

    // The empty page and the results in Persian, right to left.
    void persianRightToLeft()
    {
        AppSettings settings;
        LocaleManager locale(&settings);
        locale.applyCurrentLanguage();
        // There is no second call to apply the language: the locale manager has to follow the
        // change of the setting by itself.
        settings.setLanguage(QStringLiteral("fa_IR"));
        // Declared after the settings and the locale manager, so it runs before either is
        // destroyed, and later tests get their English texts back.
        auto english = qScopeGuard([&] { settings.setLanguage(QStringLiteral("en")); });
        makeWidget(false);
        QCOMPARE(status()->text(), QStringLiteral("پوشه‌ای باز کنید، سپس جستجو کنید. برای اجرا Enter را بزنید."));
        QVERIFY(TestShots::save(m_find.get(), QStringLiteral("explorer"), QStringLiteral("find-empty-fa")));
        // The second page is built from scratch in Persian; a switch on a live panel is covered by
        // the next test.
        m_find.reset();
        put(ws(QStringLiteral("a.txt")), "needle one\nneedle two\n");
        put(ws(QStringLiteral("sub/b.txt")), "needle\n");
        makeWidget();
        search(QStringLiteral("needle"));
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(), QStringLiteral("3 نتیجه در 2 پرونده"), 20000);
        QVERIFY(TestShots::save(m_find.get(), QStringLiteral("explorer"), QStringLiteral("find-results-fa")));
    }

    // Switched while results are shown: the count is worded again; the
    // toggles' pictures and the file paths read left to right, a cut path
    // losing its end.
    void persianLiveSwitch()
    {
        AppSettings settings;
        LocaleManager locale(&settings);
        settings.setLanguage(QStringLiteral("en"));
        locale.applyCurrentLanguage();
        auto english = qScopeGuard([&] { settings.setLanguage(QStringLiteral("en")); });
        put(ws(QStringLiteral("core/workspace/localfilebackend_write.cpp")), "needle one\nneedle two\n");
        put(ws(QStringLiteral("b.txt")), "needle\n");
        makeWidget();
        // Narrow enough that the long path does not fit, so the saved picture shows where it is
        // cut.
        m_find->resize(260, 400);
        m_find->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_find.get()));
        search(QStringLiteral("needle"));
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(), QStringLiteral("3 results in 2 files"), 20000);
        // Taken in English as the reference. After the switch the two toggles have to look the
        // same pixel for pixel, because ".*" and "Aa" would read wrongly if mirrored.
        const QImage regexLeftToRight = toggle(QStringLiteral(".*"))->grab().toImage();
        const QImage caseLeftToRight = toggle(QStringLiteral("Aa"))->grab().toImage();

        settings.setLanguage(QStringLiteral("fa_IR"));
        QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
        // What the side panel does on a change of language.
        m_find->retranslateUi();
        QCOMPARE(status()->text(), QStringLiteral("3 نتیجه در 2 پرونده"));
        QCOMPARE(toggle(QStringLiteral(".*"))->toolTip(), QCoreApplication::translate("FindInFilesWidget", "Use regular expression"));
        // translate() returns the English source when there is no translation, so the comparison
        // above would pass without a loaded catalogue; this one would not.
        QVERIFY(toggle(QStringLiteral(".*"))->toolTip() != QStringLiteral("Use regular expression"));
        // Lets pending layout and painting finish, since a picture taken too early could differ
        // for that reason alone.
        TestShots::settle();
        QCOMPARE(toggle(QStringLiteral(".*"))->grab().toImage(), regexLeftToRight);
        QCOMPARE(toggle(QStringLiteral("Aa"))->grab().toImage(), caseLeftToRight);
        auto *delegate = qobject_cast<QStyledItemDelegate *>(results()->itemDelegate());
        QVERIFY(delegate);
        bool sawPath = false;
        for (int i = 0; i < results()->topLevelItemCount(); ++i) {
            const QString path = results()->topLevelItem(i)->text(0);
            const QString shown = delegate->displayText(path, QLocale());
            // The delegate wraps the path in a left-to-right isolate and its closing mark, for
            // display alone: the item's own text stays the bare path.
            QCOMPARE(shown, QChar(0x2066) + path + QChar(0x2069));
            sawPath = sawPath || path.contains(QLatin1String("localfilebackend_write.cpp"));
        }
        // Shows that the loop met the long path; over an empty tree it would have passed without
        // checking anything.
        QVERIFY(sawPath);
        QVERIFY(TestShots::save(m_find.get(), QStringLiteral("explorer"), QStringLiteral("find-results-fa-narrow")));
    }
};

// Supplies the program's main(). The moc file is included after it because a Q_OBJECT class
// defined in a .cpp needs its generated code in the same source, below the class.
VORLEX_TEST_GUI_MAIN(TestFindInFiles)
#include "tst_findinfiles.moc"
