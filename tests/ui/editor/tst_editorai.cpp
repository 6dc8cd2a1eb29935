/*
 * Drives an editor page against a local HTTP stub and checks which completion and rewrite requests
 * leave it and what the answers do to the text. A fixture is built for each test in a fixed order:
 * settings and token first, then the session that reads the token, then the page that borrows the
 * session and the language-server manager. Tests type, call requestCompletion or go through
 * submit, and read the outcome from the ghost text, the document, the status label or the requests
 * the stub recorded. A document opened in the language-server manager is the sign that the page
 * fell back from the backend. The tests of InlineAi's static functions work on plain strings and
 * open no page.
 */
#include "core/account/apiclient.h"
#include "core/account/sessionmanager.h"
#include "core/lsp/lspmanager.h"
#include "core/account/apireply.h"
#include "tests/settings/slowsecret.h"
#include "tests/support/guiticker.h"
#include "tests/support/processmemory.h"
#include "tests/support/redirectrig.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/editor/editorrig.h"
#include "ui/editor/codeeditorview.h"
#include "ui/editor/inlineai.h"
#include "ui/theme/localemanager.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTimer>

// Ghost text and the inline edit against a stand-in backend on loopback.

namespace {

// Group name handed to TestShots::save with each picture this class takes.
const QString kShots = QStringLiteral("editor");
// The stub's answers are registered under this exact path, so a request that reached the stub by
// another path would not get them.
const QString kRoute = QStringLiteral("/api/v1/ai/chat/completions");

// Builds the smallest answer the page accepts: the content sits at choices[0].message.content, the
// first place InlineAi::replyText looks. Going through QJsonDocument escapes quotes and line
// feeds, so callers can pass code as it is.
QByteArray answer(const QString &content)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("choices"),
                                      QJsonArray{QJsonObject{{QStringLiteral("message"),
                                                              QJsonObject{{QStringLiteral("content"), content}}}}}}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

// Qt Test runs init before and cleanup after each test function and each data row, so no page,
// server or session carries over from one row to the next. A slot ending in _data only fills the
// table for the slot of the same name.
class TestEditorAi : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void cleanReply_data();
    void cleanReply();
    void replyText_data();
    void replyText();
    void errorText_data();
    void errorText();
    void cutGhost_data();
    void cutGhost();

    void ghostRequestOnTheWire_data();
    void ghostRequestOnTheWire();
    void ghostHeldUntilAbortFallsBack();
    void newerGhostDropsOlder();
    void ghostBelongsToItsPlace_data();
    void ghostBelongsToItsPlace();
    void whatIsRequested_data();
    void whatIsRequested();
    void periodAsksAtOnce();
    void inlineEdit_data();
    void inlineEdit();
    void inlineEditFollowsLaterEdits_data();
    void inlineEditFollowsLaterEdits();
    void escapeDuringEdit();
    void inlineStatusFollowsALanguageSwitch_data();
    void inlineStatusFollowsALanguageSwitch();
    void untrustedBaseUrlSendsNothing();
    void redirectRefused_data();
    void redirectRefused();
    void signedOut();
    void requestWaitsForTheSessionsRead_data();
    void requestWaitsForTheSessionsRead();
    void answerIsBounded_data();
    void answerIsBounded();
    void ghostMakesRoomMidLine_data();
    void ghostMakesRoomMidLine();
    void shots();

private:
    // Opens the text as a file with the cursor at its very end. The name matters where the suffix
    // or folder decides what is requested.
    void openText(const QByteArray &text, const QString &name = QStringLiteral("a.cpp"));
    // Counts the network replies that still exist below the page. It includes finished ones not
    // yet deleted, which is why tests wait for 0 instead of checking once after an answer.
    [[nodiscard]] int repliesInFlight() const;
    // Looks the label up by object name on each call. The pointer belongs to the page and is gone
    // once m_page is reset.
    [[nodiscard]] QLabel *inlineStatus() const
    {
        return m_page->findChild<QLabel *>(QStringLiteral("inlineEditStatus"));
    }
    // Goes through the keyboard path a user takes: opens the bar, fills in the instruction and
    // presses Return. It returns without waiting for an answer.
    void submit(const QString &instruction);

    // Members are destroyed from the bottom up, so the page goes before the manager and session it
    // points to, and the rig that owns the settings goes last. Keep a new member below whatever it
    // depends on.
    std::unique_ptr<EditorRig> m_rig;
    std::unique_ptr<StubHttpServer> m_server;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<SessionManager> m_session;
    std::unique_ptr<LspManager> m_lsp;
    std::unique_ptr<FileEditorWidget> m_page;
};

// Order matters here: the URL, token and model are in the settings before the client and session
// are built on them.
void TestEditorAi::init()
{
    m_rig = std::make_unique<EditorRig>();
    m_server = std::make_unique<StubHttpServer>();
    // Must come before baseUrl is read, since the port is known only once the server listens.
    QVERIFY(m_server->listen());
    m_rig->settings->setCustomApiBaseUrlEnabled(true);
    m_rig->settings->setApiBaseUrl(m_server->baseUrl());
    QVERIFY(m_rig->settings->setAccessToken(QStringLiteral("tok-e")));
    m_rig->settings->setAiModel(QStringLiteral("model-x"));
    m_api = std::make_unique<ApiClient>(m_rig->settings.get());
    m_session = std::make_unique<SessionManager>(m_rig->settings.get(), m_api.get());
    // The token is read asynchronously. Waiting here puts it in the session's memory, so tests can
    // expect a request in flight as soon as requestCompletion returns.
    QTRY_VERIFY_WITH_TIMEOUT(m_session->sessionLoaded(), 10000);
    // No server runs: a language-server fallback shows as the page's text
    // handed to the manager, which opens the document.
    m_lsp = std::make_unique<LspManager>(m_rig->workspace.get());
}

void TestEditorAi::cleanup()
{
    // The page goes first because it holds plain pointers to the session and the language-server
    // manager. The order of the rest likewise removes users before what they use, with the rig
    // last.
    m_page.reset();
    m_lsp.reset();
    m_server.reset();
    m_session.reset();
    m_api.reset();
    // Needs the rig's settings, so it runs before the rig is reset. It keeps a stored token from
    // reaching the next test.
    QVERIFY(m_rig->settings->clearAccessToken());
    m_rig.reset();
}

