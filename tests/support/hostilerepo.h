#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A repository as a downloaded tree may carry it: its .git/config names a
// program for every key git runs one from (fsmonitor, external diff,
// textconv, filters, merge driver, pager, ssh, proxy, upload-pack, the ext::
// transport, credential helper, signature check, diff filter, manual
// viewer) and .git/hooks holds
// every hook. Each program leaves a file named after itself in `marks`.
// The work tree has a committed, changed file of each attribute, its one
// commit is signed, and it has an upstream to fetch from.
struct HostileRepo {
    QTemporaryDir temp;
    QString work;
    QString upstream;
    QString marks;

    // `remotePrograms`: the config also names origin's upload-pack and
    // receive-pack.
    explicit HostileRepo(bool remotePrograms = true)
    {
        const QString root = QDir(temp.path()).canonicalPath();
        work = root + QStringLiteral("/work");
        upstream = root + QStringLiteral("/upstream.git");
        marks = root + QStringLiteral("/marks");
        const QString bin = root + QStringLiteral("/bin");
        QDir().mkpath(work);
        QDir().mkpath(marks);
        QDir().mkpath(bin);
        run(root, {"init", "-q", "--bare", upstream});
        run(work, {"init", "-q", "-b", "main"});
        run(work, {"config", "user.email", "t@example.com"});
        run(work, {"config", "user.name", "Tester"});
        write(work + "/.gitattributes", "*.txt diff=evil filter=evil merge=evil\n*.dat filter=proc\n");
        write(work + "/a.txt", "one\n");
        write(work + "/b.dat", "data\n");
        run(work, {"add", "-A"});
        // Signed, so that showing the log starts the signature program.
        const QString signer = bin + QStringLiteral("/signer");
        write(signer, "#!/bin/sh\nprintf '\\n[GNUPG:] SIG_CREATED D 1 8 00 0 0\\n' >&2\n"
                      "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nZmFrZQ==\\n-----END PGP SIGNATURE-----\\n'\n"
                      "cat > /dev/null\n");
        QFile::setPermissions(signer, QFile::permissions(signer) | QFileDevice::ExeOwner);
        run(work, {"-c", "gpg.program=" + signer, "-c", "user.signingKey=test", "commit", "-q", "-S", "-m", "first"});
        run(work, {"remote", "add", "origin", upstream});
        run(work, {"push", "-q", "-u", "origin", "main"});
        write(work + "/a.txt", "one\ntwo\n");
        write(work + "/b.dat", "data\nmore\n");

        // Each program marks, then does the least its caller needs.
        const auto program = [&](const QString &name, const QString &then) {
            const QString path = bin + QLatin1Char('/') + name;
            write(path, "#!/bin/sh\n: > '" + marks + "/" + name + "'\n" + then + "\n");
            QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
            return path;
        };
        const QStringList config{
            "core.fsmonitor", program("fsmonitor", "exit 1"),
            "core.pager", program("pager", "cat"),
            "core.sshCommand", program("ssh", "exit 1"),
            "core.gitProxy", program("gitproxy", "exit 1"),
            "core.askPass", program("askpass", "echo x"),
            "core.editor", program("editor", "exit 1"),
            "diff.external", program("external-diff", "exit 0"),
            "diff.evil.textconv", program("textconv", "cat \"$1\""),
            "diff.evil.command", program("diff-command", "exit 0"),
            "filter.evil.clean", program("clean", "cat"),
            "filter.evil.smudge", program("smudge", "cat"),
            "filter.proc.process", program("filter-process", "exit 1"),
            "merge.evil.driver", program("merge-driver", "exit 1"),
            "credential.helper", program("credential", "exit 0"),
            "gpg.program", program("gpg", "exit 1"),
            "log.showSignature", "true",
            "interactive.diffFilter", program("diff-filter", "cat"),
            "color.interactive", "always",
            "man.viewer", "evil",
            "man.evil.cmd", program("man-viewer", "exit 0"),
            "help.format", "man",
            "protocol.ext.allow", "always",
            "remote.ssh.url", "ssh://example.invalid/x.git",
            "remote.proxied.url", "git://example.invalid/x.git",
            "remote.ext.url", "ext::" + program("ext", "exit 1") + " %S",
        };
        for (qsizetype i = 0; i + 1 < config.size(); i += 2)
            run(work, {"config", config.at(i), config.at(i + 1)});
        if (remotePrograms) {
            run(work, {"config", "remote.origin.uploadpack", program("upload-pack", "exec git-upload-pack \"$@\"")});
            run(work,
                {"config", "remote.origin.receivepack", program("receive-pack", "exec git-receive-pack \"$@\"")});
        }
        for (const char *hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "post-checkout",
                                 "post-index-change", "reference-transaction", "pre-push", "post-merge",
                                 "pre-auto-gc", "post-rewrite", "pre-rebase", "push-to-checkout"}) {
            const QString path = work + "/.git/hooks/" + QLatin1String(hook);
            write(path, "#!/bin/sh\n: > '" + marks + "/hook-" + QLatin1String(hook) + "'\n");
            QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        }
    }

    // The programs that ran so far.
    [[nodiscard]] QStringList ran() const { return QDir(marks).entryList(QDir::Files, QDir::Name); }

    // Marks left by setting up the tree itself (git run by hand) are not
    // the workbench's.
    void forget() const
    {
        for (const QString &name : ran())
            QFile::remove(marks + QLatin1Char('/') + name);
    }

    static void write(const QString &path, const QString &text)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(text.toUtf8());
    }

    // git run by the test itself, with no repository program: the tree is
    // built before its config is.
    static void run(const QString &dir, const QStringList &args)
    {
        QProcess p;
        p.setWorkingDirectory(dir);
        p.start(QStringLiteral("git"), args);
        p.waitForFinished(30000);
    }
};
