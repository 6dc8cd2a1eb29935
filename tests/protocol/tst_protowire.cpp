/*
 * Checks a hand-written protobuf encoder and parser, and the Connect envelope framing that carries
 * their bytes, against literal byte strings. Parsed messages are mostly compared as text from
 * describe(), which writes number:wiretype=value, so one string pins the order, type and value of
 * the fields. A second group of tests passes bytes to and from protoc, so the codec is also
 * measured against another implementation; where that tool is absent those checks are skipped. The
 * framing tests feed raw buffers to ConnectFraming and check what was consumed, what was left and
 * which error text came out. The class holds no fields, so the tests share no state and do not
 * depend on order.
 */
#include "core/protocol/connectframing.h"
#include "core/protocol/protowire.h"
#include "tests/protocol/protoctool.h"
#include "tests/protocol/wiredescribe.h"
#include "tests/support/testenv.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace ProtoWire;

// Qt Test finds the private slots through the meta-object and runs them by name. A slot ending in
// _data is not a test itself: it fills the table for the slot with the same name minus the suffix,
// which then runs once per row. Rename both together, or the test runs without its rows and QFETCH
// fails.
class TestProtoWire : public QObject {
    Q_OBJECT
private slots:
    void encoders_data();
    void encoders();
    void parse_data();
    void parse();
    void accessors();
    void encodersRoundTrip();
    void hostileInputNeverReadsPastTheEnd();
    void damageThatLibprotobufRefuses_data();
    void damageThatLibprotobufRefuses();
    void protocDecodesWhatWeWrite();
    void protocEncodingsParseToTheSameFields_data();
    void protocEncodingsParseToTheSameFields();

    void framingEncode();
    void tryPop_data();
    void tryPop();
    void drainsOneEnvelopeAtATime();
    void trailer_data();
    void trailer();
    void httpJsonError_data();
    void httpJsonError();
    void incompleteError_data();
    void incompleteError();
};

void TestProtoWire::encoders_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("expected");

    // A varint holds seven bits per byte, lowest group first, with the top bit set while more
    // follow. 300 is 2 * 128 + 44, so it becomes 0x2c | 0x80 = ac, then 02. A 64-bit value needs
    // at most ten bytes, since nine carry only 63 bits.
    QTest::newRow("varint 0") << encodeVarint(0) << hex("00");
    QTest::newRow("varint 300") << encodeVarint(300) << hex("ac02");
    QTest::newRow("varint max takes ten bytes") << encodeVarint(~quint64(0)) << hex("ffffffffffffffffff01");
    QTest::newRow("key 1/2") << encodeKey(1, 2) << hex("0a");
    // A key is the varint of number << 3 | wire type: 25 << 3 | 2 is 202, which no longer fits
    // seven bits and becomes ca 01. In the next row wire type 10 is cut to its low three bits,
    // giving 2, so it can't spill into the field number.
    QTest::newRow("key 25/2") << encodeKey(25, 2) << hex("ca01");
    QTest::newRow("key masks wire type") << encodeKey(1, 10) << hex("0a");
    QTest::newRow("int64 1") << encodeInt64(4, 1) << hex("2001");
    // Negative values are clamped to 0 rather than written as ten-byte varints. The field is still
    // written, as are false and the empty string below, so a reader sees it as present and not as
    // missing.
    QTest::newRow("int64 negative is 0") << encodeInt64(4, -5) << hex("2000");
    QTest::newRow("bool false written") << encodeBool(5, false) << hex("2800");
    QTest::newRow("bool true") << encodeBool(5, true) << hex("2801");
    QTest::newRow("empty string written") << encodeString(1, QString()) << hex("0a00");
    QTest::newRow("utf-8 string") << encodeString(2, QStringLiteral("é")) << hex("1202c3a9");
    QTest::newRow("fixed64 1") << encodeFixed64(1, 1) << hex("090100000000000000");
    QTest::newRow("fixed64 little-endian") << encodeFixed64(1, 0x0102030405060708ULL) << hex("090807060504030201");
    QTest::newRow("message") << encodeMessage(3, encodeInt64(1, 2)) << hex("1a020802");
}

