#include "tests/support/testenv.h"
#include "tests/tools/fs/fstoolfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Every tool that lists names, with ripgrep and (in a child copy of this
// program with ripgrep off PATH) without it, over a folder holding names
// that are not UTF-8: none is listed under a decoded name that opens
// nothing (or another file), and each is named by its bytes, \xNN for the
// ones that do not decode.

namespace {

const char *const kAnswersFor = "VORLEX_NAMES_ANSWERS_FOR";

struct NameCase {
    const char *name;
    const char *tool;
    QJsonObject args;
    // Whether the answer names what lies inside the folder "dir\xfe" (only
    // tools that walk below the listed folder).
    bool walks;
};

QList<NameCase> nameCases()
{
    return {
        {"LS", "LS", {{"target_directory", "names"}}, true},
        {"Glob", "Glob", {{"glob_pattern", "*.txt"}, {"target_directory", "names"}}, true},
        {"Grep content", "Grep", {{"pattern", "needle"}, {"path", "names"}}, true},
        {"Grep files", "Grep", {{"pattern", "needle"}, {"path", "names"}, {"output_mode", "files_with_matches"}}, true},
        {"Grep counts", "Grep", {{"pattern", "needle"}, {"path", "names"}, {"output_mode", "count"}}, true},
        {"Grep listing by glob", "Grep", {{"pattern", ""}, {"glob", "*.txt"}, {"path", "names"}}, true},
        {"fs.list", "fs.list", {{"path", "names"}}, false},
        {"fs.tree", "fs.tree", {{"path", "names"}}, true},
        {"fs.glob", "fs.glob", {{"pattern", "**/*.txt"}, {"path", "names"}}, true},
        {"search.files", "search.files", {{"pattern", "*.txt"}, {"path", "names"}}, true},
        {"search.grep", "search.grep", {{"query", "needle"}, {"path", "names"}}, true},
        {"search.grep files", "search.grep", {{"query", "needle"}, {"path", "names"}, {"output", "files"}}, true},
    };
}

void writeNameTree(const QString &root)
{
    // Written in the child too, outside any test function: no test macros.
    const QByteArray base = QFile::encodeName(root) + "/names";
    ::mkdir(QFile::encodeName(root).constData(), 0700);
    ::mkdir(base.constData(), 0700);
    ::mkdir((base + "/dir\xfe").constData(), 0700);
    for (const QByteArray &name : {QByteArray("ok.txt"), QByteArray("caf\xc3\xa9.txt"), QByteArray("bad\xff.txt"),
                                   // Decodes to the same text as bad\xff.txt would.
                                   QByteArray("bad\xef\xbf\xbd.txt"), QByteArray("dir\xfe/inner.txt")}) {
        const int fd = ::open((base + '/' + name).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!::write(fd, "needle\n", 7);
            ::close(fd);
        }
    }
}

void removeNameTree(const QString &root)
{
    // No QString names these, so a folder's removal would pass them over.
    const QByteArray base = QFile::encodeName(root) + "/names";
    ::unlink((base + "/bad\xff.txt").constData());
    ::unlink((base + "/dir\xfe/inner.txt").constData());
    ::rmdir((base + "/dir\xfe").constData());
}

void collectStrings(const QJsonValue &value, QStringList *out)
{
    if (value.isString()) {
        out->append(value.toString());
    } else if (value.isArray()) {
        for (const QJsonValue &item : value.toArray())
            collectStrings(item, out);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            collectStrings(it.value(), out);
    }
}

QJsonObject answerOf(const ToolResult &r)
{
    QStringList strings;
    collectStrings(r.data, &strings);
    return QJsonObject{{"ok", r.ok}, {"code", r.errorCode}, {"strings", QJsonArray::fromStringList(strings)}};
}

QJsonObject answersFor(const QString &root)
{
    QJsonObject answers;
    if (!app()->workspaceService()->open(root).ok)
        return answers;
    app()->permissionEngine()->grant(QStringLiteral("fs.read"), QStringLiteral("session"));
    writeNameTree(root);
    for (const NameCase &c : nameCases())
        answers.insert(QLatin1String(c.name), answerOf(call(QString::fromLatin1(c.tool), c.args)));
    removeNameTree(root);
    app()->workspaceService()->close();
    return answers;
}

// Empty when the answer keeps the rule, else what is wrong with it.
QString faultOf(const NameCase &c, const QJsonObject &answer)
{
    if (!answer.value("ok").toBool())
        return QStringLiteral("failed: ") + answer.value("code").toString();
    const QString all = answer.value("strings").toVariant().toStringList().join(QLatin1Char('\n'));
    // The valid names are listed as they are, the one holding U+FFFD too.
    for (const QString &listed :
         {QStringLiteral("ok.txt"), QStringLiteral("caf\u00e9.txt"), QStringLiteral("bad\ufffd.txt")}) {
        if (!all.contains(listed))
            return QStringLiteral("does not list ") + listed;
    }
    // bad\xff.txt decoded would read as the other file's name: that name
    // comes as often as ok.txt does, no more.
    if (all.count(QStringLiteral("bad\ufffd.txt")) != all.count(QStringLiteral("ok.txt")))
        return QStringLiteral("lists bad\\xff.txt under the decoded name bad\ufffd.txt");
    if (all.contains(QStringLiteral("dir\ufffd")))
        return QStringLiteral("lists the folder dir\\xfe under a decoded name");
    if (!all.contains(QStringLiteral("bad\\xff.txt")))
        return QStringLiteral("does not name bad\\xff.txt");
    if (!all.contains(QStringLiteral("dir\\xfe")))
        return QStringLiteral("does not name dir\\xfe");
    // Its file by its bytes, or the folder itself as not entered.
    if (c.walks && !all.contains(QStringLiteral("dir\\xfe/")))
        return QStringLiteral("says nothing of what is inside dir\\xfe");
    return {};
}

} // namespace

