#pragma once

#include <string>

// Replaces a file whole: the text goes to "<path>.tmp" and is renamed over the file, so a
// reader sees the old text or the new one, never a part. Nothing is traced; false when any
// step failed, and the temporary file is removed again.
class AtomicFile {
  public:
    static bool write(const std::string& path, const std::string& text);
};