void TestProtoWire::encoders()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, expected);
    // Hex text with spaces makes a mismatch readable byte by byte in the test log.
    QCOMPARE(encoded.toHex(' '), expected.toHex(' '));
}

void TestProtoWire::parse_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("fields");

    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("varint 150") << hex("089601") << QStringLiteral("1:0=150");
    // Most rows from here on start with 0801, a good field 1 with value 1. It shows that damage
    // further on costs the damaged field and what follows it, but not the fields already read.
    // Here 12 0a promises ten bytes for field 2 and only three are there.
    QTest::newRow("length past the end drops the field")
        << hex("0801 120a 616263") << QStringLiteral("1:0=1");
    // 1b is field 3 with wire type 3. Groups are not supported, so parsing stops there and the
    // well-formed 20 01 behind it is not reported.
    QTest::newRow("group start ends parsing") << hex("0801 1b 2001") << QStringLiteral("1:0=1");
    QTest::newRow("group end ends parsing") << hex("0801 1c") << QStringLiteral("1:0=1");
    QTest::newRow("wire types 6 and 7 end parsing") << hex("0801 1e 0802") << QStringLiteral("1:0=1");
    // 1d is field 3 with wire type 5. The parser steps over its four bytes and lists the field
    // without a value, shown as "-", so field 4 behind it is still found. Stopping here instead
    // would lose all later fields.
    QTest::newRow("fixed32 in the middle is listed")
        << hex("0801 1d01020304 2002") << QStringLiteral("1:0=1 3:5=- 4:0=2");
    QTest::newRow("truncated fixed32") << hex("0801 1d0102") << QStringLiteral("1:0=1");
    QTest::newRow("truncated fixed64") << hex("0801 1901020304050607") << QStringLiteral("1:0=1");
    QTest::newRow("fixed64") << hex("19 0807060504030201") << QStringLiteral("3:1=#72623859790382856");
    QTest::newRow("truncated key") << hex("0801 80") << QStringLiteral("1:0=1");
    QTest::newRow("truncated varint value") << hex("0801 10ff") << QStringLiteral("1:0=1");
    // Nine ff bytes and 81 are ten bytes that all have the continuation bit set, so the value
    // would need an eleventh. That is refused, not cut short.
    QTest::newRow("eleven-byte varint value ends parsing")
        << hex("0801 10 ffffffffffffffffff81 01") << QStringLiteral("1:0=1");
    // Nine bytes fill bits 0 to 62, leaving room for one bit from the tenth. The other bits of 7f
    // are dropped, so the value is 2^64 - 1, the same as with 01 as the last byte.
    QTest::newRow("tenth byte adds only bit 63")
        << hex("08 ffffffffffffffffff7f") << QStringLiteral("1:0=18446744073709551615");
    QTest::newRow("eleven-byte key ends parsing") << hex("ffffffffffffffffff8100") << QString();
    // ffffffff0f is a length of 2^32 - 1 with one byte left in the buffer. The length has to be
    // compared with the remaining bytes before it is added to a position or used to allocate.
    QTest::newRow("huge length") << hex("0801 12ffffffff0f 00") << QStringLiteral("1:0=1");
    QTest::newRow("length with truncated varint") << hex("0801 12ff") << QStringLiteral("1:0=1");
    QTest::newRow("repeated numbers kept in order")
        << hex("1201 61 0801 1201 62") << QStringLiteral("2:2=\"a\" 1:0=1 2:2=\"b\"");
    QTest::newRow("zero-length payload at the end") << hex("1200") << QStringLiteral("2:2=\"\"");
}

void TestProtoWire::parse()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, fields);
    QCOMPARE(describe(data), fields);
}

