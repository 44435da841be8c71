// The control loop and the per-client cycle.
#include "tunnel/control_loop.h"

#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "bonding/dispatch.h"
#include "bonding/raid.h"
#include "bonding/route_select.h"
#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/write_batch.h"
#include "packet/ip_fragments.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "tunnel/data_recv.h"
#include "tunnel/server.h"

float Fade_Factor(uint64_t t, uint64_t last_time) {
    float dt = t > last_time ? (float)(t - last_time) / 1000000.0f : 0.0f;
    return dt > 1.0f ? 0.0f : 1.0f - dt;
}

// A connection that has stopped answering pings is cleared and marked
// inactive (its next ping binds it again); otherwise a due acknowledgement
// goes out once ACK_INTERVAL has passed since the last one.  An
// acknowledgement that cannot be sent stays due for a later cycle.
static void check_connection(QLN_LINK *link, int *state, QLN_CONNECTION *conn, int proto, uint64_t ct) {
    if ((*state & LINK_ESTABLISHED) && conn->ts_last_ping_recv + PING_TIMEOUT < ct) {
        conn->Clear();
        *state = LINK_INACTIVE;
    } else if (ct > conn->ts_last_ack_sent + ACK_INTERVAL && conn->need_send_ack) {
        // Written as a sum, not ct - ts: an acknowledgement that another
        // thread sent after this cycle read the clock must not look ages old.
        Send_Ack(link, proto);
    }
}

// Kernel id of the calling thread, for the log.
static int thread_kernel_id() { return (int)syscall(SYS_gettid); }

// The status line of one client: one group per link, then the session figures
// and the parity rebuilds since the previous line of any client.  Built whole
// and written in one call so that lines of other writers never split it.
static void print_status_line(QLN_CLIENT *client, int active_sessions) {
    char line[2048];
    size_t n = 0;
    float sum_up = 0, sum_down = 0;
    for (int i = 0; i < client->max_links && i < MAX_LINKS; i++) {
        QLN_LINK *l = &client->links[i];
        uint64_t d_tcp = l->conn_tcp.get_delay(), d_udp = l->conn_udp.get_delay();
        uint64_t delay = d_tcp > d_udp ? d_tcp : d_udp;
        long long gap = (long long)(l->conn_udp.get_gap() + l->conn_tcp.get_gap()) / 1000;
        int w =
            snprintf(line + n, sizeof(line) - n,
                     "(up=%5.0f dr=%4.0f ur=%5.0f dn=%5.0f dr=%4.1f um=%5.0f dm=%5.0f delay=%4.0f/%4.0f gap=%4lld) ",
                     l->upload_speed * 8 / 1024, l->upload_drops * 8 / 1024, l->upload_real_speed * 8 / 1024,
                     l->download_speed * 8 / 1024, l->download_drops * 8 / 1024, l->upload_speed_limit * 8 / 1024,
                     l->download_speed_limit * 8 / 1024, delay / 1000.0, l->conn_udp.ping_time / 1000.0, gap);
        if (w > 0) n += (size_t)w;
        if (n > sizeof(line) - 1) n = sizeof(line) - 1;
        sum_up += l->upload_speed;
        sum_down += l->download_speed;
    }
    int w = snprintf(line + n, sizeof(line) - n, " sess: %2d/%d (%5.1f/%5.1f) rec=%d\n", active_sessions,
                     client->split_state, sum_up * 8 / 1024 / 1024, sum_down * 8 / 1024 / 1024, recovery_raid_packets);
    if (w > 0) n += (size_t)w;
    if (n > sizeof(line) - 1) n = sizeof(line) - 1;
    fwrite(line, 1, n, stdout);
    recovery_raid_packets = 0;
    fflush(stdout);
}

void Check_Client(int client_index, uint64_t ct, float diff_time) {
    if (client_index < 0 || client_index >= MAX_CLIENTS) return;
    QLN_CLIENT *client = qln_clients[client_index];
    if (client == nullptr) return;

    // A record that has not proven its device has no established connection,
    // no data and no sessions: nothing to maintain, only its time-out.
    if (!client->ecc_authorized) {
        if (client->ts_created + UNPROVEN_TIMEOUT < ct || client->last_activity_time + CLIENT_DEAD_TIME < ct)
            Finish_Client(client_index);
        return;
    }

    int active_sessions = Sessions_Begin_Cycle(client);

    float active_links[MAX_LINKS] = {0, 0, 0, 0, 0, 0, 0, 0};
    float upload_sum = 0;
    for (int i = 0; i < client->max_links && i < MAX_LINKS; i++) {
        QLN_LINK *link = &client->links[i];
        check_connection(link, &link->tcp_state, &link->conn_tcp, 6, ct);
        check_connection(link, &link->udp_state, &link->conn_udp, 17, ct);
        active_links[i] = Link_Bind_Weight(link);
        client->Update_Link(link, diff_time);
        upload_sum += link->upload_speed;
    }

    client->Flush_Raid(ct);
    Dispatch_Release_Held(client, ct);
    client->flush_tap_expired();
    client->total_upload_speed = upload_sum;
    client->Bind_Sessions(active_links, client->total_upload_speed);

    if (PRINT_INFO) {
        // The receive threads run while the line is written; the record stays
        // valid because only this thread retires clients.
        main_unlock();
        time_t now = time(nullptr);
        if (client->T != now) {
            print_status_line(client, active_sessions);
            client->T = now;
        }
        main_lock();
    }

    if (client->last_activity_time + CLIENT_DEAD_TIME < ct) Finish_Client(client_index);
}

void Control_Cycle(CONTROL_TIMES *times, uint64_t t) {
    float diff_time = Fade_Factor(t, times->last_time);

    // max_clients is read again under the lock for every slot: clients come
    // and go between the acquisitions.
    for (int i = 0;; i++) {
        main_lock();
        if (i >= max_clients) {
            main_unlock();
            break;
        }
        if (qln_clients[i] != nullptr) Check_Client(i, t, diff_time);
        main_unlock();
        // With the thread's write batch open, what the pass wrote (released
        // and rebuilt packets, acknowledgements, pings) was queued: it leaves
        // now, outside the main lock.
        Write_Batch_Flush();
    }

    main_lock();
    while (max_clients > 0 && qln_clients[max_clients - 1] == nullptr) max_clients--;
    if (times->last_garbage_time + GARBAGE_INTERVAL < t) {
        Collect_Garbage();
        Check_ARP();
        times->last_garbage_time = t;
    }
    ip_fragments.Dump_Expired();
    main_unlock();
    Write_Batch_Flush();

    Ring_Refill();  // without the main lock: the receive path takes its rings from here

    if (times->last_customers_time + RELOAD_CUSTOMERS_INTERVAL < t) {
        Reload_Clients(HASH_AUTH_FILE);  // reads the file without the lock
        times->last_customers_time = t;
    }
    times->last_time = t;
}

void *Thread_Link_Control(void *) {
    printf("control srv thread start");  // no line feed of its own, as operators' scripts expect
    fflush(stdout);
    Log(2, "start control thread %d\n", thread_kernel_id());
    // The device writes of a client's pass are queued and made after the
    // main lock is released (write_batch.h), as the receive threads do.
    Write_Batch_Open(new WRITE_BATCH());  // once; the thread lives as long as the process
    CONTROL_TIMES times;
    times.last_time = times.last_garbage_time = times.last_customers_time = microtime();
    for (;;) {
        usleep((useconds_t)CONTROL_SLEEP_INTERVAL);
        Control_Cycle(&times, microtime());
    }
    return nullptr;
}
