#pragma once

#include <string>

// A private directory tree standing in for the daemon's root; removed again on destruction.
class TempRoot {
  public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return root; }
    // `relative` is an absolute daemon path such as "/opt/qorv/data/korvan.allow".
    std::string file(const std::string& absolute_path) const { return root + absolute_path; }
    void write(const std::string& absolute_path, const std::string& content) const;
    std::string read(const std::string& absolute_path) const;
    void makeDirectory(const std::string& absolute_path) const;
    // Points KORVAN_ROOT at this tree for the daemon code linked into the test.
    void activate() const;

  private:
    std::string root;
};
