// Checks of configuration lines and the reporting of one load: each problem
// gets one line naming the key, the value as written and what the loader makes
// of it, since the loader itself keeps the old reading (atoi, atof, any word
// for a protocol) so that configurations behave as they always did.
#include "config/config_check.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "runtime/definitions.h"

// Checks configuration lines and passes each problem as text to a callback. Config_Line_Problems
// is the core: it looks the key up, picks the checks by the key's form and returns the count. A
// load uses it through Config_Report_Begin, then Config_Report_Line per line, then
// Config_Report_End, which gather text and start-only lines in static buffers. The first load must
// end before a reload does, because reloads are compared with what it stored. Config_Check instead
// reads the files itself, follows includes and prints each problem at once.
int (*Config_ECC_Key_Check)(const char *hex) = nullptr;

namespace {

// Passed through all the checkers of one line, so that their problems go to one callback and add
// up to one count.
struct PROBLEMS {
    CONFIG_PROBLEM_FN fn;
    void *ctx;
    int count;
};

// The attribute lets the compiler check the arguments from the third on against the format in the
// second. With a null fn the problem is still counted, so a caller can ask for the number alone.
__attribute__((format(printf, 2, 3))) void problem(PROBLEMS *p, const char *format, ...) {
    char text[1200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    p->count++;
    if (p->fn) p->fn(p->ctx, text);
}

bool empty(const char *s) { return s[0] == 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole decimal number (optional sign) that fits 32 bits.
bool whole_number(const char *s, long long *v) {
    const char *p = s;
    if (*p == '+' || *p == '-') p++;
    // A digit is required here because strtoll would skip leading blanks and would read a lone
    // sign as 0.
    if (!is_digit(*p)) return false;
    while (is_digit(*p)) p++;
    // Trailing text fails: "10ms" stops at 'm'.
    if (*p != 0) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long long x = strtoll(s, nullptr, 10);
    // 3000000000 fits strtoll's result but exceeds INT_MAX, so it is refused. On any failure *v
    // keeps its old value.
    if (errno != 0 || x < INT_MIN || x > INT_MAX) return false;
    if (v) *v = x;
    return true;
}

bool full_float(const char *s) {
    // On an empty word strtod leaves end at the terminator, which the last test would take for a
    // complete number.
    if (empty(s)) return false;
    char *end;
    strtod(s, &end);
    return *end == 0;
}

// inet_pton takes only the full four-part form. Short forms such as "10.1", which inet_addr
// accepts, are reported.
bool dotted_quad(const char *s) {
    struct in_addr a;
    return inet_pton(AF_INET, s, &a) == 1;
}

bool hex_digits(const char *s, size_t n) {
    size_t i = 0;
    for (; s[i]; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f') || (s[i] >= 'A' && s[i] <= 'F')))
            return false;
    // With n 0 any length except zero will do; otherwise the word must have exactly n digits.
    return i == n || (n == 0 && i > 0);
}

// form indexes what and unit, so it must be one of the first four values of CONFIG_FORM, and the
// arrays must keep the order of that enum.
void check_number(PROBLEMS *p, const char *key, CONFIG_FORM form, const char *v) {
    static const char *const what[] = {"a whole number", "a number", "a whole number of microseconds",
                                       "a whole number of seconds"};
    static const char *const unit[] = {"", "", " us", " s"};
    if (empty(v)) {
        problem(p, "%s: no value; read as 0", key);
        return;
    }
    // Floats take their own path because the reading shown in the message must come from atof;
    // atoi would show 1 for "1.5x".
    if (form == F_FLOAT) {
        if (!full_float(v)) problem(p, "%s takes %s: '%s' is read as %g", key, what[form], v, atof(v));
        return;
    }
    if (!whole_number(v, nullptr))
        problem(p, "%s takes %s without a unit: '%s' is read as %d%s", key, what[form], v, atoi(v), unit[form]);
}

// A port range as Parse_Values reads it: N or N:M, each 0 ... 65535, N <= M.
void check_ports(PROBLEMS *p, const char *key, const char *name, const char *what, const char *v) {
    if (empty(v)) return;
    char lo_text[40] = "", hi_text[40] = "";
    const char *colon = strchr(v, ':');
    size_t lo_len = colon ? (size_t)(colon - v) : strlen(v);
    // Both parts must fit their 40-byte buffers with a terminator, so longer ones are reported
    // before anything is copied.
    if (lo_len >= sizeof(lo_text) || (colon && strlen(colon + 1) >= sizeof(hi_text))) {
        problem(p, "%s %s: %s '%s' is not a port or port range", key, name, what, v);
        return;
    }
    // lo_text was zeroed when declared, so the copied part is already terminated.
    memcpy(lo_text, v, lo_len);
    if (colon) snprintf(hi_text, sizeof(hi_text), "%s", colon + 1);
    // hi stays -1 without a colon, which keeps a single port clear of the upper range test.
    long long lo, hi = -1;
    // whole_number accepts signs, so they are refused separately; "-1" or "+80" is not a port.
    // "5000:" fails too, as its second part is empty.
    if (!whole_number(lo_text, &lo) || lo_text[0] == '-' || lo_text[0] == '+' ||
        (colon && (!whole_number(hi_text, &hi) || hi_text[0] == '-' || hi_text[0] == '+'))) {
        problem(p, "%s %s: %s '%s' is not a port or a range N:M", key, name, what, v);
        return;
    }
    if (lo > 65535 || hi > 65535) {
        problem(p, "%s %s: %s '%s' is out of range 0..65535", key, name, what, v);
        return;
    }
    // For "5000:4000" both numbers pass the range test, and only this comparison reports the pair.
    if (colon && hi < lo) problem(p, "%s %s: %s '%s' ends below its start", key, name, what, v);
}

// "address[:port]" or "name[:port]" entries separated by commas.
void check_address_list(PROBLEMS *p, const char *key, const char *name, const char *v) {
    char list[CONFIG_LINE_MAX + 2];
    // A copy is split because strtok_r and the cut at the colon both write into the text, while
    // the caller's words are used again later.
    snprintf(list, sizeof(list), "%s", v);
    char *save = nullptr;
    // strtok_r skips empty entries, so "a,,b" yields two entries and a doubled comma is not
    // reported.
    for (char *e = strtok_r(list, ",", &save); e; e = strtok_r(nullptr, ",", &save)) {
        char *colon = strchr(e, ':');
        if (colon) {
            *colon = 0;
            long long port;
            if (!whole_number(colon + 1, &port) || port < 1 || port > 65535)
                problem(p, "%s %s: port '%s' of %s is out of range 1..65535", key, name, colon + 1, e);
        }
        // Fill_Addresses takes an entry for an address when it starts with a digit and for a host
        // name otherwise, so only the former has to be a dotted quad. The port has been cut off by
        // now.
        if (is_digit(e[0]) && !dotted_quad(e)) problem(p, "%s %s: '%s' is not an IPv4 address", key, name, e);
    }
}

// An empty word is a problem only when required is set; otherwise the value counts as left out.
void check_quad(PROBLEMS *p, const char *key, const char *name, const char *what, const char *v, bool required) {
    if (empty(v)) {
        if (required) problem(p, "%s %s: no %s", key, name, what);
        return;
    }
    if (!dotted_quad(v)) problem(p, "%s %s: %s '%s' is not an IPv4 address", key, name, what, v);
}

void check_device_name(PROBLEMS *p, const char *key, const char *name) {
    if (empty(name))
        problem(p, "%s: no device name", key);
    else if (strlen(name) > 15)
        problem(p, "%s %s: device name longer than 15 characters (the kernel's limit)", key, name);
}

// Comparison ignores case, as in Set_Link, and the fallbacks named in the messages are the ones
// Set_Link takes. An empty word selects the same defaults without a message.
void check_proto_priority(PROBLEMS *p, const char *key, const char *name, const char *proto, const char *prio) {
    if (!empty(proto) && strcasecmp(proto, "tcp") != 0 && strcasecmp(proto, "udp") != 0 &&
        strcasecmp(proto, "both") != 0)
        problem(p, "%s %s: protocol '%s' is not tcp, udp or both; both transports are used", key, name, proto);
    if (!empty(prio) && strcasecmp(prio, "preferred") != 0 && strcasecmp(prio, "backup") != 0 &&
        strcasecmp(prio, "normal") != 0)
        problem(p, "%s %s: priority '%s' is not preferred, backup or normal; normal is used", key, name, prio);
}

// The words of a link line by meaning; absent ones point at an empty word.
struct LINK_WORDS {
    const char *name, *if_addr, *if_mask, *local_addr, *gw_addr, *local_ports, *remote_addr, *remote_ports, *proto,
        *priority;
};

// The three link forms put their values at different positions, so the words are first sorted by
// meaning and then checked by one common sequence.
void check_link(PROBLEMS *p, const char *key, CONFIG_FORM form, const CONFIG_WORD *w) {
    static const char none[1] = "";
    // Values a form does not have stay at the empty word, which the checks below skip.
    LINK_WORDS l = {w[1], none, none, none, none, none, none, none, none, none};
    if (form == F_LINK_TUN) {
        // This form has no gateway, so local ports are word 5; link_tap has the gateway there and
        // everything after it moves up by one.
        l = {w[1], w[2], w[3], w[4], none, w[5], w[6], w[7], w[8], w[9]};
    } else if (form == F_LINK_TAP) {
        l = {w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10]};
    } else {
        // The device form goes straight from the name to the remote side; its interface and local
        // values stay empty.
        l.remote_addr = w[2];
        l.remote_ports = w[3];
        l.proto = w[4];
        l.priority = w[5];
    }
    check_device_name(p, key, l.name);
    check_quad(p, key, l.name, "if_addr", l.if_addr, false);
    check_quad(p, key, l.name, "if_mask", l.if_mask, false);
    check_quad(p, key, l.name, "local_addr", l.local_addr, false);
    check_quad(p, key, l.name, "gw_addr", l.gw_addr, false);
    check_ports(p, key, l.name, "local ports", l.local_ports);
    check_address_list(p, key, l.name, l.remote_addr);
    check_ports(p, key, l.name, "remote ports", l.remote_ports);
    check_proto_priority(p, key, l.name, l.proto, l.priority);
    // Traffic to an address of the device itself is delivered to the local
    // stack, never into the device, so the link would never see a packet.
    if (!empty(l.if_addr) && strcmp(l.if_addr, l.local_addr) == 0 && strcmp(l.if_addr, "0.0.0.0") != 0)
        problem(p,
                "%s %s: local_addr %s is the device's own address, so the kernel keeps that traffic and the "
                "uplink receives nothing; use another address of the device's subnet",
                key, l.name, l.local_addr);
}

// Both words are needed here: an empty address fails dotted_quad and an empty port fails
// whole_number, so each is reported.
void check_endpoint(PROBLEMS *p, const char *key, const CONFIG_WORD *w) {
    if (!dotted_quad(w[1])) problem(p, "%s: '%s' is not an IPv4 address", key, w[1]);
    long long port;
    if (!whole_number(w[2], &port))
        problem(p, "%s: port '%s' is not a number; the listener stays off", key, w[2]);
    else if (port < 1 || port > 65535)
        problem(p, "%s: port %s is out of range 1..65535; the listener stays off", key, w[2]);
}

}  // namespace

// w must hold CONFIG_WORDS entries with the unused ones empty, since the checks read fixed
// positions without knowing how many words the line had.
int Config_Line_Problems(const CONFIG_WORD *w, int report_unknown, CONFIG_PROBLEM_FN fn, void *ctx) {
    PROBLEMS p = {fn, ctx, 0};
    const char *key = w[0];
    const CONFIG_KEY_INFO *k = Config_Key_Info(key);
    if (k == nullptr) {
        // An unknown key has no form, so none of its values can be checked.
        if (report_unknown) problem(&p, "%s: unknown key", key);
        return p.count;
    }
    key = k->key;  // the table's spelling in messages
    switch (k->form) {
        case F_INT:
        case F_FLOAT:
        case F_US:
        case F_S_US:
            check_number(&p, key, k->form, w[1]);
            break;
        case F_LINK_TUN:
        case F_LINK_TAP:
        case F_LINK_DEV:
            check_link(&p, key, k->form, w);
            break;
        case F_DEVICE:
            check_device_name(&p, key, w[1]);
            check_quad(&p, key, w[1], "address", w[2], false);
            check_quad(&p, key, w[1], "mask", w[3], false);
            break;
        case F_ENDPOINT:
            check_endpoint(&p, key, w);
            break;
        case F_HEX64:
            // Sixteen hex digits are 64 bits, the most this form holds. Length 0 lets hex_digits
            // accept any count but an empty word.
            if (!hex_digits(w[1], 0) || strlen(w[1]) > 16) problem(&p, "%s: '%s' is not 1 to 16 hex digits", key, w[1]);
            break;
        case F_ECC_KEY:
            // A secp160r1 coordinate is 160 bits or 40 hex digits, so X and Y make 80. The curve
            // check runs only once the digits are right, and only if a function has been set.
            if (!hex_digits(w[1], 80))
                problem(&p, "%s: bad key: need 80 hex digits (X then Y), got %zu characters", key, strlen(w[1]));
            else if (Config_ECC_Key_Check && !Config_ECC_Key_Check(w[1]))
                problem(&p, "%s: bad key: not a point on secp160r1", key);
            break;
        case F_SERVERS:
            // The list ends at the first empty word, or after the tenth value when the line is
            // full.
            for (int i = 1; i < CONFIG_WORDS && w[i][0]; i++) check_address_list(&p, key, "server", w[i]);
            break;
        case F_LINK_SERVERS:
            if (empty(w[1])) problem(&p, "%s: no link named", key);
            check_address_list(&p, key, w[1], w[2]);
            break;
        case F_LINK_INT:
            if (empty(w[1])) problem(&p, "%s: no link named", key);
            // The form passed is F_INT, not the key's own, because check_number's tables cover
            // only the first four forms.
            check_number(&p, key, F_INT, w[2]);
            break;
        case F_LINK_DNS:
            if (empty(w[1])) problem(&p, "%s: no link named", key);
            // The first name server must be there; the second may be left out, and Set_Link_DNS
            // then uses the first for both.
            check_quad(&p, key, w[1], "name server", w[2], true);
            check_quad(&p, key, w[1], "second name server", w[3], false);
            break;
        case F_ADDRS:
            for (int i = 1; i < CONFIG_WORDS && w[i][0]; i++) check_quad(&p, key, "", "address", w[i], false);
            break;
        case F_PATH:
        case F_NONE:
        case F_WORDS:
            break;
    }
    return p.count;
}

// ---------------------------------------------------------------------------
// Reporting during a load

namespace {

#define REPORT_TEXT_MAX 16384
#define START_LINES_MAX 128

// One start-only line of a load, kept so that a reload can be compared with the first load.
struct START_LINE {
    const char *key;  // table spelling
    char values[CONFIG_LINE_MAX + 2];
};

// len is the length of the text in problems without its terminator and stays below
// REPORT_TEXT_MAX, so there is room for at least the terminator.
struct LOAD_REPORT {
    char problems[REPORT_TEXT_MAX];
    int len;
    START_LINE start[START_LINES_MAX];
    int n_start;
};

// Main thread only: the loader runs there, at start-up and on reloads.
LOAD_REPORT current, first_load;
// The report of the last load that printed or compared equal; a reload with the same text stays
// silent.
char last_problems[REPORT_TEXT_MAX] = "";
// The key names last found changed, which keeps repeated reloads from repeating the same message.
char last_start_change[2000] = "";
// Where the line being checked stands, set by Config_Report_Line before its checks because
// add_problem gets only the text. The pointer is kept, not the name's characters.
const char *report_file = "";
int report_line = 0;

void add_problem(void *, const char *text) {
    int room = REPORT_TEXT_MAX - current.len;
    int n = snprintf(current.problems + current.len, room, "braidhub: %s:%d: %s\n", report_file, report_line, text);
    // snprintf returns the length it wanted, not what it wrote. With 10 bytes of room and a
    // 50-character line, 9 characters were stored and len grows by 9; later calls then add
    // nothing.
    if (n > 0) current.len += n < room ? n : room - 1;
}

// The values of key in load r, in file order, joined by '\n'.
void values_of(const LOAD_REPORT &r, const char *key, char *out, size_t size) {
    size_t len = 0;
    out[0] = 0;
    for (int i = 0; i < r.n_start; i++) {
        // Comparing pointers is enough because each stored key is the key table's own string, not
        // the word from the file.
        if (r.start[i].key != key) continue;
        int n = snprintf(out + len, size - len, "%s\n", r.start[i].values);
        if (n < 0 || (size_t)n >= size - len) return;
        len += (size_t)n;
    }
}

// Compares pointers like values_of, so keys must come from the key table.
bool listed(const char *keys[], int n, const char *key) {
    for (int i = 0; i < n; i++)
        if (keys[i] == key) return true;
    return false;
}

}  // namespace

// Only the current load is emptied. The first load's lines and the last printed texts must
// survive, as Config_Report_End compares with them.
void Config_Report_Begin() {
    current.len = 0;
    current.problems[0] = 0;
    current.n_start = 0;
}

void Config_Report_Line(const char *fname, int line_no, const CONFIG_WORD *w) {
    report_file = fname;
    report_line = line_no;
    Config_Line_Problems(w, 0, add_problem, nullptr);
    const CONFIG_KEY_INFO *k = Config_Key_Info(w[0]);
    // Lines beyond START_LINES_MAX are not recorded, which keeps the array in bounds.
    if (k == nullptr || !k->start_only || current.n_start >= START_LINES_MAX) return;
    START_LINE &s = current.start[current.n_start++];
    s.key = k->key;
    size_t len = 0;
    s.values[0] = 0;
    // Words are joined by single spaces, so changing only the spacing of a line does not count as
    // a change.
    for (int i = 1; i < CONFIG_WORDS && w[i][0]; i++) {
        int n = snprintf(s.values + len, sizeof(s.values) - len, "%s%s", i > 1 ? " " : "", w[i]);
        if (n < 0 || (size_t)n >= sizeof(s.values) - len) break;
        len += (size_t)n;
    }
}

void Config_Report_End(int first) {
    if (first || strcmp(current.problems, last_problems) != 0) {
        fputs(current.problems, stderr);
        // The extra byte copies the terminator, which strcmp needs on the next load.
        memcpy(last_problems, current.problems, (size_t)current.len + 1);
    }
    if (first) {
        // Only the filled entries are copied, and n_start marks where they end.
        memcpy(first_load.start, current.start, sizeof(START_LINE) * (size_t)current.n_start);
        first_load.n_start = current.n_start;
        last_start_change[0] = 0;
        fflush(stderr);
        return;
    }
    // Start-only keys whose lines differ from the first load's, in the order met.
    const char *changed[2 * START_LINES_MAX];
    int n_changed = 0;
    // Both loads are walked: a key added since the first load is found only in current, a removed
    // one only in first_load.
    const LOAD_REPORT *loads[2] = {&current, &first_load};
    // Static because two buffers of this size would take 32 KB of stack; this fits the main-thread
    // rule above.
    static char a[REPORT_TEXT_MAX], b[REPORT_TEXT_MAX];
    for (const LOAD_REPORT *r : loads)
        for (int i = 0; i < r->n_start; i++) {
            const char *key = r->start[i].key;
            if (listed(changed, n_changed, key)) continue;
            values_of(current, key, a, sizeof(a));
            values_of(first_load, key, b, sizeof(b));
            // For a removed key a is empty and b holds its old lines, so the two differ.
            if (strcmp(a, b) != 0) changed[n_changed++] = key;
        }
    char msg[sizeof(last_start_change)];
    size_t len = 0;
    msg[0] = 0;
    for (int i = 0; i < n_changed; i++) {
        int n = snprintf(msg + len, sizeof(msg) - len, "%s%s", i ? ", " : "", changed[i]);
        if (n < 0 || (size_t)n >= sizeof(msg) - len) break;
        len += (size_t)n;
    }
    // The list of names is compared, not the values: a second change to an already listed key
    // prints nothing new.
    if (strcmp(msg, last_start_change) != 0) {
        // When the file is back at its first state the list is empty. Nothing is printed, but the
        // stored list is cleared so that a later change is reported again.
        if (n_changed)
            fprintf(stderr, "braidhub: reload: start-only keys changed and not applied until a restart: %s\n", msg);
        snprintf(last_start_change, sizeof(last_start_change), "%s", msg);
    }
    fflush(stderr);
}

// ---------------------------------------------------------------------------
// braidhub --check

namespace {

// State of one check across all nested files. links counts over the whole walk, since the limit
// applies to the configuration and not to a single file.
struct CHECK_WALK {
    FILE *out;
    CONFIG_CHECK_RESULT *res;
    const char *file;
    int line;
    int links;
};

void print_problem(void *ctx, const char *text) {
    CHECK_WALK *c = (CHECK_WALK *)ctx;
    fprintf(c->out, "%s:%d: %s\n", c->file, c->line, text);
    // Problems are counted here, which is why walk ignores what Config_Line_Problems returns.
    c->res->problems++;
}

void add_name(CONFIG_CHECK_RESULT *res, const char *name) {
    // Names beyond the twelve slots and empty names are dropped; duplicates are kept.
    if (name[0] == 0 || res->n_names >= 12) return;
    char *dst = res->names[res->n_names++];
    size_t n = strnlen(name, sizeof(res->names[0]) - 1);  // the loader cuts link names to 49 characters
    memcpy(dst, name, n);
    dst[n] = 0;
}

// A file the daemon will write into: its directory must exist and be writable.
void check_writable_prefix(CHECK_WALK *c, const char *key, const char *path) {
    char dir[1000];
    // dirname by hand on a copy: "logs/day" gives "logs", "day" gives "." and "/day" gives "/".
    snprintf(dir, sizeof(dir), "%s", path);
    char *slash = strrchr(dir, '/');
    if (slash == nullptr)
        snprintf(dir, sizeof(dir), ".");
    else if (slash == dir)
        dir[1] = 0;
    else
        *slash = 0;
    // Fails for a missing directory as well as for one without write permission; errno tells which
    // in the message.
    if (access(dir, W_OK) != 0) {
        fprintf(c->out, "%s:%d: %s: cannot write into %s: %s\n", c->file, c->line, key, dir, strerror(errno));
        c->res->problems++;
    }
}

// Calls itself for include lines. Each level has its own line and word buffers, so the name passed
// down as w[1] stays valid until the nested walk returns.
void walk(CHECK_WALK *c, const char *fname, int depth) {
    FILE *f = fopen(fname, "r");
    if (f == nullptr) {
        fprintf(c->out, "%s: cannot read: %s\n", fname, strerror(errno));
        c->res->problems++;
        return;
    }
    char line[CONFIG_LINE_MAX + 2];
    CONFIG_WORD w[CONFIG_WORDS];
    int line_no = 0;
    // fgets stores at most CONFIG_LINE_MAX characters here, and a longer line goes on in the next
    // round, where line_no counts it again.
    while (fgets(line, CONFIG_LINE_MAX + 1, f) != nullptr) {
        line_no++;
        // Split as the loader splits: at bytes <= 32, at most CONFIG_WORDS words.
        for (int i = 0; i < CONFIG_WORDS; i++) w[i][0] = 0;
        // Unsigned, so that bytes from 128 up, as in UTF-8 names, count as word characters and not
        // as negative values below 32.
        const unsigned char *p = (const unsigned char *)line;
        for (int i = 0; i < CONFIG_WORDS; i++) {
            while (*p != 0 && *p <= 32) p++;
            if (*p == 0) break;
            int n = 0;
            while (*p > 32) w[i][n++] = (char)*p++;
            w[i][n] = 0;
        }
        if (w[0][0] == 0 || w[0][0] == '#') continue;
        // Set before the checks because print_problem takes the position from c.
        c->file = fname;
        c->line = line_no;
        Config_Line_Problems(w, 1, print_problem, c);
        const CONFIG_KEY_INFO *k = Config_Key_Info(w[0]);
        if (k == nullptr) continue;
        const char *key = k->key;
        if (k->form == F_LINK_TUN || k->form == F_LINK_TAP || k->form == F_LINK_DEV) {
            // Testing for equality reports the excess once, at the first link too many, rather
            // than at each further one.
            if (++c->links == MAX_LINKS + 1) print_problem(c, "more than 8 link lines; start-up stops here");
            add_name(c->res, w[1]);
        } else if (k->form == F_DEVICE) {
            add_name(c->res, w[1]);
        } else if (strcmp(key, "include") == 0) {
            char text[1200];
            // The depth limit is also what ends a file that includes itself.
            if (depth + 1 > MAX_INCLUDE_REC) {
                // Not followed, but the walk goes on, so problems in the rest of this file are
                // still found.
                print_problem(c, "include: nested deeper than 10 levels; skipped");
            } else if (access(w[1], R_OK) != 0) {
                snprintf(text, sizeof(text), "include: cannot read %s: %s", w[1], strerror(errno));
                print_problem(c, text);
            } else {
                walk(c, w[1], depth + 1);
            }
            // The nested walk left c->file pointing at w[1], which the next line read here will
            // overwrite.
            c->file = fname;
        } else if (strcmp(key, "USERS") == 0) {
            // When the key appears more than once, the last one read is the one kept.
            snprintf(c->res->users_file, sizeof(c->res->users_file), "%s", w[1]);
        } else if (strcmp(key, "IP_RULES_FNAME") == 0) {
            snprintf(c->res->rules_file, sizeof(c->res->rules_file), "%s", w[1]);
        } else if (strcmp(key, "LOG_NAME") == 0 && w[1][0]) {
            check_writable_prefix(c, key, w[1]);
        }
    }
    fclose(f);
}

}  // namespace

void Config_Check(const char *fname, FILE *out, CONFIG_CHECK_RESULT *res) {
    // Clearing also makes the file names empty strings and n_names 0, which add_name relies on.
    memset(res, 0, sizeof(*res));
    CHECK_WALK c = {out, res, fname, 0, 0};
    walk(&c, fname, 0);
}
