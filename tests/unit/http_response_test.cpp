// HttpResponseParser on bytes of the test's own: each answer fed at once and fed one byte
// at a time must come out the same, since a server's bytes arrive in any pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "durezoviz/HttpResponseParser.h"

using DuRezoviz::HttpResponseParser;
using Error = HttpResponseParser::Error;

namespace {

// The parser has no single state to compare, so Parse turns Done() and Failed() into one of these,
// with kMore for neither: the response needs more bytes or the end of the stream. Parse runs one
// input through a fresh parser and returns a Result, which the table tests compare with their rows
// for several piece sizes. The last value of a row's framing is thus judged the same way whether
// its bytes came together or singly.
enum class Outcome { kMore, kDone, kFailed };

// What the parser reports once feeding has stopped, kept after the parser itself is gone. The
// fields are filled by position in Parse, so their order matters.
struct Result {
    Outcome outcome;
    Error error;
    int status;
    std::string location;
    std::string body;
    std::size_t used;  // bytes of the input that belong to the response
};

// Feeds raw in pieces of `piece` bytes (0: all at once), then the end of the stream if asked.
Result Parse(const std::string& raw, std::size_t maxBody, bool headOnly, bool end, std::size_t piece) {
    HttpResponseParser p(maxBody, headOnly);
    std::size_t used = 0;
    // Stops at the first piece that completes or breaks the response. Later pieces are never
    // offered, so leaving surplus bytes alone is up to Feed only within a piece. An empty raw
    // offers nothing at all.
    for (std::size_t at = 0; at < raw.size() && !p.Done() && !p.Failed();) {
        // For piece 0 the first pass takes the whole input and ends the loop; otherwise the last
        // piece is cut to what remains.
        const std::size_t n = piece == 0 ? raw.size() : std::min(piece, raw.size() - at);
        // Feed returns how many bytes it took. The position still moves on by n, so bytes refused
        // in mid-response would be lost here and show up as a wrong used count.
        used += p.Feed(raw.data() + at, n);
        at += n;
    }
    // The end of the stream decides what is still open: a body without a length becomes complete,
    // while a cut head, a short Content-Length body or an unfinished chunk becomes a failure.
    if (end && !p.Done() && !p.Failed()) p.End();
    const Outcome o = p.Done() ? Outcome::kDone : p.Failed() ? Outcome::kFailed : Outcome::kMore;
    return {o, p.error(), p.Status(), p.Location(), p.Body(), used};
}

// Chunk sizes are written in hexadecimal without a prefix: 64 gives "40", and cap - 10 = 54 gives
// "36".
std::string Hex(std::size_t n) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%zx", n);
    return buf;
}

}  // namespace

