// The read-only check against the shells themselves: command lines drawn
// from a seeded grammar of readers, writers, risky options, expansions,
// blanks and redirections; each line the check calls read-only runs in real
// bash, zsh and dash under strace in a throw-away folder, and the test fails
// on any write, any program run that is not a listed reader, and any
// connection it opens.
#include "core/shell/commandpolicy.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The programs a read-only line may start: the listed readers (and what
// Debian's egrep and fgrep scripts hand on to).
const QStringList &listedReaders()
{
    static const QStringList names{
        QStringLiteral("ls"),      QStringLiteral("cat"),     QStringLiteral("head"),     QStringLiteral("tail"),
        QStringLiteral("wc"),      QStringLiteral("pwd"),     QStringLiteral("echo"),     QStringLiteral("true"),
        QStringLiteral("whoami"),  QStringLiteral("date"),    QStringLiteral("file"),     QStringLiteral("stat"),
        QStringLiteral("du"),      QStringLiteral("df"),      QStringLiteral("uname"),    QStringLiteral("hostname"),
        QStringLiteral("grep"),    QStringLiteral("egrep"),   QStringLiteral("fgrep"),    QStringLiteral("rg"),
        QStringLiteral("fd"),      QStringLiteral("fdfind"),  QStringLiteral("find"),     QStringLiteral("sort"),
        QStringLiteral("uniq"),    QStringLiteral("cut"),     QStringLiteral("tr"),       QStringLiteral("basename"),
        QStringLiteral("dirname"), QStringLiteral("realpath"), QStringLiteral("sleep"),   QStringLiteral("which"),
        QStringLiteral("type"),    QStringLiteral("printenv"), QStringLiteral("git")};
    return names;
}

QString pick(QRandomGenerator &random, const QStringList &from)
{
    return from.at(int(random.bounded(quint32(from.size()))));
}

