/*
 * Drives the password field, the browser sign-in dialog, the sign-in overlay and the phone
 * verification dialog through their own child widgets, and checks the texts, signals and
 * visibility that result. Children are looked up by object name, button text or label flags, so
 * those names and texts are part of what the tests hold fixed. Tests share the recorded URLs and
 * the application's layout direction, both reset before each test, and the system clipboard. The
 * phone tests either pass null services, which ends the flow before any request, or run a real API
 * client and session against a local stub server, with settings prepared before the session is
 * built.
 */
#include "core/account/apiclient.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "core/settings/securestore.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "ui/account/authdialog.h"
#include "ui/account/phoneverifydialog.h"
#include "ui/account/signinpromptoverlay.h"
#include "ui/account/passwordlineedit.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QtTest>

#include <atomic>
#include <thread>

#include <sys/stat.h>

#include "tests/support/testshots.h"

namespace {
// QVERIFY returns from the function it stands in. A failed save therefore marks the test as failed
// but returns only from this helper, and the calling test runs on.
void shot(QWidget *widget, const QString &name)
{
    QVERIFY(TestShots::save(widget, QStringLiteral("account"), name));
}

// Needs an exact match and returns the first one, or null. Countdown texts such as "Send again
// (1s)" are matched whole, so a found button also proves the number shown. The pointer stays
// usable after the button's text changes, which the phone flow relies on.
QPushButton *buttonWithText(QWidget *root, const QString &text)
{
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// The error line and the sign-in link share the object name authFieldError. Only the link can be
// selected with the mouse, so that flag tells the two apart; changing it on either label would
// swap or lose these lookups.
QLabel *errorLabel(QWidget *root)
{
    for (QLabel *l : root->findChildren<QLabel *>(QStringLiteral("authFieldError")))
        if (!l->textInteractionFlags().testFlag(Qt::TextSelectableByMouse))
            return l;
    return nullptr;
}

// Counterpart of errorLabel(): same object name, opposite flag.
QLabel *linkLabel(QWidget *root)
{
    for (QLabel *l : root->findChildren<QLabel *>(QStringLiteral("authFieldError")))
        if (l->textInteractionFlags().testFlag(Qt::TextSelectableByMouse))
            return l;
    return nullptr;
}

// Scans row by row for the first fully opaque pixel. Antialiased edges have lower alpha and are
// passed over, so the result is the stroke's plain colour. An icon without an opaque pixel gives
// an invalid QColor. The loops use the image's own size because a scaled screen can return more
// than 16 by 16 pixels.
QColor iconColour(QToolButton *eye)
{
    const QImage image = eye->icon().pixmap(16, 16).toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) == 255)
                return image.pixelColor(x, y);
    return {};
}
}

class UrlCatcher final : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by name through the meta-object system, so it must stay a slot
    // named as in the setUrlHandler() call.
    void open(const QUrl &url) { opened.append(url); }
};

class TestAccountWidgets final : public QObject {
    Q_OBJECT

private:
    UrlCatcher m_urls;

private slots:
    void initTestCase()
    {
        // From here on, https links opened through QDesktopServices land in m_urls and no browser
        // starts. Other schemes keep their normal handling.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_urls, "open");
    }

