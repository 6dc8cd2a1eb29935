// 1,000 stats and 1,000 reads of 4 KiB through RemoteFileBackend against the
// real program in host mode on loopback, pooled (one kept-alive socket) and
// unpooled (each call on a thread of its own, so a new connection: the pool
// is per thread), beside curl with keep-alive on the same routes; the
// listing of a folder of 100,000 entries beside ls.
// Then the same listing (alone and into the explorer's model), a 40 MiB
// file written, and 40 MiB read back (20
// files of 2 MiB, the most one read hands out), through the host behind an
// SSH tunnel of the tests' throw-away sshd, beside `ssh host ls -la` and scp
// of the same bytes over the same sshd; skipped with the reason when the rig
// cannot run here.
// Usage: bench_remotefiles <path to vorlex>
#include "bench/benchtiming.h"
#include "core/localapiclient/localapiclient.h"
#include "core/localapiclient/remotefilebackend.h"
#include "core/ssh/sshtunnelservice.h"
#include "core/workspace/workspacetreemodel.h"
#include "tests/support/sshrig.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {
// The small calls are repeated kCount times a round, and kListed is the number of files made in
// the listed folder.
constexpr int kCount = 1000;
constexpr int kListed = 100000;
constexpr qsizetype kLargeBytes = 40 * 1024 * 1024;
constexpr qsizetype kReadBytes = 2 * 1024 * 1024;
// The sizes must divide evenly, here 40 / 2 = 20 files: each part is later checked to be exactly
// kReadBytes long, and the joined parts must equal the whole text.
constexpr int kReadFiles = int(kLargeBytes / kReadBytes);

// Makes text of exactly `size` bytes. The running line number makes the lines differ, so a lost,
// repeated or swapped piece shows up when the copy is compared.
QByteArray largeText(qsizetype size, char seed)
{
    // The loop stops after the line that reaches or passes the size, and the truncate cuts the
    // excess, which may leave the last line incomplete. The fill letter cycles through 20 values,
    // 'a' to 't' for seed 'a'.
    QByteArray text;
    text.reserve(size);
    for (int line = 0; text.size() < size; ++line)
        text += "line " + QByteArray::number(line) + " of the large file " + QByteArray(60, char(seed + line % 20)) + '\n';
    text.truncate(size);
    return text;
}

// A file that cannot be opened gives empty bytes, which then fail the comparison with the expected
// text.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ssh's own options for the rig, then the login.
QStringList sshOptions(const SshRig &rig, const char *portOption)
{
    // The port option is a parameter because ssh takes `-p` and scp takes `-P`. BatchMode makes a
    // login problem fail at once instead of waiting for a prompt, and IdentitiesOnly keeps other
    // keys of an agent from being offered. The host key is looked up in the rig's own file, not
    // the user's.
    return {QString::fromLatin1(portOption), QString::number(rig.port()), QStringLiteral("-i"), rig.clientKey(),
            QStringLiteral("-o"), QStringLiteral("IdentitiesOnly=yes"), QStringLiteral("-o"),
            QStringLiteral("BatchMode=yes"), QStringLiteral("-o"),
            QStringLiteral("UserKnownHostsFile=") + rig.knownHostsFile()};
}

bool runSshLs(const SshRig &rig, const QString &folder)
{
    QProcess ssh;
    // The listing goes to the null device so that this process does not spend time collecting it;
    // only the exit code is checked.
    ssh.setStandardOutputFile(QProcess::nullDevice());
    ssh.start(QStringLiteral("ssh"), sshOptions(rig, "-p") << rig.user() + QStringLiteral("@127.0.0.1")
                                                           << QStringLiteral("ls") << QStringLiteral("-la") << folder);
    return ssh.waitForFinished(120000) && ssh.exitCode() == 0;
}

// Either side may be local or start with the login and a colon, so the same function serves
// uploads and downloads. With several sources the target must be an existing folder.
bool runScp(const SshRig &rig, const QStringList &sources, const QString &target)
{
    QProcess scp;
    QStringList args = QStringList{QStringLiteral("-q")} + sshOptions(rig, "-P");
    args << sources << target;
    scp.start(QStringLiteral("scp"), args);
    if (!scp.waitForFinished(120000) || scp.exitCode() != 0) {
        std::fprintf(stderr, "scp failed: %s\n", scp.readAllStandardError().constData());
        return false;
    }
    return true;
}

