// Log records to syslog(3), for journald or a syslog daemon to keep with
// their priorities.
#include "runtime/syslog_sink.h"

#include <pthread.h>
#include <syslog.h>

int Syslog_Priority(int level) {
    static const int prio[] = {LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG, LOG_DEBUG};
    return level < 1 ? LOG_ERR : level > 6 ? LOG_DEBUG : prio[level - 1];
}

static void open_log() { openlog("braidhub", LOG_PID | LOG_NDELAY, LOG_DAEMON); }

void Syslog_Record(int priority, const char *text) {
    // Threads that log their first records at once open the log once.
    static pthread_once_t opened = PTHREAD_ONCE_INIT;
    pthread_once(&opened, open_log);
    syslog(priority, "%s", text);
}
