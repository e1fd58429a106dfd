#pragma once

#include <string>

// Moves the bench into the network namespace at `ns_path` for the life of the object, so that
// sockets made meanwhile belong to that namespace; an empty path changes nothing. Sockets keep
// their namespace after the bench has moved back.
class InNamespace {
  public:
    explicit InNamespace(const std::string& ns_path);
    ~InNamespace();
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;

    bool entered() const { return ok; }

  private:
    int home = -1;
    bool ok = true;
};
