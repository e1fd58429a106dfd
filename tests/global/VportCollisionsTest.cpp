// Consoles of one network file that would number their devices alike, as the operator is told
// of them.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "global/VportCollisions.h"

namespace {

GlobalConfig::GlobalList_t consoles(const std::vector<std::string>& addresses) {
    GlobalConfig::GlobalList_t list;
    for (const std::string& address : addresses) {
        in_addr parsed = {};
        inet_pton(AF_INET, address.c_str(), &parsed);
        GlobalConfig::GlobalPeerRecord record;
        record.string_address = address;
        record.ip_address = ntohl(parsed.s_addr);
        list.push_back(record);
    }
    return list;
}

std::vector<std::string> pairs(const std::vector<std::string>& addresses) {
    std::vector<std::string> found;
    for (const VportCollisions::Pair& pair : VportCollisions::among(consoles(addresses))) {
        char base[16];
        std::snprintf(base, sizeof(base), "%x", pair.global_part);
        found.push_back(pair.first + " " + pair.second + " " + base);
    }
    return found;
}

struct Case {
    const char* name;
    std::vector<std::string> file;
    std::vector<std::string> pairs;
};

const Case CASES[] = {
    {"addresses apart in the top bit", {"10.0.0.1", "138.0.0.1"}, {"10.0.0.1 138.0.0.1 200"}},
    {"addresses apart in the ninth bit", {"10.0.0.1", "10.128.0.1"}, {"10.0.0.1 10.128.0.1 200"}},
    {"addresses apart below the top nine bits", {"10.0.0.1", "10.64.0.1", "10.0.0.2"}, {}},
    {"a third twin is paired with the first",
     {"10.0.0.1", "10.128.0.1", "138.0.0.1"},
     {"10.0.0.1 10.128.0.1 200", "10.0.0.1 138.0.0.1 200"}},
    {"an address written twice is one console", {"10.128.0.1", "10.128.0.1"}, {}},
    {"a twin written twice is told once",
     {"10.0.0.1", "10.128.0.1", "10.128.0.1"},
     {"10.0.0.1 10.128.0.1 200"}},
};

TEST(VportCollisions, ConsolesWhoseAddressesAgreeInTheirLow23BitsArePaired) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairs(c.file), c.pairs);
    }
}

TEST(VportCollisions, TheLineSaysWhichLinkIsRefused) {
    // The low 23 bits of both addresses are 0x201, which shifted left by nine gives 0x40200.
    const VportCollisions::Pair pair{"192.0.2.1", "192.128.2.1", 0x40200};
    EXPECT_EQ(VportCollisions::describe(pair, "/root/TolmNetConfig", "192.0.2.1"),
              "vport collision in /root/TolmNetConfig: 192.128.2.1 numbers its devices from "
              "0x00040200 as this console (192.0.2.1) does (a vport keeps only the low 23 bits "
              "of an address): its link is refused");
    EXPECT_EQ(VportCollisions::describe(pair, "/root/TolmNetConfig", "192.0.2.7"),
              "vport collision in /root/TolmNetConfig: 192.0.2.1 and 192.128.2.1 both number "
              "their devices from 0x00040200 (a vport keeps only the low 23 bits of an "
              "address): the one whose link comes up first is taken, the other's is refused");
}

}  // namespace
