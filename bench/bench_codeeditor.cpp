// The file editor beside a plain QPlainTextEdit given the same text: typing
// mid-file into the file page the window opens (its code view, highlighter,
// gutter, language and disk bookkeeping, in the dark theme), setting a huge
// file, opening a 1.5 MB one-line file (shown read-only) and typing into the
// longest line the page edits, and loading a C++ file with full colouring.
// Runs offscreen in a throw-away home.

#include "bench/benchhome.h"
#include "core/events/eventbus.h"
#include "core/settings/appsettings.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"
#include "ui/editor/codeeditorview.h"
#include "ui/editor/codesyntaxhighlighter.h"
#include "ui/editor/fileeditorwidget.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

double timeMs(const std::function<void()> &run)
{
    QElapsedTimer t;
    t.start();
    run();
    return t.nsecsElapsed() / 1e6;
}

QString linesOf(int count, int width)
{
    QString text;
    const QString filler = QString(width - 8, QLatin1Char('x'));
    text.reserve(qsizetype(count) * (width + 1));
    for (int i = 0; i < count; ++i)
        text += QStringLiteral("%1 ").arg(i, 7, 10, QLatin1Char('0')) + filler.left(width - 9) + QLatin1Char('\n');
    return text;
}

QString cppFile(int lines)
{
    static const QStringList sample = {
        QStringLiteral("// Computes a value for the row."),
        QStringLiteral("static int compute(const std::vector<int> &v, int k) {"),
        QStringLiteral("    if (v.empty()) return 0; /* nothing */"),
        QStringLiteral("    QString name = QStringLiteral(\"row %1\").arg(k);"),
        QStringLiteral("    for (int i = 0; i < 42; ++i) total += helper(i * 3.5);"),
        QStringLiteral("    return static_cast<int>(total);"),
        QStringLiteral("}"),
    };
    QString text;
    for (int i = 0; i < lines; ++i)
        text += sample.at(i % sample.size()) + QLatin1Char('\n');
    return text;
}

void typeKeys(QPlainTextEdit *edit, int keys)
{
    for (int i = 0; i < keys; ++i) {
        const QChar c = QChar(QLatin1Char('a' + i % 26));
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A + i % 26, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_A + i % 26, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &press);
        QApplication::sendEvent(edit, &release);
        QApplication::processEvents();
    }
}

// Set by a wrong answer (text or colours not as expected): the bench then
// exits non-zero.
bool gWrong = false;

void report(const char *name, const char *ourName, double ours, double plain, double goal)
{
    const double ratio = plain > 0 ? ours / plain : 0;
    std::printf("%-40s %s %9.1f ms  QPlainTextEdit %9.1f ms  ratio %.2fx (goal <= %.1fx)\n", name, ourName, ours,
                plain, ratio, goal);
    std::fflush(stdout);
}

