#pragma once
// Typed reads of JSON members for the dial module. A value of another JSON type than the
// one asked for is treated as absent: it is never read as text.
#include <cstdint>
#include <string>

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

}  // namespace nginxcomm_json
