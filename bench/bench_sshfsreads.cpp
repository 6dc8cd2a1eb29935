// 1,000 small-file reads through the remote workspace (RemoteFileBackend
// against the real program in host mode on loopback) beside the same 1,000
// reads on an sshfs mount of the same folder through a throw-away sshd on
// loopback. The sshfs row is skipped, with the reason, when no mount can be
// made here (no sshfs, no sshd, no usable FUSE).
// Usage: bench_sshfsreads <path to vorlex>
#include "bench/benchtiming.h"
#include "core/localapiclient/localapiclient.h"
#include "core/localapiclient/remotefilebackend.h"
#include "core/ssh/sshfsmountservice.h"
#include "tests/support/sshrig.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {
constexpr int kCount = 1000;

// A path relative to the workspace, so the same name serves the backend and the mount: 7 gives
// "src/file0007.txt".
QString fileName(int i)
{
    return QStringLiteral("src/file%1.txt").arg(i, 4, 10, QLatin1Char('0'));
}

// The number makes each file's text unique, so a read that returned another file would be noticed;
// the letters alone repeat every 26 files. File 27 holds its line, 600 times 'b' and a newline,
// 617 bytes.
QByteArray content(int i)
{
    return QByteArray("line of file ") + QByteArray::number(i) + '\n' + QByteArray(600, char('a' + i % 26)) + '\n';
}

// A file that cannot be opened gives an empty array. That never equals content(), so readAllFiles
// counts it as a failed read.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Looks in the kernel's mount table, where the fifth field is the mount point, and does not touch
// the path itself, which could block on a stalled sshfs. The size check passes over the empty
// piece after the last newline.
bool isMountPoint(const QString &path)
{
    const QByteArray wanted = QFile::encodeName(QDir::cleanPath(path));
    for (const QByteArray &line : readFile(QStringLiteral("/proc/self/mountinfo")).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() >= 5 && fields.at(4) == wanted)
            return true;
    }
    return false;
}