// A failed check in here returns from this helper only; the calling test goes on and would then
// meet a null or unexposed page.
void TestEditorAi::openText(const QByteArray &text, const QString &name)
{
    // The services are a copy with two entries replaced, so the page uses this fixture's manager
    // and session while the rig's own set stays as it was.
    UiServices s = m_rig->services();
    s.lsp = m_lsp.get();
    s.session = m_session.get();
    m_page = m_rig->open(m_rig->put(name, text), s);
    QVERIFY(m_page);
    m_page->show();
    // Key events and focus in the tests need a window that is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
    // With the cursor at the end, the whole text is prefix and the suffix is empty, unless a test
    // moves the cursor afterwards.
    QTextCursor end(m_page->view()->document());
    end.movePosition(QTextCursor::End);
    m_page->view()->setTextCursor(end);
}

int TestEditorAi::repliesInFlight() const
{
    int n = 0;
    // QNetworkAccessManager makes itself the parent of the replies it creates, so they can be
    // counted as its children without any hook in the page.
    for (QNetworkAccessManager *nam : m_page->findChildren<QNetworkAccessManager *>())
        n += int(nam->findChildren<QNetworkReply *>().size());
    return n;
}

// As in openText, a failed wait returns from this helper only, and the caller carries on.
void TestEditorAi::submit(const QString &instruction)
{
    QTest::keyClick(m_page->view(), Qt::Key_K, Qt::ControlModifier);
    auto *field = m_page->findChild<QLineEdit *>(QStringLiteral("inlineEditInstruction"));
    // The bar takes focus through the event loop. Waiting for it shows that the shortcut worked
    // before anything is put in the field.
    QTRY_VERIFY_WITH_TIMEOUT(field->hasFocus(), 10000);
    field->setText(instruction);
    QTest::keyClick(field, Qt::Key_Return);
}

// The fence is stripped only where the reply starts with it; one further down is part of the code
// and stays. A reply that is nothing but a fence becomes empty, which callers treat as no answer.
void TestEditorAi::cleanReply_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("fenced with a language tag") << "```cpp\nint x = 1;\n```" << "int x = 1;";
    QTest::newRow("fence without a tag") << "```\nx\n```" << "x";
    QTest::newRow("surrounding space") << "  \n y \n" << "y";
    QTest::newRow("fence kept inside") << "a\n```\nb" << "a\n```\nb";
    QTest::newRow("only a fence") << "```" << "";
}

void TestEditorAi::cleanReply()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(InlineAi::cleanReply(in), out);
}

// Pins the order of lookup: message.content wins if it is a non-empty string, otherwise the
// choice's own text is used. A body of any other shape gives an empty string, not an error.
void TestEditorAi::replyText_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    QTest::newRow("message content") << QByteArray(R"({"choices":[{"message":{"content":"c"},"text":"t"}]})") << "c";
    QTest::newRow("empty content uses text") << QByteArray(R"({"choices":[{"message":{"content":""},"text":"t"}]})")
                                             << "t";
    QTest::newRow("content not a string") << QByteArray(R"({"choices":[{"message":{"content":5},"text":"t"}]})")
                                          << "t";
    QTest::newRow("not json") << QByteArray("<html>oops</html>") << "";
    // An object with the key "0" must not pass for an array with one element.
    QTest::newRow("choices not an array") << QByteArray(R"({"choices":{"0":{"text":"t"}}})") << "";
    QTest::newRow("json array at the top") << QByteArray(R"([{"choices":[]}])") << "";
}

void TestEditorAi::replyText()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    QCOMPARE(InlineAi::replyText(body), text);
}

// Pins the order for failures: detail.message, then the top-level message, then the caller's
// fallback. In the second row detail is a plain string, so it has no message to offer and "m" is
// taken.
void TestEditorAi::errorText_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    QTest::newRow("detail message") << QByteArray(R"({"detail":{"message":"quota"},"message":"m"})") << "quota";
    QTest::newRow("top-level message") << QByteArray(R"({"detail":"plain","message":"m"})") << "m";
    QTest::newRow("not json uses the reply's error") << QByteArray("Bad things") << "fallback";
    QTest::newRow("nothing at all") << QByteArray() << "fallback";
}

void TestEditorAi::errorText()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QCOMPARE(InlineAi::errorText(body, QStringLiteral("fallback")), error);
    // With the fallback empty as well, a fixed text is returned, so the user never gets a blank
    // error. Only the rows that reach the fallback can show this.
    if (error == QLatin1String("fallback"))
        QCOMPARE(InlineAi::errorText(body, QString()), QStringLiteral("request failed"));
}

// The length kept depends on where the first line feed is: 400 characters if it comes early (index
// 0 or 3 here), 240 if it comes late (index 8) or not at all. The rows do not settle where between
// 3 and 8 the limit lies.
void TestEditorAi::cutGhost_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("length");
    // 601 characters go in and 400 come out, with the line feed counted among them.
    QTest::newRow("line feed first keeps 400") << ("\n" + QString(600, QLatin1Char('x'))) << 400;
    QTest::newRow("line feed at index 3 keeps 400") << ("abc\n" + QString(600, QLatin1Char('x'))) << 400;
    QTest::newRow("line feed at index 8 keeps 240") << ("abcdefgh\n" + QString(600, QLatin1Char('x'))) << 240;
    QTest::newRow("one line keeps 240") << QString(600, QLatin1Char('x')) << 240;
    QTest::newRow("short stays") << QStringLiteral("ab") << 2;
}

void TestEditorAi::cutGhost()
{
    QFETCH(QString, text);
    QFETCH(int, length);
    QCOMPARE(InlineAi::cutGhost(text).size(), length);
}

// The text column holds the document before the test types a "t", while the prefix column holds it
// after, hence "re" against "ret".
void TestEditorAi::ghostRequestOnTheWire_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("cursor"); // -1 = end
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("ghost");
    QTest::newRow("at the end, no suffix") << QByteArray("int x = 1;\nre") << -1 << "int x = 1;\nret" << ""
                                           << "urn x;" << "urn x;";
    // Position 4 in "a\nre\nz;" is just behind the "e". After the "t" is typed the prefix is
    // "a\nret" and the suffix keeps its leading line feed. The fenced reply also shows that ghost
    // text passes through cleanReply.
    QTest::newRow("in the middle with a suffix") << QByteArray("a\nre\nz;") << 4 << "a\nret" << "\nz;"
                                                 << "```cpp\nurn 0;\n```" << "urn 0;";
    // The document is 3000 + 4 = 3004 characters long after typing. The last 1800 are kept: the 4
    // of "\nret" and 1796 of the "p"s, so the cut falls at the far end and never next to the
    // cursor.
    QTest::newRow("long prefix cut to 1800") << (QByteArray(3000, 'p') + "\nre") << -1
                                             << (QString(1796, QLatin1Char('p')) + "\nret") << "" << "x" << "x";
}

