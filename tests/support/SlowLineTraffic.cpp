/*
 * Builds numbered packets for both routes to the device and recovers the numbers afterwards.
 * Console data carries its number as text, which consoleInputReceived finds in the simulator's
 * log; a pass-through request carries it in the correlator, which requestNumber reads back. The
 * functions keep no state, so the caller chooses the numbers, and gaps or a changed order show
 * what was lost or overtaken.
 */
#include "support/SlowLineTraffic.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "client/ConsoleClient.h"
#include "support/NetNamespace.h"

namespace {

constexpr uint8_t KV_CSP_PASS_THROUGH = 0x40, CSP_REQUEST = 0x57;

}  // namespace

bool SlowLineTraffic::prepareNamespace() {
    for (const char* sysctl : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        std::ofstream file(sysctl);
        file << "65536 65536 65536\n";
        // The kernel accepts or refuses the values when they are written, so they must leave the
        // buffer before the stream is tested.
        file.flush();
        if (!file) return false;
    }
    return NetNamespace::setLoopbackMtu(1500);
}

std::vector<uint8_t> SlowLineTraffic::cimEventRegistration(const std::string& mtms) {
    std::vector<uint8_t> bytes;
    bytes.reserve(mtms.size() + 4);
    bytes.push_back(0xFF);
    bytes.push_back(0x03);
    // Counts the closing zero: 14 characters give 15 here and 18 bytes in all.
    bytes.push_back(static_cast<uint8_t>(mtms.size() + 1));
    bytes.insert(bytes.end(), mtms.begin(), mtms.end());
    bytes.push_back(0);
    return bytes;
}

std::vector<uint8_t> SlowLineTraffic::cimConsoleInput(uint64_t number) {
    std::vector<uint8_t> packet = {0x80, 0x00, 0x00, 0x00, 0x00, 0x02, 0x06, 0x14, 0x01, 0x01};
    char text[16];
    std::snprintf(text, sizeof(text), "#%08llu", static_cast<unsigned long long>(number));
    // The '#' and eight digits, so numbers need to stay below 100,000,000 to arrive whole.
    packet.insert(packet.end(), text, text + 9);
    packet.resize(PACKET_SIZE, 'x');
    // The CIM side's pass-through header: the length, big-endian.
    std::vector<uint8_t> bytes;
    bytes.reserve(2 + packet.size());
    // A packet of 200 bytes gives 0x00 0xC8, and 202 bytes in all.
    bytes.push_back(static_cast<uint8_t>(packet.size() >> 8));
    bytes.push_back(static_cast<uint8_t>(packet.size()));
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    return bytes;
}

std::vector<uint64_t> SlowLineTraffic::consoleInputReceived(const std::string& sim_log) {
    std::vector<uint64_t> numbers;
    std::istringstream lines(sim_log);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find("console input");
        if (at == std::string::npos) continue;
        const size_t mark = line.find(": \"#", at);
        if (mark == std::string::npos) continue;
        // Skips the colon, blank, quote and '#', then reads the eight digits cimConsoleInput
        // wrote.
        numbers.push_back(std::stoull(line.substr(mark + 4, 8)));
    }
    return numbers;
}

std::vector<uint8_t> SlowLineTraffic::consoleRequest(uint64_t number, uint32_t vport) {
    ConsoleMessage message;
    message.major = KV_CSP_PASS_THROUGH;
    message.minor = CSP_REQUEST;
    message.vport = vport;
    // Lowest byte first whatever the machine: 0x0102 is stored as 02 01.
    for (int i = 0; i < 8; ++i) message.corr[i] = static_cast<uint8_t>(number >> (8 * i));
    message.payload.assign(PACKET_SIZE, 0x5A);
    const uint8_t head[] = {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07};
    for (size_t i = 0; i < sizeof(head); ++i) message.payload[i] = head[i];
    return message.encode();
}

uint64_t SlowLineTraffic::requestNumber(const uint8_t* correlator) {
    uint64_t number = 0;
    // Widened before the shift, since an int cannot be shifted by up to 56 bits.
    for (int i = 0; i < 8; ++i) number |= static_cast<uint64_t>(correlator[i]) << (8 * i);
    return number;
}