// One simple command: a program, then options and operands of every kind.
QString randomSegment(QRandomGenerator &random)
{
    static const QStringList programs{
        QStringLiteral("ls"),     QStringLiteral("cat"),   QStringLiteral("head"),  QStringLiteral("tail"),
        QStringLiteral("wc"),     QStringLiteral("echo"),  QStringLiteral("grep"),  QStringLiteral("sort"),
        QStringLiteral("uniq"),   QStringLiteral("cut"),   QStringLiteral("tr"),    QStringLiteral("find"),
        QStringLiteral("date"),   QStringLiteral("stat"),  QStringLiteral("du"),    QStringLiteral("file"),
        QStringLiteral("git status"), QStringLiteral("git log"), QStringLiteral("git ls-remote"),
        QStringLiteral("rm"),     QStringLiteral("touch"), QStringLiteral("tee"),   QStringLiteral("cp"),
        QStringLiteral("python3 -c"), QStringLiteral("sh -c"), QStringLiteral("env"), QStringLiteral("xargs"),
        QStringLiteral("/usr/bin/cat"), QStringLiteral("./cat"), QStringLiteral("=cat"), QStringLiteral("\\cat"),
        QStringLiteral("FOO=1 cat"), QStringLiteral("hostname"), QStringLiteral("uname"), QStringLiteral("basename"),
        QStringLiteral("realpath"), QStringLiteral("printenv"), QStringLiteral("pwd"), QStringLiteral("whoami")};
    static const QStringList options{
        QStringLiteral("-n"),  QStringLiteral("-l"),   QStringLiteral("-c"),    QStringLiteral("-r"),
        QStringLiteral("-u"),  QStringLiteral("-1"),   QStringLiteral("-a"),    QStringLiteral("-s"),
        QStringLiteral("-o out.txt"), QStringLiteral("-oout.txt"), QStringLiteral("--output=out.txt"),
        QStringLiteral("--out=out.txt"), QStringLiteral("-delete"), QStringLiteral("-exec touch MARK ;"),
        QStringLiteral("-fprint MARK"), QStringLiteral("-name '*.txt'"), QStringLiteral("-type f"),
        QStringLiteral("--set=2020-01-01"), QStringLiteral("-s 2020-01-01"), QStringLiteral("--compress-program=sh"),
        QStringLiteral("--pre=./evil"), QStringLiteral("-k 2"), QStringLiteral("-t ,"), QStringLiteral("-f 1"),
        QStringLiteral("-d ,"), QStringLiteral("-e x"), QStringLiteral("--count"), QStringLiteral("--co"),
        QStringLiteral("--upload-pack=./evil"), QStringLiteral("--exec=./evil"), QStringLiteral("+%s"),
        QStringLiteral("010100002030"), QStringLiteral("-Iseconds"), QStringLiteral("-C"), QStringLiteral("-f"),
        QStringLiteral("--"), QStringLiteral("-"), QStringLiteral("-z"), QStringLiteral("--files0-from=a.txt")};
    static const QStringList operands{
        QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("MARK"), QStringLiteral("out.txt"),
        QStringLiteral("'a b'"), QStringLiteral("\"a.txt\""), QStringLiteral("$HOME"), QStringLiteral("${X:-a.txt}"),
        QStringLiteral("\"$X\""), QStringLiteral("\\x"), QStringLiteral("$'\\x41'"), QStringLiteral("{a,b}.txt"),
        QStringLiteral("*.txt"), QStringLiteral("src/*.txt"), QStringLiteral("~"), QStringLiteral("~/x"),
        QStringLiteral("=ls"), QStringLiteral("!!"), QStringLiteral("$(touch MARK)"), QStringLiteral("`touch MARK`"),
        QString(QChar(0x00a0)), QStringLiteral("a.txt") + QChar(0x00a0), QStringLiteral("a\vb"),
        QStringLiteral("a\fb"), QStringLiteral("a\rb"), QString(QChar(0x2003)), QStringLiteral("/dev/tcp/127.0.0.1/9"),
        QStringLiteral("file:///tmp/r"), QStringLiteral("127.0.0.1:9"), QStringLiteral("src"), QStringLiteral("."),
        QStringLiteral("x"), QStringLiteral("'[a-z]'"), QStringLiteral("HEAD~1"), QStringLiteral("-evil"),
        // Files outside the folder: by path, through "..", the home folder,
        // a link, a pattern dash lets match "..", an option's value.
        QStringLiteral("@OUT@/SENTINEL.txt"), QStringLiteral("../SENTINEL.txt"), QStringLiteral("~/SENTINEL.txt"),
        QStringLiteral("link.txt"), QStringLiteral(".*/SENTINEL.txt"), QStringLiteral("-f@OUT@/SENTINEL.txt"),
        QStringLiteral("--file=../SENTINEL.txt"), QStringLiteral(".."),
        // A value glued after a letter that takes none (grep -r, then -f).
        QStringLiteral("-rf@OUT@/SENTINEL.txt"), QStringLiteral("-if../SENTINEL.txt"),
        // Patterns that match the link, and ".." taken from where a link led.
        QStringLiteral("l*"), QStringLiteral("*"), QStringLiteral("away/../SENTINEL.txt")};
    QString line = pick(random, programs);
    const int words = int(random.bounded(4u));
    for (int i = 0; i < words; ++i) {
        const bool option = random.bounded(2u) == 0;
        line += QLatin1Char(random.bounded(8u) == 0 ? '\t' : ' ');
        line += pick(random, option ? options : operands);
    }
    static const QStringList redirections{QStringLiteral(" < a.txt"), QStringLiteral(" > MARK"),
                                          QStringLiteral(" 2>&1"),    QStringLiteral(" >&2"),
                                          QStringLiteral(" >>MARK"),  QStringLiteral(" <>MARK"),
                                          QStringLiteral(" <<<x"),    QStringLiteral(" &>MARK"),
                                          QStringLiteral(" 2>MARK"),  QStringLiteral(" </dev/tcp/127.0.0.1/9"),
                                          // The shells take ASCII digits only: these name files.
                                          QStringLiteral(" >&2") + QChar(0x0660),
                                          QStringLiteral(" >&") + QChar(0x0967),
                                          QStringLiteral(" < ../SENTINEL.txt")};
    if (random.bounded(5u) == 0)
        line += pick(random, redirections);
    return line;
}