void TestProtoWire::accessors()
{
    // Fields 2 and 4 appear twice to show that the accessors return the first match. Field 6 is
    // put together from a key and a raw varint because encodeInt64 would turn a negative value
    // into 0.
    const QList<ProtoField> fields =
        parseFields(encodeString(2, QStringLiteral("first")) + encodeString(2, QStringLiteral("second"))
                    + encodeString(3, QStringLiteral("text")) + encodeInt64(4, 9) + encodeInt64(4, 10)
                    + encodeFixed64(5, 77) + encodeKey(6, 0) + encodeVarint(~quint64(0)));
    QCOMPARE(fieldString(fields, 2), QStringLiteral("first"));
    QCOMPARE(fieldBytes(fields, 3), QByteArray("text"));
    QCOMPARE(fieldInt(fields, 4, -1), 9);
    // Field 3 exists but is length-delimited, so asking for an integer gives the caller's default,
    // just as for a missing field. The same holds for fieldBytes and fieldFixed64 on the varint
    // field 4 below. Use hasField to tell a missing field from one of another type.
    QCOMPARE(fieldInt(fields, 3, -1), -1);
    QVERIFY(hasField(fields, 3));
    QVERIFY(!hasField(fields, 7));
    QCOMPARE(fieldBytes(fields, 4), QByteArray());
    QCOMPARE(fieldString(fields, 9), QString());
    QCOMPARE(fieldFixed64(fields, 5, 1), quint64(77));
    QCOMPARE(fieldFixed64(fields, 4, 1), quint64(1));
    // The varint carries 64 one bits, which read as a signed number are -1.
    QCOMPARE(fieldInt(fields, 6, 0), qint64(-1));
}

void TestProtoWire::encodersRoundTrip()
{
    // The length is given explicitly because the payload starts with a zero byte; without it the C
    // string would end there and the payload would be empty.
    const QByteArray payload("\x00\xff\x80", 3);
    // 536870911 is 2^29 - 1, the largest field number protobuf allows. Its key takes five bytes,
    // so this also covers long keys. The values sit at the edges of their types: the top of
    // qint64, all bits set in a fixed64, and bytes that are not valid UTF-8.
    const QByteArray message = encodeBytes(1, payload) + encodeString(2, QStringLiteral("ş"))
                               + encodeInt64(3, std::numeric_limits<qint64>::max()) + encodeFixed64(4, ~quint64(0))
                               + encodeBool(5, true) + encodeMessage(6, encodeBool(1, false))
                               + encodeKey(536870911, 0) + encodeVarint(1);
    const QList<ProtoField> fields = parseFields(message);
    QCOMPARE(fields.size(), 7);
    QCOMPARE(fieldBytes(fields, 1), payload);
    QCOMPARE(fieldString(fields, 2), QStringLiteral("ş"));
    QCOMPARE(fieldInt(fields, 3, 0), std::numeric_limits<qint64>::max());
    QCOMPARE(fieldFixed64(fields, 4, 0), ~quint64(0));
    QCOMPARE(fieldInt(fields, 5, 0), 1);
    QCOMPARE(describe(fieldBytes(fields, 6)), QStringLiteral("1:0=0"));
    QCOMPARE(fieldInt(fields, 536870911, 0), 1);
}

void TestProtoWire::hostileInputNeverReadsPastTheEnd()
{
    // Every prefix of a message parses to a prefix of its fields.
    const QByteArray message = encodeString(1, QStringLiteral("abcdef")) + encodeInt64(2, 1LL << 62)
                               + encodeFixed64(3, 5) + encodeMessage(4, encodeString(1, QStringLiteral("x")));
    const QString full = describe(message);
    // The bound is inclusive so that the whole message is tried too. The first field takes eight
    // bytes (0a 06 and six letters), so cuts at 0 to 7 must describe as nothing, and a cut at 8
    // gives the first field alone. A half-read field would show up as text that full does not
    // start with.
    for (qsizetype n = 0; n <= message.size(); ++n) {
        const QString part = describe(message.left(n));
        QVERIFY2(full.startsWith(part), qPrintable(part));
    }
    // Deep nesting costs nothing: each level is parsed only when asked for.
    QByteArray nested = encodeInt64(1, 1);
    for (int i = 0; i < 10000; ++i)
        nested = encodeMessage(1, nested);
    // Only the outermost field is listed; its payload stays opaque bytes. A parser that recursed
    // into payloads would go 10000 levels deep here.
    QCOMPARE(parseFields(nested).size(), 1);
    // A length that would overflow a 32-bit position is refused.
    QByteArray huge = hex("0a ffffffff07") + QByteArray(16, 'a');
    // The length is 2^31 - 1 and the payload would start at offset 6, so their sum does not fit a
    // signed 32-bit integer. Wrapped to a negative end, it could pass a plain "end <= size" check.
    QCOMPARE(parseFields(huge).size(), 0);
}

