#pragma once

#include <list>
#include <string>
#include <vector>

#include "daemon/KvMain.h"

class ConfigNotes;

// A handful of lines on standard error that say what start-up did: the ports, or which port
// is in use and how long the daemon keeps trying; what each configuration file gave; the
// serial lines; the trace file. Written only while the daemon runs in the foreground (under
// systemd they reach the journal); the trace file is not concerned. Off until main enables it,
// so the tests that drive the daemon object stay quiet.
class StartupReport {
  public:
    static void enable(bool on);

    static void listening(int lced_port, int kv_port, int global_port);
    // Told once per port, at the first failed attempt: `retries_left` attempts follow, one
    // every `sleep_seconds`.
    static void portUnavailable(int port, int error, int retries_left, int sleep_seconds);
    static void portGivenUp(int port, int error, int attempts);
    static void configuration(const ConfigNotes& notes);
    // Consoles of the network file whose vports collide, one line each.
    static void vportCollisions(const std::vector<std::string>& lines);
    // Environment figures refused, each also traced: the defaults apply instead.
    static void environment(const std::vector<std::string>& refused);
    // `before` is the table as the line files left it, `after` as detection started on it.
    static void serialLines(const std::list<KvMain::SerialPortRecord>& before,
                            const std::list<KvMain::SerialPortRecord>& after);
    static void traceFile();

    // The table of lines as one text: "1 /dev/ttyS0, 2 /dev/ttyS1 (reserved for Tarvik)";
    // with `after`, lines that detection could not open say so.
    static std::string lineTable(const std::list<KvMain::SerialPortRecord>& before,
                                 const std::list<KvMain::SerialPortRecord>* after = nullptr);

  private:
    static void say(const std::string& line);

    static bool enabled;
    static int reported_port;
};