    void cleanupTestCase()
    {
        // QDesktopServices holds only a pointer to the handler, so it is taken out before the test
        // object and its m_urls go away.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void init()
    {
        // Qt Test calls init() before each test function and each data row. The right-to-left
        // tests change the direction for the whole application and leave it so; this line keeps it
        // from reaching the next test.
        QApplication::setLayoutDirection(Qt::LeftToRight);
        m_urls.opened.clear();
    }

    // --- password field ---

    void passwordFieldEye()
    {
        PasswordLineEdit field;
        field.resize(240, 32);
        field.show();
        QVERIFY(QTest::qWaitForWindowExposed(&field));
        auto *eye = field.findChild<QToolButton *>(QStringLiteral("authEyeButton"));
        QCOMPARE(field.objectName(), QStringLiteral("authSecretRow"));
        QCOMPARE(field.edit()->objectName(), QStringLiteral("authSecretEdit"));
        QCOMPARE(field.edit()->echoMode(), QLineEdit::Password);
        QCOMPARE(eye->toolTip(), QStringLiteral("Show password"));
        // Taken while the password is hidden, to compare with the colour after the eye is switched
        // on.
        const QColor muted = iconColour(eye);
        field.setText(QStringLiteral("hunter2"));
        shot(&field, QStringLiteral("password-hidden"));
        field.edit()->setFocus();
        // Keyboard focus arrives from the window system through the event loop, so it is polled
        // for and not checked at once.
        QTRY_VERIFY_WITH_TIMEOUT(field.edit()->hasFocus(), 10000);
        QTest::mouseClick(eye, Qt::LeftButton);
        QCOMPARE(field.edit()->echoMode(), QLineEdit::Normal);
        QCOMPARE(eye->toolTip(), QStringLiteral("Hide password"));
        QVERIFY(iconColour(eye) != muted);
        // The click leaves the focus in the field.
        QVERIFY(field.edit()->hasFocus());
        shot(&field, QStringLiteral("password-revealed"));
        // Created after the first click, so it counts only what follows. The field is already
        // revealed, and setting the same state again must not emit toggled.
        QSignalSpy toggles(eye, &QToolButton::toggled);
        field.setRevealed(true);
        QCOMPARE(toggles.size(), 0);
        QTest::mouseClick(eye, Qt::LeftButton);
        QCOMPARE(field.edit()->echoMode(), QLineEdit::Password);
        // Tab leaves the line edit for the eye.
        field.edit()->setFocus();
        QTest::keyClick(field.edit(), Qt::Key_Tab);
        QTRY_VERIFY_WITH_TIMEOUT(eye->hasFocus(), 10000);
    }

    void passwordFieldClearSecret()
    {
        PasswordLineEdit field;
        field.setText(QStringLiteral("abcde"));
        field.setRevealed(true);
        QSignalSpy changes(&field, &PasswordLineEdit::textChanged);
        field.clearSecret();
        // Clearing changes the text twice: the five characters of "abcde" are first overwritten by
        // five NUL characters, then the field is emptied. The first value is a string of length 5,
        // not an empty one. Listeners to textChanged see both steps.
        QCOMPARE(changes.size(), 2);
        QCOMPARE(changes.at(0).at(0).toString(), QString(5, QChar(0)));
        QCOMPARE(changes.at(1).at(0).toString(), QString());
        QVERIFY(field.text().isEmpty());
        // Clearing also hides the field again, so the next secret typed does not appear in plain
        // text.
        QVERIFY(!field.isRevealed());
        QCOMPARE(field.edit()->echoMode(), QLineEdit::Password);
        changes.clear();
        field.clearSecret();
        // With nothing left to clear, neither the overwrite nor the emptying emits a change.
        QCOMPARE(changes.size(), 0);
        QSignalSpy returns(&field, &PasswordLineEdit::returnPressed);
        // The key goes to the inner line edit; the signal must come from the outer widget, which
        // passes it on.
        QTest::keyClick(field.edit(), Qt::Key_Return);
        QCOMPARE(returns.size(), 1);
    }

    // --- auth dialog ---

    void authDialogFlow()
    {
        AuthDialog dialog(AuthDialog::Register);
        QSignalSpy requests(&dialog, &AuthDialog::browserAuthRequested);
        auto *title = dialog.findChild<QLabel *>(QStringLiteral("authTitle"));
        QCOMPARE(title->text(), QStringLiteral("Create your account"));
        const auto segments = dialog.findChildren<QPushButton *>(QStringLiteral("authSegmentButton"));
        QCOMPARE(segments.size(), 2);
        QVERIFY(!segments.at(0)->isChecked());
        // The second segment stands for registration. Its request carries the mode string
        // "signup", checked after the click below.
        QVERIFY(segments.at(1)->isChecked());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        shot(&dialog, QStringLiteral("auth-idle"));

        // A click on the checked segment starts the flow again with the same mode.
        QTest::mouseClick(segments.at(1), Qt::LeftButton);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).at(0).toString(), QStringLiteral("signup"));
        auto *submit = dialog.findChild<QPushButton *>(QStringLiteral("authSubmit"));
        QCOMPARE(submit->text(), QStringLiteral("Waiting for browser…"));

