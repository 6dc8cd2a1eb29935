/*
 * Drives the settings page through its widgets and checks what reaches the stored settings, what
 * signals are sent and what the page then shows. init() prepares the shared rig for each test or
 * data row and cleanup() resets it, so a test first puts values into the settings, the catalogue
 * or the stub server, then opens the page, and only then clicks or types. Small lookup helpers
 * find widgets by section and label or by object name. Typed fields are committed by moving focus
 * to another field or by Enter, and signal spies separate "not stored yet" from "stored once". The
 * model tests also share the ModelCatalog singleton, so each one that depends on its contents sets
 * them itself.
 */
#include "core/settings/modelselection.h"
#include "tests/support/testenv.h"
#include "tests/ui/settings/settingsrig.h"
#include "ui/chat/modelpickerpopup.h"
#include "ui/chat/modelpickertrigger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// The agents, network and models sections over real services.
class TestSettingsSections final : public QObject {
    Q_OBJECT

private:
    // One rig serves the whole class, but its settings and page belong to a single run: take
    // widget pointers only after open() and never keep them across a reset().
    SettingsRig rig;

    QString A() const { return QStringLiteral("agents"); }
    QString N() const { return QStringLiteral("network"); }
    QString M() const { return QStringLiteral("models"); }
    QComboBox *permissionCombo() const { return rig.labelled<QComboBox>(A(), QStringLiteral("Tool permissions")); }
    QPlainTextEdit *denyEditor() const { return rig.labelled<QPlainTextEdit>(A(), QStringLiteral("Extra Shell deny patterns")); }
    // The label arrives as UTF-8 and must match the section's wording. The result is used
    // unchecked by callers, so a reworded label on the page has to be changed here as well.
    QLineEdit *field(const QString &section, const char *label) const
    {
        return rig.labelled<QLineEdit>(section, QString::fromUtf8(label));
    }
    // A place to send the focus so that the field being edited loses it, which is what commits the
    // typed text. It is looked up from the page and not from a section, so the agents and network
    // tests can both use it.
    QWidget *elsewhere() const { return rig.page->findChild<QLineEdit *>(QStringLiteral("settingsSearch")); }
    QLabel *planMeta() const { return rig.sectionPage(A())->findChild<QLabel *>(QStringLiteral("settingsPlanMeta")); }
    // The hint has no object name of its own, so it is found as the last "mutedLabel" sitting
    // directly in the card that holds the list. Each model row also contains a "mutedLabel";
    // Qt::FindDirectChildrenOnly keeps those nested ones out. Another muted label added to the
    // card after the hint would be picked up instead.
    QLabel *modelHint() const
    {
        QWidget *card = rig.page->findChild<QWidget *>(QStringLiteral("settingsModelList"))->parentWidget();
        const QList<QLabel *> muted = card->findChildren<QLabel *>(QStringLiteral("mutedLabel"), Qt::FindDirectChildrenOnly);
        return muted.last();
    }
    // Walks the layout instead of calling findChildren(), so the rows come back in layout order
    // and without the widgets nested inside them. Items that carry no widget, such as spacers,
    // give null and are skipped. Tests compare both the number of rows and the order of their ids.
    QList<QWidget *> modelRows() const
    {
        QList<QWidget *> rows;
        auto *list = rig.page->findChild<QWidget *>(QStringLiteral("settingsModelList"));
        for (int i = 0; i < list->layout()->count(); ++i)
            if (QWidget *w = list->layout()->itemAt(i)->widget())
                rows.append(w);
        return rows;
    }
    // Gives null when the id has no row, for example when the filter leaves it out. modelCheck()
    // passes that null on, and the tests use both results directly, so ask only for ids that
    // should be listed.
    QWidget *modelRow(const QString &id) const
    {
        for (QWidget *row : modelRows())
            if (row->property("modelId").toString() == id)
                return row;
        return nullptr;
    }
    QCheckBox *modelCheck(const QString &id) const
    {
        QWidget *row = modelRow(id);
        return row ? row->findChild<QCheckBox *>(QStringLiteral("settingsModelCheck")) : nullptr;
    }
    // An empty list means that every model is enabled, not that none is. The model tests below
    // depend on this reading.
    QStringList storedEnabled() const { return rig.settings->listPref(QStringLiteral("enabled_models")); }

    // Each entry serves a test: "REASONING" in capitals proves that search ignores case, and the
    // third model has a display name of two blanks and no description, so its row must fall back
    // to the id. The ids and their order are repeated in the expected lists of the tests, so a
    // change here has to be carried over there.
    static QList<CatalogModel> threeModels()
    {
        return {{QStringLiteral("gpt-x"), QStringLiteral("GPT X"), QStringLiteral("Broad knowledge"), {}},
                {QStringLiteral("claude-y"), QStringLiteral("Claude Y"), QStringLiteral("Careful REASONING"), {}},
                {QStringLiteral("gemini-z"), QStringLiteral("  "), QString(), {}}};
    }

    // Builds the answer as a bare array of objects, the shape the catalogue accepts; an object
    // wrapping the array is the "not an array" failure in catalogueFromTheServer_data(). The
    // fourth member of CatalogModel is not sent.
    static QByteArray modelsJson(const QList<CatalogModel> &models)
    {
        QJsonArray rows;
        for (const CatalogModel &m : models)
            rows.append(QJsonObject{{QStringLiteral("id"), m.id},
                                    {QStringLiteral("display_name"), m.displayName},
                                    {QStringLiteral("description"), m.description}});
        return QJsonDocument(rows).toJson(QJsonDocument::Compact);
    }

private slots:
    // Qt Test runs init() before and cleanup() after each test function, and once per row for
    // tests with a data table, so no row sees settings stored by the one before.
    void init() { rig.prepare(); }
    void cleanup() { rig.reset(); }

    // ---- Agents ----

