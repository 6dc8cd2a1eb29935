/*
 * Checks that saving through LocalFileBackend leaves a file's owner, mode, links, group and
 * extended attributes as they were, and that a writer killed half way leaves the old text behind.
 * The tests build a small folder as root, save through the backend as root or on a thread with a
 * user's ids, and compare a one-line description of the result with the expected one and, where
 * vim is installed, with what vim makes of an identical folder. The killed-writer tests start this
 * same binary again as a child and steer it through environment variables, so parent and child run
 * the same test function along different branches.
 */
#include "core/workspace/localfilebackend.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <sys/prctl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <cstddef>
#include <thread>
#include <unistd.h>

namespace {
using WriteMode = IFileBackend::WriteMode;

// Plain numeric ids, passed straight to the kernel calls and to setpriv, so the machine needs no
// account with these numbers.
constexpr uid_t kUser = 1234;
constexpr gid_t kUserGroup = 1234;
// Serves as a foreign user id and also as a foreign group id.
constexpr uid_t kOther = 4321;
// Variables the parent sets for the child: the folder to write in, whose presence selects the
// child branch; the marker file to create once half the text is given; and a flag asking for one
// complete write instead.
constexpr char kChildFolder[] = "VORLEX_KILLED_WRITER_FOLDER";
constexpr char kChildReady[] = "VORLEX_KILLED_WRITER_READY";
constexpr char kChildWhole[] = "VORLEX_WHOLE_WRITER";

// From here on the process's open of an unnamed file fails as on a file
// system that has none (EOPNOTSUPP), as for a FUSE or network mount.
bool withoutUnnamedFiles()
{
    // Jumps count the instructions to skip. A call other than openat skips three and lands on
    // ALLOW; for openat the flags, its third argument, are loaded and tested. O_TMPFILE contains
    // the O_DIRECTORY bit, and JSET matches if any bit is set, so that bit is masked out; with it
    // left in, plain opens of a directory would fail too.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // The kernel takes a filter from a process without CAP_SYS_ADMIN only after no_new_privs is
    // set, so the prctl comes first. An installed filter cannot be removed, which is why this is
    // called in a child process and not in the test's main one.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

QByteArray attribute(const QString &path, const char *name)
{
    char value[256];
    const ssize_t n = ::lgetxattr(QFile::encodeName(path).constData(), name, value, sizeof(value));
    return n < 0 ? QByteArray("<none>") : QByteArray(value, int(n));
}

// Both end in a newline, as a text file written by vim does, so the two folders can be compared
// after a save.
const QByteArray kOld = QByteArrayLiteral("old\n");
const QByteArray kNew = QByteArrayLiteral("new\n");

bool put(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The marker for a file that cannot be opened differs from the empty result of an empty file, so a
// comparison can tell the two apart.
QByteArray content(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Changes the link and not its target. Where a row needs both owner and mode, this goes before
// mode(), because a change of owner can clear the set-user-id bit of an executable file.
bool own(const QString &path, uid_t uid, gid_t gid)
{
    return ::lchown(QFile::encodeName(path).constData(), uid, gid) == 0;
}

bool mode(const QString &path, mode_t bits)
{
    return ::chmod(QFile::encodeName(path).constData(), bits) == 0;
}

// The folder "sub" and its file "f" as the row has them; "other" is the
// file's second name where it has one.
bool build(const QString &base, const QString &kind)
{
    const QString sub = base + QStringLiteral("/sub");
    const QString f = sub + QStringLiteral("/f");
    // The mode is set explicitly because mkpath creates folders under the process's umask.
    if (!QDir().mkpath(sub) || !mode(sub, 0755))
        return false;
    if (kind == QLatin1String("link to a file")) {
        // The link's target is relative to the folder, so "f" leads to "sub/other" wherever the
        // base folder lies.
        return put(sub + QStringLiteral("/other"), kOld) && QFile::link(QStringLiteral("other"), f);
    }
    if (!put(f, kOld))
        return false;
    // Root may write to a file of mode 0444, so the kernel would not stop the save in this row;
    // the refusal has to come from the backend looking at the mode.
    if (kind == QLatin1String("read-only file"))
        return mode(f, 0444);
    if (kind == QLatin1String("write-only file"))
        return mode(f, 0200);
    if (kind == QLatin1String("file of another owner"))
        return own(f, kOther, kOther) && mode(f, 0640);
    if (kind == QLatin1String("hard-linked file"))
        return ::link(QFile::encodeName(f).constData(), QFile::encodeName(sub + QStringLiteral("/other")).constData())
            == 0;
    // A new file made in this folder would take the folder's group 1234, while "f" has group 4321,
    // so a save that forgot to restore the group would show.
    if (kind == QLatin1String("setgid folder, file of another group"))
        return own(sub, 0, kUserGroup) && mode(sub, 02775) && own(f, 0, kOther);
    if (kind == QLatin1String("set-user-id file of another owner"))
        return own(f, kOther, kOther) && mode(f, 04755);
    // The user may create and rename files in this folder, and so could swap root's file for a new
    // one; the row expects a refusal all the same.
    if (kind == QLatin1String("user: root's file in the user's folder"))
        return own(sub, kUser, kUserGroup);
    // The user may write here through the group, but an unprivileged process cannot give a new
    // file to another owner, so replacing the file would change its owner.
    if (kind == QLatin1String("user: group-writable file of another owner"))
        return own(sub, kUser, kUserGroup) && own(f, kOther, kUserGroup) && mode(f, 0664);
    // The folder belongs to root with mode 0755, so the user cannot create a second file in it and
    // the text has to go into the existing one.
    if (kind == QLatin1String("user: own file in a folder of root"))
        return own(f, kUser, kUserGroup);
    if (kind == QLatin1String("user: own hard-linked file"))
        return own(sub, kUser, kUserGroup) && own(f, kUser, kUserGroup)
            && ::link(QFile::encodeName(f).constData(), QFile::encodeName(sub + QStringLiteral("/other")).constData())
            == 0;
    // A kind that matches no branch gives false, so a mistyped row fails at build instead of
    // testing a plain file unnoticed.
    return kind == QLatin1String("plain file");
}

// What a user sees of the file after a save: its text, that of its other
// name, its owner, group, mode and number of links, and every name in the folder.
QString observe(const QString &base)
{
    // For "file of another owner" the result before a save is "text=old other=<missing>
    // owner=4321:4321 mode=0640 links=1 link=no names=f".
    const QString sub = base + QStringLiteral("/sub");
    const QByteArray f = QFile::encodeName(sub + QStringLiteral("/f"));
    struct stat st {};
    if (::stat(f.constData(), &st) != 0)
        return QStringLiteral("<no file>");
    // stat above follows a link and describes the target; lstat describes the name itself and is
    // needed to see whether "f" is still a link.
    struct stat lst {};
    ::lstat(f.constData(), &lst);
    // Hidden and System entries are listed too, so a leftover temporary file with a leading dot or
    // a dangling link shows up in the comparison.
    QStringList names = QDir(sub).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return QStringLiteral("text=%1 other=%2 owner=%3:%4 mode=%5 links=%6 link=%7 names=%8")
        .arg(QString::fromUtf8(content(sub + QStringLiteral("/f")).trimmed()),
             QString::fromUtf8(content(sub + QStringLiteral("/other")).trimmed()))
        .arg(st.st_uid)
        .arg(st.st_gid)
        .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'))
        .arg(st.st_nlink)
        .arg(S_ISLNK(lst.st_mode) ? QStringLiteral("yes") : QStringLiteral("no"), names.join(QLatin1Char(',')));
}

// Runs `work` on a thread that has the user's ids: the kernel keeps ids per
// thread, and the raw calls change only the calling one.
void asUser(const std::function<void()> &work)
{
    // Supplementary groups and group id change first, since the thread loses the right to change
    // them once it gives up user id 0. Replacing the groups also drops those inherited from root,
    // which could otherwise grant access.
    std::thread thread([&work] {
        const gid_t groups[] = {kUserGroup};
        if (::syscall(SYS_setgroups, 1, groups) != 0 || ::syscall(SYS_setresgid, kUserGroup, kUserGroup, kUserGroup) != 0
            || ::syscall(SYS_setresuid, kUser, kUser, kUser) != 0)
            qFatal("cannot take the user's ids");
        work();
    });
    // Waiting here keeps the caller's captured variables alive while the work runs. The thread
    // ends with its lowered ids, and the calling thread goes on as root.
    thread.join();
}

// Saves kNew either in one call or through a producer that hands over "ne" and then "w\n". The
// producer stops at the first piece that is not accepted and passes that failure on.
FileIoResult save(LocalFileBackend &backend, const QString &path, bool produced)
{
    if (!produced)
        return backend.write(path, kNew, WriteMode::Atomic);
    return backend.writeProduced(
        path, kNew.size(), [](const auto &give) { return give(kNew.constData(), 2) && give(kNew.constData() + 2, 2); },
        WriteMode::Atomic);
}
}

// Qt Test calls the slot with the suffix _data first and then runs the test once for each row it
// added.
class TestFileKeeping : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void saveKeepsTheFile_data();
    void saveKeepsTheFile();
    void truncateWriteRefusesReadOnlyFile();
    void killedWriterLeavesNoTemporaryFile_data();
    void killedWriterLeavesNoTemporaryFile();
    void extendedAttributesStayWithTheFile_data();
    void extendedAttributesStayWithTheFile();
    void temporaryNamesOfAKilledWriterGo_data();
    void temporaryNamesOfAKilledWriterGo();

private:
    // Path of vim, or empty where it is not installed; the comparison with vim is then left out.
    QString m_vim;
};

void TestFileKeeping::initTestCase()
{
    // A skip here skips all the tests of the class. Child processes pass through this function as
    // well and inherit the root id.
    if (::geteuid() != 0)
        QSKIP("needs root to make files of other users");
    // The user's thread reaches its files through the test's folders.
    QVERIFY(mode(TestEnv::root(), 0711));
    m_vim = QStandardPaths::findExecutable(QStringLiteral("vim"));
}

void TestFileKeeping::saveKeepsTheFile_data()
{
    // "kind" is the text build() matches on, and its prefix "user:" also decides which ids the
    // save runs under. "written" tells whether the save must succeed or be refused.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("written");

    QTest::newRow("plain file") << "plain file" << true;
    QTest::newRow("read-only file refused") << "read-only file" << false;
    QTest::newRow("write-only file") << "write-only file" << true;
    QTest::newRow("file of another owner keeps owner and mode") << "file of another owner" << true;
    QTest::newRow("hard-linked file keeps its links") << "hard-linked file" << true;
    QTest::newRow("link to a file stays a link") << "link to a file" << true;
    QTest::newRow("setgid folder, file keeps its group") << "setgid folder, file of another group" << true;
    QTest::newRow("set-user-id file keeps its mode") << "set-user-id file of another owner" << true;
    QTest::newRow("user: root's file refused") << "user: root's file in the user's folder" << false;
    QTest::newRow("user: group-writable file keeps its owner") << "user: group-writable file of another owner"
                                                                << true;
    QTest::newRow("user: own file in a folder of root") << "user: own file in a folder of root" << true;
    QTest::newRow("user: own hard-linked file") << "user: own hard-linked file" << true;
}

void TestFileKeeping::saveKeepsTheFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, written);
    const bool user = kind.startsWith(QLatin1String("user:"));
    // Both ways of handing over the text must give the same outcome, each on freshly built
    // folders.
    for (const bool produced : {false, true}) {
        const QByteArray label = kind.toUtf8() + (produced ? " (in pieces)" : " (whole)");
        QTemporaryDir temp(TestEnv::root() + QStringLiteral("/keep-XXXXXX"));
        QVERIFY(mode(temp.path(), 0711));
        const QString ours = temp.path() + QStringLiteral("/ours");
        const QString theirs = temp.path() + QStringLiteral("/vim");
        // Two identical folders, one for the backend and one for vim. The base folders get 0755 so
        // the user's thread can pass through them whatever the umask is.
        QVERIFY2(build(ours, kind) && mode(ours, 0755), label);
        QVERIFY2(build(theirs, kind) && mode(theirs, 0755), label);
        const QString before = observe(ours);

        LocalFileBackend backend;
        backend.setRoot(ours);
        FileIoResult result;
        const auto work = [&] { result = save(backend, ours + QStringLiteral("/sub/f"), produced); };
        if (user)
            asUser(work);
        else
            work();

        QVERIFY2(result.ok == written, qPrintable(QString::fromUtf8(label) + QLatin1Char(' ') + result.message));
        const QString after = observe(ours);
        if (written) {
            // The expected state is the earlier description with the text alone exchanged, so any
            // change of owner, mode, link count or folder contents fails the comparison.
            QString expected = before;
            expected.replace(QLatin1String("text=old"), QLatin1String("text=new"));
            // Matches "link to a file" and the hard-linked kinds, where the second name shows the
            // same contents. If a save cut the two names apart, "other" would still read "old".
            if (kind.contains(QLatin1String("link")))
                expected.replace(QLatin1String("other=old"), QLatin1String("other=new"));
            QVERIFY2(after == expected, qPrintable(QStringLiteral("%1\n  got      %2\n  expected %3")
                                                       .arg(QString::fromUtf8(label), after, expected)));
        } else {
            // Root on a read-only file and the user on root's file get the same code and message,
            // and the folder must be exactly as before.
            QVERIFY2(result.code == QLatin1String("permission_denied"), qPrintable(label + ' ' + result.message));
            QCOMPARE(result.message, QStringLiteral("Permission denied: the file is read-only"));
            QCOMPARE(after, before);
        }

        if (m_vim.isEmpty())
            continue;
        // What the user's own editor does with the same file.
        QStringList args{QStringLiteral("-u"), QStringLiteral("NONE"), QStringLiteral("-i"), QStringLiteral("NONE"),
                         QStringLiteral("-es"), QStringLiteral("-c"), QStringLiteral("call setline(1, 'new')"),
                         QStringLiteral("-c"), QStringLiteral("w"), QStringLiteral("-c"), QStringLiteral("qa!"),
                         theirs + QStringLiteral("/sub/f")};
        QString program = m_vim;
        // vim is a separate process started from the root thread, so asUser() cannot help here.
        // setpriv takes the ids and then runs vim, giving "--reuid=1234 --regid=1234 --groups=1234
        // <vim> -u NONE ...".
        if (user) {
            args.prepend(m_vim);
            args = QStringList{QStringLiteral("--reuid=%1").arg(kUser), QStringLiteral("--regid=%1").arg(kUserGroup),
                               QStringLiteral("--groups=%1").arg(kUserGroup)}
                + args;
            program = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            if (program.isEmpty())
                continue;
        }
        QProcess vim;
        vim.start(program, args);
        QVERIFY(vim.waitForFinished(60000));
        // vim must succeed in exactly the rows where the backend is expected to, and must fail
        // where it refuses.
        QCOMPARE(vim.exitCode() == 0, written);
        QVERIFY2(observe(theirs) == after,
                 qPrintable(QStringLiteral("%1\n  vim  %2\n  ours %3").arg(QString::fromUtf8(label), observe(theirs), after)));
    }
}