// Follows one suggestion all the way: a key press, the exact request, the ghost shown, and Tab
// turning it into document text.
void TestEditorAi::ghostRequestOnTheWire()
{
    QFETCH(QByteArray, text);
    QFETCH(int, cursor);
    QFETCH(QString, prefix);
    QFETCH(QString, suffix);
    QFETCH(QString, reply);
    QFETCH(QString, ghost);
    m_server->setResponse("POST", kRoute, StubHttpResponse::json(200, answer(reply)));
    openText(text);
    if (cursor >= 0) {
        QTextCursor c(m_page->view()->document());
        c.setPosition(cursor);
        m_page->view()->setTextCursor(c);
    }
    // The request must come from typing itself, after the page's own delay, so requestCompletion
    // is not called here.
    QTest::keyClicks(m_page->view(), QStringLiteral("t"));
    QTRY_COMPARE_WITH_TIMEOUT(m_page->view()->ghostText(), ghost, 10000);
    // One key press makes one request. It is checked after the ghost has shown, when the request
    // has already been answered.
    QCOMPARE(m_server->requestCount(), 1);
    const StubHttpRequest r = m_server->requests().first();
    QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-e"));
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    // Looks at the raw bytes because the comparison of parsed objects below sees numbers by value
    // and would not notice 0 written as 0.0. Two endings are accepted, so the place of the key in
    // the object does not matter.
    QVERIFY2(r.body.contains("\"temperature\":0,") || r.body.endsWith("\"temperature\":0}"), r.body.constData());
    QString user = QStringLiteral("File: %1\nComplete the code at the cursor. Return ONLY the text to insert after "
                                  "the prefix.\nPrefix:\n```\n%2\n```\n")
                       .arg(m_page->path(), prefix);
    // Without text after the cursor the whole suffix block is left out; an empty fenced block
    // would not match.
    if (!suffix.isEmpty())
        user += QStringLiteral("Suffix:\n```\n%1\n```\n").arg(suffix);
    const QJsonObject expected{
        {QStringLiteral("model"), QStringLiteral("model-x")},
        {QStringLiteral("messages"),
         QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                {QStringLiteral("content"),
                                 QStringLiteral("You are Rivode Tab. Predict the next code at the cursor. Return only "
                                                "the insertion, no markdown, no quotes, no explanation.")}},
                    QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), user}}}},
        {QStringLiteral("temperature"), 0},
        {QStringLiteral("max_tokens"), 160},
        {QStringLiteral("stream"), false}};
    // Compares whole objects, so a field added to the request fails here just as a missing or
    // changed one does.
    QCOMPARE(QJsonDocument::fromJson(r.body).object(), expected);

    // Tab takes it.
    const QString before = m_page->documentText();
    // The size check shows that exactly the ghost was inserted, with no tab character beside it.
    // The second check shows that it landed right behind the typed "t", as in "t" + "urn x;".
    QTest::keyClick(m_page->view(), Qt::Key_Tab);
    QCOMPARE(m_page->documentText().size(), before.size() + ghost.size());
    QVERIFY(m_page->documentText().contains(QStringLiteral("t") + ghost));
}

// A backend that accepts the request and stays silent must not leave the user without completion.
void TestEditorAi::ghostHeldUntilAbortFallsBack()
{
    StubHttpResponse held;
    held.neverAnswer = true;
    m_server->setResponse("POST", kRoute, held);
    openText("int main() {\n");
    // The spy is in place before the key press, so the arrival of the request cannot slip by
    // unseen.
    QSignalSpy received(m_server.get(), &StubHttpServer::requestReceived);
    QTest::keyClicks(m_page->view(), QStringLiteral("r"));
    QVERIFY(received.wait(10000));
    // While the backend still has time, the language server must not be asked too, or both could
    // offer a completion.
    QVERIFY(!m_lsp->isDocumentOpen(m_page->path()));
    QCOMPARE(repliesInFlight(), 1);
    // Aborted after 4.5 s; the language server is asked instead.
    QTRY_VERIFY_WITH_TIMEOUT(m_lsp->isDocumentOpen(m_page->path()), 15000);
    // The abandoned reply is deleted through the event loop, so the count may reach 0 a little
    // after the fallback.
    QTRY_COMPARE_WITH_TIMEOUT(repliesInFlight(), 0, 10000);
    QVERIFY(m_page->view()->ghostText().isEmpty());
}

// Two requests overlap, and the slower, older answer would arrive last. Only the newer one may
// show, whatever the order of arrival.
void TestEditorAi::newerGhostDropsOlder()
{
    StubHttpResponse slow = StubHttpResponse::json(200, answer(QStringLiteral("FIRST")));
    slow.delayMs = 1500;
    // The slow answer is queued for the first request; the standing one set next serves the
    // second, which comes back long before the 1500 ms are over.
    m_server->enqueueResponse("POST", kRoute, slow);
    m_server->setResponse("POST", kRoute, StubHttpResponse::json(200, answer(QStringLiteral("SECOND"))));
    openText("int x = 1;\n");
    QSignalSpy received(m_server.get(), &StubHttpServer::requestReceived);
    m_page->requestCompletion(false);
    // The first request has to be at the server before the second is made. Otherwise the second
    // could take the slow answer and the test would say nothing about overlap.
    QVERIFY(received.wait(10000));
    m_page->requestCompletion(false);
    QTRY_COMPARE_WITH_TIMEOUT(m_page->view()->ghostText(), QStringLiteral("SECOND"), 10000);
    // Only with no reply left can the older answer do no more harm, so the ghost is compared again
    // after this wait.
    QTRY_COMPARE_WITH_TIMEOUT(repliesInFlight(), 0, 10000);
    QCOMPARE(m_page->view()->ghostText(), QStringLiteral("SECOND"));
    // Being replaced by a newer request does not count as a failure, so it brings no fallback.
    QVERIFY(!m_lsp->isDocumentOpen(m_page->path()));
}

void TestEditorAi::ghostBelongsToItsPlace_data()
{
    QTest::addColumn<bool>("moveWhilePending");
    QTest::newRow("cursor moved while the answer was on its way") << true;
    QTest::newRow("cursor moved after the ghost showed") << false;
}

