// The agent protocol codecs against libprotobuf's generated classes for the
// same field numbers: a run request with a 48-message history, exec results,
// 10,000 server messages, and 10,000 envelopes drained from one buffer.
//
//   bench_protocol [rounds=5]

#include "agentwire.pb.h"
#include "core/protocol/agentv1codec.h"
#include "core/protocol/connectframing.h"
#include "core/protocol/protowire.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>

#include <cstdio>
#include <functional>
#include <string>

namespace wt = vorlex::wiretest;
using namespace ProtoWire;

namespace {

int gRounds = 5;
// Takes in the size of each result, so the compiler cannot drop the measured work as unused. main
// also checks at the end that it is above zero.
qint64 gSink = 0;
// Set by a wrong answer: the bench then exits non-zero.
bool gWrong = false;

// The best of the rounds, in microseconds.
double bestMicros(const std::function<void()> &work)
{
    // Larger than any real time, so the first round replaces it. The smallest round is kept
    // because other load on the machine can only add time.
    double best = 1e300;
    for (int r = 0; r < gRounds; ++r) {
        QElapsedTimer timer;
        timer.start();
        work();
        best = qMin(best, timer.nsecsElapsed() / 1e3);
    }
    return best;
}

// Both times are for a whole batch, such as 200 requests, and not for one item. A ratio below 1
// means that our codec was the faster.
void report(const char *what, double ours, double theirs)
{
    std::printf("%-46s vorlex %10.1f us   libprotobuf %10.1f us   ratio %5.2f\n", what, ours, theirs, ours / theirs);
}

// Builds 50 messages in all: a system message, 48 of history and a closing user message. The
// content depends on nothing but the loop number, so each run encodes the same request.
ModelRequest historyRequest()
{
    ModelRequest request;
    request.messages << ModelMessage{QStringLiteral("system"), QString(4000, u's'), {}, {}, {}};
    for (int i = 0; i < 48; ++i) {
        ModelMessage m;
        // Roles repeat as user, assistant, tool, which gives 16 of each and puts every tool
        // message right behind the assistant message whose call it answers.
        m.role = i % 3 == 0 ? QStringLiteral("user") : i % 3 == 1 ? QStringLiteral("assistant") : QStringLiteral("tool");
        m.content = QStringLiteral("message %1 ").arg(i).repeated(80);
        if (m.role == QLatin1String("assistant"))
            m.toolCalls << ModelToolCall{QStringLiteral("call-%1").arg(i), QStringLiteral("Read"),
                                         QJsonObject{{QStringLiteral("path"), QStringLiteral("src/file%1.cpp").arg(i)}}};
        // Points back to the message before: the assistant at 4 makes call-4, and the tool message
        // at 5 answers call-4.
        if (m.role == QLatin1String("tool"))
            m.toolCallId = QStringLiteral("call-%1").arg(i - 1);
        request.messages << m;
    }
    request.messages << ModelMessage{QStringLiteral("user"), QStringLiteral("Now fix the failing test."), {}, {}, {}};
    return request;
}

void benchRunRequest()
{
    const ModelRequest request = historyRequest();
    // The encoded history is made once and given to both sides as finished bytes, so its cost is
    // printed on its own line and stays out of the comparison.
    const QByteArray history = AgentV1Codec::encodeConversationHistory(request);
    const QString text = AgentV1Codec::latestUserText(request);
    constexpr int kCount = 200;

    const double historyUs = bestMicros([&] {
        for (int i = 0; i < kCount; ++i)
            gSink += AgentV1Codec::encodeConversationHistory(request).size();
    });
    std::printf("history blob of 48 messages (%lld bytes): %.1f us each (shared by both sides)\n",
                static_cast<long long>(history.size()), historyUs / kCount);

    const QString model = QStringLiteral("vorlex-fast");
    const QString conv = QStringLiteral("9b0f7a52-3f7e-4bd4-8c55-7d1d1f8e2f10");
    const double ours = bestMicros([&] {
        for (int i = 0; i < kCount; ++i) {
            // Two steps on our side: the run request is encoded first, then wrapped into the
            // client message. The libprotobuf loop does the same with one nested object.
            const QByteArray run = AgentV1Codec::encodeAgentRunRequest(text, model, conv, conv, history);
            gSink += AgentV1Codec::encodeAgentClientRunRequest(run).size();
        }
    });
    // Converted before the timer starts, so libprotobuf is not charged for turning Qt strings into
    // its own string type.
    const std::string historyStd = history.toStdString();
    const std::string textStd = text.toStdString();
    const std::string modelStd = model.toStdString();
    const std::string convStd = conv.toStdString();
    const double theirs = bestMicros([&] {
        for (int i = 0; i < kCount; ++i) {
            // A new message in each pass, so creating and freeing the nested objects is part of
            // the time. The mutable_ calls create each submessage on first use.
            wt::AgentClientMessage message;
            wt::AgentRunRequest *run = message.mutable_run_request();
            run->set_conversation_state(historyStd);
            wt::UserMessage *user = run->mutable_action()->mutable_user_message_action()->mutable_user_message();
            user->set_text(textStd);
            user->set_message_id(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
            user->set_mode(1);
            wt::ModelDetails *details = run->mutable_model_details();
            details->set_model_id(modelStd);
            details->set_display_model_id(modelStd);
            details->set_display_name(modelStd);
            details->set_display_name_short(modelStd);
            run->set_conversation_id(convStd);
            run->set_run_id(convStd);
            gSink += message.SerializeAsString().size();
        }
    });
    report("encode run request (x200)", ours, theirs);

    // Both decoders below read these same bytes, which come from our encoder; the second copy only
    // suits the string type that libprotobuf takes.
    const QByteArray wire = AgentV1Codec::encodeAgentClientRunRequest(
        AgentV1Codec::encodeAgentRunRequest(text, model, conv, conv, history));
    const std::string wireStd = wire.toStdString();
    const double oursDecode = bestMicros([&] {
        for (int i = 0; i < kCount; ++i) {
            // Field 1 of the client message is the run request. Inside it, field 1 is the
            // conversation state, 2 the action and 5 the conversation id.
            const QList<ProtoField> run = parseFields(fieldBytes(parseFields(wire), 1));
            const QByteArray action = fieldBytes(run, 2);
            gSink += fieldBytes(run, 1).size() + fieldString(run, 5).size() + action.size();
            // Goes down from the action to the text: field 1 is the user message action, field 1
            // of that the user message, and field 1 of that its text. These are the values that
            // the libprotobuf loop reads through its accessors.
            gSink += fieldString(parseFields(fieldBytes(parseFields(fieldBytes(parseFields(action), 1)), 1)), 1).size();
        }
    });
    const double theirsDecode = bestMicros([&] {
        for (int i = 0; i < kCount; ++i) {
            wt::AgentClientMessage message;
            message.ParseFromString(wireStd);
            gSink += message.run_request().conversation_state().size() + message.run_request().conversation_id().size()
                     + message.run_request().action().user_message_action().user_message().text().size();
        }
    });
    report("decode run request (x200)", oursDecode, theirsDecode);
}

// Both sides write one Read and one Shell result per pass, so 2000 passes make 4000 messages each.
void benchExecResults()
{
    constexpr int kCount = 2000;
    // The text has 128 lines, the number passed to set_total_lines below; change both together.
    const QString content = QStringLiteral("int f(int x) { return x * 2; }\n").repeated(128);
    // The id, call id and path here are repeated by hand on the libprotobuf side, as are those of
    // the shell call, and must agree for both to encode the same result.
    AgentV1PendingExec read{7, QStringLiteral("call-7"), QStringLiteral("Read"),
                            QJsonObject{{QStringLiteral("path"), QStringLiteral("src/a.cpp")}}};
    AgentV1PendingExec shell{8, QStringLiteral("call-8"), QStringLiteral("Shell"),
                             QJsonObject{{QStringLiteral("command"), QStringLiteral("make")}}};
    // Results are prepared as compact JSON text, the form in which encodeExecClientMessage takes
    // them, so building that text is not timed.
    const QString readResult = QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("ok"), true},
                                  {QStringLiteral("data"), QJsonObject{{QStringLiteral("content"), content}}}})
            .toJson(QJsonDocument::Compact));
    const QString shellResult = QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("ok"), true},
                                  {QStringLiteral("data"), QJsonObject{{QStringLiteral("exit_code"), 0},
                                                                       {QStringLiteral("stdout"), content}}}})
            .toJson(QJsonDocument::Compact));

    const double ours = bestMicros([&] {
        for (int i = 0; i < kCount; ++i) {
            gSink += AgentV1Codec::encodeAgentClientExec(AgentV1Codec::encodeExecClientMessage(read, readResult)).size();
            gSink += AgentV1Codec::encodeAgentClientExec(AgentV1Codec::encodeExecClientMessage(shell, shellResult)).size();
        }
    });
    // libprotobuf gets the values already taken out of the result JSON.
    const double theirs = bestMicros([&] {
        for (int i = 0; i < kCount; ++i) {
            // The JSON is parsed inside the timed loop, so this side also pays for it in each
            // pass, followed by the copy of the content into a std::string.
            const QJsonObject readJson = QJsonDocument::fromJson(readResult.toUtf8()).object();
            const std::string readText = readJson[QStringLiteral("data")][QStringLiteral("content")].toString().toStdString();
            wt::AgentClientMessage a;
            wt::ExecClientMessage *exec = a.mutable_exec_client_message();
            exec->set_id(7);
            exec->set_tool_call_id("call-7");
            wt::ReadSuccess *ok = exec->mutable_read_result()->mutable_success();
            ok->set_path("src/a.cpp");
            ok->set_content(readText);
            ok->set_total_lines(128);
            ok->set_truncated(false);
            gSink += a.SerializeAsString().size();

            const QJsonObject shellJson = QJsonDocument::fromJson(shellResult.toUtf8()).object();
            const QJsonObject data = shellJson[QStringLiteral("data")].toObject();
            wt::AgentClientMessage b;
            wt::ExecClientMessage *exec2 = b.mutable_exec_client_message();
            exec2->set_id(8);
            exec2->set_tool_call_id("call-8");
            wt::ShellOutcome *out = exec2->mutable_shell_result()->mutable_success();
            out->set_command("make");
            out->set_working_directory("");
            out->set_exit_code(data[QStringLiteral("exit_code")].toInt());
            out->set_signal("");
            out->set_stdout(data[QStringLiteral("stdout")].toString().toStdString());
            out->set_stderr("");
            out->set_execution_time(0);
            gSink += b.SerializeAsString().size();
        }
    });
    report("encode Read + Shell results from JSON (x2000)", ours, theirs);
}

