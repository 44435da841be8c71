// Process-wide small services: the clocks, the levelled daily log, the debug
// trace file, recursive mutexes and the text helpers of the rules reader.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#define MAX_LOGSTR_LENGTH 10000
#define LOG_TEXT_MAX 9900  // longest caller text kept in one record

extern int LOG_LEVEL;
extern char LOG_NAME[1000];
// 1: every record written (and those that LOG_NAME being empty would drop)
// also goes to syslog(3), levels 1 ... 6 as err, warning, notice, info, debug, debug.
extern int LOG_SYSLOG;
// The syslog call (priority, record text without prefix or line feed); tests replace it.
extern void (*log_syslog_call)(int priority, const char *text);
extern char DEBUG_FNAME[1000];
extern FILE *DEBUG_F;

// Microseconds of the coarse monotonic clock; the base of every time stamp,
// interval and time-out.  Lives alone in clock.cpp so that test executables
// can link a settable clock in its place (tests/unit/support/fake_clock.h).
uint64_t microtime();
// Whole seconds of microtime().
uint64_t sectime();

void Log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

void pmutex_init(pthread_mutex_t *m);

// Largest configuration, users or rules file read, bytes.
#define TEXT_FILE_MAX (16 * 1024 * 1024)
// Opens a settings file (`what` names its kind in messages: "configuration
// file", "users file", "rules file") for reading line by line.  Only a regular
// file of at most TEXT_FILE_MAX bytes is read: it is taken whole into memory at
// once, so a file that grows meanwhile cannot keep the reader going, and the
// stream returned reads that copy.  A device, FIFO, socket or directory, or a
// larger file, is refused with one line on standard error (repeated only when
// the refusal changes) and gives null, as does a file that cannot be opened
// (silently).  Opening never blocks, not even on a FIFO without a writer.
FILE *open_text_file(const char *fname, const char *what);

// Reads one line (at most 4999 bytes) into s (>= 5000 bytes), trimmed of
// bytes <= 32 at both ends.  0 at end of file or when f is null.
int GetString(char *s, FILE *f);
// Copies the first (optionally quoted) value of src into dst, which must hold
// at least strlen(src) + 1 bytes; returns the position just behind the value.
char *ParseStringValue(char *src, char *dst);
// SQL LIKE style match: '%' any run, '_' any one character; case-sensitive.
int Check_Like_Mask(const char *mask, const char *text);
