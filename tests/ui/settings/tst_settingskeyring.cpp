// The key fields of the agents and network sections over the real secure
// store: while the keyring never answers and without a keyring at all, the
// fields show that their value is on its way, fill in, take a typed key and
// store it, and the GUI thread keeps answering throughout.

#include "core/app/asyncwork.h"
#include "core/settings/securestore.h"
#include "tests/support/guiticker.h"
#include "tests/support/silentkeyring.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/settings/settingsrig.h"

#include <QScrollArea>

using SilentKeyring::kGuiGapLimitMs;

namespace {
constexpr int kKeyringWaitMs = 90000;
} // namespace

class TestSettingsKeyring final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void keyFieldsNeverWaitOnTheKeyring_data();
    void keyFieldsNeverWaitOnTheKeyring();

private:
    [[nodiscard]] QLineEdit *keyField(const QString &section, const char *label) const
    {
        return rig.labelled<QLineEdit>(section, QString::fromUtf8(label));
    }
    // Types the key into the field and leaves it, as a user saving it does.
    void enterKey(const QString &section, QLineEdit *field, const QString &key);

    SettingsRig rig;
    std::unique_ptr<SilentKeyring::SilentSecrets> m_silent;
    int m_keyChanges = 0;
};

void TestSettingsKeyring::initTestCase()
{
    if (SilentKeyring::sharedBus().address().isEmpty())
        QSKIP("dbus-daemon missing (scripts/deps.sh installs it)");
    SilentKeyring::shortenCallTimeout();
}

void TestSettingsKeyring::cleanup()
{
    // Work still out may wait on the keyring: it ends before the name goes.
    QVERIFY(AsyncWork::pool()->waitForDone(kKeyringWaitMs));
    m_silent.reset();
    rig.reset();
}

void TestSettingsKeyring::enterKey(const QString &section, QLineEdit *field, const QString &key)
{
    rig.page->showSection(section);
    field->setFocus(Qt::OtherFocusReason);
    field->selectAll();
    QTest::keyClicks(field, key);
    rig.page->findChild<QLineEdit *>(QStringLiteral("settingsSearch"))->setFocus(Qt::OtherFocusReason);
}

void TestSettingsKeyring::keyFieldsNeverWaitOnTheKeyring_data()
{
    QTest::addColumn<bool>("silent");
    QTest::newRow("keyring never answers") << true;
    QTest::newRow("no keyring, owner-only files") << false;
}

void TestSettingsKeyring::keyFieldsNeverWaitOnTheKeyring()
{
    QFETCH(bool, silent);
    rig.prepare();
    // Stored while nobody holds the keyring's name: the store answers at once.
    rig.settings->setByokOpenAiEnabled(true);
    rig.settings->setWebSearchProvider(QStringLiteral("brave"));
    QVERIFY(rig.settings->setByokOpenAiApiKey(QStringLiteral("sk-old")));
    QVERIFY(rig.settings->setWebSearchApiKey(QStringLiteral("ws-old")));
    if (silent) {
        m_silent = std::make_unique<SilentKeyring::SilentSecrets>(SilentKeyring::sharedBus().address());
        QVERIFY(m_silent->start());
    }
    m_keyChanges = 0;
    connect(rig.settings.get(), &AppSettings::aiSettingsChanged, this, [this] { ++m_keyChanges; });

    GuiTicker ticker;
    rig.open();
    QLineEdit *openAi = keyField(QStringLiteral("agents"), "OpenAI API key");
    QLineEdit *webSearch = keyField(QStringLiteral("network"), "Web search API key");
    QVERIFY(openAi && webSearch);
    // Until the store answers, the fields say so and take no typing.
    for (QLineEdit *field : {openAi, webSearch}) {
        QVERIFY(!field->isEnabled());
        QCOMPARE(field->placeholderText(), QStringLiteral("Loading…"));
        QVERIFY(field->text().isEmpty());
    }
    rig.showActive();
    if (silent) {
        rig.page->showSection(QStringLiteral("agents"));
        const auto toKeyField = [openAi] {
            for (QWidget *w = openAi; w; w = w->parentWidget()) {
                if (auto *area = qobject_cast<QScrollArea *>(w)) {
                    area->ensureWidgetVisible(openAi, 50, 300);
                    break;
                }
            }
        };
        bool shot = false;
        ticker.outside([&] {
            shot = TestShots::save(rig.page.get(), QStringLiteral("settings"), QStringLiteral("agents-keys-loading"),
                                   toKeyField);
        });
        QVERIFY(shot);
    }
    QTRY_COMPARE_WITH_TIMEOUT(openAi->text(), QStringLiteral("sk-old"), kKeyringWaitMs);
    QCOMPARE(webSearch->text(), QStringLiteral("ws-old"));
    QVERIFY(openAi->isEnabled() && webSearch->isEnabled());
    QCOMPARE(openAi->placeholderText(), QStringLiteral("sk-…"));
    QVERIFY(webSearch->placeholderText().isEmpty());

    enterKey(QStringLiteral("agents"), openAi, QStringLiteral("sk-new"));
    QTRY_COMPARE_WITH_TIMEOUT(m_keyChanges, 1, kKeyringWaitMs);
    enterKey(QStringLiteral("network"), webSearch, QStringLiteral("ws-new"));
    QTRY_COMPARE_WITH_TIMEOUT(m_keyChanges, 2, kKeyringWaitMs);
    if (silent)
        QVERIFY(m_silent->calls() > 0);
    QVERIFY2(ticker.longestGapMs() < kGuiGapLimitMs, qPrintable(QString::number(ticker.longestGapMs())));

    // The reads after each change keep what was typed, with no reason shown.
    settleKeyJobs(kKeyringWaitMs);
    QVERIFY(rig.visibleErrors(QStringLiteral("agents")).isEmpty());
    QVERIFY(rig.visibleErrors(QStringLiteral("network")).isEmpty());
    QCOMPARE(openAi->text(), QStringLiteral("sk-new"));
    QCOMPARE(webSearch->text(), QStringLiteral("ws-new"));

    // Read back, by the store itself and by a page opened afresh.
    const AppSettings::StoredKeys stored = AppSettings::storedKeys();
    QCOMPARE(stored.openAi, QStringLiteral("sk-new"));
    QCOMPARE(stored.webSearch, QStringLiteral("ws-new"));
    rig.open();
    openAi = keyField(QStringLiteral("agents"), "OpenAI API key");
    webSearch = keyField(QStringLiteral("network"), "Web search API key");
    QTRY_COMPARE_WITH_TIMEOUT(openAi->text(), QStringLiteral("sk-new"), kKeyringWaitMs);
    QCOMPARE(webSearch->text(), QStringLiteral("ws-new"));
}

// The bus is the session bus before the application first reaches one.
VORLEX_TEST_ENTRY
{
    TestEnv::isolate();
    (void)SilentKeyring::sharedBus().start(TestEnv::root() + QStringLiteral("/settings-keyring-bus.conf"));
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestSettingsKeyring tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_settingskeyring.moc"