// Messages repeat in groups of five: two text deltas, then a read, a grep and an MCP call. For
// 10,000 messages that is 4,000 deltas and 2,000 of each call. The cases must stay in step with
// those of oursServerMessage, because the two are compared byte by byte.
QList<wt::AgentServerMessage> serverMessages(int count)
{
    QList<wt::AgentServerMessage> messages;
    for (int i = 0; i < count; ++i) {
        wt::AgentServerMessage m;
        switch (i % 5) {
        case 0:
        case 1:
            m.mutable_interaction_update()->mutable_text_delta()->set_text("Let me look at the failing test first. ");
            break;
        case 2: {
            wt::ExecServerMessage *x = m.mutable_exec_server_message();
            // The message number is used as the id, so the decode check can tell which message an
            // event came from.
            x->set_id(i);
            x->set_tool_call_id("toolu_" + std::to_string(i));
            x->mutable_read_args()->set_path("src/core/file" + std::to_string(i) + ".cpp");
            x->mutable_read_args()->set_offset(10);
            break;
        }
        case 3: {
            wt::ExecServerMessage *x = m.mutable_exec_server_message();
            x->set_id(i);
            wt::GrepArgs *g = x->mutable_grep_args();
            g->set_pattern("parseFields\\(");
            g->set_path("core");
            g->set_output_mode("content");
            g->set_case_insensitive(true);
            g->set_head_limit(50);
            break;
        }
        default: {
            wt::ExecServerMessage *x = m.mutable_exec_server_message();
            x->set_id(i);
            wt::McpArgs *a = x->mutable_mcp_args();
            a->set_tool_name("TodoWrite");
            wt::McpArg *arg = a->add_args();
            arg->set_name("merge");
            arg->set_value("true");
            arg = a->add_args();
            arg->set_name("todos");
            arg->set_value(R"([{"id":"1","content":"fix","status":"pending"}])");
            break;
        }
        }
        messages << m;
    }
    return messages;
}

