// The composer's @-mention list per typed key: a 12-letter query typed after
// "@" over a workspace of 5000 indexed paths, 8 terminals and 250 other
// conversations. Timed per key: the candidate list alone, and the composer's
// whole reaction (candidates and popup refill). Goal: under 4 ms per key.
// No outside tool does this; the numbers stand alone.
// Run offscreen (QT_QPA_PLATFORM=offscreen).

#include "app/vorlexapp.h"
#include "benchtiming.h"
#include "core/chat/agentsessionservice.h"
#include "core/terminal/terminalsessionservice.h"
#include "core/workspace/workspaceservice.h"
#include "ui/chat/chatpage.h"
#include "ui/chat/mentionpopup.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

// Starts the app offscreen on a scratch home and a generated workspace, then times the mention
// list in two ways. Order matters: the tree is written before the workspace opens, and timing
// waits until the page's index holds at least as many paths as there are files. The first pass
// asks the page for candidates prefix by prefix; the second types the query into the prompt. The
// exit code depends on the setup and on the popup being open at the end, not on the 4 ms goal.
constexpr int kFiles = 5000;
constexpr int kTerminals = 8;
constexpr int kConversations = 250;
constexpr int kRounds = 20;
const QString kQuery = QStringLiteral("modulereader");

bool makeTree(const QString &root)
{
    // 50 folders of 100 files; a few names hold the query.
    for (int d = 0; d < 50; ++d) {
        const QString dir = QStringLiteral("%1/pkg%2/src").arg(root).arg(d);
        if (!QDir().mkpath(dir))
            return false;
        // Indices 0, 25, 50 and 75 get the matching name: 4 per folder, 200 in the tree. kFiles
        // has to stay a multiple of 50, or the division rounds down and fewer files are written
        // than main waits for.
        for (int f = 0; f < kFiles / 50; ++f) {
            const QString name = f % 25 == 0 ? QStringLiteral("ModuleReader%1.cpp").arg(f)
                                             : QStringLiteral("file%1.cpp").arg(f);
            QFile file(dir + QLatin1Char('/') + name);
            if (!file.open(QIODevice::WriteOnly))
                return false;
        }
    }
    return true;
}

// Handles events while it polls, so work that reports back through this thread's event loop can
// finish. `done` is tested before the clock, so a condition that already holds succeeds at once.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Sorts its own copy. An even count takes the upper of the two middle values: of 20 timings, index
// 10, the eleventh smallest. An empty list gives 0.
double medianMs(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir scratch;
    const QString home = scratch.path() + QStringLiteral("/home");
    QDir().mkpath(home);
    // Set before VorlexApp is constructed, so that paths derived from these variables lie under
    // the scratch folder and not in the user's home. scratch is declared before the app and is
    // therefore removed after it is destroyed.
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/.cache")).toUtf8());
    const QString root = scratch.path() + QStringLiteral("/ws");
    if (!makeTree(root)) {
        std::fprintf(stderr, "cannot prepare the workspace\n");
        return 1;
    }

    VorlexApp app(argc, argv);
    app.bootstrap();
    if (!app.workspaceService()->open(root).ok) {
        std::fprintf(stderr, "cannot open the workspace\n");
        return 1;
    }
    waitFor([&] { return !app.agentSessions()->isLoading(); }, 10000);
    for (int i = 0; i < kTerminals; ++i) {
        QString error;
        if (!app.terminalSessions()->create(&error)) {
            std::fprintf(stderr, "no terminal: %s\n", qPrintable(error));
            return 1;
        }
    }
    for (int i = 0; i < kConversations; ++i)
        app.agentSessions()->create(QStringLiteral("Conversation %1 about the module reader").arg(i));
    const QString own = app.agentSessions()->create(QStringLiteral("Mentions"));

    ChatPage page(app.uiServices(), own);
    page.resize(720, 640);
    page.show();
    if (!waitFor([&] { return page.mentionIndex().size() >= kFiles; }, 60000)) {
        std::fprintf(stderr, "the index holds %lld paths\n", static_cast<long long>(page.mentionIndex().size()));
        return 1;
    }

    // The candidate list for each prefix of the query.
    QList<double> listPerKey;
    for (int n = 0; n <= kQuery.size(); ++n) {
        const QString query = kQuery.left(n);
        // n = 0 is the bare "@", where the list must not be empty; for the 12 longer prefixes an
        // empty list is accepted. One best time is kept per prefix, so the "worst" printed later
        // is the slowest of 13 bests.
        listPerKey << BenchTiming::bestMs(kRounds, [&] { return !page.mentionCandidates(query).isEmpty() || n > 0; });
    }

    // The composer's reaction to each key: candidates and popup refill.
    auto *prompt = page.findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    auto *popup = page.findChild<MentionPopup *>(QStringLiteral("mentionPopup"));
    QList<double> keyPerKey;
    QList<double> openingKey;
    for (int round = 0; round < kRounds; ++round) {
        prompt->clear();
        prompt->setFocus();
        for (const QChar c : QStringLiteral("@") + kQuery) {
            QElapsedTimer t;
            t.start();
            // Slots connected directly to the prompt's signals run inside this call and are timed;
            // this loop handles no events between keys, so work queued for later is not. The 20
            // rounds give 20 times for "@" and 240 for the letters.
            prompt->insertPlainText(QString(c));
            (c == QLatin1Char('@') ? openingKey : keyPerKey) << t.nsecsElapsed() / 1e6;
        }
    }
    // Read after the last round, with the whole query typed. A popup that findChild did not find
    // counts as closed.
    const bool open = popup && popup->isOpen();
    const int matches = int(page.mentionCandidates(kQuery).size());

    std::printf("%d paths, %d terminals, %d conversations; query \"@%s\" typed key by key\n",
                int(page.mentionIndex().size()), kTerminals, kConversations, qPrintable(kQuery));
    std::printf("  mentionCandidates per key    median %6.3f ms  worst %6.3f ms\n", medianMs(listPerKey),
                *std::max_element(listPerKey.cbegin(), listPerKey.cend()));
    std::printf("  \"@\" to shown popup           median %6.3f ms  worst %6.3f ms\n", medianMs(openingKey),
                *std::max_element(openingKey.cbegin(), openingKey.cend()));
    std::printf("  key to refilled popup        median %6.3f ms  worst %6.3f ms  (goal: under 4 ms)\n",
                medianMs(keyPerKey), *std::max_element(keyPerKey.cbegin(), keyPerKey.cend()));
    std::printf("  rows for the whole query     %d, popup open: %s\n", matches, open ? "yes" : "no");
    app.terminalSessions()->closeAll();
    return open ? 0 : 1;
}
