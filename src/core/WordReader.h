#pragma once

#include <optional>
#include <string>
#include <vector>

// The configuration files are sequences of words separated by blanks, tabs and line ends.
// In the files that have comments, a word containing '#' starts a comment that runs to the
// end of its line (or of the file).
class WordReader {
  public:
    enum Comments { NO_COMMENTS, HASH_COMMENTS };

    // The words of the file at `absolute_path` (mapped under the daemon's root); nothing when
    // the file cannot be opened.
    // `glued`, when given, receives the words whose '#' stands after other characters (as in
    // CSP_MESSAGE_TIMEOUT=30#short): they look like settings but begin comments.
    static std::optional<std::vector<std::string>> read(const std::string& absolute_path,
                                                        Comments comments,
                                                        std::vector<std::string>* glued = nullptr);
    static std::vector<std::string> split(const std::string& text, Comments comments,
                                          std::vector<std::string>* glued = nullptr);
};
