// Packet header, wire bytes, acknowledgements and the request catalogue's bodies.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/DialPacket.h"
#include "protocol/DialPackets.h"
#include "protocol_test_util.h"

using prototest::kUuidA;
using prototest::kUuidB;
using DialWire::kBodyKindArray;
using DialWire::kBodyKindObject;
using DialWire::kDirectionRequest;

namespace {

// The size is passed explicitly because the header holds zero bytes; building the string from the
// pointer alone would stop at the very first one.
std::string Wire(const CQvDialPacketBase& p) {
    return std::string(reinterpret_cast<const char*>(p.GetWireData()), p.GetWireSize());
}

// Checks the shape only: 36 characters in groups of 8-4-4-4-12, hex digits in either case.
// Generated packet ids differ on each run, so the tests check their form here instead of a fixed
// value.
bool LooksLikeUuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        // At the four dash positions only '-' passes, elsewhere only a hex digit. The cast matters
        // because isxdigit is undefined for a negative char.
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// The fixed header bytes every request we send carries, body_len given.
std::string ExpectedRequestHeader(const std::string& loginUuid, const std::string& packetId, uint32_t bodyLen) {
    std::string h;
    // The explicit length keeps the leading zero bytes; without it this literal would convert to
    // an empty string.
    h += std::string("\x00\x00\x00\x5A", 4);
    h += std::string("\x01\x00\x00\x00", 4);
    // Nothing is padded here, so both ids must be exactly 36 bytes: the login id then fills
    // offsets 8 to 43 and the packet id 44 to 79.
    h += loginUuid;
    h += packetId;
    // Offsets 80 to 83: direction 1, then body kind 1, each as two bytes with the high byte first.
    h += std::string("\x00\x01\x00\x01", 4);
    h += "ok";
    // The body length goes high byte first into offsets 86 to 89. Each cast keeps only the low
    // eight bits of the shifted value, so 14 becomes 00 00 00 0E.
    h += static_cast<char>(bodyLen >> 24);
    h += static_cast<char>(bodyLen >> 16);
    h += static_cast<char>(bodyLen >> 8);
    h += static_cast<char>(bodyLen);
    return h;
}

}  // namespace

TEST(DialPacket, FreshPacketHeader) {
    CQvDialPacketBase p;
    const uint8_t* h = p.GetHeader();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 8), std::string("\x00\x00\x00\x5A\x01\x00\x00\x00", 8));
    EXPECT_EQ(p.GetDirection(), 0);
    EXPECT_EQ(p.GetBodyKind(), kBodyKindObject);
    EXPECT_EQ(p.GetStatus(), "ok");
    EXPECT_EQ(p.GetBodyLen(), 0u);
    // The id stays 36 zero bytes until a request's Build, or the Encode of a heartbeat or tloss,
    // fills it in.
    EXPECT_EQ(p.GetPacketId(), std::string(36, '\0'));
    EXPECT_EQ(p.GetWireSize(), 0u);
    // The request class sets its direction on construction, while the base class starts at 0, for
    // which MakeResponse gives no answer.
    CQvDialPacketRequest r;
    EXPECT_EQ(r.GetDirection(), kDirectionRequest);
}

// The worked example: a heartbeat is 104 bytes, byte for byte.
TEST(DialPacket, HeartbeatWireBytes) {
    // No Build call is needed here: Encode itself writes the heartbeat's body and draws its packet
    // id.
    CQvDialPacketHeartbeat hb(kUuidA);
    ASSERT_EQ(hb.Encode(), 0);
    ASSERT_EQ(hb.GetWireSize(), 104u);
    // The id is new on each Encode, so it has to be read afterwards and put into the expected
    // bytes. The 14-byte body after the 90-byte header gives the 104.
    const std::string id = hb.GetPacketId();
    EXPECT_TRUE(LooksLikeUuid(id)) << id;
    const std::string expected = ExpectedRequestHeader(kUuidA, id, 14) + "{\"cmd\":\"tget\"}";
    EXPECT_EQ(Wire(hb), expected);
    EXPECT_EQ(hb.GetBody(), "{\"cmd\":\"tget\"}");
    // The body as the worked example lists it.
    const uint8_t body[] = {0x7B, 0x22, 0x63, 0x6D, 0x64, 0x22, 0x3A, 0x22, 0x74, 0x67, 0x65, 0x74, 0x22, 0x7D};
    EXPECT_EQ(0, std::memcmp(hb.GetWireData() + 90, body, sizeof(body)));
}

