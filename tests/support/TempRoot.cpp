/*
 * Builds a throwaway tree under /tmp and maps absolute daemon paths into it by putting its root in
 * front. The directories exist from construction on, but KORVAN_ROOT points there only after
 * `activate`, and unsetting it is left to the user of the tree.
 */
#include "support/TempRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempRoot::TempRoot() {
    // mkdtemp writes the name it chose over the X's, so the pattern has to be a modifiable array.
    char pattern[] = "/tmp/korvan-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    makeDirectory("/var/qorv/log");
    makeDirectory("/opt/qorv/data");
    makeDirectory("/dev/dg/epca");
}

TempRoot::~TempRoot() {
    // KORVAN_KEEP_TEST_ROOT keeps the tree (trace files included) for a look after a failure.
    if (std::getenv("KORVAN_KEEP_TEST_ROOT") != nullptr) return;
    // With an error code to fill, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void TempRoot::write(const std::string& absolute_path, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(file(absolute_path)).parent_path());
    std::ofstream out(file(absolute_path), std::ios::trunc);
    out << content;
}

std::string TempRoot::read(const std::string& absolute_path) const {
    std::ifstream in(file(absolute_path));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void TempRoot::makeDirectory(const std::string& absolute_path) const {
    std::filesystem::create_directories(file(absolute_path));
}

void TempRoot::activate() const {
    setenv("KORVAN_ROOT", root.c_str(), 1);
}
