#pragma once
// Typed reads of JSON members for the dial module. A value of another JSON type than the
// one asked for is treated as absent: it is never read as text.
#include <cstdint>
#include <string>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace nginxcomm_json {

template <class Value>
const Value* Member(const Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// True (and *out set) when `object` has a string member `name`.
template <class Value>
bool StringMember(const Value& object, const char* name, std::string* out) {
    const Value* v = Member(object, name);
    if (!v || !v->IsString()) return false;
    out->assign(v->GetString(), v->GetStringLength());
    return true;
}

// True (and *out set) when `object` has a member `name` that is a 32-bit integer.
template <class Value>
bool IntMember(const Value& object, const char* name, int32_t* out) {
    const Value* v = Member(object, name);
    if (!v || !v->IsInt()) return false;
    *out = v->GetInt();
    return true;
}

// Parses a peer's JSON text into doc (iteratively: nesting costs heap, not stack).
// Exactly one leading UTF-8 byte-order mark is allowed; a plain memory stream is used
// because the (text, length) parse drops a leading 0xEF, 0xBB, 0xBF byte by byte.
template <class Document>
void ParsePeerJson(Document& doc, const std::string& text) {
    const size_t bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    rapidjson::MemoryStream in(text.data() + bom, text.size() - bom);
    doc.template ParseStream<rapidjson::kParseIterativeFlag, rapidjson::UTF8<>>(in);
}

}  // namespace nginxcomm_json
