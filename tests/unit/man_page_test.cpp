// The configuration manual page against the loader's key table: every key
// has an entry, an entry says "Read at start-up only." exactly for the
// start-only keys, and microsecond and second keys name their unit.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

struct ENTRY {
    std::string heading;  // the line behind .TP
    std::string text;     // up to the next .TP or section
};

// Entries of the page: a ".TP" line followed by a line "\fBKEY\fR ...".
std::map<std::string, ENTRY> page_entries() {
    std::ifstream f(SOURCE_DIR "/doc/braidhub.conf.5");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    std::map<std::string, ENTRY> out;
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        const std::string &h = lines[i + 1];
        if (lines[i] != ".TP" || h.compare(0, 3, "\\fB") != 0) continue;
        size_t end = h.find("\\fR");
        if (end == std::string::npos) continue;
        ENTRY e;
        e.heading = h;
        for (size_t j = i + 2; j < lines.size() && lines[j] != ".TP" && lines[j].compare(0, 3, ".SH") != 0; j++)
            e.text += lines[j] + "\n";
        out[h.substr(3, end - 3)] = e;
    }
    return out;
}

TEST(ConfManPage, EveryKeyHasAnEntryWithItsUnitAndStartOnlyMark) {
    std::map<std::string, ENTRY> page = page_entries();
    ASSERT_GT(page.size(), 100u) << "the page was not read";
    int n = 0;
    const CONFIG_KEY_INFO *t = Config_Key_Table(&n);
    ASSERT_GT(n, 100);
    for (int i = 0; i < n; i++) {
        const std::string key = t[i].key;
        auto it = page.find(key);
        if (it == page.end()) {
            ADD_FAILURE() << key << " has no entry in braidhub.conf.5";
            continue;
        }
        const ENTRY &e = it->second;
        bool marked = e.text.find("Read at start\\-up only.") != std::string::npos;
        EXPECT_EQ(marked, t[i].start_only != 0) << key << (t[i].start_only ? " is" : " is not") << " start-only";
        if (t[i].form == F_US) {
            EXPECT_NE(e.heading.find("\\fImicroseconds"), std::string::npos) << key << ": unit";
        }
        if (t[i].form == F_S_US) {
            EXPECT_NE(e.heading.find("\\fIseconds"), std::string::npos) << key << ": unit";
            EXPECT_NE(e.text.find("Stored as microseconds."), std::string::npos) << key;
        }
    }
}

}  // namespace
