// Stand-ins for calls whose owners have not landed yet.  Whoever writes the
// real function deletes its stand-in here in the same change.
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "devices/uplinks.h"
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

// Calls out of the uplink receive loop.
void Count_IP_Traffic(uint32_t, int, char, char, uint64_t) {}  // placeholder: no per-address records yet
int max_dns_rules = 0;  // placeholder: stands for the rules' count until the domain rules land

// Calls of the downstream path into the policy and NAT code.
int Process_All_DNS_Answers(uint8_t *, int) { return 0; }  // placeholder: DNS answers are not read yet
int Get_IP_Rule(uint32_t, int8_t *) { return 0; }          // placeholder: no IP rules yet
int Find_DNS_Rule(uint32_t, int8_t *) { return 0; }        // placeholder: no per-address records yet
int max_ip_rules = 0;  // placeholder: stands for the IP rules' count until the rules store lands
