#pragma once

#include "core/terminal/localptybackend.h"
#include "core/terminal/unixptysession.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest/QTest>

// The output of a real bash in a pseudo-terminal, in the chunks it arrived
// in: a coloured `ls` of a folder with a sub-folder and a program, then a
// long `seq`.
inline QStringList recordPtyChunks(const QString &folder, int seqCount)
{
    QDir(folder).mkpath(QStringLiteral("subdir"));
    QFile program(folder + QStringLiteral("/run.sh"));
    if (program.open(QIODevice::WriteOnly)) {
        program.write("#!/bin/sh\n");
        program.close();
        program.setPermissions(program.permissions() | QFileDevice::ExeOwner);
    }
    QFile plain(folder + QStringLiteral("/plain.txt"));
    if (plain.open(QIODevice::WriteOnly))
        plain.write("x\n");

    UnixPtySession::hooks().shellProgram = QStringLiteral("/usr/bin/bash");
    LocalPtyBackend backend;
    QStringList chunks;
    QObject::connect(&backend, &IPtyBackend::output, &backend, [&chunks](const QString &chunk) { chunks << chunk; });
    QSignalSpy started(&backend, &IPtyBackend::started);
    QSignalSpy exited(&backend, &IPtyBackend::exited);
    backend.start(folder, 100, 30);
    if (!QTest::qWaitFor([&] { return started.count() > 0 || exited.count() > 0; }, 15000))
        return {};
    QString error;
    backend.write(QStringLiteral("ls --color=always; seq 1 %1; exit\n").arg(seqCount).toUtf8(), &error);
    const bool ended = QTest::qWaitFor([&] { return exited.count() > 0; }, 30000);
    UnixPtySession::hooks() = {};
    return ended ? chunks : QStringList();
}