// Runs `f` on a new thread and waits for it.
template <typename F>
bool onFreshThread(F f)
{
    // The new thread writes `ok`, and this one reads it only after the wait has succeeded, because
    // && evaluates the wait first. A wait that runs out counts as a failure.
    bool ok = false;
    std::unique_ptr<QThread> thread(QThread::create([&] { ok = f(); }));
    thread->start();
    return thread->wait(60000) && ok;
}

// Times one curl process that works through all URLs of a config file, the best of three runs.
// Returns -1 when the config cannot be written.
double curlMs(const QString &configText)
{
    QTemporaryDir dir;
    QFile config(dir.path() + QStringLiteral("/urls"));
    if (!config.open(QIODevice::WriteOnly))
        return -1;
    // The permissions are narrowed while the file is still empty, before the token goes into it.
    config.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    config.write(configText.toUtf8());
    // Closing flushes the text to disk; curl opens the file by name and would otherwise read an
    // incomplete config.
    config.close();
    return BenchTiming::bestMs(3, [&] {
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sf"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                            QStringLiteral("-K"), config.fileName()});
        return curl.waitForFinished(120000) && curl.exitCode() == 0;
    });
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The environment variable is used only when no argument is given.
    const QString program = argc > 1 ? QString::fromLocal8Bit(argv[1]) : qEnvironmentVariable("VORLEX_BINARY");
    if (program.isEmpty()) {
        std::fprintf(stderr, "usage: bench_remotefiles <path to vorlex>\n");
        return 2;
    }
    QTemporaryDir temp;
    const QString ws = temp.path() + QStringLiteral("/ws");
    QDir().mkpath(ws);
    QFile file(ws + QStringLiteral("/data.txt"));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    // The file is larger than the 4 KiB asked for later, so each read is a part of it and must
    // return exactly 4096 bytes.
    file.write(QByteArray(64 * 1024, 'x'));
    file.close();
    const QString many = ws + QStringLiteral("/many");
    QDir().mkpath(many);
    // Creates empty files named entry-000000.txt to entry-099999.txt; opening for writing is
    // enough to create them.
    for (int i = 0; i < kListed; ++i) {
        QFile entry(many + QStringLiteral("/entry-%1.txt").arg(i, 6, 10, QLatin1Char('0')));
        if (!entry.open(QIODevice::WriteOnly))
            return 1;
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Each of these variables gets a folder of its own below the temporary one, so the host starts
    // with empty settings and leaves the user's own alone.
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const QString dir = temp.path() + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(dir);
        env.insert(QLatin1String(name), dir);
    }
    // Lets the host run on a machine without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess host;
    host.setProcessEnvironment(env);
    // Port 0 leaves the choice of port to the host, which reports it with the token as one line of
    // JSON on its standard output.
    host.start(program, {QStringLiteral("--headless"), QStringLiteral("--host"), QStringLiteral("--api-port"),
                         QStringLiteral("0")});
    // Waits for a complete line, since output can arrive in pieces. The loop also ends when 30
    // seconds pass without output or the process exits; the JSON is then empty, the port reads as
    // 0 and the check below reports it.
    while (!host.canReadLine() && host.waitForReadyRead(30000)) {
    }
    const QJsonObject handshake = QJsonDocument::fromJson(host.readLine()).object();
    const quint16 port = quint16(handshake.value(QStringLiteral("port")).toInt());
    const QString token = handshake.value(QStringLiteral("token")).toString();
    if (port == 0) {
        std::fprintf(stderr, "host did not start\n");
        return 1;
    }
    // The folder is opened as a project on the host before any file call is timed.
    if (!LocalApiClient::request({}, port, token, "POST", QStringLiteral("/v1/projects/open"),
                                 {{QStringLiteral("path"), ws}}, 30000)
             .ok)
        return 1;

    RemoteFileBackend backend(QString(), port, token);
    backend.setRoot(ws);
    const QString target = ws + QStringLiteral("/data.txt");
    // Each answer is checked within the timed run, so a round with one failed call yields no valid
    // time and the program ends with exit code 1.
    const double statMs = BenchTiming::bestMs(3, [&] {
        for (int i = 0; i < kCount; ++i) {
            if (!backend.stat(target).exists)
                return false;
        }
        return true;
    });
    const double readMs = BenchTiming::bestMs(3, [&] {
        for (int i = 0; i < kCount; ++i) {
            if (backend.read(target, 0, 4096).data.size() != 4096)
                return false;
        }
        return true;
    });

    // The threads run one after another, never in parallel, so this row differs from the pooled
    // one by the thread and the new connection of each call.
    const double unpooledStatMs = BenchTiming::bestMs(3, [&] {
        for (int i = 0; i < kCount; ++i) {
            if (!onFreshThread([&] { return backend.stat(target).exists; }))
                return false;
        }
        return true;
    });
    const double unpooledReadMs = BenchTiming::bestMs(3, [&] {
        for (int i = 0; i < kCount; ++i) {
            if (!onFreshThread([&] { return backend.read(target, 0, 4096).data.size() == 4096; }))
                return false;
        }
        return true;
    });
    // What the fresh threads alone cost, to read the unpooled rows by.
    const double threadsMs = BenchTiming::bestMs(3, [&] {
        for (int i = 0; i < kCount; ++i) {
            if (!onFreshThread([] { return true; }))
                return false;
        }
        return true;
    });

    // Both the count and the io result are checked, so a listing cut short does not pass as a fast
    // one.
    const double listMs = BenchTiming::bestMs(3, [&] {
        FileIoResult io;
        return backend.list(many, {}, &io).size() == kListed && io.ok;
    });
    const double lsMs = BenchTiming::bestMs(3, [&] {
        QProcess ls;
        ls.setStandardOutputFile(QProcess::nullDevice());
        ls.start(QStringLiteral("ls"), {QStringLiteral("-l"), many});
        return ls.waitForFinished(120000) && ls.exitCode() == 0;
    });

    // curl: one process, every URL on one kept-alive connection. The token
    // goes in a file of the owner only, not on the command line.
    QString stats;
    QString reads;
    {
        // Options in a curl config apply to the URLs in it, so the header is written once and
        // followed by one URL line for each request.
        QTextStream out(&stats);
        out << "header = \"Authorization: Bearer " << token << "\"\n";
        for (int i = 0; i < kCount; ++i)
            out << "url = \"http://127.0.0.1:" << port << "/v1/files/stat?path=data.txt\"\n";
    }
    {
        QTextStream out(&reads);
        out << "header = \"Authorization: Bearer " << token << "\"\n";
        out << "header = \"Content-Type: application/json\"\n";
        // The quotes are escaped twice, for C++ and for curl's config syntax. The file holds data
        // = "{\"path\":\"data.txt\",\"max_bytes\":4096}", and curl sends plain JSON. Giving data
        // also turns the requests into POST.
        out << "data = \"{\\\"path\\\":\\\"data.txt\\\",\\\"max_bytes\\\":4096}\"\n";
        for (int i = 0; i < kCount; ++i)
            out << "url = \"http://127.0.0.1:" << port << "/v1/files/read\"\n";
    }
    const double curlStatMs = curlMs(stats);
    const double curlReadMs = curlMs(reads);
    // Below 1 the first time is the shorter one: 30 ms against 20 ms gives 1.50. A second time
    // that failed or is zero gives 0.00 instead of a division by zero.
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

    std::printf("%d stats through RemoteFileBackend, pooled: %.1f ms (backend/curl %.2f)\n", kCount, statMs,
                ratio(statMs, curlStatMs));
    std::printf("%d stats through RemoteFileBackend, unpooled: %.1f ms (backend/curl %.2f, pooled/unpooled %.2f)\n",
                kCount, unpooledStatMs, ratio(unpooledStatMs, curlStatMs), ratio(statMs, unpooledStatMs));
    std::printf("%d stats with curl keep-alive: %.1f ms\n", kCount, curlStatMs);
    std::printf("%d 4 KiB reads through RemoteFileBackend, pooled: %.1f ms (backend/curl %.2f)\n", kCount, readMs,
                ratio(readMs, curlReadMs));
    std::printf("%d 4 KiB reads through RemoteFileBackend, unpooled: %.1f ms (backend/curl %.2f, pooled/unpooled %.2f)\n",
                kCount, unpooledReadMs, ratio(unpooledReadMs, curlReadMs), ratio(readMs, unpooledReadMs));
    std::printf("%d 4 KiB reads with curl keep-alive: %.1f ms\n", kCount, curlReadMs);
    std::printf("(the unpooled rows include %.1f ms of starting %d threads)\n", threadsMs, kCount);
    std::printf("listing of %d entries through RemoteFileBackend: %.1f ms (backend/ls -l %.2f)\n", kListed, listMs,
                ratio(listMs, lsMs));
    std::printf("ls -l of the same folder: %.1f ms\n", lsMs);

    // 40 MiB through the tunnel, beside scp. The rig comes after the host: it
    // preloads nss_wrapper into every later child.
    double tunnelListMs = -1;
    double modelMs = -1;
    double modelRowsMs = -1;
    double sshLsMs = -1;
    double writeMs = -1;
    double readLargeMs = -1;
    double scpUpMs = -1;
    double scpDownMs = -1;
    double scpDownOneMs = -1;
    QString skipped;
    QTemporaryDir rigDir;
    SshRig rig(rigDir.path());
    SshTunnelService tunnels(nullptr);
    // Each step of this chain runs only when the one before it succeeded, and the first failure
    // sets the reason for skipping. Names declared in the conditions stay visible in the later
    // branches, which is how the last branch can use `tunnel`.
    if (const QString missing = SshRig::missingPrerequisite(); !missing.isEmpty()) {
        skipped = missing;
    } else if (QString error; !rig.start(&error) || !rig.trustHostKey()) {
        skipped = QStringLiteral("the SSH rig did not start: ") + error;
    } else if (const SshTunnelHandshake tunnel = tunnels.open(rig.target(), port, token, 0, false); !tunnel.ok) {
        skipped = QStringLiteral("the tunnel did not open: ") + tunnel.message;
    } else {
        // Same token and same host as above, but reached through the local end of the tunnel
        // instead of the host's own port.
        RemoteFileBackend remote(QString(), tunnel.localPort, token);
        remote.setRoot(ws);
        tunnelListMs = BenchTiming::bestMs(3, [&] {
            FileIoResult io;
            return remote.list(many, {}, &io).size() == kListed && io.ok;
        });
        sshLsMs = BenchTiming::bestMs(3, [&] { return runSshLs(rig, many); });
        // The same folder opened in the explorer's model: the listing on the
        // pool, then its rows made on this (the GUI) thread.
        const auto shared = std::make_shared<RemoteFileBackend>(QString(), tunnel.localPort, token);
        shared->setRoot(ws);
        // A new model each round starts with nothing loaded, so the folder is really fetched
        // again. The total runs from creating the model to the signal that the folder is loaded.
        modelMs = BenchTiming::bestMs(3, [&] {
            WorkspaceTreeModel model;
            model.setBackend(shared);
            const QModelIndex top = model.setRootPath(many);
            QElapsedTimer rows;
            double rowsMs = 0;
            // The clock starts just before the rows go in and is read right after, which separates
            // the work on the GUI thread from waiting for the listing.
            QObject::connect(&model, &QAbstractItemModel::rowsAboutToBeInserted, [&] { rows.start(); });
            QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                             [&] { rowsMs = double(rows.nsecsElapsed()) / 1e6; });
            QEventLoop loop;
            // The loop is connected before fetchMore starts the listing, so the signal finds its
            // receiver. The timer ends a wait that would otherwise never finish, and the row count
            // then fails the round. It is tied to this loop, so it cannot fire into a later round.
            QObject::connect(&model, &WorkspaceTreeModel::directoryLoaded, &loop, &QEventLoop::quit);
            QTimer::singleShot(60000, &loop, &QEventLoop::quit);
            model.fetchMore(top);
            loop.exec();
            // Keeps the smallest value of the rounds, with -1 as the start: 12, 9 and 11 ms leave
            // 9. It may come from another round than the best total.
            modelRowsMs = modelRowsMs < 0 ? rowsMs : qMin(modelRowsMs, rowsMs);
            return model.rowCount(top) == kListed;
        });
        shared->unwatchAll();
        const QByteArray large = largeText(kLargeBytes, 'a');
        const QString largePath = ws + QStringLiteral("/large.txt");
        // The old file is removed first so that each round creates it anew. The host runs on this
        // machine, so the result can be compared straight from disk; that comparison is in the
        // time, as it is for scp below.
        writeMs = BenchTiming::bestMs(3, [&] {
            QFile::remove(largePath);
            return remote.write(largePath, large, IFileBackend::WriteMode::Atomic).ok && fileBytes(largePath) == large;
        });
        QStringList parts;
        // Part i holds the bytes from i * 2 MiB on, so part 3 starts at 6,291,456. Each file is
        // closed at the end of its pass through the loop, before it is read remotely.
        for (int i = 0; i < kReadFiles; ++i) {
            parts << ws + QStringLiteral("/part%1.txt").arg(i);
            QFile part(parts.last());
            if (!part.open(QIODevice::WriteOnly) || part.write(large.mid(i * kReadBytes, kReadBytes)) != kReadBytes)
                return 1;
        }
        // The parts are joined in the order they were cut, so the result must equal the whole
        // text. A failed or short read shows up as a difference.
        readLargeMs = BenchTiming::bestMs(3, [&] {
            QByteArray all;
            for (const QString &part : std::as_const(parts))
                all += remote.read(part, 0, kReadBytes).data;
            return all == large;
        });
        const QString local = temp.path() + QStringLiteral("/scp-source.txt");
        QFile source(local);
        if (!source.open(QIODevice::WriteOnly) || source.write(large) != large.size())
            return 1;
        // scp is another process and must find all bytes on disk, so the file is closed first.
        source.close();
        const QString login = rig.user() + QStringLiteral("@127.0.0.1:");
        const QString remoteCopy = ws + QStringLiteral("/scp-copy.txt");
        // The copy of the last round stays in place: the single-file download further down uses it
        // as its source, so this step has to come first.
        scpUpMs = BenchTiming::bestMs(3, [&] {
            QFile::remove(remoteCopy);
            return runScp(rig, {local}, login + remoteCopy) && fileBytes(remoteCopy) == large;
        });
        const QString back = temp.path() + QStringLiteral("/back");
        QDir().mkpath(back);
        QStringList remoteParts;
        for (const QString &part : std::as_const(parts))
            remoteParts << login + part;
        scpDownMs = BenchTiming::bestMs(3, [&] {
            // The folder is emptied each round, so files of an earlier round cannot stand in for
            // ones that were not copied.
            QDir(back).removeRecursively();
            QDir().mkpath(back);
            if (!runScp(rig, remoteParts, back))
                return false;
            QByteArray all;
            for (int i = 0; i < kReadFiles; ++i)
                all += fileBytes(back + QStringLiteral("/part%1.txt").arg(i));
            return all == large;
        });
        const QString backOne = temp.path() + QStringLiteral("/back-one.txt");
        scpDownOneMs = BenchTiming::bestMs(3, [&] {
            QFile::remove(backOne);
            return runScp(rig, {login + remoteCopy}, backOne) && fileBytes(backOne) == large;
        });
        // The tunnel runs over the rig's sshd, so it is closed before the rig is stopped.
        tunnels.closeTunnel();
    }
    rig.stop();
    if (!skipped.isEmpty()) {
        std::printf("40 MiB rows skipped: %s\n", qPrintable(skipped));
    } else {
        std::printf("listing of %d entries through the tunnel: %.1f ms; ssh host ls -la: %.1f ms (backend/ssh %.2f)\n",
                    kListed, tunnelListMs, sshLsMs, ratio(tunnelListMs, sshLsMs));
        std::printf("the same folder opened in the explorer's model through the tunnel: %.1f ms, of which %.1f ms "
                    "making its rows on the GUI thread\n",
                    modelMs, modelRowsMs);
        std::printf("40 MiB written through the tunnel: %.1f ms; scp: %.1f ms (backend/scp %.2f)\n", writeMs, scpUpMs,
                    ratio(writeMs, scpUpMs));
        std::printf("40 MiB read through the tunnel in %d reads of 2 MiB: %.1f ms; scp of the %d files: %.1f ms "
                    "(backend/scp %.2f)\n",
                    kReadFiles, readLargeMs, kReadFiles, scpDownMs, ratio(readLargeMs, scpDownMs));
        std::printf("scp of the whole 40 MiB as one file back: %.1f ms (backend/scp %.2f)\n", scpDownOneMs,
                    ratio(readLargeMs, scpDownOneMs));
    }
    // The host is asked to end and gets ten seconds before it is killed. Its workspace lies in the
    // temporary folder, which is removed when main returns.
    host.terminate();
    if (!host.waitForFinished(10000))
        host.kill();
    // The large rows count only when the rig ran; a machine without it still ends with 0 if the
    // direct rows succeeded.
    const bool largeFailed = skipped.isEmpty() && (tunnelListMs < 0 || writeMs < 0 || readLargeMs < 0 || scpUpMs < 0 || scpDownMs < 0);
    return statMs < 0 || readMs < 0 || unpooledStatMs < 0 || unpooledReadMs < 0 || listMs < 0 || largeFailed ? 1 : 0;
}
