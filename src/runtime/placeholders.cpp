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
