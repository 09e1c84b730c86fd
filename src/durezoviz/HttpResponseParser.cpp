// HttpResponseParser: lines end at LF, with or without a CR before it; every limit is
// checked as the bytes come, so nothing grows beyond its limit whatever a server sends.
#include "durezoviz/HttpResponseParser.h"

#include <algorithm>
#include <cstring>

namespace DuRezoviz {

namespace {

// ASCII only and independent of the locale: a byte outside A-Z, one above 0x7f included, comes
// back as it is.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Strips spaces and tabs alone. For a string of nothing but blanks b runs up to e and the result
// is "".
std::string Trim(const std::string& s) {
    std::string::size_type b = 0;
    std::string::size_type e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// "HTTP/1.1 200 OK": the status, or -1 when the line is no status line.
int ParseStatusLine(const std::string& line) {
    // The length test comes first because the fixed positions up to line[11] are read after it.
    // "HTTP/1.1 200" without a reason passes with exactly 12 characters; "HTTP/1.1 2000" fails
    // because line[12] is not a blank.
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0 || !IsDigit(line[5]) || line[6] != '.' ||
        !IsDigit(line[7]) || line[8] != ' ' || !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11]) ||
        (line.size() > 12 && line[12] != ' '))
        return -1;
    return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

}  // namespace

// One buffer may hold several lines and pieces of body, so each turn hands the rest to the step
// for the current phase, which may change the phase for the next turn. Each step takes at least
// one byte, since the counted body phases are entered only with m_left above 0; otherwise the loop
// would not end.
std::size_t HttpResponseParser::Feed(const char* data, std::size_t size) {
    std::size_t used = 0;
    while (used < size) {
        const char* p = data + used;
        const std::size_t n = size - used;
        switch (m_phase) {
            case Phase::kStatusLine:
            case Phase::kHeaderLine:
            case Phase::kTrailer:
                used += FeedLine(p, n, kMaxHeadBytes);
                break;
            case Phase::kChunkSize:
                used += FeedLine(p, n, kMaxChunkLine);
                break;
            case Phase::kLengthBody:
            case Phase::kChunkData:
                used += TakeBody(p, n, &m_left);
                break;
            case Phase::kBodyUntilEnd:
                used += TakeBody(p, n, nullptr);
                break;
            case Phase::kChunkEnd:
                // The CRLF (or LF) after a chunk's data, and nothing else.
                ++used;
                // On failure the phase is already kFailed, so the next turn of the loop returns.
                if (!CountFraming(1)) break;
                if (*p == '\r' && !m_chunkCr) {
                    m_chunkCr = true;
                } else if (*p == '\n') {
                    // Cleared for the next chunk, whose data may again be followed by one CR.
                    m_chunkCr = false;
                    m_phase = Phase::kChunkSize;
                } else {
                    Fail(Error::kMalformed, "chunk data not followed by CRLF");
                }
                break;
            case Phase::kDone:
            case Phase::kFailed:
                // Bytes after the end of the response stay uncounted, so the caller can tell where
                // it ended.
                return used;
        }
    }
    return used;
}

// Only a body without a length or chunks may end with the stream. In any other unfinished phase
// the response was cut short; once done or failed, the call changes nothing.
void HttpResponseParser::End() {
    if (m_phase == Phase::kBodyUntilEnd) {
        m_phase = Phase::kDone;
    } else if (m_phase != Phase::kDone && m_phase != Phase::kFailed) {
        Fail(Error::kMalformed, "connection closed before the response was complete");
    }
}

