// Link and server declarations: number pairs, address lists, link records
// and server tables filled from the configuration's words, the per-link keys
// that name a link by index or name, and the server and probe lists.
#include "config/link_decl.h"

#include <arpa/inet.h>

#include <string>

#include "config/config.h"
#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "devices_fixture.h"

namespace {

// inet_addr returns the address in network byte order, the same form the link record and the
// tables hold, so values compare without conversion. Text it can't parse gives INADDR_NONE.
uint32_t A(const char *s) { return inet_addr(s); }

struct Pair {
    int a, b;
};

// Declares a link on device 0 and returns what Set_Link printed.
std::string declare(int *ok, const char *local, const char *gw, const char *lports, const char *raddr,
                    const char *rports, const char *proto = "", const char *prio = "", const char *name = "wan0",
                    int dev = 0) {
    // Googletest allows one stdout capture at a time, so a test must not call this while its own
    // capture is open. The result goes out through ok because the return value carries the printed
    // text.
    testing::internal::CaptureStdout();
    *ok = Set_Link(dev, local, gw, lports, raddr, rports, proto, prio, name);
    return testing::internal::GetCapturedStdout();
}

// The tables are flat arrays with one row per server and one column per link: port(1, 0) reads
// index MAX_LINKS, not index 1. Swapping the arguments would still compile and read another link's
// cell.
int port(int server, int link) { return QLN_PORTS_MAT[server * MAX_LINKS + link]; }
uint32_t server(int server, int link) { return QLN_SERVERS_MAT[server * MAX_LINKS + link]; }
std::string domain(int server, int link) { return QLN_DOMAINS_MAT[server * MAX_LINKS + link]; }

}  // namespace

TEST(ParseValues, NumberPairs) {
    // The rows fit one rule: runs of digits are the numbers and everything else, a minus sign
    // included, separates them. A missing second number counts as 0, and a second below the first
    // is raised to it. So "5000" gives 5000/5000 and "10-5" gives 10/10. "4294967295" wraps to -1
    // in an int, and 0 is not below -1, so the second stays 0.
    struct Row {
        const char *in;
        int v1, v2;
    } rows[] = {
        {"1025:65500", 1025, 65500},
        {"5000", 5000, 5000},
        {"", 0, 0},
        {nullptr, 0, 0},
        {"-7", 7, 7},
        {"10-5", 10, 10},
        {"a1b2c3", 1, 2},
        {"0", 0, 0},
        {" 80 : 90 ", 80, 90},
        {"1:2:3", 1, 2},
        {"4294967295", -1, 0},
    };
    for (const Row &r : rows) {
        // The two start values differ from each other and from every expected result, so a row
        // expecting 0 proves that the output was written, even for null input.
        int v1 = 123, v2 = 456;
        Parse_Values(r.in, &v1, &v2);
        EXPECT_EQ(v1, r.v1) << (r.in ? r.in : "(null)");
        EXPECT_EQ(v2, r.v2) << (r.in ? r.in : "(null)");
    }
    // Only the first 99 characters are read.
    std::string s(98, ' ');
    // The 98 blanks put the digit 1 in position 99, the last one read. The digits 2345 fall behind
    // the limit, and the lone 1 then serves as both numbers.
    s += "12345";
    int v1, v2;
    Parse_Values(s.c_str(), &v1, &v2);
    EXPECT_EQ(v1, 1);
    EXPECT_EQ(v2, 1);
}

