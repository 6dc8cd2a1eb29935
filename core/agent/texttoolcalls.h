#pragma once

#include "core/protocol/modeltypes.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

// Tool calls and thinking that a model wrote into its answer text instead of
// returning them as structured calls.
namespace TextToolCalls {

struct Span {
    int start = 0;
    int end = 0;
};

struct Call {
    QString id;
    QString name;
    QJsonObject arguments;
};

struct Extracted {
    QList<Call> calls;
    QString text;
    QString thinking;
};

[[nodiscard]] Extracted extract(const QString &text);
void absorbInto(ModelResponse *response, const QString &taskId);
[[nodiscard]] QList<Call> parseXmlInvokes(const QString &text);
[[nodiscard]] QList<Call> parseJsonToolPayload(const QString &text);
[[nodiscard]] QList<Call> callsFromJsonValue(const QJsonValue &value);
[[nodiscard]] Call callFromJsonObject(const QJsonObject &object);
void collectThinking(const QString &text, QString *thinkingOut, QList<Span> *spans);

[[nodiscard]] int consumeClosingFence(const QString &text, int pos);
// Where the JSON value at each start (sorted) ends, -1 if never, in one pass;
// strayChar tells which ended values hold a '`' or '\\' outside a string.
[[nodiscard]] QList<int> jsonValueEnds(const QString &text, const QList<int> &starts,
                                      QList<bool> *strayChar = nullptr);
[[nodiscard]] int skipWs(const QString &text, int pos);
[[nodiscard]] int indexOfCi(const QString &text, const QString &needle, int from);
[[nodiscard]] QList<Span> mergeSpans(QList<Span> spans);
[[nodiscard]] QString unescapeXml(const QString &text);
[[nodiscard]] QJsonObject objectFromArgumentsValue(const QJsonValue &value);
[[nodiscard]] QStringList markupOpenNeedles();
[[nodiscard]] int markupStartIndex(const QString &text);

} // namespace TextToolCalls
