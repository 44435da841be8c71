// Clocks, logging, text helpers, MD5 and sequence widening.
#include "runtime/functions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "runtime/definitions.h"
#include "runtime/syslog_sink.h"
#include "support/endless_files.h"
#include "support/fake_clock.h"

// mkdtemp replaces the six X characters in place, so the template has to be a writable array and
// not a pointer to a literal. The name is copied into the returned string before the array goes
// out of scope.
static std::string temp_dir() {
    char tmpl[] = "/tmp/bhlogXXXXXX";
    return std::string(mkdtemp(tmpl));
}

// A file that can't be opened reads as an empty string, so a record that was never written shows
// up as a failed find in the caller and not as a crash here.
static std::string read_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Rebuilds the name that Log derives from LOG_NAME: the prefix, then the local date. struct tm
// counts years from 1900 and months from 0, so tm_year 124, tm_mon 0, tm_mday 5 gives
// "-2024-01-05.log".
static std::string today_log(const std::string &prefix) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char name[1200];
    snprintf(name, sizeof name, "%s-%04d-%02d-%02d.log", prefix.c_str(), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return name;
}

TEST(Clock, FakeClockDrivesBothClocks) {
    // The fake clock counts microseconds and sectime() drops the fraction: 5000001234 / 1000000 is
    // 5000. Adding 999999 gives 5001001233, which crosses into second 5001.
    fake_clock_set(5000001234ULL);
    EXPECT_EQ(microtime(), 5000001234ULL);
    EXPECT_EQ(sectime(), 5000ULL);
    fake_clock_advance(999999);
    EXPECT_EQ(sectime(), 5001ULL);
    fake_clock_release();
    // After the release only a difference can be checked, because the real time is unknown here;
    // the frozen value must no longer come back.
    EXPECT_NE(microtime(), 5001001233ULL);
}

TEST(Log, RecordFormatLevelsAndLineFeed) {
    std::string dir = temp_dir();
    std::string prefix = dir + "/bh";
    // LOG_NAME and LOG_LEVEL are globals that outlive a test, so each Log test sets what it
    // depends on before the first record.
    snprintf(LOG_NAME, sizeof LOG_NAME, "%s", prefix.c_str());
    LOG_LEVEL = 1;
    Log(1, "first %d", 7);
    // This text brings its own line feed and the one before does not. Both must end in exactly
    // one, which the search for a doubled feed and the count of two below establish together.
    Log(1, "second\n");
    Log(2, "too detailed");
    std::string s = read_file(today_log(prefix));
    // Prefix "YYYY-MM-DD HH:MM:SS.nnnnnnnnn " is 30 characters.
    size_t first = s.find("first 7\n");
    ASSERT_NE(first, std::string::npos);
    // The directory is new, so the first record starts the file and its text follows the prefix
    // directly. The date and time take 19 characters, which puts the dot at index 19; the dot,
    // nine digits and a blank make up the 30.
    EXPECT_EQ(first, 30u);
    EXPECT_EQ(s[4], '-');
    EXPECT_EQ(s[19], '.');
    EXPECT_NE(s.find("second\n"), std::string::npos);
    EXPECT_EQ(s.find("second\n\n"), std::string::npos);
    EXPECT_EQ(s.find("too detailed"), std::string::npos);
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 2);
}

TEST(Log, LongRecordIsCutAndEmptyNameWritesNothing) {
    std::string dir = temp_dir();
    std::string prefix = dir + "/bh";
    snprintf(LOG_NAME, sizeof LOG_NAME, "%s", prefix.c_str());
    LOG_LEVEL = 1;
    std::string big(20000, 'x');
    Log(1, "%s", big.c_str());
    std::string s = read_file(today_log(prefix));
    // The text is cut to 9900 characters and the line feed is still added after the cut, so the
    // whole record is 30 + 9900 + 1 = 9931 bytes.
    ASSERT_EQ(s.size(), 30u + 9900u + 1u);
    EXPECT_EQ(s.back(), '\n');

    // With an empty name even a high LOG_LEVEL gives no copy on stderr: the empty name switches
    // off both outputs, not just the file.
    LOG_NAME[0] = 0;
    LOG_LEVEL = 6;
    testing::internal::CaptureStderr();
    Log(1, "nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Log, AboveLevelOneCopiesToStderr) {
    std::string dir = temp_dir();
    snprintf(LOG_NAME, sizeof LOG_NAME, "%s/bh", dir.c_str());
    LOG_LEVEL = 2;
    testing::internal::CaptureStderr();
    Log(2, "copied");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("copied\n"), std::string::npos);
}

