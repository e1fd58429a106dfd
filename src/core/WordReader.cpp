/*
 * Splits text into blank-separated words, one line at a time; read takes a whole file into memory
 * and hands it to split, which does the parsing.
 */
#include "core/WordReader.h"

#include <fstream>
#include <sstream>

#include "core/RootPath.h"

std::optional<std::vector<std::string>> WordReader::read(const std::string& absolute_path,
                                                         Comments comments,
                                                         std::vector<std::string>* glued) {
    std::ifstream in(RootPath::map(absolute_path));
    if (!in.is_open()) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return split(text.str(), comments, glued);
}

std::vector<std::string> WordReader::split(const std::string& text, Comments comments,
                                           std::vector<std::string>* glued) {
    std::vector<std::string> words;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in_line(line);
        std::string word;
        while (in_line >> word) {
            const size_t hash = word.find('#');
            if (comments == HASH_COMMENTS && hash != std::string::npos) {
                // The word is kept whole for `glued` and left out of the result: "A=30#short b"
                // gives no words and one glued entry, "A=30 #short" gives A=30 and no entry. The
                // break ends this line only.
                if (hash > 0 && glued != nullptr) glued->push_back(word);
                break;
            }
            words.push_back(word);
        }
    }
    return words;
}
