// Rule look-up and DNS answer reading, the two per-packet costs of the rules:
// Get_IP_Rule over 10,000 IP rules spread over 20 prefix lengths (a hit at
// any length, a /32, and a miss that tries all 20 lengths), and Process_All_DNS_Answers on a 10-answer response with
// domain rules loaded.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "devices/qln_link.h"
#include "policy/ip_records.h"
#include "policy/ip_rules.h"
#include "runtime/fast_db.h"
#include "runtime/globals.h"

namespace {

struct RuleSet {
    std::vector<uint32_t> covered;  // addresses (network order) that some rule covers
    std::vector<uint32_t> longest;  // addresses whose best rule is a /32
    std::vector<uint32_t> missed;   // addresses no rule covers
};

// 10,000 distinct rules, 500 at each prefix length 13 ... 32, at random
// places in the whole address space.
const RuleSet &rules() {
    static RuleSet set;
    static bool made = false;
    if (made) return set;
    made = true;
    static const uint32_t idx[1] = {IP_RULES_INDEX_VALUE};
    if (p_ip_rules_db == nullptr) p_ip_rules_db = new FAST_DB(1, idx, nullptr);
    std::mt19937 rng(12345);
    int8_t groups[IP_RULES_GROUPS_SIZE];
    memset(groups, (uint8_t)(int8_t)DIRECTION_NONE, sizeof(groups));
    groups[0] = 1;
    for (int len = 13; len <= 32; len++) {
        const uint32_t mask = 0xFFFFFFFFu << (32 - len);
        std::set<uint32_t> seen;
        while (seen.size() < 500) {
            const uint32_t host = rng();
            if (!seen.insert(host & mask).second) continue;
            char text[32];
            snprintf(text, sizeof(text), "%u.%u.%u.%u/%d", host >> 24, (host >> 16) & 255, (host >> 8) & 255,
                     host & 255, len);
            Add_IP_Rule(text, groups);
            set.covered.push_back(htonl(host));
            if (len == 32) set.longest.push_back(htonl(host));
        }
    }
    int8_t g[IP_RULES_GROUPS_SIZE];
    while (set.missed.size() < 4096) {
        const uint32_t a = htonl(rng());
        if (!Get_IP_Rule(a, g)) set.missed.push_back(a);
    }
    return set;
}

void BM_Get_IP_Rule_Hit(benchmark::State &state) {
    const RuleSet &set = rules();
    int8_t g[IP_RULES_GROUPS_SIZE];
    size_t i = 0;
    int found = 0;
    for (auto _ : state) {
        found += Get_IP_Rule(set.covered[i], g);
        if (++i == set.covered.size()) i = 0;
    }
    if (found != (int)state.iterations()) state.SkipWithError("a covered address was not found");
    state.counters["rules"] = max_ip_rules;
}
BENCHMARK(BM_Get_IP_Rule_Hit);

void BM_Get_IP_Rule_Slash32(benchmark::State &state) {
    const RuleSet &set = rules();
    int8_t g[IP_RULES_GROUPS_SIZE];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Get_IP_Rule(set.longest[i], g));
        if (++i == set.longest.size()) i = 0;
    }
}
BENCHMARK(BM_Get_IP_Rule_Slash32);

void BM_Get_IP_Rule_Miss(benchmark::State &state) {
    const RuleSet &set = rules();
    int8_t g[IP_RULES_GROUPS_SIZE];
    size_t i = 0;
    int found = 0;
    for (auto _ : state) {
        found += Get_IP_Rule(set.missed[i], g);  // all 20 lengths tried
        if (++i == set.missed.size()) i = 0;
    }
    if (found != 0) state.SkipWithError("an address outside every rule was found");
}
BENCHMARK(BM_Get_IP_Rule_Miss);

// One question, ten A answers whose owner names point back at it.
std::vector<uint8_t> ten_answers() {
    std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 10, 0, 0, 0, 0};
    const char *labels[] = {"static", "cdn", "example", "com"};
    for (const char *l : labels) {
        m.push_back((uint8_t)strlen(l));
        m.insert(m.end(), l, l + strlen(l));
    }
    m.push_back(0);
    const uint8_t tail[] = {0, 1, 0, 1};
    m.insert(m.end(), tail, tail + 4);
    for (int i = 0; i < 10; i++) {
        const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 198, 51, 100, (uint8_t)(10 + i)};
        m.insert(m.end(), rr, rr + sizeof(rr));
    }
    return m;
}

void load_domain_rules() {
    static bool done = false;
    if (done) return;
    done = true;
    max_links = 2;
    snprintf(qln_links[0].tun_if_name, sizeof(qln_links[0].tun_if_name), "wan0");
    char path[64];
    snprintf(path, sizeof(path), "/tmp/braidhub-policy-bench-%d", (int)getpid());
    FILE *f = fopen(path, "w");
    if (!f) return;
    // Ten patterns, the matching one last: every answer scans them all.
    for (int i = 0; i < 9; i++) fprintf(f, "%%.site%d.test wan0\n", i);
    fprintf(f, "%%.example.com wan0,drop\n");
    fclose(f);
    Reload_IP_Rules(path);
    unlink(path);
}

void BM_Process_All_DNS_Answers_10(benchmark::State &state) {
    load_domain_rules();
    std::vector<uint8_t> msg = ten_answers();
    // The answers' lines go to standard output, which the benchmark's own
    // report uses too: point it at /dev/null for the timed loop only.
    fflush(stdout);
    const int saved = dup(1), null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    int taken = 0;
    for (auto _ : state) taken += Process_All_DNS_Answers(msg.data(), (int)msg.size());
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null_fd);
    if (taken != 10 * (int)state.iterations()) state.SkipWithError("not every answer was taken");
    state.SetItemsProcessed(state.iterations() * 10);
    state.counters["domain_rules"] = max_dns_rules;
}
BENCHMARK(BM_Process_All_DNS_Answers_10);

}  // namespace