// Filled by fake_syslog and shared by all phases of the test below, which clears it before a phase
// whose records it counts from zero.
static std::vector<std::pair<int, std::string>> syslog_seen;
static void fake_syslog(int priority, const char *text) { syslog_seen.push_back({priority, text}); }

// LOG_SYSLOG sends each record within LOG_LEVEL to the syslog call with its
// level's priority (3 err, 4 warning, 5 notice, 6 info, 7 debug), without the
// file's prefix and line feed; the file's records stay as they are, and an
// empty LOG_NAME no longer stops the syslog copy.
TEST(Log, SyslogCopyWithPriorities) {
    std::string dir = temp_dir();
    std::string prefix = dir + "/bh";
    snprintf(LOG_NAME, sizeof LOG_NAME, "%s", prefix.c_str());
    // log_syslog_call is a replaceable function pointer. The last line of this test puts
    // Syslog_Record back, so that later records don't end up in the vector.
    log_syslog_call = fake_syslog;
    syslog_seen.clear();
    LOG_SYSLOG = 0;
    LOG_LEVEL = 1;
    Log(1, "off");
    EXPECT_TRUE(syslog_seen.empty());

    LOG_SYSLOG = 1;
    LOG_LEVEL = 5;
    // LOG_LEVEL 5 also copies the records to stderr. The capture only keeps them out of the test's
    // output, and its text is dropped.
    testing::internal::CaptureStderr();
    for (int level = 1; level <= 6; level++) Log(level, "level %d\n", level);
    testing::internal::GetCapturedStderr();
    const std::vector<std::pair<int, std::string>> expected = {
        {3, "level 1"}, {4, "level 2"}, {5, "level 3"}, {6, "level 4"}, {7, "level 5"}};
    EXPECT_EQ(syslog_seen, expected);  // level 6 is above LOG_LEVEL
    std::string s = read_file(today_log(prefix));
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 6);  // "off" and levels 1 to 5
    // "off\n" is 4 characters long, so the next record begins right behind it and its text comes
    // 30 characters later. This shows that the file keeps prefix and line feed while the syslog
    // copy has neither.
    EXPECT_EQ(s.find("level 1\n"), 30u + s.find("off\n") + 4);

    LOG_NAME[0] = 0;
    syslog_seen.clear();
    Log(1, "only to syslog");
    ASSERT_EQ(syslog_seen.size(), 1u);
    EXPECT_EQ(syslog_seen[0].second, "only to syslog");
    // Within 1 to 5 the priority is the level plus 2. Levels outside are held to the ends: 0 gives
    // 3 as level 1 does, and 6 or 9 give 7 as level 5 does.
    EXPECT_EQ(Syslog_Priority(0), 3);
    EXPECT_EQ(Syslog_Priority(6), 7);
    EXPECT_EQ(Syslog_Priority(9), 7);
    LOG_SYSLOG = 0;
    log_syslog_call = Syslog_Record;
}

TEST(Mutex, RecursiveLockTwice) {
    pthread_mutex_t m;
    pmutex_init(&m);
    ASSERT_EQ(pthread_mutex_lock(&m), 0);
    // On a plain mutex a trylock by the thread that already holds it would return EBUSY; 0 is
    // possible only if pmutex_init made it recursive. Each successful lock then needs its own
    // unlock.
    EXPECT_EQ(pthread_mutex_trylock(&m), 0);
    pthread_mutex_unlock(&m);
    pthread_mutex_unlock(&m);
}

