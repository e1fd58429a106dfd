/*
 * Sorts the words of the capture file into line indexes, paths, the word for all lines and a size
 * bound, and keeps what fits none of these with a reason. A refused word does not stop the
 * parsing, so the words after it still count. The result then answers whether a given line is to
 * be captured.
 */
#include "daemon/CaptureWords.h"

#include <algorithm>

namespace {

// A decimal number of at most `max`, nothing else; false for anything else, also for digits
// that would overflow.
bool decimal(const std::string& word, uint64_t max, uint64_t& value) {
    // Ten digits at most reach 9999999999, which 64 bits hold, so the sum below cannot overflow
    // before it is compared.
    if (word.empty() || word.size() > 10) return false;
    value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value <= max;
}

}  // namespace

CaptureWords CaptureWords::parse(const std::vector<std::string>& words) {
    CaptureWords capture;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        uint64_t number = 0;
        if (word == "all") {
            capture.all = true;
        } else if (word == "size") {
            if (i + 1 < words.size() && decimal(words[i + 1], MAX_SIZE_MIB, number) && number > 0) {
                capture.size_mib = number;
                ++i;
            } else {
                // The word after it is taken as the bound that failed, unless it names lines.
                const bool bound_given =
                    i + 1 < words.size() && words[i + 1] != "all" && words[i + 1].front() != '/';
                capture.refused.push_back(
                    {bound_given ? word + " " + words[i + 1] : word,
                     "size wants a number of MiB from 1 to " + std::to_string(MAX_SIZE_MIB)});
                if (bound_given) ++i;
            }
        } else if (decimal(word, MAX_INDEX, number) && number > 0) {
            capture.indexes.push_back(static_cast<unsigned>(number));
        } else if (word.front() == '/') {
            capture.paths.push_back(word);
        } else {
            capture.refused.push_back(
                {word, "not a line's index or path, all, or size and a number of MiB"});
        }
    }
    return capture;
}

bool CaptureWords::names(unsigned index, const std::string& path) const {
    return all || std::find(indexes.begin(), indexes.end(), index) != indexes.end() ||
           std::find(paths.begin(), paths.end(), path) != paths.end();
}
