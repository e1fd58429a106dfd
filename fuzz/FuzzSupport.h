#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// What the fuzz targets share: a private trace tree, stream descriptor pairs, and the cutting
// of an input into reads at points the input itself chooses.

// Traces into a private tree under /tmp (removed at exit), or not at all when the environment
// variable KORVAN_FUZZ_TRACE is 0; ignores SIGPIPE as the daemon blocks it.
void setUpFuzzProcess();

// A connected pair of stream sockets; `near` is non-blocking, as the daemon's descriptors are.
struct FuzzSocketPair {
    FuzzSocketPair();
    ~FuzzSocketPair();
    FuzzSocketPair(const FuzzSocketPair&) = delete;
    FuzzSocketPair& operator=(const FuzzSocketPair&) = delete;
    int near = -1;
    int far = -1;
};

// A pipe with both ends non-blocking.
struct FuzzPipe {
    FuzzPipe();
    ~FuzzPipe();
    FuzzPipe(const FuzzPipe&) = delete;
    FuzzPipe& operator=(const FuzzPipe&) = delete;
    int read_end = -1;
    int write_end = -1;
};

// The next piece of the stream: its length is taken from the end of the input, its bytes from
// the front, so a seed that is a plain byte stream is delivered one read per byte at worst.
std::vector<uint8_t> nextRead(FuzzedDataProvider& input, size_t max_read);

// A new descriptor for what `fd` refers to, for a framing that closes the one it is given.
int duplicateOf(int fd);
// Reads and drops whatever waits on the non-blocking `fd`.
void discardPending(int fd);

void writeAllTo(int fd, const std::vector<uint8_t>& bytes);
void writeAllTo(int fd, const uint8_t* bytes, size_t length);
// Bytes waiting to be read on `fd`.
int pendingBytes(int fd);
// Stops the run with a report when an invariant of the code under test does not hold.
[[noreturn]] void invariantBroken(const char* what);