// Works like the heartbeat with a body one byte longer: 90 + 15 = 105.
TEST(DialPacket, TlossWireBytes) {
    CQvDialPacketTloss t(kUuidB);
    ASSERT_EQ(t.Encode(), 0);
    ASSERT_EQ(t.GetWireSize(), 105u);
    EXPECT_EQ(Wire(t), ExpectedRequestHeader(kUuidB, t.GetPacketId(), 15) + "{\"cmd\":\"tloss\"}");
}

// The login id field is 36 bytes wide whatever it is given: "abc" is filled up with 33 zero bytes,
// and a longer id loses its tail. The body therefore still starts at offset 90 and the wire size
// does not change.
TEST(DialPacket, LoginUuidStampedShortOrLong) {
    CQvDialPacketHeartbeat shortId("abc");
    shortId.Encode();
    EXPECT_EQ(shortId.GetLoginUuid(), std::string("abc") + std::string(33, '\0'));
    CQvDialPacketHeartbeat longId(kUuidA + "-extra");
    longId.Encode();
    EXPECT_EQ(longId.GetLoginUuid(), kUuidA);
    EXPECT_EQ(longId.GetWireSize(), 104u);
}

// The acknowledgement repeats the request's header with direction 2, "ok", body_len 0.
TEST(DialPacket, AcknowledgementIsExactly90Bytes) {
    // A server request with body_kind 2 and status "no", decoded from the wire.
    const std::string body = "[{\"cmd\":\"calloff\"}]";
    const uint32_t bodyLen = static_cast<uint32_t>(body.size());
    // Body kind and status differ from a new packet's defaults, so the checks below can tell a
    // value copied from the request from one freshly initialised.
    const std::string raw = prototest::RawHeader(kDirectionRequest, bodyLen, kUuidA, kUuidB, kBodyKindArray, "no") + body;
    DialPacketPtr req(new CQvDialPacketBase());
    int32_t consumed = 0;
    bool complete = false;
    ASSERT_EQ(req->Decode(reinterpret_cast<const uint8_t*>(raw.data()), static_cast<uint32_t>(raw.size()), consumed, complete), 0);
    ASSERT_TRUE(complete);

    // The response is a separate packet and has no body; it still needs its own Encode before its
    // wire bytes can be read.
    DialPacketPtr ack = req->MakeResponse();
    ASSERT_FALSE(ack.isNull());
    ASSERT_EQ(ack->Encode(), 0);
    // Starting from the request's own header means each byte not changed below must be repeated:
    // both ids at offsets 8 to 79 and the body kind at 82 and 83. Only direction, status and
    // length may differ.
    std::string expected = raw.substr(0, 90);
    expected[80] = 0x00;
    expected[81] = 0x02;
    expected[84] = 'o';
    expected[85] = 'k';
    expected.replace(86, 4, std::string(4, '\0'));
    EXPECT_EQ(Wire(*ack), expected);
    EXPECT_EQ(ack->GetBodyKind(), kBodyKindArray);
    // The acknowledgement carries the id of the request it answers, not a newly drawn one, which
    // lets the two be paired.
    EXPECT_EQ(ack->GetPacketId(), kUuidB);
    EXPECT_EQ(ack->GetLoginUuid(), kUuidA);
    EXPECT_TRUE(ack->GetBody().empty());
}

// Directions other than 1 yield a null pointer, so a response is not itself acknowledged. Callers
// have to check for null before using the result.
TEST(DialPacket, MakeResponseOnlyForRequests) {
    for (uint16_t direction : {0, 2, 3, 0xFFFF}) {
        CQvDialPacketBase p;
        p.SetDirection(direction);
        EXPECT_TRUE(p.MakeResponse().isNull()) << direction;
    }
    CQvDialPacketBase req;
    req.SetDirection(kDirectionRequest);
    EXPECT_FALSE(req.MakeResponse().isNull());
}