    // Mend: an unknown mode reads as "ask", and "Allow safe" is the default.
    void permissionModeAtLoad_data()
    {
        // The column is a QVariant so that a row can stand for "no value stored". An invalid
        // QVariant is such a row, which an empty string could not express.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("selected");
        QTest::newRow("ASK in capitals with a blank") << QVariant(QStringLiteral("ASK ")) << "ask";
        QTest::newRow("an unknown mode asks") << QVariant(QStringLiteral("yolo")) << "ask";
        QTest::newRow("nothing stored: allow safe") << QVariant() << "allow_safe";
        QTest::newRow("allow_all") << QVariant(QStringLiteral("allow_all")) << "allow_all";
    }

    void permissionModeAtLoad()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, selected);
        // init() has already prepared a rig without a seed, so it is reset and prepared again with
        // the wanted value in place before the settings are used. An invalid value adds no entry,
        // which makes the default apply.
        rig.reset();
        QVariantMap seed;
        if (stored.isValid())
            seed.insert(QStringLiteral("ai/agentPermissionMode"), stored);
        rig.prepare(seed);
        // The spy has to exist before open(), because the rule is that loading an odd value such
        // as "ASK " only changes what is shown and does not write a corrected mode back.
        QSignalSpy spy(rig.settings.get(), &AppSettings::aiSettingsChanged);
        rig.open();
        QCOMPARE(permissionCombo()->currentData().toString(), selected);
        QCOMPARE(spy.count(), 0);
    }

    // The word "Default" must sit on item 1 and not on item 2, and the combo's own tooltip must
    // agree with the items. Choosing index 2 must then store "allow_all", which ties the order of
    // the items to the stored modes.
    void permissionTooltipsNameTheDefault()
    {
        rig.open();
        QComboBox *combo = permissionCombo();
        QCOMPARE(combo->itemData(0).toString(), QStringLiteral("ask"));
        QVERIFY(combo->itemData(1, Qt::ToolTipRole).toString().contains(QLatin1String("Default")));
        QVERIFY(!combo->itemData(2, Qt::ToolTipRole).toString().contains(QLatin1String("Default")));
        QVERIFY(combo->toolTip().contains(QLatin1String("Allow safe auto-runs reads (default)")));
        QVERIFY(!combo->toolTip().contains(QLatin1String("like Rivode (default)")));
        combo->setCurrentIndex(2);
        QCOMPARE(rig.settings->agentPermissionMode(), QStringLiteral("allow_all"));
    }

    // The typed text is two padded entries with an empty line between them. While the editor has
    // focus nothing may be stored; on focus loss the entries are trimmed, the empty line is
    // dropped, and the editor is rewritten to show exactly the two stored lines. In the literals
    // "\\|" is one backslash and a bar, so the pattern must come through with its backslash
    // intact.
    void denyEditorStoresTrimmedEntriesOnFocusLoss()
    {
        rig.open();
        rig.showActive();
        rig.page->showSection(A());
        QSignalSpy spy(rig.settings.get(), &AppSettings::aiSettingsChanged);
        QPlainTextEdit *editor = denyEditor();
        editor->setFocus(Qt::OtherFocusReason);
        QTest::keyClicks(editor, QStringLiteral("  rm -rf  "));
        QTest::keyClick(editor, Qt::Key_Return);
        QTest::keyClick(editor, Qt::Key_Return);
        QTest::keyClicks(editor, QStringLiteral("  curl .*\\|sh "));
        QCOMPARE(spy.count(), 0);
        elsewhere()->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
        QCOMPARE(rig.settings->shellExtraDenyPatterns(), (QStringList{"rm -rf", "curl .*\\|sh"}));
        QCOMPARE(editor->toPlainText(), QStringLiteral("rm -rf\ncurl .*\\|sh"));
        // The same list again, blanks aside, stores nothing.
        editor->setFocus(Qt::OtherFocusReason);
        // The cursor goes to the end so that the three blanks trail the last entry. After
        // trimming, the list equals the stored one, so the signal count must stay at 1 even though
        // the raw text differed.
        editor->moveCursor(QTextCursor::End);
        QTest::keyClicks(editor, QStringLiteral("   "));
        elsewhere()->setFocus(Qt::OtherFocusReason);
        QCOMPARE(spy.count(), 1);
    }

    // Extends the number-row mend to the stall time-out.
    void timeoutStoresWhenEditingFinishes()
    {
        // Typing 45000 passes through 4, 45, 450 and 4500. Storing on each value change would save
        // those as time-outs, so the count must be 0 until Enter and exactly 1 afterwards.
        rig.open();
        rig.showActive();
        rig.page->showSection(A());
        auto *spin = rig.labelled<QSpinBox>(A(), QStringLiteral("Timeout"));
        QVERIFY(spin);
        QSignalSpy spy(rig.settings.get(), &AppSettings::aiSettingsChanged);
        spin->setFocus(Qt::OtherFocusReason);
        spin->selectAll();
        QTest::keyClicks(spin, QStringLiteral("45000"));
        QCOMPARE(spy.count(), 0);
        finishWithEnter(spin);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(rig.settings->aiTimeoutMs(), 45000);
    }

    void openAiSwitchKeepsItsFields()
    {
        // Key, address and switch are stored before the page opens, so this also covers loading
        // them. Switching off must only disable the two fields: the key stays in the store, and
        // switching on again shows both values without typing them anew.
        QVERIFY(rig.settings->setByokOpenAiApiKey(QStringLiteral("sk-one")));
        rig.settings->setByokOpenAiBaseUrl(QStringLiteral("https://proxy.example/v1"));
        rig.settings->setByokOpenAiEnabled(true);
        rig.open();
        QCheckBox *sw = rig.checkBox(A(), QStringLiteral("Use my OpenAI / OpenAI-compatible key"));
        QLineEdit *key = field(A(), "OpenAI API key");
        QLineEdit *base = field(A(), "Override OpenAI base URL");
        QCOMPARE(key->echoMode(), QLineEdit::Password);
        // The key text is waited for instead of compared at once, as it need not be in the field
        // yet when open() returns. Toggling the switch before it has arrived would make the later
        // comparisons depend on timing.
        QTRY_COMPARE_WITH_TIMEOUT(key->text(), QStringLiteral("sk-one"), 10000);
        sw->setChecked(false);
        QVERIFY(!key->isEnabled() && !base->isEnabled());
        QVERIFY(!rig.settings->byokOpenAiEnabled());
        QCOMPARE(rig.settings->byokOpenAiApiKey(), QStringLiteral("sk-one"));
        sw->setChecked(true);
        QVERIFY(key->isEnabled() && base->isEnabled());
        QCOMPARE(key->text(), QStringLiteral("sk-one"));
        QCOMPARE(base->text(), QStringLiteral("https://proxy.example/v1"));
    }

    // Emptying the field and leaving it deletes the stored key. The getter alone could not prove
    // this, since an entry holding an empty string would read the same, so the raw settings are
    // also checked for the absence of the entry.
    void clearingTheAnthropicKeyRemovesIt()
    {
        QVERIFY(rig.settings->setByokAnthropicApiKey(QStringLiteral("ant-key")));
        rig.settings->setByokAnthropicEnabled(true);
        rig.open();
        rig.showActive();
        rig.page->showSection(A());
        QLineEdit *key = field(A(), "Anthropic API key");
        QTRY_COMPARE_WITH_TIMEOUT(key->text(), QStringLiteral("ant-key"), 10000);
        key->setFocus(Qt::OtherFocusReason);
        key->selectAll();
        QTest::keyClick(key, Qt::Key_Delete);
        elsewhere()->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY_WITH_TIMEOUT(rig.settings->byokAnthropicApiKey().isEmpty(), 10000);
        QVERIFY(!SettingsFixture::rawHas(QStringLiteral("ai/byokAnthropicApiKey")));
    }

    // Mend: a key the secure store refuses stays in its field with the reason.
    void refusedKeyStaysWithItsReason_data()
    {
        // Each row names a section and a field label, so one test body covers all four key fields.
        // The label also selects the getter at the end of the test, so its first word matters.
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("label");
        QTest::newRow("OpenAI key") << "agents" << "OpenAI API key";
        QTest::newRow("Anthropic key") << "agents" << "Anthropic API key";
        QTest::newRow("Google key") << "agents" << "Google AI API key";
        QTest::newRow("web search key") << "network" << "Web search API key";
    }

    void refusedKeyStaysWithItsReason()
    {
        QFETCH(QString, section);
        QFETCH(QString, label);
        // All three provider switches are turned on so that whichever key field the row names can
        // be edited. The web search key needs a provider that uses one: with "brave" its field is
        // enabled, while the DuckDuckGo entry would leave it disabled.
        rig.settings->setByokOpenAiEnabled(true);
        rig.settings->setByokAnthropicEnabled(true);
        rig.settings->setByokGoogleEnabled(true);
        rig.settings->setWebSearchProvider(QStringLiteral("brave"));
        rig.open();
        rig.showActive();
        rig.page->showSection(section);
        // The store is broken only after the page has opened, so the failure under test is the
        // write and not the first load. The check for no visible errors further down fixes the
        // starting point: the single error counted later can then only come from the refused key.
        SettingsFixture::breakSecretStore();
        QLineEdit *key = rig.labelled<QLineEdit>(section, label);
        QVERIFY(key);
        QTRY_VERIFY_WITH_TIMEOUT(key->isEnabled(), 10000);
        QVERIFY(rig.visibleErrors(section).isEmpty());
        key->setFocus(Qt::OtherFocusReason);
        QTest::keyClicks(key, QStringLiteral("secret-123"));
        elsewhere()->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE_WITH_TIMEOUT(rig.visibleErrors(section).size(), 1, 10000);
        // The reason says why the keyring was passed over too.
        const QString reason = rig.visibleErrors(section).first()->text();
        QVERIFY2(reason.startsWith(QStringLiteral("Could not store the key. "))
                     && reason.contains(QStringLiteral("keyring")),
                 qPrintable(reason));
        QCOMPARE(key->text(), QStringLiteral("secret-123"));
        // A reload for another change keeps the text the store did not take.
        rig.settings->setAiTimeoutMs(rig.settings->aiTimeoutMs() + 1000);
        // The pending key work is settled before the text is compared, as a comparison made too
        // early could pass before the reload had a chance to overwrite the field.
        settleKeyJobs();
        QCOMPARE(key->text(), QStringLiteral("secret-123"));
        // Once the store works again, the next finished edit stores it and clears the reason.
        QFile::remove(SecureStore::folder());
        // End places the cursor behind the kept text, so typing "4" turns "secret-123" into
        // "secret-1234". Finding that value in the store proves that the refused text itself was
        // saved together with the new digit, and not the digit alone.
        key->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(key, Qt::Key_End);
        QTest::keyClicks(key, QStringLiteral("4"));
        elsewhere()->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY_WITH_TIMEOUT(rig.visibleErrors(section).isEmpty(), 10000);
        // Picks the getter that belongs to the row's label. The web search key is the fallback, so
        // a new row with any other label needs its own branch here, or the test would read the
        // wrong setting.
        const QString stored = label.startsWith(QLatin1String("OpenAI"))  ? rig.settings->byokOpenAiApiKey()
            : label.startsWith(QLatin1String("Anthropic"))                ? rig.settings->byokAnthropicApiKey()
            : label.startsWith(QLatin1String("Google"))                   ? rig.settings->byokGoogleApiKey()
                                                                          : rig.settings->webSearchApiKey();
        QCOMPARE(stored, QStringLiteral("secret-1234"));
    }

    // The preference "inline_diffs" and the auto-apply setting are opposites. If auto-apply was
    // on, setting "inline_diffs" to true turns it off and the open check box must follow. The
    // signal count of 1 is the preference change itself; a check box that wrote its new state back
    // would raise it.
    void inlineDiffsRechecksAutoApplyWithoutWriting()
    {
        rig.open();
        QCheckBox *autoApply = rig.checkBox(
            A(), QStringLiteral("Auto-apply agent file writes (on by default; disable to Accept before disk write)"));
        QVERIFY(autoApply);
        const bool before = rig.settings->agentAutoApplyWrites();
        QCOMPARE(autoApply->isChecked(), before);
        QSignalSpy spy(rig.settings.get(), &AppSettings::preferenceChanged);
        rig.settings->setPreference(QStringLiteral("inline_diffs"), before);
        QCOMPARE(rig.settings->agentAutoApplyWrites(), !before);
        QCOMPARE(autoApply->isChecked(), !before);
        QCOMPARE(spy.count(), 1);
    }

    // Filling a combo box or check box from code sends the same change signals as a user's choice,
    // so a page that loads without guarding its handlers would store values just by opening. The
    // two settings are written before the spies are created, which leaves the sum of the three
    // counts to open() alone.
    void loadingWritesNothing()
    {
        rig.settings->setShellSandboxLevel(QStringLiteral("restricted"));
        rig.settings->setAgentProtocol(QStringLiteral("path_b"));
        QSignalSpy ai(rig.settings.get(), &AppSettings::aiSettingsChanged);
        QSignalSpy prefs(rig.settings.get(), &AppSettings::preferenceChanged);
        QSignalSpy local(rig.settings.get(), &AppSettings::localApiSettingsChanged);
        rig.open();
        QCOMPARE(rig.labelled<QComboBox>(A(), QStringLiteral("Shell OS sandbox"))->currentData().toString(),
                 QStringLiteral("restricted"));
        QCOMPARE(rig.labelled<QComboBox>(A(), QStringLiteral("Cloud protocol"))->currentData().toString(),
                 QStringLiteral("path_b"));
        QCOMPARE(ai.count() + prefs.count() + local.count(), 0);
    }

    // ---- Network ----

    void customServerNeedsConfirmation_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("cancel keeps the official server") << false;
        QTest::newRow("OK turns custom mode on") << true;
    }

    void customServerNeedsConfirmation()
    {
        QFETCH(bool, accept);
        rig.open();
        // The check box is matched by the start of its text because the wording goes on after the
        // bracket. If several matched, the last would be taken; the check after the loop stops the
        // test when none does.
        QCheckBox *official = nullptr;
        for (QCheckBox *box : rig.sectionPage(N())->findChildren<QCheckBox *>())
            if (box->text().startsWith(QLatin1String("Use official Vorlex server (")))
                official = box;
        QVERIFY(official && official->isChecked());
        QLineEdit *url = field(N(), "vorlex-server URL");
        QVERIFY(url->isReadOnly() && !url->isEnabled());
        // The answer has to be arranged before the box is unchecked, since the confirmation
        // appears while setChecked(false) is still running. On Cancel the switch must return to
        // checked and the address field stay read-only and disabled; on OK all of these are
        // reversed.
        answerNextBox(accept ? QMessageBox::Ok : QMessageBox::Cancel);
        official->setChecked(false);
        QCOMPARE(rig.settings->customApiBaseUrlEnabled(), accept);
        QCOMPARE(official->isChecked(), !accept);
        QCOMPARE(url->isReadOnly(), !accept);
        QCOMPARE(url->isEnabled(), accept);
        QCOMPARE(rig.visibleErrors(N()).size(), accept ? 1 : 0); // the custom-mode warning
    }

    void serverAddressRules_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("errorWhileTyping");
        QTest::addColumn<QString>("stored");
        QTest::newRow("http localhost") << "http://localhost:8080" << false << "http://localhost:8080";
        QTest::newRow("http 127.0.0.1") << "http://127.0.0.1:9" << false << "http://127.0.0.1:9";
        QTest::newRow("http ::1") << "http://[::1]:9" << false << "http://[::1]:9";
        QTest::newRow("http other host warns but stores") << "http://evil.example" << true << "http://evil.example";
        QTest::newRow("https with trailing slashes") << "https://mine.example///" << false << "https://mine.example";
        QTest::newRow("cleared stores the default") << "" << false << AppSettings::defaultApiBaseUrl();
    }

    void serverAddressRules()
    {
        QFETCH(QString, typed);
        QFETCH(bool, errorWhileTyping);
        QFETCH(QString, stored);
        // Custom mode is set directly in the settings, so no confirmation box appears here. The
        // starting address appears in none of the rows, so a match with the expected value cannot
        // come from an edit that was never stored.
        rig.settings->setCustomApiBaseUrlEnabled(true);
        rig.settings->setApiBaseUrl(QStringLiteral("https://start.example"));
        rig.open();
        rig.showActive();
        rig.page->showSection(N());
        QLineEdit *url = field(N(), "vorlex-server URL");
        url->setFocus(Qt::OtherFocusReason);
        url->selectAll();
        QTest::keyClick(url, Qt::Key_Delete);
        QTest::keyClicks(url, typed);
        // The address error is the second error label; the custom warning stays.
        QCOMPARE(rig.visibleErrors(N()).size(), errorWhileTyping ? 2 : 1);
        elsewhere()->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE_WITH_TIMEOUT(rig.settings->apiBaseUrl(), stored, 10000);
        QCOMPARE(url->text(), stored);
        // Once the edit is committed and the field shows the tidied address, the page must not
        // count it as an unsaved change.
        QVERIFY(!rig.page->isDirty());
    }

    void officialAgainRestoresTheDefaultAddress()
    {
        rig.settings->setCustomApiBaseUrlEnabled(true);
        rig.settings->setApiBaseUrl(QStringLiteral("https://mine.example"));
        rig.open();
        QCheckBox *official = nullptr;
        for (QCheckBox *box : rig.sectionPage(N())->findChildren<QCheckBox *>())
            if (box->text().startsWith(QLatin1String("Use official Vorlex server (")))
                official = box;
        official->setChecked(true);
        QVERIFY(!rig.settings->customApiBaseUrlEnabled());
        QCOMPARE(rig.settings->apiBaseUrl(), AppSettings::defaultApiBaseUrl());
        QCOMPARE(field(N(), "vorlex-server URL")->text(), AppSettings::defaultApiBaseUrl());
        // With the switch on, a stray edit is reset to the stored address.
        field(N(), "vorlex-server URL")->setText(QStringLiteral("https://x.example"));
        // setText() does not send editingFinished, and a read-only, disabled field cannot be typed
        // into, so the signal is sent by hand to reach the commit handler. The handler must take
        // the stored address and ignore the text.
        emit field(N(), "vorlex-server URL")->editingFinished();
        QCOMPARE(field(N(), "vorlex-server URL")->text(), AppSettings::defaultApiBaseUrl());
        QCOMPARE(rig.settings->apiBaseUrl(), AppSettings::defaultApiBaseUrl());
    }

    // Mend: only a loopback host is stored; anything else is refused with a reason.
    void localApiHost_data()
    {
        // For the refused hosts the stored column is "::1", the value set before the page opens: a
        // refusal keeps the old host and puts it back into the field. A blank is not refused but
        // becomes 127.0.0.1.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("error");
        QTest::newRow("blank becomes 127.0.0.1") << "" << "127.0.0.1" << false;
        QTest::newRow("localhost") << "localhost" << "localhost" << false;
        QTest::newRow("::1") << "::1" << "::1" << false;
        QTest::newRow("all interfaces refused") << "0.0.0.0" << "::1" << true;
        QTest::newRow("a LAN address refused") << "192.168.1.20" << "::1" << true;
        QTest::newRow("a name refused") << "example.com" << "::1" << true;
    }

    void localApiHost()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(bool, error);
        // The host field is checked to be enabled after the local API is switched on, because keys
        // sent to a disabled field would change nothing. Custom server mode stays off, so its
        // warning does not add to the error count and the count stands for the host alone.
        rig.settings->setLocalApiEnabled(true);
        rig.settings->setLocalApiHost(QStringLiteral("::1"));
        rig.open();
        rig.showActive();
        rig.page->showSection(N());
        QLineEdit *host = field(N(), "Host");
        QVERIFY(host->isEnabled());
        host->setFocus(Qt::OtherFocusReason);
        host->selectAll();
        QTest::keyClick(host, Qt::Key_Delete);
        QTest::keyClicks(host, typed);
        finishWithEnter(host);
        QCOMPARE(rig.settings->localApiHost(), stored);
        QCOMPARE(host->text(), stored);
        const QList<QLabel *> errors = rig.visibleErrors(N());
        QCOMPARE(errors.size(), error ? 1 : 0);
        if (error)
            QVERIFY(errors.first()->text().contains(QLatin1String("127.0.0.1, localhost or ::1")));
    }

    // Mend: the port is stored once, when its edit is complete.
    void localApiPortStoresOnce()
    {
        rig.settings->setLocalApiEnabled(true);
        // Starts from 1 so that 8765 is a real change. The digits pass through 8, 87 and 876,
        // which are whole numbers too, so the spy must still read 0 after the last digit and 1
        // once the focus has left.
        rig.settings->setLocalApiPort(1);
        rig.open();
        rig.showActive();
        rig.page->showSection(N());
        auto *port = rig.labelled<QSpinBox>(N(), QStringLiteral("Port"));
        QSignalSpy spy(rig.settings.get(), &AppSettings::localApiSettingsChanged);
        port->setFocus(Qt::OtherFocusReason);
        port->selectAll();
        QTest::keyClicks(port, QStringLiteral("8765"));
        QCOMPARE(spy.count(), 0);
        elsewhere()->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
        QCOMPARE(rig.settings->localApiPort(), 8765);
    }

    // Mend: a settings change made elsewhere never throws away digits being typed.
    void portBeingTypedSurvivesAReload()
    {
        rig.settings->setLocalApiEnabled(true);
        rig.settings->setLocalApiPort(4000);
        rig.open();
        rig.showActive();
        rig.page->showSection(N());
        auto *port = rig.labelled<QSpinBox>(N(), QStringLiteral("Port"));
        QLineEdit *host = field(N(), "Host");
        port->setFocus(Qt::OtherFocusReason);
        port->selectAll();
        QTest::keyClicks(port, QStringLiteral("87"));
        rig.settings->setAiTimeoutMs(rig.settings->aiTimeoutMs() + 1000);
        QCOMPARE(port->text(), QStringLiteral("87"));
        finishWithEnter(port);
        QCOMPARE(rig.settings->localApiPort(), 87);
        host->setFocus(Qt::OtherFocusReason);
        host->selectAll();
        QTest::keyClicks(host, QStringLiteral("local"));
        rig.settings->setAiTimeoutMs(rig.settings->aiTimeoutMs() + 1000);
        QCOMPARE(host->text(), QStringLiteral("local"));
    }

    void webSearchProvider_data()
    {
        // The index ties each stored name to its place in the combo: 0 for DuckDuckGo, 1 for brave
        // and 2 for serpapi. An unknown name falls back to index 0, where the key field is
        // disabled.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("keyEnabled");
        QTest::newRow("brave") << "brave" << 1 << true;
        QTest::newRow("serpapi") << "serpapi" << 2 << true;
        QTest::newRow("an unknown provider shows DuckDuckGo") << "bing" << 0 << false;
    }

    void webSearchProvider()
    {
        QFETCH(QString, stored);
        QFETCH(int, index);
        QFETCH(bool, keyEnabled);
        rig.reset();
        // The provider is seeded beneath the settings object, so that a name the page does not
        // offer, such as "bing", is already there when the settings are read. init() has run by
        // then, hence the reset first.
        rig.prepare({{QStringLiteral("network/webSearchProvider"), stored}});
        QVERIFY(rig.settings->setWebSearchApiKey(QStringLiteral("k-1")));
        rig.open();
        auto *combo = rig.labelled<QComboBox>(N(), QStringLiteral("Web search provider"));
        QLineEdit *key = field(N(), "Web search API key");
        QCOMPARE(combo->currentIndex(), index);
        settleKeyJobs();
        QCOMPARE(key->isEnabled(), keyEnabled);
        QCOMPARE(key->echoMode(), QLineEdit::Password);
        // Choosing the provider without a key must disable the field but keep the stored key, so
        // returning to index 1 shows "k-1" again. For the unknown provider the combo already
        // stands at 0, so this line changes nothing and the step to index 1 is the first real
        // change.
        combo->setCurrentIndex(0);
        QVERIFY(!key->isEnabled());
        QCOMPARE(rig.settings->webSearchApiKey(), QStringLiteral("k-1"));
        combo->setCurrentIndex(1);
        QVERIFY(key->isEnabled());
        QCOMPARE(key->text(), QStringLiteral("k-1"));
        QCOMPARE(rig.settings->webSearchProvider(), QStringLiteral("brave"));
    }

    // ---- Models ----

    void catalogueFromTheServer_data()
    {
        // An empty array is a valid answer and clears the catalogue to 0 rows, while both failures
        // leave the 2 models that were there before. The status line is compared only by its
        // start, so the row for status 500 does not fix the words after the colon.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("statusLine");
        QTest::addColumn<int>("rows");
        QTest::newRow("models") << 200 << modelsJson(threeModels()) << "3 model(s) available on your plan." << 3;
        QTest::newRow("none") << 200 << QByteArray("[]") << "No models on the current plan." << 0;
        QTest::newRow("500") << 500 << QByteArray(R"({"error":"backend down"})") << "Could not load models: " << 2;
        QTest::newRow("not an array") << 200 << QByteArray(R"({"models":[]})")
                                      << "Could not load models: Invalid models response." << 2;
    }

    void catalogueFromTheServer()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, statusLine);
        QFETCH(int, rows);
        // A failed answer keeps what the catalogue had.
        ModelCatalog::instance()->setModels(threeModels().mid(0, 2));
        // The order matters: the stub server and its answers must be ready and the sign-in done
        // before open(), as opening the page is what starts the request. Nothing later in the test
        // asks for the models.
        rig.useStubServer();
        rig.server->setResponse("GET", QStringLiteral("/api/v1/models"), StubHttpResponse::json(status, body));
        // The plan figures write the same status line; kept out so the catalogue's line stands.
        StubHttpResponse silent;
        silent.neverAnswer = true;
        rig.server->setResponse("GET", QStringLiteral("/api/v1/me/entitlements"), silent);
        rig.signIn();
        rig.open();
        QTRY_VERIFY_WITH_TIMEOUT(planMeta()->text().startsWith(statusLine), 10000);
        QCOMPARE(modelRows().size(), rows);
        QCOMPARE(ModelCatalog::instance()->models().size(), rows);
        // Looks through all recorded requests because the page may send others, such as the one
        // for the plan figures. A single request for the models that carries the sign-in token is
        // enough.
        bool asked = false;
        for (const StubHttpRequest &request : rig.server->requests())
            asked = asked || (request.path == QLatin1String("/api/v1/models") && request.header("Authorization") == "Bearer tok");
        QVERIFY(asked);
        // With no models in the catalogue the hint must be showing; its text is the same as in
        // signedOutAsksNothing().
        if (rows == 0) {
            QVERIFY(!modelHint()->isHidden());
            QCOMPARE(modelHint()->text(), QStringLiteral("Sign in to load models for your plan."));
        }
    }

    // The stub server is running even though no request is expected: it records whatever arrives,
    // so an empty list shows that opening the page while signed out sends nothing.
    void signedOutAsksNothing()
    {
        rig.useStubServer();
        rig.open();
        QCOMPARE(planMeta()->text(), QStringLiteral("Sign in to load cloud models from vorlex-server."));
        QCOMPARE(modelHint()->text(), QStringLiteral("Sign in to load models for your plan."));
        QVERIFY(rig.server->requests().isEmpty());
    }

    void enabledModels_data()
    {
        // The stored list is empty when all models are enabled. From there, unchecking "gpt-x"
        // must write out the other two ids; checking it again would complete the set, which is
        // stored as the empty list once more. Unchecking the only enabled model also leaves an
        // empty list, so all three become enabled and no hint is shown.
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<bool>("showAll");
        QTest::addColumn<QString>("toggle");
        QTest::addColumn<bool>("on");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("hint");
        QTest::newRow("unchecking one of three stores the other two")
            << QStringList{} << true << "gpt-x" << false << QStringList{"claude-y", "gemini-z"}
            << QStringList{"gpt-x", "claude-y", "gemini-z"}
            << "1 of 3 models are hidden from the chat picker. Check a model here to restore it.";
        QTest::newRow("checking it again stores the empty list")
            << QStringList{"claude-y", "gemini-z"} << true << "gpt-x" << true << QStringList{}
            << QStringList{"gpt-x", "claude-y", "gemini-z"} << "";
        QTest::newRow("enabled only: an unchecked row goes")
            << QStringList{} << false << "claude-y" << false << QStringList{"gpt-x", "gemini-z"}
            << QStringList{"gpt-x", "gemini-z"}
            << "1 of 3 models are hidden from the chat picker. Check a model here to restore it.";
        QTest::newRow("unchecking the only enabled model enables all")
            << QStringList{"gemini-z"} << true << "gemini-z" << false << QStringList{}
            << QStringList{"gpt-x", "claude-y", "gemini-z"} << "";
    }

    void enabledModels()
    {
        QFETCH(QStringList, stored);
        QFETCH(bool, showAll);
        QFETCH(QString, toggle);
        QFETCH(bool, on);
        QFETCH(QStringList, after);
        QFETCH(QStringList, listed);
        QFETCH(QString, hint);
        ModelCatalog::instance()->setModels(threeModels());
        rig.settings->setPreference(QStringLiteral("enabled_models"), stored);
        rig.open();
        if (!showAll)
            rig.button(M(), QStringLiteral("Show enabled only"))->click();
        // The click turns the row's box to `on`.
        QCOMPARE(modelCheck(toggle)->isChecked(), !on);
        // The box is looked up by id again and not kept in a variable, as a change to the enabled
        // models can alter which rows exist. The stored list and the number of rows are both
        // waited for, so the checks below see the final state.
        modelCheck(toggle)->click();
        QTRY_COMPARE_WITH_TIMEOUT(storedEnabled(), after, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(modelRows().size(), listed.size(), 10000);
        QStringList ids;
        for (QWidget *row : modelRows()) {
            const QString id = row->property("modelId").toString();
            ids.append(id);
            // The expected state comes from ModelSelection applied to the expected list, so the
            // row's property, its check box and the look of its name must all agree with the same
            // rule, including that an empty list enables every id.
            const bool enabled = ModelSelection::isModelEnabled(after, id);
            QCOMPARE(row->property("disabledModel").toBool(), !enabled);
            QCOMPARE(row->findChild<QCheckBox *>(QStringLiteral("settingsModelCheck"))->isChecked(), enabled);
            QCOMPARE(row->findChild<QLabel *>(QStringLiteral("settingsModelName"))->isEnabled(), enabled);
        }
        QCOMPARE(ids, listed);
        // isHidden() is used because the page is not shown in this test: isVisible() would be
        // false for every child, whereas isHidden() tells whether the widget itself was hidden.
        QCOMPARE(modelHint()->isHidden(), hint.isEmpty());
        if (!hint.isEmpty())
            QCOMPARE(modelHint()->text(), hint);
        // "Enable all" is offered exactly when a list is stored, since an empty list already
        // enables everything.
        const bool someHidden = !after.isEmpty();
        QCOMPARE(!rig.button(M(), QStringLiteral("Enable all"))->isHidden(), someHidden);
    }

    void unknownIdsEnableNothing_data()
    {
        QTest::addColumn<bool>("showAll");
        QTest::newRow("show all: every row unchecked") << true;
        QTest::newRow("enabled only: empty list") << false;
    }

    // A stored list that names only ids the catalogue lacks is still a list, so it must not be
    // read as "all enabled". With "gone-1" stored, all 3 of 3 models count as hidden: unchecked in
    // the full view, and absent in the filtered one, where the hint points to the button that
    // leads back.
    void unknownIdsEnableNothing()
    {
        QFETCH(bool, showAll);
        ModelCatalog::instance()->setModels(threeModels());
        rig.settings->setPreference(QStringLiteral("enabled_models"), QStringList{QStringLiteral("gone-1")});
        rig.open();
        // As a server answer would: signed out, the page first asks to sign in.
        ModelCatalog::instance()->setModels(threeModels());
        if (!showAll)
            rig.button(M(), QStringLiteral("Show enabled only"))->click();
        if (showAll) {
            QCOMPARE(modelRows().size(), 3);
            for (QWidget *row : modelRows())
                QVERIFY(!row->findChild<QCheckBox *>(QStringLiteral("settingsModelCheck"))->isChecked());
            QCOMPARE(modelHint()->text(),
                     QStringLiteral("3 of 3 models are hidden from the chat picker. Check a model here to restore it."));
        } else {
            QCOMPARE(modelRows().size(), 0);
            QCOMPARE(modelHint()->text(),
                     QStringLiteral("No enabled models in this list. Click Show all models to restore one."));
            QVERIFY(!rig.button(M(), QStringLiteral("Show all models"))->isHidden());
        }
        // The way out works from both views: "Enable all" empties the stored list, dropping the
        // unknown id with it. All three models are then enabled, so the enabled-only view also
        // lists 3 rows.
        rig.button(M(), QStringLiteral("Enable all"))->click();
        QCOMPARE(storedEnabled(), QStringList{});
        QCOMPARE(modelRows().size(), 3);
        QVERIFY(modelHint()->isHidden());
    }

    void modelSearch_data()
    {
        // The stored list enables "gpt-x" and "claude-y" and leaves "gemini-z" out, which explains
        // the "1 of 3" in the second row. The last row matches no model and has its own hint.
        QTest::addColumn<QString>("needle");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("hint");
        QTest::newRow("description, ignoring case") << "reasoning" << QStringList{"claude-y"} << "";
        QTest::newRow("a disabled model is found") << "gemini" << QStringList{"gemini-z"}
                                                   << "1 of 3 models are hidden from the chat picker. Check a model here to restore it.";
        QTest::newRow("nothing") << "zzz" << QStringList{}
                                 << "No models match that search. Try the model id or display name.";
    }

    void modelSearch()
    {
        QFETCH(QString, needle);
        QFETCH(QStringList, listed);
        QFETCH(QString, hint);
        ModelCatalog::instance()->setModels(threeModels());
        rig.settings->setPreference(QStringLiteral("enabled_models"),
                                    QStringList{QStringLiteral("gpt-x"), QStringLiteral("claude-y")});
        rig.open();
        // The filter is turned on before searching to prove that a search looks at the whole
        // catalogue: "gemini" must find "gemini-z" although that model is not enabled. "Show all
        // models" must be hidden while the search is active.
        rig.button(M(), QStringLiteral("Show enabled only"))->click();
        rig.page->findChild<QLineEdit *>(QStringLiteral("settingsModelSearch"))->setText(needle);
        QStringList ids;
        for (QWidget *row : modelRows())
            ids.append(row->property("modelId").toString());
        QCOMPARE(ids, listed);
        // A row with an empty hint does not fix whether the count of hidden models shows: the
        // label may be hidden or mention hidden models, but it must not claim that nothing
        // matched.
        if (hint.isEmpty())
            QVERIFY(modelHint()->isHidden() || modelHint()->text().contains(QLatin1String("hidden")));
        else
            QCOMPARE(modelHint()->text(), hint);
        QVERIFY(rig.button(M(), QStringLiteral("Show all models"))->isHidden());
    }

    // For "gemini-z" the name is two blanks, so a mere test for an empty string would show an
    // unnamed row; the id must stand in. With no description the detail line is the id alone,
    // without the dash that joins id and description for "gpt-x".
    void blankDisplayNameShowsTheId()
    {
        ModelCatalog::instance()->setModels(threeModels());
        rig.open();
        QWidget *row = modelRow(QStringLiteral("gemini-z"));
        QCOMPARE(row->findChild<QLabel *>(QStringLiteral("settingsModelName"))->text(), QStringLiteral("gemini-z"));
        QCOMPARE(row->findChild<QLabel *>(QStringLiteral("mutedLabel"))->text(), QStringLiteral("gemini-z"));
        QCOMPARE(modelRow(QStringLiteral("gpt-x"))->findChild<QLabel *>(QStringLiteral("mutedLabel"))->text(),
                 QStringLiteral("gpt-x — Broad knowledge"));
    }

    // Mend: names and descriptions from the server are never read as markup.
    void serverTextsArePlain()
    {
        const QString name = QStringLiteral("<b>Bold</b><img src=\"file:///etc/passwd\">");
        const QString description = QStringLiteral("<a href=\"https://evil.example\">click</a>");
        ModelCatalog::instance()->setModels({{QStringLiteral("m1"), name, description, {}}});
        ModelCatalog::instance()->setLastError(QString());
        rig.open();
        QWidget *row = modelRow(QStringLiteral("m1"));
        auto *nameLabel = row->findChild<QLabel *>(QStringLiteral("settingsModelName"));
        auto *detail = row->findChild<QLabel *>(QStringLiteral("mutedLabel"));
        QCOMPARE(nameLabel->text(), name);
        QCOMPARE(nameLabel->textFormat(), Qt::PlainText);
        QCOMPARE(detail->textFormat(), Qt::PlainText);
        QVERIFY(detail->text().endsWith(description));
        // The plain name is wider than the one line "Bold" that markup would paint.
        QVERIFY(nameLabel->sizeHint().width() > QFontMetrics(nameLabel->font()).horizontalAdvance(QStringLiteral("Bold")) * 3);
    }

    void choosingADefaultModel_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("label");
        QTest::newRow("a catalogue model") << "claude-y" << "claude-y" << "Claude Y";
        QTest::newRow("auto") << "auto" << "auto" << "Auto";
    }

    void choosingADefaultModel()
    {
        QFETCH(QString, row);
        QFETCH(QString, stored);
        QFETCH(QString, label);
        ModelCatalog::instance()->setModels(threeModels());
        // The test starts from a model that neither row chooses, so a click that has no effect
        // cannot pass.
        rig.settings->setAiModel(QStringLiteral("gpt-x"));
        rig.settings->setModelFast(QStringLiteral("claude-y"), false);
        rig.open();
        rig.page->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.page.get()));
        rig.page->showSection(M());
        // Two triggers show the chosen model on this page. The last one opens the popup, and after
        // the choice both must carry the new label, so a change made through one has to reach the
        // other.
        const QList<ModelPickerTrigger *> triggers = rig.page->findChildren<ModelPickerTrigger *>(QStringLiteral("chatModelTrigger"));
        QCOMPARE(triggers.size(), 2);
        triggers.last()->click();
        auto *popup = rig.page->findChild<ModelPickerPopup *>();
        QVERIFY(popup);
        QTRY_VERIFY_WITH_TIMEOUT(popup->isVisible(), 10000);
        // Popup rows are found by their "modelId" property. "auto" is matched this way too,
        // although it is not a model in the catalogue.
        QWidget *entry = nullptr;
        for (QWidget *w : popup->findChildren<QWidget *>(QStringLiteral("modelPickerRow")))
            if (w->property("modelId").toString() == row)
                entry = w;
        QVERIFY(entry);
        QTest::mouseClick(entry, Qt::LeftButton);
        QCOMPARE(rig.settings->aiModel(), stored);
        QCOMPARE(rig.settings->aiProvider(), QStringLiteral("vorlex"));
        for (ModelPickerTrigger *t : triggers)
            QCOMPARE(t->text(), label);
        // The edit pane stays beside the list: a choice keeps the popup open.
        QVERIFY(popup->isVisible());
    }

    // The popup follows the same stored list as the models section: with only "gemini-z" enabled,
    // the other two models drop out, while "auto" stays first without being in the list.
    void popupListsAutoAndTheEnabledModels()
    {
        ModelCatalog::instance()->setModels(threeModels());
        rig.settings->setPreference(QStringLiteral("enabled_models"), QStringList{QStringLiteral("gemini-z")});
        rig.open();
        rig.page->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.page.get()));
        rig.page->findChildren<ModelPickerTrigger *>().first()->click();
        auto *popup = rig.page->findChild<ModelPickerPopup *>();
        QTRY_VERIFY_WITH_TIMEOUT(popup->isVisible(), 10000);
        QStringList ids;
        // Rows that are present but hidden are skipped, so the comparison covers what the popup
        // offers and not every row widget it holds.
        for (QWidget *w : popup->findChildren<QWidget *>(QStringLiteral("modelPickerRow")))
            if (!w->isHidden())
                ids.append(w->property("modelId").toString());
        QCOMPARE(ids, (QStringList{"auto", "gemini-z"}));
        auto *add = popup->findChild<QPushButton *>(QStringLiteral("modelPickerAddModels"));
        QVERIFY(add);
        // The button in the popup must bring the page to the models section, where further models
        // can be enabled.
        add->click();
        QCOMPARE(rig.page->currentSectionId(), M());
    }
};

// The class carries Q_OBJECT and is declared in a .cpp file, so the generated .moc file has to be
// included after it; without that include the test slots and signals would have no meta-object
// code to link against.
VORLEX_TEST_GUI_MAIN(TestSettingsSections)
#include "tst_settingssections.moc"