// Writes message i of serverMessages by hand. Fields go out in rising number order at each level
// because libprotobuf serializes them so; the same fields in another order would decode alike but
// fail the byte comparison.
QByteArray oursServerMessage(int i)
{
    switch (i % 5) {
    case 0:
    case 1:
        // Read from the inside out: the text is field 1 of the delta, the delta field 1 of the
        // interaction update, and that field 1 of the server message.
        return encodeMessage(1, encodeMessage(1, encodeString(1, QStringLiteral("Let me look at the failing test first. "))));
    case 2:
        // The call id is field 15 and so comes after the read arguments in field 7, although
        // serverMessages sets it before them.
        return encodeMessage(2, encodeInt64(1, i)
                                    + encodeMessage(7, encodeString(1, QStringLiteral("src/core/file%1.cpp").arg(i))
                                                           + encodeInt64(4, 10))
                                    + encodeString(15, QStringLiteral("toolu_%1").arg(i)));
    case 3:
        return encodeMessage(2, encodeInt64(1, i)
                                    + encodeMessage(5, encodeString(1, QStringLiteral("parseFields\\("))
                                                           + encodeString(2, QStringLiteral("core"))
                                                           + encodeString(4, QStringLiteral("content")) + encodeBool(8, true)
                                                           + encodeInt64(10, 50)));
    default: {
        const auto arg = [](const char *name, const char *value) {
            return encodeMessage(2, encodeString(1, QString::fromUtf8(name)) + encodeString(2, QString::fromUtf8(value)));
        };
        // The tool name is field 5 of the MCP arguments and therefore follows the field 2 entries.
        return encodeMessage(2, encodeInt64(1, i)
                                    + encodeMessage(11, arg("merge", "true")
                                                            + arg("todos", R"([{"id":"1","content":"fix","status":"pending"}])")
                                                            + encodeString(5, QStringLiteral("TodoWrite"))));
    }
    }
}

