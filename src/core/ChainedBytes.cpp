#include "core/ChainedBytes.h"

#include <algorithm>
#include <cstring>

size_t ChainedBytes::heldBytesAfter(size_t more) const {
    size_t count = blocks.size();
    const size_t room = blocks.empty() ? 0 : BLOCK_BYTES - blocks.back()->end;
    if (more > room) count += (more - room + BLOCK_BYTES - 1) / BLOCK_BYTES;
    return count * (BLOCK_BYTES + BLOCK_OVERHEAD);
}

void ChainedBytes::append(const unsigned char* bytes, size_t length) {
    while (length > 0) {
        if (blocks.empty() || blocks.back()->end == BLOCK_BYTES) {
            // Default-initialised: the bytes are written before they are read.
            blocks.push_back(std::unique_ptr<Block>(new Block));
        }
        Block& last = *blocks.back();
        const size_t taken = std::min(length, BLOCK_BYTES - last.end);
        std::memcpy(last.bytes + last.end, bytes, taken);
        last.end += taken;
        stored += taken;
        bytes += taken;
        length -= taken;
    }
}

int ChainedBytes::gather(iovec* pieces, int max_pieces, size_t skip) const {
    int count = 0;
    for (const auto& block : blocks) {
        if (count == max_pieces) break;
        const size_t filled = block->end - block->begin;
        if (skip >= filled) {
            skip -= filled;
            continue;
        }
        pieces[count++] = {block->bytes + block->begin + skip, filled - skip};
        skip = 0;
    }
    return count;
}

void ChainedBytes::copyFront(unsigned char* destination, size_t length) const {
    for (const auto& block : blocks) {
        if (length == 0) return;
        const size_t taken = std::min(length, block->end - block->begin);
        std::memcpy(destination, block->bytes + block->begin, taken);
        destination += taken;
        length -= taken;
    }
}

void ChainedBytes::consume(size_t length) {
    length = std::min(length, stored);
    stored -= length;
    while (length > 0) {
        Block& first = *blocks.front();
        const size_t taken = std::min(length, first.end - first.begin);
        first.begin += taken;
        length -= taken;
        if (first.begin == first.end) blocks.pop_front();
    }
    // An emptied chain keeps no block, so that an idle connection holds nothing.
    if (stored == 0) blocks.clear();
}

void ChainedBytes::clear() {
    blocks.clear();
    stored = 0;
}
