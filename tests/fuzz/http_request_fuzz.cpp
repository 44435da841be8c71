// Fuzzes the status server's request reading and parsing: the input is the
// byte stream a peer sends.  Its first byte picks the line buffer size for
// gett (so that lines are cut as well as ended); the rest goes through a socket
// pair into gett, and every line read is handed to Parse_HTTP_Req and, when it
// is a list request, to Fill_HTTP_List.  Invariants are checked after each step.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "monitor/http_server.h"
#include "monitor/status_docs.h"

#define CHECK(c)           \
    do {                   \
        if (!(c)) abort(); \
    } while (0)

static void check_parse(const std::string &line) {
    char cmd[HTTP_CMD_SIZE], par[HTTP_PAR_SIZE];
    int ok = Parse_HTTP_Req(line.c_str(), cmd, par, sizeof(cmd), sizeof(par));
    size_t clen = strlen(cmd), plen = strlen(par);
    CHECK(ok == 0 || ok == 1);
    if (!ok) {
        CHECK(clen == 0 && plen == 0);
        return;
    }
    CHECK(line.compare(0, 4, "GET ") == 0);
    CHECK(clen <= HTTP_CMD_SIZE - 2 && plen <= HTTP_PAR_SIZE - 2);
    // The command stands right before the first '?' behind "GET ", the
    // parameter right behind it, and neither holds a separator.
    size_t q = line.find('?', 4);
    CHECK(q != std::string::npos && q >= 4 + clen);
    CHECK(line.compare(q - clen, clen, cmd) == 0);
    CHECK(line.compare(q + 1, plen, par) == 0);
    for (size_t i = 0; i < clen; i++) CHECK(cmd[i] != '/' && cmd[i] != ' ');
    for (size_t i = 0; i < plen; i++) CHECK((unsigned char)par[i] >= 33);

    if (strcmp(cmd, "get") == 0 && strncmp(par, "list", 4) == 0) {
        // No client exists here, whatever the filter says.
        static char body[HTTP_BODY_SIZE];
        memset(body, 0, sizeof(body));
        Fill_HTTP_List(par, body);
        CHECK(strcmp(body, "[\n]\n") == 0);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    int maxlen = data[0] < 128 ? 3 + data[0] : HTTP_LINE_SIZE;
    data++;
    size--;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    ssize_t w = size ? write(sv[1], data, size) : 0;
    size_t sent = w > 0 ? (size_t)w : 0;  // what the socket buffer took
    shutdown(sv[1], SHUT_WR);             // the peer is done: gett ends at once

    // What gett may return: the sent bytes without carriage returns and line feeds.
    std::string plain;
    for (size_t i = 0; i < sent; i++)
        if (data[i] != '\r' && data[i] != '\n') plain += (char)data[i];

    std::string got;
    char *line = (char *)malloc(maxlen);
    for (size_t n = 0; n <= sent; n++) {
        int r = gett(sv[0], line, maxlen);
        if (r < 0) break;
        CHECK(r <= maxlen - 2);
        CHECK(memchr(line, '\n', r) == nullptr && memchr(line, '\r', r) == nullptr);
        got.append(line, r);
        check_parse(std::string(line, r));
    }
    free(line);
    // Lines come out in order and whole; only an unfinished last line is lost.
    CHECK(plain.compare(0, got.size(), got) == 0);
    CHECK(plain.size() - got.size() < (size_t)maxlen - 2 || got.size() == plain.size());
    close(sv[0]);
    close(sv[1]);
    return 0;
}
