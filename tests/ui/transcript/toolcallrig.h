#pragma once

#include "app/vorlexapp.h"
#include "core/agent/agentengine.h"
#include "core/permissions/permissionengine.h"
#include "core/settings/appsettings.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <memory>

// A temp workspace and real tool calls through the registry, recorded as the
// agent engine hands them to the chat page ("agent.tool_finished").
class ToolCallRig {
public:
    void open()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_root = QFileInfo(m_dir->path()).canonicalFilePath() + QStringLiteral("/ws");
        QVERIFY(QDir().mkpath(m_root));
        QVERIFY(VorlexApp::instance()->workspaceService()->open(m_root).ok);
        for (const char *id : {"fs.read", "fs.write", "fs.delete"})
            VorlexApp::instance()->permissionEngine()->grant(QString::fromLatin1(id), QStringLiteral("session"));
    }

    void close()
    {
        VorlexApp::instance()->pendingWrites()->clearAll();
        VorlexApp::instance()->workspaceService()->close();
        m_dir.reset();
    }

    void setStaging(bool staged) { VorlexApp::instance()->settings()->setAgentAutoApplyWrites(!staged); }

    void write(const QString &relative, const QByteArray &bytes)
    {
        const QString path = file(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    [[nodiscard]] QString root() const { return m_root; }
    [[nodiscard]] QString file(const QString &relative) const { return m_root + QLatin1Char('/') + relative; }

    // The finished payload of one real call.
    QJsonObject call(const QString &tool, const QJsonObject &args, const QString &callId = QStringLiteral("call_1"))
    {
        ToolInvokeOptions options;
        const ToolResult result = VorlexApp::instance()->toolRegistry()->invoke(tool, args, options);
        ModelToolCall modelCall;
        modelCall.id = callId;
        modelCall.name = tool;
        modelCall.arguments = args;
        return AgentEngine::toolFinishedPayload(modelCall, result, false);
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
};
