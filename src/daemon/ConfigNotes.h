#pragma once

#include <string>
#include <vector>

#include "core/WordReader.h"

// What the latest reading of each configuration file found, for the operator: whether the
// file was there, what it put in force, and every word the daemon did not take (or took
// although it cannot work) with the reason. The daemon tells it on standard error at start-up
// and `korvan --check-config` prints it; the trace file is not concerned.
class ConfigNotes {
  public:
    enum Kind { IGNORED, DOUBTFUL };

    struct Note {
        std::string file;  // the daemon's own path, such as "/opt/qorv/data/tolmconfig.def"
        std::string word;
        Kind kind;
        std::string reason;
    };

    // A new reading of `file`: what earlier readings of it noted is forgotten. Its words
    // refused by the reader (holding a NUL byte, a '#' glued to a value) are noted.
    void reading(const std::string& file, const WordReader::Reading& reading);
    void ignored(const std::string& file, const std::string& word, const std::string& reason);
    void doubtful(const std::string& file, const std::string& word, const std::string& reason);
    // A value in force, such as "CSP_MESSAGE_TIMEOUT" "30 s"; a later one of that name
    // replaces it.
    void setting(const std::string& file, const std::string& name, const std::string& value);
    // One more item of a list in force, such as "allowed" "10.0.0.5".
    void listItem(const std::string& file, const std::string& name, const std::string& item);

    const std::vector<Note>& notes() const { return noted; }
    // The value in force under `name`, or empty.
    std::string value(const std::string& file, const std::string& name) const;
    bool clean() const { return noted.empty(); }
    // How the latest reading of `file` went; MISSING when it was not read at all.
    WordReader::Outcome outcome(const std::string& file) const;
    // The files that are there but could not be read.
    int unreadable() const;

    // One line per file read, in the order they were read: "PATH: read; NAME VALUE, ..." or
    // "PATH: missing; WHAT THAT MEANS" or "PATH: cannot be read: WHY; WHAT THAT MEANS", the
    // path under the daemon's root.
    std::vector<std::string> fileLines() const;
    // One line per note: "ignored in PATH: \"WORD\": REASON".
    std::vector<std::string> noteLines() const;

  private:
    struct Setting {
        std::string file;
        std::string name;
        std::string value;
    };
    struct FileState {
        std::string file;
        WordReader::Outcome outcome;
        std::string problem;
    };

    Setting* findSetting(const std::string& file, const std::string& name);

    std::vector<FileState> files;
    std::vector<Setting> settings;
    std::vector<Note> noted;
};
