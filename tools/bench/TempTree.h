#pragma once

#include <string>

// A private directory standing in for a daemon's root (configuration, trace and serial-line
// directories made), removed with everything in it when the object goes.
class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& path() const { return root; }
    // `absolute_path` is a path as the daemon names it, such as "/opt/qorv/data/TolmNetConfig".
    std::string file(const std::string& absolute_path) const { return root + absolute_path; }
    void write(const std::string& absolute_path, const std::string& content) const;

  private:
    std::string root;
};
