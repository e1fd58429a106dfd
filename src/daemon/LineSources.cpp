#include "daemon/LineSources.h"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "core/RootPath.h"
#include "core/WordReader.h"
#include "daemon/ConfigFile.h"
#include "daemon/ConfigNotes.h"

namespace {

constexpr size_t MAX_PATH_LENGTH = 4095;
constexpr size_t MAX_LISTED = 511;

// A root that holds pattern characters must not widen the patterns put below it.
std::string escapedForPattern(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (std::strchr("*?[]\\", c) != nullptr) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// `seen` holds what `names` holds, so that a long file costs no search of the list per word.
bool addOnce(std::vector<std::string>& names, std::unordered_set<std::string>& seen,
             const std::string& name) {
    if (!seen.insert(name).second) return false;
    names.push_back(name);
    return true;
}

constexpr std::string_view PSEUDO_TERMINALS = "/dev/pts/";

// In the pseudo-terminals' folder only the numbered nodes are terminals; its "ptmx" makes a new
// pseudo-terminal at every opening, which every probe of a line would do.
bool isPseudoTerminal(std::string_view path) {
    if (!path.starts_with(PSEUDO_TERMINALS)) return false;
    const std::string_view name = path.substr(PSEUDO_TERMINALS.size());
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// A pattern takes terminals only, so that one that matches too much opens no other device (a
// watchdog is armed by its opening): the node, links followed, is a character device named
// tty and a letter (ttyS0, ttyUSB0, ttyACM0) or a numbered pseudo-terminal, and a match in the
// pseudo-terminals' folder is a number itself.
bool isTerminal(const std::string& name, const std::string& path) {
    if (name.starts_with(PSEUDO_TERMINALS) && !isPseudoTerminal(name)) return false;
    struct stat node = {};
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    const std::string target = resolved;
    std::free(resolved);
    if (stat(target.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return false;
    if (target.starts_with(PSEUDO_TERMINALS)) return isPseudoTerminal(target);
    const std::string base = target.substr(target.rfind('/') + 1);
    return base.size() > 3 && base.starts_with("tty") &&
           std::isalpha(static_cast<unsigned char>(base[3])) != 0;
}

}  // namespace

bool LineSources::adapterLines(const std::string& folder, std::vector<std::string>& names) {
    DIR* adapter = opendir(RootPath::map(folder).c_str());
    if (adapter == nullptr) return false;
    while (const dirent* entry = readdir(adapter)) {
        if (std::strncmp(entry->d_name, "ttyD", 4) == 0) names.push_back(folder + entry->d_name);
    }
    closedir(adapter);
    return true;
}

bool LineSources::isPattern(const std::string& word) {
    return word.find_first_of("*?[") != std::string::npos;
}

std::string LineSources::wordProblem(const std::string& word) {
    if (!word.starts_with("/dev/")) {
        return "not a device path: write a full path under /dev/, such as "
               "/dev/serial/by-id/usb-* or /dev/ttyUSB0";
    }
    if (word.size() > MAX_PATH_LENGTH) return "longer than a path can be";
    for (const char c : word) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "holds a control character";
    }
    if (word.find("/../") != std::string::npos || word.find("/./") != std::string::npos ||
        word.ends_with("/..") || word.ends_with("/.")) {
        return "holds a . or .. step: write the path without them";
    }
    if (word.ends_with("/")) return "names a folder, not a line";
    if (word.find("//") != std::string::npos) return "holds an empty step (//)";
    return "";
}

void LineSources::readLinesFile(ConfigNotes& notes) {
    const WordReader::Reading file =
        ConfigFile::read(notes, LINES_FILE_NAME, WordReader::HASH_COMMENTS, ConfigFile::NOT_NOTED);
    entries.clear();
    if (!file.read()) return;
    std::unordered_set<std::string> seen;
    for (const std::string& word : file.words) {
        const std::string problem = wordProblem(word);
        if (!problem.empty()) {
            notes.ignored(LINES_FILE_NAME, word, problem);
            continue;
        }
        if (!addOnce(entries, seen, word)) continue;
        // The table holds no more lines than this: what the notes list beyond it is one count.
        if (entries.size() <= MAX_LISTED) notes.listItem(LINES_FILE_NAME, "lines", word);
    }
    if (entries.size() > MAX_LISTED) {
        notes.listItem(LINES_FILE_NAME, "lines",
                       "and " + std::to_string(entries.size() - MAX_LISTED) + " more");
    }
}

std::vector<std::string> LineSources::listedLines(std::vector<std::string>* not_terminals) const {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const std::string& entry : entries) {
        if (!isPattern(entry)) {
            // A missing node is a line that is absent now: it is taken, and tried when it comes.
            struct stat node = {};
            const std::string mapped = RootPath::map(entry);
            if (stat(mapped.c_str(), &node) == 0 && !isTerminal(entry, mapped)) {
                if (not_terminals != nullptr) not_terminals->push_back(entry);
                continue;
            }
            addOnce(names, seen, entry);
            continue;
        }
        // The matches are found under the root and named as the daemon names its paths.
        const std::string mapped_root = RootPath::map(entry);
        const size_t root_length = mapped_root.size() - entry.size();
        const std::string pattern = escapedForPattern(mapped_root.substr(0, root_length)) + entry;
        glob_t found = {};
        if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) {
                const std::string match = found.gl_pathv[i];
                if (match.size() <= root_length) continue;
                // Names in /dev come from the devices themselves: taken only when as plain
                // as a name the file could hold.
                const std::string name = match.substr(root_length);
                if (wordProblem(name).empty() && isTerminal(name, match)) {
                    addOnce(names, seen, name);
                }
            }
        }
        globfree(&found);
    }
    return names;
}
