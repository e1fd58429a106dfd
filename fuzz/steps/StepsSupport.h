// What the steps target's parts share: the consoles and far ends it sets up, the printing of
// steps, and the words and frames of the wires.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/SerialFrames.h"

namespace steps {

// The console's addresses, one at a time: the last numbers its devices as the peer does.
constexpr std::array<unsigned int, 3> LOCAL_IPS = {0x0A000005, 0x0A000006, 0x7F800001};
constexpr unsigned int LOCAL_IP = LOCAL_IPS[0];  // 10.0.0.5
constexpr unsigned int PEER_IP = 0x7F000001;     // 127.0.0.1
constexpr unsigned int PEER_VPORT = PEER_IP << 9 | 1;
constexpr int APPS = 4;
constexpr int CIMS = 2;
constexpr int WINDOWS = 4;  // partitions a CIM connection may ask a console window for
inline const std::string CEC_MTMS =
    "1234-567*89ABCDE";  // what the service processor's answers make
constexpr uint32_t APP_MARK = 0x5EC0DE00u;
constexpr uint32_t PEER_MARK = 0x9EE40000u;
constexpr size_t MAX_REQUESTS = 1400;  // past the line's high mark of requests
constexpr int MAX_STEPS = 200;
// Whether each step is written to stderr as it runs (KORVAN_FUZZ_PRINT=1).
extern bool printing;

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
template <typename... Values>
void say(const char* format, Values... values) {
    if (!printing) return;
    std::fprintf(stderr, "step: ");
    std::fprintf(stderr, format, values...);
    std::fprintf(stderr, "\n");
}
#pragma clang diagnostic pop

// The bytes that frame a message on the service processor's line, and escape them inside.
constexpr uint8_t END = 0xC0, ESC = 0xDB, ESC_END = 0xDC;

// A frame of `payload` as the service processor sends it, its checksum wrong when
// `bad_checksum`.
Bytes deviceFrame(const Bytes& payload, bool bad_checksum);
void putWord(Bytes& bytes, uint32_t word);
void putWordAt(Bytes& bytes, size_t at, uint32_t word);
uint32_t getWord(const uint8_t* at);
// A connected pair of non-blocking stream sockets: the daemon's end first, the far end second.
std::array<int, 2> socketPair();
// Reads what waits on a non-blocking descriptor; false at end of stream.
bool drain(int fd, Bytes& into);

}  // namespace steps
