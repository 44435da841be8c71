// Recursive-descent JSON reader (RFC 8259): strict about structure, literals
// and escapes, bounded in depth.
#include "ctl_json.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Turns JSON text into a tree of JSON_VALUE and offers lookups on it. Json_Parse sets up one
// READER, whose pos the read_ functions move forward as they consume bytes; read_value picks the
// reader by the first character and calls itself for members and items. pos never passes len, and
// the first failure writes its reason through fail and travels up as 0. Json_Member, Json_Number
// and Json_Text then work on the finished tree, the last two accepting a null pointer so that a
// lookup can be passed straight in.
struct READER {
    const char *s;
    size_t len, pos;
    std::string *err;
};

// Returns 0 so that a caller can report and give up in one statement. The offset is where reading
// stopped, which may be just past the offending byte; a null err drops the text.
int fail(READER *r, const char *why) {
    if (r->err) {
        char b[96];
        snprintf(b, sizeof(b), "%s at byte %zu", why, r->pos);
        *r->err = b;
    }
    return 0;
}

void skip_blank(READER *r) {
    while (r->pos < r->len) {
        char c = r->s[r->pos];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        r->pos++;
    }
}

bool at(READER *r, char c) { return r->pos < r->len && r->s[r->pos] == c; }

int hex4(READER *r, unsigned *out) {
    // pos is at most len, so the unsigned subtraction cannot wrap.
    if (r->len - r->pos < 4) return fail(r, "short \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        char c = r->s[r->pos++];
        // Each digit shifts the earlier ones up by four bits: "20ac" gives 0x2, 0x20, 0x20A,
        // 0x20AC.
        v <<= 4;
        if (c >= '0' && c <= '9') {
            v |= (unsigned)(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v |= (unsigned)(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            v |= (unsigned)(c - 'A' + 10);
        } else {
            return fail(r, "bad \\u escape");
        }
    }
    *out = v;
    return 1;
}

// Expects a code point up to 0x10FFFF that is no surrogate, as read_string ensures. 0x20AC takes
// the three-byte branch and becomes E2 82 AC.
void put_utf8(std::string *o, unsigned cp) {
    if (cp < 0x80) {
        o->push_back((char)cp);
    } else if (cp < 0x800) {
        o->push_back((char)(0xC0 | (cp >> 6)));
        o->push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        o->push_back((char)(0xE0 | (cp >> 12)));
        o->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        o->push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        o->push_back((char)(0xF0 | (cp >> 18)));
        o->push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
        o->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        o->push_back((char)(0x80 | (cp & 0x3F)));
    }
}

// At the opening quote.
int read_string(READER *r, std::string *out) {
    r->pos++;
    out->clear();
    while (r->pos < r->len) {
        // Unsigned, because bytes from 0x80 up would be negative in a signed char and fail the
        // control byte test below. They are copied as they stand.
        unsigned char c = (unsigned char)r->s[r->pos++];
        if (c == '"') return 1;
        if (c < 0x20) return fail(r, "control byte in string");
        if (c != '\\') {
            out->push_back((char)c);
            continue;
        }
        // A backslash as the last byte leaves the loop and is reported as an unterminated string.
        if (r->pos >= r->len) break;
        char e = r->s[r->pos++];
        switch (e) {
            case '"':
            case '\\':
            case '/':
                out->push_back(e);
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u': {
                unsigned cp;
                if (!hex4(r, &cp)) return 0;
                if (cp >= 0xD800 && cp < 0xDC00) {  // high surrogate: its low half must follow
                    unsigned lo;
                    if (r->len - r->pos < 2 || r->s[r->pos] != '\\' || r->s[r->pos + 1] != 'u')
                        return fail(r, "lone surrogate");
                    r->pos += 2;
                    if (!hex4(r, &lo)) return 0;
                    if (lo < 0xDC00 || lo >= 0xE000) return fail(r, "lone surrogate");
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    return fail(r, "lone surrogate");
                }
                put_utf8(out, cp);
                break;
            }
            default:
                return fail(r, "bad escape");
        }
    }
    return fail(r, "unterminated string");
}

bool digit(READER *r) { return r->pos < r->len && r->s[r->pos] >= '0' && r->s[r->pos] <= '9'; }

// Checks the JSON grammar by hand first, since strtod alone would also take forms such as "nan" or
// hexadecimal.
int read_number(READER *r, JSON_VALUE *v) {
    size_t start = r->pos;
    if (at(r, '-')) r->pos++;
    // A leading zero stands alone: of "012" only the 0 is read, and the caller then refuses the 1
    // as an unexpected character after the value.
    if (at(r, '0')) {
        r->pos++;
    } else if (digit(r)) {
        while (digit(r)) r->pos++;
    } else {
        return fail(r, "bad number");
    }
    if (at(r, '.')) {
        r->pos++;
        if (!digit(r)) return fail(r, "bad fraction");
        while (digit(r)) r->pos++;
    }
    if (at(r, 'e') || at(r, 'E')) {
        r->pos++;
        if (at(r, '+') || at(r, '-')) r->pos++;
        if (!digit(r)) return fail(r, "bad exponent");
        while (digit(r)) r->pos++;
    }
    v->kind = JSON_NUMBER;
    // The copy gives strtod a terminated string; the input is bounded only by len.
    v->text.assign(r->s + start, r->pos - start);
    v->number = strtod(v->text.c_str(), nullptr);
    return 1;
}

int read_literal(READER *r, const char *word) {
    size_t n = strlen(word);
    // The length is compared first so that memcmp stays within the input.
    if (r->len - r->pos < n || memcmp(r->s + r->pos, word, n) != 0) return fail(r, "unexpected character");
    r->pos += n;
    return 1;
}

int read_value(READER *r, JSON_VALUE *v, int depth) {
    // The outermost value has depth 0, so depth 64 is still read and 65 is refused.
    if (depth > JSON_MAX_DEPTH) return fail(r, "nested too deeply");
    skip_blank(r);
    if (r->pos >= r->len) return fail(r, "unexpected end");
    char c = r->s[r->pos];
    if (c == '{') {
        v->kind = JSON_OBJECT;
        r->pos++;
        skip_blank(r);
        // The empty object is settled before the loop. After a comma the loop insists on another
        // name, so "{\"a\":1,}" is refused; arrays work the same way.
        if (at(r, '}')) {
            r->pos++;
            return 1;
        }
        for (;;) {
            skip_blank(r);
            if (!at(r, '"')) return fail(r, "member name expected");
            std::pair<std::string, JSON_VALUE> m;
            if (!read_string(r, &m.first)) return 0;
            skip_blank(r);
            if (!at(r, ':')) return fail(r, "':' expected");
            r->pos++;
            if (!read_value(r, &m.second, depth + 1)) return 0;
            // Repeated names are all kept; Json_Member later finds the first.
            v->members.push_back(std::move(m));
            skip_blank(r);
            if (at(r, ',')) {
                r->pos++;
                continue;
            }
            if (at(r, '}')) {
                r->pos++;
                return 1;
            }
            return fail(r, "',' or '}' expected");
        }
    }
    if (c == '[') {
        v->kind = JSON_ARRAY;
        r->pos++;
        skip_blank(r);
        if (at(r, ']')) {
            r->pos++;
            return 1;
        }
        for (;;) {
            // The item is created in place and filled through a pointer. That pointer stays valid
            // because the nested call grows only the item's own vectors, not this one.
            v->items.emplace_back();
            if (!read_value(r, &v->items.back(), depth + 1)) return 0;
            skip_blank(r);
            if (at(r, ',')) {
                r->pos++;
                continue;
            }
            if (at(r, ']')) {
                r->pos++;
                return 1;
            }
            return fail(r, "',' or ']' expected");
        }
    }
    if (c == '"') {
        v->kind = JSON_STRING;
        return read_string(r, &v->text);
    }
    if (c == 't' || c == 'f') {
        v->kind = JSON_BOOL;
        v->flag = c == 't';
        return read_literal(r, c == 't' ? "true" : "false");
    }
    if (c == 'n') {
        v->kind = JSON_NULL;
        return read_literal(r, "null");
    }
    // Anything else must be a number, so a stray character here is reported as "bad number".
    return read_number(r, v);
}

}  // namespace

