#include "config/DCConfig.h"

#include <tinyxml2.h>

#include <cstdio>

#include "framework/FilePath.h"

namespace DuRezoviz {

const char* const CDCConfig::kDefaultLoginUrl =
    "http://127.0.0.1/index.php?module=interface&controller=soft&action=getims";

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
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (magnitude < limit) {
            magnitude = magnitude * 10 + (*p - '0');
            if (magnitude > limit) magnitude = limit;
        }
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

namespace {

// The text of el when its first child node is a text node; null otherwise (absent
// element, empty element, or one that starts with a child element or comment).
const char* FirstText(const tinyxml2::XMLElement* el) {
    if (!el) return nullptr;
    const tinyxml2::XMLNode* first = el->FirstChild();
    if (!first) return nullptr;
    const tinyxml2::XMLText* text = first->ToText();
    return text ? text->Value() : nullptr;
}

void ReadInt(const tinyxml2::XMLElement* root, const char* key, int32_t& member) {
    if (const char* text = FirstText(root->FirstChildElement(key))) member = ConfigAtoi(text);
}

}  // namespace

bool CDCConfig::Load(const std::string& path) {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    // Opened here rather than by tinyxml2, whose own fopen takes an ANSI path on Windows.
    std::FILE* file = OpenFile(path, "rb");
    if (!file) return false;
    const tinyxml2::XMLError parsed = doc.LoadFile(file);
    std::fclose(file);
    if (parsed != tinyxml2::XML_SUCCESS) return false;

    m_businessDomains.clear();

    const tinyxml2::XMLElement* root = doc.FirstChildElement("root");
    if (!root) return true;

    if (const char* text = FirstText(root->FirstChildElement("LoginUrl"))) m_loginUrl = text;
    ReadInt(root, "NCLoginInterval", m_ncLoginInterval);
    ReadInt(root, "BusinessPort", m_businessPort);
    ReadInt(root, "NCHeartbeatInterval", m_ncHeartbeatInterval);
    ReadInt(root, "NCTcpConnectInterval", m_ncTcpConnectInterval);
    ReadInt(root, "RCSLoginInterval", m_rcsLoginInterval);

    if (const tinyxml2::XMLElement* domains = root->FirstChildElement("BusinessDomains")) {
        for (const tinyxml2::XMLElement* d = domains->FirstChildElement("Domain"); d;
             d = d->NextSiblingElement("Domain")) {
            if (const char* text = FirstText(d)) m_businessDomains.emplace_back(text);
        }
    }
    return true;
}

}  // namespace DuRezoviz
