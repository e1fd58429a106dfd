/*
 * Creates a uniquely named directory under /tmp with the subdirectories made in advance, and maps
 * absolute paths into it by prefixing its name.
 */
#include "bench/TempTree.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

TempTree::TempTree() {
    char pattern[] = "/tmp/korvan-bench-XXXXXX";
    // mkdtemp writes the final name over the X's, so `pattern` must be a writable array.
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    for (const char* directory : {"/var/qorv/log", "/opt/qorv/data", "/dev/dg/epca"}) {
        std::filesystem::create_directories(file(directory));
    }
}

TempTree::~TempTree() {
    // With an error code remove_all reports failures there, which keeps the destructor from
    // throwing.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void TempTree::write(const std::string& absolute_path, const std::string& content) const {
    std::ofstream out(file(absolute_path), std::ios::trunc);
    out << content;
}
