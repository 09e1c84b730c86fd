// The receive-side stream cutter: packets split anywhere, several per chunk, Reset, and
// headers that announce more than we accept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/DialPacketAssembler.h"
#include "protocol_test_util.h"

using prototest::kUuidA;
using prototest::kUuidB;
using prototest::kUuidC;
using prototest::RawHeader;
using prototest::RawPacket;
using DialWire::kBodyKindArray;
using DialWire::kDirectionRequest;
using DialWire::kDirectionResponse;

namespace {

struct Got {
    int link;
    int reserved;
    std::string header;
    std::string body;
    int refsDuringCall;
};

// Keeps what it was given; optionally resets the assembler from inside OnPacket.
class Recorder : public IQvDialPacketListener {
public:
    int OnPacket(int link, int reserved, CQvDialPacketBase* p) override {
        got.push_back(Got{link, reserved, std::string(reinterpret_cast<const char*>(p->GetHeader()), 90),
                          p->GetBody(), p->RefCount()});
        kept.push_back(DialPacketPtr(p));
        if (resetInside) resetInside->Reset();
        return 0;
    }
    std::vector<Got> got;
    std::vector<DialPacketPtr> kept;
    CDialPacketAssembler* resetInside = nullptr;
};

void Feed(CDialPacketAssembler& a, const std::string& bytes) {
    a.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

}  // namespace

// One stream, cut into chunks at every interesting place: the same packets come out.
TEST(DialPacketAssembler, SplitTable) {
    const std::string p1 =
        RawPacket(kDirectionRequest, R"({"cmd":"callout","caller":"1","callee":"2"})", kUuidA, kUuidB);
    const std::string p2 = RawPacket(kDirectionResponse, "", kUuidA, kUuidC);
    const std::string p3 =
        RawPacket(kDirectionRequest, R"([{"cmd":"calloff"},{"cmd":"quit"}])", kUuidA, kUuidA, kBodyKindArray);
    const std::string stream = p1 + p2 + p3;
    struct Case {
        const char* name;
        std::vector<size_t> cuts;  // chunk boundaries within the stream
    } cases[] = {
        {"one chunk", {}},
        {"header split after 1", {1}},
        {"header split after 45", {45}},
        {"header split after 89", {89}},
        {"header complete, body apart", {90}},
        {"body over three chunks", {95, 110}},
        {"empty body packet alone", {p1.size(), p1.size() + 90}},
        {"two packets and 10 bytes of a third", {p1.size() + p2.size() + 10}},
        {"byte by byte", {}},
    };
    for (const Case& c : cases) {
        Recorder r;
        CDialPacketAssembler a(1, &r);
        std::vector<size_t> cuts = c.cuts;
        if (std::string(c.name) == "byte by byte")
            for (size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
        size_t from = 0;
        for (size_t cut : cuts) {
            Feed(a, stream.substr(from, cut - from));
            from = cut;
        }
        Feed(a, stream.substr(from));
        ASSERT_EQ(r.got.size(), 3u) << c.name;
        EXPECT_EQ(r.got[0].header + r.got[0].body, p1) << c.name;
        EXPECT_EQ(r.got[1].header + r.got[1].body, p2) << c.name;
        EXPECT_EQ(r.got[2].header + r.got[2].body, p3) << c.name;
        EXPECT_FALSE(a.HasPartial()) << c.name;
        for (const Got& g : r.got) {
            EXPECT_EQ(g.link, 1);
            EXPECT_EQ(g.reserved, 0);
        }
    }
}

TEST(DialPacketAssembler, PartialKeptUntilCompleted) {
    const std::string p = RawPacket(kDirectionRequest, R"({"cmd":"senddtmf","number":"123"})", kUuidA, kUuidB);
    Recorder r;
    CDialPacketAssembler a(1, &r);
    Feed(a, p + p + p.substr(0, 10));
    EXPECT_EQ(r.got.size(), 2u);
    EXPECT_TRUE(a.HasPartial());
    Feed(a, p.substr(10));
    EXPECT_EQ(r.got.size(), 3u);
    EXPECT_FALSE(a.HasPartial());
    // A zero-length body completes with its 90th byte.
    Feed(a, RawHeader(kDirectionResponse, 0, kUuidA, kUuidC).substr(0, 89));
    EXPECT_EQ(r.got.size(), 3u);
    Feed(a, RawHeader(kDirectionResponse, 0, kUuidA, kUuidC).substr(89));
    ASSERT_EQ(r.got.size(), 4u);
    EXPECT_TRUE(r.got[3].body.empty());
}

// The assembler holds a packet only during OnPacket; a listener that keeps it owns it.
TEST(DialPacketAssembler, ListenerOwnsWhatItKeeps) {
    Recorder r;
    {
        CDialPacketAssembler a(1, &r);
        Feed(a, RawPacket(kDirectionRequest, "{}", kUuidA, kUuidB));
    }
    ASSERT_EQ(r.kept.size(), 1u);
    EXPECT_EQ(r.got[0].refsDuringCall, 1);  // the assembler's own reference
    EXPECT_EQ(r.kept[0]->RefCount(), 1);    // only ours is left
}

// A listener that keeps nothing: the assembler takes the same object for the next packet,
// which must then look new (no header, body or wire bytes of the one before).
TEST(DialPacketAssembler, PacketsNotKeptAreReusedCleanly) {
    struct Copier : IQvDialPacketListener {
        int OnPacket(int, int, CQvDialPacketBase* p) override {
            got.push_back(std::string(reinterpret_cast<const char*>(p->GetHeader()), 90) + p->GetBody());
            wireSizes.push_back(p->GetWireSize());
            if (encodeInside) p->Encode();  // leaves wire bytes behind in the object
            return 0;
        }
        std::vector<std::string> got;
        std::vector<uint32_t> wireSizes;
        bool encodeInside = true;
    } copier;
    CDialPacketAssembler a(1, &copier);
    const std::vector<std::string> packets = {
        RawPacket(kDirectionRequest, std::string(5000, 'q'), kUuidA, kUuidB),
        RawPacket(kDirectionResponse, "", kUuidB, kUuidA),
        RawPacket(kDirectionRequest, "{}", kUuidA, kUuidC, kBodyKindArray),
        RawPacket(kDirectionRequest, std::string(3000, 'r'), kUuidC, kUuidC),
        RawPacket(kDirectionResponse, "x", kUuidA, kUuidA),
    };
    std::string stream;
    for (const std::string& p : packets) stream += p;
    Feed(a, stream.substr(0, 5100));  // the second packet starts as a partial one
    Feed(a, stream.substr(5100));
    EXPECT_EQ(copier.got, packets);
    EXPECT_EQ(copier.wireSizes, std::vector<uint32_t>(packets.size(), 0u));
}

TEST(DialPacketAssembler, ResetDropsPartialPacket) {
    Recorder r;
    CDialPacketAssembler a(1, &r);
    const std::string p = RawPacket(kDirectionRequest, "{\"cmd\":\"quit\"}", kUuidA, kUuidB);
    Feed(a, p.substr(0, 50));
    a.Reset();
    EXPECT_FALSE(a.HasPartial());
    Feed(a, p);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].header + r.got[0].body, p);
}