void TestFileKeeping::truncateWriteRefusesReadOnlyFile()
{
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/keep-XXXXXX"));
    QVERIFY(build(temp.path(), QStringLiteral("read-only file")));
    LocalFileBackend backend;
    backend.setRoot(temp.path());
    // Runs as root, so the mode bits alone would not stop the open. The unchanged text checked
    // below shows that the refusal comes before the file is emptied.
    const FileIoResult result = backend.write(temp.path() + QStringLiteral("/sub/f"), kNew, WriteMode::Truncate);
    QVERIFY(!result.ok);
    QCOMPARE(result.code, QStringLiteral("permission_denied"));
    QCOMPARE(content(temp.path() + QStringLiteral("/sub/f")), kOld);
}

void TestFileKeeping::killedWriterLeavesNoTemporaryFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("replaces a file") << "plain file";
    QTest::newRow("creates a file") << "no file";
    QTest::newRow("rewrites a hard-linked file") << "hard-linked file";
}

// The parent starts this binary again for the same row, waits until the child is in the middle of
// a write, kills it and then looks at the folder.
void TestFileKeeping::killedWriterLeavesNoTemporaryFile()
{
    QFETCH(QString, kind);
    if (const QString folder = qEnvironmentVariable(kChildFolder); !folder.isEmpty()) {
        // The child: writes half of the text, says so, and waits to be killed.
        LocalFileBackend backend;
        backend.setRoot(folder);
        (void)backend.writeProduced(
            folder + QStringLiteral("/sub/f"), -1,
            [](const auto &give) {
                // The marker is written after the first piece was accepted, so the parent cannot
                // kill the child before any text was handed over.
                if (!give("new ", 4) || !put(qEnvironmentVariable(kChildReady), "ready"))
                    return false;
                // pause() returns when a signal handler has run, hence the loop; SIGKILL cannot be
                // handled and ends it.
                for (;;)
                    ::pause();
            },
            WriteMode::Atomic);
        // Reached if writeProduced returns, for example because a piece was not accepted. The
        // child then exits without a marker, and the parent reports its output.
        QFAIL("the writer was not killed");
    }
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/killed-XXXXXX"));
    const QString folder = temp.path() + QStringLiteral("/ws");
    if (kind == QLatin1String("no file"))
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));
    else
        QVERIFY(build(folder, kind));
    const QStringList names = QDir(folder + QStringLiteral("/sub")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // Kept outside the "sub" folder so the marker does not appear in the listings compared below.
    const QString ready = temp.path() + QStringLiteral("/ready");

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildFolder), folder);
    env.insert(QString::fromLatin1(kChildReady), ready);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The argument "function:tag" makes Qt Test run just this row, so the child enters the same
    // function with the same kind.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("killedWriterLeavesNoTemporaryFile:%1").arg(QString::fromUtf8(QTest::currentDataTag()))});
    QVERIFY(child.waitForStarted());
    // Also stops when the child has ended early, so a failing child is reported at once instead of
    // after 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(ready) || child.state() == QProcess::NotRunning, 30000);
    QVERIFY2(QFileInfo::exists(ready), child.readAll().constData());
    ::kill(pid_t(child.processId()), SIGKILL);
    // The child's open files are closed, and an unnamed file disappears, only when the process is
    // gone, so the folder is listed after this.
    QVERIFY(child.waitForFinished(30000));

    QCOMPARE(QDir(folder + QStringLiteral("/sub")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             names);
    // For the hard-linked file this also shows that the old text is not touched while the producer
    // is still delivering. The list is empty in the row that creates a file, which has no old text
    // to check.
    if (!names.isEmpty())
        QCOMPARE(content(folder + QStringLiteral("/sub/f")), kOld);
}