TEST(GetString, TrimsLinesAndEndsAtEof) {
    char path[] = "/tmp/bhgsXXXXXX";
    int fd = mkstemp(path);
    // Blanks at both ends go, the carriage return included, while the blank inside stays. The
    // second line holds nothing but blanks and must come back as an empty string with result 1, so
    // that a caller can tell it from the end of the file.
    std::string content = "  \t hello world \r\n      \n";
    content += std::string(6000, 'a') + "\n\x80tail\n";
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
    FILE *f = fopen(path, "r");
    // 5000 bytes hold 4999 characters and the terminator, so the line of 6000 letters is returned
    // in two calls, as 4999 and 1001.
    static char s[5000];
    ASSERT_EQ(GetString(s, f), 1);
    EXPECT_STREQ(s, "hello world");
    ASSERT_EQ(GetString(s, f), 1);
    EXPECT_STREQ(s, "");
    ASSERT_EQ(GetString(s, f), 1);
    EXPECT_EQ(strlen(s), 4999u);  // an overlong line continues as the next one
    ASSERT_EQ(GetString(s, f), 1);
    EXPECT_EQ(strlen(s), 1001u);
    ASSERT_EQ(GetString(s, f), 1);
    EXPECT_STREQ(s, "\x80tail");  // bytes >= 128 are not blank
    EXPECT_EQ(GetString(s, f), 0);
    fclose(f);
    // A null stream gives the same answer as the end of a file, so a reader loop simply ends.
    EXPECT_EQ(GetString(s, nullptr), 0);
}

// Reads a stream to its end; the byte count, and the text when short.
static std::string drain(FILE *f, size_t *count) {
    std::string s;
    char buf[65536];
    size_t n;
    *count = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        *count += n;
        // The count covers the whole stream, but text is kept only until 100000 characters are
        // reached, so a file of TEXT_FILE_MAX bytes is counted without being held in memory.
        if (s.size() < 100000) s.append(buf, n);
    }
    return s;
}

TEST(OpenTextFile, RegularFilesAreReadWhole) {
    std::string dir = temp_dir();
    std::string text;
    // The lines add up to 48890 bytes, below the point where drain stops keeping text, so row 0
    // can be compared in full.
    for (int i = 0; i < 5000; i++) text += "line " + std::to_string(i) + "\n";
    struct Row {
        std::string path;
        std::string content;  // written first unless empty
        size_t bytes;         // expected byte count; SIZE_MAX: any non-zero
    } rows[] = {
        /* 0 */ {dir + "/text", text, text.size()},
        /* 1 */ {dir + "/empty", "", 0},
        /* 2 */ {"/proc/self/status", "", SIZE_MAX},  // says size 0, yet has content
        /* 3 */ {dir + "/at-limit", "", (size_t)TEXT_FILE_MAX},
    };
    FILE *w = fopen(rows[0].path.c_str(), "w");
    fwrite(text.data(), 1, text.size(), w);
    fclose(w);
    fclose(fopen(rows[1].path.c_str(), "w"));
    FILE *big = fopen(rows[3].path.c_str(), "w");
    // ftruncate extends the empty file to exactly TEXT_FILE_MAX bytes without writing them. The
    // row expects all of them back, so the limit itself is still allowed.
    ASSERT_EQ(ftruncate(fileno(big), TEXT_FILE_MAX), 0);
    fclose(big);

    testing::internal::CaptureStderr();
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        FILE *f = open_text_file(rows[i].path.c_str(), "test file");
        ASSERT_NE(f, nullptr) << "row " << i;
        size_t n;
        std::string got = drain(f, &n);
        fclose(f);
        if (rows[i].bytes == SIZE_MAX)
            EXPECT_GT(n, 0u) << "row " << i;
        else
            EXPECT_EQ(n, rows[i].bytes) << "row " << i;
        // Only row 0 has known text; the other rows are judged by their byte count.
        if (i == 0) {
            EXPECT_EQ(got, text);
        }
    }
    // A file that cannot be opened gives null without a word.
    EXPECT_EQ(open_text_file((dir + "/absent").c_str(), "test file"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    (void)!system(("rm -rf " + dir).c_str());
}

TEST(OpenTextFile, EndlessAndSpecialFilesAreRefusedWithOneLine) {
    std::string dir = temp_dir();
    {
        // The inner block ends the life of this object before the directory is removed below.
        EndlessFiles endless(dir);
        for (const auto &e : endless.entries) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(open_text_file(e.path.c_str(), "users file"), nullptr) << e.path;
            EXPECT_EQ(open_text_file(e.path.c_str(), "users file"), nullptr) << e.path;
            // Said once, not on every attempt of a reader that retries.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "users file " + e.path + e.refusal);
        }
        // Once a file of the kind was read, the next refusal is said again; a
        // refusal of another kind is said on its own.
        FILE *ok = fopen((dir + "/ok").c_str(), "w");
        fclose(ok);
        FILE *f = open_text_file((dir + "/ok").c_str(), "users file");
        ASSERT_NE(f, nullptr);
        fclose(f);
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_text_file("/dev/zero", "users file"), nullptr);
        EXPECT_EQ(open_text_file("/dev/zero", "rules file"), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "users file /dev/zero is not a regular file; not read\n"
                  "rules file /dev/zero is not a regular file; not read\n");
    }
    (void)!system(("rm -rf " + dir).c_str());
}