void TestEditorAi::ghostBelongsToItsPlace()
{
    QFETCH(bool, moveWhilePending);
    StubHttpResponse response = StubHttpResponse::json(200, answer(QStringLiteral("GHOST")));
    // 800 ms leaves time to move the cursor between the arrival of the request and its answer.
    response.delayMs = moveWhilePending ? 800 : 0;
    m_server->setResponse("POST", kRoute, response);
    // The text ends in a line feed, so the cursor starts on the empty third line. One Up puts it
    // at position 11, in front of "int y".
    openText("int x = 1;\nint y = 2;\n");
    QSignalSpy received(m_server.get(), &StubHttpServer::requestReceived);
    m_page->requestCompletion(false);
    QVERIFY(received.wait(10000));
    if (moveWhilePending) {
        QTest::keyClick(m_page->view(), Qt::Key_Up);
        // Waits until the request is over, whether cancelled or answered; looking earlier would
        // find no ghost simply because none had come yet.
        QTRY_COMPARE_WITH_TIMEOUT(repliesInFlight(), 0, 10000);
        QVERIFY(m_page->view()->ghostText().isEmpty());
        // Dropped, not fallen back: the answer was not asked for here.
        QVERIFY(!m_lsp->isDocumentOpen(m_page->path()));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(m_page->view()->ghostText(), QStringLiteral("GHOST"), 10000);
        QTest::keyClick(m_page->view(), Qt::Key_Up);
        // Checked without waiting: the ghost has to go with the cursor move itself, not at some
        // later turn of the event loop.
        QVERIFY(m_page->view()->ghostText().isEmpty());
    }
    // Tab elsewhere is a plain tab.
    QTest::keyClick(m_page->view(), Qt::Key_Tab);
    // The tab character stands at the start of the second line, where Up left the cursor, and
    // nothing of GHOST was inserted.
    QCOMPARE(m_page->documentText(), QStringLiteral("int x = 1;\n\tint y = 2;\n"));
}

// Each row sets at most one preference and names who is asked. The explicit flag stands for
// Ctrl+Space, its absence for typing.
void TestEditorAi::whatIsRequested_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("pref");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("explicitRequest");
    QTest::addColumn<QString>("asked"); // "ai", "lsp" or "nothing"
    const QByteArray code = "int x = 1;\nx";
    QTest::newRow("typing asks the backend") << "a.cpp" << code << "" << QVariant() << false << "ai";
    QTest::newRow("Ctrl+Space never asks the backend") << "a.cpp" << code << "" << QVariant() << true << "lsp";
    QTest::newRow("tab disabled silences typing") << "a.cpp" << code << "tab_enabled" << QVariant(false) << false
                                                  << "nothing";
    // The switch covers the explicit request as well, which otherwise goes to the language server.
    QTest::newRow("tab disabled silences Ctrl+Space") << "a.cpp" << code << "tab_enabled" << QVariant(false) << true
                                                      << "nothing";
    QTest::newRow("ignored file") << "gen/a.cpp" << code << "tab_ignored_files" << QVariant(QStringList{"*/gen/*"})
                                  << false << "nothing";
    // These two rows belong together: the file's suffix is lowered before the comparison, the
    // entry in the list is taken as written. So A.CPP matches "cpp", but a.cpp does not match
    // "CPP" and is still asked for.
    QTest::newRow("upper-case suffix, lower-case entry") << "A.CPP" << code << "tab_disabled_languages"
                                                         << QVariant(QStringList{"cpp"}) << false << "nothing";
    QTest::newRow("lower-case suffix, upper-case entry") << "a.cpp" << code << "tab_disabled_languages"
                                                         << QVariant(QStringList{"CPP"}) << false << "ai";
    // The cursor is at the end of an indented comment, so leading spaces must not hide the comment
    // sign.
    QTest::newRow("comment line, suggestions in comments off")
        << "a.py" << QByteArray("x = 1\n    # note") << "tab_suggestions_while_commenting" << QVariant(false)
        << false << "nothing";
    QTest::newRow("comment line, suggestions in comments on")
        << "a.py" << QByteArray("x = 1\n    # note") << "tab_suggestions_while_commenting" << QVariant(true) << false
        << "ai";
    // Blank text gives the backend nothing to go on, so even a typing request goes to the language
    // server.
    QTest::newRow("white space only before the cursor") << "a.cpp" << QByteArray(" \n\t ") << "" << QVariant() << false
                                                        << "lsp";
}

void TestEditorAi::whatIsRequested()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, text);
    QFETCH(QString, pref);
    QFETCH(QVariant, value);
    QFETCH(bool, explicitRequest);
    QFETCH(QString, asked);
    // The preference is set before the page opens, so it holds from the page's first moment.
    if (!pref.isEmpty())
        m_rig->settings->setPreference(pref, value);
    m_server->setResponse("POST", kRoute, StubHttpResponse::json(200, answer(QStringLiteral("z"))));
    openText(text, file);
    // Makes sure the manager knows a language for the file. Without that, an unopened document
    // could be down to the file type rather than to the rule in the row.
    const bool knownLanguage = !LspManager::languageIdForPath(m_page->path()).isEmpty();
    QVERIFY(knownLanguage);
    m_page->requestCompletion(explicitRequest);
    // At once, with the token from the session's memory.
    QCOMPARE(repliesInFlight(), asked == QLatin1String("ai") ? 1 : 0);
    // Together with the count above this covers three outcomes: a reply in flight, an opened
    // document, or neither. Neither check waits, so the choice must be made inside
    // requestCompletion.
    QCOMPARE(m_lsp->isDocumentOpen(m_page->path()), asked == QLatin1String("lsp"));
    if (asked == QLatin1String("ai")) {
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(m_page->view()->ghostText(), QStringLiteral("z"), 10000);
    }
}

// A plain period starts a request without the usual typing delay, as members are wanted right
// away; the same key with Ctrl does not.
void TestEditorAi::periodAsksAtOnce()
{
    m_server->setResponse("POST", kRoute, StubHttpResponse::json(200, answer(QStringLiteral("size()"))));
    openText("obj");
    QTest::keyClick(m_page->view(), Qt::Key_Period, Qt::ControlModifier);
    // The request after a period is queued, so the loop must turn once before its absence means
    // anything.
    QCoreApplication::processEvents();
    QCOMPARE(repliesInFlight(), 0);
    QTest::keyClick(m_page->view(), Qt::Key_Period);
    // Queued for the next turn of the event loop, long before the typing
    // delay; sent once the token is read.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_page->view()->ghostText(), QStringLiteral("size()"), 10000);
    const QString user = QJsonDocument::fromJson(m_server->requests().first().body)
                             .object()
                             .value(QStringLiteral("messages"))
                             .toArray()
                             .at(1)
                             .toObject()
                             .value(QStringLiteral("content"))
                             .toString();
    // The text ends in "obj." with one period: the request was built after the key had been
    // inserted, and the Ctrl chord had typed nothing.
    QVERIFY2(user.endsWith(QStringLiteral("Prefix:\n```\nobj.\n```\n")), qPrintable(user));
}