TEST(FillAddresses, ListsWithPortsNamesAndFill) {
    uint32_t addrs[8];
    char domains[8][256];
    int ports[8];
    // Each call starts from known filler: 0xAB bytes show an address that was not written, and -1
    // shows a port that was left alone. Without the reset, results of the previous list could
    // satisfy the next checks.
    auto fill = [&](const char *s) {
        memset(addrs, 0xAB, sizeof(addrs));
        memset(domains, 0, sizeof(domains));
        for (int &p : ports) p = -1;
        return Fill_Addresses(s, addrs, domains, ports);
    };
    EXPECT_EQ(fill("10.0.0.1:4000,10.0.0.2"), 2);
    EXPECT_EQ(addrs[0], A("10.0.0.1"));
    EXPECT_EQ(ports[0], 4000);
    // The last entry is repeated into the unused slots, so the loop starts at the entry itself,
    // slot 1, and runs to the end. The returned count still covers the listed entries alone.
    for (int i = 1; i < 8; i++) {
        EXPECT_EQ(addrs[i], A("10.0.0.2")) << i;
        EXPECT_EQ(ports[i], -1) << i;  // ports are not copied forward
    }

    // A blank, a comma or both together separate entries. An entry that is a name leaves address 0
    // and fills the domain; an address leaves the domain empty. Readers can therefore tell the two
    // kinds apart by a zero address.
    EXPECT_EQ(fill("srv.example.net:99 10.0.0.3, name2"), 3);
    EXPECT_EQ(addrs[0], 0u);
    EXPECT_STREQ(domains[0], "srv.example.net");
    EXPECT_EQ(ports[0], 99);
    EXPECT_EQ(addrs[1], A("10.0.0.3"));
    EXPECT_STREQ(domains[1], "");
    for (int i = 2; i < 8; i++) {
        EXPECT_EQ(addrs[i], 0u);
        EXPECT_STREQ(domains[i], "name2");
    }

    // With no entries there is nothing to repeat, yet the 0xAB filler must be gone: the first
    // address is cleared to 0.
    EXPECT_EQ(fill(""), 0);
    EXPECT_EQ(addrs[0], 0u);
    EXPECT_EQ(fill(" ,, "), 0);
    EXPECT_EQ(fill(nullptr), 0);

    // Nine addresses meet eight slots: the ninth is dropped, and the count stops at 8 as well.
    EXPECT_EQ(fill("1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4,5.5.5.5,6.6.6.6,7.7.7.7,8.8.8.8,9.9.9.9"), 8);
    EXPECT_EQ(addrs[7], A("8.8.8.8"));

    // A 256-byte slot holds 255 characters and the terminator, so 300 are cut to 255. Slot 7 shows
    // that the copy repeated forward has the same length.
    std::string longname(300, 'x');
    EXPECT_EQ(fill(longname.c_str()), 1);
    EXPECT_EQ(strlen(domains[0]), 255u);
    EXPECT_EQ(strlen(domains[7]), 255u);

    EXPECT_EQ(fill("10.0.0.x"), 1);
    EXPECT_EQ(addrs[0], INADDR_NONE);  // malformed dotted text gives inet_addr's answer
}

// The declaration examples: what the link record and the server tables hold.
TEST(SetLink, DeclarationsFillLinkAndServerTables) {
    // The link takes its type and MAC from the pool entry of its device, so both must be set
    // before the declaration.
    tun_pool[0].link_type = LINK_TYPE_TAP;
    tun_pool[0].mac = 0x0000554433221102ULL;
    int ok;
    std::string out =
        declare(&ok, "10.0.0.2", "10.0.0.1", "1025:65500", "10.0.0.1:4000,10.0.0.2", "5000", "udp", "backup");
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(out, "link 0 : (0) 0200000a (1025/65500) 0100000a (4000/4000) 1/0 2\n");
    const QLN_LINK &l = qln_links[0];
    EXPECT_EQ(max_links, 1);
    EXPECT_EQ(l.tun, 0);
    EXPECT_EQ(l.link_type, LINK_TYPE_TAP);
    EXPECT_EQ(l.tap_mac, 0x0000554433221102ULL);
    EXPECT_EQ(l.gw_mac, 0u);
    EXPECT_EQ(l.local_address, A("10.0.0.2"));
    EXPECT_EQ(l.tap_gw_addr, A("10.0.0.1"));
    // The link's own remote end is the first server of the list. Its port is that server's 4000,
    // not the 5000 from the remote ports word, which serves the entries without a port.
    EXPECT_EQ(l.remote_address, A("10.0.0.1"));
    EXPECT_EQ(l.local_port_min, 1025);
    EXPECT_EQ(l.local_port_max, 65500);
    EXPECT_EQ(l.remote_port_min, 4000);
    EXPECT_EQ(l.remote_port_max, 4000);
    EXPECT_STREQ(l.tun_if_name, "wan0");
    // The count is of listed servers, although all eight rows of the column are filled.
    EXPECT_EQ(max_qln_servers, 2);
    EXPECT_EQ(server(0, 0), A("10.0.0.1"));
    EXPECT_EQ(port(0, 0), 4000);
    for (int s = 1; s < 8; s++) {
        EXPECT_EQ(server(s, 0), A("10.0.0.2")) << s;
        EXPECT_EQ(port(s, 0), 5000) << s;
    }
    for (int s = 0; s < 8; s++) EXPECT_EQ(port(s, 1), -1) << "column 1 untouched";
}

