// braidhubctl's reading of the status documents into client and link records,
// and the aligned tables it prints from them.
#pragma once

#include <string>
#include <vector>

#include "ctl_json.h"

// One established link of a client, as get?list=<id> reports it.  Speeds and
// drops are the server's smoothed figures in bytes per second; "down" is what
// the server receives from the client, "up" what it sends to the client.
struct CTL_LINK {
    std::string local_ip;
    double up_drops = 0, up_real = 0, up_lim = 0;
    double down_drops = 0, down_real = 0, down_lim = 0;
    bool has_udp = false, has_tcp = false;
    int udp_state = 0, tcp_state = 0;
    std::string udp_ip, tcp_ip;         // remote address:port
    double udp_ping = 0, tcp_ping = 0;  // round trip, µs
};

struct CTL_CLIENT {
    std::string server;  // ADDR:PORT the record came from
    int n = -1;          // slot on that server
    std::string client_id, version, ip;
    int user_id = -1;
    int ecc = 0;
    double upload = 0;       // total upload speed, bytes per second
    double last_time = 0;    // µs since the client was last active
    bool has_links = false;  // the document carried the links (a filtered request)
    std::vector<CTL_LINK> links;
};

// Reads a list document (an array of client objects).  1, or 0 with the
// reason in *err; a client without client_id is refused.
int Ctl_Read_Clients(const JSON_VALUE &doc, const std::string &server, std::vector<CTL_CLIENT> *out, std::string *err);

// Columns separated by two blanks, each as wide as its widest cell; a column
// marked in right_align is aligned right (numbers), the others left.  No
// trailing blanks.  Rows shorter than the header are padded with empty cells.
std::string Ctl_Table(const std::vector<std::string> &head, const std::vector<std::vector<std::string>> &rows,
                      const std::vector<bool> &right_align);

// The `list` table: one row per client.  Link columns show "-" for a client
// whose links are not known (has_links false).  with_server adds a first
// column naming the server.
std::string Ctl_Format_List(const std::vector<CTL_CLIENT> &clients, bool with_server);
// The `show` text of one client: its fields, then a table of its links.
std::string Ctl_Format_Show(const CTL_CLIENT &c);
// The `info` table: name, value and unit of every member of an info document
// (an object), in document order.  0 when doc is no object.
int Ctl_Format_Info(const JSON_VALUE &doc, std::string *out);

// Cell texts, exposed for tests: bytes per second as Mbit/s and kbit/s with
// two and one decimals, µs as ms with two (round trips on a LAN are often
// below 1 ms).
std::string Ctl_Mbit(double bytes_per_s);
std::string Ctl_Kbit(double bytes_per_s);
std::string Ctl_Ms(double us);
