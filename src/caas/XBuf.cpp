// Field buffers: the typed key/value bags of the CAAS_* interface.
// A buffer is used by one thread at a time (its creator, or the SDK thread while a
// notification handler runs); it carries no lock of its own.
#include <map>
#include <new>
#include <string>

#include "caas/caas.h"

struct CAAS_XBUF_S {
    enum Kind { Int, Ulong, Str };
    struct Field {
        Kind kind = Int;
        unsigned int number = 0;  // Int and Ulong, as 32-bit two's complement
        std::string text;
    };
    std::string name;
    std::map<unsigned int, Field> fields;
};

namespace {

const CAAS_XBUF_S::Field* find(CAAS_XBUF buf, unsigned int field) {
    if (!buf) return nullptr;
    auto it = buf->fields.find(field);
    return it == buf->fields.end() ? nullptr : &it->second;
}

int put(CAAS_XBUF buf, unsigned int field, CAAS_XBUF_S::Kind kind, unsigned int number, const char* text) {
    if (!buf) return CAAS_ERR_PARAM;
    try {
        CAAS_XBUF_S::Field& f = buf->fields[field];
        f.kind = kind;
        f.number = number;
        f.text = text ? text : "";
    } catch (const std::bad_alloc&) {
        return CAAS_ERR_PARAM;
    }
    return CAAS_OK;
}

}  // namespace

extern "C" {

CAAS_XBUF CAAS_XBufCreate(const char* name) {
    CAAS_XBUF buf = new (std::nothrow) CAAS_XBUF_S;
    if (buf && name) {
        try {
            buf->name = name;
        } catch (const std::bad_alloc&) {
        }
    }
    return buf;
}

void CAAS_XBufDelete(CAAS_XBUF buf) { delete buf; }

int CAAS_XBufAddFieldInt(CAAS_XBUF buf, unsigned int field, int value) {
    return put(buf, field, CAAS_XBUF_S::Int, static_cast<unsigned int>(value), nullptr);
}

int CAAS_XBufAddFieldUlong(CAAS_XBUF buf, unsigned int field, unsigned int value) {
    return put(buf, field, CAAS_XBUF_S::Ulong, value, nullptr);
}

int CAAS_XBufAddFieldStr(CAAS_XBUF buf, unsigned int field, const char* value) {
    return put(buf, field, CAAS_XBUF_S::Str, 0, value);
}

int CAAS_XBufGetFieldInt(CAAS_XBUF buf, unsigned int field, int defValue) {
    const CAAS_XBUF_S::Field* f = find(buf, field);
    if (!f || f->kind == CAAS_XBUF_S::Str) return defValue;
    return static_cast<int>(f->number);
}

unsigned int CAAS_XBufGetFieldUlong(CAAS_XBUF buf, unsigned int field, unsigned int defValue) {
    const CAAS_XBUF_S::Field* f = find(buf, field);
    if (!f || f->kind == CAAS_XBUF_S::Str) return defValue;
    return f->number;
}

const char* CAAS_XBufGetFieldStr(CAAS_XBUF buf, unsigned int field, const char* defValue) {
    const CAAS_XBUF_S::Field* f = find(buf, field);
    if (!f || f->kind != CAAS_XBUF_S::Str) return defValue;
    return f->text.c_str();
}

}  // extern "C"
