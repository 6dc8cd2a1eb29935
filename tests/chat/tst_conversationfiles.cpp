#include "chattestutil.h"

#include "core/app/applog.h"
#include "tests/support/testenv.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

namespace {

const QString kUri = QStringLiteral("local:///work/project");

// Matches the original file name followed by ".unreadable-" and any ending. It returns bare names,
// so callers put the folder back in front, and the list is empty when the folder does not exist.
QStringList asideFiles(const QString &path)
{
    const QFileInfo info(path);
    return QDir(info.absolutePath()).entryList({info.fileName() + QStringLiteral(".unreadable-*")}, QDir::Files);
}

} // namespace

class TstConversationFiles : public QObject {
    Q_OBJECT
private slots:
    // QtTest calls this before each test function and again before each data row, so files left by
    // one row do not reach the next.
    void init() { ChatTest::resetData(); }

    void storageIds()
    {
        // An empty address and one of only whitespace share a single fixed id, the one for work
        // without a workspace.
        QCOMPARE(ConversationStore::storageIdForUri(QString()), QStringLiteral("_none"));
        QCOMPARE(ConversationStore::storageIdForUri(QStringLiteral(" \t")), QStringLiteral("_none"));
        const QString id = ConversationStore::storageIdForUri(kUri);
        QCOMPARE(id.size(), 16);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(id).hasMatch());
        // The address is trimmed before the id is derived; otherwise stray whitespace would give
        // the same workspace a second file.
        QCOMPARE(ConversationStore::storageIdForUri(QStringLiteral("  ") + kUri + QStringLiteral("\n")), id);
    }

    void loadFromFile_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("titles");
        // "*" stands for an id generated during the load, which the row cannot know in advance.
        // Other values are compared literally.
        QTest::addColumn<QString>("active");
        QTest::addColumn<QStringList>("open");
        QTest::addColumn<QStringList>("interrupted");
        QTest::newRow("array") << QByteArray("[1]") << false << QStringList{} << "" << QStringList{} << QStringList{};
        QTest::newRow("not json") << QByteArray("{oops") << false << QStringList{} << "" << QStringList{}
                                  << QStringList{};
        // Top-level messages without a `conversations` key are wrapped in one conversation titled
        // "Chat", which becomes the active one. With an empty list, as in the next row, nothing is
        // created.
        QTest::newRow("v7 without conversations, messages")
            << QByteArray(R"({"version":7,"messages":[{"role":"user","content":"x"},3]})") << true
            << QStringList{"Chat"} << "*" << QStringList{} << QStringList{};
        QTest::newRow("v7 without conversations, no messages")
            << QByteArray(R"({"version":7,"messages":[]})") << true << QStringList{} << "" << QStringList{}
            << QStringList{};
        // "gone" matches no conversation, so the first one, "a", becomes active. `open_ids` loses
        // the empty and the unknown id but keeps the repeated "b", while `interrupted_ids` loses
        // only the empty one and keeps "zz". The entry with an empty title becomes "New agent",
        // and the 7 is skipped.
        QTest::newRow("ids, titles and lists")
            << QByteArray(R"({"version":7,"active_id":"gone","open_ids":["b","","zz","b"],"interrupted_ids":["zz",""],)"
                          R"("conversations":[{"id":"a","title":"A"},{"title":""},{"id":"b","title":"B"},7]})")
            << true << QStringList{"A", "New agent", "B"} << "a" << QStringList{"b", "b"} << QStringList{"zz"};
        // An empty active id is left alone, unlike an unknown one, which is replaced by the first
        // conversation.
        QTest::newRow("empty active stays empty")
            << QByteArray(R"({"version":2,"active_id":"","conversations":[{"id":"a","title":"A"}]})") << true
            << QStringList{"A"} << "" << QStringList{} << QStringList{};
    }

    void loadFromFile()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, ok);
        QFETCH(QStringList, titles);
        QFETCH(QString, active);
        QFETCH(QStringList, open);
        QFETCH(QStringList, interrupted);
        const QString path = ConversationStore::appDataRoot() + QStringLiteral("/in.json");
        QVERIFY(ChatTest::writeFile(path, bytes));
        ConversationStore store;
        QCOMPARE(store.loadFromFile(path), ok);
        QStringList got;
        for (const ConversationRecord &r : store.conversations()) {
            got.append(r.title);
            // One character is an id taken from the row's JSON; 36 is the length of a UUID without
            // braces, given to a conversation that had no id.
            QCOMPARE(r.id.size() == 36 || r.id.size() == 1, true);
        }
        QCOMPARE(got, titles);
        if (active == QLatin1String("*"))
            QCOMPARE(store.activeId(), store.conversations().first().id);
        else
            QCOMPARE(store.activeId(), active);
        QCOMPARE(store.openIds(), open);
        QCOMPARE(store.interruptedIds(), interrupted);
        // A missing file is a successful load of nothing. It also clears the conversations left
        // from the load before.
        QVERIFY(store.loadFromFile(path + QStringLiteral(".missing")));
        QVERIFY(store.conversations().isEmpty());
    }

    // A subagent mark on a conversation that is not archived is removed while loading: "a" loses
    // it, "b" keeps it. The repair leaves the store dirty, so the next save writes the corrected
    // form.
    void healsMistaggedSubagent()
    {
        const QString path = ConversationStore::appDataRoot() + QStringLiteral("/in.json");
        QVERIFY(ChatTest::writeFile(
            path, R"({"version":7,"conversations":[{"id":"a","is_subagent":true},{"id":"b","is_subagent":true,"archived":true}]})"));
        ConversationStore store;
        QVERIFY(store.loadFromFile(path));
        QVERIFY(!store.conversation(QStringLiteral("a"))->isSubagent);
        QVERIFY(store.conversation(QStringLiteral("b"))->isSubagent);
        QVERIFY(store.isDirty());
    }

    void writesOwnerOnlyAndReadsBack()
    {
        ConversationStore store;
        QVERIFY(store.switchWorkspace(kUri));
        const QString id = store.createConversation(QStringLiteral("First"));
        TodoStore::instance()->write(id, QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("t")}}}, false);
        AgentModeStore::instance()->setMode(id, QStringLiteral("plan"));
        QVERIFY(store.save());
        QVERIFY(!store.isDirty());
        const QFileInfo file(store.filePath());
        QCOMPARE(file.filePath(), ChatTest::workspaceFile(kUri));
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        // No bits for group or others, and no execute bit for the owner. The folder check below
        // leaves the owner's execute bit out of its mask, because a folder needs it to be entered.
        QCOMPARE(file.permissions() & (others | QFileDevice::ExeOwner), QFileDevice::Permissions());
        QVERIFY(file.permissions().testFlags(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QCOMPARE(QFileInfo(store.directoryPath()).permissions() & others, QFileDevice::Permissions());
        const QByteArray bytes = readAll(store.filePath());
        // Compact JSON is a single line: a newline inside a string is escaped, so a raw one would
        // mean indented output.
        QVERIFY(!bytes.contains('\n'));
        const QJsonObject doc = QJsonDocument::fromJson(bytes).object();
        QCOMPARE(doc.value(QStringLiteral("version")).toInt(), 7);
        QCOMPARE(doc.value(QStringLiteral("workspace_uri")).toString(), kUri);
        QCOMPARE(doc.value(QStringLiteral("active_id")).toString(), id);

        AgentModeStore::instance()->clearAll();
        TodoStore::instance()->clearAll();
        ConversationStore other;
        QVERIFY(other.switchWorkspace(kUri));
        QCOMPARE(other.conversation(id)->title, QStringLiteral("First"));
        QCOMPARE(AgentModeStore::instance()->mode(id), QStringLiteral("plan"));
        QCOMPARE(TodoStore::instance()->todos(id).size(), 1);
    }

    void legacyImport_data()
    {
        // The number is an index into legacyCandidatePaths(), so these rows depend on the order of
        // that list.
        QTest::addColumn<int>("candidate");
        QTest::newRow("data root") << 0;
        QTest::newRow("parent") << 1;
        QTest::newRow("parent vorlex") << 2;
    }

    void legacyImport()
    {
        QFETCH(int, candidate);
        const QString legacy = ConversationStore::legacyCandidatePaths().at(candidate);
        QVERIFY(ChatTest::writeFile(legacy, R"({"updated_at":"2020-01-01T00:00:00.000Z","messages":[{"role":"user","content":"old"}]})"));
        ConversationStore store;
        QVERIFY(store.switchWorkspace(kUri));
        QCOMPARE(store.conversations().size(), 1);
        QCOMPARE(store.conversations().first().title, QStringLiteral("Chat"));
        // The rename marks the import as done. Without it, the second workspace opened below would
        // import the same history again.
        QVERIFY(!QFileInfo::exists(legacy));
        QVERIFY(QFileInfo::exists(legacy + QStringLiteral(".migrated")));
        // The imported conversation is already in the workspace file, although save() was not
        // called here.
        QCOMPARE(ChatTest::readJson(store.filePath()).value(QStringLiteral("conversations")).toArray().size(), 1);

        ConversationStore second;
        QVERIFY(second.switchWorkspace(QStringLiteral("local:///elsewhere")));
        QVERIFY(second.conversations().isEmpty());
    }

    // Conversations kept without a workspace go to the first workspace that is opened. Renaming
    // their file to ".moved" keeps the next workspace from taking them as well.
    void noneStoreAdoptedOnce()
    {
        QVERIFY(ChatTest::writeFile(ConversationStore::noneFilePath(), ChatTest::storeFile({"loose"})));
        ConversationStore first;
        QVERIFY(first.switchWorkspace(kUri));
        QCOMPARE(first.conversations().size(), 1);
        QVERIFY(QFileInfo::exists(ConversationStore::noneFilePath() + QStringLiteral(".moved")));
        QVERIFY(!QFileInfo::exists(ConversationStore::noneFilePath()));
        QCOMPARE(ChatTest::readJson(first.filePath()).value(QStringLiteral("conversations")).toArray().size(), 1);

        ConversationStore second;
        QVERIFY(second.switchWorkspace(QStringLiteral("local:///second")));
        QVERIFY(second.conversations().isEmpty());
    }

    void asyncHalvesAdoptAndImport()
    {
        QVERIFY(ChatTest::writeFile(ConversationStore::noneFilePath(), ChatTest::storeFile({"loose"})));
        ConversationStore live;
        live.beginAsyncSwitch(kUri);
        QVERIFY(live.isSwitchPending());
        // While the switch is pending, save() reports success but writes nothing, and a blob has
        // no path. The workspace file has not been adopted yet, so a write now could replace it
        // with the wrong content.
        QVERIFY(live.save());
        QVERIFY(!QFileInfo::exists(ChatTest::workspaceFile(kUri)));
        QVERIFY(live.takePersistBlob().filePath.isEmpty());
        ConversationStore loaded;
        // Loading fills a separate store, so the live one does not change until the result is
        // moved into it.
        QVERIFY(ConversationStore::loadWorkspaceInto(&loaded, kUri));
        live.adoptLoadedStore(std::move(loaded));
        QVERIFY(!live.isSwitchPending());
        QCOMPARE(live.conversations().size(), 1);
        // Adopted conversations are on disk by now without another save().
        QVERIFY(QFileInfo::exists(ChatTest::workspaceFile(kUri)));
        // A null target is answered with false.
        QVERIFY(!ConversationStore::loadWorkspaceInto(nullptr, kUri));
    }

    // An unreadable file is set aside before anything can replace it.
    void unreadableFileSetAside()
    {
        const QString path = ChatTest::workspaceFile(kUri);
        QVERIFY(ChatTest::writeFile(path, "{\"version\":7,\"conversations\":[{\"id\":\"x\""));
        // The older history would be imported into the very path the damaged file occupies, so the
        // import puts the order of the steps to the test.
        QVERIFY(ChatTest::writeFile(ConversationStore::legacyCandidatePaths().first(),
                                    R"({"messages":[{"role":"user","content":"old"}]})"));
        ConversationStore loaded;
        // False reports the damaged file, yet `loaded` is still handed over below, and the live
        // store ends up with the imported conversation.
        QVERIFY(!ConversationStore::loadWorkspaceInto(&loaded, kUri));
        ConversationStore live;
        live.beginAsyncSwitch(kUri);
        live.adoptLoadedStore(std::move(loaded));
        QCOMPARE(live.conversations().size(), 1); // the import ran and wrote
        const QStringList aside = asideFiles(path);
        QCOMPARE(aside.size(), 1);
        // The copy set aside has to hold the original bytes, cut off as they were, so that they
        // can still be recovered.
        QCOMPARE(readAll(QFileInfo(path).absolutePath() + QLatin1Char('/') + aside.first()),
                 QByteArray("{\"version\":7,\"conversations\":[{\"id\":\"x\""));
        QCOMPARE(ChatTest::readJson(path).value(QStringLiteral("conversations")).toArray().size(), 1);
    }

    // A file that parses but is not shaped like ours is kept like an unreadable
    // one: read as empty, the next save would replace every conversation in it.
    void unexpectedShapeSetAside_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray list = R"([{"id":"a","title":"A"}])";
        QTest::newRow("version as text") << R"({"version":"7","conversations":)" + list + '}';
        QTest::newRow("version not a whole number") << R"({"version":7.5,"conversations":)" + list + '}';
        // A version that is present but null counts as a wrong shape. A missing version does not:
        // the older history files used above have none and are imported.
        QTest::newRow("version null") << R"({"version":null,"conversations":)" + list + '}';
        QTest::newRow("conversations an object") << QByteArray(R"({"version":7,"conversations":{"a":{"id":"a"}}})");
        QTest::newRow("conversations text") << QByteArray(R"({"version":7,"conversations":"a"})");
        QTest::newRow("messages an object") << QByteArray(R"({"messages":{"role":"user","content":"x"}})");
        QTest::newRow("top level an array") << '[' + list + ']';
        QTest::newRow("top level text") << QByteArray(R"("conversations")");
    }

    void unexpectedShapeSetAside()
    {
        QFETCH(QByteArray, bytes);
        const QString path = ChatTest::workspaceFile(kUri);
        QVERIFY(ChatTest::writeFile(path, bytes));
        ConversationStore store;
        // False means the old content was not loaded, but the store stays usable: the file has
        // been moved away, so the save below creates a new one.
        QVERIFY(!store.switchWorkspace(kUri));
        QVERIFY(store.conversations().isEmpty());
        store.createConversation(QStringLiteral("new"));
        QVERIFY(store.save());
        const QStringList aside = asideFiles(path);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(readAll(QFileInfo(path).absolutePath() + QLatin1Char('/') + aside.first()), bytes);
        QCOMPARE(ChatTest::readJson(path).value(QStringLiteral("conversations")).toArray().size(), 1);

        // The same through the halves of an asynchronous switch.
        ChatTest::resetData();
        // The data was reset just before, so the one file set aside that is counted below comes
        // from this load and not from the switch above.
        QVERIFY(ChatTest::writeFile(path, bytes));
        ConversationStore loaded;
        QVERIFY(!ConversationStore::loadWorkspaceInto(&loaded, kUri));
        QCOMPARE(asideFiles(path).size(), 1);
        // The file is already gone from its path before any store adopts the result, so no later
        // save can overwrite it.
        QVERIFY(!QFileInfo::exists(path));
    }

    void unreadableFileKeptWhenSetAsideFails()
    {
        // Whether writes are refused is asked by path through a static function and is not tied to
        // one store, so this test uses workspaces of its own.
        const QString path = ChatTest::workspaceFile(QStringLiteral("local:///stuck"));
        QVERIFY(ChatTest::writeFile(path, "not json"));
        // With setting aside made to fail, refusing to write is the only thing that still protects
        // the file.
        ConversationStoreTesting::setSetAsideFails(true);
        ConversationStore store;
        QVERIFY(!store.switchWorkspace(QStringLiteral("local:///stuck")));
        QVERIFY(ConversationStore::isWriteRefused(path));
        store.createConversation(QStringLiteral("new"));
        QVERIFY(!store.save());
        // The store stays dirty after the refused save, so it still knows that the new
        // conversation is not on disk.
        QVERIFY(store.isDirty());
        QCOMPARE(readAll(path), QByteArray("not json"));
        QVERIFY(asideFiles(path).isEmpty());
        // An import that cannot be written leaves the older file where it was.
        const QString legacy = ConversationStore::legacyCandidatePaths().first();
        QVERIFY(ChatTest::writeFile(legacy, R"({"messages":[{"role":"user","content":"old"}]})"));
        ConversationStore loaded;
        QVERIFY(!ConversationStore::loadWorkspaceInto(&loaded, QStringLiteral("local:///stuck")));
        ConversationStore live;
        live.beginAsyncSwitch(QStringLiteral("local:///stuck"));
        live.adoptLoadedStore(std::move(loaded));
        QVERIFY(QFileInfo::exists(legacy));
        QVERIFY(!QFileInfo::exists(legacy + QStringLiteral(".migrated")));
        QCOMPARE(readAll(path), QByteArray("not json"));
        // Otherwise the switch to the next workspace would find this file and import it, and the
        // store would not start empty.
        QFile::remove(legacy);
        // A missing file is a plain empty store and is written as usual.
        ConversationStore fresh;
        QVERIFY(fresh.switchWorkspace(QStringLiteral("local:///fresh")));
        fresh.createConversation(QString());
        QVERIFY(fresh.save());
    }

    // A file of a newer format is read where it can be and never written:
    // this version would write it back as its own, dropping what it does not know.
    void newerFormatIsNeverWritten_data()
    {
        // Chooses where the newer file lies. Only the workspace's own file is read into the store;
        // the other two are places that conversations are normally taken over from.
        QTest::addColumn<QString>("where"); // own, none, legacy
        QTest::addColumn<bool>("async");
        QTest::newRow("own file, switched in one call") << "own" << false;
        QTest::newRow("own file, through the halves of a switch") << "own" << true;
        QTest::newRow("loose file kept without a workspace") << "none" << false;
        QTest::newRow("older global history file") << "legacy" << false;
    }

    void newerFormatIsNeverWritten()
    {
        QFETCH(QString, where);
        QFETCH(bool, async);
        // The row's tag becomes part of the address, which gives each row a workspace file of its
        // own.
        const QString uri = QStringLiteral("local:///newer/") + QString::fromLatin1(QTest::currentDataTag());
        const QString path = where == QLatin1String("own") ? ChatTest::workspaceFile(uri)
            : where == QLatin1String("none")               ? ConversationStore::noneFilePath()
                                                           : ConversationStore::legacyCandidatePaths().first();
        // Version 99 is above the 7 this code writes, and `shards`, `lineage` and `parts` stand
        // for data that would be lost if the file were written back.
        const QByteArray bytes = R"({"version":99,"workspace_uri":"x","shards":[1,2],"active_id":"a",)"
                                 R"("conversations":[{"id":"a","title":"A","lineage":{"from":"b"},)"
                                 R"("messages":[{"role":"user","content":"hi","parts":[{"kind":"new"}]}]}]})";
        QVERIFY(ChatTest::writeFile(path, bytes));
        // The spy has to exist before the load, because the message is logged while the file is
        // read or adopted.
        QSignalSpy lines(AppLog::instance(), &AppLog::lineAppended);

        ConversationStore store;
        if (async) {
            ConversationStore loaded;
            // Here the load comes before beginAsyncSwitch. Either order works, since the load only
            // touches its own store.
            QVERIFY(ConversationStore::loadWorkspaceInto(&loaded, uri));
            store.beginAsyncSwitch(uri);
            store.adoptLoadedStore(std::move(loaded));
        } else {
            QVERIFY(store.switchWorkspace(uri));
        }
        if (where == QLatin1String("own")) {
            QCOMPARE(store.conversations().size(), 1);
            QCOMPARE(store.conversations().first().title, QStringLiteral("A"));
            QVERIFY(ConversationStore::isWriteRefused(path));
            // Every way a change is written.
            store.createConversation(QStringLiteral("edited"));
            QVERIFY(!store.save());
            QVERIFY(!store.flushIfDirty());
            QVERIFY(!store.writeCompact());
            // An empty blob would be reported as written, so false shows that this one has content
            // and that the writer itself refuses the path, not only save().
            QVERIFY(!ConversationStore::writePersistBlob(store.takePersistBlob()));
            QVERIFY(!ConversationStore::writePersistBlob(store.takeUnserialisedPersistBlob()));
        } else {
            // Not taken over: its conversations would be written back in this version's format.
            QVERIFY(store.conversations().isEmpty());
            QVERIFY(!QFileInfo::exists(path + QStringLiteral(".moved")));
            QVERIFY(!QFileInfo::exists(path + QStringLiteral(".migrated")));
        }
        QCOMPARE(readAll(path), bytes);
        QVERIFY(asideFiles(path).isEmpty());
        bool told = false;
        // Argument 1 of the signal is the text of the line. One single line has to hold both the
        // phrase and the path, so that the user learns which file is meant.
        for (const QList<QVariant> &line : std::as_const(lines))
            told = told || (line.at(1).toString().contains(QLatin1String("newer version"))
                            && line.at(1).toString().contains(path));
        QVERIFY2(told, "the user was not told");

        // Once the file is of this version again, it is written as usual.
        if (where == QLatin1String("own")) {
            // The refusal is not permanent: loading a file in a known format lifts it. One
            // conversation from the file plus the one created here make the two expected.
            QVERIFY(ChatTest::writeFile(path, ChatTest::storeFile({"back"})));
            ConversationStore again;
            QVERIFY(again.switchWorkspace(uri));
            again.createConversation(QStringLiteral("more"));
            QVERIFY(again.save());
            QCOMPARE(ChatTest::readJson(path).value(QStringLiteral("conversations")).toArray().size(), 2);
        }
    }

    void failedWriteKeepsStoreChanged()
    {
        ConversationStore store;
        QVERIFY(store.switchWorkspace(kUri));
        store.createConversation(QStringLiteral("a"));
        QVERIFY(store.save());
        QDir(ConversationStore::appDataRoot() + QStringLiteral("/workspaces")).removeRecursively();
        // A regular file where the folder must go: the write fails even for root.
        QVERIFY(ChatTest::writeFile(ConversationStore::appDataRoot() + QStringLiteral("/workspaces"), "x"));
        store.createConversation(QStringLiteral("b"));
        QVERIFY(!store.save());
        // A failed write must not clear the dirty state, or the new conversation would count as
        // saved and no later save would try again.
        QVERIFY(store.isDirty());
        QVERIFY(!ConversationStore::writePersistBlob(store.takePersistBlob()));
    }

    void blobEdges()
    {
        // A blob without a path means there is nothing to write and counts as success.
        QVERIFY(ConversationStore::writePersistBlob({}));
        ConversationStore::PersistBlob blob;
        blob.filePath = ConversationStore::appDataRoot() + QStringLiteral("/x.json");
        // A path without content is a failure, and no file is created; writing it would leave an
        // empty file in place of a conversation store.
        QVERIFY(!ConversationStore::writePersistBlob(blob));
        QVERIFY(!QFileInfo::exists(blob.filePath));
        // A store that never loaded a workspace has no file to write.
        ConversationStore unbound;
        unbound.createConversation(QString());
        // Success without a write: the store is not bound to a workspace, and not even the folder
        // is created.
        QVERIFY(unbound.save());
        QVERIFY(unbound.takePersistBlob().filePath.isEmpty());
        QVERIFY(!QFileInfo::exists(ConversationStore::appDataRoot() + QStringLiteral("/workspaces")));
    }

    // A blob its writer serialises holds the content of the moment it was
    // taken, whatever the store does meanwhile.
    void unserialisedBlobKeepsTakenContent()
    {
        ConversationStore store;
        QVERIFY(store.switchWorkspace(kUri));
        const QString a = store.createConversation(QStringLiteral("a"));
        const QString b = store.createConversation(QStringLiteral("b"));
        store.setActiveId(a);
        const ConversationStore::PersistBlob blob = store.takeUnserialisedPersistBlob();
        QVERIFY(!blob.isEmpty());
        // `json` is still empty although the blob is not: it carries the content in another form,
        // and writePersistBlob turns it into JSON later.
        QVERIFY(blob.json.isEmpty());
        // Taking the blob already clears the dirty state, before anything is on disk.
        QVERIFY(!store.isDirty());
        // Changes both a conversation and the active id after the blob was taken. If the blob
        // shared live data with the store, the file would show "b" as active and as a subagent.
        QVERIFY(store.markAsSubagent(b, a));
        store.setActiveId(b);
        QVERIFY(ConversationStore::writePersistBlob(blob));
        const QJsonObject written = ChatTest::readJson(store.filePath());
        QCOMPARE(written.value(QStringLiteral("active_id")).toString(), a);
        const QJsonArray list = written.value(QStringLiteral("conversations")).toArray();
        QCOMPARE(list.size(), 2);
        for (const QJsonValue &v : list)
            QVERIFY(!v.toObject().value(QStringLiteral("is_subagent")).toBool());
        QVERIFY(ConversationStore().takeUnserialisedPersistBlob().isEmpty());
    }

    // Content taken earlier never replaces content taken later, whatever
    // order the writes finish in.
    void olderBlobNeverWinsOverNewer()
    {
        ConversationStore store;
        QVERIFY(store.switchWorkspace(kUri));
        const QString id = store.createConversation(QStringLiteral("old"));
        const ConversationStore::PersistBlob older = store.takePersistBlob();

        // `reached` tells the test that the writer is inside its write, and `release` lets it go
        // on. Together they fix the order of the two threads without sleeping.
        QSemaphore reached;
        QSemaphore release;
        ConversationStoreTesting::setBeforeWriteHook([&](const ConversationStore::PersistBlob &b) {
            // Only the write carrying the older sequence number is held. The save made by rename()
            // has to pass, or both threads would wait for each other.
            if (b.sequence == older.sequence) {
                reached.release();
                release.acquire();
            }
        });
        bool olderResult = false;
        QThread *writer = QThread::create([&] { olderResult = ConversationStore::writePersistBlob(older); });
        writer->start();
        // The wait is limited to ten seconds, so a writer that does not get this far fails the
        // test instead of hanging it.
        QVERIFY(reached.tryAcquire(1, 10000));
        QVERIFY(store.rename(id, QStringLiteral("new"))); // a synchronous save while the older write waits
        // Counted after the newer save and before the older write goes on, so an unchanged count
        // at the end proves that the older one replaced nothing.
        const int commits = ConversationStoreTesting::commitCount();
        release.release();
        QVERIFY(writer->wait(10000));
        delete writer;
        // Read only after wait() has returned, when the writer thread can no longer touch it. An
        // overtaken write counts as success, because newer content is already on disk.
        QVERIFY(olderResult);
        QCOMPARE(ConversationStoreTesting::commitCount(), commits);
        const QJsonArray list = ChatTest::readJson(store.filePath()).value(QStringLiteral("conversations")).toArray();
        QCOMPARE(list.first().toObject().value(QStringLiteral("title")).toString(), QStringLiteral("new"));
    }
};

// As the Q_OBJECT class sits in this .cpp file, the moc include has to follow it.
VORLEX_TEST_MAIN(TstConversationFiles)
#include "tst_conversationfiles.moc"
