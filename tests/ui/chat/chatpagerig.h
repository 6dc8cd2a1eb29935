#pragma once

// Helpers shared by the chat page tests that run a page of their own on a
// real application: a git repository with a local bare upstream, credits,
// pages shown offscreen, and a rig that sends prompts and ends turns as the
// model service would. The backend and the sign-in are the journeys' own
// (tests/support/chatjourney.h), which also run the whole window.

#include "app/vorlexapp.h"
#include "core/account/entitlementstore.h"
#include "core/account/sessionmanager.h"
#include "core/chat/agentsessionservice.h"
#include "core/settings/appsettings.h"
#include "core/tasks/taskmanager.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/chatjourney.h"
#include "tests/support/modelservice.h"
#include "tests/support/testfiles.h"
#include "ui/chat/chatpage.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace ChatRig {

using ChatJourney::app;
using ChatJourney::git;

// A repository with one pushed commit on main and an untracked file.
inline bool makeRepo(const QString &repo, const QString &upstream)
{
    if (!git(upstream, {"init", "-q", "--bare", "-b", "main"}) || !git(repo, {"init", "-q", "-b", "main"})
        || !git(repo, {"config", "user.email", "t@example.com"}) || !git(repo, {"config", "user.name", "T"}))
        return false;
    writeFile(QDir(repo).filePath("README.md"), "hello\n");
    if (!git(repo, {"add", "README.md"}) || !git(repo, {"commit", "-q", "-m", "first"})
        || !git(repo, {"remote", "add", "origin", upstream}) || !git(repo, {"push", "-q", "-u", "origin", "main"}))
        return false;
    writeFile(QDir(repo).filePath("notes.txt"), "untracked\n");
    return true;
}

inline StubHttpResponse json(int status, const QByteArray &body)
{
    return StubHttpResponse::json(status, body);
}

inline QByteArray entitlements(const QByteArray &plan, double included, double remaining)
{
    return QByteArray(R"({"plan_code":")") + plan + R"(","plan_title":"Pro","included_credits":)"
           + QByteArray::number(included) + R"(,"remaining_credits":)" + QByteArray::number(remaining) + "}";
}

// Points the application at the stand-in backend and opens the workspace.
inline bool startBackend(ModelServiceTest::ModelService &service, const QString &workspace)
{
    return ChatJourney::openOnService(service, workspace);
}

using ChatJourney::signIn;

inline bool setCredits(ModelServiceTest::ModelService &service, const QByteArray &plan, double included,
                       double remaining, int tone)
{
    service.server.setResponse("GET", QStringLiteral("/api/v1/me/entitlements"),
                               json(200, entitlements(plan, included, remaining)));
    app()->entitlements()->refresh(true);
    return QTest::qWaitFor([tone] { return int(app()->entitlements()->tone()) == tone; }, 10000);
}

inline std::unique_ptr<ChatPage> newPage(const QString &conversationId, int width = 640)
{
    auto page = std::make_unique<ChatPage>(app()->uiServices(), conversationId);
    page->resize(width, 720);
    page->show();
    if (!QTest::qWaitForWindowExposed(page.get()))
        return nullptr;
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return page;
}

inline QPlainTextEdit *prompt(ChatPage *page)
{
    return page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
}

// Sends a typed prompt as a cloud turn; the task id once the stand-in was asked.
inline QString sendCloudPrompt(ModelServiceTest::ModelService &service, ChatPage *page, const QString &text)
{
    const int streams = int(service.opened.size());
    QPlainTextEdit *edit = prompt(page);
    edit->setFocus();
    QTest::keyClicks(edit, text);
    auto *send = page->findChild<QPushButton *>(QStringLiteral("chatSendButton"));
    if (!send->isEnabled())
        return {};
    QTest::mouseClick(send, Qt::LeftButton);
    if (!QTest::qWaitFor([page] { return !page->sendPending(); }, 10000) || !page->isBusy())
        return {};
    if (!QTest::qWaitFor([&] { return int(service.opened.size()) == streams + 1; }, 10000))
        return {};
    return page->activeTaskId();
}

inline bool endCloudTurn(ModelServiceTest::ModelService &service, int stream, const QString &taskId)
{
    using namespace ModelServiceTest;
    if (!service.send(stream, frame(text(QStringLiteral("Done."))) + frame(turnEnded(10, 2))))
        return false;
    service.finish(stream);
    return QTest::qWaitFor(
        [&] { return app()->taskManager()->getTask(taskId).task.status == TaskStatus::Completed; }, 10000);
}

inline void publish(const QString &type, const QString &taskId, const QJsonObject &payload)
{
    app()->eventBus()->publish(type, taskId, payload);
    QCoreApplication::processEvents();
}

class Rig {
public:
    // Opens `root` (a canonical folder) as the workspace and signs in.
    void start(const QString &root)
    {
        m_root = root;
        m_service = std::make_unique<ModelServiceTest::ModelService>();
        QVERIFY(ChatJourney::openOnService(*m_service, root));
        QVERIFY(ChatJourney::signInWithCredits());
    }

    void signIn() { QVERIFY(ChatJourney::signIn()); }

    void stop()
    {
        app()->agentSessions()->cancelAllRunning();
        m_service.reset();
    }

    [[nodiscard]] std::unique_ptr<ChatPage> newPage(const QString &conversationId, int width = 640) const
    {
        auto page = std::make_unique<ChatPage>(app()->uiServices(), conversationId);
        page->resize(width, 720);
        page->show();
        if (!QTest::qWaitForWindowExposed(page.get()))
            return nullptr;
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        return page;
    }

    [[nodiscard]] int streams() const { return int(m_service->opened.size()); }

    // Types and sends a prompt; returns the new task id once the model
    // service is asked, empty when the page started no turn.
    QString send(ChatPage *page, const QString &text)
    {
        const int before = streams();
        auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
        prompt->setFocus();
        QTest::keyClicks(prompt, text);
        QTest::keyClick(prompt, Qt::Key_Return);
        if (!QTest::qWaitFor([page] { return !page->sendPending(); }, 10000) || !page->isBusy())
            return {};
        const QString task = page->activeTaskId();
        bool asked = false;
        [&] {
            QTRY_COMPARE_WITH_TIMEOUT(streams(), before + 1, 10000);
            asked = true;
        }();
        return asked ? task : QString();
    }

    // Waits for the model service to be asked for the page's running turn.
    bool waitForStream(int stream)
    {
        bool ok = false;
        [&] {
            QTRY_VERIFY_WITH_TIMEOUT(streams() >= stream, 10000);
            ok = true;
        }();
        return ok;
    }

    void endTurn(int stream, const QString &taskId)
    {
        using namespace ModelServiceTest;
        QVERIFY(m_service->send(stream, frame(text(QStringLiteral("Done."))) + frame(turnEnded(10, 2))));
        m_service->finish(stream);
        QTRY_COMPARE_WITH_TIMEOUT(app()->taskManager()->getTask(taskId).task.status, TaskStatus::Completed, 10000);
    }

    [[nodiscard]] QString promptOf(const QString &taskId) const
    {
        return app()->taskManager()->getTask(taskId).task.input.value(QStringLiteral("prompt")).toString();
    }

    [[nodiscard]] QString ws(const QString &relative) const { return m_root + QLatin1Char('/') + relative; }

    std::unique_ptr<ModelServiceTest::ModelService> m_service;
    QString m_root;
};

} // namespace ChatRig