TEST(ParseStringValue, Cases) {
    struct Row {
        const char *src, *value, *rest;
    } rows[] = {
        {"  \"a\\101b c\" more", "aAb c", " more"},
        {"plain word", "plain", " word"},
        {"", "", ""},
        {"   ", "", ""},
        {"\"unterminated", "unterminated", ""},
        {"\"q\\\"x\" y", "q\"x", " y"},
        {"\"end\\", "end\\", ""},
        {"\"\\089\"", "\0", ""},  // 8 ends the octal reading at once
        {"\"\\12\"", "12", ""},   // fewer than three digits: literal
    };
    for (const Row &r : rows) {
        char src[100], dst[100];
        snprintf(src, sizeof src, "%s", r.src);
        // The fill makes a missing terminator visible: the compare would run on into the Z
        // characters. For the row whose value is a zero byte, it proves that the first byte was
        // really written.
        memset(dst, 'Z', sizeof dst);
        // The returned pointer stands behind what was consumed, so its text is compared with the
        // rest: behind the closing quote for a quoted value, at the blank for a plain word.
        char *rest = ParseStringValue(src, dst);
        EXPECT_STREQ(dst, r.value) << r.src;
        EXPECT_STREQ(rest, r.rest) << r.src;
    }
}

TEST(CheckLikeMask, Cases) {
    struct Row {
        const char *mask, *text;
        int expected;
    } rows[] = {
        {"a%b", "ab", 1},
        {"a_c", "abc", 1},
        {"abc", "ABC", 0},
        {"%", "", 1},
        {"ab", "abc", 0},
        {"abc", "ab", 0},
        {"%.example.com", "www.example.com", 1},
        {"%.example.com", "example.com", 0},
        {"a%%", "a", 0},
        {"_", "", 0},
        {"", "", 1},
        {"%b%d", "abcd", 1},
        {"%b%d", "abce", 0},
    };
    // The mask must cover the whole text, and case counts. A percent sign may stand for nothing,
    // as in "a%b" on "ab", but "a%%" fails on "a": the first sign is not the last of the mask, and
    // no text is left to try the remainder on.
    for (const Row &r : rows) EXPECT_EQ(Check_Like_Mask(r.mask, r.text), r.expected) << r.mask << " / " << r.text;
}

TEST(CheckLikeMask, NoDecisionWithin256PositionsIsNoMatch) {
    std::string t(300, 'x');
    // The text is compared with itself and still fails: after 256 equal positions neither string
    // has ended, and an undecided walk counts as no match.
    EXPECT_EQ(Check_Like_Mask(t.c_str(), t.c_str()), 0);
    std::string m = "%" + std::string(1, 'y');
    EXPECT_EQ(Check_Like_Mask(m.c_str(), t.c_str()), 0);
}

static std::string md5_hex(const std::string &s) {
    uint32_t h[4];
    md5(s.data(), s.size(), h);
    // 32 digits and the terminator. Each snprintf writes two digits and a zero byte, which the
    // next round overwrites; the last zero stays.
    char out[33];
    const uint8_t *b = (const uint8_t *)h;  // little-endian host: state words are the digest bytes
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", b[i]);
    return out;
}

TEST(Md5, Rfc1321Vectors) {
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
    // 56 bytes leave no room in the block for the padding byte and the 8-byte length, since 56 + 1
    // + 8 = 65 is more than 64. The padding therefore spills into a second block.
    EXPECT_EQ(md5_hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
}

TEST(Md5, Hash64FoldAndInputCap) {
    // The two halves of the digest, read as little-endian 64-bit numbers, are combined by
    // exclusive or: 0xb04fd23c98500190 ^ 0x727fe1287d3f96d6 = 0xc2303314e56f9746.
    EXPECT_EQ(md5_hash_64("abc", 3), 0xc2303314e56f9746ULL);
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7);
    // Input beyond 79744 bytes (1246 blocks of 64) does not change the hash. The next check shows
    // that the last byte below this limit still does.
    EXPECT_EQ(md5_hash_64(big.data(), 100000), md5_hash_64(big.data(), 79744));
    EXPECT_NE(md5_hash_64(big.data(), 79743), md5_hash_64(big.data(), 79744));
}

