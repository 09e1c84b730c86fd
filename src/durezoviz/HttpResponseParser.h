#pragma once
// The answer of an HTTP/1.1 server taken apart as its bytes arrive: the status line, the
// headers the client uses, interim (1xx) responses, and the body framed by Content-Length,
// by chunked transfer coding, or by the end of the stream; with the limits that keep a
// hostile server from exhausting memory. No sockets, no clock: the Linux client
// (HttpClient_posix.cpp) feeds it what it receives, and the tests and the fuzz target
// feed it bytes of their own.
//
// Thread rules: a plain value; one thread at a time.
#include <cstddef>
#include <string>

namespace DuRezoviz {

class HttpResponseParser {
public:
    enum class Error {
        kNone,
        kMalformed,  // no HTTP/1.x response, a head or line over its limit, a bad length
                     // or chunk, a 101, more than kMaxInterim 1xx answers, or the stream
                     // ended before the response did
        kTooLarge,   // the body (declared or received) is over maxBody, or the framing
                     // bytes are over kMaxFramingBytes
    };

    // A response head (status line and headers), and the trailer of a chunked body, longer
    // than this is refused as malformed.
    static constexpr std::size_t kMaxHeadBytes = 100 * 1024;
    // The longest line of a chunk size (with its extensions).
    static constexpr std::size_t kMaxChunkLine = 1024;
    // Every byte that is not body counts here, whatever it is: the status lines and headers
    // of the final and of every interim answer, chunk-size lines with their extensions, the
    // CRLF after each chunk, the trailer. The limits per head and per line alone would let a
    // server send framing for ever (1-byte chunks each behind a long extension, a flood of
    // 1xx answers); this one ends it after a bounded number of bytes.
    static constexpr std::size_t kMaxFramingBytes = 256 * 1024;
    // Interim (1xx) answers taken before the final one; one more is malformed.
    static constexpr int kMaxInterim = 8;

    // maxBody: the most body bytes taken. headOnly: the answer to a CONNECT, which ends
    // with its head (the bytes after it belong to the tunnel).
    explicit HttpResponseParser(std::size_t maxBody, bool headOnly = false)
        : m_maxBody(maxBody), m_headOnly(headOnly) {}

    // Takes the next size bytes of the stream. Returns how many belong to the response:
    // all of them until it is complete; once Done(), the rest are no part of it (a server
    // may send more; they are ignored). 0 once the response is done or failed.
    std::size_t Feed(const char* data, std::size_t size);
    // The stream has ended: a body that runs until the end is complete; a response that
    // is not is malformed.
    void End();

    bool Done() const { return m_phase == Phase::kDone; }
    bool Failed() const { return m_phase == Phase::kFailed; }
    Error error() const { return m_error; }
    // Why it failed, in words for the log ("" while it has not).
    const char* ErrorText() const { return m_errorText; }

    // The final response (after any interim ones); valid once the head has been read.
    int Status() const { return m_status; }
    const std::string& Location() const { return m_location; }  // the first one, trimmed
    std::string& Body() { return m_body; }

private:
    enum class Phase {
        kStatusLine, kHeaderLine,             // a head
        kLengthBody, kBodyUntilEnd,           // a body by Content-Length or by the end
        kChunkSize, kChunkData, kChunkEnd,    // a chunked body: size line, data, its CRLF
        kTrailer,                             // the trailer fields after the last chunk
        kDone, kFailed,
    };

    std::size_t FeedLine(const char* data, std::size_t size, std::size_t maxLine);
    void OnLine(const std::string& line);
    void OnStatusLine(const std::string& line);
    void OnHeaderLine(const std::string& line);
    void OnHeadEnd();
    void OnChunkSize(const std::string& line);
    std::size_t TakeBody(const char* data, std::size_t size, unsigned long long* left);
    void Fail(Error e, const char* why);
    bool CountFraming(std::size_t n);

    const std::size_t m_maxBody;
    const bool m_headOnly;
    Phase m_phase = Phase::kStatusLine;
    Error m_error = Error::kNone;
    const char* m_errorText = "";
    std::size_t m_framingBytes = 0; // all bytes that were not body so far
    int m_interim = 0;              // 1xx answers so far
    std::string m_line;            // the line being gathered, without its LF
    std::size_t m_headBytes = 0;   // of the head (or trailer) being read
    bool m_chunkCr = false;        // the CR after a chunk's data has come
    unsigned long long m_left = 0; // body bytes still to come (by length, or of a chunk)

    int m_status = 0;
    std::string m_location;
    bool m_hasLocation = false;
    bool m_chunked = false;
    bool m_hasLength = false;
    unsigned long long m_length = 0;
    std::string m_body;
};

}  // namespace DuRezoviz
