// A server's answer through HttpResponseParser, the part of the Linux HTTP client that
// faces the network. The first byte chooses the body cap, whether the stream ends after
// the input and whether it answers a CONNECT; the second the size of the pieces. Checked:
// the same verdict, status, Location, body and bytes used whether the stream comes at
// once or in pieces; the body within its cap; the bytes that are not body (heads, 1xx
// answers, chunk lines, trailers) within their cap; a final status 200..599 only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "durezoviz/HttpResponseParser.h"

using DuRezoviz::HttpResponseParser;

namespace {

struct Verdict {
    bool done;
    bool failed;
    HttpResponseParser::Error error;
    int status;
    std::string location;
    std::string body;
    std::size_t used;

    bool operator==(const Verdict& o) const {
        // What a failure leaves (bytes used, a half-read head) is of no use to anyone.
        return done == o.done && failed == o.failed && error == o.error &&
               (failed || (used == o.used && status == o.status && location == o.location && body == o.body));
    }
};

Verdict Run(const char* data, std::size_t size, std::size_t maxBody, bool headOnly, bool end, std::size_t piece) {
    HttpResponseParser p(maxBody, headOnly);
    std::size_t used = 0;
    for (std::size_t at = 0; at < size && !p.Done() && !p.Failed();) {
        const std::size_t n = size - at < piece ? size - at : piece;
        const std::size_t took = p.Feed(data + at, n);
        if (took > n) std::abort();
        if (took < n && !p.Done() && !p.Failed()) std::abort();  // only a finished response leaves bytes
        used += took;
        at += n;
    }
    if (!p.Failed() && used - p.Body().size() > HttpResponseParser::kMaxFramingBytes) std::abort();
    if (end && !p.Done() && !p.Failed()) p.End();
    if (p.Done() && p.Failed()) std::abort();
    if (p.Body().size() > maxBody) std::abort();
    if (p.Failed() && !p.Body().empty()) std::abort();
    if (p.Done() && (p.Status() < 200 || p.Status() > 599)) std::abort();
    if (p.Done() && p.Feed(data, size) != 0) std::abort();
    return {p.Done(), p.Failed(), p.error(), p.Status(), p.Location(), p.Body(), used};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 2) return 0;
    static const std::size_t kCaps[] = {0, 1, 7, 64, 4096, 1024 * 1024};
    const std::size_t maxBody = kCaps[(bytes[0] >> 2) % 6];
    const bool headOnly = bytes[0] & 1;
    const bool end = bytes[0] & 2;
    const std::size_t piece = bytes[1] + 1u;
    const char* data = reinterpret_cast<const char*>(bytes + 2);
    size -= 2;
    const Verdict whole = Run(data, size, maxBody, headOnly, end, size == 0 ? 1 : size);
    if (!(Run(data, size, maxBody, headOnly, end, piece) == whole)) std::abort();
    if (!(Run(data, size, maxBody, headOnly, end, 1) == whole)) std::abort();
    return 0;
}
