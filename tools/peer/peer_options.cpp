// Command-line parsing of braidpeer.
#include "peer_options.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "bonding/raid_adapt.h"

void Peer_Usage(FILE *out) {
    // The text is itself the printf format and no arguments follow it, so a literal percent sign
    // has to be doubled, as in "0.5 %%"; a single one would make fprintf read an argument that
    // isn't there.
    fprintf(out,
            "usage: braidpeer [options]\n"
            "  --id HEX              client identifier (64-bit, hexadecimal)\n"
            "  --tun NAME            inner TUN device carrying the client's own packets (default cin0)\n"
            "  --addr A.B.C.D        client tunnel address, sent in pings\n"
            "  --link SPEC           one link (up to 8, in order: link 0, 1, ...):\n"
            "                        dev=NAME,src=ADDR,dst=ADDR[,port=N][,sport=N][,proto=udp|tcp|both]\n"
            "                        [,prio=normal|preferred|backup][,weight=N]\n"
            "  --impair SPEC         link=K[,dir=up|down|both][,loss=PCT][,delay=MS][,jitter=MS]\n"
            "  --version HEX         protocol version requested (default 0x00010027)\n"
            "  --key FILE            device private key (PEM, secp160r1); default the demo key\n"
            "  --user-key TEXT       key from the server's users file\n"
            "  --dup-small N         send packets shorter than N bytes on two links\n"
            "  --equalize            hold bulk data sent on a faster link by half the difference of its\n"
            "                        least round trip to the slowest link's, so that it arrives with the\n"
            "                        data sent at the same time on that link (the default;\n"
            "                        --no-equalize: send at once, SYNs and short segments on the fastest link)\n"
            "  --no-parity           no parity blocks\n"
            "  --parity every|adaptive  a parity block after every 15 sequenced packets (default), or\n"
            "                        only while the server reports loss on a link (0.5 %% of what the\n"
            "                        link carries), for 10 s after, and for a transfer's first 2 s\n"
            "  --protect             with parity on, a link with random loss sends the packets of large\n"
            "                        flows twice while another link is clean (--no-protect, the\n"
            "                        default: once)\n"
            "  --no-offload          inner TUN without the kernel's segmentation offloads\n"
            "  --no-link-offload     link TUNs without the virtio-net header: one tunnel packet per\n"
            "                        write (by default consecutive TCP tunnel packets of a link leave\n"
            "                        as one large segment, which the kernel splits)\n"
            "  --ctl PATH            control socket: braidpeer ctl PATH 'down K' | 'up K' | 'port K P' | stats\n"
            "  --stats FILE          JSON counters on SIGUSR1 and at exit (default stdout)\n"
            "  --ping-interval MS    ping period per connection (default 1000)\n"
            "  --link-timeout MS     no echo for this long: the connection carries no data (default 3000)\n"
            "  --hostile RATE        send RATE malformed tunnel packets per second on link 0\n"
            "  --hostile-only        never answer an echo; only pings and malformed packets\n"
            "  --duration S          exit after S seconds\n"
            "  --trace FILE          trace of the downstream reordering buffer\n"
            "  -v                    log handshake events to stderr\n");
}

// Takes a full dotted quad only: inet_pton refuses short forms such as "10.1" as well as host
// names. The result stays in network byte order, and *out is untouched when 0 is returned.
static int parse_addr(const char *s, uint32_t *out) {
    struct in_addr a;
    if (inet_pton(AF_INET, s, &a) != 1) return 0;
    *out = a.s_addr;
    return 1;
}

// Both bounds are inclusive, and callers have to keep them within int because of the final cast.
// On failure *out keeps its former value, so a default stored beforehand survives.
static int parse_int(const char *s, long lo, long hi, int *out) {
    char *end = nullptr;
    // Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8.
    long v = strtol(s, &end, 0);
    // end == s catches text without any digits, and *end catches trailing characters such as
    // "10ms". A number too large for long comes back clamped to LONG_MAX or LONG_MIN, which the
    // range test then refuses.
    if (end == s || *end || v < lo || v > hi) return 0;
    *out = (int)v;
    return 1;
}

static int parse_float(const char *s, float lo, float hi, float *out) {
    char *end = nullptr;
    double v = strtod(s, &end);
    // The whole word must be consumed, so "5" passes and "5%" does not. The range is tested on the
    // double, before it is narrowed to float.
    if (end == s || *end || v < lo || v > hi) return 0;
    *out = (float)v;
    return 1;
}