        // Before a link: copy does nothing, open restarts the flow.
        QPushButton *copy = buttonWithText(&dialog, QStringLiteral("Copy link"));
        QPushButton *open = buttonWithText(&dialog, QStringLiteral("Open again"));
        QVERIFY(!copy->isEnabled());
        // A marker text: if copying ran without a link, the clipboard would no longer hold it.
        QGuiApplication::clipboard()->setText(QStringLiteral("unchanged"));
        // click() on a disabled button does nothing, so this goes through the same guard a user's
        // click would meet.
        QMetaObject::invokeMethod(copy, "click");
        QMetaObject::invokeMethod(open, "click");
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("unchanged"));

        const QUrl link(QStringLiteral("https://vorlex.app/en/account/desktop?uuid=abc&challenge=x&mode=signup"));
        dialog.setLoginUrl(link);
        // Link and busy state are set separately. The link enables copying and reopening, while
        // busy disables only the submit button among these three.
        dialog.setBusy(true);
        QVERIFY(linkLabel(&dialog)->isVisible());
        QVERIFY(copy->isEnabled());
        QVERIFY(open->isEnabled());
        QVERIFY(!submit->isEnabled());
        shot(&dialog, QStringLiteral("auth-waiting-with-link"));
        QTest::mouseClick(copy, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), link.toString());
        QTest::mouseClick(open, Qt::LeftButton);
        // The list must hold exactly one URL. That also shows that the earlier click on this
        // button, made before there was a link, opened nothing.
        QCOMPARE(m_urls.opened, QList<QUrl>{link});

        dialog.setBusy(false);
        // An error made of blanks counts as no error, so the label stays hidden.
        dialog.setError(QStringLiteral("   "));
        QVERIFY(!errorLabel(&dialog)->isVisible());
        dialog.setError(QStringLiteral("Desktop sign-in failed. Try again."));
        QVERIFY(errorLabel(&dialog)->isVisible());
        shot(&dialog, QStringLiteral("auth-error"));

        // An empty URL takes the link away again and disables copying.
        dialog.setLoginUrl(QUrl());
        QVERIFY(!linkLabel(&dialog)->isVisible());
        QVERIFY(!copy->isEnabled());

        // Escape forgets the link and the waiting state.
        dialog.setLoginUrl(link);
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 10000);
        QVERIFY(!linkLabel(&dialog)->isVisible());
        dialog.show();
        // Retranslating sets the button text anew from the current state. Getting "Continue in
        // browser" and not the waiting text shows that Escape ended the waiting state.
        dialog.retranslateUi();
        QCOMPARE(submit->text(), QStringLiteral("Continue in browser"));
        dialog.setMode(AuthDialog::SignIn);
        QCOMPARE(title->text(), QStringLiteral("Sign in"));
    }

    void authDialogRightToLeft()
    {
        // Set before the dialog is built, so that it takes the direction from the application.
        QApplication::setLayoutDirection(Qt::RightToLeft);
        AuthDialog dialog(AuthDialog::SignIn);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.layoutDirection(), Qt::RightToLeft);
        const auto segments = dialog.findChildren<QPushButton *>(QStringLiteral("authSegmentButton"));
        // The first segment sits on the right in a right-to-left layout.
        QVERIFY(segments.at(0)->x() > segments.at(1)->x());
        shot(&dialog, QStringLiteral("auth-rtl"));
    }

    // --- sign-in prompt ---

    void overlayCardWidth_data()
    {
        // The rows fit a card 48 pixels narrower than the overlay, held between 280 and 400. At
        // 1000 the upper limit gives 400; at 400 the card is 400 - 48 = 352; at 300 the 252 left
        // is raised to 280. At 40 the card stays 280 and is wider than the overlay.
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("card");
        QTest::newRow("1000 wide") << 1000 << 400;
        QTest::newRow("400 wide") << 400 << 352;
        QTest::newRow("300 wide") << 300 << 280;
        QTest::newRow("40 wide") << 40 << 280;
    }

    void overlayCardWidth()
    {
        QFETCH(int, width);
        SignInPromptOverlay overlay;
        overlay.resize(width, 700);
        overlay.show();
        QVERIFY(QTest::qWaitForWindowExposed(&overlay));
        // QTEST compares with the current row's "card" column, so that value needs no QFETCH.
        QTEST(overlay.findChild<QWidget *>(QStringLiteral("signInPromptCard"))->width(), "card");
    }

    void overlayDismissAndSkip()
    {
        QWidget host;
        host.resize(900, 700);
        // The host owns the overlay and deletes it. No layout manages it, so its geometry is set
        // by hand to cover the host.
        auto *overlay = new SignInPromptOverlay(&host);
        overlay->setGeometry(host.rect());
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        shot(&host, QStringLiteral("signin-prompt"));
        QSignalSpy skipped(overlay, &SignInPromptOverlay::skipped);
        QSignalSpy signIn(overlay, &SignInPromptOverlay::signInRequested);
        QSignalSpy reg(overlay, &SignInPromptOverlay::registerRequested);
        // The card's geometry gives a point 3 pixels inside its top left corner. The click there
        // is sent to the overlay itself, which has to tell by position whether the card was hit.
        auto *card = overlay->findChild<QWidget *>(QStringLiteral("signInPromptCard"));
        // The card's own margin keeps the overlay open.
        QTest::mouseClick(overlay, Qt::LeftButton, {}, card->geometry().topLeft() + QPoint(3, 3));
        QVERIFY(overlay->isVisible());
        // This point lies outside the card, on the scrim, where a click hides the overlay.
        QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(!overlay->isVisible());
        overlay->show();
        overlay->setFocus();
        QTest::keyClick(overlay, Qt::Key_Escape);
        QVERIFY(!overlay->isVisible());
        // Hiding by click or Escape is not the same as skipping: only the Skip button emits
        // skipped.
        QCOMPARE(skipped.size(), 0);
        overlay->show();
        QTest::mouseClick(overlay->findChild<QPushButton *>(QStringLiteral("signInPromptSkip")), Qt::LeftButton);
        QTest::mouseClick(overlay->findChild<QPushButton *>(QStringLiteral("signInPromptPrimary")), Qt::LeftButton);
        QTest::mouseClick(overlay->findChild<QPushButton *>(QStringLiteral("signInPromptSecondary")), Qt::LeftButton);
        // Counted after all three buttons were clicked, so a button that also emitted another's
        // signal would push a count above one.
        QCOMPARE(skipped.size(), 1);
        QCOMPARE(signIn.size(), 1);
        QCOMPARE(reg.size(), 1);
        const QStringList names{QStringLiteral("signInPromptTitle"), QStringLiteral("signInPromptSubtitle")};
        for (const QString &name : names)
            QVERIFY(!overlay->findChild<QLabel *>(name)->text().isEmpty());
        // Index 2 is the third feature line, in the order the labels were added to their parent.
        QCOMPARE(overlay->findChildren<QLabel *>(QStringLiteral("signInPromptFeature")).at(2)->text(),
                 QStringLiteral("Skip now — you can sign in later anytime"));
    }

    void overlayScrim_data()
    {
        // Only the palette's Window colour differs between the rows, so the overlay must pick its
        // scrim from that: a light window gives alpha 160, a dark one a denser 220.
        QTest::addColumn<QColor>("window");
        QTest::addColumn<QColor>("scrim");
        QTest::newRow("light theme") << QColor(Qt::white) << QColor(38, 37, 30, 160);
        QTest::newRow("dark theme") << QColor(20, 20, 20) << QColor(10, 10, 8, 220);
    }

    void overlayScrim()
    {
        QFETCH(QColor, window);
        QFETCH(QColor, scrim);
        SignInPromptOverlay overlay;
        QPalette palette = overlay.palette();
        palette.setColor(QPalette::Window, window);
        overlay.setPalette(palette);
        overlay.resize(600, 500);
        QImage image(overlay.size(), QImage::Format_ARGB32);
        // On a transparent image the pixel keeps the scrim's own colour and alpha. An opaque
        // background would blend with it and the comparison would fail.
        image.fill(Qt::transparent);
        // Without the DrawChildren flag the card is left out, and the region limits painting to
        // the corner that holds the tested pixel. The overlay never has to be shown.
        overlay.render(&image, QPoint(), QRegion(0, 0, 10, 10), QWidget::DrawWindowBackground);
        QCOMPARE(image.pixelColor(2, 2), scrim);
    }

    void overlayRightToLeft()
    {
        QApplication::setLayoutDirection(Qt::RightToLeft);
        SignInPromptOverlay overlay;
        overlay.resize(800, 640);
        overlay.show();
        QVERIFY(QTest::qWaitForWindowExposed(&overlay));
        shot(&overlay, QStringLiteral("signin-prompt-rtl"));
    }

    // --- phone verification ---

    void phoneNumbers_data()
    {
        // The first five rows are one number, 9121234567, written with different prefixes. Digits
        // outside ASCII are refused even when they spell the same number.
        QTest::addColumn<QString>("phone");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("09 prefix") << "09121234567" << true;
        QTest::newRow("98 prefix") << "989121234567" << true;
        QTest::newRow("+98 prefix") << "+989121234567" << true;
        QTest::newRow("0098 prefix") << "00989121234567" << true;
        QTest::newRow("no prefix") << "9121234567" << true;
        QTest::newRow("spaces and dashes, ten digits") << "0912-123 4567" << true;
        QTest::newRow("six digits") << "123456" << false;
        QTest::newRow("Persian digits") << QStringLiteral("۰۹۱۲۱۲۳۴۵۶۷") << false;
    }

    void phoneNumbers()
    {
        QFETCH(QString, phone);
        QFETCH(bool, accepted);
        // With no client and no session, the error text tells how far sendCode() got. A good
        // number passes the format check and stops at "Sign in first."; a bad one stops earlier
        // with the format message. So the format check must come before the session check.
        PhoneVerifyDialog dialog(nullptr, nullptr);
        dialog.findChild<QLineEdit *>(QStringLiteral("phoneOtpPhone"))->setText(phone);
        dialog.sendCode();
        const QString error = errorLabel(&dialog)->text();
        QCOMPARE(error, accepted ? QStringLiteral("Sign in first.")
                                 : QStringLiteral("Enter a valid Iranian mobile number (09xxxxxxxxx)."));
    }

    void phoneFlowAgainstServer()
    {
        SettingsFixture::fresh();
        auto settings = SettingsFixture::open();
        StubHttpServer server;
        QVERIFY(server.listen());
        settings->setCustomApiBaseUrlEnabled(true);
        settings->setApiBaseUrl(server.baseUrl());
        // The token "tok" stored here is the one the Authorization header must carry later.
        QVERIFY(settings->setSession(QStringLiteral("tok"), QString(), 7, QString(), QString()));
        ApiClient api(settings.get());
        SessionManager session(settings.get(), &api);
        server.setResponse("POST", QStringLiteral("/api/v1/auth/phone/send-otp"),
                           StubHttpResponse::json(200, R"({"phone":"+989121234567","resend_after":0})"));
        // The queued reply answers one request, after which the standing reply set below takes
        // over. The first code sent to the server is thus refused with 400 and the second
        // accepted.
        server.enqueueResponse("POST", QStringLiteral("/api/v1/auth/phone/verify-otp"),
                               StubHttpResponse::json(400, R"({"detail":"Wrong code"})"));
        server.setResponse("POST", QStringLiteral("/api/v1/auth/phone/verify-otp"),
                           StubHttpResponse::json(200, R"({"id":7,"phone_verified":true})"));

        PhoneVerifyDialog dialog(&api, &session);
        QSignalSpy verified(&dialog, &PhoneVerifyDialog::verified);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        shot(&dialog, QStringLiteral("phone-step"));
        auto *phone = dialog.findChild<QLineEdit *>(QStringLiteral("phoneOtpPhone"));
        auto *code = dialog.findChild<QLineEdit *>(QStringLiteral("phoneOtpCode"));
        // The blanks around the number must be gone in the request body checked below, while the
        // 09 form is sent as typed.
        phone->setText(QStringLiteral(" 09121234567 "));
        QTest::keyClick(phone, Qt::Key_Return);
        // Checked before the event loop runs again, so the busy label has to appear while the key
        // press is being handled.
        QVERIFY(dialog.findChild<QLabel *>(QStringLiteral("authBusyLabel"))->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(code->isVisible(), 10000);
        // resend_after 0 still gives one second of cooldown.
        QPushButton *again = buttonWithText(&dialog, QStringLiteral("Send again (1s)"));
        QVERIFY(again);
        QVERIFY(!again->isEnabled());
        QCOMPARE(server.requests().constFirst().header("Authorization"), QByteArray("Bearer tok"));
        QCOMPARE(QJsonDocument::fromJson(server.requests().constFirst().body).object().value("phone").toString(),
                 QStringLiteral("09121234567"));
        // Return in the phone field during the cooldown does nothing.
        QTest::keyClick(phone, Qt::Key_Return);
        QCOMPARE(server.requestCount(), 1);
        // The same button is followed through its text change; both its state and its text must be
        // back to normal.
        QTRY_VERIFY_WITH_TIMEOUT(again->isEnabled() && again->text() == QStringLiteral("Send again"), 10000);

        code->setText(QStringLiteral("12345"));
        dialog.verifyCode();
        // Five characters are refused by the dialog itself, with its own message. Had they been
        // sent, they would have used up the queued 400 and the next code would have been accepted.
        QCOMPARE(errorLabel(&dialog)->text(), QStringLiteral("Enter the 6-digit code from SMS."));
        // Six letters pass the dialog's length check and reach the server: the message expected
        // next is the "detail" text from its reply.
        code->setText(QStringLiteral("abcdef"));
        QTest::keyClick(code, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(errorLabel(&dialog)->text(), QStringLiteral("Wrong code"), 10000);
        // A refused code leaves the dialog on the code step, so another one can be entered without
        // a new SMS.
        QVERIFY(code->isVisible());
        shot(&dialog, QStringLiteral("phone-code-error"));
        code->setText(QStringLiteral("123456"));
        QTest::keyClick(code, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(verified.size(), 1, 10000);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // The token comes from the session's memory, read off the GUI thread from
    // a keyring that may be slow to answer; asking for a code waits for that
    // read without holding the GUI thread. The token's file is a FIFO here: a
    // read waits until the writer opens it, and the writer waits until the
    // click has been handled (or 10 s passed, which fails the test).
    void phoneCodeWaitsForTheSessionsRead()
    {
        SettingsFixture::fresh();
        auto settings = SettingsFixture::open();
        StubHttpServer server;
        QVERIFY(server.listen());
        settings->setCustomApiBaseUrlEnabled(true);
        settings->setApiBaseUrl(server.baseUrl());
        QVERIFY(settings->setSession(QStringLiteral("tok"), QString(), 7, QString(), QString()));
        ApiClient api(settings.get());
        server.setResponse("POST", QStringLiteral("/api/v1/auth/phone/send-otp"),
                           StubHttpResponse::json(200, R"({"phone":"+989121234567","resend_after":0})"));
        const QString file = SecureStore::filePath(QStringLiteral("accessToken"));
        // setSession() left a regular file at this path, and mkfifo() fails if the path exists.
        QVERIFY(QFile::remove(file));
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        QSemaphore returned;
        // Written by the writer thread and read here after join().
        std::atomic_bool waitedInVain = false;
        // The lambda holds references to the local variables above, so the thread must be joined
        // before they go out of scope.
        std::thread writer([&] {
            // If handling the click blocked on the token read, release() would not be reached and
            // this would time out after 10 s. The writer then still opens the FIFO, which frees
            // the reader, so the test fails instead of hanging.
            waitedInVain = !returned.tryAcquire(1, 10000);
            QFile fifo(file);
            // Opening for writing blocks until a reader has the FIFO open. The file closes when
            // the lambda ends, and that gives the reader its end of file.
            if (fifo.open(QIODevice::WriteOnly))
                fifo.write("tok-fifo");
        });
        // A session read as at start.
        SessionManager session(settings.get(), &api);
        PhoneVerifyDialog dialog(&api, &session);
        auto *phone = dialog.findChild<QLineEdit *>(QStringLiteral("phoneOtpPhone"));
        phone->setText(QStringLiteral("09121234567"));
        QTest::keyClick(phone, Qt::Key_Return);
        // The key press has returned while the writer is still held back, so the token cannot have
        // been read yet.
        QVERIFY(!session.sessionLoaded());
        returned.release();
        writer.join();
        // The request goes out only after the read has finished, and its result needs the event
        // loop, which this macro keeps running while it waits.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(), 1, 10000);
        // Removed ahead of the last checks, because a failing one returns at once and a FIFO left
        // here would block a later read of the token.
        QFile::remove(file);
        QVERIFY(!waitedInVain);
        // The value differs from the "tok" given to setSession(), so it can only have come through
        // the FIFO.
        QCOMPARE(server.requests().constFirst().header("Authorization"), QByteArray("Bearer tok-fifo"));
    }

    void phoneAlreadyVerifiedClosesAtOnce()
    {
        PhoneVerifyDialog dialog(nullptr, nullptr);
        QSignalSpy verified(&dialog, &PhoneVerifyDialog::verified);
        PhoneOtpSendResult result;
        result.ok = true;
        result.alreadyVerified = true;
        // Called directly with a made-up result, so the reply handling is tested without a server.
        dialog.onSendFinished(result);
        QCOMPARE(verified.size(), 1);
        // The dialog was never shown, so isVisible() would be false in any case. isVisibleTo()
        // asks whether the field would appear once the dialog does.
        QVERIFY(!dialog.findChild<QLineEdit *>(QStringLiteral("phoneOtpCode"))->isVisibleTo(&dialog));
    }

    void phoneCooldownCountsDown()
    {
        PhoneVerifyDialog dialog(nullptr, nullptr);
        dialog.setInitialPhone(QStringLiteral(" 09121234567 "));
        // Giving an initial phone puts the dialog into the state after a sent code, with a full
        // cooldown of 60 seconds.
        QVERIFY(buttonWithText(&dialog, QStringLiteral("Send again (60s)")));
        // Looked up by type alone, so this expects the cooldown timer to be the first QTimer found
        // in the dialog.
        auto *timer = dialog.findChild<QTimer *>();
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 1000);
        // One tick by hand takes the counter from 60 to 59 without waiting a real second.
        dialog.tickCooldown();
        QVERIFY(buttonWithText(&dialog, QStringLiteral("Send again (59s)")));
    }

    void phoneRightToLeft()
    {
        QApplication::setLayoutDirection(Qt::RightToLeft);
        PhoneVerifyDialog dialog(nullptr, nullptr);
        dialog.setInitialPhone(QStringLiteral("09121234567"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // A phone number reads from left to right in any language, so this field keeps its
        // direction while the dialog around it is mirrored.
        QCOMPARE(dialog.findChild<QLineEdit *>(QStringLiteral("phoneOtpPhone"))->layoutDirection(), Qt::LeftToRight);
        shot(&dialog, QStringLiteral("phone-code-rtl"));
    }
};

// Supplies main() for this test program. The .moc file is included after it because the Q_OBJECT
// classes are defined in a source file, and their meta-object code needs the full definitions
// above.
VORLEX_TEST_GUI_MAIN(TestAccountWidgets)
#include "tst_accountwidgets.moc"