void TestFileKeeping::extendedAttributesStayWithTheFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("byUser"); // saved by the user, the attribute set by root
    QTest::newRow("user attribute") << "user.note" << false;
    QTest::newRow("security attribute") << "security.vorlex" << false;
    // Setting a "security." attribute takes a privilege that the user's thread has given up, so a
    // replacement file made by the user could not carry it.
    QTest::newRow("user: security attribute a new file of the user cannot take") << "security.vorlex" << true;
}

// A save through a new file carries the attributes of the old one; one the
// new file cannot take keeps the file, which is then written in place.
void TestFileKeeping::extendedAttributesStayWithTheFile()
{
    QFETCH(QString, name);
    QFETCH(bool, byUser);
    for (const bool produced : {false, true}) {
        QTemporaryDir temp(TestEnv::root() + QStringLiteral("/attr-XXXXXX"));
        QVERIFY(mode(temp.path(), 0711));
        QVERIFY(build(temp.path(), QStringLiteral("plain file")));
        const QString f = temp.path() + QStringLiteral("/sub/f");
        if (byUser)
            QVERIFY(own(temp.path() + QStringLiteral("/sub"), kUser, kUserGroup) && own(f, kUser, kUserGroup));
        const QByteArray key = name.toUtf8();
        // Set by root after any change of owner and before the save. The four bytes are stored
        // without a terminating zero, matching the QByteArray compared below.
        QCOMPARE(::lsetxattr(QFile::encodeName(f).constData(), key.constData(), "kept", 4, 0), 0);
        LocalFileBackend backend;
        backend.setRoot(temp.path());
        FileIoResult result;
        const auto work = [&] { result = save(backend, f, produced); };
        if (byUser)
            asUser(work);
        else
            work();
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(content(f), kNew);
        QCOMPARE(attribute(f, key.constData()), QByteArray("kept"));
        // A new file that was tried and then given up must not stay behind in the folder.
        QCOMPARE(QDir(temp.path() + QStringLiteral("/sub")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("f")});
    }
}