void benchServerMessages()
{
    constexpr int kCount = 10000;
    const QList<wt::AgentServerMessage> messages = serverMessages(kCount);
    // The message classes are filled before the timing, so libprotobuf is timed for serializing
    // alone, while oursServerMessage also builds its strings from the values in each pass.
    const double ours = bestMicros([&] {
        for (int i = 0; i < kCount; ++i)
            gSink += oursServerMessage(i).size();
    });
    const double theirs = bestMicros([&] {
        for (const wt::AgentServerMessage &m : messages)
            gSink += m.SerializeAsString().size();
    });
    report("encode 10,000 server messages", ours, theirs);
    // The same bytes as libprotobuf's, compared outside the timed runs.
    for (int i = 0; i < kCount; ++i) {
        // Stops at the first difference. One wrong message is enough to fail the run, and a fault
        // common to all would otherwise print thousands of lines.
        if (oursServerMessage(i).toStdString() != messages.at(i).SerializeAsString()) {
            std::printf("WRONG: server message %d encodes other bytes than libprotobuf's\n", i);
            gWrong = true;
            break;
        }
    }

    // The same bytes in the string type of each side, made ahead so that no conversion is timed.
    QList<QByteArray> wire;
    QList<std::string> wireStd;
    for (const wt::AgentServerMessage &m : messages) {
        wireStd << m.SerializeAsString();
        wire << QByteArray::fromStdString(wireStd.last());
    }
    const double oursDecode = bestMicros([&] {
        for (const QByteArray &bytes : wire) {
            const AgentV1ServerEvent event = AgentV1Codec::parseServerMessage(bytes);
            gSink += event.text.size() + event.args.size();
        }
    });
    // libprotobuf decodes into its classes only; turning the arguments into
    // the JSON objects the engine needs is extra work it does not do here.
    const double theirsDecode = bestMicros([&] {
        for (const std::string &bytes : wireStd) {
            wt::AgentServerMessage m;
            m.ParseFromString(bytes);
            gSink += m.interaction_update().text_delta().text().size() + m.exec_server_message().read_args().path().size()
                     + m.exec_server_message().mcp_args().args_size();
        }
    });
    report("decode 10,000 server messages (ours to JSON args)", oursDecode, theirsDecode);
    // Each message read back as what it holds: a text delta or an exec of its id.
    for (int i = 0; i < kCount; ++i) {
        const AgentV1ServerEvent event = AgentV1Codec::parseServerMessage(wire.at(i));
        // The first two of each group of five must come back as the text, the others as an exec
        // with the message's own number. So 6 is expected as text (6 % 5 = 1) and 7 as an exec
        // with id 7 (7 % 5 = 2).
        const bool right = i % 5 < 2 ? event.kind == QLatin1String("text_delta")
                                           && event.text == QLatin1String("Let me look at the failing test first. ")
                                     : event.kind == QLatin1String("exec") && event.execId == i;
        if (!right) {
            std::printf("WRONG: server message %d read as %s\n", i, qPrintable(event.kind));
            gWrong = true;
            break;
        }
    }
}