// A Reset from inside OnPacket abandons the rest of that chunk: it belonged to the old stream.
TEST(DialPacketAssembler, ResetInsideOnPacketEndsTheChunk) {
    Recorder r;
    CDialPacketAssembler a(1, &r);
    r.resetInside = &a;
    const std::string p = RawPacket(kDirectionResponse, "", kUuidA, kUuidB);
    Feed(a, p + p + p.substr(0, 5));
    EXPECT_EQ(r.got.size(), 1u);
    EXPECT_FALSE(a.HasPartial());
}

// body_len above 1 MiB: no packet, nothing allocated, every later byte ignored until Reset.
TEST(DialPacketAssembler, OversizeBodyOverflows) {
    Recorder r;
    CDialPacketAssembler a(1, &r);
    const std::string good = RawPacket(kDirectionResponse, "", kUuidA, kUuidB);
    Feed(a, good + RawHeader(kDirectionRequest, DialWire::kMaxBodySize + 1, kUuidA, kUuidC) + good);
    EXPECT_EQ(r.got.size(), 1u);
    EXPECT_TRUE(a.Overflowed());
    EXPECT_EQ(a.OverflowBodyLen(), DialWire::kMaxBodySize + 1);
    EXPECT_FALSE(a.HasPartial());
    Feed(a, good);
    EXPECT_EQ(r.got.size(), 1u);
    a.Reset();
    EXPECT_FALSE(a.Overflowed());
    Feed(a, good);
    EXPECT_EQ(r.got.size(), 2u);

    // 0xFFFFFFFF split across chunks, too.
    const std::string huge = RawHeader(kDirectionRequest, 0xFFFFFFFFu, kUuidA, kUuidC);
    Feed(a, huge.substr(0, 88));
    EXPECT_FALSE(a.Overflowed());
    Feed(a, huge.substr(88) + "abc");
    EXPECT_TRUE(a.Overflowed());
}

// Exactly the limit is still a packet.
TEST(DialPacketAssembler, BodyAtTheLimitIsAccepted) {
    Recorder r;
    CDialPacketAssembler a(1, &r);
    const std::string body(DialWire::kMaxBodySize, 'b');
    const std::string p = RawPacket(kDirectionRequest, body, kUuidA, kUuidB);
    for (size_t off = 0; off < p.size(); off += 65536) Feed(a, p.substr(off, 65536));
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].body.size(), body.size());
    EXPECT_FALSE(a.Overflowed());
}