// Up to 1024 wire bytes live inside the object; one more uses an exactly sized buffer.
TEST(DialPacket, InlineBufferBoundary) {
    // The boundary follows from the header size: 1024 - 90 = 934 body bytes still fit inside the
    // object, and 935 make 1025 wire bytes, which do not.
    struct Case {
        size_t bodyLen;
        bool inlined;
    } cases[] = {{0, true}, {934, true}, {935, false}, {70000, false}};
    for (const Case& c : cases) {
        CQvDialPacketBase p;
        p.SetBody(std::string(c.bodyLen, 'x'));
        ASSERT_EQ(p.Encode(), 0);
        EXPECT_EQ(p.GetWireSize(), 90 + c.bodyLen);
        EXPECT_EQ(p.GetBodyLen(), c.bodyLen);
        const uint8_t* d = p.GetWireData();
        // The wire data is inline exactly when its address lies between the start of the packet
        // object and one past its end.
        const bool inside = d >= reinterpret_cast<const uint8_t*>(&p) && d < reinterpret_cast<const uint8_t*>(&p + 1);
        EXPECT_EQ(inside, c.inlined) << c.bodyLen;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d) + 90, c.bodyLen), p.GetBody());
        // Reads the length back from the encoded bytes, since the getters above could be right
        // while the wire field is not.
        EXPECT_EQ(DialWire::GetU32(d + 86), c.bodyLen);
    }
    // Encoding again after a change recomputes everything, back into the inline buffer too.
    CQvDialPacketBase p;
    // The first Encode makes 2090 wire bytes and leaves the inline buffer; the second makes 92. A
    // pointer, size or length left over from the first would show in the checks.
    p.SetBody(std::string(2000, 'a'));
    p.Encode();
    p.SetBody("{}");
    p.Encode();
    EXPECT_EQ(p.GetWireSize(), 92u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.GetWireData()) + 90, 2), "{}");
}

// The limit is inclusive. A refused Encode does not spoil the packet: after a smaller SetBody the
// same object encodes normally.
TEST(DialPacket, OversizeBodyIsNotEncoded) {
    CQvDialPacketBase p;
    p.SetBody(std::string(DialWire::kMaxBodySize + 1, 'x'));
    EXPECT_EQ(p.Encode(), CQvDialPacketBase::kEncodeBodyTooLarge);
    p.SetBody(std::string(DialWire::kMaxBodySize, 'x'));
    EXPECT_EQ(p.Encode(), 0);
}

// PacketID: a new one at every Build; kept by Encode of a built request; renewed by every
// Encode of heartbeat and tloss.
TEST(DialPacket, PacketIdRenewal) {
    CQvDialPacketQuitReq quit(kUuidA, "600001", "42");
    ASSERT_EQ(quit.Build(nullptr), 0);
    const std::string first = quit.GetPacketId();
    ASSERT_EQ(quit.Build(nullptr), 0);
    const std::string second = quit.GetPacketId();
    EXPECT_TRUE(LooksLikeUuid(first));
    EXPECT_NE(first, second);
    ASSERT_EQ(quit.Encode(), 0);
    EXPECT_EQ(quit.GetPacketId(), second);
    // The packet id sits at offset 44, after 8 fixed bytes and the 36-byte login id. The wire
    // bytes must agree with the getter, or a reply could not be matched to the id the sender
    // remembers.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(quit.GetWireData()) + 44, 36), second);

    CQvDialPacketHeartbeat hb(kUuidA);
    hb.Encode();
    const std::string h1 = hb.GetPacketId();
    hb.Encode();
    EXPECT_NE(h1, hb.GetPacketId());
    CQvDialPacketTloss tl(kUuidA);
    tl.Encode();
    const std::string t1 = tl.GetPacketId();
    tl.Encode();
    EXPECT_NE(t1, tl.GetPacketId());
}

