#pragma once

#include <string>

#include "core/WordReader.h"

class ConfigNotes;

// One reading of a configuration file, the same for the daemon and for --check-config: the
// notes learn how it went and which words the reader refused; a file that is there but cannot
// be read, and every word refused for a NUL byte, are traced.
class ConfigFile {
  public:
    // A file whose absence is the usual case (the lines file) is not noted when missing.
    enum Absence { NOTED, NOT_NOTED };

    static WordReader::Reading read(ConfigNotes& notes, const std::string& file,
                                    WordReader::Comments comments, Absence absence = NOTED);
};