// The result column has two meanings: the whole document if applied is true, otherwise a piece of
// the status label.
void TestEditorAi::inlineEdit_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("result"); // document text after, or the status label
    QTest::addColumn<bool>("applied");
    QTest::newRow("fenced answer replaces the selection")
        << 200 << answer(QStringLiteral("```cpp\nint sum = 0;\nint n = 1;\n```")) << "// top\nint sum = 0;\nint n = 1;\n// end\n"
        << true;
    QTest::newRow("detail message") << 402 << QByteArray(R"({"detail":{"message":"Out of credits"}})")
                                    << "Out of credits" << false;
    QTest::newRow("top-level message") << 500 << QByteArray(R"({"message":"boom"})") << "boom" << false;
    // The body carries no message, so the text comes from the network reply's own error, which is
    // the fallback passed to errorText.
    QTest::newRow("not json names the HTTP error") << 502 << QByteArray("<html>gateway</html>") << "Bad Gateway"
                                                   << false;
    // A successful status alone is not enough. This body and the blank one below both come down to
    // an empty text, and applying that would delete the selection.
    QTest::newRow("success that is not json") << 200 << QByteArray("not json at all") << "No edit returned." << false;
    QTest::newRow("blank content") << 200 << answer(QStringLiteral("  \n ")) << "No edit returned." << false;
}

void TestEditorAi::inlineEdit()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, result);
    QFETCH(bool, applied);
    StubHttpResponse response = StubHttpResponse::json(status, body);
    m_server->setResponse("POST", kRoute, response);
    openText("// top\nint a = 0;\nint b = 1;\n// end\n");
    QTextCursor c(m_page->view()->document());
    // "// top\n" takes 7 characters, and the two lines with the line feed between them 10 + 1 + 10
    // = 21, so the selection is 7 to 28. The line feed after it stays outside and opens the suffix
    // in the request.
    c.setPosition(7);
    c.setPosition(28, QTextCursor::KeepAnchor);
    m_page->view()->setTextCursor(c);
    // The spaces around the instruction must be gone in the request compared below.
    submit(QStringLiteral("  rename a to sum  "));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount(), 1, 10000);
    const QJsonObject sent = QJsonDocument::fromJson(m_server->requests().first().body).object();
    QCOMPARE(sent.value(QStringLiteral("max_tokens")).toInt(), 2048);
    const QJsonArray messages = sent.value(QStringLiteral("messages")).toArray();
    QCOMPARE(messages.at(0).toObject().value(QStringLiteral("content")).toString(),
             QStringLiteral("You are Rivode Cmd+K. Rewrite or insert code per the instruction. Return ONLY the "
                            "replacement code. No markdown fences, no explanation."));
    // The suffix is "\n// end\n" between the fence's own line feeds, hence the blank lines around
    // "// end" in the expected text.
    QCOMPARE(messages.at(1).toObject().value(QStringLiteral("content")).toString(),
             QStringLiteral("File: %1\nInstruction: rename a to sum\nReplace this selection with the rewritten "
                            "code:\n```\nint a = 0;\nint b = 1;\n```\nSuffix after the cursor/selection:\n```\n\n// "
                            "end\n\n```\n")
                 .arg(m_page->path()));
    auto *editButton = m_page->findChild<QPushButton *>(QStringLiteral("inlineEditSubmit"));
    // The button is disabled while an edit runs, so its return marks the end of the call for
    // successes and failures alike.
    QTRY_VERIFY_WITH_TIMEOUT(editButton->isEnabled(), 10000);
    if (applied) {
        QCOMPARE(m_page->documentText(), result);
        // Success closes the bar and leaves the file unsaved. A failure, checked below, keeps the
        // bar open with the reason and the text untouched, so the user can try again.
        QVERIFY(!m_page->inlineBar()->isVisible());
        QVERIFY(m_page->isDirty());
        return;
    }
    // Uses contains because the reply's own error text holds more than the words in the table.
    QVERIFY2(inlineStatus()->text().contains(result), qPrintable(inlineStatus()->text()));
    QVERIFY(m_page->inlineBar()->isVisible());
    QCOMPARE(m_page->documentText(), QStringLiteral("// top\nint a = 0;\nint b = 1;\n// end\n"));
}

void TestEditorAi::redirectRefused_data()
{
    QTest::addColumn<RedirectRig::Target>("target");
    QTest::newRow("to another host") << RedirectRig::Target::OtherHost;
    QTest::newRow("to another port") << RedirectRig::Target::OtherPort;
    QTest::newRow("from https to plain http") << RedirectRig::Target::PlainHttp;
}