void TestFileKeeping::temporaryNamesOfAKilledWriterGo_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("replaces a file") << "plain file";
    QTest::newRow("creates a file") << "no file";
}

// Where the file system has no unnamed files the text goes to a temporary
// name first. A writer killed meanwhile leaves it; the next write in the
// folder takes it away, and the file holds the old text or the new one.
void TestFileKeeping::temporaryNamesOfAKilledWriterGo()
{
    // Two children run one after the other: the first is killed in the middle of a write, the
    // second makes a complete write in the same folder and must clear up after the first.
    QFETCH(QString, kind);
    if (const QString folder = qEnvironmentVariable(kChildFolder); !folder.isEmpty()) {
        // Done in the child before the backend writes anything, so both children work without
        // unnamed files while the parent keeps them.
        if (!withoutUnnamedFiles())
            QFAIL("could not take unnamed files away");
        LocalFileBackend backend;
        backend.setRoot(folder);
        // The second child ends here normally, and a failed check turns into a non-zero exit code
        // that the parent tests.
        if (qEnvironmentVariableIsSet(kChildWhole)) {
            const FileIoResult whole = backend.write(folder + QStringLiteral("/sub/f"), kNew, WriteMode::Atomic);
            QVERIFY2(whole.ok, qPrintable(whole.message));
            return;
        }
        (void)backend.writeProduced(
            folder + QStringLiteral("/sub/f"), -1,
            [](const auto &give) {
                if (!give("new ", 4) || !put(qEnvironmentVariable(kChildReady), "ready"))
                    return false;
                for (;;)
                    ::pause();
            },
            WriteMode::Atomic);
        QFAIL("the writer was not killed");
    }
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/leftover-XXXXXX"));
    const QString folder = temp.path() + QStringLiteral("/ws");
    if (kind == QLatin1String("no file"))
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));
    else
        QVERIFY(build(folder, kind));
    const QString sub = folder + QStringLiteral("/sub");
    const QStringList names = QDir(sub).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const QString ready = temp.path() + QStringLiteral("/ready");
    // Starts a child for the current row. The marker from the first child still exists when the
    // second starts, but a whole write does not use it and the parent waits for that child's end
    // instead.
    const auto start = [&](QProcess &child, bool whole) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildFolder), folder);
        env.insert(QString::fromLatin1(kChildReady), ready);
        if (whole)
            env.insert(QString::fromLatin1(kChildWhole), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("temporaryNamesOfAKilledWriterGo:%1").arg(QString::fromUtf8(QTest::currentDataTag()))});
        return child.waitForStarted();
    };

    QProcess killed;
    QVERIFY(start(killed, false));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(ready) || killed.state() == QProcess::NotRunning, 30000);
    QVERIFY2(QFileInfo::exists(ready), killed.readAll().constData());
    ::kill(pid_t(killed.processId()), SIGKILL);
    QVERIFY(killed.waitForFinished(30000));
    // The writer went the way of a file system without unnamed files.
    const QStringList left = QDir(sub).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // Exactly one more name than before, and it is the temporary one: with "plain file" the count
    // goes from 1 to 2, with "no file" from 0 to 1. This also proves the filter worked, since an
    // unnamed file would have left no entry.
    QVERIFY2(left.size() == names.size() + 1 && left.filter(QStringLiteral(".vorlex-tmp-")).size() == 1,
             qPrintable(left.join(QLatin1Char(' '))));
    if (!names.isEmpty())
        QCOMPARE(content(sub + QStringLiteral("/f")), kOld);

    QProcess next;
    QVERIFY(start(next, true));
    QVERIFY(next.waitForFinished(30000));
    QVERIFY2(next.exitCode() == 0, next.readAll().constData());
    // Only "f" may remain, so both the first child's leftover and any temporary name of the second
    // are gone.
    QCOMPARE(QDir(sub).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{QStringLiteral("f")});
    QCOMPARE(content(sub + QStringLiteral("/f")), kNew);
}

// The moc output is included after this line because the Q_OBJECT class is declared in a .cpp file
// and not in a header.
VORLEX_TEST_MAIN(TestFileKeeping)
#include "tst_filekeeping.moc"
