#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/CaptureFile.h"
#include "daemon/CaptureWords.h"
#include "daemon/LineTap.h"

// The capture of serial lines as the capture file asks for it: on while the file names a
// line, with one observer per line and kind of device; off, no line has an observer and the
// framings pay a null check. Each start of a capture begins a new file.
class LineCapture {
  public:
    static constexpr const char* CAPTURE_FILE_NAME = "/opt/qorv/data/korvan.capture";

    LineCapture() = default;
    ~LineCapture();
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

    // What the capture file says now; a selection that names nothing ends the capture.
    void configure(const CaptureWords& words);
    // Ends the capture, its file complete.
    void stop();
    // The observer for line `index` at `path` as `kind` ("csp" or "bpa"), or null when the
    // line is not captured.
    LineObserver* observerFor(unsigned index, const std::string& path, const char* kind);
    // The housekeeping writes what is gathered.
    void flush() { file.flush(); }

    // On while it writes: a failed write ends it.
    bool isOn() const { return file.isOpen(); }
    const CaptureFile& captureFile() const { return file; }
    // The words of the file that name lines, as they stand.
    const std::vector<std::string>& namedLines() const { return named; }

  private:
    CaptureFile file;
    CaptureWords selection;
    std::vector<std::string> named;
    // Kept for the daemon's life: a line holds its observer by pointer.
    std::map<std::pair<unsigned, std::string>, std::unique_ptr<LineTap>> taps;
};
