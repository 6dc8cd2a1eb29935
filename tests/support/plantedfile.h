#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QtTest/QTest>

#include <sys/stat.h>
#include <unistd.h>

// Puts at `path` what a hostile workspace can hold where a small file is
// expected: "zero" a link to /dev/zero, "fifo" a named pipe no one writes
// to, "fifo link" a link to such a pipe beside it (`path` + ".pipe"),
// "sparse" a 256 MiB file of holes, "folder" a folder holding one file,
// "huge" `bytes` padded past 1 MiB, anything else `bytes` as they are.
inline void plantFile(const QString &path, const QString &kind, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    if (kind == QLatin1String("zero")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("fifo link")) {
        const QString pipe = path + QStringLiteral(".pipe");
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        QCOMPARE(::symlink(QFile::encodeName(QFileInfo(pipe).fileName()).constData(),
                           QFile::encodeName(path).constData()),
                 0);
    } else if (kind == QLatin1String("sparse")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(file.resize(qint64(256) << 20));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
        QFile inside(path + QStringLiteral("/inside"));
        QVERIFY(inside.open(QIODevice::WriteOnly));
        QCOMPARE(inside.write(bytes), bytes.size());
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray content = kind == QLatin1String("huge") ? bytes + QByteArray(2 << 20, ' ') : bytes;
        QCOMPARE(file.write(content), content.size());
    }
}

// What a planted entry is, as lstat tells it (and the entry a link leads to):
// equal before and after when nothing opened it for writing, replaced or
// rewrote it. File contents are not read, so a 256 MiB file costs nothing.
inline QString plantedState(const QString &path)
{
    const auto one = [](const QString &at) {
        struct stat st;
        if (::lstat(QFile::encodeName(at).constData(), &st) != 0)
            return QStringLiteral("missing");
        return QStringLiteral("ino=%1 mode=%2 size=%3 blocks=%4 mtime=%5.%6")
            .arg(qulonglong(st.st_ino))
            .arg(uint(st.st_mode), 0, 8)
            .arg(qlonglong(st.st_size))
            .arg(qlonglong(st.st_blocks))
            .arg(qlonglong(st.st_mtim.tv_sec))
            .arg(qlonglong(st.st_mtim.tv_nsec));
    };
    QString state = one(path);
    const QFileInfo info(path);
    if (info.isSymLink())
        state += QStringLiteral(" -> ") + info.symLinkTarget() + QLatin1Char(' ') + one(info.symLinkTarget());
    return state;
}