// Every request body: exact text and key order.
TEST(DialCatalogue, BodiesAndKeyOrder) {
    // Bodies are compared as text, so key order counts: session_alerting puts company_id before
    // id6d, while the other bodies with both keys put id6d first. An empty session id is still
    // written as an empty string, not left out.
    struct Case {
        const char* name;
        DialPacketPtr packet;
        std::string body;
    } cases[] = {
        {"login idle first", new CQvDialPacketLoginReq(kUuidA, "600001", "42", "0", false),
         R"({"cmd":"login","id6d":"600001","company_id":"42","state":"0","relink":false})"},
        {"login busy relink", new CQvDialPacketLoginReq(kUuidA, "600001", "42", "1", true),
         R"({"cmd":"login","id6d":"600001","company_id":"42","state":"1","relink":true})"},
        {"quit", new CQvDialPacketQuitReq(kUuidA, "600001", "42"),
         R"({"cmd":"quit","id6d":"600001","company_id":"42"})"},
        {"callconflict", new CQvDialPacketCallconflictReq(kUuidA, "600001", "1001", "13800000000", "invalid"),
         R"({"cmd":"callconflict","id6d":"600001","caller":"1001","callee":"13800000000","type":"invalid"})"},
        {"callin", new CQvDialPacketCallinReq(kUuidA, "600001", "13800000000", "1001"),
         R"({"cmd":"callin","id6d":"600001","caller":"13800000000","callee":"1001"})"},
        {"alerting", new CQvDialPacketAlertingReq(kUuidA, "600001", "42", "1001", "13800000000"),
         R"({"cmd":"session_alerting","company_id":"42","id6d":"600001","caller":"1001","callee":"13800000000"})"},
        {"session_start", new CQvDialPacketSessionStartReq(kUuidA, "600001", "42", kUuidB, "1001", "138", "out", "1700000000"),
         R"({"cmd":"session_start","id6d":"600001","company_id":"42","session_id":")" + kUuidB +
             R"(","caller":"1001","callee":"138","type":"out","begin_time":"1700000000"})"},
        {"session_end never connected", new CQvDialPacketSessionEndReq(kUuidA, "600001", "42", "", "138", "1001", "in", "1700000060"),
         R"({"cmd":"session_end","id6d":"600001","company_id":"42","session_id":"","caller":"138","callee":"1001","type":"in","end_time":"1700000060"})"},
    };
    for (Case& c : cases) {
        ASSERT_EQ(c.packet->Build(nullptr), 0) << c.name;
        EXPECT_EQ(c.packet->GetBody(), c.body) << c.name;
        EXPECT_EQ(c.packet->GetDirection(), kDirectionRequest) << c.name;
        EXPECT_EQ(c.packet->GetLoginUuid(), kUuidA) << c.name;
        // There is no Encode call before this: Build alone leaves complete wire bytes behind.
        EXPECT_EQ(Wire(*c.packet), ExpectedRequestHeader(kUuidA, c.packet->GetPacketId(),
                                                         static_cast<uint32_t>(c.body.size())) + c.body)
            << c.name;
    }
}

// JSON escaping of values: quote, backslash, the five short escapes, other controls as
// upper-case \u00XX, slash and bytes >= 0x80 unchanged, a value ends at its first zero byte.
TEST(DialCatalogue, ValueEscaping) {
    // The value is what the caller passes in; written is the text expected between the JSON
    // quotes, in raw strings so that the backslashes appear as they are sent.
    struct Case {
        std::string value;
        std::string written;
    } cases[] = {
        {"a\"b", R"(a\"b)"},
        {"a\\b", R"(a\\b)"},
        {"line\nbreak", R"(line\nbreak)"},
        {std::string("\b\t\n\f\r"), R"(\b\t\n\f\r)"},
        {std::string("\x01\x0b\x1f", 3), R"(\u0001\u000B\u001F)"},
        {"a/b", "a/b"},
        {"\x7f", "\x7f"},
        {"\xe5\xbc\xa0\xe4\xb8\x89", "\xe5\xbc\xa0\xe4\xb8\x89"},        // UTF-8 text
        {"\xd5\xc5\xc8\xfd", "\xd5\xc5\xc8\xfd"},                        // code page 936 text
        {"\xff\x80\xc3", "\xff\x80\xc3"},                                // not valid UTF-8
        {std::string("ab\0cd", 5), "ab"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // The tested value sits in the middle of the body, so the checks also show that the keys
        // after it survive. For the value with an embedded zero byte, "ab" is written and callee
        // still follows.
        CQvDialPacketCallinReq p(kUuidA, "1", c.value, "2");
        ASSERT_EQ(p.Build(nullptr), 0);
        // On failure only the value's size is printed, because some of the values hold control
        // bytes or invalid UTF-8.
        EXPECT_EQ(p.GetBody(), R"({"cmd":"callin","id6d":"1","caller":")" + c.written + R"(","callee":"2"})")
            << "value of " << c.value.size() << " bytes";
    }
}

// With a lent arena the writer works in it; the packet keeps its own copy of the text.
TEST(DialCatalogue, BuildWithCallerArena) {
    alignas(16) static char arenaBuffer[8192];
    // The arena works in memory it does not own, so the buffer has to outlive it.
    JsonAllocator arena(arenaBuffer, sizeof(arenaBuffer));
    DialPacketPtr p(new CQvDialPacketLoginReq(kUuidA, "600001", "42", "0", false));
    ASSERT_EQ(p->Build(&arena), 0);
    // A size above zero shows that Build really used the lent arena and not one of its own.
    EXPECT_GT(arena.Size(), 0u);
    const std::string body = p->GetBody();
    arena.Clear();
    // Overwriting the buffer exposes any pointer into it: if the packet's body or wire bytes still
    // lived there, they would now read as Z.
    std::memset(arenaBuffer, 'Z', sizeof(arenaBuffer));
    EXPECT_EQ(p->GetBody(), body);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->GetWireData()) + 90, body.size()), body);

    // A value larger than the 8 KiB buffer spills into the arena's own chunks.
    JsonAllocator arena2(arenaBuffer, sizeof(arenaBuffer));
    // Each quote is escaped to two characters, so the 20000 input bytes become 40000 in the body,
    // far more than the lent buffer can hold.
    CQvDialPacketCallinReq big(kUuidA, "1", std::string(20000, '"'), "2");
    ASSERT_EQ(big.Build(&arena2), 0);
    EXPECT_EQ(big.GetBodyLen(), big.GetBody().size());
    EXPECT_EQ(big.GetBody().size(), std::string(R"({"cmd":"callin","id6d":"1","caller":"","callee":"2"})").size() + 40000);
    arena2.Clear();
}

