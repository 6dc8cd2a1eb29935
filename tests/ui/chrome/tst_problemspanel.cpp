/*
 * Checks how a problems panel turns diagnostics into list rows and how it reacts to the user. Most
 * tests build a fresh panel, feed it through setDiagnostics() and then look up the list by its
 * object name to read texts, tooltips and stored data. The others send key presses, compare the
 * empty-state label, or grab the painted list to see where the text lands. A small helper builds
 * the diagnostics, and nothing is shared between tests except the application's layout direction.
 */
#include "core/lsp/lsprecords.h"
#include "tests/support/testenv.h"
#include "ui/chrome/problemspanel.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QSignalSpy>
#include <QtTest/QtTest>

namespace {

// Takes severity, line and column in that order, all plain ints, so swapped arguments would still
// compile.
LspDiagnostic diag(const QString &abs, const QString &rel, const QString &message, int severity, int line, int column)
{
    LspDiagnostic d;
    d.absolutePath = abs;
    d.relativePath = rel;
    d.message = message;
    d.severity = severity;
    d.line = line;
    d.column = column;
    return d;
}

} // namespace

class TestProblemsPanel final : public QObject {
    Q_OBJECT

private slots:
    void problemRows_data()
    {
        QTest::addColumn<LspDiagnostic>("d");
        QTest::addColumn<QString>("row");
        // Two breaks of different kinds, each followed by blanks or a tab, so each whole run has
        // to shrink to a single space.
        const QString longMessage = QString(100, QLatin1Char('a')) + QStringLiteral("\n\n  ") + QString(100, QLatin1Char('b'))
            + QStringLiteral("\r\n\t") + QString(100, QLatin1Char('c'));
        QTest::newRow("error with relative path") << diag("/w/src/a.cpp", "src/a.cpp", "expected ';'", 1, 12, 5)
                                                  << QStringLiteral("Error  src/a.cpp:12  expected ';'");
        QTest::newRow("warning") << diag("/w/b.py", "b.py", "unused", 2, 1, 1) << QStringLiteral("Warning  b.py:1  unused");
        // Such a character would reverse how the file name reads and could disguise its ending, so
        // the row shows its three UTF-8 bytes as escapes.
        QTest::newRow("a right-to-left override in the path shows as its bytes")
            << diag(QStringLiteral("/w/report\u202Etxt.sh"), QStringLiteral("report\u202Etxt.sh"), "m", 2, 1, 1)
            << QStringLiteral("Warning  report\\xe2\\x80\\xaetxt.sh:1  m");
        QTest::newRow("a line break in a name without a relative path")
            << diag(QStringLiteral("/w/line\nbreak.py"), QString(), "m", 2, 1, 1)
            << QStringLiteral("Warning  line\\x0abreak.py:1  m");
        QTest::newRow("info") << diag("/w/b.py", "b.py", "i", 3, 2, 1) << QStringLiteral("Info  b.py:2  i");
        QTest::newRow("hint") << diag("/w/b.py", "b.py", "h", 4, 2, 1) << QStringLiteral("Hint  b.py:2  h");
        // Severities 1 to 4 have names; values on either side of that range, here 0 and 7, fall
        // back to Note.
        QTest::newRow("severity 0 reads Note") << diag("/w/b.py", "b.py", "z", 0, 2, 1) << QStringLiteral("Note  b.py:2  z");
        QTest::newRow("severity 7 reads Note") << diag("/w/b.py", "b.py", "s", 7, 2, 1) << QStringLiteral("Note  b.py:2  s");
        QTest::newRow("no relative path: file name only")
            << diag("/home/u/project/deep/c.ts", QString(), "m", 1, 9, 1) << QStringLiteral("Error  c.ts:9  m");
        // Collapsed, the message has 100 + 1 + 100 + 1 + 100 = 302 characters. The cut at 160
        // leaves the a's, one space and 59 b's; the prefix isn't counted.
        QTest::newRow("300 characters with line breaks")
            << diag("/w/d.rs", "d.rs", longMessage, 1, 1, 1)
            << QStringLiteral("Error  d.rs:1  ") + (QString(100, 'a') + ' ' + QString(100, 'b') + ' ' + QString(100, 'c')).left(160);
    }

    void problemRows()
    {
        QFETCH(LspDiagnostic, d);
        QFETCH(QString, row);
        ProblemsPanel panel;
        panel.setDiagnostics({d});
        auto *list = panel.findChild<QListWidget *>(QStringLiteral("problemsList"));
        QCOMPARE(list->count(), 1);
        QListWidgetItem *item = list->item(0);
        QCOMPARE(item->text(), row);
        QVERIFY(!item->text().contains(QLatin1Char('\n')));
        // The tooltip keeps the full message with its line breaks, since the row text is flattened
        // and cut.
        QCOMPARE(item->toolTip(), d.message);
        // The row carries path, line and column in three consecutive user roles, and the path is
        // the absolute one although the text shows the relative one.
        QCOMPARE(item->data(Qt::UserRole).toString(), d.absolutePath);
        QCOMPARE(item->data(Qt::UserRole + 1).toInt(), d.line);
        QCOMPARE(item->data(Qt::UserRole + 2).toInt(), d.column);
    }

