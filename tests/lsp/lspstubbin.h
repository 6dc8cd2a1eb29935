/*
 * Puts scripted servers on a PATH of its own and reads back what they were sent. The constructor
 * finds an interpreter and makes the folders before PATH shrinks to the bin folder; install() then
 * writes launch scripts there, and messages() and starts() parse the log files those servers
 * leave. PATH and the log variable belong to the whole process, so two live objects would
 * overwrite each other's settings.
 */
#pragma once

#include "core/lsp/lspmanager.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testfiles.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

// A temp folder with a workspace root, a PATH folder of stand-in language
// servers named like the real ones, and the stubs' logs.
class StubServers {
public:
    StubServers()
    {
        // Looked up before PATH is replaced below, since the new bin folder holds no interpreter.
        // /usr/bin is tried first, then the old PATH.
        m_python = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
        if (m_python.isEmpty())
            m_python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        QDir().mkpath(bin());
        QDir().mkpath(logs());
        QDir().mkpath(root());
        m_oldPath = qgetenv("PATH");
        qputenv("PATH", bin().toLocal8Bit());
        qputenv("LSP_STUB_LOG_DIR", logs().toLocal8Bit());
    }
    ~StubServers()
    {
        qputenv("PATH", m_oldPath);
        qunsetenv("LSP_STUB_LOG_DIR");
    }

    [[nodiscard]] QString root() const { return m_dir.path() + QStringLiteral("/root"); }
    [[nodiscard]] QString bin() const { return m_dir.path() + QStringLiteral("/bin"); }
    [[nodiscard]] QString logs() const { return m_dir.path() + QStringLiteral("/logs"); }

    // A program called `program` on PATH that runs the stub in `mode` and
    // logs as `server`.
    void install(const QString &program, const QString &server, const QString &mode = QStringLiteral("serve"))
    {
        const QString path = bin() + QLatin1Char('/') + program;
        // exec replaces the shell, so the started process is the stub itself and a kill or exit
        // concerns it directly. "$@" hands on the caller's own arguments after the mode and the
        // server name.
        writeFile(path, QStringLiteral("#!/bin/sh\nexec '%1' '%2' '%3' '%4' \"$@\"\n")
                            .arg(m_python, QStringLiteral(LSP_STUB_DIR "/managerstub.py"), mode, server)
                            .toUtf8());
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // The messages a server received, in order.
    [[nodiscard]] QList<QJsonObject> messages(const QString &server) const
    {
        QList<QJsonObject> out;
        for (const QByteArray &line : readAll(logs() + QLatin1Char('/') + server + QStringLiteral(".jsonl")).split('\n')) {
            if (!line.isEmpty())
                out.append(QJsonDocument::fromJson(line).object());
        }
        return out;
    }
    [[nodiscard]] QList<QJsonObject> messages(const QString &server, const QString &method) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &m : messages(server)) {
            if (m.value(QLatin1String("method")).toString() == method)
                out.append(m);
        }
        return out;
    }
    // The argument lists of each start.
    [[nodiscard]] QList<QByteArray> starts(const QString &server) const
    {
        QList<QByteArray> out = readAll(logs() + QLatin1Char('/') + server + QStringLiteral(".starts")).split('\n');
        // split() leaves an empty piece after the final newline, which would count as one more
        // start.
        out.removeAll(QByteArray());
        return out;
    }

private:
    // Deletes the folder with its scripts and logs when the object goes.
    QTemporaryDir m_dir;
    QString m_python;
    QByteArray m_oldPath;
};