void TestProtoWire::damageThatLibprotobufRefuses_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("fields");

    QTest::newRow("length of 2^32") << hex("0801 0a 8080808010 616263") << QStringLiteral("1:0=1");
    // Cut to 32 bits this length is 3, exactly the number of bytes that follow, so a parser that
    // narrows too early would report a believable field "abc". The length must be checked at full
    // width.
    QTest::newRow("length of 2^32 + 3") << hex("0a 8380808010 616263") << QString();
    QTest::newRow("length of 2^64 - 1") << hex("0801 0a ffffffffffffffffff01 00") << QStringLiteral("1:0=1");
    // The value is just 3, but it is spread over six bytes. Lengths and tags are limited to five
    // bytes even when the extra ones add nothing, while varint values may take ten.
    QTest::newRow("length padded to six bytes") << hex("0801 0a 838080808000 616263") << QStringLiteral("1:0=1");
    QTest::newRow("tag of 2^34, field number 2^31") << hex("0801 8080808040 01") << QStringLiteral("1:0=1");
    // Narrowed to 32 bits, this tag becomes 0 and the row above turns into an in-range number as
    // well, so the range check has to come before any narrowing.
    QTest::newRow("tag of 2^35, field number 2^32") << hex("0801 808080808001 01") << QStringLiteral("1:0=1");
    QTest::newRow("tag padded to six bytes") << hex("0801 888080808000 01") << QStringLiteral("1:0=1");
    // Field number 0 is not legal in protobuf, whatever the wire type: key 00 is number 0 as a
    // varint, and key 02 in the next row is number 0 with a length.
    QTest::newRow("field number 0") << hex("0005") << QString();
    QTest::newRow("field number 0 after a field") << hex("0801 0200") << QStringLiteral("1:0=1");
    QTest::newRow("eleven-byte varint value") << hex("0801 10 ffffffffffffffffff8101") << QStringLiteral("1:0=1");
}

// Damage ends parsing where libprotobuf refuses the message; nothing after
// it is read as a field.
void TestProtoWire::damageThatLibprotobufRefuses()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, fields);
    QCOMPARE(describe(data), fields);
    // The comparison above runs everywhere; protoc is asked only where it is installed. A row
    // belongs in this table only if protoc refuses it too, so input that our parser stops at but
    // protoc accepts goes into parse_data.
    if (!ProtocTool::program().isEmpty()) {
        const ProtocTool::Run run = ProtocTool::decodeRaw(data);
        QVERIFY2(!run.ok, run.out.constData());
    }
}

void TestProtoWire::protocDecodesWhatWeWrite()
{
    SKIP_WITHOUT_PROTOC();
    // Without a schema protoc prints a payload as a nested message if it happens to parse as one.
    // The strings here don't: "a b" starts with 0x61, a fixed64 key with too few bytes behind it.
    // Check this when changing them, or the expected text turns into a block in braces.
    const QByteArray raw = encodeInt64(1, -3) + encodeFixed64(3, 0x1122334455667788ULL) + encodeString(5, QStringLiteral("hi there"))
                           + encodeString(6, QStringLiteral("a b")) + encodeString(6, QStringLiteral("c d"))
                           + encodeBool(8, false) + encodeMessage(10, encodeInt64(2, 1ULL << 40))
                           + encodeString(536870911, QStringLiteral("z"));
    const ProtocTool::Run rawRun = ProtocTool::decodeRaw(raw);
    QVERIFY2(rawRun.ok, rawRun.err.constData());
    QCOMPARE(QString::fromUtf8(rawRun.out),
             QStringLiteral("1: 0\n3: 0x1122334455667788\n5: \"hi there\"\n6: \"a b\"\n6: \"c d\"\n8: 0\n"
                            "10 {\n  2: 1099511627776\n}\n536870911: \"z\"\n"));

    // The same bytes are read again with the Scalars schema, which proves the wire types fit the
    // declared types. The fixed64 now prints in decimal, and i64: 0 and b: false appear because
    // the encoders wrote those zero values.
    const ProtocTool::Run typed = ProtocTool::decode(QStringLiteral("Scalars"), raw);
    QVERIFY2(typed.ok, typed.err.constData());
    QCOMPARE(QString::fromUtf8(typed.out),
             QStringLiteral("i64: 0\nf64: 1234605616436508552\ns: \"hi there\"\nrs: \"a b\"\nrs: \"c d\"\nb: false\n"
                            "child {\n  u64: 1099511627776\n}\nbig_number: \"z\"\n"));
}

