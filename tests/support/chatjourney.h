#pragma once

// Chat journeys through the whole pipeline: the application object and its
// real main window (offscreen) on the test's temp home, a real git
// repository as the workspace, and the suite's Connect model service playing
// the model. A test scripts the service's side of each turn (text, exec
// requests, the end) and drives the window as a user would: typing, Send,
// the approval card, the review strip, the checkpoint of a message, the
// follow-up queue. Everything between (provider, engine, tools, bus, page,
// transcript) is the product's own.

#include "app/vorlexapp.h"
#include "core/account/entitlementstore.h"
#include "core/account/sessionmanager.h"
#include "core/chat/agentsessionservice.h"
#include "core/permissions/permissionengine.h"
#include "core/protocol/connectframing.h"
#include "core/protocol/protowire.h"
#include "core/settings/appsettings.h"
#include "core/tasks/taskmanager.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/modalanswer.h"
#include "tests/support/modelservice.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"
#include "tests/support/testshots.h"
#include "ui/chat/chatpage.h"
#include "ui/editor/editorarea.h"
#include "ui/theme/thememanager.h"
#include "ui/transcript/chattranscriptview.h"
#include "ui/window/mainwindow.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <memory>

namespace ChatJourney {

// --- what the model service sends ---

inline QByteArray shellArgs(const QString &command, const QString &description = QString())
{
    QByteArray args = ProtoWire::encodeString(1, command);
    if (!description.isEmpty())
        args += ProtoWire::encodeString(15, description);
    return args;
}

// The same command again, asking for the card the automatic review offered.
inline QByteArray shellApprovalArgs(const QString &command, const QString &blockReason,
                                    const QString &description = QString())
{
    return shellArgs(command, description) + ProtoWire::encodeBool(16, true) + ProtoWire::encodeString(17, blockReason);
}

inline QByteArray writeArgs(const QString &path, const QString &contents)
{
    return ProtoWire::encodeString(1, path) + ProtoWire::encodeString(2, contents);
}

inline QByteArray strReplaceArgs(const QString &path, const QString &oldText, const QString &newText)
{
    return ProtoWire::encodeString(1, path)
           + ProtoWire::encodeMessage(2, ProtoWire::encodeString(1, oldText) + ProtoWire::encodeString(2, newText));
}

// An MCP exec request: each argument travels as text, objects as JSON.
inline QByteArray mcpExec(qint64 id, const QString &callId, const QString &name, const QString &ns,
                          const QJsonObject &arguments)
{
    using namespace ProtoWire;
    QByteArray mcp = encodeString(1, name);
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        QString value;
        if (it.value().isObject())
            value = QString::fromUtf8(QJsonDocument(it.value().toObject()).toJson(QJsonDocument::Compact));
        else if (it.value().isArray())
            value = QString::fromUtf8(QJsonDocument(it.value().toArray()).toJson(QJsonDocument::Compact));
        else if (it.value().isBool())
            value = it.value().toBool() ? QStringLiteral("true") : QStringLiteral("false");
        else if (it.value().isDouble())
            value = QString::number(it.value().toInteger());
        else
            value = it.value().toString();
        mcp += encodeMessage(2, encodeString(1, it.key()) + encodeString(2, value));
    }
    if (!ns.isEmpty())
        mcp += encodeString(4, ns);
    return ModelServiceTest::exec(id, 11, mcp, callId);
}

// A call of one of the system's cold tools as the model makes it: through
// CallDynamicTool, in the "rivode" namespace.
inline QByteArray dynamicCall(qint64 id, const QString &callId, const QString &tool, const QJsonObject &arguments)
{
    return mcpExec(id, callId, QStringLiteral("CallDynamicTool"), QStringLiteral("vorlex-local"),
                   {{QStringLiteral("namespace"), QStringLiteral("rivode")},
                    {QStringLiteral("toolName"), tool},
                    {QStringLiteral("arguments"), arguments}});
}

// A Connect end of stream carrying an error.
inline QByteArray failedEnd(const QByteArray &code, const QByteArray &message)
{
    return ConnectFraming::encode(QByteArray(R"({"error":{"code":")") + code + R"(","message":")" + message + "\"}}",
                                  true);
}

// --- the window ---

inline VorlexApp *app()
{
    return VorlexApp::instance();
}

