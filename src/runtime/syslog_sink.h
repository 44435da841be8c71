// The syslog(3) side of the log.  Kept apart from functions.h because
// <syslog.h> defines a macro of the same name as the setting LOG_SYSLOG.
#pragma once

// Priority of a log level: 1 ... 6 as LOG_ERR, LOG_WARNING, LOG_NOTICE,
// LOG_INFO, LOG_DEBUG, LOG_DEBUG (below 1: LOG_ERR, above 6: LOG_DEBUG).
int Syslog_Priority(int level);
// Sends one record (no prefix, no line feed) as identity "braidhub", facility
// daemon, with the process id.
void Syslog_Record(int priority, const char *text);