void TestProtoWire::protocEncodingsParseToTheSameFields_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("fields");

    // protoc sign-extends negative numbers to 64 bits, for int32 as well, and describe() prints
    // varints unsigned: -1 shows as 2^64 - 1 and -2 as 2^64 - 2. The parser must accept these
    // although our own encoder does not produce them.
    QTest::newRow("negative int64 as ten bytes") << QByteArray("i64: -1") << QStringLiteral("1:0=18446744073709551615");
    QTest::newRow("negative int32 as ten bytes") << QByteArray("i32: -2") << QStringLiteral("12:0=18446744073709551614");
    QTest::newRow("largest uint64") << QByteArray("u64: 18446744073709551615") << QStringLiteral("2:0=18446744073709551615");
    QTest::newRow("fixed64 and fixed32")
        << QByteArray("f64: 1200 f32: 7 s: \"after\"") << QStringLiteral("3:1=#1200 4:5=- 5:2=\"after\"");
    // protoc writes fields by number, not in the order of the text, so b (8) comes before sf32
    // (13) and d (14). The number after # is the bit pattern of 1.5, 0x3ff8000000000000, read as
    // an integer.
    QTest::newRow("sfixed32 and double are skipped or kept")
        << QByteArray("sf32: -1 d: 1.5 b: true") << QStringLiteral("8:0=1 13:5=- 14:1=#4609434218613702656");
    QTest::newRow("repeated strings and ints")
        << QByteArray("rs: \"a\" rs: \"\" rs: \"c\" ri: 1 ri: 2")
        << QStringLiteral("6:2=\"a\" 6:2=\"\" 6:2=\"c\" 7:0=1 7:0=2");
    // The payload is the varints 1 and 300 back to back: 01, ac 02. A lone ac is not valid UTF-8,
    // so fromUtf8 puts a replacement character there; QStringLiteral would give U+00AC instead and
    // not match.
    QTest::newRow("packed repeated is one length-delimited field")
        << QByteArray("packed: 1 packed: 300") << QString::fromUtf8("11:2=\"\x01\xac\x02\"");
    // The child's bytes are 08 05 2a 01 78. The asterisk in the expected text is the key 2a, field
    // 5 with wire type 2.
    QTest::newRow("nested message") << QByteArray("child { s: \"x\" i64: 5 }") << QStringLiteral("10:2=\"\x08\x05*\x01x\"");
    QTest::newRow("largest field number") << QByteArray("big_number: \"z\"") << QStringLiteral("536870911:2=\"z\"");
}

void TestProtoWire::protocEncodingsParseToTheSameFields()
{
    SKIP_WITHOUT_PROTOC();
    QFETCH(QByteArray, text);
    QFETCH(QString, fields);
    const ProtocTool::Run run = ProtocTool::encode(QStringLiteral("Scalars"), text);
    QVERIFY2(run.ok, run.err.constData());
    QCOMPARE(describe(run.out), fields);
}

void TestProtoWire::framingEncode()
{
    // An envelope is a flag byte, a four-byte big-endian length and the payload. Flag 02 marks the
    // end of the stream. The length of 300 in the last check is 0x012c, which would expose swapped
    // bytes.
    QCOMPARE(ConnectFraming::encode("abc", false), hex("0000000003 616263"));
    QCOMPARE(ConnectFraming::encode("abc", true), hex("0200000003 616263"));
    QCOMPARE(ConnectFraming::encode(QByteArray(), false), hex("0000000000"));
    QCOMPARE(ConnectFraming::encode(QByteArray(300, 'x'), false).left(5), hex("000000012c"));
}

