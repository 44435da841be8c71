// braidhubctl's JSON reader and document reading under arbitrary answers: a
// document that parses is written out again and parses to the same tree,
// reading it as a list or info document and formatting the tables never
// fails hard, and no input nests deeper than the limit.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "../../tools/ctl/ctl_format.cpp"
#include "../../tools/ctl/ctl_json.cpp"

namespace {

void write_string(const std::string &s, std::string *out) {
    *out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += (char)c;
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof(b), "\\u%04x", c);
            *out += b;
        } else {
            *out += (char)c;
        }
    }
    *out += '"';
}

void write_value(const JSON_VALUE &v, std::string *out) {
    switch (v.kind) {
        case JSON_NULL:
            *out += "null";
            break;
        case JSON_BOOL:
            *out += v.flag ? "true" : "false";
            break;
        case JSON_NUMBER:
            *out += v.text;
            break;
        case JSON_STRING:
            write_string(v.text, out);
            break;
        case JSON_ARRAY:
            *out += '[';
            for (size_t i = 0; i < v.items.size(); i++) {
                if (i) *out += ',';
                write_value(v.items[i], out);
            }
            *out += ']';
            break;
        case JSON_OBJECT:
            *out += '{';
            for (size_t i = 0; i < v.members.size(); i++) {
                if (i) *out += ',';
                write_string(v.members[i].first, out);
                *out += ':';
                write_value(v.members[i].second, out);
            }
            *out += '}';
            break;
    }
}

bool same(const JSON_VALUE &a, const JSON_VALUE &b, int depth) {
    if (depth > JSON_MAX_DEPTH) abort();  // the reader let something nest too deeply
    if (a.kind != b.kind || a.flag != b.flag || a.text != b.text) return false;
    if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
    for (size_t i = 0; i < a.items.size(); i++)
        if (!same(a.items[i], b.items[i], depth + 1)) return false;
    for (size_t i = 0; i < a.members.size(); i++)
        if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second, depth + 1))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    JSON_VALUE v;
    std::string err;
    if (!Json_Parse((const char *)data, size, &v, &err)) {
        if (err.empty()) abort();  // a refusal always says why
        return 0;
    }
    std::string text;
    write_value(v, &text);
    JSON_VALUE again;
    if (!Json_Parse(text.data(), text.size(), &again, &err) || !same(v, again, 0)) abort();

    std::vector<CTL_CLIENT> clients;
    if (Ctl_Read_Clients(v, "fuzz", &clients, &err)) {
        std::string table = Ctl_Format_List(clients, true);
        if (table.empty()) abort();  // the heading at least
        for (const CTL_CLIENT &c : clients) Ctl_Format_Show(c);
    }
    std::string info;
    if (Ctl_Format_Info(v, &info) != (v.kind == JSON_OBJECT)) abort();
    return 0;
}