int Json_Parse(const char *s, size_t len, JSON_VALUE *out, std::string *err) {
    // The result is reset before reading because read_value appends to members and items. After a
    // failure it may hold a partly built tree.
    READER r = {s, len, 0, err};
    *out = JSON_VALUE();
    if (!read_value(&r, out, 0)) return 0;
    skip_blank(&r);
    if (r.pos != r.len) return fail(&r, "text after the document");
    return 1;
}

const JSON_VALUE *Json_Member(const JSON_VALUE &v, const char *name) {
    if (v.kind != JSON_OBJECT) return nullptr;
    for (const auto &m : v.members)
        if (m.first == name) return &m.second;
    return nullptr;
}

int Json_Number(const JSON_VALUE *v, double *out) {
    if (!v) return 0;
    if (v->kind == JSON_NUMBER) {
        *out = v->number;
        return 1;
    }
    if (v->kind != JSON_STRING || v->text.empty()) return 0;
    // strtod, not the JSON number grammar: a quoted %f of a float may read
    // "nan" or "-inf", which a display should show rather than refuse.
    char *end = nullptr;
    double d = strtod(v->text.c_str(), &end);
    // The text must be used up to its end: "12.5" gives 12.5, "12ms" is refused and *out stays
    // untouched.
    if (end == v->text.c_str() || *end != 0) return 0;
    *out = d;
    return 1;
}

std::string Json_Text(const JSON_VALUE *v) {
    if (!v || (v->kind != JSON_STRING && v->kind != JSON_NUMBER)) return std::string();
    return v->text;
}
