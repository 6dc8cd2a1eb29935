/*
 * Drives the settings page's MCP, hooks and skills sections through their real widgets and checks
 * the outcome in label texts and in files under the .vorlex folder. Every test starts with that
 * folder removed and with fresh managers, which openPage() hands to the rig before the page opens.
 * Files that the page should show at once are written before openPage(); a later change is picked
 * up through a button. Refusals are compared straight after the click, while reloads, server
 * starts and deletions are polled with a deadline. The helpers search for their widgets on each
 * call, so they work only while a page is open.
 */
#include "core/hooks/hooksservice.h"
#include "core/mcp/mcpmanager.h"
#include "tests/support/testenv.h"
#include "tests/ui/settings/settingsrig.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QJsonObject>
#include <QStandardPaths>

// The MCP section with its hooks card, and the skills section, over real files.
class TestSettingsMcp final : public QObject {
    Q_OBJECT

private:
    SettingsRig rig;
    std::unique_ptr<McpManager> mcp;
    std::unique_ptr<HooksService> hooks;

    static QString vorlexDir() { return QDir::homePath() + QStringLiteral("/.vorlex"); }
    static QString mcpJson() { return McpManager::userConfigPath(); }
    // A failed QVERIFY leaves only this helper: the calling test goes on with the failure already
    // recorded. The file is closed when the function returns, so the bytes are there for whatever
    // reads them next.
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // A file that is missing and one that is empty both give an empty array. The caller that
    // expects an unchanged file compares with bytes that are not empty, so a vanished file still
    // fails there.
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Looks in /usr/bin first and searches the PATH only when that finds nothing. The result is
    // empty when there is no python3 at all.
    static QString python()
    {
        const QString system = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
        return system.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("python3")) : system;
    }

    SettingsPage *openPage()
    {
        rig.base.mcp = mcp.get();
        rig.base.hooks = hooks.get();
        SettingsPage *page = rig.open();
        page->showSection(QStringLiteral("mcp"));
        return page;
    }
    QListWidget *list() const { return rig.sectionPage(QStringLiteral("mcp"))->findChild<QListWidget *>(QStringLiteral("settingsMcpList")); }
    // Many labels share this object name, so the search starts at the list's parent and takes the
    // first match. It depends on the status line staying ahead of other muted labels there.
    QLabel *status() const { return list()->parentWidget()->findChildren<QLabel *>(QStringLiteral("mutedLabel")).first(); }
    QLineEdit *field(const char *label) const { return rig.labelled<QLineEdit>(QStringLiteral("mcp"), QString::fromUtf8(label)); }
    QComboBox *transport() const { return rig.labelled<QComboBox>(QStringLiteral("mcp"), QStringLiteral("Transport")); }
    // Reads the list afresh on each call, so a polled condition sees rows that were replaced since
    // the last look.
    QStringList rows() const
    {
        QStringList out;
        for (int i = 0; i < list()->count(); ++i)
            out << list()->item(i)->text();
        return out;
    }
    // Reached through the reload button's parent, because the object name alone would also match
    // the MCP status line.
    QLabel *hooksStatus() const
    {
        QPushButton *reload = rig.button(QStringLiteral("mcp"), QStringLiteral("Reload hooks"));
        return reload->parentWidget()->findChild<QLabel *>(QStringLiteral("mutedLabel"));
    }
    void reloadAndWait()
    {
        QSignalSpy done(mcp.get(), &McpManager::reloadFinished);
        QSignalSpy skipped(mcp.get(), &McpManager::reloadSkipped);
        mcp->reload();
        QTRY_VERIFY_WITH_TIMEOUT(done.count() + skipped.count() > 0, 20000);
    }

    // Layout items that hold no widget, such as spacers, return null and are passed over. Every
    // widget in the layout must have a name label, as it is used without a check.
    QStringList skillNames() const
    {
        QStringList out;
        auto *listWidget = rig.page->findChild<QWidget *>(QStringLiteral("settingsSkillList"));
        for (int i = 0; i < listWidget->layout()->count(); ++i)
            if (QWidget *row = listWidget->layout()->itemAt(i)->widget())
                out << row->findChild<QLabel *>(QStringLiteral("settingsModelName"))->text();
        return out;
    }
    // Compares the whole label, source included, so the caller passes "review · User" and not
    // "review". Null means that no such row is listed, which the deletion test waits for.
    QWidget *skillRow(const QString &nameText) const
    {
        auto *listWidget = rig.page->findChild<QWidget *>(QStringLiteral("settingsSkillList"));
        for (int i = 0; i < listWidget->layout()->count(); ++i)
            if (QWidget *row = listWidget->layout()->itemAt(i)->widget())
                if (row->findChild<QLabel *>(QStringLiteral("settingsModelName"))->text() == nameText)
                    return row;
        return nullptr;
    }
    static QPushButton *rowButton(QWidget *row, const QString &text)
    {
        for (QPushButton *b : row->findChildren<QPushButton *>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
    // The two-argument arg() fills both places in one pass, so a percent sign followed by a digit
    // in the name would not be taken for a place marker. The values are not escaped, so they must
    // be valid as they stand in the header.
    static void writeSkill(const QString &folder, const QString &name, const QString &description)
    {
        writeFile(folder + QStringLiteral("/SKILL.md"),
                  QStringLiteral("---\nname: %1\ndescription: %2\n---\n\nBody\n").arg(name, description).toUtf8());
    }

private slots:
    void init()
    {
        QDir(vorlexDir()).removeRecursively();
        // unwritableFileShowsTheManagersError() puts a plain file where the folder belongs.
        // removeRecursively() does nothing with that, so the path is removed as a file too, or the
        // next test could not create the folder.
        QFile::remove(vorlexDir());
        rig.prepare();
        mcp = std::make_unique<McpManager>(nullptr);
        hooks = std::make_unique<HooksService>(nullptr);
    }
    void cleanup()
    {
        // The rig goes first: the managers were lent to it as raw pointers and must outlive the
        // page that uses them.
        rig.reset();
        mcp.reset();
        hooks.reset();
        QDir(vorlexDir()).removeRecursively();
        QFile::remove(vorlexDir());
    }

    void listsServersWithTheirState()
    {
        // One server that should come up, one that should fail and one reached by URL. QJsonObject
        // keeps its keys sorted, so the file lists bad, good, web, and the rows are read below as
        // 0, 1 and 2 in that order.
        const QJsonObject servers{
            {QStringLiteral("good"), QJsonObject{{QStringLiteral("command"), python()},
                                                 {QStringLiteral("args"), QJsonArray{QStringLiteral(VORLEX_MCP_STANDIN),
                                                                                     QStringLiteral("lines")}}}},
            {QStringLiteral("bad"), QJsonObject{{QStringLiteral("command"), python()},
                                                {QStringLiteral("args"), QJsonArray{QStringLiteral(VORLEX_MCP_STANDIN),
                                                                                    QStringLiteral("exit")}}}},
            {QStringLiteral("web"), QJsonObject{{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9/")},
                                                {QStringLiteral("transport"), QString()}}}};
        writeFile(mcpJson(), QJsonDocument(QJsonObject{{QStringLiteral("mcpServers"), servers}}).toJson());
        openPage();
        QCOMPARE(rows().size(), 3);
        // The entry has a url and an empty transport, and must still be shown as sse.
        QCOMPARE(rows().at(2), QStringLiteral("web · sse"));
        QCOMPARE(status()->text(), QStringLiteral("User config: %1 · 3 server(s)").arg(mcpJson()));

        QTest::mouseClick(rig.button(QStringLiteral("mcp"), QStringLiteral("Reload")), Qt::LeftButton);
        // Compared without polling, so the click itself has to set this text before any reload
        // result can replace it.
        QCOMPARE(status()->text(), QStringLiteral("Reloading MCP servers…"));
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(), QStringLiteral("Reloaded MCP servers."), 20000);
        // The status text and the rows are polled separately, so they need not change in the same
        // turn of the event loop. The number of tools is left open; only the text around it is
        // fixed.
        QTRY_VERIFY_WITH_TIMEOUT(rows().at(1).startsWith(QStringLiteral("good · stdio · ready (")), 20000);
        QVERIFY2(rows().at(1).endsWith(QStringLiteral(" tools)")), qPrintable(rows().at(1)));
        QVERIFY2(rows().at(0).startsWith(QStringLiteral("bad · stdio · error — ")), qPrintable(rows().at(0)));
        // The error text is cut to at most 60 characters. The prefix has 22, so the whole row may
        // have no more than 82.
        QVERIFY(rows().at(0).size() <= QStringLiteral("bad · stdio · error — ").size() + 60);
    }

    // Index 0 is stdio and index 1 is SSE. Switching only enables and disables fields, so a
    // command typed before a detour to SSE must still be there afterwards.
    void transportSwitchesFields()
    {
        openPage();
        QVERIFY(field("Command (stdio)")->isEnabled());
        QVERIFY(!field("URL (SSE)")->isEnabled());
        field("Command (stdio)")->setText(QStringLiteral("kept"));
        transport()->setCurrentIndex(1);
        QVERIFY(!field("Command (stdio)")->isEnabled());
        QVERIFY(!field("Args (space-separated)")->isEnabled());
        QVERIFY(field("URL (SSE)")->isEnabled());
        transport()->setCurrentIndex(0);
        QVERIFY(field("Command (stdio)")->isEnabled());
        QCOMPARE(field("Command (stdio)")->text(), QStringLiteral("kept"));
    }

    void addRefusesMissingFields_data()
    {
        QTest::addColumn<int>("transportIndex");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        // The name is three blanks, not an empty text, so the check has to trim before it decides.
        QTest::newRow("blank name") << 0 << "   " << "Server name is required.";
        QTest::newRow("stdio without command") << 0 << "a" << "stdio command is required.";
        QTest::newRow("sse without url") << 1 << "a" << "SSE URL is required.";
    }
    void addRefusesMissingFields()
    {
        QFETCH(int, transportIndex);
        QFETCH(QString, name);
        QFETCH(QString, message);
        openPage();
        transport()->setCurrentIndex(transportIndex);
        field("Server name")->setText(name);
        QTest::mouseClick(rig.button(QStringLiteral("mcp"), QStringLiteral("Add / update")), Qt::LeftButton);
        QCOMPARE(status()->text(), message);
        // init() removed the folder, so a missing file shows that the refusal came before anything
        // was written.
        QVERIFY(!QFileInfo::exists(mcpJson()));
    }

    // Add and Remove touch only the named entry; a file that does not parse is never written over.
    void addAndRemoveMendTheFile_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("action"); // "add" or "remove"
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("after"); // empty: the file must be unchanged
        QTest::addColumn<QString>("message");

        // Holds everything a careless rewrite would lose: env, cwd, headers, an entry with neither
        // command nor url, and a key beside mcpServers. The \/ is JSON's other spelling of a slash
        // and parses to the same text.
        const QByteArray stored = R"({"mcpServers":{
            "a":{"command":"old","args":["1"],"env":{"TOKEN":"secret"},"cwd":"/w"},
            "web":{"url":"https:\/\/h.example\/mcp","headers":{"Authorization":"Bearer t"}},
            "odd":{"note":"no command or url"}},"theme":"kept"})";
        // The comma after the entry's closing brace makes the text invalid JSON. The empty "after"
        // column selects the byte comparison at the end of the test.
        QTest::newRow("trailing comma refused on add")
            << QByteArray(R"({"mcpServers":{"a":{"command":"x"},}})") << "add" << "b" << QByteArray()
            << "is not valid JSON";
        QTest::newRow("trailing comma refused on remove")
            << QByteArray(R"({"mcpServers":{"a":{"command":"x"},}})") << "remove" << "a" << QByteArray()
            << "is not valid JSON";
        // Command and args are replaced and transport is added, while env and cwd of the same
        // entry stay as they were.
        QTest::newRow("replace keeps env and unknown keys")
            << stored << "add" << "a"
            << QByteArray(R"({"mcpServers":{
                "a":{"command":"new","args":["x","y"],"env":{"TOKEN":"secret"},"cwd":"/w","transport":"stdio"},
                "web":{"url":"https:\/\/h.example\/mcp","headers":{"Authorization":"Bearer t"}},
                "odd":{"note":"no command or url"}},"theme":"kept"})")
            << "Saved a. Starting servers…";
        QTest::newRow("add keeps headers and odd entries")
            << stored << "add" << "b"
            << QByteArray(R"({"mcpServers":{
                "a":{"command":"old","args":["1"],"env":{"TOKEN":"secret"},"cwd":"/w"},
                "b":{"command":"new","args":["x","y"],"transport":"stdio"},
                "web":{"url":"https:\/\/h.example\/mcp","headers":{"Authorization":"Bearer t"}},
                "odd":{"note":"no command or url"}},"theme":"kept"})")
            << "Saved b. Starting servers…";
        QTest::newRow("remove keeps the rest")
            << stored << "remove" << "a"
            << QByteArray(R"({"mcpServers":{
                "web":{"url":"https:\/\/h.example\/mcp","headers":{"Authorization":"Bearer t"}},
                "odd":{"note":"no command or url"}},"theme":"kept"})")
            << "Removed a. Reloading…";
    }
    void addAndRemoveMendTheFile()
    {
        QFETCH(QByteArray, before);
        QFETCH(QString, action);
        QFETCH(QString, name);
        QFETCH(QByteArray, after);
        QFETCH(QString, message);
        writeFile(mcpJson(), before);
        openPage();
        if (action == QLatin1String("add")) {
            // The padding must be trimmed: "  b " has to end up under the key b, and "  a " has to
            // replace the stored a instead of adding a second entry.
            field("Server name")->setText(QStringLiteral("  ") + name + QStringLiteral(" "));
            field("Command (stdio)")->setText(QStringLiteral("new"));
            // Runs of blanks count as one separator, so this gives x and y with no empty arguments
            // between or around them.
            field("Args (space-separated)")->setText(QStringLiteral("  x   y "));
            QTest::mouseClick(rig.button(QStringLiteral("mcp"), QStringLiteral("Add / update")), Qt::LeftButton);
        } else {
            // The row may be missing when the file does not parse: select by name through a row of our own.
            QListWidgetItem *row = nullptr;
            // Matched by the data and not by the text, because the row's text also carries the
            // transport and the state.
            for (int i = 0; i < list()->count(); ++i)
                if (list()->item(i)->data(Qt::UserRole).toString() == name)
                    row = list()->item(i);
            if (!row) {
                // Passing the list to the constructor inserts the row at once. With the name in
                // its data it can be selected like a row of the page's own, so Remove is tried
                // even on a file that does not parse.
                row = new QListWidgetItem(name, list());
                row->setData(Qt::UserRole, name);
            }
            list()->setCurrentItem(row);
            QTest::mouseClick(rig.button(QStringLiteral("mcp"), QStringLiteral("Remove")), Qt::LeftButton);
        }
        // Only a part is looked for, since the refusal rows give just the fixed piece of a longer
        // message.
        QVERIFY2(status()->text().contains(message), qPrintable(status()->text()));
        if (after.isEmpty()) {
            // Compared byte by byte, so even writing the same content with other spacing would
            // fail.
            QCOMPARE(readFile(mcpJson()), before);
        } else {
            // Compared as parsed objects: spacing and key order don't matter, but a lost, changed
            // or additional key does.
            QCOMPARE(QJsonDocument::fromJson(readFile(mcpJson())).object(), QJsonDocument::fromJson(after).object());
            // The file can hold tokens and authorization headers, so neither the group nor others
            // may read it. Mode 0600 leaves nothing under this mask, whereas 0644 would leave both
            // bits.
            QCOMPARE(QFileInfo(mcpJson()).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                     QFileDevice::Permissions());
        }
    }

    void unwritableFileShowsTheManagersError()
    {
        // The folder is a plain file, so nothing can be written under it, whoever runs the test.
        writeFile(vorlexDir(), "not a folder");
        openPage();
        field("Server name")->setText(QStringLiteral("a"));
        field("Command (stdio)")->setText(QStringLiteral("x"));
        // Set up before the click so that a reload started within it is counted. After a failed
        // save there must be none.
        QSignalSpy started(mcp.get(), &McpManager::reloadStarted);
        QTest::mouseClick(rig.button(QStringLiteral("mcp"), QStringLiteral("Add / update")), Qt::LeftButton);
        QCOMPARE(status()->text(), QStringLiteral("Cannot write %1").arg(mcpJson()));
        QCOMPARE(started.count(), 0);
    }

    // Nothing clicks Reload here: saving has to start the reload by itself.
    void addedServerShowsAfterReload()
    {
        openPage();
        field("Server name")->setText(QStringLiteral("fresh"));
        field("Command (stdio)")->setText(python());
        // The two literals join into the script path, a blank and the mode. The field is split at
        // blanks, so the path must not contain any.
        field("Args (space-separated)")->setText(QStringLiteral(VORLEX_MCP_STANDIN " lines"));
        QTest::mouseClick(rig.button(QStringLiteral("mcp"), QStringLiteral("Add / update")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!rows().isEmpty() && rows().first().startsWith(QStringLiteral("fresh · stdio")), 20000);
        // The message shown after saving is temporary, and the line with the config path has to
        // return.
        QTRY_VERIFY_WITH_TIMEOUT(status()->text().startsWith(QStringLiteral("User config:")), 20000);
    }

    // ---- Hooks ----

    void hooksCardCountsAndReloads()
    {
        const QString paragraph = QStringLiteral(
            "Loaded from ~/.vorlex/hooks.json (and project .vorlex/.rivode overlays).\nEvents: sessionStart, "
            "sessionEnd, before/after tool hooks.\n");
        openPage();
        QCOMPARE(hooksStatus()->text(), paragraph + QStringLiteral("No hooks registered yet."));

        // Two events with two commands and one command make "2 event(s), 3 command(s)". The
        // command "true" stands under both events and counts each time.
        writeFile(vorlexDir() + QStringLiteral("/hooks.json"),
                  R"({"hooks":{"sessionStart":[{"command":"true"},{"command":"echo hi"}],
                      "beforeToolCall":[{"command":"true"}]}})");
        QTest::mouseClick(rig.button(QStringLiteral("mcp"), QStringLiteral("Reload hooks")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(hooksStatus()->text().startsWith(paragraph + QStringLiteral("2 event(s), 3 command(s): ")),
                                 10000);
        const QString names = hooksStatus()->text().mid(paragraph.size() + QStringLiteral("2 event(s), 3 command(s): ").size());
        const QStringList parts = names.split(QStringLiteral(", "));
        // The order in which the events are named is left open, so the names are compared as a
        // set.
        QCOMPARE(QSet<QString>(parts.begin(), parts.end()),
                 (QSet<QString>{QStringLiteral("sessionStart"), QStringLiteral("beforeToolCall")}));
    }

    // ---- Skills ----

    void skillsShowAsPlainTextAndOpen()
    {
        const QString root = vorlexDir() + QStringLiteral("/skills");
        // Name and description contain tags on purpose. A QLabel left on its default text format
        // would detect them and show bold and italic text instead of what the file says.
        writeSkill(root + QStringLiteral("/markup"), QStringLiteral("<b>x</b>"), QStringLiteral("<i>desc</i>"));
        openPage();
        rig.page->showSection(QStringLiteral("skills"));
        QWidget *row = skillRow(QStringLiteral("<b>x</b> · User"));
        QVERIFY2(row, qPrintable(skillNames().join(QLatin1Char('|'))));
        QCOMPARE(row->findChild<QLabel *>(QStringLiteral("settingsModelName"))->textFormat(), Qt::PlainText);
        auto *detail = row->findChild<QLabel *>(QStringLiteral("mutedLabel"));
        QCOMPARE(detail->textFormat(), Qt::PlainText);
        QCOMPARE(detail->text(), QStringLiteral("<i>desc</i>"));

        QSignalSpy opened(rig.page.get(), &SettingsPage::openFileRequested);
        QTest::mouseClick(rowButton(row, QStringLiteral("Open")), Qt::LeftButton);
        QCOMPARE(opened.count(), 1);
        QCOMPARE(QFileInfo(opened.first().first().toString()).fileName(), QStringLiteral("SKILL.md"));

        // No keeps it; Yes deletes it and the list follows.
        answerNextBox(QMessageBox::No);
        // The answer is arranged before the click, because a modal box keeps the click from
        // returning until it is closed.
        QTest::mouseClick(rowButton(row, QStringLiteral("Delete")), Qt::LeftButton);
        QVERIFY(QFileInfo::exists(root + QStringLiteral("/markup/SKILL.md")));
        answerNextBox(QMessageBox::Yes);
        // The row found at the start is used again, so answering No must leave the rows in place.
        // After Yes the pointer may dangle, and the row is looked up anew.
        QTest::mouseClick(rowButton(row, QStringLiteral("Delete")), Qt::LeftButton);
        // The file and the list are polled one after the other, as the list may follow the
        // deletion later.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(root + QStringLiteral("/markup/SKILL.md")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!skillRow(QStringLiteral("<b>x</b> · User")), 10000);
    }

    void newSkillIsCreatedAndOpened()
    {
        openPage();
        rig.page->showSection(QStringLiteral("skills"));
        QSignalSpy opened(rig.page.get(), &SettingsPage::openFileRequested);
        // Queued before the click, because the dialog's own event loop runs inside it and no
        // statement after the click is reached until the dialog closes. The zero timer fires in
        // that loop or just before it.
        QTimer::singleShot(0, this, [] {
            auto fill = [] {
                // Null while no modal window is up yet, or when it is not a QDialog. The caller
                // then tries again 20 ms later.
                auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
                if (!dialog)
                    return false;
                dialog->findChild<QLineEdit *>(QStringLiteral("settingsSkillName"))->setText(QStringLiteral("review"));
                dialog->findChild<QLineEdit *>(QStringLiteral("settingsSkillDescription"))
                    ->setText(QStringLiteral("Reviews code"));
                // Must come last, since accepting closes the dialog and its fields are read then.
                dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
                return true;
            };
            auto *timer = new QTimer;
            timer->setInterval(20);
            // Timer and function are captured by value, because this handler outlives the lambda
            // that sets it up. The timer is also the context object, so the connection ends with
            // it.
            QObject::connect(timer, &QTimer::timeout, timer, [timer, fill] {
                if (fill()) {
                    timer->stop();
                    // Deleted later and not at once, as this code runs inside the timer's own
                    // signal.
                    timer->deleteLater();
                }
            });
            timer->start();
        });
        QTest::mouseClick(rig.button(QStringLiteral("skills"), QStringLiteral("New Skill")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 10000);
        QVERIFY(QFileInfo::exists(opened.first().first().toString()));
        QVERIFY(skillRow(QStringLiteral("review · User")));
    }
};

VORLEX_TEST_GUI_MAIN(TestSettingsMcp)
#include "tst_settingsmcp.moc"
