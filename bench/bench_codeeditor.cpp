// The file editor's code view beside a plain QPlainTextEdit given the same
// text: setting a huge file, typing mid-file, and loading a C++ file with
// full colouring. Run offscreen (QT_QPA_PLATFORM=offscreen).

#include "ui/editor/codeeditorview.h"
#include "ui/editor/codesyntaxhighlighter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTextBlock>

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

void report(const char *name, double ours, double plain, double goal)
{
    const double ratio = plain > 0 ? ours / plain : 0;
    std::printf("%-40s CodeEditorView %9.1f ms  QPlainTextEdit %9.1f ms  ratio %.2fx (goal <= %.1fx)\n", name, ours,
                plain, ratio, goal);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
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
        report(qPrintable(QStringLiteral("set %1 MB, %2 lines").arg(text.size() / 1000000).arg(hugeLines)), ours,
               plain, 1.2);
    }

    {
        const QString text = cppFile(100000);
        auto run = [&](QPlainTextEdit *edit) {
            edit->resize(900, 700);
            edit->show();
            edit->setPlainText(text);
            QTextCursor c(edit->document()->findBlockByNumber(50000));
            edit->setTextCursor(c);
            edit->centerCursor();
            QApplication::processEvents();
            return timeMs([&] { typeKeys(edit, 1000); });
        };
        QPlainTextEdit plainEdit;
        const double plain = run(&plainEdit);
        CodeEditorView view;
        CodeSyntaxHighlighter hl(view.document());
        hl.setLanguage(CodeSyntaxHighlighter::Language::Cpp);
        const double ours = run(&view);
        report("1000 keys mid-file, 100k lines", ours, plain, 2.0);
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
            if (view.document()->lastBlock().previous().layout()->formats().isEmpty())
                std::printf("warning: last block not coloured\n");
        }
        report("load + colour 50k-line C++", ours, plain, 3.0);
    }
    return 0;
}
