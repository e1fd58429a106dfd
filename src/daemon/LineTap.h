#pragma once

#include <string>

#include "serial/LineObserver.h"

class CaptureFile;

// The capture's observer of one serial line as one kind of device: it holds the bytes of each
// direction until the framing says whether they were a frame, and hands each frame, and each
// run of bytes no frame took, to the capture file as a record of its own.
class LineTap : public LineObserver {
  public:
    // Bytes held without a mark past this are recorded as taking no frame: no frame of either
    // framing is half as long, so only noise is cut.
    static constexpr size_t HELD_LIMIT = 16 * 1024;

    LineTap(CaptureFile& file, unsigned index, std::string name, const char* kind)
        : file(file), index(index), name(std::move(name)), kind(kind) {}

    void bytesCrossed(Direction direction, const unsigned char* bytes, size_t length) override;
    void marked(Direction direction, bool framed, size_t held_back) override;
    // Whatever is held goes to the file as bytes that took no frame.
    void release();

  private:
    void recordHeld(Direction direction, size_t length, bool framed);

    CaptureFile& file;
    unsigned index;
    std::string name;
    const char* kind;
    // Per direction, the bytes crossed since the last mark.
    std::string held[2];
};
