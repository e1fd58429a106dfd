#pragma once

#include <string>

// Moves the calling process into the network namespace at `path` (a /proc/<pid>/ns/net file)
// and back into the one it came from when it goes. Sockets made meanwhile stay in the
// namespace they were made in.
class ScopedNamespace {
  public:
    explicit ScopedNamespace(const std::string& path);
    ~ScopedNamespace();
    ScopedNamespace(const ScopedNamespace&) = delete;
    ScopedNamespace& operator=(const ScopedNamespace&) = delete;

    bool entered() const { return ok; }

  private:
    int home = -1;
    bool ok = false;
};
