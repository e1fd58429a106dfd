#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <vector>

// Bytes waiting in a row, kept in blocks of a fixed size: many small messages share a block
// instead of costing a heap allocation each, and the memory a queue holds is its count of
// blocks, which a bound can charge exactly. Bytes go in at the back and leave at the front.
class ChainedBytes {
  public:
    static constexpr size_t BLOCK_BYTES = 4096;
    // What a block costs beyond its bytes: its two offsets, the allocator's header and its
    // place in the chain.
    static constexpr size_t BLOCK_OVERHEAD = 64;

    ChainedBytes() = default;
    ChainedBytes(const ChainedBytes&) = delete;
    ChainedBytes& operator=(const ChainedBytes&) = delete;

    bool empty() const { return stored == 0; }
    size_t size() const { return stored; }
    // The memory the chain holds now, and what it would hold with `more` bytes appended.
    size_t heldBytes() const { return heldBytesAfter(0); }
    size_t heldBytesAfter(size_t more) const;

    void append(const unsigned char* bytes, size_t length);
    // Describes up to `max_pieces` runs of the bytes, beginning `skip` bytes after the front;
    // the count of pieces filled.
    int gather(iovec* pieces, int max_pieces, size_t skip) const;
    // Copies the first `length` bytes (no more than size()) to `destination`.
    void copyFront(unsigned char* destination, size_t length) const;
    // Lets the first `length` bytes (no more than size()) go.
    void consume(size_t length);
    void clear();

  private:
    struct Block {
        size_t begin = 0;
        size_t end = 0;
        unsigned char bytes[BLOCK_BYTES];
    };

    // The blocks in order from `first_block`; those before it are spent. Nothing is allocated
    // while the chain is empty, so an idle connection holds nothing for its output.
    std::vector<std::unique_ptr<Block>> blocks;
    size_t first_block = 0;
    size_t stored = 0;
};