// Each file read whole through `read`, checked against what was written.
bool readAllFiles(const std::function<QByteArray(const QString &)> &read)
{
    // Stops at the first wrong file, so a pass that returns false has not read all of them and its
    // time means nothing.
    for (int i = 0; i < kCount; ++i) {
        if (read(fileName(i)) != content(i))
            return false;
    }
    return true;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString program = argc > 1 ? QString::fromLocal8Bit(argv[1]) : qEnvironmentVariable("VORLEX_BINARY");
    if (program.isEmpty()) {
        std::fprintf(stderr, "usage: bench_sshfsreads <path to vorlex>\n");
        return 2;
    }
    QTemporaryDir temp;
    const QString ws = temp.path() + QStringLiteral("/ws");
    QDir().mkpath(ws + QStringLiteral("/src"));
    for (int i = 0; i < kCount; ++i) {
        QFile file(ws + QLatin1Char('/') + fileName(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(content(i)) != content(i).size())
            return 1;
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the host process gets these folders, one for each variable under the temporary folder;
    // the environment of this program stays as it is.
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const QString dir = temp.path() + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(dir);
        env.insert(QLatin1String(name), dir);
    }
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess host;
    host.setProcessEnvironment(env);
    // Port 0 asks for any free port; the one chosen comes back in the first line of output,
    // together with the token for the requests.
    host.start(program, {QStringLiteral("--headless"), QStringLiteral("--host"), QStringLiteral("--api-port"),
                         QStringLiteral("0")});
    // The line can arrive in pieces, so this waits until a whole one is there. It also ends when
    // the host exits or is silent for 30 seconds; the object parsed below is then empty and the
    // port 0.
    while (!host.canReadLine() && host.waitForReadyRead(30000)) {
    }
    const QJsonObject handshake = QJsonDocument::fromJson(host.readLine()).object();
    const quint16 port = quint16(handshake.value(QStringLiteral("port")).toInt());
    const QString token = handshake.value(QStringLiteral("token")).toString();
    // Each return after the host's start goes through this. It asks first and kills only after ten
    // seconds.
    const auto stopHost = [&host] {
        host.terminate();
        if (!host.waitForFinished(10000))
            host.kill();
    };
    if (port == 0) {
        std::fprintf(stderr, "host did not start\n");
        stopHost();
        return 1;
    }
    // The host is asked to open the folder as a project before the backend reads from it.
    if (!LocalApiClient::request({}, port, token, "POST", QStringLiteral("/v1/projects/open"),
                                 {{QStringLiteral("path"), ws}}, 30000)
             .ok) {
        stopHost();
        return 1;
    }
    RemoteFileBackend backend(QString(), port, token);
    backend.setRoot(ws);
    // The limit of 1 MiB is far above the largest file, some 618 bytes, so one call fetches a file
    // whole.
    const auto backendRead = [&](const QString &name) {
        return backend.read(ws + QLatin1Char('/') + name, 0, 1 << 20).data;
    };

    // The rig after the host: it preloads nss_wrapper into every later child.
    QString skipped;
    // Empty as long as the mount can be used. Everything about sshfs further down, the exit code
    // included, depends on this string.
    QTemporaryDir rigDir;
    SshRig rig(rigDir.path());
    SshFsMountService mounts(nullptr);
    const QString point = temp.path() + QStringLiteral("/mnt");
    if (SshFsMountService::findSshfsBinary().isEmpty()) {
        skipped = QStringLiteral("sshfs is not installed");
    } else if (QString error; !rig.start(&error) || !rig.trustHostKey()) {
        skipped = QStringLiteral("the SSH rig did not start: ") + error;
    } else {
        SshFsMountResult result;
        QEventLoop loop;
        // Connected before mountAsync, so the answer cannot be missed. With the loop as context
        // the connection ends when the loop is destroyed, so a later signal cannot write to result
        // or loop after they are gone.
        QObject::connect(&mounts, &SshFsMountService::mountFinished, &loop,
                         [&result, &loop](quint64, const SshFsMountResult &answer) {
                             result = answer;
                             loop.quit();
                         });
        mounts.mountAsync(rig.target(), ws, point, false);
        loop.exec();
        if (!result.ok) {
            skipped = QStringLiteral("sshfs could not mount: ") + result.message;
        } else {
            // sshfs stays in the foreground; the mount appears once ssh is in.
            const QDeadlineTimer deadline(20000);
            // Ends on whichever comes first: the mount shows up, sshfs stops running, or 20
            // seconds pass. The table is therefore read once more below, to tell the first case
            // from the others.
            while (!isMountPoint(point) && mounts.mounts().value(0).running && !deadline.hasExpired())
                QThread::msleep(10);
            if (!isMountPoint(point))
                skipped = QStringLiteral("sshfs ended without mounting");
        }
    }
    // The mount shows the folder ws, so the same relative names lead to the same files there.
    const auto mountRead = [&](const QString &name) { return readFile(point + QLatin1Char('/') + name); };

    // The first pass of each sees no cache of its own; the best of three after it does.
    BenchTiming::PairMs first;
    // In both pairs the first value is the backend's and the second the sshfs mount's. Without a
    // mount the second is never measured, and is not read below either.
    BenchTiming::PairMs warm;
    first.first = BenchTiming::bestMs(1, [&] { return readAllFiles(backendRead); });
    if (skipped.isEmpty()) {
        first.second = BenchTiming::bestMs(1, [&] { return readAllFiles(mountRead); });
        warm = BenchTiming::bestPairMs(3, [&] { return readAllFiles(backendRead); },
                                       [&] { return readAllFiles(mountRead); });
    } else {
        warm.first = BenchTiming::bestMs(3, [&] { return readAllFiles(backendRead); });
    }
    // The unmount finishes through events, so they are run here until the service is idle or 20
    // seconds pass. This must come before rig.stop(), since the mount runs over the rig's sshd.
    mounts.unmountAll();
    for (const QDeadlineTimer deadline(20000); mounts.isBusy() && !deadline.hasExpired();)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const bool leftMounted = isMountPoint(point);
    rig.stop();
    stopHost();

    // A failed or zero time as divisor gives 0.00 in the table instead of a negative or infinite
    // ratio.
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%d small-file reads through RemoteFileBackend, first pass: %.1f ms\n", kCount, first.first);
    std::printf("%d small-file reads through RemoteFileBackend, best of 3: %.1f ms\n", kCount, warm.first);
    if (!skipped.isEmpty()) {
        std::printf("sshfs rows skipped: %s\n", qPrintable(skipped));
    } else {
        std::printf("%d small-file reads on an sshfs mount, first pass: %.1f ms (backend/sshfs %.2f)\n", kCount,
                    first.second, ratio(first.first, first.second));
        std::printf("%d small-file reads on an sshfs mount, best of 3: %.1f ms (backend/sshfs %.2f)\n", kCount,
                    warm.second, ratio(warm.first, warm.second));
    }
    if (leftMounted)
        std::fprintf(stderr, "the sshfs mount at %s was left behind\n", qPrintable(point));
    // A skipped mount is no failure: with good backend times the exit code is still 0. With a
    // mount all four times must be valid, and a mount left behind fails the run whatever the times
    // are.
    return first.first < 0 || warm.first < 0 || (skipped.isEmpty() && (first.second < 0 || warm.second < 0))
                   || leftMounted
               ? 1
               : 0;
}
