// The processor time a window with three open chat pages costs while nothing
// happens, over 10 s, beside the same window holding three bare plain text
// editors (goal: under 1% of a core). The pages sit side by side, all
// visible, with the theme applied, as a user splits the editor.
// A third row holds the same pages each waiting on an approval card: a shell
// row waiting for approval above the card and the status line saying so.
// Run offscreen (QT_QPA_PLATFORM=offscreen).

#include "bench/benchhome.h"
#include "core/settings/appsettings.h"
#include "ui/chat/chatpage.h"
#include "ui/theme/thememanager.h"
#include "ui/transcript/chattranscriptview.h"
#include "ui/window/uiservices.h"

#include <QApplication>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <functional>

namespace {

constexpr int kPages = 3;
constexpr int kSettleMs = 2000;
constexpr int kIdleMs = 10000;

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void runEventLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The share of one core the process used while `make`'s window stood idle.
// `fill`, when given, is run on each page once the window settled, and the
// window settles again before the count.
double idleShare(const std::function<QWidget *(QWidget *)> &make,
                 const std::function<void(QWidget *, int)> &fill = {})
{
    QWidget window;
    auto *row = new QHBoxLayout(&window);
    QList<QWidget *> pages;
    for (int i = 0; i < kPages; ++i)
        row->addWidget(pages.emplace_back(make(&window)));
    window.resize(1800, 900);
    window.show();
    runEventLoop(kSettleMs);
    if (fill) {
        for (int i = 0; i < kPages; ++i)
            fill(pages.at(i), i);
        runEventLoop(kSettleMs);
    }
    const double before = cpuSeconds();
    runEventLoop(kIdleMs);
    return (cpuSeconds() - before) / (kIdleMs / 1000.0) * 100.0;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    BenchHome::use(home.path());
    QApplication app(argc, argv);

    AppSettings settings;
    ThemeManager theme(&settings);
    theme.applyCurrentTheme();
    UiServices services;
    services.settings = &settings;
    services.theme = &theme;

    const double bare = idleShare([](QWidget *parent) { return new QPlainTextEdit(parent); });
    int page = 0;
    const double chat = idleShare([&](QWidget *parent) {
        return new ChatPage(services, QStringLiteral("idle-%1").arg(++page), parent);
    });
    const auto waitOnACard = [](QWidget *pageWidget, int i) {
        auto *chat = static_cast<ChatPage *>(pageWidget);
        const QString call = QStringLiteral("call-%1").arg(i);
        const QString command = QStringLiteral("rm -rf build");
        auto *view = chat->findChild<ChatTranscriptView *>();
        view->appendUserMessage(QStringLiteral("clean the build"), QString());
        view->appendToolCard(QStringLiteral("Shell"),
                             {{QStringLiteral("tool_call_id"), call},
                              {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("command"), command}}}},
                             false);
        PermissionAsk ask;
        ask.id = QStringLiteral("ask-%1").arg(i);
        ask.permission = QStringLiteral("terminal.execute");
        ask.tool = QStringLiteral("Shell");
        ask.context = {{QStringLiteral("tool_call_id"), call},
                       {QStringLiteral("command"), command},
                       {QStringLiteral("interaction"), QStringLiteral("smart_mode")},
                       {QStringLiteral("title"), QStringLiteral("Shell needs approval")},
                       {QStringLiteral("smart_mode_block_reason"),
                        QStringLiteral("Auto-review: shell command requires approval before running.")}};
        chat->presentPermissionAsk(ask);
        view->showAgentStatus(QStringLiteral("Waiting for approval"));
    };
    const double waiting = idleShare(
        [&](QWidget *parent) { return new ChatPage(services, QStringLiteral("waiting-%1").arg(++page), parent); },
        waitOnACard);
    std::printf("Idle window with %d pages side by side, %d s\n", kPages, kIdleMs / 1000);
    std::printf("  plain text editors %6.2f%% of a core\n", bare);
    std::printf("  chat pages         %6.2f%% of a core   (goal < 1%%)%s\n", chat, chat < 1.0 ? "" : "   MISSED");
    std::printf("  waiting on a card  %6.2f%% of a core   (goal < 1%%)%s\n", waiting,
                waiting < 1.0 ? "" : "   MISSED");
    return chat < 1.0 && waiting < 1.0 ? 0 : 1;
}