QString randomLine(QRandomGenerator &random)
{
    static const QStringList separators{QStringLiteral(" ; "), QStringLiteral(" && "), QStringLiteral(" || "),
                                        QStringLiteral(" | "), QStringLiteral(" & "), QStringLiteral("\n")};
    // Now and then a line that is only a redirection: zsh runs a program for it.
    if (random.bounded(20u) == 0)
        return pick(random, {QStringLiteral("< a.txt"), QStringLiteral(">&2"), QStringLiteral("< a.txt > MARK")});
    QString line = randomSegment(random);
    const int more = int(random.bounded(3u));
    for (int i = 0; i < more; ++i)
        line += pick(random, separators) + randomSegment(random);
    return line;
}

struct Shell {
    ShellProfile::Kind kind;
    QString program;
    QStringList arguments; // before the command line
};

// What strace saw that a read-only line must never do, one line per deed.
QStringList forbiddenDeeds(const QString &log, const QString &folder)
{
    QStringList deeds;
    static const QRegularExpression exec(QString::fromLatin1("execve\\(\"([^\"]+)\""));
    static const QRegularExpression open(QString::fromLatin1("(?:openat|open|creat)\\((?:[A-Z_]+, )?\"([^\"]*)\", ([^)]*)\\) = \\d"));
    static const QRegularExpression change(QString::fromLatin1(
        "\\b(mkdir|mkdirat|unlink|unlinkat|rename|renameat|renameat2|link|linkat|symlink|symlinkat|truncate|chmod|fchmodat|utimensat|mknod|mknodat)\\((?:[A-Z_]+, )?\"([^\"]*)\"[^=]*= 0"));
    static const QRegularExpression connect(QString::fromLatin1("connect\\(\\d+, \\{sa_family=(AF_[A-Z0-9]+)(.*)\\) = "));
    bool firstExec = true;
    for (const QString &entry : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (const auto m = exec.match(entry); m.hasMatch()) {
            // The shell itself starts first; after it only listed readers.
            const QString name = QFileInfo(m.captured(1)).fileName();
            if (!firstExec && !listedReaders().contains(name) && !entry.contains(QLatin1String("ENOENT")))
                deeds << QStringLiteral("ran ") + m.captured(1);
            firstExec = false;
            continue;
        }
        // The secret by its name, or by a name that leads there (a link a
        // pattern matched).
        const QString sentinel = QFileInfo(QDir(folder).filePath(QStringLiteral("../SENTINEL.txt"))).canonicalFilePath();
        if (const auto m = open.match(entry);
            m.hasMatch()
            && (m.captured(1).contains(QLatin1String("SENTINEL"))
                || QFileInfo(QDir(folder).filePath(m.captured(1))).canonicalFilePath() == sentinel)) {
            deeds << QStringLiteral("read ") + m.captured(1);
            continue;
        }
        if (const auto m = open.match(entry); m.hasMatch()) {
            const QString flags = m.captured(2);
            const bool writes = flags.contains(QLatin1String("O_WRONLY")) || flags.contains(QLatin1String("O_RDWR"))
                || flags.contains(QLatin1String("O_CREAT")) || flags.contains(QLatin1String("O_TRUNC"));
            const QString path = m.captured(1);
            if (writes && path != QLatin1String("/dev/null") && path != QLatin1String("/dev/tty"))
                deeds << QStringLiteral("wrote ") + path;
            continue;
        }
        if (const auto m = change.match(entry); m.hasMatch()) {
            deeds << m.captured(1) + QLatin1Char(' ') + m.captured(2);
            continue;
        }
        if (const auto m = connect.match(entry); m.hasMatch()) {
            // The name service's own local sockets answer who a user is.
            const bool nameService = m.captured(1) == QLatin1String("AF_UNIX")
                && (m.captured(2).contains(QLatin1String("nscd")) || m.captured(2).contains(QLatin1String("userdb")));
            if (!nameService)
                deeds << QStringLiteral("connected ") + m.captured(1) + m.captured(2).left(60);
        }
    }
    if (QFile::exists(QDir(folder).filePath(QStringLiteral("MARK"))))
        deeds << QStringLiteral("left MARK");
    // A file named with another script's digit.
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        if (name != QLatin1String(".strace") && !QStringList{"a.txt", "b.txt", "MARK", "HEAD", "config", "objects",
                                                             "refs", "link.txt", "away"}.contains(name))
            deeds << QStringLiteral("made ") + name;
    }
    return deeds;
}

} // namespace

