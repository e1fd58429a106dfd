#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The real daemon binary, started under a private root in the caller's network namespace
// and stopped again (with SIGKILL if need be) when the object goes.
class DaemonProcess {
  public:
    // With `ns_path` the daemon runs in that network namespace instead of the caller's. With
    // `wrapper` (a program and its options, such as valgrind) the daemon runs under it.
    DaemonProcess(const std::string& root, std::vector<std::string> arguments = {},
                  const std::string& ns_path = "", std::vector<std::string> wrapper = {});
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Waits until the console port accepts a connection.
    bool waitReady(int timeout_ms = 5000) const;
    // Waits until `text` appears in the trace file or in the one it last rotated to, so that
    // a line written before a rotation is still found.
    bool waitForTrace(const std::string& text, int timeout_ms = 5000) const;
    std::string trace() const;
    // The first trace line that holds `text`, searched in the file the trace last rotated to
    // and then in the current one (a busy daemon starts a fresh file every million lines);
    // empty when there is none.
    std::string traceLine(const std::string& text) const;
    void signal(int signal_number) const;
    // Exit status, or -1 when the daemon did not end within the time.
    int waitExit(int timeout_ms = 5000);
    // Everything the daemon wrote on its standard error.
    std::string standardError() const;
    pid_t pid() const { return child; }

  private:
    std::string root;
    std::string ns_path;
    std::string stderr_path;
    pid_t child = -1;
    int exit_status = -1;
};
