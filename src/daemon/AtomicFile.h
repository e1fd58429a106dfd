#pragma once

#include <string>

// Replaces a file whole: the text goes to "<path>.tmp", created afresh (FreshFile), and is
// renamed over the file, so a reader sees the old text or the new one, never a part. A symbolic
// link found at either name is replaced, never written through, and traced. False when any
// step failed, and the temporary file is removed again.
class AtomicFile {
  public:
    static bool write(const std::string& path, const std::string& text);
};
