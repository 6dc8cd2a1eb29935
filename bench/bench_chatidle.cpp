// The processor time a window with three open chat pages costs while nothing
// happens, over 10 s, beside the same window holding three bare plain text
// editors (goal: under 1% of a core). The pages sit side by side, all
// visible, with the theme applied, as a user splits the editor.
// Run offscreen (QT_QPA_PLATFORM=offscreen).

#include "bench/benchhome.h"
#include "core/settings/appsettings.h"
#include "ui/chat/chatpage.h"
#include "ui/theme/thememanager.h"
#include "ui/window/uiservices.h"

#include <QApplication>
#include <QEventLoop>
#include <QHBoxLayout>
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
double idleShare(const std::function<QWidget *(QWidget *)> &make)
{
    QWidget window;
    auto *row = new QHBoxLayout(&window);
    for (int i = 0; i < kPages; ++i)
        row->addWidget(make(&window));
    window.resize(1800, 900);
    window.show();
    runEventLoop(kSettleMs);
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
    std::printf("Idle window with %d pages side by side, %d s\n", kPages, kIdleMs / 1000);
    std::printf("  plain text editors %6.2f%% of a core\n", bare);
    std::printf("  chat pages         %6.2f%% of a core   (goal < 1%%)%s\n", chat, chat < 1.0 ? "" : "   MISSED");
    return chat < 1.0 ? 0 : 1;
}
