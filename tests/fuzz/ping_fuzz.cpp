// Ping handling under arbitrary input.  The input is a short conversation:
// records of [control byte][length byte][length bytes of tunnel packet].
// Control bits: 0 handler (ping / response), 1 outer TCP, 2-4 client port
// variant, 5 authentication on.  After every record the registry must be
// consistent; the clients are retired after each input so memory stays flat.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "runtime/globals.h"
#include "tunnel/server.h"

static void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

static void check_registry() {
    int live = 0;
    for (int i = 0; i < MAX_CLIENTS; i++) {
        QLN_CLIENT *c = qln_clients[i];
        if (c == nullptr) continue;
        live++;
        check(i < max_clients, "client above max_clients");
        check(c->max_links >= 0 && c->max_links <= MAX_LINKS, "max_links in range");
        check(c->ecc_authorized == 0 || c->ecc_authorized == 1, "ecc_authorized is a flag");
        check(c->user_id == -1 || c->ecc_authorized == 1, "admitted only when proven");
        for (int l = 0; l < MAX_LINKS; l++) check(c->links[l].tun == -1 || c->links[l].tun == 0, "link device");
    }
    check(live == COUNT_CLIENTS, "COUNT_CLIENTS matches the table");
    int entries = 0;
    for (int b = 0; b < QLN_CLIENT_LINKS_BUCKETS; b++)
        for (QLN_CLIENT_IP_LINK *e = qln_client_links[b]; e != nullptr; e = e->next) {
            entries++;
            check(e->link >= 0 && e->link < MAX_LINKS, "map entry link number");
        }
    check(entries == COUNT_QLN_LINKS, "COUNT_QLN_LINKS matches the map");
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;  // Finish_Client prints
    for (int i = 0; i < 40; i++) RAND_SIGN[i] = (uint8_t)(i * 29 + 1);
    Init_Server();
    AIO_MODE = 0;
    tun_pool[0].fd = open("/dev/null", O_WRONLY);
    tun_pool[0].link_type = LINK_TYPE_TUN;
    max_tun = 1;
    qln_links[0].tun = 0;
    max_links = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t pos = 0;
    for (int rec = 0; rec < 16 && pos + 2 <= size; rec++) {
        uint8_t ctl = data[pos], len = data[pos + 1];
        pos += 2;
        if (len > size - pos) len = (uint8_t)(size - pos);
        uint8_t buf[256];
        memset(buf, 0, sizeof(buf));
        memcpy(buf, data + pos, len);
        pos += len;

        HASH_AUTH_LEN = (ctl & 0x20) ? 8 : 0;
        IP_ETH_INFO info;
        info.ip_proto = (ctl & 2) ? 6 : 17;
        info.src_addr = 0x0200A8C0;
        info.dst_addr = 0x0100000A;
        info.src_port = (uint16_t)(40000 + ((ctl >> 2) & 7));
        info.dst_port = 5000;
        info.sid = 1000;
        info.did = 2000;
        // Handlers are entered only past the minimum length, as the receive path does.
        if (len >= QLN_MIN_LEN_PING) {
            if (ctl & 1)
                Process_Ping_Resp(0, &info, buf, len, len + 28);
            else
                Process_Ping(0, &info, buf, len, len + 28);
        }
        check_registry();
    }
    for (int i = 0; i < max_clients; i++)
        if (qln_clients[i] != nullptr) Finish_Client(i);
    max_clients = 0;
    check(COUNT_CLIENTS == 0 && COUNT_QLN_LINKS == 0, "retirement clears the registry");
    return 0;
}