TEST(SetLink, RemotePortsAndAddressForms) {
    struct Row {
        const char *raddr, *rports;
        uint32_t remote;
        int rmin, rmax;
        int server0_port;
    } rows[] = {
        {"10.0.0.9", "1025:65500", A("10.0.0.9"), 1025, 1025, 1025},  // a range collapses to its lower end
        {"0.0.0.0", "0", 0, 0, 0, 0},                                 // any address, any port
        {"", "", 0, 0, 0, 0},
        {"10.0.0.9:7000", "1025:65500", A("10.0.0.9"), 7000, 7000, 7000},  // the server's own port wins
        {"srv.example", "6000", 0, 6000, 6000, 6000},
    };
    // Every accepted declaration takes the next free index, so L follows the link just declared
    // and also picks its column in the server tables.
    int L = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.raddr);
        int ok;
        declare(&ok, "", nullptr, "", r.raddr, r.rports);
        ASSERT_EQ(ok, 1);
        const QLN_LINK &l = qln_links[L];
        EXPECT_EQ(l.remote_address, r.remote);
        EXPECT_EQ(l.remote_port_min, r.rmin);
        EXPECT_EQ(l.remote_port_max, r.rmax);
        EXPECT_EQ(l.local_address, 0u);
        EXPECT_EQ(l.tap_gw_addr, 0u);
        EXPECT_EQ(l.local_port_min, 0);
        EXPECT_EQ(port(0, L), r.server0_port);
        L++;
    }
}

TEST(SetLink, TransportsAndPriorities) {
    // The transport and priority words are matched without regard to case. An unknown, empty or
    // null transport enables both UDP and TCP, and such a priority means normal. LINK_INACTIVE
    // marks an enabled transport here, LINK_NOT_USED a disabled one.
    struct Row {
        const char *proto, *prio;
        int udp, tcp, priority;
    } rows[] = {
        {"udp", "", LINK_INACTIVE, LINK_NOT_USED, LINK_PRIORITY_NORMAL},
        {"UDP", "Preferred", LINK_INACTIVE, LINK_NOT_USED, LINK_PRIORITY_PREFERRED},
        {"Tcp", "BACKUP", LINK_NOT_USED, LINK_INACTIVE, LINK_PRIORITY_BACKUP},
        {"", "normal", LINK_INACTIVE, LINK_INACTIVE, LINK_PRIORITY_NORMAL},
        {"both", "whatever", LINK_INACTIVE, LINK_INACTIVE, LINK_PRIORITY_NORMAL},
        {nullptr, nullptr, LINK_INACTIVE, LINK_INACTIVE, LINK_PRIORITY_NORMAL},
    };
    int L = 0;
    for (const Row &r : rows) {
        int ok;
        declare(&ok, "", nullptr, "", "", "", r.proto, r.prio);
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(qln_links[L].udp_state, r.udp) << L;
        EXPECT_EQ(qln_links[L].tcp_state, r.tcp) << L;
        EXPECT_EQ(qln_links[L].priority, r.priority) << L;
        L++;
    }
}

// A ninth link, a port value that overflows into a negative one and a link
// without a device are refused; a refused link is not counted.
TEST(SetLink, Refusals) {
    int ok;
    declare(&ok, "", nullptr, "99999999999999999999", "", "");
    EXPECT_EQ(ok, 0);
    // This is the value that Parse_Values turns into -1, here given as the remote port.
    declare(&ok, "", nullptr, "", "", "4294967295");
    EXPECT_EQ(ok, 0);
    declare(&ok, "", nullptr, "", "", "", "", "", "wan0", -1);
    EXPECT_EQ(ok, 0);
    // Refusals use up no index, which is why all eight declarations below still fit.
    EXPECT_EQ(max_links, 0);
    for (int i = 0; i < 8; i++) {
        declare(&ok, "", nullptr, "", "", "");
        EXPECT_EQ(ok, 1);
    }
    std::string out = declare(&ok, "", nullptr, "", "", "");
    EXPECT_EQ(ok, 0);
    // A refused declaration prints nothing; reporting it is left to the caller, as the
    // configuration load does in NinthLinkLineStopsTheLoad.
    EXPECT_EQ(out, "");
    EXPECT_EQ(max_links, 8);
    // The name is cut to 49 characters.
    EXPECT_EQ(strlen(qln_links[0].tun_if_name), 4u);
}

TEST(SetLink, NameCutTo49) {
    std::string name(60, 'n');
    int ok;
    declare(&ok, "", nullptr, "", "", "", "", "", name.c_str());
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(std::string(qln_links[0].tun_if_name), std::string(49, 'n'));
}

