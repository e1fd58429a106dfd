/*
 * Queues bytes in fixed blocks: append fills the last block before it adds another, gather and
 * copyFront look at the front without removing anything, and consume lets go what has been dealt
 * with. The live blocks begin at first_block, and stored is the sum of their unread spans.
 */
#include "core/ChainedBytes.h"

#include <algorithm>
#include <cstring>

size_t ChainedBytes::heldBytesAfter(size_t more) const {
    size_t count = blocks.size() - first_block;
    const size_t room = count == 0 ? 0 : BLOCK_BYTES - blocks.back()->end;
    // Rounds up to whole blocks. With 96 bytes of room, 5000 more leave 4904 over, which takes two
    // new blocks. Space already consumed at the front of a block is not used again, so it does not
    // count as room.
    if (more > room) count += (more - room + BLOCK_BYTES - 1) / BLOCK_BYTES;
    return count * (BLOCK_BYTES + BLOCK_OVERHEAD);
}

void ChainedBytes::append(const unsigned char* bytes, size_t length) {
    while (length > 0) {
        if (blocks.size() == first_block || blocks.back()->end == BLOCK_BYTES) {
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
    for (size_t i = first_block; i < blocks.size() && count < max_pieces; ++i) {
        const Block& block = *blocks[i];
        const size_t filled = block.end - block.begin;
        // A block skipped whole uses up no piece. With full blocks and a skip of 5000, the first
        // piece starts 904 bytes into the second block.
        if (skip >= filled) {
            skip -= filled;
            continue;
        }
        pieces[count++] = {const_cast<unsigned char*>(block.bytes) + block.begin + skip,
                           filled - skip};
        skip = 0;
    }
    return count;
}

void ChainedBytes::copyFront(unsigned char* destination, size_t length) const {
    for (size_t i = first_block; i < blocks.size() && length > 0; ++i) {
        const Block& block = *blocks[i];
        const size_t taken = std::min(length, block.end - block.begin);
        std::memcpy(destination, block.bytes + block.begin, taken);
        destination += taken;
        length -= taken;
    }
}

void ChainedBytes::consume(size_t length) {
    length = std::min(length, stored);
    stored -= length;
    while (length > 0) {
        Block& first = *blocks[first_block];
        const size_t taken = std::min(length, first.end - first.begin);
        first.begin += taken;
        length -= taken;
        // The block is freed at once, but its empty place stays in the list until the clean-up
        // below.
        if (first.begin == first.end) blocks[first_block++].reset();
    }
    // Waiting for half the list spares a shift of the remaining pointers for each spent block:
    // with 8 places, the erase comes when the fourth is spent.
    if (stored == 0) {
        clear();
    } else if (first_block > 0 && first_block * 2 >= blocks.size()) {
        // The spent places are dropped once they are half the list.
        blocks.erase(blocks.begin(), blocks.begin() + static_cast<long>(first_block));
        first_block = 0;
    }
}

void ChainedBytes::clear() {
    // Swapped out, so that the list's own storage goes too.
    std::vector<std::unique_ptr<Block>>().swap(blocks);
    first_block = 0;
    stored = 0;
}