inline bool git(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("git"), args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The stand-in backend: the service listening with the account's answers,
// the application pointed at it and `root` opened as the workspace, its
// conversations loaded.
inline bool openOnService(ModelServiceTest::ModelService &service, const QString &root)
{
    if (!service.listen())
        return false;
    service.server.setResponse("GET", QStringLiteral("/api/v1/auth/me"),
                               StubHttpResponse::json(200, R"({"id":7,"email":"u@example.com"})"));
    service.server.setResponse("POST", QStringLiteral("/api/v1/auth/logout"), StubHttpResponse::json(204, ""));
    service.server.setResponse(
        "GET", QStringLiteral("/api/v1/me/entitlements"),
        StubHttpResponse::json(200,
                               R"({"plan_code":"pro","plan_title":"Pro","included_credits":100,"remaining_credits":100})"));
    service.server.setResponse("GET", QStringLiteral("/api/v1/models"), StubHttpResponse::json(200, "[]"));
    AppSettings *settings = app()->settings();
    settings->setCustomApiBaseUrlEnabled(true);
    settings->setApiBaseUrl(service.baseUrl());
    QSignalSpy loaded(app()->agentSessions(), &AgentSessionService::sessionsLoadFinished);
    if (!app()->workspaceService()->open(root).ok)
        return false;
    return QTest::qWaitFor([&] { return !loaded.isEmpty() && !app()->agentSessions()->isLoading(); }, 10000);
}

// Signed in as the stand-in's user. A sign-out clears the stored session
// off the GUI thread, after the manager already says signed out: a session
// written here before that clear ran was cleared under it, so the clear is
// waited for (the user's name goes last).
inline bool signIn()
{
    AppSettings *settings = app()->settings();
    if (!QTest::qWaitFor(
            [settings] {
                return app()->sessionManager()->isLoggedIn()
                       || (settings->userId() <= 0 && settings->userEmail().isEmpty()
                           && settings->userFullName().isEmpty());
            },
            10000))
        return false;
    if (!settings->setSession(QStringLiteral("tok-1"), QString(), 7, QStringLiteral("u@example.com"),
                              QStringLiteral("U")))
        return false;
    app()->sessionManager()->restoreSession();
    return QTest::qWaitFor([] { return app()->sessionManager()->isLoggedIn(); }, 10000);
}

// Signed in with the credits known, so a prompt may be sent.
inline bool signInWithCredits()
{
    if (!signIn())
        return false;
    app()->entitlements()->refresh(true);
    return QTest::qWaitFor([] { return int(app()->entitlements()->tone()) == int(EntitlementsInfo::Ok); }, 10000);
}

class Journey {
public:
    // The repository, the service, sign-in and the window; the caller
    // QVERIFYs `ok()` after it.
    void start(int width = 1200, int height = 800)
    {
        m_ok = false;
        m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/journeyXXXXXX"));
        m_root = QDir(m_dir->path()).canonicalPath() + QStringLiteral("/repo");
        QVERIFY(QDir().mkpath(m_root));
        QVERIFY(git(m_root, {"init", "-q", "-b", "main"}));
        QVERIFY(git(m_root, {"config", "user.email", "t@example.com"}));
        QVERIFY(git(m_root, {"config", "user.name", "T"}));
        writeFile(ws("README.md"), "hello\n");
        QVERIFY(git(m_root, {"add", "README.md"}));
        QVERIFY(git(m_root, {"commit", "-q", "-m", "first"}));

        service = std::make_unique<ModelServiceTest::ModelService>();
        QVERIFY(openOnService(*service, m_root));
        QVERIFY(signInWithCredits());

        // The language's catalogue is loaded as the program loads it at start.
        app()->localeManager()->applyCurrentLanguage();
        app()->themeManager()->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
        window = std::make_unique<MainWindow>(app()->uiServices());
        window->resize(width, height);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        editor = window->findChild<EditorArea *>();
        QVERIFY(editor);
        m_ok = true;
    }

    void stop()
    {
        app()->agentSessions()->cancelAllRunning();
        window.reset();
        service.reset();
    }

    // Each journey test starts from asking mode with reads allowed and writes applied
    // at once, as a user's first chat does.
    static void prepareTest()
    {
        AppSettings *settings = app()->settings();
        settings->setAgentPermissionMode(QStringLiteral("ask"));
        settings->setAgentAutoApplyWrites(true);
        app()->permissionEngine()->grant(QStringLiteral("fs.read"), QStringLiteral("session"));
    }
    // Ends the turns a test left running; false when one does not end.
    [[nodiscard]] static bool endTurns()
    {
        app()->agentSessions()->cancelAllRunning();
        return QTest::qWaitFor([] { return app()->agentSessions()->runningCount() == 0; }, 10000);
    }

    [[nodiscard]] bool ok() const { return m_ok; }
    [[nodiscard]] QString root() const { return m_root; }
    [[nodiscard]] QString ws(const QString &relative) const { return m_root + QLatin1Char('/') + relative; }

    // A new conversation opened in the window's chat tab.
    ChatPage *openChat(const QString &title)
    {
        const QString id = app()->agentSessions()->create(title);
        if (id.isEmpty() || editor->openAgent(id).isEmpty())
            return nullptr;
        ChatPage *page = editor->agentPage(id);
        if (!page || !QTest::qWaitFor([page] { return page->isVisible(); }, 10000))
            return nullptr;
        QCoreApplication::processEvents();
        return page;
    }

    [[nodiscard]] int streams() const { return int(service->opened.size()); }

    static void type(ChatPage *page, const QString &text)
    {
        auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
        prompt->setFocus();
        // Key events carry any text; Qt Test's own clicks know ASCII alone.
        for (const QChar ch : text) {
            if (ch.unicode() < 0x80) {
                QTest::keyClick(prompt, char(ch.unicode()));
                continue;
            }
            QTest::sendKeyEvent(QTest::Press, prompt, Qt::Key_unknown, QString(ch), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, prompt, Qt::Key_unknown, QString(ch), Qt::NoModifier);
        }
    }

    // Types a prompt and clicks Send; the turn's task id once the model
    // service was asked, empty when no turn started.
    QString send(ChatPage *page, const QString &text)
    {
        const int before = streams();
        type(page, text);
        auto *button = page->findChild<QPushButton *>(QStringLiteral("chatSendButton"));
        if (!button || !button->isEnabled())
            return {};
        QTest::mouseClick(button, Qt::LeftButton);
        if (!QTest::qWaitFor([page] { return !page->sendPending() && page->isBusy(); }, 10000))
            return {};
        const QString task = page->activeTaskId();
        if (!QTest::qWaitFor([&] { return streams() > before; }, 10000))
            return {};
        return task;
    }

    // Types a follow-up into a busy page and presses Return: it waits in the queue.
    static void queue(ChatPage *page, const QString &text)
    {
        type(page, text);
        QTest::keyClick(page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt")), Qt::Key_Return);
    }

    bool feed(int stream, const QList<QByteArray> &messages)
    {
        QByteArray bytes;
        for (const QByteArray &m : messages)
            bytes += ModelServiceTest::frame(m);
        return service->send(stream, bytes);
    }

    [[nodiscard]] int execResults() const { return int(service->appendsOf(QStringLiteral("exec")).size()); }

    // Waits until the client answered `count` exec requests in all.
    bool waitExecResults(int count, int timeoutMs = 20000)
    {
        return QTest::qWaitFor([&] { return execResults() >= count; }, timeoutMs);
    }

    // Ends the turn as the model would: a last text and the usage.
    bool endTurn(ChatPage *page, int stream, const QString &text = QStringLiteral("Done."))
    {
        using namespace ModelServiceTest;
        if (!feed(stream, {ModelServiceTest::text(text), turnEnded(10, 2)}))
            return false;
        service->finish(stream);
        return QTest::qWaitFor([page] { return !page->isBusy(); }, 20000);
    }

    // The approval card's buttons: "primaryButton" allows, "ghostButton" denies.
    static QPushButton *cardButton(ChatPage *page, const char *name)
    {
        QWidget *card = page->findChild<QWidget *>(QStringLiteral("permissionCard"));
        return card ? card->findChild<QPushButton *>(QLatin1String(name)) : nullptr;
    }
    static bool cardShown(ChatPage *page)
    {
        QWidget *card = page->findChild<QWidget *>(QStringLiteral("permissionCard"));
        return card && card->isVisible() && !page->activeAskId().isEmpty();
    }
    static QString cardText(ChatPage *page)
    {
        auto *title = page->findChild<QLabel *>(QStringLiteral("permissionCardTitle"));
        return title ? title->text() : QString();
    }
    static bool approve(ChatPage *page)
    {
        if (!QTest::qWaitFor([page] { return cardShown(page); }, 20000))
            return false;
        QTest::mouseClick(cardButton(page, "primaryButton"), Qt::LeftButton);
        return QTest::qWaitFor([page] { return page->activeAskId().isEmpty(); }, 10000);
    }
    static bool reject(ChatPage *page)
    {
        if (!QTest::qWaitFor([page] { return cardShown(page); }, 20000))
            return false;
        QTest::mouseClick(cardButton(page, "ghostButton"), Qt::LeftButton);
        return QTest::qWaitFor([page] { return page->activeAskId().isEmpty(); }, 10000);
    }

    // The review strip's Keep All and Undo All; Undo All asks first.
    static bool keepAll(ChatPage *page)
    {
        auto *button = page->findChild<QPushButton *>(QStringLiteral("chatReviewKeepAll"));
        if (!button || !QTest::qWaitFor([button] { return button->isVisible(); }, 10000))
            return false;
        QTest::mouseClick(button, Qt::LeftButton);
        return true;
    }
    static QStringList undoAll(ChatPage *page)
    {
        auto *button = page->findChild<QPushButton *>(QStringLiteral("chatReviewUndoAll"));
        if (!button || !QTest::qWaitFor([button] { return button->isVisible(); }, 10000))
            return {};
        ModalAnswer yes([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); });
        QTest::mouseClick(button, Qt::LeftButton);
        return yes.texts();
    }
    static bool reviewShown(ChatPage *page)
    {
        QWidget *strip = page->findChild<QWidget *>(QStringLiteral("chatReviewStrip"));
        return strip && strip->isVisible();
    }

    // Restores the files to their state before the user message of `taskId`
    // by its bubble's restore button, answering the question with Yes.
    static QStringList restoreBefore(ChatPage *page, const QString &taskId)
    {
        auto *view = transcript(page);
        for (int i = 0; i < view->itemCount(); ++i) {
            const ChatTranscriptView::Item &item = view->itemAt(i);
            if (item.kind != ChatTranscriptView::User || item.taskId != taskId)
                continue;
            view->ensureWidgetVisible(item.holder);
            QCoreApplication::processEvents();
            auto *button = item.content ? item.content->findChild<QToolButton *>(QStringLiteral("chatRestoreCheckpoint"))
                                        : nullptr;
            if (!button)
                return {};
            ModalAnswer yes([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); });
            button->click();
            if (!QTest::qWaitFor([page] { return !page->restoreRunning(); }, 10000))
                return {};
            return yes.texts();
        }
        return {};
    }

    static ChatTranscriptView *transcript(ChatPage *page) { return page->findChild<ChatTranscriptView *>(); }

    // The row of a tool call, or -1.
    static int rowOfCall(ChatPage *page, const QString &callId)
    {
        auto *view = transcript(page);
        for (int i = 0; i < view->itemCount(); ++i) {
            if (view->toolCallIdAt(i) == callId)
                return i;
        }
        return -1;
    }

    // The texts of the rows of one kind, in order.
    static QStringList textsOf(ChatPage *page, ChatTranscriptView::Kind kind)
    {
        QStringList out;
        auto *view = transcript(page);
        for (int i = 0; i < view->itemCount(); ++i) {
            if (view->itemAt(i).kind == kind)
                out << view->textAt(i);
        }
        return out;
    }

    // A picture of the window as it is now, in the theme applied.
    bool shot(const QString &name, ThemeManager::ResolvedTheme theme = ThemeManager::ResolvedTheme::Light,
              const QString &area = QStringLiteral("journeys"))
    {
        // Restyling every widget takes seconds once many pages are open; a
        // theme already on is left as it is, as a user would see it.
        const bool restyle = app()->themeManager()->resolvedTheme() != theme || qApp->styleSheet().isEmpty();
        if (restyle)
            app()->themeManager()->applyResolvedTheme(theme);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        // A row still fading in would come out pale: its fade runs out first.
        const auto fading = [this] {
            const auto animations = window->findChildren<QPropertyAnimation *>();
            return std::any_of(animations.cbegin(), animations.cend(), [](const QPropertyAnimation *a) {
                return a->state() == QAbstractAnimation::Running
                    && qobject_cast<QGraphicsOpacityEffect *>(a->targetObject());
            });
        };
        (void)QTest::qWaitFor([&] { return !fading(); }, 10000);
        const bool saved = TestShots::save(window.get(), area, name);
        if (theme != ThemeManager::ResolvedTheme::Light) {
            app()->themeManager()->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
            QCoreApplication::processEvents();
        }
        return saved;
    }

    // The window in Persian, right to left, or in English; pages opened
    // afterwards are built in that language.
    static void usePersian(bool persian)
    {
        QApplication::setLayoutDirection(persian ? Qt::RightToLeft : Qt::LeftToRight);
        app()->settings()->setLanguage(persian ? QStringLiteral("fa_IR") : QStringLiteral("en"));
        QCoreApplication::processEvents();
    }

    // The window `width` pixels wide, once it is.
    bool resizeTo(int width, int height = 800)
    {
        window->resize(width, height);
        return QTest::qWaitFor([&] { return window->width() == width && window->height() == height; }, 10000);
    }

    std::unique_ptr<ModelServiceTest::ModelService> service;
    std::unique_ptr<MainWindow> window;
    EditorArea *editor = nullptr;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
    bool m_ok = false;
};

} // namespace ChatJourney
