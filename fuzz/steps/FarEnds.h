// The records the steps target keeps: every request it made, and the far end of every
// connection and line, as the programs there would see them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "StepsSupport.h"
#include "core/Client.h"

namespace steps {

// Where a request came from: an application (`app`), a CIM connection (`cim`) or the peer.
struct Request {
    int app = -1;
    int cim = -1;
    bool from_peer = false;
    uint32_t vport = 0;
    bool to_line = false;  // a pass-through the line's device must see
    int line = 0;          // 1 the service processor's line, 2 the power controller's
    int answers = 0;
    long on_line_since = -1;  // hundredths on the frozen clock when its frame reached the line
    bool device_answered = false;
    bool power = false;       // for the power controller
    bool data = false;        // a power-controller request that expects data
    uint32_t peer_seq = 0;    // the number the peer gave a request it forwarded
    int address = 0;          // the console's address changes made before it was
    int line_instance = 0;    // the service processor's client that its frame reached
    size_t bytes = 0;         // the device packet's length
    uint32_t reg_mask = 0;    // the classes a mask registration asks for
    uint32_t asker_mask = 0;  // the classes the asking connection held when it asked
};

// An application: the far end of a console connection.
struct App {
    int far = -1;
    ClientId id = 0;
    bool reading = true;
    Bytes received;
    Bytes outbox;
    uint32_t reg_mask = 0;  // the classes its registrations hold
};

// A CIM connection: the far end of an LCED connection. What it may receive follows from what
// it asked for, whatever the daemon answered: a refused registration only narrows that.
struct Cim {
    enum Awaited { REGISTRATION, QUERY };
    int far = -1;
    ClientId id = 0;
    bool reading = true;
    bool garbled = false;  // it sent bytes no packet is made of
    Bytes received;
    Bytes outbox;
    std::deque<std::pair<Awaited, std::string>> awaited;  // answered commands, oldest first
    std::string cec;                      // the MTMS its last accepted registration named
    bool daemon = false;                  // it asked to be a CIM client daemon
    bool events = false;                  // it asked for the events of the CEC
    std::array<bool, WINDOWS> windows{};  // partitions it asked a console window for
};

// The peer console: the far end of a peer link over the loopback.
struct PeerEnd {
    int far = -1;
    ClientId id = 0;
    bool reading = true;
    bool garbled = false;
    Bytes received;
    Bytes outbox;
    std::vector<Bytes> waiting;  // requests the daemon forwarded, not answered yet
    uint32_t next_seq = 16;
};

// The service processor: the far end of its line.
struct Device {
    int far = -1;
    int near = -1;  // a line given by descriptor stays the giver's to close
    ClientId id = 0;
    int instance = 0;  // counts the clients the line has had
    Bytes received;
    std::vector<Bytes> waiting;  // frames read from the line, not answered yet
};

// The power controller: the far end of its line. It tracks the frame on the line as the
// acknowledge discipline has it: open until it is answered or its time-out has passed.
struct Controller {
    int far = -1;
    int near = -1;
    ClientId id = 0;
    Bytes received;
    Bytes on_line;         // the last frame the daemon wrote
    long written_at = -1;  // when, on the frozen clock; -1 once it is answered
    bool data = false;     // it expects a response after its ACK
    bool acked = false;
    int nack_retries = 0;  // as the client counts them
    long paused_at = -1;   // a NACK that asks for a pause before the frame is written again
    uint32_t retried = 0;  // the request that NACK refused
    long last_write = -1;  // the time-out of the request on the line runs from here
    bool pass_through = false;
    uint32_t refused = 0;  // a request refused for the last time: its answer is the NACK
};

}  // namespace steps
