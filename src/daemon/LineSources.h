#pragma once

#include <string>
#include <vector>

class ConfigNotes;

// Where serial lines come from besides the two built-in ones: the adapter folder's "ttyD"
// entries, read again while the daemon runs for adapters added later, and the optional lines
// file, which names further adapters by paths or patterns that stay the same across re-plugs
// (/dev/serial/by-id/...). Paths are the daemon's own, mapped under its root only to look.
class LineSources {
  public:
    static constexpr const char* LINES_FILE_NAME = "/opt/qorv/data/korvan.lines";

    // The folder's entries whose names begin with "ttyD", as full paths in the order the
    // folder yields them; false, with errno set, when the folder cannot be opened.
    static bool adapterLines(const std::string& folder, std::vector<std::string>& names);

    // Reads the lines file again, noting every word taken or ignored; a missing file lists
    // nothing and is not noted, so that a console without it reads as before.
    void readLinesFile(ConfigNotes& notes);
    // What the lines file names now: a path as written, a pattern as the paths that match it
    // now, sorted; in the order of the file, each path once. A path whose node is there but is
    // no terminal (/dev/null) is left out, as a pattern leaves it out, and goes to
    // `not_terminals` when given: opening a device that is no serial line may set it off.
    std::vector<std::string> listedLines(std::vector<std::string>* not_terminals = nullptr) const;
    bool empty() const { return entries.empty(); }

    // Why a word of the lines file cannot be taken, or empty when it can.
    static std::string wordProblem(const std::string& word);
    static bool isPattern(const std::string& word);

  private:
    std::vector<std::string> entries;
};