// Each function returns the full-width number that has src as its low bits and lies nearest to
// base. With 16 bits, src 5 and base 3 * 65536 - 16, the candidate 21 above the base wins over the
// one in the base's own block, 65515 below it.
TEST(ApplyBits, WideningTable) {
    const uint64_t S16 = 1ULL << 16, S24 = 1ULL << 24, S32 = 1ULL << 32;
    struct Row {
        int bits;
        uint64_t src, base, expected;
    } rows[] = {
        {16, 5, 3 * S16 - 16, 3 * S16 + 5},
        {16, S16 - 16, 3 * S16 + 5, 3 * S16 - 16},
        {16, 0x1233, 7 * S16 + 0x1234, 7 * S16 + 0x1233},
        {16, 0x1234, 7 * S16 + 0x1234, 7 * S16 + 0x1234},
        {16, 0xFFFF, 10, ~0ULL},  // far ahead of a small base wraps below zero
        {24, 3, 2 * S24 - 2, 2 * S24 + 3},
        {24, S24 - 1, 5 * S24 + 1, 5 * S24 - 1},
        {32, 7, 4 * S32 - 1, 4 * S32 + 7},
        {32, S32 - 2, 9 * S32 + 2, 9 * S32 - 2},
    };
    for (const Row &r : rows) {
        uint64_t got = r.bits == 16   ? apply_bits_16(r.src, r.base)
                       : r.bits == 24 ? apply_bits_24(r.src, r.base)
                                      : apply_bits_32(r.src, r.base);
        EXPECT_EQ(got, r.expected) << r.bits << " " << r.src << " " << r.base;
    }
}

// The plain recursive walk, kept here as the reference for the remembered one.
static int naive_like(const char *mask, const char *text) {
    for (int i = 0; i < 256; i++) {
        if (mask[i] == '%') {
            // A percent sign at the end accepts whatever is left, even nothing. This case must
            // come before the loop, which makes no attempt at all when the text has ended.
            if (mask[i + 1] == 0) return 1;
            for (int k = i; text[k] != 0 && k <= 255; k++)
                if (naive_like(mask + i + 1, text + k)) return 1;
            return 0;
        }
        // One string ending before the other is a mismatch. Once this line is passed, a zero in
        // the mask means that both have ended, and an underscore below is sure to have a character
        // to stand for.
        if ((mask[i] == 0) != (text[i] == 0)) return 0;
        if (mask[i] == 0) return 1;
        if (mask[i] != text[i] && mask[i] != '_') return 0;
    }
    return 0;
}

TEST(CheckLikeMask, AgreesWithPlainWalkOnRandomShortInputs) {
    // A fixed seed repeats the same sequence on the same C library, so a failing pair can be
    // reproduced.
    srand(12345);
    const char alphabet[] = "ab%_.";
    for (int n = 0; n < 20000; n++) {
        char mask[9], text[13];
        int lm = rand() % 9, lt = rand() % 13;
        // Two of the five characters are wildcards, so most masks branch. The modulus 5 also keeps
        // the array's terminating zero from being picked.
        for (int i = 0; i < lm; i++) mask[i] = alphabet[rand() % 5];
        mask[lm] = 0;
        for (int i = 0; i < lt; i++) text[i] = "ab."[rand() % 3];
        text[lt] = 0;
        ASSERT_EQ(Check_Like_Mask(mask, text), naive_like(mask, text)) << mask << " / " << text;
    }
}

TEST(CheckLikeMask, ManyPercentSignsOnALongNameStayCheap) {
    // Without remembering failed suffix pairs this takes tens of seconds.
    std::string name(250, 'a');
    // The text has no b, so each way of placing the four earlier "%a" parts fails only at the very
    // end. That is the worst case for a walk that forgets its failures.
    EXPECT_EQ(Check_Like_Mask("%a%a%a%a%b", name.c_str()), 0);
    std::string dots(146, '.');
    EXPECT_EQ(Check_Like_Mask("%.%.%.%.x", dots.c_str()), 0);
    EXPECT_EQ(Check_Like_Mask("%.%.%.%.", dots.c_str()), 1);
    std::string mixed = std::string(200, 'a') + "b";
    // The same mask has to succeed once a b ends the name, so a remembered failure must not hide a
    // match that exists.
    EXPECT_EQ(Check_Like_Mask("%a%a%a%a%b", mixed.c_str()), 1);
}
