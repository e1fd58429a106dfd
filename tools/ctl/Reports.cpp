#include "ctl/Reports.h"

#include "core/TerminalText.h"
#include "ctl/Ipv4Text.h"
#include "ctl/MessageDecoder.h"

namespace ctl {

namespace {

std::string consoleText(uint32_t address) {
    return address == Ipv4Text::NO_ADDRESS ? "this console" : Ipv4Text::format(address);
}

}  // namespace

Decoded Reports::devices(const std::string& scope, const std::optional<uint32_t>& console,
                         const std::vector<VportList>& lists) {
    Decoded out;
    out.json.set("scope", scope);
    if (console) {
        out.json.set("console", Ipv4Text::format(*console));
        out.text = "console: " + Ipv4Text::format(*console);
    }
    for (const VportList& list : lists) {
        JsonValue vports = JsonValue::array();
        std::string line = list.kind + ":";
        for (uint32_t vport : list.vports) {
            vports.push(MessageDecoder::vport(vport));
            line += " " + MessageDecoder::vport(vport);
        }
        if (list.vports.empty()) line += " none";
        out.json.set(list.kind, std::move(vports));
        // The line break goes in front of each line except the first, so the text has no trailing
        // one, with or without a console line.
        out.text += (out.text.empty() ? "" : "\n") + line;
    }
    return out;
}

Decoded Reports::addresses(const Bytes& payload) {
    Decoded out;
    const uint32_t own = MessageDecoder::word(payload, 0);
    // The first word counts only if the payload is long enough to hold it and it is not the
    // NO_ADDRESS marker. Peers are listed either way.
    const bool known = payload.size() >= 4 && own != Ipv4Text::NO_ADDRESS;
    out.json.set("console", known ? JsonValue(Ipv4Text::format(own)) : JsonValue());
    out.text = "this console: " + (known ? Ipv4Text::format(own) : std::string("no address"));
    JsonValue peers = JsonValue::array();
    // Peers start after the first word: a 12-byte payload gives two, at offsets 4 and 8, and a
    // payload of 4 bytes or less gives none.
    for (size_t offset = 4; offset + 4 <= payload.size(); offset += 4) {
        const std::string peer = Ipv4Text::format(MessageDecoder::word(payload, offset));
        peers.push(peer);
        out.text += "\npeer: " + peer;
    }
    out.json.set("peers", std::move(peers));
    return out;
}

Decoded Reports::mtms(uint32_t console, const std::string& mtms) {
    Decoded out;
    out.json.set("console", console == Ipv4Text::NO_ADDRESS ? JsonValue()
                                                            : JsonValue(Ipv4Text::format(console)));
    out.json.set("mtms", mtms);
    // The MTMS is the console's own word, or a peer's: it cannot make a line of the report.
    out.text = consoleText(console) + ": " +
               (mtms.empty() ? std::string("no MTMS")
                             : TerminalText::escape(mtms, TerminalText::ONE_LINE));
    return out;
}

std::vector<uint32_t> Reports::vports(const Bytes& payload) {
    std::vector<uint32_t> list;
    // The bound admits whole words only: 10 bytes yield two vports, from offsets 0 and 4, and the
    // last two bytes are dropped.
    for (size_t offset = 0; offset + 4 <= payload.size(); offset += 4) {
        list.push_back(MessageDecoder::word(payload, offset));
    }
    return list;
}

}  // namespace ctl
