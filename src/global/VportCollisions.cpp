/*
 * Finds consoles in a configured list whose addresses share a vport base, and words each finding
 * for the operator. The search walks the list in order, and each pair it returns carries the
 * strings the wording needs. Nothing is kept between calls.
 */
#include "global/VportCollisions.h"

#include <cstdio>

namespace {

std::string hexVport(unsigned int vport) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", vport);
    return text;
}

}  // namespace

std::vector<VportCollisions::Pair> VportCollisions::among(
    const GlobalConfig::GlobalList_t& consoles) {
    std::vector<Pair> pairs;
    for (auto console = consoles.begin(); console != consoles.end(); ++console) {
        const unsigned int base = GlobalConfig::vportBase(console->ip_address);
        auto written_before = consoles.begin();
        // Stopping short of the console itself means its address was already listed.
        while (written_before != console && written_before->ip_address != console->ip_address) {
            ++written_before;
        }
        // Without this skip a repeated address would pair with its own first entry, since equal
        // addresses have equal bases.
        if (written_before != console) continue;
        for (auto earlier = consoles.begin(); earlier != console; ++earlier) {
            if (GlobalConfig::vportBase(earlier->ip_address) != base) continue;
            pairs.push_back({earlier->string_address, console->string_address, base});
            // One pair per console: A, B and C sharing a base give A-B and A-C, not B-C.
            break;
        }
    }
    return pairs;
}

std::string VportCollisions::describe(const Pair& pair, const std::string& file,
                                      const std::string& local_address) {
    const std::string start = "vport collision in " + file + ": ";
    const std::string why = " (a vport keeps only the low 23 bits of an address)";
    const std::string base = hexVport(pair.global_part);
    // Compares text, so the local address must be spelled as in the list.
    if (pair.first == local_address || pair.second == local_address) {
        const std::string& other = pair.first == local_address ? pair.second : pair.first;
        return start + other + " numbers its devices from " + base + " as this console (" +
               local_address + ") does" + why + ": its link is refused";
    }
    return start + pair.first + " and " + pair.second + " both number their devices from " + base +
           why + ": the one whose link comes up first is taken, the other's is refused";
}
