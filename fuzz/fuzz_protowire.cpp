/*
 * Parses arbitrary bytes as protobuf wire data and traps on fields that cannot be right. walk
 * checks each field and descends into nested payloads; the entry point then encodes the top-level
 * fields again and requires the same number of fields back.
 */
#include "core/protocol/protowire.h"

#include <cstddef>
#include <cstdint>

namespace {

// Walks nested payloads a few levels down, as the message parsers do.
void walk(const QByteArray &bytes, int depth)
{
    const QList<ProtoField> fields = ProtoWire::parseFields(bytes);
    qsizetype payload = 0;
    for (const ProtoField &f : fields) {
        if (f.wireType < 0 || f.wireType > 7)
            __builtin_trap();
        if (f.wireType != ProtoWire::LengthDelimited && !f.bytes.isEmpty())
            __builtin_trap();
        payload += f.bytes.size();
        (void)ProtoWire::fieldString(fields, f.number);
        (void)ProtoWire::fieldInt(fields, f.number, 0);
        (void)ProtoWire::fieldFixed64(fields, f.number, 0);
        // The first call has depth 0 and the last descent reaches depth 4, so at most five levels
        // are parsed.
        if (depth < 4 && f.wireType == ProtoWire::LengthDelimited)
            walk(f.bytes, depth + 1);
    }
    // Every field takes at least a key byte besides its payload.
    if (payload + fields.size() > bytes.size())
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    walk(bytes, 0);

    // What the encoders write parses back to the same fields.
    const QList<ProtoField> fields = ProtoWire::parseFields(bytes);
    QByteArray rewritten;
    int expected = 0;
    for (const ProtoField &f : fields) {
        // Protobuf field numbers have 29 bits, so 536870911 is the largest that is encoded again.
        if (f.number < 0 || f.number > (1 << 29) - 1)
            continue;
        switch (f.wireType) {
        case ProtoWire::Varint:
            rewritten += ProtoWire::encodeKey(f.number, 0) + ProtoWire::encodeVarint(f.varint);
            break;
        case ProtoWire::Fixed64:
            rewritten += ProtoWire::encodeFixed64(f.number, f.fixed64);
            break;
        case ProtoWire::LengthDelimited:
            rewritten += ProtoWire::encodeBytes(f.number, f.bytes);
            break;
        default:
            // Continues the for loop, not just the switch, so a field that is not rewritten is not
            // counted in expected either.
            continue;
        }
        ++expected;
    }
    const QList<ProtoField> again = ProtoWire::parseFields(rewritten);
    if (again.size() != expected)
        __builtin_trap();
    return 0;
}