// The outcome alone is not enough, as the rows also fix which error is reported. A size that is
// well formed but over the cap is kTooLarge, even the 15 digit chunk size; a size that breaks the
// syntax is kMalformed, and so is one of 16 digits although its value is just 1. The over-long
// heads, trailers and chunk lines also count as kMalformed.
TEST(HttpResponseParser, FramingsLimitsAndFaults) {
    // Passed to the parser as the body limit. It is small so that rows can spell out a body
    // exactly at it and one byte over.
    const std::size_t cap = 64;
    const std::string atCap(cap, 'c');
    // As long as the whole head may be, so any header line holding it is over the limit, whether
    // or not the line ever ends.
    const std::string bigHead(HttpResponseParser::kMaxHeadBytes, 'h');
    // In the "chunked" row the sizes 5, 1 and A (10) give 16 body bytes, "hello, world!!!!". The
    // extension, the blank after A, the bare line feed and the trailer are accepted and leave no
    // trace in the body, and the last 4 bytes, "next", are extra.
    struct {
        const char* name;
        std::string raw;
        bool end;  // the stream ends after raw
        Outcome outcome;
        Error error;
        // This and the fields below have defaults so that rows expecting a failure can leave them
        // out; they are not compared there.
        int status = 0;
        std::string body = "";
        std::string location = "";
        std::size_t extra = 0;  // bytes after the response, not used
        // Set for the answer to a CONNECT, where a Content-Length announces no body: the 407 row
        // is done although 9 bytes are declared and none follow.
        bool headOnly = false;
    } const cases[] = {
        // The framings.
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, Outcome::kDone, Error::kNone, 200,
         "hello"},
        {"length_then_more", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false, Outcome::kDone, Error::kNone,
         200, "ok", "", 5},
        {"bare_lf_lines", "HTTP/1.0 201 Created\nContent-Length:2\n\nok", false, Outcome::kDone, Error::kNone, 201, "ok"},
        {"no_reason_phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, Outcome::kDone, Error::kNone, 200, ""},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n,\r\nA \r\n world!!!!\n0\r\n"
         "Trailer-Field: x\r\n\r\nnext",
         false, Outcome::kDone, Error::kNone, 200, "hello, world!!!!", "", 4},
        {"chunked_wins_over_length",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false,
         Outcome::kDone, Error::kNone, 200, "ok"},
        {"other_coding_runs_until_end", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\nabcdef",
         true, Outcome::kDone, Error::kNone, 200, "abcdef"},
        {"until_end", "HTTP/1.0 200 OK\r\n\r\nto the end", true, Outcome::kDone, Error::kNone, 200, "to the end"},
        {"until_end_still_open", "HTTP/1.0 200 OK\r\n\r\nto the", false, Outcome::kMore, Error::kNone, 200, "to the"},
        {"no_content", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, Outcome::kDone, Error::kNone, 204,
         ""},
        {"not_modified", "HTTP/1.1 304 Not Modified\r\n\r\n", false, Outcome::kDone, Error::kNone, 304, ""},
        {"error_with_body", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\noops", false, Outcome::kDone, Error::kNone,
         500, "oops"},
        // Interim responses before the final one; their headers do not count.
        {"continue_first",
         "HTTP/1.1 100 Continue\r\nLocation: /not-this\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\n"
         "Content-Length: 2\r\n\r\nok",
         false, Outcome::kDone, Error::kNone, 201, "ok"},
        {"switching_protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, Outcome::kFailed, Error::kMalformed},
        // The Location: the first one, trimmed.
        {"location",
         "HTTP/1.1 307 X\r\nlocation: \t http://127.0.0.2:1/x \t\r\nLocation: /second\r\nContent-Length: 5\r\n\r\nmoved",
         false, Outcome::kDone, Error::kNone, 307, "moved", "http://127.0.0.2:1/x"},
        // The answer to a CONNECT ends with its head.
        {"connect_established", "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01", false, Outcome::kDone,
         Error::kNone, 200, "", "", 3, true},
        {"connect_refused", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 407 Auth\r\nContent-Length: 9\r\n\r\n", false,
         Outcome::kDone, Error::kNone, 407, "", "", 0, true},
        // The body's cap: declared, chunked and until the end, just at it and one over.
        {"length_at_cap", "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + atCap, false, Outcome::kDone, Error::kNone,
         200, atCap},
        {"length_over_cap", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", false, Outcome::kFailed, Error::kTooLarge},
        {"length_huge", "HTTP/1.1 200 OK\r\nContent-Length: 9999999999999999999\r\n\r\n", false, Outcome::kFailed,
         Error::kTooLarge},
        {"chunked_at_cap",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Hex(cap - 10) + "\r\n" + atCap.substr(10) + "\r\nA\r\n" +
             atCap.substr(0, 10) + "\r\n0\r\n\r\n",
         false, Outcome::kDone, Error::kNone, 200, atCap},
        {"chunked_over_cap",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Hex(cap) + "\r\n" + atCap + "\r\n1\r\nx\r\n0\r\n\r\n",
         false, Outcome::kFailed, Error::kTooLarge},
        {"chunk_size_overflowing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\n", false,
         Outcome::kFailed, Error::kTooLarge},
        {"until_end_over_cap", "HTTP/1.0 200 OK\r\n\r\n" + atCap + "!", false, Outcome::kFailed, Error::kTooLarge},
        // Malformed heads and lengths.
        {"no_http", "SSH-2.0-OpenSSH\r\n", false, Outcome::kFailed, Error::kMalformed},
        {"status_short", "HTTP/1.1 20 OK\r\n\r\n", false, Outcome::kFailed, Error::kMalformed},
        {"status_glued", "HTTP/1.1 200OK\r\n\r\n", false, Outcome::kFailed, Error::kMalformed},
        {"status_out_of_range", "HTTP/1.1 700 X\r\nContent-Length: 2\r\n\r\nno", false, Outcome::kFailed,
         Error::kMalformed},
        {"status_below_range", "HTTP/1.1 099 X\r\n\r\n", false, Outcome::kFailed, Error::kMalformed},
        {"length_not_digits", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", false, Outcome::kFailed,
         Error::kMalformed},
        {"length_negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, Outcome::kFailed, Error::kMalformed},
        {"length_twice_differing", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false,
         Outcome::kFailed, Error::kMalformed},
        {"length_twice_agreeing", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length:2\r\n\r\nab", false,
         Outcome::kDone, Error::kNone, 200, "ab"},
        {"line_without_colon_ignored", "HTTP/1.1 200 OK\r\n folded\r\nContent-Length: 1\r\n\r\nx", false, Outcome::kDone,
         Error::kNone, 200, "x"},
        {"head_over_limit", "HTTP/1.1 200 OK\r\nX: " + bigHead + "\r\n\r\n", false, Outcome::kFailed, Error::kMalformed},
        {"endless_header_line", "HTTP/1.1 200 OK\r\nX: " + bigHead, false, Outcome::kFailed, Error::kMalformed},
        // Malformed chunks.
        {"chunk_size_not_hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, Outcome::kFailed,
         Error::kMalformed},
        {"chunk_size_empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n", false, Outcome::kFailed,
         Error::kMalformed},
        {"chunk_size_too_long", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000001\r\n", false,
         Outcome::kFailed, Error::kMalformed},
        {"chunk_line_endless",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(HttpResponseParser::kMaxChunkLine, 'e'),
         false, Outcome::kFailed, Error::kMalformed},
        {"chunk_data_longer_than_said", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
         false, Outcome::kFailed, Error::kMalformed},
        {"chunk_end_two_crs", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\r\n0\r\n\r\n", false,
         Outcome::kFailed, Error::kMalformed},
        {"trailer_over_limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + bigHead + "\r\n\r\n",
         false, Outcome::kFailed, Error::kMalformed},
        // The stream ends before the response does.
        {"nothing", "", true, Outcome::kFailed, Error::kMalformed},
        {"cut_in_head", "HTTP/1.1 200 OK\r\nContent-Le", true, Outcome::kFailed, Error::kMalformed},
        {"cut_in_length_body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", true, Outcome::kFailed,
         Error::kMalformed},
        {"cut_in_chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, Outcome::kFailed,
         Error::kMalformed},
        {"cut_before_trailer_end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", true, Outcome::kFailed,
         Error::kMalformed},
        {"stalls_mid_body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", false, Outcome::kMore, Error::kNone,
         200, "half"},
    };
    for (const auto& c : cases) {
        // One piece, single bytes, and 7 bytes, which cuts lines at arbitrary places. Single bytes
        // put every CR and its LF into different reads, so state carried between Feed calls is
        // tested at each position.
        for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(7)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Result r = Parse(c.raw, cap, c.headOnly, c.end, piece);
            EXPECT_EQ(r.outcome, c.outcome);
            EXPECT_EQ(r.error, c.error);
            if (c.outcome == Outcome::kFailed) {
                // Nothing of a broken response may be handed out, even if good bytes came first:
                // "chunked_over_cap" receives 64 valid bytes before the chunk that is too much.
                EXPECT_TRUE(r.body.empty());
                continue;
            }
            // Rows still at kMore are compared too: "stalls_mid_body" must show status 200 and
            // "half" while 6 of its 10 bytes are outstanding.
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.location, c.location);
            if (c.outcome == Outcome::kDone) {
                // Bytes behind the response must be left to the caller. After
                // "connect_established" the 3 extra bytes already belong to the tunnelled
                // protocol, and a parser that took them would lose them.
                EXPECT_EQ(r.used, c.raw.size() - c.extra);
            }
        }
    }
}