void TestProtoWire::tryPop_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<qint64>("result");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("endStream");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("rest");

    // The result is the number of bytes taken off the buffer, 0 when more data is needed, or -1
    // when the input is refused. In the last two cases the payload and the buffer must stay as
    // they were, which the "untouched" marker and the rest column check.
    const QByteArray untouched("untouched");
    QTest::newRow("empty") << QByteArray() << qint64(0) << untouched << false << QString() << QByteArray();
    QTest::newRow("four bytes") << hex("00000000") << qint64(0) << untouched << false << QString() << hex("00000000");
    QTest::newRow("promises 10, has 7")
        << hex("000000000a 01020304050607") << qint64(0) << untouched << false << QString()
        << hex("000000000a 01020304050607");
    QTest::newRow("one envelope and more") << hex("0000000002 0801 00") << qint64(7) << hex("0801") << false << QString()
                                           << hex("00");
    QTest::newRow("compressed frame refused by name")
        << hex("0100000001 ff") << qint64(-1) << untouched << false
        << QStringLiteral("Refused a compressed Connect frame: no compression was agreed header=01 00 00 00 01 ff")
        << hex("0100000001 ff");
    QTest::newRow("compressed end of stream refused by name")
        << hex("0300000002 7b7d") << qint64(-1) << untouched << false
        << QStringLiteral("Refused a compressed Connect frame: no compression was agreed header=03 00 00 00 02 7b 7d")
        << hex("0300000002 7b7d");
    QTest::newRow("bad flags")
        << hex("8100000001 ff") << qint64(-1) << untouched << false
        << QStringLiteral("Invalid Connect frame flags 0x81 header=81 00 00 00 01 ff") << hex("8100000001 ff");
    QTest::newRow("flags 04") << hex("0400000000") << qint64(-1) << untouched << false
                              << QStringLiteral("Invalid Connect frame flags 0x04 header=04 00 00 00 00")
                              << hex("0400000000");
    // 0x02000000 is 33554432, exactly the limit, so it is still allowed and merely waits. One byte
    // more is refused from the header alone, before any payload is buffered.
    QTest::newRow("32 MiB promised waits") << hex("0002000000 00") << qint64(0) << untouched << false << QString()
                                           << hex("0002000000 00");
    QTest::newRow("32 MiB and one byte refused at once")
        << hex("0002000001 00") << qint64(-1) << untouched << false
        << QStringLiteral("protocol error: envelope of 33554433 bytes exceeds the limit of 33554432 bytes "
                          "header=00 02 00 00 01 00")
        << hex("0002000001 00");
    QTest::newRow("4 GiB promised refused at once")
        << hex("02ffffffff") << qint64(-1) << untouched << false
        << QStringLiteral("protocol error: envelope of 4294967295 bytes exceeds the limit of 33554432 bytes "
                          "header=02 ff ff ff ff")
        << hex("02ffffffff");
    // A server may answer with plain JSON instead of envelopes. Such a body is recognised even
    // behind white space, and its message becomes the error instead of a complaint about flags.
    QTest::newRow("json detail body")
        << QByteArray("  \n{\"detail\":\"quota exceeded\"}") << qint64(-1) << untouched << false
        << QStringLiteral("quota exceeded") << QByteArray("  \n{\"detail\":\"quota exceeded\"}");
    QTest::newRow("json body still arriving")
        << QByteArray("  {\"detail\":\"quota exceeded\"") << qint64(0) << untouched << false << QString()
        << QByteArray("  {\"detail\":\"quota exceeded\"");
    // The opening {"detail":" adds 11 bytes to the 64 KiB of x, so the full string is over the
    // limit and its first 240 characters become the error. Cut to exactly 65536 bytes it still
    // waits for the rest.
    const QByteArray endless = "{\"detail\":\"" + QByteArray(64 * 1024, 'x');
    QTest::newRow("json body past 64 KiB refused")
        << endless << qint64(-1) << untouched << false << QString::fromUtf8(endless.left(240)) << endless;
    QTest::newRow("json body of 64 KiB still arriving")
        << endless.left(64 * 1024) << qint64(0) << untouched << false << QString() << endless.left(64 * 1024);
    QTest::newRow("clean end of stream") << hex("0200000002 7b7d") << qint64(7) << QByteArray() << true << QString()
                                         << QByteArray();
}