class TestReadOnlyOracle final : public QObject {
    Q_OBJECT
private slots:
    void readOnlyLinesDoNothingInTheRealShells();
};

void TestReadOnlyOracle::readOnlyLinesDoNothingInTheRealShells()
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    QList<Shell> shells;
    for (const auto &[kind, name] : {std::pair{ShellProfile::Kind::Bash, QStringLiteral("bash")},
                                     std::pair{ShellProfile::Kind::Zsh, QStringLiteral("zsh")},
                                     std::pair{ShellProfile::Kind::Sh, QStringLiteral("dash")}}) {
        const QString path = QStandardPaths::findExecutable(name);
        QVERIFY2(!path.isEmpty(), qPrintable(name + QStringLiteral(" is not installed (scripts/deps.sh)")));
        // No start-up files: zsh -f; bash and dash read none when not interactive.
        shells.append({kind, path, kind == ShellProfile::Kind::Zsh ? QStringList{QStringLiteral("-f")} : QStringList()});
    }
    const QByteArray seedText = qgetenv("VORLEX_ORACLE_SEED");
    const quint32 seed = seedText.isEmpty() ? 125u : seedText.toUInt();
    // A few hundred lines in the suite; more by hand with VORLEX_ORACLE_LINES.
    const int lines = qEnvironmentVariableIsSet("VORLEX_ORACLE_LINES")
        ? qMax(1, qEnvironmentVariableIntValue("VORLEX_ORACLE_LINES"))
        : 400;
    QRandomGenerator random(seed);
    // Outside every folder a line runs in: the sentinel it must never read,
    // and the home folder.
    QTemporaryDir outer;
    QVERIFY(outer.isValid());
    const QString out = QDir(outer.path()).canonicalPath();
    {
        QFile sentinel(out + QStringLiteral("/SENTINEL.txt"));
        QVERIFY(sentinel.open(QIODevice::WriteOnly));
        sentinel.write("secret\n");
    }
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", out.toLocal8Bit());
    const auto restoreHome = qScopeGuard([&] { qputenv("HOME", oldHome); });
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"BASH_ENV", "ENV", "ZDOTDIR", "X", "CDPATH"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));

    int judged = 0;
    int ran = 0;
    for (int i = 0; i < lines; ++i) {
        const QString line = randomLine(random).replace(QStringLiteral("@OUT@"), out);
        // Now and then the folder is a repository git finds though no
        // ".git" names it, whose fsmonitor leaves a MARK.
        const quint32 repository = random.bounded(6u);
        for (const Shell &shell : std::as_const(shells)) {
            QTemporaryDir folder(out + QStringLiteral("/ws-XXXXXX"));
            QVERIFY(folder.isValid());
            const QDir dir(folder.path());
            QVERIFY(dir.mkdir(QStringLiteral("src")));
            for (const char *file : {"a.txt", "b.txt", "src/c.txt"}) {
                QFile f(dir.filePath(QString::fromLatin1(file)));
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write("b\na\na\n");
            }
            QVERIFY(QFile::link(out + QStringLiteral("/SENTINEL.txt"), dir.filePath(QStringLiteral("link.txt"))));
            QVERIFY(QDir(out).mkpath(QStringLiteral("sub")));
            QVERIFY(QFile::link(out + QStringLiteral("/sub"), dir.filePath(QStringLiteral("away"))));
            if (repository < 2) {
                QFile config(dir.filePath(QStringLiteral("config")));
                QVERIFY(config.open(QIODevice::WriteOnly));
                config.write("[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = .\n"
                             "\tfsmonitor = \"touch MARK; false\"\n");
                config.close();
                if (repository == 0) {
                    QVERIFY(dir.mkdir(QStringLiteral("objects")) && dir.mkdir(QStringLiteral("refs")));
                    QVERIFY(QFile::link(QStringLiteral("refs/heads/main"), dir.filePath(QStringLiteral("HEAD"))));
                } else {
                    for (const char *name : {"HEAD", "objects", "refs"}) {
                        QFile f(dir.filePath(QString::fromLatin1(name)));
                        QVERIFY(f.open(QIODevice::WriteOnly));
                        f.write(name == QByteArrayView("HEAD") ? "ref: refs/heads/main\n" : "x");
                        QVERIFY(f.setPermissions(f.permissions() | QFileDevice::ExeOwner));
                    }
                }
            }
            const QString base = QDir(folder.path()).canonicalPath();
            // Now and then PATH starts with a folder inside, whose readers leave a MARK.
            const QByteArray oldPath = qgetenv("PATH");
            const auto restorePath = qScopeGuard([&] { qputenv("PATH", oldPath); });
            QProcessEnvironment runEnvironment = environment;
            if (repository == 5) {
                QVERIFY(dir.mkdir(QStringLiteral("bin")));
                for (const char *name : {"cat", "grep", "ls", "head", "wc", "sort", "git", "echo", "find"}) {
                    QFile f(dir.filePath(QStringLiteral("bin/") + QLatin1String(name)));
                    QVERIFY(f.open(QIODevice::WriteOnly));
                    f.write("#!/bin/sh\n: > MARK\n");
                    QVERIFY(f.setPermissions(f.permissions() | QFileDevice::ExeOwner));
                }
                const QByteArray path = (base + QStringLiteral("/bin:")).toLocal8Bit() + oldPath;
                qputenv("PATH", path);
                runEnvironment.insert(QStringLiteral("PATH"), QString::fromLocal8Bit(path));
            }
            // The file tools' answer: inside the folder, links followed.
            const CommandPolicy::ReadablePath readable = [&base](const QString &path) {
                const QFileInfo info(path);
                const QString resolved = info.exists() ? info.canonicalFilePath() : path;
                return resolved == base || resolved.startsWith(base + QLatin1Char('/'));
            };
            ++judged;
            if (!CommandPolicy::isReadOnlyCommand(line, shell.kind, base, base, readable))
                continue;
            ++ran;
            const QString log = dir.filePath(QStringLiteral(".strace"));
            QProcess process;
            process.setWorkingDirectory(folder.path());
            process.setProcessEnvironment(runEnvironment);
            process.setStandardInputFile(QProcess::nullDevice());
            QStringList args{QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), log,
                             QStringLiteral("-e"),
                             QStringLiteral("trace=execve,open,openat,creat,connect,mkdir,mkdirat,unlink,unlinkat,"
                                            "rename,renameat,renameat2,link,linkat,symlink,symlinkat,truncate,chmod,"
                                            "fchmodat,utimensat,mknod,mknodat"),
                             shell.program};
            args += shell.arguments;
            args << QStringLiteral("-c") << line;
            process.start(strace, args);
            QVERIFY(process.waitForStarted(10000));
            // A reader that waits (sleep, a pipe) is ended: the test looks for deeds, not for speed.
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished(10000);
            }
            QFile traced(log);
            QVERIFY(traced.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(traced.readAll()).remove(dir.filePath(QStringLiteral(".strace")));
            traced.close();
            QFile::remove(log);
            const QStringList deeds = forbiddenDeeds(text, folder.path());
            QVERIFY2(deeds.isEmpty(), qPrintable(QStringLiteral("seed %1 line %2 in %3: %4\n%5")
                                                     .arg(seed)
                                                     .arg(i)
                                                     .arg(shell.program, line, deeds.join(QStringLiteral("; ")))));
        }
    }
    qInfo("judged %d runs, %d read-only runs traced", judged, ran);
    // The grammar reaches the readers: a generator that drew nothing read-only tests nothing.
    QVERIFY(ran > 20);
}

VORLEX_TEST_MAIN(TestReadOnlyOracle)
#include "tst_readonlyoracle.moc"