// Waits, serving events, for `ready` (set on the page's contentReady); false
// after 60 s. A page shows a read-only placeholder while it loads: keys typed
// then are lost, and the loaded text puts the cursor back at its start.
bool waitForContent(const bool &ready)
{
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (ready)
            loop.quit();
    });
    poll.start();
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    if (!ready)
        loop.exec();
    return ready;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    BenchHome::use(home.path());
    QApplication app(argc, argv);
    AppSettings settings;
    settings.setThemeMode(AppSettings::ThemeMode::Dark);
    ThemeManager theme(&settings);
    theme.applyCurrentTheme();
    const int hugeLines = qEnvironmentVariableIsSet("BENCH_HUGE_LINES") ? qEnvironmentVariableIntValue("BENCH_HUGE_LINES")
                                                                        : 1000000;

    {
        const QString text = linesOf(hugeLines, 100); // ~100 bytes a line
        double plain = 0;
        double ours = 0;
        {
            QPlainTextEdit edit;
            edit.resize(900, 700);
            edit.show();
            plain = timeMs([&] {
                edit.setPlainText(text);
                QApplication::processEvents();
            });
        }
        {
            CodeEditorView view;
            view.resize(900, 700);
            view.show();
            ours = timeMs([&] {
                view.setPlainText(text);
                QApplication::processEvents();
            });
        }
        report(qPrintable(QStringLiteral("set %1 MB, %2 lines").arg(text.size() / 1000000).arg(hugeLines)),
               "CodeEditorView", ours, plain, 1.2);
    }

    {
        // The file page as the window opens it: a workspace on this disk and
        // the services the page takes; as large a file as the page edits.
        const QString text = cppFile(40000);
        QTemporaryDir workspaceDir;
        const QString root = QDir(workspaceDir.path()).canonicalPath();
        const QString path = root + QStringLiteral("/big.cpp");
        {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0)
                return 1;
        }
        EventBus bus;
        WorkspaceService workspace(&bus);
        (void)workspace.open(root);
        LocalFileBackend backend;
        backend.setRoot(root);
        workspace.setFileBackend(&backend);
        PendingWritesStore pending;
        UiServices services;
        services.settings = &settings;
        services.theme = &theme;
        services.eventBus = &bus;
        services.workspace = &workspace;
        services.pendingWrites = &pending;

        auto run = [&](QPlainTextEdit *edit) {
            QTextCursor c(edit->document()->findBlockByNumber(20000));
            edit->setTextCursor(c);
            edit->centerCursor();
            edit->setFocus();
            QApplication::processEvents();
            return timeMs([&] { typeKeys(edit, 1000); });
        };
        QPlainTextEdit plainEdit;
        plainEdit.resize(900, 700);
        plainEdit.show();
        plainEdit.setPlainText(text);

        FileEditorWidget page(path, services);
        bool ready = false;
        QObject::connect(&page, &FileEditorWidget::contentReady, &page, [&ready] { ready = true; });
        page.resize(900, 700);
        page.show();
        if (!waitForContent(ready)) {
            std::fprintf(stderr, "the file page did not load %s\n", qPrintable(path));
            return 1;
        }
        auto *view = page.findChild<CodeEditorView *>();
        // Three rounds each, taken in turn, the best of each kept: on a busy
        // machine one round of either can lose a slice of a second.
        constexpr int kRounds = 3;
        double plain = 0;
        double ours = 0;
        for (int round = 0; round < kRounds; ++round) {
            const double p = run(&plainEdit);
            const double o = run(view);
            plain = round == 0 ? p : std::min(plain, p);
            ours = round == 0 ? o : std::min(ours, o);
        }
        if (view->document()->characterCount() != text.size() + kRounds * 1000 + 1) {
            std::printf("WRONG: the page holds %d characters, %lld expected\n", view->document()->characterCount(),
                        qlonglong(text.size() + kRounds * 1000 + 1));
            gWrong = true;
        }
        if (!view->document()->findBlockByNumber(20000).text().startsWith(QLatin1String("abcdefghij"))) {
            std::printf("WRONG: the keys did not land on line 20001\n");
            gWrong = true;
        }
        report("1000 keys mid-file, 40k lines", "file page    ", ours, plain, 1.0);
        // Where the difference goes: the same plain view with the page's colouring.
        QPlainTextEdit colouredEdit;
        colouredEdit.resize(900, 700);
        colouredEdit.show();
        CodeSyntaxHighlighter colours(colouredEdit.document(), &theme);
        colours.setLanguage(CodeSyntaxHighlighter::Language::Cpp);
        colouredEdit.setPlainText(text);
        double coloured = 0;
        for (int round = 0; round < kRounds; ++round)
            coloured = round == 0 ? run(&colouredEdit) : std::min(coloured, run(&colouredEdit));
        report("  the same, QPlainTextEdit coloured too", "file page    ", ours, coloured, 1.0);
        workspace.setFileBackend(nullptr);
    }

    {
        // Minified script: one line of 1.5 MB, under the page's open limit.
        // The page opens it read-only and wrapped; a plain view edits it and
        // lays the whole line out again for every key.
        const QString unit = QStringLiteral("var a=\"s\";function f(){return 1}/*c*/");
        const QString text = unit.repeated(1500000 / unit.size());
        QTemporaryDir workspaceDir;
        const QString root = QDir(workspaceDir.path()).canonicalPath();
        const QString path = root + QStringLiteral("/min.js");
        {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0)
                return 1;
        }
        EventBus bus;
        WorkspaceService workspace(&bus);
        (void)workspace.open(root);
        LocalFileBackend backend;
        backend.setRoot(root);
        workspace.setFileBackend(&backend);
        PendingWritesStore pending;
        UiServices services;
        services.settings = &settings;
        services.theme = &theme;
        services.eventBus = &bus;
        services.workspace = &workspace;
        services.pendingWrites = &pending;
        double plainOpen = 0;
        {
            // Gone before the page opens: its focus moving out lays its
            // line out once more, which is no cost of the page's.
            QPlainTextEdit plainEdit;
            plainEdit.resize(900, 700);
            plainEdit.show();
            plainOpen = timeMs([&] {
                plainEdit.setPlainText(text);
                QApplication::processEvents();
            });
        }
        QApplication::processEvents();
        double pageOpen = 0;
        bool ready = false;
        FileEditorWidget page(path, services);
        QObject::connect(&page, &FileEditorWidget::contentReady, &page, [&ready] { ready = true; });
        page.resize(900, 700);
        // The longest time the window's thread went without serving a
        // 5 ms ticker while the page opened and took the focus.
        QElapsedTimer sinceTick;
        qint64 longestStall = 0;
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, &page,
                         [&] { longestStall = qMax(longestStall, sinceTick.restart()); });
        sinceTick.start();
        ticker.start();
        page.show();
        pageOpen = timeMs([&] { (void)waitForContent(ready); });
        if (!ready) {
            std::fprintf(stderr, "the file page did not load %s\n", qPrintable(path));
            return 1;
        }
        // The page shows such a line read-only: typing is measured below,
        // in a line the page edits.
        QApplication::processEvents();
        ticker.stop();
        report("open a 1.5 MB one-line file", "file page    ", pageOpen, plainOpen, 1.5);
        std::printf("%-40s %lld ms (goal <= 50 ms)\n", "  longest stall of the window", qlonglong(longestStall));

        // The longest line the page edits, typed into in its middle.
        const QString editable = unit.repeated(FileEditorWidget::kMaxEditableLineLength / unit.size());
        const QString editablePath = root + QStringLiteral("/edit.js");
        {
            QFile file(editablePath);
            if (!file.open(QIODevice::WriteOnly) || file.write(editable.toUtf8()) < 0)
                return 1;
        }
        auto keys = [&](QPlainTextEdit *edit) {
            QTextCursor c(edit->document());
            c.setPosition(int(editable.size() / 2));
            edit->setTextCursor(c);
            edit->setFocus();
            QApplication::processEvents();
            const double ms = timeMs([&] { typeKeys(edit, 47); });
            // A key the view dropped is no key typed.
            if (edit->document()->characterCount() != editable.size() + 47 + 1) {
                std::printf("WRONG: %d characters after typing, %lld expected\n", edit->document()->characterCount(),
                            qlonglong(editable.size() + 47 + 1));
                gWrong = true;
            }
            return ms;
        };
        double plainKeys = 0;
        {
            QPlainTextEdit plainEdit;
            plainEdit.resize(900, 700);
            plainEdit.show();
            plainEdit.setPlainText(editable);
            plainKeys = keys(&plainEdit);
        }
        FileEditorWidget editPage(editablePath, services);
        bool editReady = false;
        QObject::connect(&editPage, &FileEditorWidget::contentReady, &editPage, [&editReady] { editReady = true; });
        editPage.resize(900, 700);
        editPage.show();
        if (!waitForContent(editReady) || editPage.isReadOnly()) {
            std::fprintf(stderr, "the file page did not open %s for editing\n", qPrintable(editablePath));
            return 1;
        }
        const double pageKeys = keys(editPage.findChild<CodeEditorView *>());
        report(qPrintable(QStringLiteral("47 keys in a %1-character line").arg(editable.size())), "file page    ", pageKeys,
               plainKeys, 1.0);
        workspace.setFileBackend(nullptr);
    }

    {
        const QString text = cppFile(50000);
        double plain = 0;
        double ours = 0;
        {
            QPlainTextEdit edit;
            edit.resize(900, 700);
            edit.show();
            plain = timeMs([&] {
                edit.setPlainText(text);
                QApplication::processEvents();
            });
        }
        {
            CodeEditorView view;
            view.resize(900, 700);
            view.show();
            CodeSyntaxHighlighter hl(view.document());
            hl.setLanguage(CodeSyntaxHighlighter::Language::Cpp);
            ours = timeMs([&] {
                view.setPlainText(text); // the highlighter colours every block here
                QApplication::processEvents();
            });
            if (view.document()->lastBlock().previous().layout()->formats().isEmpty()) {
                std::printf("WRONG: last block not coloured\n");
                gWrong = true;
            }
        }
        report("load + colour 50k-line C++", "CodeEditorView", ours, plain, 3.0);
    }
    if (gWrong) {
        std::printf("FAILED: a wrong answer above\n");
        return 1;
    }
    return 0;
}