// An in-place edit redirected away from the backend keeps the token, changes
// nothing and says why.
void TestEditorAi::redirectRefused()
{
    QFETCH(RedirectRig::Target, target);
    RedirectRig::Rig rig;
    // Status 307 asks a client to repeat the same method and body at the new address, so following
    // it would send the whole edit there.
    QVERIFY2(rig.start(target, 307, StubHttpResponse::json(200, answer(QStringLiteral("int sum = 0;")))),
             qPrintable(rig.error));
    // From here on the page talks to the rig's backend; the fixture's own server takes no part in
    // this test.
    m_rig->settings->setApiBaseUrl(rig.backend.baseUrl());
    openText("int a = 0;\n");
    QTextCursor c(m_page->view()->document());
    c.setPosition(0);
    c.setPosition(10, QTextCursor::KeepAnchor);
    m_page->view()->setTextCursor(c);
    submit(QStringLiteral("rename a to sum"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.backend.requestCount(), 1, 10000);
    // The first hop does carry the token, which shows that the request was a signed-in one and had
    // something to keep back.
    QCOMPARE(rig.backend.requests().constFirst().header("Authorization"), QByteArray("Bearer tok-e"));
    auto *editButton = m_page->findChild<QPushButton *>(QStringLiteral("inlineEditSubmit"));
    QTRY_VERIFY_WITH_TIMEOUT(editButton->isEnabled(), 10000);
    QVERIFY2(inlineStatus()->text().contains(QLatin1String("Refused a redirect to ") + rig.elsewhere.baseUrl()),
             qPrintable(inlineStatus()->text()));
    QCOMPARE(m_page->documentText(), QStringLiteral("int a = 0;\n"));
    // One picture is enough, as the rows differ only in the address shown.
    if (QLatin1String(QTest::currentDataTag()) == QLatin1String("to another host"))
        QVERIFY(TestShots::save(m_page.get(), kShots, QStringLiteral("redirect-refused")));
    QCOMPARE(rig.credentialsElsewhere(), QList<QByteArray>());
    // Goes further than the line above: not even a request without credentials may arrive there.
    QCOMPARE(rig.elsewhere.requestCount(), 0);
}

// Positions refer to "aaa\nbbb\nccc\n", where the edited range is 4 to 7. Typing at 0 moves the
// range by the 9 characters of "// first " to 13 to 16; typing at 11 leaves it alone; position 5
// lies inside it.
void TestEditorAi::inlineEditFollowsLaterEdits_data()
{
    QTest::addColumn<int>("editAt");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("dropped");
    QTest::newRow("text typed before the range") << 0 << "// first " << "// first aaa\nBBB\nccc\n" << false;
    QTest::newRow("text typed after the range") << 11 << "zz" << "aaa\nBBB\nccczz\n" << false;
    QTest::newRow("text typed inside the range") << 5 << "X" << "aaa\nbXbb\nccc\n" << true;
}

void TestEditorAi::inlineEditFollowsLaterEdits()
{
    QFETCH(int, editAt);
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    QFETCH(bool, dropped);
    StubHttpResponse response = StubHttpResponse::json(200, answer(QStringLiteral("BBB")));
    // The delay leaves the test time to type while the edit is still running.
    response.delayMs = 600;
    m_server->setResponse("POST", kRoute, response);
    openText("aaa\nbbb\nccc\n");
    QTextCursor c(m_page->view()->document());
    c.setPosition(4);
    c.setPosition(7, QTextCursor::KeepAnchor);
    m_page->view()->setTextCursor(c);
    QSignalSpy received(m_server.get(), &StubHttpServer::requestReceived);
    submit(QStringLiteral("upper-case it"));
    // Typing starts only once the request is out, so the range has been fixed by then and has to
    // follow the change.
    QVERIFY(received.wait(10000));
    QTextCursor other(m_page->view()->document());
    other.setPosition(editAt);
    m_page->view()->setTextCursor(other);
    QTest::keyClicks(m_page->view(), typed);
    QTRY_VERIFY_WITH_TIMEOUT(m_page->findChild<QPushButton *>(QStringLiteral("inlineEditSubmit"))->isEnabled(), 10000);
    // In the dropped row the user's own "X" survives and BBB appears nowhere: a range changed from
    // within is no longer the text the answer was written for.
    QCOMPARE(m_page->documentText(), expected);
    if (dropped)
        QCOMPARE(inlineStatus()->text(),
                 QStringLiteral("The text changed while the edit was running; the answer was dropped."));
}

// Giving up on a running edit has to set the bar back at once, even though the server never
// answers. The test clicks the bar's button and does not press the Escape key.
void TestEditorAi::escapeDuringEdit()
{
    StubHttpResponse held;
    held.neverAnswer = true;
    m_server->setResponse("POST", kRoute, held);
    openText("int a;\n");
    QSignalSpy received(m_server.get(), &StubHttpServer::requestReceived);
    submit(QStringLiteral("make it b"));
    QVERIFY(received.wait(10000));
    QCOMPARE(inlineStatus()->text(), QStringLiteral("Editing…"));
    auto *editButton = m_page->findChild<QPushButton *>(QStringLiteral("inlineEditSubmit"));
    QVERIFY(!editButton->isEnabled());
    QTest::mouseClick(m_page->findChild<QPushButton *>(QStringLiteral("inlineEditEsc")), Qt::LeftButton);
    // Hidden bar, cleared status and enabled button are all checked straight after the click, so
    // cancelling may not wait for the reply to end. Only the reply's removal gets time.
    QVERIFY(!m_page->inlineBar()->isVisible());
    QCOMPARE(inlineStatus()->text(), QString());
    QVERIFY(editButton->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(repliesInFlight(), 0, 10000);
    QCOMPARE(m_page->documentText(), QStringLiteral("int a;\n"));
}

void TestEditorAi::inlineStatusFollowsALanguageSwitch_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("english");
    QTest::newRow("while the edit runs") << "held" << "Editing…";
    QTest::newRow("no edit returned") << "blank" << "No edit returned.";
    QTest::newRow("signed out, told after the session's read") << "signed out" << "Sign in to apply an in-place edit.";
    // A server's own words are shown as they came, in every language.
    QTest::newRow("the server's words, kept as given") << "server" << "boom";
}

// The in-place edit's status read in Persian reads English after a switch of
// language and Persian again after the next, as the editor area switches it.
void TestEditorAi::inlineStatusFollowsALanguageSwitch()
{
    QFETCH(QString, how);
    QFETCH(QString, english);
    // Lives for the whole test because it reacts to the language setting. It is declared before
    // the guard, so the guard puts English back while it still exists.
    LocaleManager locale(m_rig->settings.get());
    m_rig->settings->setLanguage(QStringLiteral("fa_IR"));
    // A failed check returns early from the test, so the language is restored by a guard and not
    // by a last statement.
    const auto restore = qScopeGuard([this] { m_rig->settings->setLanguage(QStringLiteral("en")); });
    StubHttpResponse response = StubHttpResponse::json(200, answer(QStringLiteral("  \n ")));
    if (how == QLatin1String("held"))
        response.neverAnswer = true;
    else if (how == QLatin1String("server"))
        response = StubHttpResponse::json(500, QByteArray(R"({"message":"boom"})"));
    else if (how == QLatin1String("signed out"))
        (void)m_rig->settings->clearAccessToken();
    m_server->setResponse("POST", kRoute, response);
    openText("int a;\n");
    m_page->view()->selectAll();
    submit(QStringLiteral("anything"));
    const bool kept = how == QLatin1String("server");
    // The English text is the source string, so the expected wording comes from the loaded
    // translation and need not be repeated here. The server's message is not looked up at all.
    const QString persian =
        kept ? english : QCoreApplication::translate("FileEditorWidget", english.toUtf8().constData());
    // Translating falls back to the source text if no entry is found. All three comparisons would
    // then hold without a language ever changing, so that case is ruled out first.
    if (!kept)
        QVERIFY2(persian != english, qPrintable(persian));
    QTRY_COMPARE_WITH_TIMEOUT(inlineStatus()->text(), persian, 10000);
    m_rig->settings->setLanguage(QStringLiteral("en"));
    // The test calls this itself, since changing the setting alone does not tell the page to write
    // its texts again.
    m_page->retranslateUi();
    QCOMPARE(inlineStatus()->text(), english);
    m_rig->settings->setLanguage(QStringLiteral("fa_IR"));
    m_page->retranslateUi();
    QCOMPARE(inlineStatus()->text(), persian);
}

void TestEditorAi::untrustedBaseUrlSendsNothing()
{
    QTcpServer elsewhere;
    if (!elsewhere.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0))
        QSKIP("127.0.0.2 is not reachable here");
    QSignalSpy connections(&elsewhere, &QTcpServer::newConnection);
    m_rig->settings->setApiBaseUrl(QStringLiteral("http://127.0.0.2:%1").arg(elsewhere.serverPort()));
    openText("int x = 1;\nx");

    // Ghost: straight to the language server.
    m_page->requestCompletion(false);
    // Nothing is awaited: the address is judged before any request is made, and the fallback
    // happens inside the call.
    QCOMPARE(repliesInFlight(), 0);
    QVERIFY(m_lsp->isDocumentOpen(m_page->path()));

    submit(QStringLiteral("anything"));
    // The refusal is on the label by the time submit returns, and the button is usable again, so
    // the bar does not hang in its running state.
    QCOMPARE(inlineStatus()->text(), QStringLiteral("Untrusted API URL"));
    QVERIFY(m_page->findChild<QPushButton *>(QStringLiteral("inlineEditSubmit"))->isEnabled());

    QString error;
    // The callback writes to a local variable, and error is compared right after the call. This
    // holds only because a refused address is reported before postChatCompletions returns.
    m_page->postChatCompletions(InlineAi::messages(QStringLiteral("s"), QStringLiteral("u")), 100,
                                [&](const QString &, const QString &e) { error = e; });
    QCOMPARE(error, QStringLiteral("Untrusted API URL"));
    QCOMPARE(repliesInFlight(), 0);
    QCOMPARE(connections.size(), 0);
}