// Splits "a=b,c=d" in place; calls fn(key, value) per pair, stops at the first 0.
template <typename F>
static int each_pair(const char *spec, F fn) {
    // strtok_r and the zero written over '=' change the text, so the work is done on a copy. The
    // caller's string stays whole for error messages and for a second look. The key and value
    // given to fn point into this buffer and die with it, so fn must copy what it wants to keep.
    char buf[512];
    if (strlen(spec) >= sizeof(buf)) return 0;
    strcpy(buf, spec);
    char *save = nullptr;
    // strtok_r skips empty fields: "a=1,,b=2" yields two pairs, and a spec without any field
    // yields none and still returns 1. Callers therefore check for their required keys themselves.
    for (char *tok = strtok_r(buf, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        // The pair is cut at the first '=', so a value may contain further ones: "a=b=c" gives key
        // "a" and value "b=c".
        char *eq = strchr(tok, '=');
        if (!eq) return 0;
        *eq = 0;
        if (!fn(tok, eq + 1)) return 0;
    }
    return 1;
}

// Returns 1 only for a complete link. *l is cleared first and filled as the pairs are read, so
// after a 0 it may be half written and must not be used.
int Peer_Parse_Link(const char *spec, PEER_LINK_CFG *l) {
    memset(l, 0, sizeof(*l));
    // Defaults go in before the pairs are read, so that a key in the spec overrides them. src_port
    // stays 0, which Peer_Parse_Options takes as "not given" and replaces.
    l->dst_port = 5000;
    l->use_udp = l->use_tcp = 1;
    l->weight = 1;
    // Each branch returns int, as the lambda's return type is deduced from all of them; a bool
    // among them would not compile. A 0 ends each_pair and refuses the whole spec. A repeated key
    // is not an error: the last one wins.
    int ok = each_pair(spec, [&](const char *k, const char *v) {
        if (!strcmp(k, "dev")) {
            // A name of exactly PEER_NAME_LEN characters is refused too, since the terminating
            // zero needs a place in dev.
            if (!*v || strlen(v) >= PEER_NAME_LEN) return 0;
            strcpy(l->dev, v);
            return 1;
        }
        if (!strcmp(k, "src")) return parse_addr(v, &l->src_addr);
        if (!strcmp(k, "dst")) return parse_addr(v, &l->dst_addr);
        if (!strcmp(k, "port")) return parse_int(v, 1, 65535, &l->dst_port);
        if (!strcmp(k, "sport")) return parse_int(v, 1, 65535, &l->src_port);
        if (!strcmp(k, "weight")) return parse_int(v, 1, 1000, &l->weight);
        if (!strcmp(k, "proto")) {
            if (!strcasecmp(v, "udp")) {
                // Each case sets both flags, so a later proto fully replaces an earlier one and at
                // least one of the two is always on.
                l->use_udp = 1, l->use_tcp = 0;
            } else if (!strcasecmp(v, "tcp")) {
                l->use_udp = 0, l->use_tcp = 1;
            } else if (!strcasecmp(v, "both")) {
                l->use_udp = l->use_tcp = 1;
            } else {
                return 0;
            }
            return 1;
        }
        if (!strcmp(k, "prio")) {
            if (!strcasecmp(v, "normal")) {
                l->priority = 0;
            } else if (!strcasecmp(v, "preferred")) {
                l->priority = 1;
            } else if (!strcasecmp(v, "backup")) {
                l->priority = 2;
            } else {
                return 0;
            }
            return 1;
        }
        return 0;
    });
    if (!ok) return 0;
    return l->dev[0] && l->src_addr && l->dst_addr;
}

// Gathers the values in locals and writes to opt only once the whole spec has been accepted, so a
// refused spec changes nothing.
int Peer_Parse_Impair(const char *spec, PEER_OPTIONS *opt) {
    // link starts at -1 because 0 is a valid index; that is how a spec without link= is noticed.
    // dir_mask has bit 1 for up and bit 2 for down, so 3, the default, means both.
    int link = -1, dir_mask = 3;
    PEER_IMPAIR_CFG c = {0, 0, 0};
    int ok = each_pair(spec, [&](const char *k, const char *v) {
        // The bound is the size of the links array, which keeps the writes below inside it.
        // Whether that link was declared is for the caller to check.
        if (!strcmp(k, "link")) return parse_int(v, 0, MAX_LINKS - 1, &link);
        if (!strcmp(k, "dir")) {
            if (!strcmp(v, "up")) {
                dir_mask = 1;
            } else if (!strcmp(v, "down")) {
                dir_mask = 2;
            } else if (!strcmp(v, "both")) {
                dir_mask = 3;
            } else {
                return 0;
            }
            return 1;
        }
        if (!strcmp(k, "loss")) return parse_float(v, 0, 100, &c.loss_pct);
        int ms = 0;
        if (!strcmp(k, "delay")) {
            if (!parse_int(v, 0, 10000, &ms)) return 0;
            // Milliseconds become microseconds; the largest value, 10000 ms, gives 10,000,000 and
            // fits 32 bits easily.
            c.delay_us = (uint32_t)ms * 1000;
            return 1;
        }
        if (!strcmp(k, "jitter")) {
            if (!parse_int(v, 0, 10000, &ms)) return 0;
            c.jitter_us = (uint32_t)ms * 1000;
            return 1;
        }
        return 0;
    });
    if (!ok || link < 0) return 0;
    // The whole setting is replaced, not merged: "link=0,loss=5" followed by "link=0,delay=20"
    // leaves link 0 with the delay and no loss. Different values for the two directions take two
    // specs, one with dir=up and one with dir=down.
    if (dir_mask & 1) opt->links[link].impair[PEER_DIR_UP] = c;
    if (dir_mask & 2) opt->links[link].impair[PEER_DIR_DOWN] = c;
    return 1;
}

// Returns 1 when opt is ready for use. A 0 means either an error, already reported on stderr, or a
// request for help, which prints nothing and sets opt->help; the caller tells them apart by that
// field.
int Peer_Parse_Options(int argc, char **argv, PEER_OPTIONS *opt) {
    memset(opt, 0, sizeof(*opt));
    strcpy(opt->inner_dev, "cin0");
    opt->version = PROTOCOL_VERSION_CURR;
    opt->parity = 1;
    // Off unless asked for: an overrun link whose queue stays short reads as
    // random loss, and doubling it then halves that link for 10 s of traffic.
    opt->no_protect = 1;
    // On: a flow spread over links of unequal delay meets the slowest link's
    // round trip on all of them, and a sender that took its least round trip
    // from a packet that went alone on a faster link (a SYN, a short request)
    // sizes its window too small for that (BBR: a 10 ms handshake against
    // 35 ms of data kept one flow at 14 % of the links).  With about equal
    // delays next to nothing is held.
    opt->equalize = 1;
    opt->ping_interval_us = 1000000;
    opt->link_timeout_us = 3000000;
    // Impairments may name links declared later on the line: collect them first.
    const char *impairs[64];
    // Only the argv pointers are kept, not copies, so the strings must last until the loop after
    // the parsing has used them.
    int n_impairs = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // An option that lacks its value (the last word of the line) is read
        // with an empty one and then refused as such, so that an unknown
        // option there is still named as unknown.
        const int missing = i + 1 >= argc;
        const char *v = missing ? "" : argv[i + 1];
        int ok = 1, ms = 0;
        // Options without a value are handled in this first chain and continue before the i++
        // below; one placed in the second chain would swallow the next word. Among opposing
        // switches, such as --protect and --no-protect, the last on the line wins.
        if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            opt->help = 1;
            return 0;
        } else if (!strcmp(a, "-v")) {
            opt->verbose = 1;
            continue;
        } else if (!strcmp(a, "--no-parity")) {
            opt->parity = 0;
            continue;
        } else if (!strcmp(a, "--no-protect")) {
            opt->no_protect = 1;
            continue;
        } else if (!strcmp(a, "--protect")) {
            opt->no_protect = 0;
            continue;
        } else if (!strcmp(a, "--equalize")) {
            opt->equalize = 1;
            continue;
        } else if (!strcmp(a, "--no-equalize")) {
            opt->equalize = 0;
            continue;
        } else if (!strcmp(a, "--no-offload")) {
            opt->no_offload = 1;
            continue;
        } else if (!strcmp(a, "--no-link-offload")) {
            opt->no_link_offload = 1;
            continue;
        } else if (!strcmp(a, "--hostile-only")) {
            opt->hostile_only = 1;
            continue;
        }
        // From here on the next word is taken as the value, even if it looks like an option: "--id
        // -v" fails with "-v" as a bad identifier.
        i++;
        if (!strcmp(a, "--id")) {
            char *end = nullptr;
            opt->client_id = strtoull(v, &end, 16);
            // Zero is refused because the check after the loop uses it to recognise that no --id
            // was given.
            ok = end != v && !*end && opt->client_id != 0;
        } else if (!strcmp(a, "--tun")) {
            ok = *v && strlen(v) < PEER_NAME_LEN;
            if (ok) strcpy(opt->inner_dev, v);
        } else if (!strcmp(a, "--addr")) {
            ok = parse_addr(v, &opt->tunnel_addr);
        } else if (!strcmp(a, "--link")) {
            // The count is tested first, so a link too many never reaches an array slot. n_links
            // grows only after a successful parse, which makes the order on the command line the
            // link number.
            ok = opt->n_links < MAX_LINKS && Peer_Parse_Link(v, &opt->links[opt->n_links]);
            if (ok) opt->n_links++;
        } else if (!strcmp(a, "--impair")) {
            ok = n_impairs < 64;
            if (ok) impairs[n_impairs++] = v;
        } else if (!strcmp(a, "--version")) {
            char *end = nullptr;
            opt->version = strtoull(v, &end, 16);
            ok = end != v && !*end;
        } else if (!strcmp(a, "--key")) {
            ok = strlen(v) < sizeof(opt->key_file);
            if (ok) strcpy(opt->key_file, v);
        } else if (!strcmp(a, "--user-key")) {
            ok = strlen(v) < sizeof(opt->user_key);
            if (ok) strcpy(opt->user_key, v), opt->have_user_key = 1;
        } else if (!strcmp(a, "--parity")) {
            ok = !strcmp(v, "every") || !strcmp(v, "adaptive");
            // Naming a mode also turns parity back on, so "--no-parity --parity adaptive" ends
            // with parity and the reverse order without it.
            opt->parity = 1;
            opt->parity_mode = strcmp(v, "adaptive") ? PARITY_EVERY_GROUP : PARITY_ADAPTIVE;
        } else if (!strcmp(a, "--dup-small")) {
            ok = parse_int(v, 0, 65535, &opt->dup_small);
        } else if (!strcmp(a, "--ctl")) {
            ok = strlen(v) < sizeof(opt->ctl_path);
            if (ok) strcpy(opt->ctl_path, v);
        } else if (!strcmp(a, "--stats")) {
            ok = strlen(v) < sizeof(opt->stats_path);
            if (ok) strcpy(opt->stats_path, v);
        } else if (!strcmp(a, "--ping-interval")) {
            ok = parse_int(v, 10, 60000, &ms);
            opt->ping_interval_us = (uint32_t)ms * 1000;
        } else if (!strcmp(a, "--link-timeout")) {
            ok = parse_int(v, 100, 600000, &ms);
            // The upper limit of 600000 ms gives 600,000,000 us, still within 32 bits. After a
            // failed parse ms is 0, but that value is never used, as the function returns 0 below.
            opt->link_timeout_us = (uint32_t)ms * 1000;
        } else if (!strcmp(a, "--hostile")) {
            ok = parse_int(v, 1, 100000, &opt->hostile_rate);
        } else if (!strcmp(a, "--trace")) {
            ok = strlen(v) < sizeof(opt->trace_path);
            if (ok) strcpy(opt->trace_path, v);
        } else if (!strcmp(a, "--duration")) {
            // The limit is one year, 31,536,000 seconds.
            ok = parse_int(v, 1, 86400 * 365, &ms);
            opt->duration_s = (uint32_t)ms;
        } else {
            fprintf(stderr, "braidpeer: unknown option %s\n", a);
            return 0;
        }
        // Tested before ok, because options that only check the length of their text, such as
        // --key or --stats, find nothing wrong when the value is absent.
        if (missing) {
            fprintf(stderr, "braidpeer: %s needs a value\n", a);
            return 0;
        }
        if (!ok) {
            fprintf(stderr, "braidpeer: bad value for %s: %s\n", a, v);
            return 0;
        }
    }
    // Has to run after all links are parsed: Peer_Parse_Link clears the whole link entry,
    // impairments included, so settings applied earlier would be lost.
    for (int i = 0; i < n_impairs; i++) {
        if (!Peer_Parse_Impair(impairs[i], opt)) {
            fprintf(stderr, "braidpeer: bad value for --impair: %s\n", impairs[i]);
            return 0;
        }
        int k = atoi(strstr(impairs[i], "link=") + 5);
        if (k >= opt->n_links) {
            fprintf(stderr, "braidpeer: --impair names link %d, only %d declared\n", k, opt->n_links);
            return 0;
        }
    }
    if (!opt->client_id) {
        fprintf(stderr, "braidpeer: --id is required\n");
        return 0;
    }
    if (!opt->n_links) {
        fprintf(stderr, "braidpeer: at least one --link is required\n");
        return 0;
    }
    // Links without sport= get a port by index, link 0 taking 40000 and link 2 taking 40002, so
    // the defaults differ from one another. Zero can only mean "not given", since sport= accepts
    // nothing below 1.
    for (int i = 0; i < opt->n_links; i++)
        if (!opt->links[i].src_port) opt->links[i].src_port = 40000 + i;
    return 1;
}
