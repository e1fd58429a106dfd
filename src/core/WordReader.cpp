/*
 * Opens a file under the daemon's root, takes in its whole content and only then cuts it into
 * words, so a read that fails halfway yields no words at all. The outcome, the reason for a
 * failure and the words set apart travel back together in one Reading. The splitting works on
 * plain text and needs no file.
 */
#include "core/WordReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "core/RootPath.h"

namespace {

std::string cannotBeRead(int error) {
    return std::string("cannot be read: ") + std::strerror(error);
}

// The whole content of the open file; false, with errno set, when a read fails.
bool readAll(int fd, std::string& text) {
    char block[8192];
    while (true) {
        const ssize_t n = ::read(fd, block, sizeof(block));
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.append(block, static_cast<size_t>(n));
    }
}

}  // namespace

WordReader::Reading WordReader::read(const std::string& absolute_path, Comments comments) {
    Reading reading;
    // Non-blocking, so that a FIFO put at the name cannot hold the daemon in open().
    const int fd =
        ::open(RootPath::map(absolute_path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Only a name that does not exist keeps the default MISSING; a refused permission, for
        // instance, is UNREADABLE.
        if (errno == ENOENT) return reading;
        reading.outcome = UNREADABLE;
        reading.problem = cannotBeRead(errno);
        return reading;
    }
    struct stat file = {};
    std::string text;
    // Set ahead of the checks, so that each failing branch has only its problem to give and the
    // last one alone turns the outcome to READ.
    reading.outcome = UNREADABLE;
    if (fstat(fd, &file) != 0) {
        reading.problem = cannotBeRead(errno);
    } else if (S_ISDIR(file.st_mode)) {
        reading.problem = "is a directory";
    } else if (!S_ISREG(file.st_mode)) {
        reading.problem = "is not a regular file";
    } else if (!readAll(fd, text)) {
        reading.problem = cannotBeRead(errno);
    } else {
        reading.outcome = READ;
    }
    ::close(fd);
    if (reading.read()) reading.words = split(text, comments, &reading.glued, &reading.cut);
    return reading;
}

std::vector<std::string> WordReader::split(const std::string& text, Comments comments,
                                           std::vector<std::string>* glued,
                                           std::vector<std::string>* cut) {
    std::vector<std::string> words;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in_line(line);
        std::string word;
        while (in_line >> word) {
            // The whole word goes, also what stands before the '#': from "A=30#b C" nothing is
            // kept, A=30#b is reported as glued and C is dropped unseen.
            const size_t hash = word.find('#');
            if (comments == HASH_COMMENTS && hash != std::string::npos) {
                if (hash > 0 && glued != nullptr) glued->push_back(word);
                break;
            }
            // A NUL is no blank to >>, so it arrives inside the word. Unlike a comment, it costs
            // this word alone and the line goes on.
            if (word.find('\0') != std::string::npos) {
                if (cut != nullptr) cut->push_back(word);
                continue;
            }
            words.push_back(word);
        }
    }
    return words;
}
