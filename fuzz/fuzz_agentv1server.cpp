#include "core/protocol/agentv1codec.h"

#include <cstddef>
#include <cstdint>

// Input: one server message. An exec request is answered the way the
// provider would, with the message bytes reused as the tool's result text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const AgentV1ServerEvent event = AgentV1Codec::parseServerMessage(bytes);
    if (event.kind.isEmpty())
        __builtin_trap();
    if (event.kind != QLatin1String("exec"))
        return 0;
    AgentV1PendingExec pending;
    pending.execId = event.execId;
    pending.toolCallId = event.toolCallId;
    pending.execKind = event.execKind;
    pending.args = event.args;
    (void)AgentV1Codec::encodeExecClientMessage(pending, QString::fromUtf8(bytes));
    (void)AgentV1Codec::encodeRequestContextResult(event.args);
    return 0;
}