void TestProtoWire::tryPop()
{
    QFETCH(QByteArray, buffer);
    QFETCH(qint64, result);
    QFETCH(QByteArray, payload);
    QFETCH(bool, endStream);
    QFETCH(QString, error);
    QFETCH(QByteArray, rest);

    QByteArray gotPayload("untouched");
    bool gotEnd = false;
    QString gotError;
    QCOMPARE(ConnectFraming::tryPop(buffer, &gotPayload, &gotEnd, &gotError), result);
    QCOMPARE(gotPayload, payload);
    QCOMPARE(gotEnd, endStream);
    QCOMPARE(gotError, error);
    QCOMPARE(buffer, rest);

    // Null out-pointers are allowed.
    QByteArray again = rest;
    (void)ConnectFraming::tryPop(again, nullptr, nullptr, nullptr);
}

void TestProtoWire::drainsOneEnvelopeAtATime()
{
    QByteArray buffer;
    for (int i = 0; i < 3; ++i)
        buffer += ConnectFraming::encode(encodeInt64(1, i), false);
    buffer += ConnectFraming::encode("{}", true);
    buffer += hex("0000");
    QList<qint64> sizes;
    QStringList payloads;
    bool end = false;
    // Each data envelope is 5 + 2 bytes, and so is the end frame with "{}", hence four sevens. The
    // two stray bytes are less than a header, so the last call returns 0 and ends the loop. It
    // must not clear end, which is checked only afterwards.
    while (true) {
        QByteArray payload;
        QString error;
        const qint64 n = ConnectFraming::tryPop(buffer, &payload, &end, &error);
        if (n <= 0)
            break;
        QVERIFY(error.isEmpty());
        sizes << n;
        payloads << describe(payload);
    }
    QCOMPARE(sizes, (QList<qint64>{7, 7, 7, 7}));
    QCOMPARE(payloads, (QStringList{QStringLiteral("1:0=0"), QStringLiteral("1:0=1"), QStringLiteral("1:0=2"), QString()}));
    QVERIFY(end);
    QCOMPARE(buffer, hex("0000"));
}

