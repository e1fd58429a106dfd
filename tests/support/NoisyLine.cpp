/*
 * Links a pseudo-terminal's slave to the given path and makes noise on its master side. Each
 * step() drains the master before writing one burst of 1 to 64 bytes. The link is removed before
 * the Pty member is destroyed.
 */
#include "support/NoisyLine.h"

#include <unistd.h>

#include <vector>

NoisyLine::NoisyLine(const std::string& link_path) : link_path(link_path) {
    // An entry left at the path would make symlink fail.
    unlink(link_path.c_str());
    // A cleared path tells the destructor there is no link to remove.
    if (symlink(pty.slaveName().c_str(), link_path.c_str()) != 0) this->link_path.clear();
}

NoisyLine::~NoisyLine() {
    if (!link_path.empty()) unlink(link_path.c_str());
}

void NoisyLine::step(std::mt19937& random) {
    uint8_t dropped[4096];
    while (read(pty.master(), dropped, sizeof(dropped)) > 0) {
    }
    std::vector<uint8_t> bytes(1 + random() % 64);
    for (uint8_t& byte : bytes) {
        // The framing bytes of both kinds of device come often, so that frames begin.
        const uint32_t pick = random() % 8;
        byte = pick == 0   ? 0xC0
               : pick == 1 ? 0xDB
               : pick == 2 ? 0xF9
                           : static_cast<uint8_t>(random());
    }
    const ssize_t n = write(pty.master(), bytes.data(), bytes.size());
    if (n > 0) bytes_sent += n;
}