// Gathers a line that may be spread over several calls and passes it to OnLine when its LF
// arrives. Returns the bytes consumed, the LF included, even when they made the parse fail.
std::size_t HttpResponseParser::FeedLine(const char* data, std::size_t size, std::size_t maxLine) {
    const void* lf = std::memchr(data, '\n', size);
    const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1 : size;
    // Counted before anything is appended, so bytes over the limit are never stored.
    if (!CountFraming(take)) return take;
    const bool head = m_phase != Phase::kChunkSize;
    // Status line, headers and trailer share the head limit; chunk-size lines have only their own
    // line limit and the framing total.
    if (head) {
        m_headBytes += take;
        if (m_headBytes > kMaxHeadBytes) {
            Fail(Error::kMalformed, "response head too long");
            return take;
        }
    }
    // A CR stays in m_line until the LF is seen, because the two may arrive in different calls.
    m_line.append(data, lf ? take - 1 : take);
    if (m_line.size() > maxLine) {
        Fail(Error::kMalformed, head ? "header line too long" : "chunk-size line too long");
        return take;
    }
    if (lf) {
        if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
        // The line leaves m_line with its storage: what is gathered is freed line by line.
        std::string line;
        // m_line must be empty before OnLine runs, as the next line is gathered in it; the local
        // copy also stays valid if OnLine ends in Fail, which clears m_line.
        line.swap(m_line);
        OnLine(line);
    }
    return take;
}

void HttpResponseParser::OnLine(const std::string& line) {
    switch (m_phase) {
        case Phase::kStatusLine:
            OnStatusLine(line);
            break;
        case Phase::kHeaderLine:
            if (line.empty()) {
                OnHeadEnd();
            } else {
                OnHeaderLine(line);
            }
            break;
        case Phase::kChunkSize:
            OnChunkSize(line);
            break;
        case Phase::kTrailer:
            if (line.empty()) m_phase = Phase::kDone;  // trailer fields are of no use to us
            break;
        default:
            break;
    }
}

// Starts each head afresh, so a Location or length from an interim answer does not reach the final
// one. The interim and framing counts go on across heads.
void HttpResponseParser::OnStatusLine(const std::string& line) {
    m_status = ParseStatusLine(line);
    // Covers the -1 of ParseStatusLine as well as numbers such as 099 or 600.
    if (m_status < 100 || m_status > 599) {
        Fail(Error::kMalformed, "no HTTP/1.x status line");
        return;
    }
    m_location.clear();
    m_hasLocation = false;
    m_chunked = false;
    m_hasLength = false;
    m_length = 0;
    m_phase = Phase::kHeaderLine;
}

void HttpResponseParser::OnHeaderLine(const std::string& line) {
    const std::string::size_type colon = line.find(':');
    if (colon == std::string::npos) return;  // a folded or broken line: nothing we use
    std::string name = line.substr(0, colon);
    for (char& c : name) c = Lower(c);
    const std::string value = Trim(line.substr(colon + 1));
    if (name == "location" && !m_hasLocation) {
        m_location = value;
        m_hasLocation = true;
    } else if (name == "content-length") {
        // Digits only, and several of them must agree: a smuggled second length is refused.
        if (value.empty() || value.size() > 19 || !std::all_of(value.begin(), value.end(), IsDigit)) {
            Fail(Error::kMalformed, "bad Content-Length");
            return;
        }
        // At most 19 digits get here, and 9999999999999999999 is below 2^64, so n cannot overflow.
        unsigned long long n = 0;
        for (char c : value) n = n * 10 + static_cast<unsigned>(c - '0');
        if (m_hasLength && n != m_length) {
            Fail(Error::kMalformed, "conflicting Content-Length");
            return;
        }
        m_hasLength = true;
        m_length = n;
    } else if (name == "transfer-encoding") {
        // Chunked when chunked is the last coding applied; any other coding runs until the end.
        const std::string::size_type comma = value.find_last_of(',');
        // "gzip, Chunked" leaves " Chunked" after the last comma, which becomes "chunked" once
        // trimmed and lowered.
        std::string last = Trim(value.substr(comma == std::string::npos ? 0 : comma + 1));
        for (char& c : last) c = Lower(c);
        m_chunked = last == "chunked";
        if (!m_chunked) m_hasLength = false;
    }
}

