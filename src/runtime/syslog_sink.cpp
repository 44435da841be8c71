// Log records to syslog(3), for journald or a syslog daemon to keep with
// their priorities.
#include "runtime/syslog_sink.h"

#include <syslog.h>

int Syslog_Priority(int level) {
    static const int prio[] = {LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG, LOG_DEBUG};
    return level < 1 ? LOG_ERR : level > 6 ? LOG_DEBUG : prio[level - 1];
}

void Syslog_Record(int priority, const char *text) {
    static int opened = 0;  // a benign race: openlog only records the identity
    if (!opened) {
        openlog("braidhub", LOG_PID | LOG_NDELAY, LOG_DAEMON);
        opened = 1;
    }
    syslog(priority, "%s", text);
}