    void messageCutKeepsSurrogatePairsWhole()
    {
        // An emoji straddling the 160th character is dropped, not halved.
        const QString message = QString(159, QLatin1Char('x')) + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("tail");
        // The emoji takes two UTF-16 units, at indexes 159 and 160. A plain cut at 160 would keep
        // only the first half, so the text must end after 159 characters.
        const QString text = ProblemsPanel::rowText(diag("/w/e", "e", message, 1, 1, 1));
        const QString shown = text.mid(QStringLiteral("Error  e:1  ").size());
        QCOMPARE(shown, QString(159, QLatin1Char('x')));
        QVERIFY(!shown.back().isHighSurrogate());
    }

    void activationAsksToOpen_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("emitted");
        QTest::newRow("a path opens") << QStringLiteral("/w/src/a.cpp") << 1;
        QTest::newRow("an empty path emits nothing") << QString() << 0;
    }

    void activationAsksToOpen()
    {
        QFETCH(QString, path);
        QFETCH(int, emitted);
        ProblemsPanel panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        panel.setDiagnostics({diag(path, "a.cpp", "boom", 1, 12, 7)});
        auto *list = panel.findChild<QListWidget *>(QStringLiteral("problemsList"));
        QSignalSpy open(&panel, &ProblemsPanel::openDiagnosticRequested);
        // Return acts on the current item, so a row has to be made current before the key is sent.
        list->setCurrentRow(0);
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(open.count(), emitted);
        // Without a signal there are no arguments to read, and open.at(0) would be out of range.
        if (emitted == 0)
            return;
        QCOMPARE(open.at(0).at(0).toString(), path);
        QCOMPARE(open.at(0).at(1).toInt(), 12);
        QCOMPARE(open.at(0).at(2).toInt(), 7);
    }

    void emptyStateTexts()
    {
        ProblemsPanel panel;
        QCOMPARE(panel.objectName(), QStringLiteral("problemsPanel"));
        QLabel *empty = nullptr;
        for (QLabel *l : panel.findChildren<QLabel *>(QStringLiteral("mutedLabel"))) {
            // Several labels can share this object name, so the margin of 8 picks out the
            // empty-state one. Changing that margin in the panel breaks this lookup.
            if (l->margin() == 8)
                empty = l;
        }
        QVERIFY(empty);
        QCOMPARE(empty->text(), QStringLiteral("No diagnostics yet."));
        panel.setDiagnostics({diag("/w/a", "a", "m", 1, 1, 1)});
        // The panel is never shown in this test, so isVisible() would be false anyway; isHidden()
        // tells whether the label itself was hidden.
        QVERIFY(empty->isHidden());
        panel.setDiagnostics({});
        // An empty list after a first delivery reads differently from no delivery at all, so the
        // panel has to remember that one came. Retranslating must not lose that.
        QCOMPARE(empty->text(), QStringLiteral("No problems reported for open files."));
        panel.retranslateUi();
        QCOMPARE(empty->text(), QStringLiteral("No problems reported for open files."));
    }

    void focusList()
    {
        ProblemsPanel panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        panel.activateWindow();
        panel.focusList();
        // Window activation and focus can arrive later through the event loop, so the check is
        // retried.
        QTRY_VERIFY(panel.findChild<QListWidget *>(QStringLiteral("problemsList"))->hasFocus());
    }

    void rightToLeft()
    {
        // Widgets inherit the application's direction, so it is set before the panel is built. The
        // last line puts it back.
        QApplication::setLayoutDirection(Qt::RightToLeft);
        ProblemsPanel panel;
        panel.resize(500, 200);
        panel.setDiagnostics({diag("/w/a.cpp", "a.cpp", "bad", 1, 3, 4)});
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        auto *list = panel.findChild<QListWidget *>(QStringLiteral("problemsList"));
        QCOMPARE(list->layoutDirection(), Qt::RightToLeft);
        // The short row text (dark on a light theme) is drawn against the right edge.
        const QRect row = list->visualItemRect(list->item(0));
        const QImage image = list->viewport()->grab().toImage();
        int leftmost = image.width();
        // Walks every pixel line of the row from the left and keeps the smallest x with a dark
        // pixel. The first hit in a line is already its leftmost, hence the break.
        for (int y = row.top(); y <= row.bottom(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixelColor(x, y).lightness() < 100) {
                    leftmost = qMin(leftmost, x);
                    break;
                }
            }
        }
        // Text starting in the right half must be aligned to the right edge; the failure message
        // gives the x that was found.
        QVERIFY2(leftmost > image.width() / 2, qPrintable(QString::number(leftmost)));
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }
};

// The moc include after this is needed because the Q_OBJECT class is defined in a .cpp file.
VORLEX_TEST_GUI_MAIN(TestProblemsPanel)
#include "tst_problemspanel.moc"