void benchEnvelopes()
{
    constexpr int kCount = 10000;
    const QList<wt::AgentServerMessage> messages = serverMessages(kCount);
    QByteArray stream;
    for (const wt::AgentServerMessage &m : messages)
        stream += ConnectFraming::encode(QByteArray::fromStdString(m.SerializeAsString()), false);
    // The end frame is one more envelope behind the 10,000, with the end flag set and an empty
    // JSON object as payload.
    stream += ConnectFraming::encode("{}", true);
    const double ours = bestMicros([&] {
        // tryPop takes envelopes out of the buffer it is given, so each round needs its own copy
        // of the stream; otherwise the second round would find nothing to drain.
        QByteArray buffer = stream;
        QByteArray payload;
        bool end = false;
        // A result above zero means one envelope was taken out. Anything else ends the loop,
        // whether the buffer is empty or the rest cannot be read, which is why the drain is
        // checked again below.
        while (ConnectFraming::tryPop(buffer, &payload, &end, nullptr) > 0)
            gSink += payload.size();
    });
    // The same drain by hand over libprotobuf's stream reader, each payload
    // parsed into its class (which the other side leaves to the codec).
    const std::string streamStd = stream.toStdString();
    const double theirs = bestMicros([&] {
        google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t *>(streamStd.data()), int(streamStd.size()));
        while (true) {
            uint8_t header[5];
            // Fails when fewer than five bytes are left, which is how the loop ends after the last
            // envelope.
            if (!in.ReadRaw(header, 5))
                break;
            // The first header byte holds the flags and is passed over; the other four are the
            // length with the highest byte first. The bytes 00 00 01 2C give 256 + 44 = 300. Each
            // is widened before the shift, so a high first byte does not overflow a signed int.
            const uint32_t length = uint32_t(header[1]) << 24 | uint32_t(header[2]) << 16 | uint32_t(header[3]) << 8 | header[4];
            std::string payload;
            if (!in.ReadString(&payload, int(length)))
                break;
            // This loop copies each payload into a string and takes its size; no message class is
            // filled inside it.
            gSink += payload.size();
        }
    });
    report("drain 10,000 envelopes from one buffer", ours, theirs);
    // Every envelope and the end frame taken out, counted outside the timed runs.
    QByteArray buffer = stream;
    QByteArray payload;
    bool end = false;
    int popped = 0;
    while (ConnectFraming::tryPop(buffer, &payload, &end, nullptr) > 0)
        ++popped;
    // Three conditions, since each catches something else: the count finds lost or split
    // envelopes, `end` shows that the last one taken out carried the end flag, and an empty buffer
    // shows that no bytes were left behind. The expected count is 10,001 with the end frame.
    if (popped != kCount + 1 || !end || !buffer.isEmpty()) {
        std::printf("WRONG: %d of %d envelopes drained, end %s\n", popped, kCount + 1, end ? "seen" : "missing");
        gWrong = true;
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // An argument that is not a number reads as 0 and becomes one round, as does a negative one.
    if (app.arguments().size() > 1)
        gRounds = qMax(1, app.arguments().at(1).toInt());
    benchRunRequest();
    benchExecResults();
    benchServerMessages();
    benchEnvelopes();
    // Looked at after all four parts have run, so a wrong answer in one does not hide the figures
    // of the others.
    if (gWrong) {
        std::printf("FAILED: a wrong answer above\n");
        return 1;
    }
    // Sizes were added up throughout, so a total that is not above zero means that nothing was
    // encoded or decoded, and the run fails.
    return gSink > 0 ? 0 : 1;
}
