// Random bytes, cut into random chunks, through the packet assembler; every packet it
// delivers is acknowledged and its body parsed the way the dial module parses it.
// Checked against a one-pass reference framing of the whole stream: the same packets,
// in the same order, and the same overflow verdict, whatever the chunking.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "protocol/DialPacketAssembler.h"
#include "protocol/PacketFormat.h"

namespace {

struct Reference {
    std::vector<std::string> packets;  // header + body, as on the wire
    bool overflow = false;
};

Reference Frame(const std::string& s) {
    Reference r;
    size_t pos = 0;
    while (s.size() - pos >= DialWire::kHeaderSize) {
        const uint32_t bodyLen = DialWire::GetU32(reinterpret_cast<const uint8_t*>(s.data()) + pos + DialWire::kBodyLenOffset);
        if (bodyLen > DialWire::kMaxBodySize) {
            r.overflow = true;
            break;
        }
        if (s.size() - pos - DialWire::kHeaderSize < bodyLen) break;
        r.packets.push_back(s.substr(pos, DialWire::kHeaderSize + bodyLen));
        pos += DialWire::kHeaderSize + bodyLen;
    }
    return r;
}

class Checker : public IQvDialPacketListener {
public:
    int OnPacket(int link, int reserved, CQvDialPacketBase* p) override {
        if (link != 1 || reserved != 0) std::abort();
        if (p->GetBodyLen() != p->GetBody().size()) std::abort();
        got.push_back(std::string(reinterpret_cast<const char*>(p->GetHeader()), DialWire::kHeaderSize) + p->GetBody());

        DialPacketPtr ack = p->MakeResponse();
        if (p->GetDirection() == DialWire::kDirectionRequest) {
            if (ack.isNull() || ack->Encode() != 0 || ack->GetWireSize() != DialWire::kHeaderSize) std::abort();
            if (std::memcmp(ack->GetWireData() + DialWire::kPacketIdOffset, p->GetHeader() + DialWire::kPacketIdOffset,
                            DialWire::kPacketIdSize) != 0)
                std::abort();
        } else if (!ack.isNull()) {
            std::abort();
        }

        // The body as the dial module reads it: parsed in a pool over a fixed buffer.
        alignas(16) static char buffer[8192];
        rapidjson::MemoryPoolAllocator<> pool(buffer, sizeof(buffer));
        rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> doc(&pool);
        doc.Parse(p->GetBody().c_str(), p->GetBody().size());
        if (!doc.HasParseError() && doc.IsObject()) {
            auto it = doc.FindMember("cmd");
            if (it != doc.MemberEnd() && it->value.IsString()) (void)it->value.GetStringLength();
        } else if (!doc.HasParseError() && doc.IsArray()) {
            for (auto& v : doc.GetArray())
                if (v.IsObject()) (void)v.HasMember("cmd");
        }
        return 0;
    }
    std::vector<std::string> got;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    std::vector<uint32_t> chunkSizes(fdp.ConsumeIntegralInRange<size_t>(1, 12));
    for (uint32_t& c : chunkSizes) c = fdp.ConsumeIntegralInRange<uint32_t>(1, 300);
    const bool resetMidway = fdp.ConsumeBool();
    const std::string stream = fdp.ConsumeRemainingBytesAsString();

    Checker checker;
    CDialPacketAssembler assembler(1, &checker);
    size_t pos = 0, i = 0;
    while (pos < stream.size()) {
        const size_t n = std::min<size_t>(chunkSizes[i++ % chunkSizes.size()], stream.size() - pos);
        assembler.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + pos, static_cast<uint32_t>(n));
        pos += n;
    }
    const Reference ref = Frame(stream);
    if (checker.got != ref.packets) std::abort();
    if (assembler.Overflowed() != ref.overflow) std::abort();
    if (ref.overflow && assembler.HasPartial()) std::abort();

    if (resetMidway) {
        // After Reset the same stream frames the same way again.
        assembler.Reset();
        checker.got.clear();
        assembler.Feed(reinterpret_cast<const uint8_t*>(stream.data()), static_cast<uint32_t>(stream.size()));
        if (!stream.empty() && checker.got != ref.packets) std::abort();
    }
    return 0;
}
