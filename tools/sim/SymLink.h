#pragma once

#include <string>

// A symbolic link to a line, so that a test can put the line where the daemon looks for its
// serial devices. Removed on destruction, unless something else has replaced it by then.
class SymLink {
  public:
    // Throws std::system_error when the link cannot be made; an existing link is replaced.
    SymLink(const std::string& link_path, const std::string& target);
    ~SymLink();
    SymLink(const SymLink&) = delete;
    SymLink& operator=(const SymLink&) = delete;

    const std::string& path() const { return link_path; }

  private:
    std::string link_path;
    std::string target;
};
