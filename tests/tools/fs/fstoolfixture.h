#pragma once

#include "app/vorlexapp.h"
#include "tests/support/testfiles.h"

#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>

#include <csignal>
#include <initializer_list>
#include <memory>

#include <sys/resource.h>

inline VorlexApp *app()
{
    return VorlexApp::instance();
}

// A "_conversation_id" or "_task_id" given here becomes the call's scope, as
// the agent engine sets it; the pipeline drops such names from the arguments.
inline ToolResult call(const QString &name, const QJsonObject &args)
{
    ToolInvokeOptions options;
    options.conversationId = args.value(QStringLiteral("_conversation_id")).toString();
    options.taskId = args.value(QStringLiteral("_task_id")).toString();
    return app()->toolRegistry()->invoke(name, args, options);
}

// The bus events of `type` published after sequence number `after`.
inline QList<BusEvent> eventsOfType(const QString &type, qint64 after)
{
    QList<BusEvent> found;
    for (const BusEvent &event : app()->eventBus()->eventsAfter(after, EventBus::kHistoryLimit)) {
        if (event.type == type)
            found << event;
    }
    return found;
}

// Runs a tool call while no file may grow past 4096 bytes, so that a write
// fails part way, as on a full disk.
inline void callUnderFileSizeLimit(const QString &name, const QJsonObject &args, ToolResult *result)
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4096;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    *result = call(name, args);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
}

// A fresh workspace "ws" in a temp folder for every test function, and the
// session grants the file tools ask for.
class FsToolFixture {
protected:
    static void grantPermissions(std::initializer_list<const char *> ids)
    {
        for (const char *id : ids)
            app()->permissionEngine()->grant(QString::fromLatin1(id), QStringLiteral("session"));
    }

    void openWorkspace()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_base = QFileInfo(m_dir->path()).canonicalFilePath();
        m_root = m_base + QStringLiteral("/ws");
        QVERIFY(QDir().mkpath(m_root));
        QVERIFY(app()->workspaceService()->open(m_root).ok);
    }

    void closeWorkspace()
    {
        app()->pendingWrites()->clearAll();
        app()->workspaceService()->close();
        m_dir.reset();
    }

    [[nodiscard]] QString ws(const QString &relative) const { return m_root + QLatin1Char('/') + relative; }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_base; // the temp folder holding the workspace
    QString m_root;
};
