#pragma once

#include <cstddef>
#include <cstdint>

#include "bench/SlipFrames.h"

// The bench's service processor at work on the master of its pseudo-terminal: a blocking read,
// the answers to every whole request in it, one write, and again. Every request is answered at
// once with its first eight bytes and a good status, the CEC name and MTMS requests of the
// daemon's detection with the device's name and type-model and serial after them, so that the
// daemon brings the device up; nothing else is looked at. The loop ends when the line fails.
class DeviceLoop {
  public:
    static constexpr const char* CEC_NAME = "BENCHCEC";
    static constexpr const char* TYPE_MODEL = "1234-567";
    static constexpr const char* SERIAL = "89ABCDE";

    static constexpr size_t HEAD_SIZE = 8;
    static constexpr size_t ANSWER_ROOM = 64;

    // Serves the master `fd` until reading or writing it fails; returns 1 then.
    static int serve(int fd);
    // Writes the unframed answer to `request` into `packet` (ANSWER_ROOM bytes), the device's
    // serial number being `serial`; returns its length.
    static size_t answerPacket(const uint8_t* request, size_t size, const char* serial,
                               uint8_t* packet);

  private:
    // Appends the framed answer to `request` to `out`; returns the bytes appended.
    static size_t answer(const uint8_t* request, size_t size, uint8_t* out);
    static bool writeAll(int fd, const uint8_t* data, size_t size);
};
