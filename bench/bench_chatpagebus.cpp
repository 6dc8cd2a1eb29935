// Streamed tokens of one agent turn through chat pages that are open but not
// running it, beside a bare bus subscriber: 50,000 "agent.token" events, as a
// long answer arrives, with seven such pages. Each page looks at every event
// and lets go of another task's at once (goal: a page costs at most twice a
// bare subscriber).
// Run offscreen (QT_QPA_PLATFORM=offscreen).

#include "benchtiming.h"
#include "core/events/eventbus.h"
#include "ui/chat/chatpage.h"
#include "ui/window/uiservices.h"

#include <QApplication>
#include <QJsonObject>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kEvents = 50000;
constexpr int kPages = 7;
constexpr int kRounds = 5;

double publishAll(EventBus *bus)
{
    const QJsonObject payload{{QStringLiteral("delta"), QStringLiteral("token ")}};
    return BenchTiming::bestMs(kRounds, [bus, &payload] {
        for (int i = 0; i < kEvents; ++i)
            bus->publish(QStringLiteral("agent.token"), QStringLiteral("running-task"), payload);
        return true;
    });
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    EventBus bare;
    const double none = publishAll(&bare);
    qint64 seen = 0;
    QObject::connect(&bare, &EventBus::eventPublished, &bare, [&seen](const BusEvent &event) {
        seen += event.payload.size();
    });
    const double subscriber = publishAll(&bare);

    EventBus bus;
    UiServices services;
    services.eventBus = &bus;
    std::vector<std::unique_ptr<ChatPage>> pages;
    for (int i = 0; i < kPages; ++i)
        pages.push_back(std::make_unique<ChatPage>(services, QStringLiteral("conversation-%1").arg(i)));
    QApplication::processEvents();
    const double withPages = publishAll(&bus);

    const double subscriberCost = subscriber - none;
    const double pageCost = (withPages - none) / kPages;
    std::printf("%d agent.token events, best of %d runs\n", kEvents, kRounds);
    std::printf("  bus without subscribers     %8.2f ms\n", none);
    std::printf("  one bare subscriber         %8.2f ms  (+%.2f ms)\n", subscriber, subscriberCost);
    std::printf("  %d chat pages not running it %8.2f ms  (+%.2f ms per page)\n", kPages, withPages, pageCost);
    std::printf("  page / bare subscriber      %8.2fx  (goal: 2x or less)\n",
                subscriberCost > 0 ? pageCost / subscriberCost : 0.0);
    // The bare subscriber saw every event of its rounds, each with its one
    // payload field.
    if (seen != qint64(kEvents) * kRounds) {
        std::printf("FAILED: the subscriber saw %lld of %lld events\n", static_cast<long long>(seen),
                    static_cast<long long>(qint64(kEvents) * kRounds));
        return 1;
    }
    return 0;
}
