#pragma once

#include <string>
#include <vector>

// The configuration files are sequences of words separated by blanks, tabs and line ends.
// In the files that have comments, a word containing '#' starts a comment that runs to the
// end of its line (or of the file).
class WordReader {
  public:
    enum Comments { NO_COMMENTS, HASH_COMMENTS };
    // A file that is there but cannot be read is no missing file: the operator is told why.
    enum Outcome { READ, MISSING, UNREADABLE };

    struct Reading {
        Outcome outcome = MISSING;
        // Why an UNREADABLE file was not read: "is a directory", "is not a regular file" or
        // "cannot be read: " and the system's words.
        std::string problem;
        std::vector<std::string> words;
        // The words whose '#' stands after other characters (as in
        // CSP_MESSAGE_TIMEOUT=30#short): they look like settings but begin comments.
        std::vector<std::string> glued;
        // The words that hold a NUL byte: a reader would see only what stands before it
        // (CSP_MESSAGE_TIMEOUT=30\0junk as 30), so they are refused whole.
        std::vector<std::string> cut;

        bool read() const { return outcome == READ; }
    };

    // The words of the file at `absolute_path` (mapped under the daemon's root). Only a
    // regular file is read: a folder, a FIFO or a device would read as nothing or never end.
    static Reading read(const std::string& absolute_path, Comments comments);
    static std::vector<std::string> split(const std::string& text, Comments comments,
                                          std::vector<std::string>* glued = nullptr,
                                          std::vector<std::string>* cut = nullptr);
};
