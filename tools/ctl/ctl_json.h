// A small JSON reader for braidhubctl: the whole document into a tree of
// values.  Objects keep their members in document order; numbers are kept
// both as text (exact, for 64-bit identifiers) and as a double.
#pragma once

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

enum JSON_KIND { JSON_NULL, JSON_BOOL, JSON_NUMBER, JSON_STRING, JSON_ARRAY, JSON_OBJECT };

struct JSON_VALUE {
    JSON_KIND kind = JSON_NULL;
    bool flag = false;              // JSON_BOOL
    double number = 0;              // JSON_NUMBER
    std::string text;               // JSON_STRING: the decoded text; JSON_NUMBER: the number as written
    std::vector<JSON_VALUE> items;  // JSON_ARRAY
    std::vector<std::pair<std::string, JSON_VALUE>> members;  // JSON_OBJECT, in document order
};

#define JSON_MAX_DEPTH 64  // deeper nesting is refused, so a hostile answer cannot exhaust the stack

// Parses the len bytes at s as one JSON value, optionally surrounded by white
// space.  1 on success; 0 with a short reason and the byte offset in *err.
int Json_Parse(const char *s, size_t len, JSON_VALUE *out, std::string *err);

// The member called name of an object, or nullptr (also when v is no object).
const JSON_VALUE *Json_Member(const JSON_VALUE &v, const char *name);
// A number, or a string holding exactly one number, nan or inf (the status documents quote
// most of their values).  1 when *out was set.
int Json_Number(const JSON_VALUE *v, double *out);
// A string's text or a number's text; empty for anything else.
std::string Json_Text(const JSON_VALUE *v);
