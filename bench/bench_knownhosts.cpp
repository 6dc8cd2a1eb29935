// known_hosts lookups in a large file: SshCommand::knownHostsContains (which
// asks ssh-keygen first), its text scan alone (no ssh-keygen on PATH), and
// `ssh-keygen -F` itself, on hosts that are there (plain and "[h]:port") and
// hosts that are not; every answer is checked.
//
//   bench_knownhosts [lines=10000] [lookups=200]

#include "core/ssh/sshcommand.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {

// Generates one throwaway key, writes it under numbered host names into a temporary known_hosts
// file, and builds a list of lookups that each carry their expected answer. The same list then
// goes through timeAll three times against that file, so the three times can be compared directly.
// All passes add to one wrong counter, which decides the exit code. The pass without ssh-keygen
// runs last, because it changes this process's PATH for its duration.
struct Lookup {
    QString host;
    int port = 22;
    bool known = false;
};

// Returns the milliseconds for the whole list, not per lookup. Mismatches are added to *wrong,
// which is not reset here, so the caller sets it to zero once and collects the sum over several
// passes.
double timeAll(const QList<Lookup> &lookups, const std::function<bool(const Lookup &)> &find, int *wrong)
{
    QElapsedTimer timer;
    timer.start();
    for (const Lookup &l : lookups) {
        if (find(l) != l.known)
            ++*wrong;
    }
    return timer.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int lines = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;
    const int count = argc > 2 ? QByteArray(argv[2]).toInt() : 200;
    const QString keygen = SshCommand::findSshKeygenBinary();
    if (keygen.isEmpty()) {
        std::printf("ssh-keygen is not installed\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString keyPath = dir.path() + QStringLiteral("/k");
    QProcess make;
    make.start(keygen, {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"),
                        QString(), QStringLiteral("-f"), keyPath});
    if (!make.waitForFinished(30000) || make.exitCode() != 0)
        return 1;
    QFile pub(keyPath + QStringLiteral(".pub"));
    if (!pub.open(QIODevice::ReadOnly))
        return 1;
    // Keeps the key type and the key itself; the rest of the .pub line is cut off, as the host
    // name goes in front instead.
    const QByteArray key = pub.readAll().split(' ').mid(0, 2).join(' ');
    const QString file = dir.path() + QStringLiteral("/known_hosts");
    {
        QByteArray text;
        for (int i = 0; i < lines; ++i) {
            text += (i % 4 == 3 ? "[host" + QByteArray::number(i) + ".example]:2222" : "host" + QByteArray::number(i) + ".example")
                + ' ' + key + '\n';
        }
        // The file is closed, and so flushed, at the end of this block, before any lookup reads
        // it.
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        out.write(text);
    }
    QList<Lookup> lookups;
    for (int i = 0; i < count; ++i) {
        // Steps through the file rather than reading it in order: with 10000 lines, i = 1 gives
        // host7919, and 7919 % 4 == 3, so it is looked up on port 2222, matching how that line was
        // written.
        const int n = (i * 7919) % lines;
        if (i % 3 == 2)
            lookups << Lookup{QStringLiteral("absent%1.example").arg(n), 22, false};
        else
            lookups << Lookup{QStringLiteral("host%1.example").arg(n), n % 4 == 3 ? 2222 : 22, true};
    }

    int wrong = 0;
    const double withKeygen =
        timeAll(lookups, [&](const Lookup &l) { return SshCommand::knownHostsContains(l.host, l.port, file); }, &wrong);
    const double direct = timeAll(
        lookups,
        [&](const Lookup &l) {
            QProcess p;
            const QString name = l.port == 22 ? l.host : QStringLiteral("[%1]:%2").arg(l.host).arg(l.port);
            p.start(keygen, {QStringLiteral("-F"), name, QStringLiteral("-f"), file});
            // A timeout counts as "not known", so it shows up as a wrong answer for a host that is
            // present.
            return p.waitForFinished(5000) && p.exitCode() == 0;
        },
        &wrong);
    const QByteArray path = qgetenv("PATH");
    // The temporary folder holds only the key pair and known_hosts, so a search of PATH finds no
    // ssh-keygen there.
    qputenv("PATH", QFile::encodeName(dir.path()));
    const double scan =
        timeAll(lookups, [&](const Lookup &l) { return SshCommand::knownHostsContains(l.host, l.port, file); }, &wrong);
    qputenv("PATH", path);

    std::printf("%d lookups in %d known_hosts lines\n", count, lines);
    std::printf("  knownHostsContains (ssh-keygen): %9.1f ms\n", withKeygen);
    std::printf("  knownHostsContains (text scan):  %9.1f ms\n", scan);
    std::printf("  ssh-keygen -F:                   %9.1f ms  (%.2fx knownHostsContains, %.2fx the scan)\n", direct,
                direct / withKeygen, direct / scan);
    std::printf("  wrong answers: %d\n", wrong);
    // Wrong answers exit with 2, setup failures with 1.
    return wrong == 0 ? 0 : 2;
}