class TestRivodeNames final : public QObject, private FsToolFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void namesThatAreNotUtf8_data();
    void namesThatAreNotUtf8();
    void namesThatAreNotUtf8WithoutRipgrep();
};

void TestRivodeNames::initTestCase()
{
    grantPermissions({"fs.read"});
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("rg")).isEmpty(), "ripgrep is missing: run scripts/deps.sh");
}

void TestRivodeNames::init()
{
    openWorkspace();
}

void TestRivodeNames::cleanup()
{
    removeNameTree(m_root);
    closeWorkspace();
}

void TestRivodeNames::namesThatAreNotUtf8_data()
{
    QTest::addColumn<int>("index");
    const QList<NameCase> cases = nameCases();
    for (int i = 0; i < cases.size(); ++i)
        QTest::newRow(cases.at(i).name) << i;
}

void TestRivodeNames::namesThatAreNotUtf8()
{
    QFETCH(int, index);
    const NameCase c = nameCases().at(index);
    writeNameTree(m_root);
    const QJsonObject answer = answerOf(call(QString::fromLatin1(c.tool), c.args));
    const QString fault = faultOf(c, answer);
    QVERIFY2(fault.isEmpty(), qPrintable(fault + QStringLiteral("\n")
                                         + QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact))));
}

void TestRivodeNames::namesThatAreNotUtf8WithoutRipgrep()
{
    QTemporaryDir emptyBin;
    QVERIFY(emptyBin.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), emptyBin.path());
    env.insert(QString::fromLatin1(kAnswersFor), m_root);
    const ProcessRun run = runProgramWithEnvironment(QCoreApplication::applicationFilePath(), {}, env, 60000);
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    const QJsonObject child = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(child.value("ripgrep_found").toBool(true), false);
    const QJsonObject answers = child.value("answers").toObject();
    QStringList faults;
    for (const NameCase &c : nameCases()) {
        const QString fault = faultOf(c, answers.value(QLatin1String(c.name)).toObject());
        if (!fault.isEmpty())
            faults << QStringLiteral("%1: %2").arg(QLatin1String(c.name), fault);
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

VORLEX_TEST_ENTRY
{
    TestEnv::isolate();
    VorlexApp app(argc, argv);
    const QString root = qEnvironmentVariable(kAnswersFor);
    if (!root.isEmpty()) {
        const QJsonObject out{{"ripgrep_found", !QStandardPaths::findExecutable(QStringLiteral("rg")).isEmpty()},
                              {"answers", answersFor(root)}};
        const QByteArray json = QJsonDocument(out).toJson(QJsonDocument::Compact);
        std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
        return 0;
    }
    TestRivodeNames tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_rivodenames.moc"
