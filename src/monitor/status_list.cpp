// The list document: connected clients, or one client with its established
// links.
#include <stdio.h>
#include <string.h>

#include "devices/qln_link.h"
#include "monitor/status_docs.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "tunnel/server.h"

// Dotted form of an address held in network byte order.
#define DOTTED(a) \
    ((const uint8_t *)&(a))[0], ((const uint8_t *)&(a))[1], ((const uint8_t *)&(a))[2], ((const uint8_t *)&(a))[3]

// Appends one link object; `first` decides the leading comma.
static int put_link(DOC_WRITER *w, QLN_LINK *l, int first) {
    int udp = (l->udp_state & LINK_ESTABLISHED) != 0;
    int tcp = (l->tcp_state & LINK_ESTABLISHED) != 0;
    if (!doc_put(w,
                 " %s{\"local_ip\":\"%d.%d.%d.%d\",\"up_drops\":\"%f\",\"up_real\":\"%f\",\"up_lim\":\"%f\",\"down_"
                 "drops\":\"%f\",\"down_real\":\"%f\",\"down_lim\":\"%f\",",
                 first ? "" : ",", DOTTED(l->local_address), (double)l->upload_drops, (double)l->upload_real_speed,
                 (double)l->upload_speed_limit, (double)l->download_drops, (double)l->download_speed,
                 (double)l->download_speed_limit))
        return 0;
    if (udp) {
        QLN_CONNECTION *c = &l->conn_udp;
        // The comma after the udp member only when the tcp member follows.
        if (!doc_put(w, "\n  \"udp\":{\"state\":%d,\"ip\":\"%d.%d.%d.%d:%d\",\"ping\":%lld}%s", l->udp_state,
                     DOTTED(c->current_remote_address), c->remote_port, (long long)c->ping_time, tcp ? "," : ""))
            return 0;
    }
    if (tcp) {
        QLN_CONNECTION *c = &l->conn_tcp;
        if (!doc_put(w, "\n  \"tcp\":{\"state\":%d,\"ip\":\"%d.%d.%d.%d:%d\",\"ping\":%lld} ", l->tcp_state,
                     DOTTED(c->current_remote_address), c->remote_port, (long long)c->ping_time))
            return 0;
    }
    return doc_put(w, "\n }\n");
}

// Appends one client entry, with its established links when `with_links`.
static int put_client(DOC_WRITER *w, int n, QLN_CLIENT *c, uint64_t ct, int with_links) {
    if (!doc_put(w,
                 "{\"n\":%d,\"client_id\":\"%016llx\",\"version\":\"%016llx\",\"user_id\":%d,\"ip\":\"%d.%d.%d.%d\","
                 "\"upload\":\"%f\",\"ecc\":%d,\"last_time\":%lld",
                 n, (unsigned long long)c->client_id, (unsigned long long)c->protocol_version, c->user_id,
                 DOTTED(c->modem_ip_addr), (double)c->total_upload_speed, c->ecc_authorized,
                 (long long)(ct - c->last_activity_time)))
        return 0;
    if (with_links) {
        if (!doc_put(w, ",\n \"links\":[")) return 0;
        int links = c->max_links;
        if (links > MAX_LINKS) links = MAX_LINKS;
        int written = 0;
        for (int k = 0; k < links; k++) {
            QLN_LINK *l = &c->links[k];
            if (((l->udp_state | l->tcp_state) & LINK_ESTABLISHED) == 0) continue;
            if (!put_link(w, l, written == 0)) return 0;
            written++;
        }
        if (!doc_put(w, "]\n")) return 0;
    }
    return doc_put(w, "},\n");
}

int Fill_HTTP_List(char *par, char *buf) {
    DOC_WRITER w = {buf, 0};
    buf[0] = 0;
    doc_put(&w, "[\n");

    // "list=<hex>" names one client; anything that does not parse lists all.
    unsigned long long id = 0;
    if (strlen(par) > 5 && sscanf(par + 5, "%llx", &id) != 1) id = 0;

    main_lock();
    uint64_t ct = microtime();
    int listed = 0;
    int slots = max_clients;
    if (slots > MAX_CLIENTS) slots = MAX_CLIENTS;
    for (int j = 0; j < slots; j++) {
        QLN_CLIENT *c = qln_clients[j];
        if (c == nullptr) continue;
        if (id != 0 && c->client_id != id) continue;
        int start = w.len;
        if (!put_client(&w, j, c, ct, id != 0)) {
            // The entry does not fit: leave it out whole and stop, so the
            // document stays a valid array of whole entries.
            w.len = start;
            buf[start] = 0;
            break;
        }
        listed++;
    }
    main_unlock();

    if (listed > 0) {
        // The last entry's "},\n" becomes "}]\n" (same length).
        buf[w.len - 2] = ']';
        buf[w.len - 1] = '\n';
    } else {
        doc_put(&w, "]\n");
    }
    return w.len;
}
