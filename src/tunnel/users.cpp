// Users file: the clients allowed in, each with the hash of the key it must
// prove, and the check of a client's authentication answer.
//
// File format: one client per line, "<number> <key> [<vlan>]", words split at
// white space, further words ignored; blank lines and lines starting with '#'
// are skipped, as are lines without a key or whose number is not positive.
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/functions.h"
#include "runtime/globals.h"
#include "tunnel/ecc.h"
#include "tunnel/server.h"

CLIENT_AUTH client_auth[MAX_CLIENT_AUTH];
int max_client_auth = 0;

namespace {

// Splits line into at most n words at white space; returns the number found.
int split_words(char *line, char **words, int n) {
    int count = 0;
    char *p = line;
    while (count < n) {
        while (*p != 0 && isspace((unsigned char)*p)) p++;
        if (*p == 0) break;
        words[count++] = p;
        while (*p != 0 && !isspace((unsigned char)*p)) p++;
        if (*p == 0) break;
        *p++ = 0;
    }
    return count;
}

// Reads the users file into table; entries made, or -1 when it cannot be opened.
int read_users(const char *fname, CLIENT_AUTH *table) {
    FILE *f = open_text_file(fname, "users file");
    if (f == nullptr) return -1;
    int n = 0;
    char line[USERS_LINE_MAX + 2];
    while (fgets(line, USERS_LINE_MAX + 1, f) != nullptr) {
        char *w[3];
        int words = split_words(line, w, 3);
        if (words < 2 || w[0][0] == '#') continue;
        int number = atoi(w[0]);
        if (number <= 0) continue;
        if (n >= MAX_CLIENT_AUTH) break;
        table[n].client_number = number;
        table[n].hash = md5_hash_64(w[1], (int)strlen(w[1]));
        table[n].vlan_id = words > 2 ? atoi(w[2]) : -1;
        n++;
    }
    fclose(f);
    return n;
}

}  // namespace

int Check_Users_File(const char *fname, FILE *out) {
    FILE *f = fopen(fname, "r");
    if (f == nullptr) {
        fprintf(out, "%s: cannot read: %s\n", fname, strerror(errno));
        return 1;
    }
    int problems = 0, line_no = 0, entries = 0;
    char line[USERS_LINE_MAX + 2];
    while (fgets(line, USERS_LINE_MAX + 1, f) != nullptr) {
        line_no++;
        char *w[3];
        int words = split_words(line, w, 3);
        if (words == 0 || w[0][0] == '#') continue;
        char *end;
        long number = strtol(w[0], &end, 10);
        const char *fault = nullptr;
        if (*end != 0 || number <= 0 || number > INT32_MAX)
            fault = "the client number is not a positive whole number; line skipped";
        else if (words < 2)
            fault = "no key; line skipped";
        else if (words > 2 && (strtol(w[2], &end, 10), *end != 0))
            fault = "the VLAN is not a whole number";
        if (fault) {
            fprintf(out, "%s:%d: %s\n", fname, line_no, fault);
            problems++;
        } else if (++entries == MAX_CLIENT_AUTH + 1) {
            fprintf(out, "%s:%d: more than %d users; the rest is not read\n", fname, line_no, MAX_CLIENT_AUTH);
            problems++;
        }
    }
    fclose(f);
    return problems;
}

void Reload_Clients(const char *fname) {
    // Its first call is the last step of start-up, after the configuration has
    // settled the device-proof key.
    ECC_Report_Demo_Key();

    if (fname == nullptr || fname[0] == 0) return;
    CLIENT_AUTH fresh[MAX_CLIENT_AUTH];  // 16 KiB; built outside the lock
    int n = read_users(fname, fresh);
    if (n < 0) return;
    main_lock();
    memcpy(client_auth, fresh, sizeof(client_auth));
    max_client_auth = n;
    main_unlock();
}

int Check_Auth_Client(int *client_number, uint64_t AUTH, uint64_t RND, int *vlan_id) {
    int n = max_client_auth;
    for (int i = 0; i < n; i++) {
        main_lock();
        CLIENT_AUTH a = client_auth[i];
        main_unlock();
        uint8_t both[16];
        memcpy(both, &a.hash, 8);  // little-endian host: the 8 little-endian bytes
        memcpy(both + 8, &RND, 8);
        if (md5_hash_64(both, 16) == AUTH) {
            // The answer itself is never logged: beside RND it would allow an
            // offline search for the key.
            Log(5, "check hash %016llx %d\n", (unsigned long long)RND, a.client_number);
            *client_number = a.client_number;
            *vlan_id = a.vlan_id;
            return 1;
        }
    }
    Log(5, "check hash %016llx %d\n", (unsigned long long)RND, 0);
    return 0;
}
