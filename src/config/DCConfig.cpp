/*
 * Reads the XML settings file into the public members of the configuration object and records how
 * the read went. Load opens and parses the file, sorts failures into statuses, and touches the
 * settings only once parsing has succeeded. It first collects warnings about what will be ignored,
 * then looks up each key by name. Both steps use the same helper to decide whether an element has
 * usable text, so the warnings and the values taken agree.
 */
#include "config/DCConfig.h"

#include <tinyxml2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/FilePath.h"

namespace DuRezoviz {

const char* const CDCConfig::kDefaultLoginUrl =
    "http://127.0.0.1/index.php?module=interface&controller=soft&action=getims";

// These values stay in force for a key the file leaves out or gives without text. The domain list
// has no built-in entries and starts empty.
CDCConfig::CDCConfig()
    : m_loginUrl(kDefaultLoginUrl),
      m_ncLoginInterval(5),
      m_businessPort(11111),
      m_ncHeartbeatInterval(6),
      m_rcsLoginInterval(125),
      m_ncTcpConnectInterval(5) {}

int32_t ConfigAtoi(const char* text) {
    if (!text) return 0;
    const char* p = text;
    // The C locale's white space, as atoi skips it.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    // Accumulate the magnitude and stop growing once it is past the 32-bit range, so any
    // number of digits is safe.
    const int64_t limit = negative ? INT64_C(2147483648) : INT64_C(2147483647);
    // 64 bits leave room for one step past the limit. With "-9999999999", nine digits give
    // 999999999, the tenth gives 9999999999, which is cut to 2147483648; further digits are passed
    // over.
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (magnitude < limit) {
            magnitude = magnitude * 10 + (*p - '0');
            if (magnitude > limit) magnitude = limit;
        }
    }
    // Negated while still 64 bits wide, because 2147483648 does not fit in int32_t but -2147483648
    // does.
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

namespace {

// The text of el when its first child node is a text node; null otherwise (absent
// element, empty element, or one that starts with a child element or comment).
const char* FirstText(const tinyxml2::XMLElement* el) {
    // Null is accepted so that callers can pass the result of FirstChildElement directly.
    if (!el) return nullptr;
    const tinyxml2::XMLNode* first = el->FirstChild();
    if (!first) return nullptr;
    const tinyxml2::XMLText* text = first->ToText();
    return text ? text->Value() : nullptr;
}

// Must list the same keys that Load reads: one read there but absent here would take effect and
// still be reported as unknown.
const char* const kKeys[] = {"LoginUrl",           "NCLoginInterval",      "BusinessDomains", "BusinessPort",
                             "NCHeartbeatInterval", "NCTcpConnectInterval", "RCSLoginInterval"};

std::string KnownKeys() {
    std::string out;
    for (const char* k : kKeys) out += (out.empty() ? "" : ", ") + std::string(k);
    return out;
}

// What Load ignores under root, in document order.
void CollectWarnings(const tinyxml2::XMLElement* root, std::vector<std::string>& out) {
    std::vector<std::string> seen;
    for (const tinyxml2::XMLElement* el = root->FirstChildElement(); el; el = el->NextSiblingElement()) {
        const std::string name = el->Name();
        bool known = false;
        for (const char* k : kKeys) known = known || name == k;
        if (!known) {
            out.push_back("unknown element <" + name + "> under <root> (line " + std::to_string(el->GetLineNum()) +
                          "), ignored; the keys are " + KnownKeys());
            continue;
        }
        bool twice = false;
        for (const std::string& s : seen) twice = twice || s == name;
        // Load takes the first element of a name, so a repeat is ignored even when the first has
        // no text. The continue also spares the repeat a second warning about missing text.
        if (twice) {
            out.push_back("<" + name + "> given again (line " + std::to_string(el->GetLineNum()) +
                          "), ignored: the first one is used");
            continue;
        }
        seen.push_back(name);
        if (name == "BusinessDomains") {
            for (const tinyxml2::XMLElement* d = el->FirstChildElement(); d; d = d->NextSiblingElement()) {
                const std::string dn = d->Name();
                if (dn != "Domain")
                    out.push_back("unknown element <" + dn + "> under <BusinessDomains> (line " +
                                  std::to_string(d->GetLineNum()) + "), ignored; a domain is a <Domain>");
                else if (!FirstText(d))
                    out.push_back("<Domain> without text (line " + std::to_string(d->GetLineNum()) + "), skipped");
            }
        } else if (!FirstText(el)) {
            out.push_back("<" + name + "> without text (line " + std::to_string(el->GetLineNum()) +
                          "), the default is kept");
        }
    }
}

// Without text the member keeps its value, but text without a leading number, such as "abc", sets
// it to 0. No range is checked here beyond the 32-bit clamp.
void ReadInt(const tinyxml2::XMLElement* root, const char* key, int32_t& member) {
    if (const char* text = FirstText(root->FirstChildElement(key))) member = ConfigAtoi(text);
}

}  // namespace

bool CDCConfig::Load(const std::string& path) {
    // The first argument turns on entity decoding, so a URL written with &amp; in the file arrives
    // with a plain &. White space around a text is kept as part of it.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    // Opened here rather than by tinyxml2, whose own fopen takes an ANSI path on Windows.
    errno = 0;
    std::FILE* file = OpenFile(path, "rb");
    if (!file) {
        // Copied before the strings below are built, since that may change errno. Having been
        // zeroed first, it yields no reason text, rather than a stale one, if the open fails
        // without setting it.
        const int err = errno;
        m_loadStatus = err == ENOENT ? ConfigLoadStatus::Missing : ConfigLoadStatus::Unreadable;
        m_loadProblem = err == ENOENT ? std::string("the file does not exist")
                                      : std::string("the file cannot be opened") +
                                            (err ? std::string(": ") + std::strerror(err) : std::string());
        return false;
    }
    const tinyxml2::XMLError parsed = doc.LoadFile(file);
    // LoadFile leaves a FILE* it was given open, so it is closed here, ahead of every return
    // below.
    std::fclose(file);
    if (parsed == tinyxml2::XML_ERROR_EMPTY_DOCUMENT) {
        m_loadStatus = ConfigLoadStatus::Empty;
        m_loadProblem = "the file is empty (no XML element)";
        return false;
    }
    if (parsed == tinyxml2::XML_ERROR_FILE_READ_ERROR) {
        // fopen succeeds on a folder on Linux; reading it fails.
        m_loadStatus = ConfigLoadStatus::Unreadable;
        m_loadProblem = "the file cannot be read";
        return false;
    }
    if (parsed != tinyxml2::XML_SUCCESS) {
        m_loadStatus = ConfigLoadStatus::NotXml;
        m_loadProblem = std::string("not well-formed XML (line ") + std::to_string(doc.ErrorLineNum()) +
                        ": " + doc.ErrorName() + ")";
        return false;
    }

    // Reached only with a parsed document, so a failed load keeps the earlier domains and
    // warnings. The other settings are not reset: on a second Load, a key now absent keeps its
    // current value.
    m_businessDomains.clear();
    m_warnings.clear();

    const tinyxml2::XMLElement* root = doc.FirstChildElement("root");
    if (!root) {
        const tinyxml2::XMLElement* top = doc.FirstChildElement();
        // A file holding just a declaration or a comment parses without error yet has no element,
        // hence Empty here as well.
        m_loadStatus = top ? ConfigLoadStatus::NoRoot : ConfigLoadStatus::Empty;
        m_loadProblem = top ? std::string("the top-level element is <") + top->Name() + ">, not <root>"
                            : std::string("the file has no XML element");
        return true;
    }
    m_loadStatus = ConfigLoadStatus::Loaded;
    m_loadProblem.clear();
    CollectWarnings(root, m_warnings);

    // The text belongs to doc, which is destroyed when Load returns; the assignment copies it into
    // the member.
    if (const char* text = FirstText(root->FirstChildElement("LoginUrl"))) m_loginUrl = text;
    ReadInt(root, "NCLoginInterval", m_ncLoginInterval);
    ReadInt(root, "BusinessPort", m_businessPort);
    ReadInt(root, "NCHeartbeatInterval", m_ncHeartbeatInterval);
    ReadInt(root, "NCTcpConnectInterval", m_ncTcpConnectInterval);
    ReadInt(root, "RCSLoginInterval", m_rcsLoginInterval);

    // Domains are added in file order, repeats included, and those without text are skipped: "a",
    // an empty one and "b" give a list of two.
    if (const tinyxml2::XMLElement* domains = root->FirstChildElement("BusinessDomains")) {
        for (const tinyxml2::XMLElement* d = domains->FirstChildElement("Domain"); d;
             d = d->NextSiblingElement("Domain")) {
            if (const char* text = FirstText(d)) m_businessDomains.emplace_back(text);
        }
    }
    return true;
}

}  // namespace DuRezoviz
