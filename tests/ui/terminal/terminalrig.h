#pragma once

#include "core/events/eventbus.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "core/terminal/unixptysession.h"
#include "core/workspace/workspaceservice.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

// Real terminal sessions (bash in a pseudo-terminal) in a workspace folder
// named proj, for the widgets of the terminal list.
struct TerminalRig {
    TerminalRig()
    {
        UnixPtySession::hooks().shellProgram = QStringLiteral("/bin/bash");
        QDir(dir.path()).mkpath(QStringLiteral("proj"));
        (void)workspace.open(dir.filePath(QStringLiteral("proj")));
    }
    ~TerminalRig()
    {
        service.closeAll();
        UnixPtySession::hooks() = {};
    }

    // A new session, running.
    TerminalSession *start()
    {
        QString error;
        TerminalSession *session = service.create(&error);
        if (!session || !QTest::qWaitFor([session] { return session->state() == TerminalSession::State::Running; },
                                         20000))
            return nullptr;
        return session;
    }

    bool run(TerminalSession *session, const QString &command, const QString &marker)
    {
        if (!service.write(session->id(), (command + QLatin1Char('\r')).toUtf8(), nullptr))
            return false;
        return QTest::qWaitFor([&] { return session->snapshotText().contains(marker); }, 20000);
    }

    QTemporaryDir dir;
    EventBus bus;
    WorkspaceService workspace{&bus};
    TerminalSessionService service{&bus, &workspace};
};

// Answers the next modal dialog or popup menu once it is up: a box asked
// with a static call cannot be reached any other way.
inline void answerNext(const std::function<bool(QWidget *)> &answer)
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
        QWidget *box = QApplication::activeModalWidget();
        if (!box)
            box = QApplication::activePopupWidget();
        if (box && answer(box))
            timer->deleteLater();
    });
    timer->start();
}
