/*
 * Puts the directory in KORVAN_ROOT before absolute paths; map reads the variable on each call, so
 * the value makeAbsolute writes back takes effect from then on.
 */
#include "core/RootPath.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

std::string RootPath::map(const std::string& absolute_path) {
    const char* root = std::getenv("KORVAN_ROOT");
    if (root == nullptr || *root == '\0') return absolute_path;
    std::string prefix(root);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    // Root "/srv/t/" turns "/dev/ttyS0" into "/srv/t/dev/ttyS0"; root "/" shrinks to nothing and
    // changes no path.
    return prefix + absolute_path;
}

void RootPath::makeAbsolute() {
    const char* root = std::getenv("KORVAN_ROOT");
    if (root == nullptr || *root == '\0' || *root == '/') return;
    std::error_code failure;
    const std::filesystem::path anchored = std::filesystem::absolute(root, failure);
    if (failure) return;
    std::string text = anchored.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    setenv("KORVAN_ROOT", text.c_str(), 1);
}
