#include "core/terminal/conptysession.h"

namespace {
bool unavailable(QString *error)
{
    if (error)
        *error = QStringLiteral("ConPTY is only available on Windows.");
    return false;
}
} // namespace

ConPtySession::ConPtySession(QObject *parent) : QObject(parent) {}

bool ConPtySession::start(const QString &, int, int, QString *error)
{
    return unavailable(error);
}

bool ConPtySession::writeBytes(const QByteArray &, QString *error)
{
    return unavailable(error);
}

bool ConPtySession::writeLine(const QString &, QString *error)
{
    return unavailable(error);
}

void ConPtySession::resize(int, int) {}
void ConPtySession::stop() {}

void ConPtySession::startSession(const QString &, int, int)
{
    emit startFailed(QStringLiteral("ConPTY is only available on Windows."));
}

void ConPtySession::writeBytesQueued(const QByteArray &) {}
void ConPtySession::resizeQueued(int, int) {}
void ConPtySession::stopSession() {}
void ConPtySession::deliverOutput(const QString &) {}
void ConPtySession::flushPendingOutput() {}
void ConPtySession::onProcessEnded(int) {}
