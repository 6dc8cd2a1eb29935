#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtTest/QTest>

#include <sys/stat.h>

// Puts at `path` what a hostile workspace can hold where a small file is
// expected: "zero" a link to /dev/zero, "fifo" a named pipe no one writes
// to, "huge" `bytes` padded past 1 MiB, anything else `bytes` as they are.
inline void plantFile(const QString &path, const QString &kind, const QByteArray &bytes)
{
    if (kind == QLatin1String("zero")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray content = kind == QLatin1String("huge") ? bytes + QByteArray(2 << 20, ' ') : bytes;
        QCOMPARE(file.write(content), content.size());
    }
}
