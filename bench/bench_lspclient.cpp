// Times the language-server client reading messages from a stand-in server,
// against a plain QJsonDocument parse of the same message bodies:
//   - many small log messages arriving in large writes;
//   - a few 8 MiB messages arriving in small, odd-sized pieces.
// A read buffer that is not linear shows as a ratio that grows with the count.
//
//   bench_lspclient [small-count=100000] [large-count=4]

#include "core/lsp/lspclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

QByteArray logBody(int index, int padding)
{
    return QByteArray(R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"type":3,"message":"line )")
           + QByteArray::number(index) + ' ' + QByteArray(padding, 'x') + "\"}}";
}

struct Outcome {
    qint64 clientMs = -1;
    qint64 parseMs = 0;
};

Outcome measure(const QString &python, const QString &dir, const QList<QByteArray> &bodies, const QStringList &pieces)
{
    QByteArray stream;
    for (const QByteArray &body : bodies)
        stream += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    const QString file = dir + QStringLiteral("/stream.bin");
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(stream) != stream.size())
        return {};
    out.close();

    Outcome outcome;
    QElapsedTimer parse;
    parse.start();
    qsizetype checksum = 0;
    for (const QByteArray &body : bodies)
        checksum += QJsonDocument::fromJson(body).object().value(QLatin1String("params")).toObject().value(QLatin1String("message")).toString().size();
    outcome.parseMs = parse.elapsed();

    LspClient client(QStringLiteral("flood"));
    QEventLoop loop;
    QElapsedTimer timer;
    qsizetype seen = 0;
    qsizetype received = 0;
    QObject::connect(&client, &LspClient::readyChanged, &client, [&](bool ready) {
        if (ready)
            timer.start();
    });
    QObject::connect(&client, &LspClient::serverMessage, &client, [&](const QString &level, const QString &text) {
        if (level != QLatin1String("info"))
            return;
        received += text.size();
        if (++seen == bodies.size()) {
            outcome.clientMs = timer.elapsed();
            loop.quit();
        }
    });
    QObject::connect(&client, &LspClient::failed, &loop, &QEventLoop::quit);
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    client.start(python, QStringList{QStringLiteral(BENCH_DIR "/lspflood.py"), file} + pieces, dir, {});
    loop.exec();
    client.stop();
    if (received != checksum)
        outcome.clientMs = -1;
    return outcome;
}

void report(const char *name, qsizetype count, qsizetype bytes, const Outcome &o)
{
    if (o.clientMs < 0) {
        std::printf("%-34s failed\n", name);
        return;
    }
    std::printf("%-34s %8lld msgs %8.1f MiB  client %6lld ms  parse %6lld ms  ratio %.2f\n", name,
                static_cast<long long>(count), double(bytes) / (1 << 20), static_cast<long long>(o.clientMs),
                static_cast<long long>(o.parseMs), double(o.clientMs) / double(qMax<qint64>(1, o.parseMs)));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int smallCount = args.size() > 1 ? args.at(1).toInt() : 100000;
    const int largeCount = args.size() > 2 ? args.at(2).toInt() : 4;
    QString python = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
    if (python.isEmpty())
        python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    QTemporaryDir dir;

    for (const int count : {smallCount / 2, smallCount}) {
        QList<QByteArray> bodies;
        qsizetype bytes = 0;
        for (int i = 0; i < count; ++i) {
            bodies << logBody(i, 40);
            bytes += bodies.last().size();
        }
        const QByteArray name = "small, 1 MiB writes (" + QByteArray::number(count) + ")";
        report(name.constData(), count, bytes, measure(python, dir.path(), bodies, {QStringLiteral("1048576")}));
    }
    for (const int count : {qMax(1, largeCount / 2), largeCount}) {
        QList<QByteArray> bodies;
        qsizetype bytes = 0;
        for (int i = 0; i < count; ++i) {
            bodies << logBody(i, 8 << 20);
            bytes += bodies.last().size();
        }
        const QByteArray name = "8 MiB, odd pieces (" + QByteArray::number(count) + ")";
        report(name.constData(), count, bytes,
               measure(python, dir.path(), bodies,
                       {QStringLiteral("4093"), QStringLiteral("65521"), QStringLiteral("1021"), QStringLiteral("257")}));
    }
    return 0;
}
