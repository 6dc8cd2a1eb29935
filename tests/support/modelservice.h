/*
 * Plays the server side of a Connect conversation so a test can act out a model turn. Builders
 * nest protobuf fields into server messages and frame() wraps one in an envelope, which send()
 * then writes unchanged to a chosen run stream. Incoming requests arrive through the stub server's
 * signal and are sorted by path into two lists, runs and appends, in order of arrival. A run and
 * its appends are separate requests tied together by a session id: sessionOf() reads it from the
 * run, and it is compared with the one decoded from each append.
 */
#pragma once

// A scripted Connect model service on 127.0.0.1: server streams are held open
// for the test to feed; every append is decoded and recorded.

#include "core/protocol/connectframing.h"
#include "core/protocol/protowire.h"
#include "tests/support/stubhttpserver.h"

#include <QSignalSpy>

namespace ModelServiceTest {

inline constexpr char kRunPath[] = "/api/v1/agent.v1.AgentService/RunSSE";
inline constexpr char kAppendPath[] = "/api/v1/aiserver.v1.BidiService/BidiAppend";

struct Append {
    QString sessionId;
    qint64 seq = -1;
    // "run", "exec", "kv", "interaction", "heartbeat" or "other".
    QString kind;
    // The message after hex decoding; `body` keeps the request as it came.
    QByteArray message;
    QByteArray body;
    // The request's Authorization header.
    QByteArray authorization;
};

// Field 1 of the body carries the client message as hex text, field 2 a nested message with the
// session id, field 3 the sequence number. The kind is the number of the message's first field:
// hex "3a00" decodes to tag 0x3a, which is field 7 with length 0, so "heartbeat".
inline Append decodeAppend(const QByteArray &body)
{
    using namespace ProtoWire;
    const QList<ProtoField> fields = parseFields(body);
    Append a;
    a.body = body;
    a.message = QByteArray::fromHex(fieldBytes(fields, 1));
    a.sessionId = fieldString(parseFields(fieldBytes(fields, 2)), 1);
    a.seq = fieldInt(fields, 3, 0);
    const QList<ProtoField> top = parseFields(a.message);
    // A message without fields counts as 0 and so ends up as "other".
    const int number = top.isEmpty() ? 0 : top.first().number;
    switch (number) {
    case 1: a.kind = QStringLiteral("run"); break;
    case 2: a.kind = QStringLiteral("exec"); break;
    case 3: a.kind = QStringLiteral("kv"); break;
    case 6: a.kind = QStringLiteral("interaction"); break;
    case 7: a.kind = QStringLiteral("heartbeat"); break;
    default: a.kind = QStringLiteral("other"); break;
    }
    return a;
}

// Server messages.
inline QByteArray text(const QString &delta)
{
    return ProtoWire::encodeMessage(1, ProtoWire::encodeMessage(1, ProtoWire::encodeString(1, delta)));
}
inline QByteArray thinking(const QString &delta)
{
    return ProtoWire::encodeMessage(1, ProtoWire::encodeMessage(4, ProtoWire::encodeString(1, delta)));
}
inline QByteArray heartbeat()
{
    // The empty payload still writes field 13 with length 0; its presence is the whole signal.
    return ProtoWire::encodeMessage(1, ProtoWire::encodeMessage(13, QByteArray()));
}
inline QByteArray turnEnded(qint64 prompt, qint64 completion)
{
    return ProtoWire::encodeMessage(
        1, ProtoWire::encodeMessage(14, ProtoWire::encodeFixed64(1, quint64(prompt)) + ProtoWire::encodeFixed64(2, quint64(completion))));
}
// An exec request; `field` picks the kind (2 Shell, 7 Read, 41 Shell precheck).
inline QByteArray exec(qint64 id, int field, const QByteArray &args, const QString &callId)
{
    // `field` must differ from 1 and 15, which hold the id and the call id.
    return ProtoWire::encodeMessage(2, ProtoWire::encodeInt64(1, id) + ProtoWire::encodeMessage(field, args)
                                           + ProtoWire::encodeString(15, callId));
}
inline QByteArray frame(const QByteArray &message)
{
    return ConnectFraming::encode(message, false);
}
inline QByteArray endOfStream()
{
    // In Connect, an end envelope whose JSON names no error means success.
    return ConnectFraming::encode("{}", true);
}

class ModelService final : public QObject {
public:
    ModelService()
        : opened(&server, &StubHttpServer::streamOpened)
    {
        QObject::connect(&server, &StubHttpServer::requestReceived, this, [this](const StubHttpRequest &r) {
            if (r.path == QLatin1String(kAppendPath)) {
                appends.append(decodeAppend(r.body));
                // decodeAppend() sees only the body, so the header is added afterwards.
                appends.last().authorization = r.header("Authorization");
            }
            else if (r.path == QLatin1String(kRunPath))
                runs.append(r);
        });
        StubHttpResponse stream;
        stream.stream = true;
        stream.contentType = "application/connect+proto";
        server.setResponse("POST", QString::fromLatin1(kRunPath), stream);
        StubHttpResponse ok;
        ok.contentType = "application/proto";
        server.setResponse("POST", QString::fromLatin1(kAppendPath), ok);
    }

    // A restarted service listens on the port of the one before.
    bool listen(quint16 port = 0) { return server.listen(port); }
    QString baseUrl() const { return server.baseUrl(); }

    // The stream of the n-th RunSSE (1-based).
    bool send(int stream, const QByteArray &messages) { return server.streamWrite(stream, messages); }
    // Without the end envelope the client sees a stream that broke off, not one that completed.
    void finish(int stream, bool withEndEnvelope = true)
    {
        if (withEndEnvelope)
            server.streamWrite(stream, endOfStream());
        server.streamEnd(stream);
    }

    QList<Append> appendsOf(const QString &kind) const
    {
        QList<Append> out;
        for (const Append &a : appends) {
            if (a.kind == kind)
                out.append(a);
        }
        return out;
    }
    // The append session named by the n-th RunSSE body.
    QString sessionOf(int stream) const
    {
        // A copy, so the recorded run stays whole; a run that has not arrived yet gives an empty
        // body.
        QByteArray body = runs.value(stream - 1).body;
        QByteArray payload;
        (void)ConnectFraming::tryPop(body, &payload, nullptr, nullptr);
        return ProtoWire::fieldString(ProtoWire::parseFields(payload), 1);
    }

    // Declared before `opened`, whose constructor needs a live server to connect to.
    StubHttpServer server;
    QSignalSpy opened;
    QList<Append> appends;
    QList<StubHttpRequest> runs;
};

} // namespace ModelServiceTest
