// braidhubctl: reads braidhub's status documents (get?info, get?list,
// get?list=<id>) from one or more status servers and prints them as aligned
// tables; makes device key pairs.  Exit status 0 ok, 1 no answer (or the
// client asked for is not listed), 2 bad arguments.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ctl_format.h"
#include "ctl_http.h"
#include "ctl_json.h"
#include "ctl_keygen.h"

namespace {

// Command-line front end: main reads the options, fills in a default server and hands over to one
// cmd_ function, whose result becomes the exit status. cmd_list and cmd_show collect records
// through gather, while cmd_info fetches for itself; all three go through fetch, then either parse
// and format the answer or, with --json, keep the raw bytes for print_raw. A failing server is
// reported on stderr and remembered in the status, but the remaining servers are still asked.
// cmd_keygen uses no server at all.
enum { EXIT_OK = 0, EXIT_NO_ANSWER = 1, EXIT_USAGE = 2 };

struct SERVER {
    std::string name;  // as given, ADDR:PORT
    uint32_t addr;
    int port;
};

// main makes sure servers is not empty before a command runs. timeout_ms applies to each request,
// not to the whole command.
struct OPTIONS {
    std::vector<SERVER> servers;
    bool json = false;
    int timeout_ms = 3000;
};

void usage(FILE *f) {
    fprintf(f,
            "usage: braidhubctl [--server ADDR:PORT]... [--json] [--timeout MS] COMMAND\n"
            "commands:\n"
            "  list           connected clients, one row each (rates in Mbit/s, round trips in ms)\n"
            "  show ID        one client (16 hex digits) with its established links\n"
            "  info           settings and counters, with their units\n"
            "  keygen [FILE]  new secp160r1 device key pair: prints the ECC_PUBLIC_KEY line for the\n"
            "                 server; the private key (PEM, for braidpeer --key) goes to FILE,\n"
            "                 created with mode 0600 and never overwritten, or to standard output\n"
            "options:\n"
            "  --server ADDR:PORT  a status server (the SERVER_HTTP key); repeat it to merge the\n"
            "                      lists of several servers (default 127.0.0.1:8080)\n"
            "  --json              print the server's document unchanged (several servers: one\n"
            "                      JSON object with a member per server)\n"
            "  --timeout MS        time allowed per request (default 3000)\n"
            "  --help              this text\n"
            "exit status: 0 ok, 1 no answer or client not listed, 2 bad arguments\n");
}

// what may be null, which leaves out the colon and the detail. Returns the exit status so that
// main can report and leave in one statement.
int bad_usage(const char *why, const char *what) {
    fprintf(stderr, "braidhubctl: %s%s%s\n", why, what ? ": " : "", what ? what : "");
    usage(stderr);
    return EXIT_USAGE;
}

// Fetches path from s.  1 with the body, 0 after saying why on stderr.
int fetch(const OPTIONS &o, const SERVER &s, const std::string &path, std::string *body) {
    std::string err;
    if (Ctl_Http_Get(s.addr, s.port, path.c_str(), o.timeout_ms, body, &err)) return 1;
    fprintf(stderr, "braidhubctl: %s: %s\n", s.name.c_str(), err.c_str());
    return 0;
}

int parse(const SERVER &s, const std::string &body, JSON_VALUE *doc) {
    std::string err;
    if (Json_Parse(body.data(), body.size(), doc, &err)) return 1;
    fprintf(stderr, "braidhubctl: %s: the answer is not JSON (%s)\n", s.name.c_str(), err.c_str());
    return 0;
}

// --json: one server's document as it came; several wrapped in an object.
void print_raw(const OPTIONS &o, const std::vector<std::pair<std::string, std::string>> &docs) {
    // Decided by the number of servers asked, not by the number that answered, so the output of a
    // several-server call keeps its object form even when only one of them replies.
    if (o.servers.size() == 1) {
        if (!docs.empty()) fwrite(docs[0].second.data(), 1, docs[0].second.size(), stdout);
        return;
    }
    printf("{");
    for (size_t i = 0; i < docs.size(); i++) {
        // Two servers A and B give {, then "A": and its document, a comma, then "B": and its
        // document on a new line.
        printf("%s\n\"%s\":", i ? "," : "", docs[i].first.c_str());
        fwrite(docs[i].second.data(), 1, docs[i].second.size(), stdout);
    }
    printf("}\n");
}

int cmd_info(const OPTIONS &o) {
    int rc = EXIT_OK;
    std::vector<std::pair<std::string, std::string>> raw;
    for (const SERVER &s : o.servers) {
        std::string body, text;
        JSON_VALUE doc;
        if (!fetch(o, s, "get?info", &body)) {
            rc = EXIT_NO_ANSWER;
            continue;
        }
        // With --json the body is passed on without being parsed.
        if (o.json) {
            raw.push_back({s.name, body});
            continue;
        }
        if (!parse(s, body, &doc) || !Ctl_Format_Info(doc, &text)) {
            if (doc.kind != JSON_OBJECT) fprintf(stderr, "braidhubctl: %s: no info document\n", s.name.c_str());
            rc = EXIT_NO_ANSWER;
            continue;
        }
        if (o.servers.size() > 1) printf("== %s\n", s.name.c_str());
        fputs(text.c_str(), stdout);
    }
    // Printed after the loop, because the documents of several servers share one enclosing object.
    if (o.json) print_raw(o, raw);
    return rc;
}

// The clients of every server; with_links also asks each server for every
// client's links.  Servers that do not answer make the result EXIT_NO_ANSWER.
int gather(const OPTIONS &o, const std::string &par, bool with_links, std::vector<CTL_CLIENT> *clients,
           std::vector<std::pair<std::string, std::string>> *raw, int *answered) {
    // Two results are kept apart: rc turns to EXIT_NO_ANSWER when any server fails, while
    // *answered counts the usable ones, so a caller can still print a partial result.
    int rc = EXIT_OK;
    *answered = 0;
    for (const SERVER &s : o.servers) {
        std::string body, err;
        JSON_VALUE doc;
        if (!fetch(o, s, "get?" + par, &body)) {
            rc = EXIT_NO_ANSWER;
            continue;
        }
        if (raw) raw->push_back({s.name, body});
        // With --json the documents in raw are the whole result: clients stays empty and no
        // requests for single clients are made.
        if (o.json) {
            ++*answered;
            continue;
        }
        std::vector<CTL_CLIENT> got;
        if (!parse(s, body, &doc) || !Ctl_Read_Clients(doc, s.name, &got, &err)) {
            if (!err.empty()) fprintf(stderr, "braidhubctl: %s: %s\n", s.name.c_str(), err.c_str());
            rc = EXIT_NO_ANSWER;
            continue;
        }
        ++*answered;
        for (CTL_CLIENT &c : got) {
            // One more request for each client without links, so a server listing three such
            // clients is asked four times, each time with the full timeout.
            if (with_links && !c.has_links) {
                // The plain list carries no links: ask for this client alone.
                std::string one;
                JSON_VALUE one_doc;
                std::vector<CTL_CLIENT> detail;
                // The detailed record replaces the plain one only when exactly one client comes
                // back. Otherwise, for instance when the client has left since the list was made,
                // the plain record stays, has_links remains false and rc is not changed.
                if (fetch(o, s, "get?list=" + c.client_id, &one) && parse(s, one, &one_doc) &&
                    Ctl_Read_Clients(one_doc, s.name, &detail, &err) && detail.size() == 1)
                    c = detail[0];
            }
            clients->push_back(c);
        }
    }
    return rc;
}

int cmd_list(const OPTIONS &o) {
    std::vector<CTL_CLIENT> clients;
    std::vector<std::pair<std::string, std::string>> raw;
    int answered;
    int rc = gather(o, "list", true, &clients, &raw, &answered);
    if (o.json) {
        print_raw(o, raw);
    } else if (answered) {
        // An answer with no clients still prints a table; only when no server gave a usable answer
        // is nothing printed. The server column appears when several servers were asked.
        fputs(Ctl_Format_List(clients, o.servers.size() > 1).c_str(), stdout);
    }
    return rc;
}

// A client identifier: 1 to 16 hexadecimal digits, not all zero (an id of 0
// would ask the server for every client).  Written back as 16 digits.
int parse_id(const char *s, std::string *id) {
    size_t n = strlen(s);
    // Checking the characters first keeps out the blanks, signs and "0x" that strtoull would
    // accept, and 16 digits always fit in 64 bits.
    if (n == 0 || n > 16 || strspn(s, "0123456789abcdefABCDEF") != n) return 0;
    unsigned long long v = strtoull(s, nullptr, 16);
    if (v == 0) return 0;
    char b[17];
    // Padded and lower-cased, so "ABC" becomes "0000000000000abc", the form cmd_show compares
    // with.
    snprintf(b, sizeof(b), "%016llx", v);
    *id = b;
    return 1;
}

int cmd_show(const OPTIONS &o, const std::string &id) {
    std::vector<CTL_CLIENT> clients;
    std::vector<std::pair<std::string, std::string>> raw;
    int answered;
    // with_links is false because a request filtered by id already brings the links.
    int rc = gather(o, "list=" + id, false, &clients, &raw, &answered);
    if (o.json) {
        print_raw(o, raw);
        // A document without the client is still an answer, but not a success.
        bool listed = false;
        // Nothing was parsed under --json, so the id is looked for in the raw text of each
        // document.
        for (const auto &r : raw) listed |= r.second.find("\"client_id\":\"" + id + "\"") != std::string::npos;
        return rc != EXIT_OK ? rc : (listed ? EXIT_OK : EXIT_NO_ANSWER);
    }
    bool first = true;
    for (const CTL_CLIENT &c : clients) {
        // Only the client asked for is shown, whatever else a document holds. The same client on
        // two servers is printed twice, with an empty line between.
        if (c.client_id != id) continue;
        if (!first) printf("\n");
        fputs(Ctl_Format_Show(c).c_str(), stdout);
        first = false;
    }
    // When no server gave a usable answer the reason is already on stderr, and saying "not listed"
    // would be misleading.
    if (first && answered) {
        fprintf(stderr, "braidhubctl: client %s is not listed\n", id.c_str());
    }
    // A client that was found still gives EXIT_NO_ANSWER if one of the servers failed.
    return first ? EXIT_NO_ANSWER : rc;
}

int cmd_keygen(const char *file) {
    std::string pem;
    uint8_t pub[40];
    // The key is made before the file is opened, so a failure here leaves no empty file behind.
    if (!Ctl_Keygen(&pem, pub)) {
        fprintf(stderr, "braidhubctl: cannot make a secp160r1 key\n");
        return EXIT_NO_ANSWER;
    }
    if (file) {
        // O_EXCL makes open fail when the name exists, which protects an earlier key. It also
        // means that the unlink below removes a file this call created.
        int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            perror(file);
            return EXIT_USAGE;
        }
        bool ok = write(fd, pem.data(), pem.size()) == (ssize_t)pem.size();
        // close stands first so that it runs even after a failed write; its own failure counts
        // too, as some write errors surface only there.
        ok = close(fd) == 0 && ok;
        if (!ok) {
            perror(file);
            unlink(file);
            return EXIT_NO_ANSWER;
        }
        // Only the public line goes to standard output; the notice goes to stderr, so the output
        // can be redirected into a configuration file.
        fputs(Ctl_Public_Key_Line(pub).c_str(), stdout);
        fprintf(stderr, "private key written to %s; give it to braidpeer --key\n", file);
        return EXIT_OK;
    }
    fputs(Ctl_Public_Key_Line(pub).c_str(), stdout);
    fputs(pem.c_str(), stdout);
    return EXIT_OK;
}

}  // namespace