// The ninth link line of a configuration stops the load with its message.
TEST(SetLink, NinthLinkLineStopsTheLoad) {
    // This comes before anything else because the load below works on link_tun interfaces, which
    // must not appear in the host's own network.
    REQUIRE_PRIVATE_NETNS();
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char dir[] = "/tmp/bh_linkdecl_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/server.ini";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 9; i++)
        fprintf(f, "link_tun bhl%d 10.9.%d.1 255.255.255.0 10.9.%d.1 4000 0.0.0.0 0 udp\n", i % 2, i, i);
    // Closing flushes the buffered lines; before that the loader could read an empty or partial
    // file.
    fclose(f);
    testing::internal::CaptureStdout();
    int r = Load_Config(path.c_str(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // The file goes before its directory, since rmdir removes empty directories only, and both go
    // before the checks.
    unlink(path.c_str());
    rmdir(dir);
    // The load returns 0 for failure but does not undo its work: the eight links declared before
    // the bad line remain.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(max_links, 8);
    EXPECT_NE(out.find("can't init link link_tun bhl0 10.9.8.1"), std::string::npos) << out;
    EXPECT_NE(out.find("link 7 : "), std::string::npos) << out;
}

TEST(SetLinkServers, ReplacesOneColumnByIndexOrName) {
    int ok;
    declare(&ok, "", nullptr, "", "10.0.0.1:4000", "5000", "", "", "wan0");
    char one[] = "1", list[] = "10.0.1.1:4100,10.0.1.2";
    Set_Link_Servers(one, list);  // link 1 is not declared yet
    // 0 and -1 are the values of a cell that no declaration has set.
    EXPECT_EQ(server(0, 1), 0u);
    EXPECT_EQ(port(0, 1), -1);
    declare(&ok, "", nullptr, "", "10.0.0.2", "6000", "", "", "wan1");
    EXPECT_EQ(max_qln_servers, 1);

    char name[] = "wan1";
    Set_Link_Servers(name, list);
    // The longer list raises the server count from 1 to 2.
    EXPECT_EQ(max_qln_servers, 2);
    EXPECT_EQ(server(0, 1), A("10.0.1.1"));
    EXPECT_EQ(port(0, 1), 4100);
    EXPECT_EQ(server(1, 1), A("10.0.1.2"));
    EXPECT_EQ(port(1, 1), 6000);  // no port given: the earlier one stays
    EXPECT_EQ(server(7, 1), A("10.0.1.2"));
    EXPECT_EQ(server(0, 0), A("10.0.0.1"));  // other links untouched
    // The link record's own remote end does not change.
    EXPECT_EQ(qln_links[1].remote_address, A("10.0.0.2"));
    EXPECT_EQ(qln_links[1].remote_port_min, 6000);

    char zero[] = "0", named[] = "host.example:4444";
    Set_Link_Servers(zero, named);
    EXPECT_EQ(server(0, 0), 0u);
    EXPECT_EQ(domain(0, 0), "host.example");
    EXPECT_EQ(port(0, 0), 4444);
    char empty[] = "";
    Set_Link_Servers(zero, empty);  // an empty list changes nothing
    EXPECT_EQ(domain(0, 0), "host.example");
    char unknown[] = "wan9", eight[] = "8";
    Set_Link_Servers(unknown, list);
    Set_Link_Servers(eight, list);
    EXPECT_EQ(domain(0, 0), "host.example");
}

// A link is named by its index when the word starts with a digit, else by
// its device name; a device name starting with a digit is reachable only by
// index.
TEST(SetLinkNatAndDns, LinkNamedByIndexOrName) {
    int ok;
    declare(&ok, "", nullptr, "", "", "", "", "", "wan0");
    declare(&ok, "", nullptr, "", "", "", "", "", "5g");
    char wan0[] = "wan0", one[] = "1", g5[] = "5g", three[] = "3", nope[] = "nope", minus[] = "-1";
    char v7[] = "7", v9[] = "9";
    Set_Link_NAT(wan0, v7);
    Set_Link_NAT(one, v9);
    EXPECT_EQ(qln_links[0].nat_priority, 7);
    EXPECT_EQ(qln_links[1].nat_priority, 9);
    Set_Link_NAT(g5, v7);  // "5g" is index 5, not declared
    Set_Link_NAT(nope, v7);
    // "-1" does not start with a digit, so it is looked up as a device name and matches none.
    Set_Link_NAT(minus, v7);
    EXPECT_EQ(qln_links[1].nat_priority, 9);
    // Slot 5 lies beyond the two declared links; reading it shows that "5g" did not write there by
    // index.
    EXPECT_EQ(qln_links[5].nat_priority, 0);

    char d1[] = "10.0.0.53", d2[] = "10.0.0.54", empty[] = "";
    // Set by hand so that the checks can tell the outcomes apart: refused calls leave it at 1, and
    // an accepted one clears it to 0.
    USE_DHCP_DNS = 1;
    Set_Link_DNS(three, d1, d2);   // not declared
    Set_Link_DNS(one, empty, d2);  // no primary: nothing
    EXPECT_EQ(USE_DHCP_DNS, 1);
    EXPECT_EQ(DNS_ADDRESSES_0[1], A("8.8.8.8"));
    Set_Link_DNS(wan0, d1, empty);  // no secondary: the primary twice
    EXPECT_EQ(DNS_ADDRESSES_0[0], A("10.0.0.53"));
    EXPECT_EQ(DNS_ADDRESSES_1[0], A("10.0.0.53"));
    EXPECT_EQ(USE_DHCP_DNS, 0);
    Set_Link_DNS(one, d1, d2);
    EXPECT_EQ(DNS_ADDRESSES_0[1], A("10.0.0.53"));
    EXPECT_EQ(DNS_ADDRESSES_1[1], A("10.0.0.54"));
    Set_Link_DNS(one, d2, nullptr);
    EXPECT_EQ(DNS_ADDRESSES_1[1], A("10.0.0.54"));
    // Link 2 was not named, so it keeps the default pair.
    EXPECT_EQ(DNS_ADDRESSES_0[2], A("8.8.8.8"));
    EXPECT_EQ(DNS_ADDRESSES_1[2], A("8.8.4.4"));
}

TEST(SetServers, NamesAndAddressesForEveryLink) {
    char w0[] = "srvname", w1[] = "10.0.0.9:7000";
    char *words[] = {w0, w1, nullptr};
    testing::internal::CaptureStdout();
    Set_Servers(words);
    // The address prints an "add server" line and the name does not, though both are counted.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "add server 10.0.0.9\nmax servers 2\n");
    EXPECT_EQ(max_qln_servers, 2);
    // Servers go into all eight columns, although no link has been declared yet.
    for (int j = 0; j < 8; j++) {
        EXPECT_EQ(domain(0, j), "srvname");
        EXPECT_EQ(server(0, j), 0u);
        EXPECT_EQ(port(0, j), -1);
        EXPECT_EQ(server(1, j), A("10.0.0.9"));
        EXPECT_EQ(domain(1, j), "");
        EXPECT_EQ(port(1, j), 7000);
    }
    // A later link line raises the count again; SERVERS overrides it.
    int ok;
    // The empty remote ports word writes port 0 into column 0, replacing the -1 there; the check
    // of port(0, 0) further down depends on it.
    declare(&ok, "", nullptr, "", "1.1.1.1,2.2.2.2,3.3.3.3", "");
    EXPECT_EQ(max_qln_servers, 3);
    char a[] = "10.0.0.1", e[] = "";
    char *one[] = {a, e, w1, nullptr};  // the list ends at the empty word
    testing::internal::CaptureStdout();
    Set_Servers(one);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "add server 10.0.0.1\nmax servers 1\n");
    EXPECT_EQ(max_qln_servers, 1);
    EXPECT_EQ(server(0, 3), A("10.0.0.1"));
    EXPECT_EQ(domain(0, 3), "");
    EXPECT_EQ(port(0, 0), 0);  // no port in SERVERS: the link line's value stays

    // An empty list sets the count to 0, unlike Set_Link_Servers, where an empty list changes
    // nothing.
    char *none[] = {nullptr};
    testing::internal::CaptureStdout();
    Set_Servers(none);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "max servers 0\n");
    EXPECT_EQ(max_qln_servers, 0);
}

TEST(SetIcmpServers, ListEndsAtZero) {
    char a[] = "10.0.0.1", b[] = "10.0.0.2", e[] = "";
    char *two[] = {a, b, nullptr};
    Set_ICMP_Servers(two);
    EXPECT_EQ(ICMP_SERVERS[0], A("10.0.0.1"));
    EXPECT_EQ(ICMP_SERVERS[1], A("10.0.0.2"));
    EXPECT_EQ(ICMP_SERVERS[2], 0u);
    // Nine words for eight slots: the eighth differs from its neighbours, so slot 7 would show it
    // if the ninth had overwritten it.
    char *eight[] = {a, a, a, a, a, a, a, b, a, nullptr};
    Set_ICMP_Servers(eight);
    EXPECT_EQ(ICMP_SERVERS[7], A("10.0.0.2"));
    char *one[] = {b, e, a, nullptr};
    Set_ICMP_Servers(one);
    EXPECT_EQ(ICMP_SERVERS[0], A("10.0.0.2"));
    EXPECT_EQ(ICMP_SERVERS[1], 0u);
    EXPECT_EQ(ICMP_SERVERS[2], A("10.0.0.1"));  // behind the end: older value, not part of the list
}