// Without a token the two features part ways: the edit tells the user to sign in, while ghost text
// turns to the language server without a word.
void TestEditorAi::signedOut()
{
    QVERIFY(m_rig->settings->clearAccessToken());
    openText("int x = 1;\nx");
    submit(QStringLiteral("anything"));
    QTRY_COMPARE_WITH_TIMEOUT(inlineStatus()->text(), QStringLiteral("Sign in to apply an in-place edit."), 10000);
    QVERIFY(m_page->findChild<QPushButton *>(QStringLiteral("inlineEditSubmit"))->isEnabled());
    m_page->requestCompletion(false);
    QCOMPARE(repliesInFlight(), 0);
    // Unlike with a refused address, the fallback is given time here and need not have happened
    // when requestCompletion returns.
    QTRY_VERIFY_WITH_TIMEOUT(m_lsp->isDocumentOpen(m_page->path()), 10000);
    QCOMPARE(m_server->requestCount(), 0);
}

void TestEditorAi::requestWaitsForTheSessionsRead_data()
{
    QTest::addColumn<bool>("edit");
    QTest::newRow("ghost text") << false;
    QTest::newRow("inline edit") << true;
}

// The token comes from the session's memory, read off the GUI thread from a
// keyring slow to answer: the request returns at once, the submit button stays
// disabled meanwhile, and the backend is asked once the session's read is in.
void TestEditorAi::requestWaitsForTheSessionsRead()
{
    QFETCH(bool, edit);
    m_server->setResponse("POST", kRoute, StubHttpResponse::json(200, answer(QStringLiteral("z"))));
    {
        // Set up before the new session, whose read begins as it is built and has to run into the
        // slow keyring.
        SlowSecret secret(QStringLiteral("accessToken"), "tok-fifo");
        QVERIFY(secret.isReady());
        // A session read as at start.
        m_session = std::make_unique<SessionManager>(m_rig->settings.get(), m_api.get());
        // Opened only now, because the page takes the session pointer when it is created and must
        // get the new one.
        openText("int x = 1;\nx");
        auto *button = m_page->findChild<QPushButton *>(QStringLiteral("inlineEditSubmit"));
        if (edit) {
            QTextCursor all(m_page->view()->document());
            // With the whole document selected, the answer "z" becomes the entire text, which
            // makes the final comparison simple.
            all.select(QTextCursor::Document);
            m_page->view()->setTextCursor(all);
            submit(QStringLiteral("rename"));
            QVERIFY(!button->isEnabled());
        } else {
            m_page->requestCompletion(false);
        }
        // Still unread after the call came back: this shows that the page did not block on the
        // keyring.
        QVERIFY(!m_session->sessionLoaded());
        secret.release();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount(), 1, 10000);
        QVERIFY(secret.finish());
    }
    // This is the token from the slow read, not the one init stored, so the request really waited
    // for the new session.
    QCOMPARE(m_server->requests().first().header("Authorization"), QByteArray("Bearer tok-fifo"));
    if (edit)
        QTRY_COMPARE_WITH_TIMEOUT(m_page->documentText(), QStringLiteral("z"), 10000);
    else
        QTRY_COMPARE_WITH_TIMEOUT(m_page->view()->ghostText(), QStringLiteral("z"), 10000);
    // Waiting for the token is not a failure, so the language server must not have been asked in
    // the meantime.
    QVERIFY(!m_lsp->isDocumentOpen(m_page->path()));
}

void TestEditorAi::answerIsBounded_data()
{
    QTest::addColumn<bool>("edit");
    // After the head: blanks under a Content-Length of the whole, below 0
    // without end; 0 drips a blank every 100 ms instead.
    QTest::addColumn<qint64>("fill");
    QTest::addColumn<QString>("error");
    const QString tooLarge = QStringLiteral("The server's answer is too large.");
    // The 1 is widened to 64 bits before the shift, giving 1,073,741,824 bytes.
    QTest::newRow("in-place edit, 1 GiB under its Content-Length") << true << (qint64(1) << 30) << tooLarge;
    QTest::newRow("in-place edit, endless chunked answer") << true << qint64(-1) << tooLarge;
    // The ghost rows have no error text because nothing is reported to the user there; the test
    // looks for the fallback instead.
    QTest::newRow("ghost text, 1 GiB under its Content-Length") << false << (qint64(1) << 30) << QString();
    QTest::newRow("ghost text, endless chunked answer") << false << qint64(-1) << QString();
    QTest::newRow("in-place edit, answer drips past the deadline")
        << true << qint64(0) << QStringLiteral("The server did not answer in time (timed out).");
}