int main(int argc, char **argv) {
    OPTIONS o;
    int i = 1;
    // Options end at the first argument without a leading dash. In "list --json" the option
    // therefore counts as an extra argument and the command is refused.
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            usage(stdout);
            return EXIT_OK;
        } else if (!strcmp(a, "--json")) {
            o.json = true;
        } else if (!strcmp(a, "--server") || !strcmp(a, "--timeout")) {
            if (i + 1 >= argc) return bad_usage("a value is missing for", a);
            // Steps over the value so that the loop does not take it for an option or the command.
            const char *v = argv[++i];
            if (!strcmp(a, "--server")) {
                SERVER s;
                s.name = v;
                if (!Ctl_Parse_Server(v, &s.addr, &s.port)) return bad_usage("not ADDR:PORT", v);
                o.servers.push_back(s);
            } else {
                char *end = nullptr;
                long ms = strtol(v, &end, 10);
                // The whole text must be a number from 1 to 600000, which also fits the int it is
                // stored in.
                if (end == v || *end || ms < 1 || ms > 600000) return bad_usage("bad --timeout", v);
                o.timeout_ms = (int)ms;
            }
        } else {
            return bad_usage("unknown option", a);
        }
    }
    if (i >= argc) return bad_usage("no command", nullptr);
    // The default is used only when no --server was given; it is not added to the servers named.
    if (o.servers.empty()) {
        SERVER s;
        s.name = "127.0.0.1:8080";
        Ctl_Parse_Server(s.name.c_str(), &s.addr, &s.port);
        o.servers.push_back(s);
    }
    const char *cmd = argv[i++];
    // Arguments after the command: for "show abc" argc is 3 and i is now 2, so rest is 1. Each
    // command tests it, and a wrong count falls through to the usage error at the end.
    int rest = argc - i;
    if (!strcmp(cmd, "list") && rest == 0) return cmd_list(o);
    if (!strcmp(cmd, "info") && rest == 0) return cmd_info(o);
    if (!strcmp(cmd, "show") && rest == 1) {
        std::string id;
        if (!parse_id(argv[i], &id)) return bad_usage("not a client identifier", argv[i]);
        return cmd_show(o, id);
    }
    if (!strcmp(cmd, "keygen") && rest <= 1) return cmd_keygen(rest ? argv[i] : nullptr);
    return bad_usage("unknown command or wrong number of arguments", cmd);
}
