// DNS answer reading under arbitrary messages: never reads outside the
// message (a heap copy of exactly its length), takes at most 128 addresses,
// and every name it decodes fits the host buffer and ends inside the message.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "devices/qln_link.h"
#include "policy/ip_records.h"
#include "policy/ip_rules.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The answers' lines on standard output are not what is tested here.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    max_links = 2;
    snprintf(qln_links[0].tun_if_name, sizeof(qln_links[0].tun_if_name), "wan0");
    snprintf(qln_links[1].tun_if_name, sizeof(qln_links[1].tun_if_name), "wan1");
    char path[64];
    snprintf(path, sizeof(path), "/tmp/braidhub-dns-fuzz-%d", (int)getpid());
    FILE *f = fopen(path, "w");
    if (f) {
        fputs("%.example.com wan0\nwww.a.test drop\n%.cdn.test wan1,drop\n", f);
        fclose(f);
        Reload_IP_Rules(path);
        unlink(path);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65535) return 0;
    uint8_t *msg = new uint8_t[size ? size : 1];
    memcpy(msg, data, size);
    const int len = (int)size;

    const int before = max_ip_records;
    const int n = Process_All_DNS_Answers(msg, len);
    if (n < 0 || n > MAX_DNS_ANSWERS) abort();
    if (max_ip_records < before || max_ip_records > MAX_IP_RECORDS) abort();
    if (max_ip_records - before > n) abort();

    // Every name position a message can start a name at.
    char host[DNS_HOST_LEN + 8];
    for (int index = 12; index < len && index < 12 + 64; index++) {
        memset(host, 0x7e, sizeof(host));
        const int end = dns_hostname(msg, index, host, DNS_HOST_LEN, len);
        if (end != -1 && (end <= index || end > len)) abort();
        if (strnlen(host, DNS_HOST_LEN) > DNS_HOST_LEN - 4) abort();
        for (size_t i = DNS_HOST_LEN; i < sizeof(host); i++)
            if (host[i] != 0x7e) abort();
    }
    delete[] msg;
    return 0;
}
