/*
 * Lays down on disk the tree that search tests run against and turns search outcomes into sets
 * that compare without regard to order. The build goes through one file writer, after a git init
 * in the same root, and each step runs only if those before it succeeded, so one bool tells
 * whether the whole tree stands. The root must be fresh, since making a link fails when its name
 * is taken.
 */
#pragma once

#include "core/search/workspacesearch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QString>

namespace SearchFixture {

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Parents are made first, so callers can name nested paths freely; if that fails, the open
    // below fails too.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline bool git(const QString &dir, const QStringList &args)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(QStringLiteral("git"), args);
    // False also when git cannot be started or runs past 30 seconds, so a machine without git
    // fails the build of the tree.
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Size of the files at and one over the scan's byte limit in `limits/`.
constexpr qint64 kLimitBytes = 4096;

// A git repository with nested ignore files, hidden entries, skip-list
// folders in other letter case, links in and out, CRLF, a NUL byte and files
// at the byte limit and one over. Every searchable text holds "needle".
inline bool build(const QString &root, const QString &outside)
{
    const auto w = [&](const QString &rel, const QByteArray &bytes) { return writeFile(root + '/' + rel, bytes); };
    // ripgrep by default heeds .gitignore files only inside a git repository, so the init is part
    // of the fixture.
    bool ok = git(root, {QStringLiteral("init"), QStringLiteral("-q")});
    ok = ok && w(QStringLiteral(".gitignore"), "ignored/\n*.log\n");
    ok = ok && w(QStringLiteral("src/main.cpp"), "int main()\n{\n    return needle();\n}\n");
    ok = ok && w(QStringLiteral("src/util.h"), "// Needle in a header\n");
    ok = ok && w(QStringLiteral("src/deep/more/leaf.py"), "x = 1\nprint('needle')\n");
    ok = ok && w(QStringLiteral("ignored/skipped.cpp"), "needle\n");
    ok = ok && w(QStringLiteral("app.log"), "needle\n");
    ok = ok && w(QStringLiteral("sub/.gitignore"), "secret.txt\n");
    ok = ok && w(QStringLiteral("sub/secret.txt"), "needle\n");
    ok = ok && w(QStringLiteral("sub/keep.txt"), "needle kept\n");
    ok = ok && w(QStringLiteral("sub/.vorlexignore"), "vx.txt\n");
    ok = ok && w(QStringLiteral("sub/vx.txt"), "needle\n");
    ok = ok && w(QStringLiteral(".hidden.txt"), "needle\n");
    ok = ok && w(QStringLiteral(".hiddendir/x.txt"), "needle\n");
    ok = ok && w(QStringLiteral("Node_Modules/pkg.js"), "needle\n");
    ok = ok && w(QStringLiteral("BUILD/out.txt"), "needle\n");
    ok = ok && w(QStringLiteral("Makefile"), "all:\n\techo needle\n");
    ok = ok && w(QStringLiteral("crlf.txt"), "first\r\nneedle crlf\r\n");
    // The length is given because a plain C string would end at the NUL: 6 + 1 + 6 + 1 = 14 bytes.
    ok = ok && w(QStringLiteral("nul.txt"), QByteArray("needle\0binary\n", 14));
    // The tail is 10 bytes, a line break and nine letters, so this file has 4086 + 10 = 4096 bytes
    // and the next one 4097.
    ok = ok && w(QStringLiteral("limits/at.txt"), QByteArray(kLimitBytes - 10, 'a') + "\nlimitword");
    ok = ok && w(QStringLiteral("limits/over.txt"), QByteArray(kLimitBytes - 9, 'a') + "\nlimitword");
    // Many hits that only the workspace's own ignore file hides.
    ok = ok && w(QStringLiteral(".vorlexignore"), "vxmany/\n");
    for (int i = 0; i < 60; ++i)
        ok = ok && w(QStringLiteral("vxmany/f%1.txt").arg(i, 2, 10, QLatin1Char('0')), "needle\n");
    ok = ok && writeFile(outside + QStringLiteral("/secret.txt"), "needle outside\n");
    ok = ok && QFile::link(root + QStringLiteral("/src/util.h"), root + QStringLiteral("/link_in.zz"));
    ok = ok && QFile::link(outside + QStringLiteral("/secret.txt"), root + QStringLiteral("/link_out.zz"));
    ok = ok && QFile::link(outside, root + QStringLiteral("/outdir"));
    return ok;
}

// Equal hits fall into one entry here, so a caller that cares about duplicates must compare the
// count as well.
inline QSet<QString> hitSet(const WorkspaceSearchOutcome &outcome)
{
    QSet<QString> set;
    for (const WorkspaceSearchHit &hit : outcome.matches)
        set.insert(QStringLiteral("%1:%2:%3").arg(hit.path).arg(hit.line).arg(hit.snippet));
    return set;
}

inline QSet<QString> pathSet(const WorkspaceSearchOutcome &outcome)
{
    QSet<QString> set;
    for (const WorkspaceSearchHit &hit : outcome.matches)
        set.insert(hit.path);
    return set;
}

} // namespace SearchFixture
