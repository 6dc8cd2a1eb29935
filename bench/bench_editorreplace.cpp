// Replace all on the file page beside the same loop on a plain QPlainTextEdit:
// 20,000 matches in a 100,000-line C++ file, opened in the page from disk.
// The page re-colours the edited blocks off screen over the following
// event-loop turns: the ratio is the time the window is held, and the time
// until every block has its colours is printed beside it.
// Run offscreen (QT_QPA_PLATFORM=offscreen).

#include "core/workspace/localfilebackend.h"
#include "core/workspace/workspaceservice.h"
#include "ui/editor/codeeditorview.h"
#include "ui/editor/fileeditorwidget.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

// A generated C++ file goes through the page's replace all and then through a hand-written loop on
// a plain text edit, and the two times are printed with their ratio. The page part runs first:
// load from disk, wait for the content, replace, then pump events until the colouring timer stops.
// The plain part gets the same bytes, window size and words. The line with the searched name comes
// once in every five, so 100,000 lines give the 20,000 matches that the exit code checks on both
// sides.
QByteArray cppFile()
{
    static const char *const sample[] = {
        "int f(int k) {",
        "  if (!k) return 0;",
        "  int t = oldName(k);",
        "  t += g(k); // old",
        "}",
    };
    QByteArray text;
    for (int i = 0; i < 100000; ++i)
        text += QByteArray(sample[i % 5]) + '\n';
    return text;
}

// Replaces every match inside one edit block, so the document handles the whole loop as a single
// change and a single undo step. Inserting leaves the cursor behind the new text without a
// selection, and the next search starts there, so a replacement that contained the query would not
// be matched again. Returns 0 when nothing matches.
int replaceLoop(QTextDocument *doc, const QString &query, const QString &replacement)
{
    int count = 0;
    QTextCursor edit(doc);
    QTextCursor found = doc->find(query, QTextCursor(doc));
    edit.beginEditBlock();
    while (!found.isNull()) {
        edit.setPosition(found.selectionStart());
        edit.setPosition(found.selectionEnd(), QTextCursor::KeepAnchor);
        edit.insertText(replacement);
        ++count;
        found = doc->find(query, edit);
    }
    edit.endEditBlock();
    return count;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const QString path = root + QStringLiteral("/big.cpp");
    const QByteArray bytes = cppFile();
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return 1;
    // Closing flushes the buffered bytes, which the page is about to read from disk.
    f.close();

    WorkspaceService workspace(nullptr);
    (void)workspace.open(root);
    LocalFileBackend backend;
    backend.setRoot(root);
    workspace.setFileBackend(&backend);
    UiServices services;
    services.workspace = &workspace;

    double pageMs = 0;
    double colouredMs = 0;
    double longestTurnMs = 0;
    double plainMs = 0;
    int pageCount = 0;
    int plainCount = 0;
    {
        FileEditorWidget page(path, services);
        page.resize(1000, 700);
        page.show();
        QEventLoop loop;
        QObject::connect(&page, &FileEditorWidget::contentReady, &loop, &QEventLoop::quit);
        // A page that never reports its content ends the wait after 60 seconds instead of hanging
        // the bench.
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        page.findChild<QLineEdit *>(QStringLiteral("findQuery"))->setText(QStringLiteral("oldName"));
        page.findChild<QLineEdit *>(QStringLiteral("findReplace"))->setText(QStringLiteral("newLongerName"));
        QElapsedTimer t;
        t.start();
        page.replaceAll();
        // The events that the replacement posted, such as repaints, belong to the time the window
        // is held, so they are handled before the clock is read.
        QApplication::processEvents();
        pageMs = t.nsecsElapsed() / 1e6;
        // Older builds colour everything inside replaceAll and have no timer.
        auto *pending = page.findChild<QTimer *>(QStringLiteral("highlightPendingTimer"));
        QElapsedTimer turn;
        // Each pass is one turn of the event loop, timed alone for the longest turn. The outer
        // clock keeps running, so the time to full colour includes the replacement itself.
        while (pending && pending->isActive()) {
            turn.start();
            QApplication::processEvents();
            longestTurnMs = std::max(longestTurnMs, turn.nsecsElapsed() / 1e6);
        }
        colouredMs = t.nsecsElapsed() / 1e6;
        pageCount = int(page.documentText().count(QStringLiteral("newLongerName")));
        // The backend is declared after the workspace and is therefore destroyed first, so it is
        // detached here.
        workspace.setFileBackend(nullptr);
    }
    {
        QPlainTextEdit plain;
        plain.resize(1000, 700);
        plain.show();
        plain.setPlainText(QString::fromUtf8(bytes));
        // Handles the events from showing and filling the widget before the clock starts.
        QApplication::processEvents();
        QElapsedTimer t;
        t.start();
        plainCount = replaceLoop(plain.document(), QStringLiteral("oldName"), QStringLiteral("newLongerName"));
        QApplication::processEvents();
        plainMs = t.nsecsElapsed() / 1e6;
    }
    std::printf("file: %d lines, %lld bytes; matches replaced: page %d, plain %d\n", 100000,
                static_cast<long long>(bytes.size()), pageCount, plainCount);
    const double ratio = plainMs > 0 ? pageMs / plainMs : 0;
    std::printf("%-32s FileEditorWidget %9.1f ms  QPlainTextEdit %9.1f ms  ratio %.2fx (goal <= 2.0x)\n",
                "replace all, 20000 matches", pageMs, plainMs, ratio);
    std::printf("%-32s %9.1f ms after the start, longest turn meanwhile %.1f ms\n", "every block coloured", colouredMs,
                longestTurnMs);
    // Only the match counts decide the exit code; a ratio above the goal does not fail the run.
    return pageCount == 20000 && plainCount == 20000 ? 0 : 1;
}