// What Encode writes, Decode reads back, for every split of the bytes.
TEST(DialPacket, DecodeReadsEncodedBytes) {
    CQvDialPacketSessionStartReq req(kUuidA, "600001", "42", kUuidB, "1001", "138", "out", "1700000000");
    ASSERT_EQ(req.Build(nullptr), 0);
    const uint8_t* wire = req.GetWireData();
    const uint32_t size = req.GetWireSize();
    // Both ends are included. Split 0 offers no bytes first and must consume none; split 90 ends
    // right after the header; split == size completes in the first call, so the second is skipped.
    // Each round needs a new packet, because Decode keeps its progress in the object.
    for (uint32_t split = 0; split <= size; ++split) {
        CQvDialPacketBase got;
        int32_t c1 = 0, c2 = 0;
        bool done1 = false, done2 = false;
        got.Decode(wire, split, c1, done1);
        EXPECT_EQ(c1, static_cast<int32_t>(split));
        EXPECT_EQ(done1, split == size);
        if (split < size) {
            got.Decode(wire + split, size - split, c2, done2);
            // The consumed count covers one call, not the running total, so the second call
            // reports only the remaining bytes.
            EXPECT_EQ(c2, static_cast<int32_t>(size - split));
            EXPECT_TRUE(done2);
        }
        ASSERT_EQ(0, std::memcmp(got.GetHeader(), req.GetHeader(), 90)) << split;
        ASSERT_EQ(got.GetBody(), req.GetBody()) << split;
    }
}

// A header announcing a huge body: nothing is allocated for it up front, and a body
// above the limit is refused as soon as the header is complete.
TEST(DialPacket, DecodeDoesNotTrustBodyLen) {
    const std::string raw =
        prototest::RawHeader(kDirectionRequest, DialWire::kMaxBodySize, kUuidA, kUuidB) + "0123456789";
    CQvDialPacketBase p;
    int32_t consumed = 0;
    // Starts as true so that the check below proves Decode writes false itself for an unfinished
    // packet.
    bool complete = true;
    ASSERT_EQ(p.Decode(reinterpret_cast<const uint8_t*>(raw.data()), static_cast<uint32_t>(raw.size()), consumed, complete), 0);
    EXPECT_EQ(consumed, static_cast<int32_t>(raw.size()));
    EXPECT_FALSE(complete);
    // The part of the body received so far can already be read, so callers must go by the complete
    // flag and not by a non-empty body.
    EXPECT_EQ(p.GetBody(), "0123456789");
    // The header announces the full limit but only 10 body bytes came. A small capacity shows that
    // the buffer grows with the bytes received, not with the announced length.
    EXPECT_LT(p.GetBody().capacity(), 4096u);

    const std::string over =
        prototest::RawHeader(kDirectionRequest, DialWire::kMaxBodySize + 1, kUuidA, kUuidB) + "xyz";
    CQvDialPacketBase q;
    EXPECT_EQ(q.Decode(reinterpret_cast<const uint8_t*>(over.data()), static_cast<uint32_t>(over.size()), consumed, complete),
              CQvDialPacketBase::kDecodeBodyTooLarge);
    // Only the header counts as consumed; the three bytes after it are left untouched, and the
    // body stays empty.
    EXPECT_EQ(consumed, 90);
    EXPECT_FALSE(complete);
    EXPECT_TRUE(q.GetBody().empty());
}
