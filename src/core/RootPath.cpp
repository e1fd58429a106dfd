#include "core/RootPath.h"

#include <cstdlib>

std::string RootPath::map(const std::string& absolute_path) {
    const char* root = std::getenv("KORVAN_ROOT");
    if (root == nullptr || *root == '\0') return absolute_path;
    std::string prefix(root);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return prefix + absolute_path;
}