// A huge or endless answer is cut off as it arrives (memory stays near the
// cap, the GUI thread keeps running), one that drips ends at the call's
// deadline, and the in-place edit says which.
void TestEditorAi::answerIsBounded()
{
    QFETCH(bool, edit);
    QFETCH(qint64, fill);
    QFETCH(QString, error);
    // The head opens the content string and never closes it, so the blanks that follow belong to a
    // string and the body is never complete JSON at any point.
    StubHttpResponse huge = StubHttpResponse::json(200, R"({"choices":[{"message":{"content":")");
    if (fill != 0)
        huge.fillBytes = fill;
    else
        huge.stream = true;
    m_server->setResponse("POST", kRoute, huge);
    // A local timer ends with the test function, before cleanup resets the server its callback
    // writes to.
    QTimer dripper;
    connect(&dripper, &QTimer::timeout, this, [this] { m_server->streamWrite(1, " "); });
    if (fill == 0)
        dripper.start(100);
    openText("int x = 1;\nx");
    // Drips every 100 ms for far longer than the deadline: only a bound on
    // the whole call ends it.
    const int deadline = fill == 0 ? 6000 : InlineAi::kEditAbortMs;
    m_page->setEditDeadlineForTesting(deadline);
    // Taken after the page is open, so the memory of the window and its document is not counted as
    // growth.
    const qint64 before = ProcessMemory::field("VmRSS");
    QVERIFY(before > 0);
    // The kernel's peak value covers the whole life of the process. Without a reset, an earlier
    // row's peak would be counted against this one.
    QVERIFY(ProcessMemory::resetPeak());
    GuiTicker ticker;
    QElapsedTimer clock;
    clock.start();
    if (edit) {
        QTextCursor all(m_page->view()->document());
        all.select(QTextCursor::Document);
        m_page->view()->setTextCursor(all);
        submit(QStringLiteral("rename"));
        QTRY_COMPARE_WITH_TIMEOUT(inlineStatus()->text(), error, deadline + 15000);
        QCOMPARE(m_page->documentText(), QStringLiteral("int x = 1;\nx"));
    } else {
        m_page->requestCompletion(false);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount(), 1, 10000);
        // Its failure asks the language server instead.
        QTRY_VERIFY_WITH_TIMEOUT(m_lsp->isDocumentOpen(m_page->path()), InlineAi::kGhostAbortMs + 15000);
        QVERIFY(m_page->view()->ghostText().isEmpty());
    }
    QCOMPARE(repliesInFlight(), 0);
    // The time is bounded for the dripping row alone: 6 s of deadline plus 10 s of slack. Each
    // blank shows activity, so a limit on idle time would never run out.
    if (fill == 0)
        QVERIFY2(clock.elapsed() < deadline + 10000, qPrintable(QString::number(clock.elapsed())));
    const qint64 grown = ProcessMemory::field("VmHWM") - before;
    // The peak may exceed the start by the answer cap plus 50 MiB. The stub runs in the same
    // process, so its buffers count too, and the slack has to cover them.
    QVERIFY2(grown < ApiReply::kMaxAnswerBytes + 50 * 1024 * 1024, qPrintable(QString::number(grown)));
    // Ticks stop while the GUI thread is busy, so a long gap would mean that taking in the answer
    // had frozen the window.
    QVERIFY2(ticker.longestGapMs() < 3000, qPrintable(QString::number(ticker.longestGapMs())));
}

void TestEditorAi::ghostMakesRoomMidLine_data()
{
    QTest::addColumn<ThemeManager::ResolvedTheme>("theme");
    QTest::newRow("light") << ThemeManager::ResolvedTheme::Light;
    QTest::newRow("dark") << ThemeManager::ResolvedTheme::Dark;
}

// A suggestion in the middle of a line pushes the rest of the line right,
// as taking it would: the tail keeps its pixels, shifted by the ghost's width.
void TestEditorAi::ghostMakesRoomMidLine()
{
    QFETCH(ThemeManager::ResolvedTheme, theme);
    m_rig->theme->applyResolvedTheme(theme);
    openText("int first;\nreturn value + other;\nint last;\n");
    CodeEditorView *view = m_page->view();
    QTextCursor c(view->document());
    // 11 characters for "int first;\n" and 7 for "return " put the cursor at 18, right before
    // "value".
    c.setPosition(QStringLiteral("int first;\nreturn ").size());
    view->setTextCursor(c);
    // A caret of no width stays out of both pictures, where its blinking could make equal pixels
    // differ.
    view->setCursorWidth(0);
    const QRect line = view->cursorRect();
    const QImage before = view->viewport()->grab().toImage();
    const QString ghost = QStringLiteral("total * ");
    // The second line of the ghost has no room below without covering "int last;". The comparison
    // of the lines below shows that it is not painted there.
    view->setGhostText(ghost + QStringLiteral("\nsecond line"));
    const QImage after = view->viewport()->grab().toImage();
    const int x = line.left() + 1;
    // Only the ghost's first line counts for the shift, as it alone stands in this line.
    const int width = view->fontMetrics().horizontalAdvance(ghost);
    const int tail = view->fontMetrics().horizontalAdvance(QStringLiteral("value + other;"));
    // Three strips of the line are compared: left of the cursor nothing changes, the tail that
    // began at x is found again at x + width, and the strip in between no longer shows what it
    // did.
    QCOMPARE(after.copy(0, line.top(), x, line.height()), before.copy(0, line.top(), x, line.height()));
    QCOMPARE(after.copy(x + width, line.top(), tail, line.height()), before.copy(x, line.top(), tail, line.height()));
    QVERIFY(after.copy(x, line.top(), width, line.height()) != before.copy(x, line.top(), width, line.height()));
    // The other lines are untouched.
    QCOMPARE(after.copy(0, 0, after.width(), line.top()), before.copy(0, 0, before.width(), line.top()));
    const int below = line.bottom() + 1;
    QCOMPARE(after.copy(0, below, after.width(), after.height() - below),
             before.copy(0, below, before.width(), before.height() - below));
    QVERIFY(TestShots::save(m_page.get(), kShots,
                            QStringLiteral("ghost-mid-line-") + QString::fromLatin1(QTest::currentDataTag())));
    m_rig->theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
}

// Takes a picture of a suggestion of two lines, for people to look at; beyond that it requires
// only that a ghost appears.
void TestEditorAi::shots()
{
    m_server->setResponse("POST", kRoute,
                          StubHttpResponse::json(200, answer(QStringLiteral("total += value;\n    return total;"))));
    openText("int add(int value) {\n    int total = 0;\n    ");
    // The file ends in four spaces and a fifth is typed, because the suggestion is to come from a
    // key press as in real use.
    QTest::keyClicks(m_page->view(), QStringLiteral(" "));
    QTRY_VERIFY_WITH_TIMEOUT(!m_page->view()->ghostText().isEmpty(), 10000);
    QVERIFY(TestShots::save(m_page.get(), kShots, QStringLiteral("ghost-text")));
}

// Supplies the program's main function. The moc file is included after it because a Q_OBJECT class
// defined in a .cpp file needs its generated code in the same translation unit.
VORLEX_TEST_GUI_MAIN(TestEditorAi)
#include "tst_editorai.moc"