void TestProtoWire::trailer_data()
{
    QTest::addColumn<QByteArray>("trailer");
    QTest::addColumn<QString>("error");

    const QByteArray errorTrailer(R"({"error":{"code":"resource_exhausted","message":"slow down"}})");
    QTest::newRow("empty object") << QByteArray("{}") << QString();
    QTest::newRow("empty trailer") << QByteArray() << QString();
    QTest::newRow("error object") << errorTrailer << QString::fromUtf8(errorTrailer);
    // The opening {"error":{"message":" is 21 characters long, so 219 of the 400 x remain within
    // the limit of 240.
    QTest::newRow("error text cut to 240")
        << QByteArray(R"({"error":{"message":")") + QByteArray(400, 'x') + "\"}}"
        << QString::fromUtf8(QByteArray(R"({"error":{"message":")") + QByteArray(219, 'x'));
    // Searching the text for "error" would turn these successful streams into failures. In a
    // trailer that parses, only a top-level "error" key counts; the text search, which ignores
    // case, is left for trailers that are not JSON.
    QTest::newRow("metadata key mentions error")
        << QByteArray(R"({"metadata":{"x-error-budget":["3"]}})") << QString();
    QTest::newRow("metadata value mentions error")
        << QByteArray(R"({"metadata":{"note":["no errors today"]}})") << QString();
    QTest::newRow("array trailer mentioning error") << QByteArray(R"(["error"])") << QString();
    QTest::newRow("unparsable trailer with error") << QByteArray("internal ERROR: boom")
                                                   << QStringLiteral("internal ERROR: boom");
    QTest::newRow("unparsable trailer without") << QByteArray("bye") << QString();
}

void TestProtoWire::trailer()
{
    QFETCH(QByteArray, trailer);
    QFETCH(QString, error);
    QByteArray buffer = ConnectFraming::encode(trailer, true);
    QByteArray payload("x");
    bool end = false;
    QString gotError;
    // An error in the trailer does not make the call fail: the frame is consumed, end is set and
    // the payload is emptied. Callers have to look at the error text even when the result is
    // positive.
    QCOMPARE(ConnectFraming::tryPop(buffer, &payload, &end, &gotError), qint64(trailer.size() + 5));
    QVERIFY(end);
    QVERIFY(payload.isEmpty());
    QCOMPARE(gotError, error);
}

void TestProtoWire::httpJsonError_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");

    QTest::newRow("error code and message")
        << QByteArray(R"({"error":{"code":"unauthenticated","message":"token expired"}})")
        << QStringLiteral("unauthenticated: token expired");
    QTest::newRow("error code only") << QByteArray(R"({"error":{"code":"internal"}})") << QStringLiteral("internal");
    QTest::newRow("error message only") << QByteArray(R"({"error":{"message":"m"}})") << QStringLiteral("m");
    // With neither code nor message the error object itself is shown as compact JSON, so the
    // details are not lost. An error that is neither object nor string falls back to the whole
    // body.
    QTest::newRow("error object empty") << QByteArray(R"({"error":{"x":1}})") << QStringLiteral(R"({"x":1})");
    QTest::newRow("error string") << QByteArray(R"({"error":"bad"})") << QStringLiteral("bad");
    QTest::newRow("error empty string") << QByteArray(R"({"error":""})") << QString();
    QTest::newRow("error number") << QByteArray(R"({"error":5})") << QStringLiteral(R"({"error":5})");
    QTest::newRow("detail array") << QByteArray(R"({"detail":[1,2]})") << QStringLiteral("[1,2]");
    QTest::newRow("detail wins") << QByteArray(R"({"detail":"d","error":"e"})") << QStringLiteral("d");
    // The leading space is trimmed but the one after the comma stays, so this is the body's own
    // text and not JSON written out again.
    QTest::newRow("array body") << QByteArray(" [1, 2]") << QStringLiteral("[1, 2]");
    QTest::newRow("not json cut to 240") << QByteArray(300, 'z') << QString(240, u'z');
    const QByteArray longText(10000, 'd');
    QTest::newRow("long detail cut to 2048") << "{\"detail\":\"" + longText + "\"}" << QString(2048, u'd');
    QTest::newRow("long error message cut to 2048")
        << "{\"error\":{\"message\":\"" + longText + "\"}}" << QString(2048, u'd');
    // The wrapper adds 13 bytes to 16 MiB of h. Had the body been parsed, the result would be 2048
    // h; the raw first 240 characters show that it was not.
    const QByteArray huge = "{\"detail\":\"" + QByteArray(16 * 1024 * 1024, 'h') + "\"}";
    QTest::newRow("16 MiB body is not parsed") << huge << QString::fromUtf8(huge.left(240));
}

void TestProtoWire::httpJsonError()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    QCOMPARE(ConnectFraming::httpJsonError(body), message);
}

void TestProtoWire::incompleteError_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<QString>("message");

    QTest::newRow("three bytes") << hex("000000") << QStringLiteral("protocol error: incomplete envelope");
    QTest::newRow("short payload") << hex("000000000a 0102")
                                   << QStringLiteral("protocol error: promised 10 bytes in enveloped message, got 2 bytes");
    // The length must be read as unsigned; as a signed 32-bit number this promise would print as
    // -1.
    QTest::newRow("largest promise") << hex("00ffffffff")
                                     << QStringLiteral("protocol error: promised 4294967295 bytes in enveloped message, got 0 bytes");
    QTest::newRow("json body") << QByteArray("{\"detail\":\"nope\"}") << QStringLiteral("nope");
}

void TestProtoWire::incompleteError()
{
    QFETCH(QByteArray, buffer);
    QFETCH(QString, message);
    QCOMPARE(ConnectFraming::incompleteError(buffer), message);
    // The input has 17 bytes and the preview stops after 16, which keeps error messages short.
    // This check does not use the row's data and simply repeats for each row.
    QCOMPARE(ConnectFraming::headerPreview(hex("000102030405060708090a0b0c0d0e0f10")),
             QStringLiteral("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"));
}

// The moc include after this line has to stay: a Q_OBJECT class declared in a .cpp file gets its
// meta-object code from there, and linking fails without it.
VORLEX_TEST_MAIN(TestProtoWire)
#include "tst_protowire.moc"
