// Users-file reader under arbitrary file contents: the table stays within
// its bounds, every entry has a positive number, and the key check over it
// terminates with a consistent answer.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tunnel/server.h"

static char path[64];

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    snprintf(path, sizeof(path), "/tmp/braidhub-users-fuzz-%d", (int)getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fopen(path, "wb");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    max_client_auth = 0;
    Reload_Clients(path);
    unlink(path);

    if (max_client_auth < 0 || max_client_auth > MAX_CLIENT_AUTH) abort();
    for (int i = 0; i < max_client_auth; i++)
        if (client_auth[i].client_number <= 0) abort();
    if (max_client_auth > 0) {
        // The answer for the first entry is found, with that entry's number.
        const uint64_t RND = 0x0102030405060708ULL;
        uint8_t both[16];
        memcpy(both, &client_auth[0].hash, 8);
        memcpy(both + 8, &RND, 8);
        int number = 0, vlan = 0;
        if (Check_Auth_Client(&number, md5_hash_64(both, 16), RND, &vlan) != 1) abort();
        if (number <= 0) abort();
    }
    return 0;
}
