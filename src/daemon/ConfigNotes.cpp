/*
 * Collects what the reading of the configuration files gave: the state of each file, the settings
 * taken from it and remarks on single words, and turns them into lines of text. The report of a
 * file's reading comes first, because it discards what was known of that file; settings and
 * remarks follow. Files are matched by the exact name the caller passes, and the root is put
 * before it only when a line is made.
 */
#include "daemon/ConfigNotes.h"

#include <algorithm>

#include "core/RootPath.h"

namespace {

// The daemon skips such a word with the rest of its line, as a comment; the operator meant a
// value and is told.
constexpr const char* GLUED_COMMENT =
    "a \"#\" inside a word starts a comment: this word and the rest of its line are ignored "
    "(put a blank before the \"#\")";

// Whatever stands after the NUL would be lost, and what stands before it is not what the
// file says.
constexpr const char* HOLDS_NUL = "holds a NUL byte: the word is refused whole";

// What a missing file leaves in force, told beside it so that the operator need not look up
// whether the absence matters.
std::string whenMissing(const std::string& file) {
    // The leading slash makes the whole file name match, whatever folder stands before it:
    // "/x/oldkorvan.allow" is not taken for korvan.allow.
    if (file.ends_with("/tolmconfig.def")) return "the defaults hold";
    if (file.ends_with("/korvan.allow")) return "only this machine may connect to 8877 and 9734";
    if (file.ends_with("/TolmNetConfig")) return "no peer consoles";
    if (file.ends_with("/TarvikTTYConfig")) return "no line reserved for Tarvik";
    if (file.ends_with("/TolmTTYConfig")) return "no line excluded";
    if (file.ends_with("/korvan.lines")) return "no lines but the adapter's and the built-in ones";
    return "";
}

// Works on any record with a `file` member, so one function serves the file states, the settings
// and the remarks.
template <typename Record>
void forgetFile(std::vector<Record>& records, const std::string& file) {
    std::erase_if(records, [&file](const Record& record) { return record.file == file; });
}

}  // namespace

// Reading a file again replaces its earlier results instead of adding to them, and moves the file
// to the end of the list. Settings noted before this call would be lost, so it has to precede
// them.
void ConfigNotes::reading(const std::string& file, const WordReader::Reading& reading) {
    forgetFile(files, file);
    forgetFile(settings, file);
    forgetFile(noted, file);
    files.push_back({file, reading.outcome, reading.problem});
    for (const std::string& word : reading.glued) ignored(file, word, GLUED_COMMENT);
    for (const std::string& word : reading.cut) ignored(file, word, HOLDS_NUL);
}

WordReader::Outcome ConfigNotes::outcome(const std::string& file) const {
    for (const FileState& state : files) {
        if (state.file == file) return state.outcome;
    }
    // A file that was never reported counts as missing, just as one reported so.
    return WordReader::MISSING;
}

int ConfigNotes::unreadable() const {
    return static_cast<int>(std::count_if(files.begin(), files.end(), [](const FileState& state) {
        return state.outcome == WordReader::UNREADABLE;
    }));
}

void ConfigNotes::ignored(const std::string& file, const std::string& word,
                          const std::string& reason) {
    noted.push_back({file, word, IGNORED, reason});
}

void ConfigNotes::doubtful(const std::string& file, const std::string& word,
                           const std::string& reason) {
    noted.push_back({file, word, DOUBTFUL, reason});
}

// The pointer leads into the vector and is good only until a setting is added or erased; the
// callers below use it at once.
ConfigNotes::Setting* ConfigNotes::findSetting(const std::string& file, const std::string& name) {
    for (Setting& setting : settings) {
        if (setting.file == file && setting.name == name) return &setting;
    }
    return nullptr;
}

void ConfigNotes::setting(const std::string& file, const std::string& name,
                          const std::string& value) {
    // The last value given wins but keeps the place of the first: A 1, B 2, A 3 is listed as A 3,
    // B 2.
    if (Setting* known = findSetting(file, name)) {
        known->value = value;
    } else {
        settings.push_back({file, name, value});
    }
}

void ConfigNotes::listItem(const std::string& file, const std::string& name,
                           const std::string& item) {
    // Items gather under one name, separated by blanks: "x" and then "y" give "x y". An item given
    // twice appears twice.
    if (Setting* known = findSetting(file, name)) {
        known->value += " " + item;
    } else {
        settings.push_back({file, name, item});
    }
}

// An empty result means that the name was not set or was set to nothing; the configuration check
// then shows the default.
std::string ConfigNotes::value(const std::string& file, const std::string& name) const {
    for (const Setting& setting : settings) {
        if (setting.file == file && setting.name == name) return setting.value;
    }
    return "";
}

std::vector<std::string> ConfigNotes::fileLines() const {
    std::vector<std::string> lines;
    for (const FileState& state : files) {
        std::string line = RootPath::map(state.file) + ": ";
        if (state.outcome == WordReader::MISSING) {
            line += "missing; " + whenMissing(state.file);
        } else if (state.outcome == WordReader::UNREADABLE) {
            // Nothing of it is in force: what holds is what holds without it.
            line += state.problem + "; " + whenMissing(state.file);
        } else {
            line += "read";
            // The first setting follows "read" after a semicolon and the others after commas, as
            // in "read; A 1, B 2"; a file that gave no settings ends at "read".
            const char* separator = "; ";
            for (const Setting& setting : settings) {
                if (setting.file != state.file) continue;
                line += separator + setting.name + " " + setting.value;
                separator = ", ";
            }
        }
        lines.push_back(line);
    }
    return lines;
}

// Remarks come in the order they were made, those of all files in one list, each with its file and
// the word in quotes.
std::vector<std::string> ConfigNotes::noteLines() const {
    std::vector<std::string> lines;
    for (const Note& note : noted) {
        const char* what = note.kind == IGNORED ? "ignored in " : "doubtful in ";
        lines.push_back(what + RootPath::map(note.file) + ": \"" + note.word +
                        "\": " + note.reason);
    }
    return lines;
}
