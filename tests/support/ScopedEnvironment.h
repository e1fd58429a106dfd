#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Environment variables of this process set for the lifetime of the object, so that the
// daemons started meanwhile inherit them, and put back as they were when it goes.
class ScopedEnvironment {
  public:
    using Variables = std::vector<std::pair<std::string, std::string>>;

    explicit ScopedEnvironment(const Variables& variables);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};