// Once done, the parser takes nothing more; the end of the stream changes nothing either.
TEST(HttpResponseParser, NothingAfterTheResponse) {
    HttpResponseParser p(100);
    const std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // The count includes the head, not just the 2 body bytes.
    EXPECT_EQ(p.Feed(raw.data(), raw.size()), raw.size());
    ASSERT_TRUE(p.Done());
    // A return of 0 tells the caller that these bytes are not part of this response.
    EXPECT_EQ(p.Feed("more", 4), 0u);
    // The same call fails a response that is still short of its length, so it must have no effect
    // once the parser is done.
    p.End();
    EXPECT_TRUE(p.Done());
    EXPECT_EQ(p.Body(), "ok");
}

// A server that never stops sending framing: interim answers one after the other, or a
// body of 1-byte chunks each behind a long extension. Every line is within its own limit,
// so only the count of interim answers and the cap on all framing bytes end it, after a
// bounded number of bytes taken, however the bytes are cut into reads.
TEST(HttpResponseParser, EndlessFramingIsCut) {
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string kFinal = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    auto repeat = [](const std::string& s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // The at-limit row sends exactly this many interim answers before the final one and still
    // succeeds; one more is kMalformed.
    const std::size_t interim = HttpResponseParser::kMaxInterim;
    // 1xx answers each with a long header (below the head limit), fewer than the count.
    const std::string bigInterim =
        "HTTP/1.1 102 Processing\r\nX: " + std::string(HttpResponseParser::kMaxHeadBytes - 40, 'p') + "\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 2 + 1000 + 5 = 1007 bytes on the wire for 1 byte of body, so the framing grows about a
    // thousand times faster than the body.
    const std::string dripChunk = "1;" + std::string(1000, 'e') + "\r\na\r\n";  // 1 body byte
    // The division rounds down and one more chunk is taken off, which leaves at least 1007 bytes
    // for the 47 byte head and the 5 byte final chunk. With a cap of 10000, for example, it would
    // be 10000 / 1007 - 1 = 8 chunks.
    const std::size_t dripsUnderCap = HttpResponseParser::kMaxFramingBytes / dripChunk.size() - 1;
    // The error tells which limit ended the parse: kMalformed for the count of interim answers,
    // kTooLarge for the cap on framing bytes. In "interim_with_long_heads" each head is
    // kMaxHeadBytes - 8 bytes long (28 before the padding, 4 after it), so none breaks the head
    // limit by itself and only their sum can.
    struct {
        const char* name;
        std::string raw;
        Outcome outcome;
        Error error;
        std::string body;
    } const cases[] = {
        {"interim_at_limit", repeat(kContinue, interim) + kFinal, Outcome::kDone, Error::kNone, "ok"},
        {"interim_one_over", repeat(kContinue, interim + 1) + kFinal, Outcome::kFailed, Error::kMalformed, ""},
        {"interim_with_long_heads", repeat(bigInterim, 3) + kFinal, Outcome::kFailed, Error::kTooLarge, ""},
        {"drip_under_the_cap", chunked + repeat(dripChunk, dripsUnderCap) + "0\r\n\r\n", Outcome::kDone,
         Error::kNone, std::string(dripsUnderCap, 'a')},
        {"drip_over_the_cap", chunked + repeat(dripChunk, dripsUnderCap * 4) + "0\r\n\r\n", Outcome::kFailed,
         Error::kTooLarge, ""},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(7)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            // The body limit is 1 MiB here, which chunks of one byte would reach only after more
            // than a million of them, so it stays out of the way of the framing cap.
            const Result r = Parse(c.raw, 1024 * 1024, false, false, piece);
            EXPECT_EQ(r.outcome, c.outcome);
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(r.body, c.body);
            // Not one byte taken past the cap's line.
            EXPECT_LE(r.used, HttpResponseParser::kMaxFramingBytes + HttpResponseParser::kMaxHeadBytes + 1000);
        }
    }
}
