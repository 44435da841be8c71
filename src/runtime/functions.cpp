// Logging, debug trace file, recursive mutexes and text helpers.
#include "runtime/functions.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "runtime/syslog_sink.h"

int LOG_LEVEL = 0;
char LOG_NAME[1000] = "";
char DEBUG_FNAME[1000] = "";
FILE *DEBUG_F = nullptr;
int LOG_SYSLOG = 0;

void (*log_syslog_call)(int priority, const char *text) = Syslog_Record;

// Says once on standard error why a log file cannot be written (the log
// itself cannot say it); again only after the name changed or it was written.
static void report_unwritable(const char *fname, int err) {
    static char reported[1100] = "";  // a benign race between threads: at worst said twice
    if (strcmp(reported, fname) == 0) return;
    snprintf(reported, sizeof(reported), "%s", fname);
    fprintf(stderr, "braidhub: cannot write the log file %s: %s; LOG_NAME logs nothing\n", fname, strerror(err));
}

void Log(int level, const char *format, ...) {
    if (LOG_LEVEL < level) return;
    if (LOG_SYSLOG) {
        char text[LOG_TEXT_MAX + 1];
        va_list ap;
        va_start(ap, format);
        int t = vsnprintf(text, sizeof(text), format, ap);
        va_end(ap);
        if (t < 0) t = 0;
        if (t > LOG_TEXT_MAX) t = LOG_TEXT_MAX;
        if (t > 0 && text[t - 1] == '\n') text[--t] = 0;
        log_syslog_call(Syslog_Priority(level), text);
    }
    if (LOG_NAME[0] == 0) return;

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);

    char fname[1100];
    snprintf(fname, sizeof(fname), "%s-%04d-%02d-%02d.log", LOG_NAME, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    // Opened and closed for every record, so log files may be moved away at any time.
    int fd = open(fname, O_WRONLY | O_APPEND | O_CREAT, 0664);
    if (fd < 0) {
        report_unwritable(fname, errno);
        return;
    }

    char rec[MAX_LOGSTR_LENGTH];
    int n = snprintf(rec, sizeof(rec), "%04d-%02d-%02d %02d:%02d:%02d.%09ld ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (long)ts.tv_nsec);
    va_list ap;
    va_start(ap, format);
    int t = vsnprintf(rec + n, LOG_TEXT_MAX + 1, format, ap);
    va_end(ap);
    if (t < 0) t = 0;
    if (t > LOG_TEXT_MAX) t = LOG_TEXT_MAX;
    n += t;
    if (n == 0 || rec[n - 1] != '\n') rec[n++] = '\n';

    // One append-mode write per record keeps concurrent records whole.
    ssize_t w = write(fd, rec, n);
    (void)w;
    if (LOG_LEVEL > 1) {
        w = write(2, rec, n);
        fsync(2);
    }
    close(fd);
}

void pmutex_init(pthread_mutex_t *m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

namespace {

// A file's bytes held in memory, read through a stdio stream.
struct TEXT_COPY {
    char *data;
    size_t len;
    size_t pos;
};

ssize_t text_copy_read(void *cookie, char *buf, size_t size) {
    TEXT_COPY *c = (TEXT_COPY *)cookie;
    size_t n = c->len - c->pos;
    if (n > size) n = size;
    memcpy(buf, c->data + c->pos, n);
    c->pos += n;
    return (ssize_t)n;
}

int text_copy_close(void *cookie) {
    TEXT_COPY *c = (TEXT_COPY *)cookie;
    free(c->data);
    free(c);
    return 0;
}

// The last refusal reported for each kind of file, so that a file re-read
// every few seconds is reported once and not on every attempt.
pthread_mutex_t refusal_lock = PTHREAD_MUTEX_INITIALIZER;
struct REFUSAL {
    const char *what;
    char text[1200];
};
REFUSAL refusals[8];

// text null: the kind was read fine, so its next refusal is reported again.
void report_refusal(const char *what, const char *text) {
    pthread_mutex_lock(&refusal_lock);
    REFUSAL *slot = nullptr;
    for (REFUSAL &r : refusals)
        if (r.what != nullptr && strcmp(r.what, what) == 0) slot = &r;
    for (REFUSAL &r : refusals)
        if (slot == nullptr && r.what == nullptr) slot = &r;
    if (slot == nullptr) slot = &refusals[0];
    if (text == nullptr) {
        if (slot->what != nullptr) slot->text[0] = 0;
    } else if (slot->what == nullptr || strcmp(slot->text, text) != 0) {
        slot->what = what;
        snprintf(slot->text, sizeof(slot->text), "%s", text);
        fputs(text, stderr);
        fflush(stderr);
    }
    pthread_mutex_unlock(&refusal_lock);
}

}  // namespace

FILE *open_text_file(const char *fname, const char *what) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int fd = open(fname, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    char msg[1200];
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular) {
        close(fd);
        snprintf(msg, sizeof(msg), "%s %s is not a regular file; not read\n", what, fname);
        report_refusal(what, msg);
        return nullptr;
    }
    if (st.st_size > TEXT_FILE_MAX) {
        close(fd);
        snprintf(msg, sizeof(msg), "%s %s is larger than %d bytes; not read\n", what, fname, TEXT_FILE_MAX);
        report_refusal(what, msg);
        return nullptr;
    }
    // The size is read as the bytes come, not trusted from fstat: /proc files
    // say 0, and a file may grow while it is read.
    size_t cap = st.st_size > 0 && st.st_size < TEXT_FILE_MAX ? (size_t)st.st_size + 1 : 4096;
    char *data = (char *)malloc(cap);
    size_t len = 0;
    bool too_large = false;
    while (data != nullptr) {
        if (len == cap) {
            size_t grown = cap * 2 > (size_t)TEXT_FILE_MAX + 1 ? (size_t)TEXT_FILE_MAX + 1 : cap * 2;
            if (grown <= cap) {
                too_large = true;
                break;
            }
            char *d = (char *)realloc(data, grown);
            if (d == nullptr) {
                free(data);
                data = nullptr;
                break;
            }
            data = d;
            cap = grown;
        }
        ssize_t r = read(fd, data + len, cap - len);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        len += (size_t)r;
    }
    close(fd);
    if (too_large || len > TEXT_FILE_MAX) {
        free(data);
        snprintf(msg, sizeof(msg), "%s %s is larger than %d bytes; not read\n", what, fname, TEXT_FILE_MAX);
        report_refusal(what, msg);
        return nullptr;
    }
    if (data == nullptr) return nullptr;
    report_refusal(what, nullptr);
    TEXT_COPY *c = (TEXT_COPY *)malloc(sizeof(TEXT_COPY));
    if (c == nullptr) {
        free(data);
        return nullptr;
    }
    *c = TEXT_COPY{data, len, 0};
    cookie_io_functions_t io = {text_copy_read, nullptr, nullptr, text_copy_close};
    FILE *f = fopencookie(c, "r", io);
    if (f == nullptr) text_copy_close(c);
    return f;
}

int GetString(char *s, FILE *f) {
    if (f == nullptr || feof(f)) return 0;
    s[0] = 0;
    if (fgets(s, 5000, f) == nullptr) {
        // End of file or a read error: either way there is no further line,
        // and a caller reading line by line must not spin on an error.
        s[0] = 0;
        return 0;
    }
    s[4999] = 0;
    size_t len = strlen(s);
    while (len > 0 && (unsigned char)s[len - 1] <= 32) s[--len] = 0;
    size_t start = 0;
    while (start < len && (unsigned char)s[start] <= 32) start++;
    if (start > 0) memmove(s, s + start, len - start + 1);
    return 1;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

char *ParseStringValue(char *src, char *dst) {
    char *d = dst;
    *d = 0;
    while (*src != 0 && (unsigned char)*src < 33) src++;
    if (*src != '"') {
        while ((unsigned char)*src > 32) *d++ = *src++;
        *d = 0;
        return src;
    }
    src++;
    while (*src != 0) {
        if (src[0] == '\\') {
            if (is_digit(src[1]) && is_digit(src[2]) && is_digit(src[3])) {
                // Read as "%03o" does: octal digits until the first 8 or 9.
                unsigned v = 0;
                for (int i = 1; i <= 3 && src[i] >= '0' && src[i] <= '7'; i++) v = v * 8 + (src[i] - '0');
                *d++ = (char)v;
                src += 4;
            } else if (src[1] != 0) {
                *d++ = src[1];
                src += 2;
            } else {
                *d++ = *src++;
            }
        } else if (*src == '"') {
            src++;
            break;
        } else {
            *d++ = *src++;
        }
    }
    *d = 0;
    return src;
}

// The match of a mask suffix against a text suffix depends only on where the
// two suffixes start, so every (mask offset, text offset) pair that failed once
// is remembered: without that, masks with several '%' take exponential time on
// names from outside (DNS answers).  Texts and masks longer than the table fall
// back to the plain walk; the rules reader keeps masks far below that size.
#define LIKE_MASK_MAX 256
#define LIKE_TEXT_MAX 1024

struct LIKE_MEMO {
    const char *mask0, *text0;
    int text_len;
    uint8_t failed[(LIKE_MASK_MAX + 1) * (LIKE_TEXT_MAX + 1) / 8 + 1];
};

static bool memo_get(const LIKE_MEMO *m, const char *mask, const char *text) {
    if (!m) return false;
    size_t bit = (size_t)(mask - m->mask0) * (m->text_len + 1) + (size_t)(text - m->text0);
    return m->failed[bit >> 3] & (1u << (bit & 7));
}

static void memo_set(LIKE_MEMO *m, const char *mask, const char *text) {
    if (!m) return;
    size_t bit = (size_t)(mask - m->mask0) * (m->text_len + 1) + (size_t)(text - m->text0);
    m->failed[bit >> 3] |= (uint8_t)(1u << (bit & 7));
}

// Each recursion starts one character further into the mask, so its depth is
// bounded by the mask length.
static int like_from(const char *mask, const char *text, LIKE_MEMO *memo) {
    for (int i = 0; i < 256; i++) {
        if (mask[i] == '%') {
            if (mask[i + 1] == 0) return 1;
            for (int k = i; text[k] != 0 && k <= 255; k++) {
                if (memo_get(memo, mask + i + 1, text + k)) continue;
                if (like_from(mask + i + 1, text + k, memo)) return 1;
                memo_set(memo, mask + i + 1, text + k);
            }
            return 0;
        }
        if ((mask[i] == 0) != (text[i] == 0)) return 0;
        if (mask[i] == 0) return 1;
        if (mask[i] != text[i] && mask[i] != '_') return 0;
    }
    return 0;
}

int Check_Like_Mask(const char *mask, const char *text) {
    size_t lm = strnlen(mask, LIKE_MASK_MAX + 1), lt = strnlen(text, LIKE_TEXT_MAX + 1);
    // With at most one '%' the plain walk is already linear in the text.
    const char *first = strchr(mask, '%');
    if (lm > LIKE_MASK_MAX || lt > LIKE_TEXT_MAX || !first || !strchr(first + 1, '%'))
        return like_from(mask, text, nullptr);
    LIKE_MEMO memo;
    memo.mask0 = mask;
    memo.text0 = text;
    memo.text_len = (int)lt;
    memset(memo.failed, 0, ((lm + 1) * (lt + 1)) / 8 + 1);
    return like_from(mask, text, &memo);
}
