// Stand-ins for calls whose owners have not landed yet.  Whoever writes the
// real function deletes its stand-in here in the same change.
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "runtime/functions.h"
#include "runtime/startup_calls.h"

// Bounded: once full, further calls are not recorded.
static char call_log[65536];
static size_t call_log_len = 0;
static pthread_mutex_t call_log_mutex = PTHREAD_MUTEX_INITIALIZER;  // thread stand-ins record concurrently

void placeholder_record(const char *format, ...) {
    pthread_mutex_lock(&call_log_mutex);
    if (call_log_len < sizeof(call_log) - 1) {
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(call_log + call_log_len, sizeof(call_log) - call_log_len, format, ap);
        va_end(ap);
        if (n > 0) call_log_len += (size_t)n;
        if (call_log_len > sizeof(call_log) - 1) call_log_len = sizeof(call_log) - 1;
    }
    pthread_mutex_unlock(&call_log_mutex);
}

const char *placeholder_call_log() { return call_log; }

static const char *str_or_null(const char *s) { return s ? s : "(null)"; }

void Reload_IP_Rules(const char *fname) {  // placeholder: the rules file is not read yet
    placeholder_record("Reload_IP_Rules(%s)\n", str_or_null(fname));
}
void Export_DNS_Stat(const char *fname) {  // placeholder: no per-address records yet
    placeholder_record("Export_DNS_Stat(%s)\n", str_or_null(fname));
}

// Uplink device registration.  The stand-ins hand out pool indexes by name as
// the real registration does (same name, same index; 8 at most) but open nothing.
static char uplink_names[8][100];
static int uplink_count = 0;
static int uplink_index(const char *kind, const char *name, const char *a, const char *m) {
    placeholder_record("%s(%s,%s,%s)\n", kind, str_or_null(name), str_or_null(a), str_or_null(m));
    if (name == nullptr || name[0] == 0) return -1;
    for (int i = 0; i < uplink_count; i++)
        if (strcmp(uplink_names[i], name) == 0) return i;
    if (uplink_count >= 8) return -1;
    snprintf(uplink_names[uplink_count], sizeof(uplink_names[0]), "%s", name);
    return uplink_count++;
}
int Set_TUN(const char *n, const char *a, const char *m) { return uplink_index("Set_TUN", n, a, m); }  // placeholder
int Set_TAP(const char *n, const char *a, const char *m) { return uplink_index("Set_TAP", n, a, m); }  // placeholder
int Set_RAW(const char *n) { return uplink_index("Set_RAW", n, "", ""); }  // placeholder: no packet socket

void *Thread_Main_TUN(void *) {  // placeholder: the TUN reader is not written yet
    Log(2, "Thread_Main_TUN started (placeholder)\n");
    placeholder_record("Thread_Main_TUN\n");
    return nullptr;
}
void *Thread_Main_TAP(void *) {  // placeholder: the TAP reader is not written yet
    Log(2, "Thread_Main_TAP started (placeholder)\n");
    placeholder_record("Thread_Main_TAP\n");
    return nullptr;
}
void *Thread_Main_NAT(void *) {  // placeholder: the NAT engine is not written yet
    Log(2, "Thread_Main_NAT started (placeholder)\n");
    placeholder_record("Thread_Main_NAT\n");
    return nullptr;
}
void *Thread_Link_Control(void *) {  // placeholder: the control loop is not written yet
    Log(2, "Thread_Link_Control started (placeholder)\n");
    placeholder_record("Thread_Link_Control\n");
    return nullptr;
}
void *Thread_TUN_Recv(void *p) {  // placeholder: the uplink receive loop is not written yet
    Log(2, "Thread_TUN_Recv %d started (placeholder)\n", (int)(long)p);
    placeholder_record("Thread_TUN_Recv(%d)\n", (int)(long)p);
    return nullptr;
}
