/*
 * Saves each variable's former value, or its absence, before overwriting it, and restores them all
 * on destruction.
 */
#include "support/ScopedEnvironment.h"

#include <cstdlib>

ScopedEnvironment::ScopedEnvironment(const Variables& variables) {
    for (const auto& [name, value] : variables) {
        const char* before = std::getenv(name.c_str());
        saved.emplace_back(name,
                           before == nullptr ? std::nullopt : std::optional<std::string>(before));
        setenv(name.c_str(), value.c_str(), 1);
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    // Backwards, because a name given twice was saved twice and its first entry holds the original
    // value.
    for (auto position = saved.rbegin(); position != saved.rend(); ++position) {
        if (position->second) {
            setenv(position->first.c_str(), position->second->c_str(), 1);
        } else {
            unsetenv(position->first.c_str());
        }
    }
}
