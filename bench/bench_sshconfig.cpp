// Resolving typed targets against a large ssh_config, read afresh for each
// resolve as the connect path does, beside `ssh -G -F` on the same file and
// targets; every answer's HostName, User and Port are checked against ssh's.
//
//   bench_sshconfig [blocks=2000] [resolves=1000]

#include "core/ssh/sshconfig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// An empty hostName marks a failed run of ssh; the port starts at ssh's own default.
struct Expected {
    QString hostName;
    QString user;
    int port = 22;
};

// ssh's answer for one target, or an empty host name on failure.
Expected sshG(const QString &ssh, const QString &file, const QString &target)
{
    // With -G ssh prints the settings it would use and exits without connecting, so the made-up
    // hosts need not exist.
    QProcess process;
    process.start(ssh, {QStringLiteral("-G"), QStringLiteral("-F"), file, target});
    Expected e;
    if (!process.waitForFinished(20000) || process.exitCode() != 0)
        return e;
    // Each line is a lower-case keyword, a space and the value. The space in the prefix matters:
    // without it "user" would also match "userknownhostsfile". The mid() offsets are the prefix
    // lengths.
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        if (line.startsWith("hostname "))
            e.hostName = QString::fromUtf8(line.mid(9));
        else if (line.startsWith("user "))
            e.user = QString::fromUtf8(line.mid(5));
        else if (line.startsWith("port "))
            e.port = line.mid(5).toInt();
    }
    return e;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int blockCount = argc > 1 ? QByteArray(argv[1]).toInt() : 2000;
    const int resolves = argc > 2 ? QByteArray(argv[2]).toInt() : 1000;
    const QString ssh = QStandardPaths::findExecutable(QStringLiteral("ssh"));

    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/config");
    {
        QByteArray text;
        for (int i = 0; i < blockCount; ++i) {
            // Every tenth block is a pattern with an exclusion and sets only a port: block 9 is
            // "Host group9-* !group9-old" with Port 2009.
            if (i % 10 == 9) {
                text += "Host group" + QByteArray::number(i) + "-* !group" + QByteArray::number(i) + "-old\n"
                        "    Port " + QByteArray::number(2000 + i % 500) + "\n";
            } else {
                text += "Host web" + QByteArray::number(i) + " alias" + QByteArray::number(i) + "\n"
                        "    HostName 10.0." + QByteArray::number(i / 250) + '.' + QByteArray::number(i % 250) + "\n"
                        "    User deploy" + QByteArray::number(i % 7) + "\n"
                        "    IdentityFile /keys/id_" + QByteArray::number(i) + "\n";
            }
        }
        // This has to stay last. ssh keeps the first value it meets for a setting, so the web
        // hosts keep their deploy user and only the group targets fall back to this one.
        text += "Host *\n    User fallback\n    ServerAliveInterval 15\n";
        // The file is closed at the end of this scope, which writes out its buffer before anything
        // below reads it.
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        out.write(text);
    }
    QStringList targets;
    for (int i = 0; i < resolves; ++i) {
        // The stride scatters the targets over the file, so blocks near the top are not favoured.
        // With 2000 blocks, i = 1 gives 1919, hence "group1919-x" with port 2419, and i = 2 gives
        // "web1838".
        const int n = (i * 7919) % blockCount;
        targets << (n % 10 == 9 ? QStringLiteral("group%1-x").arg(n) : QStringLiteral("web%1").arg(n));
    }

    QElapsedTimer timer;
    timer.start();
    // The answers are kept in target order, because the ssh loop below compares them by index,
    // outside this timing.
    QList<SshHostConfig> ours;
    for (const QString &target : std::as_const(targets))
        ours << SshConfig::loadFromPath(file).resolve(target);
    const double oursMs = timer.nsecsElapsed() / 1e6;

    timer.restart();
    // The one read of the file is inside this timing, so the gap to the row above is the cost of
    // the repeated reads.
    const SshConfig parsed = SshConfig::loadFromPath(file);
    for (const QString &target : std::as_const(targets))
        (void)parsed.resolve(target);
    const double parsedOnceMs = timer.nsecsElapsed() / 1e6;

    std::printf("%d resolves over %d blocks\n", resolves, blockCount);
    std::printf("  SshConfig, file read each time: %9.1f ms\n", oursMs);
    std::printf("  SshConfig, file read once:      %9.1f ms\n", parsedOnceMs);
    // Without ssh no answer is checked, so exit code 0 then says only that the timings were made.
    if (ssh.isEmpty()) {
        std::printf("  ssh -G: not installed\n");
        return 0;
    }
    // This time holds one process start per target, besides the parsing of its output.
    timer.restart();
    int mismatches = 0;
    for (int i = 0; i < targets.size(); ++i) {
        const Expected e = sshG(ssh, file, targets.at(i));
        if (e.hostName != ours.at(i).hostName || e.user != ours.at(i).user || e.port != ours.at(i).port)
            ++mismatches;
    }
    const double sshMs = timer.nsecsElapsed() / 1e6;
    std::printf("  ssh -G -F:                      %9.1f ms  (%.1fx the read-each-time resolve)\n", sshMs,
                sshMs / oursMs);
    std::printf("  answers differing from ssh: %d\n", mismatches);
    // 2 means differing answers, apart from the 1 for a config file that could not be opened.
    return mismatches == 0 ? 0 : 2;
}