void HttpResponseParser::OnHeadEnd() {
    // The next head, or the trailer of a chunked body, has the whole head limit to itself.
    m_headBytes = 0;
    if (m_status >= 100 && m_status <= 199) {
        // Interim responses come before the final one; a switch of protocols we never ask for.
        if (m_status == 101) {
            Fail(Error::kMalformed, "unexpected 101 Switching Protocols");
        } else if (++m_interim > kMaxInterim) {
            Fail(Error::kMalformed, "too many interim (1xx) responses");
        } else {
            m_phase = Phase::kStatusLine;
        }
        return;
    }
    // These answers have no body, whatever length or coding their headers named, so this test
    // comes before the framing.
    if (m_headOnly || m_status == 204 || m_status == 304) {
        m_phase = Phase::kDone;
    } else if (m_chunked) {
        m_phase = Phase::kChunkSize;
    } else if (m_hasLength) {
        // Refused on the header alone, before any of the body is taken. A length beside chunked
        // coding does not get here, as m_chunked is tested first.
        if (m_length > m_maxBody) {
            Fail(Error::kTooLarge, "declared body over the limit");
        } else {
            m_left = m_length;
            // An empty body is complete at once; no further byte may come to finish it.
            m_phase = m_left == 0 ? Phase::kDone : Phase::kLengthBody;
        }
    } else {
        m_phase = Phase::kBodyUntilEnd;
    }
}

void HttpResponseParser::OnChunkSize(const std::string& line) {
    // Drops the chunk's extension: "1a;name=x" leaves "1a", which is 1 * 16 + 10 = 26 bytes.
    const std::string size = Trim(line.substr(0, line.find(';')));
    // 15 hex digits are 60 bits, so the sum below fits in n.
    if (size.empty() || size.size() > 15) {
        Fail(Error::kMalformed, "bad chunk size");
        return;
    }
    unsigned long long n = 0;
    for (char c : size) {
        const char l = Lower(c);
        const int digit = IsDigit(l) ? l - '0' : (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
        if (digit < 0) {
            Fail(Error::kMalformed, "bad chunk size");
            return;
        }
        n = n * 16 + static_cast<unsigned>(digit);
    }
    // A chunk of size 0 is the last one; the trailer follows and ends at an empty line, even when
    // it has no fields. For other sizes the subtraction cannot wrap, since TakeBody keeps m_body
    // within m_maxBody.
    if (n == 0) {
        m_phase = Phase::kTrailer;
    } else if (n > m_maxBody - m_body.size()) {
        Fail(Error::kTooLarge, "body over the limit");
    } else {
        m_left = n;
        m_phase = Phase::kChunkData;
    }
}

// left is the count still to come, or null for a body that runs until the end of the stream.
std::size_t HttpResponseParser::TakeBody(const char* data, std::size_t size, unsigned long long* left) {
    std::size_t take = size;
    if (left && take > *left) take = static_cast<std::size_t>(*left);
    // The only limit on a body without a length; the other kinds were already checked against
    // their declared size.
    if (take > m_maxBody - m_body.size()) {
        Fail(Error::kTooLarge, "body over the limit");
        return take;
    }
    m_body.append(data, take);
    if (left) {
        *left -= take;
        // The end of a chunk is not the end of the body: its CRLF comes first, then the next size
        // line.
        if (*left == 0) m_phase = m_phase == Phase::kChunkData ? Phase::kChunkEnd : Phase::kDone;
    }
    return take;
}

bool HttpResponseParser::CountFraming(std::size_t n) {
    m_framingBytes += n;
    if (m_framingBytes <= kMaxFramingBytes) return true;
    Fail(Error::kTooLarge, "framing (headers, 1xx answers, chunk lines) over the limit");
    return false;
}

// Every failure ends here, and kFailed is final, as Feed and End leave it alone. Only the pointer
// why is kept, so it must be a string literal. Swapping with an empty string gives the storage
// back, which clear() need not do.
void HttpResponseParser::Fail(Error e, const char* why) {
    m_phase = Phase::kFailed;
    m_error = e;
    m_errorText = why;
    // A failed answer keeps nothing.
    std::string().swap(m_body);
    std::string().swap(m_line);
}

}  // namespace DuRezoviz
