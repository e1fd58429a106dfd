#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How long a TCP connection may stay silent, or leave data unacknowledged, before it counts as
// dead, and how long an outbound peer connection may take to come up. A peer console or an
// application whose machine vanishes (power lost, a cable cut) closes nothing, so without these
// bounds its connection would stand for as long as nothing is written to it, and for about a
// quarter of an hour of retransmissions once something is.
//
// Keepalive probes start after `idle_seconds` without traffic and go out every
// `interval_seconds`; after `probe_count` unanswered probes the kernel fails the connection,
// and data left unacknowledged for the same total fails it too. With the defaults a silent
// peer is found within 25 seconds (10 + 3 x 5), and the loop notices within one pass.
// KORVAN_KEEPALIVE="idle,interval,count" and KORVAN_PEER_CONNECT_TIMEOUT="seconds" in the
// environment change the figures (tests shorten them).
struct ConnectionLiveness {
    static constexpr int KEEPALIVE_IDLE_SECONDS = 10;
    static constexpr int KEEPALIVE_INTERVAL_SECONDS = 5;
    static constexpr int KEEPALIVE_PROBE_COUNT = 3;
    // From the start of the connect until the peer's connection-up message.
    static constexpr int PEER_CONNECT_SECONDS = 10;
    // What the kernel takes for TCP_KEEPIDLE and TCP_KEEPINTVL, and for TCP_KEEPCNT.
    static constexpr int MAX_KEEPALIVE_SECONDS = 32767;
    static constexpr int MAX_PROBE_COUNT = 127;
    static constexpr int MAX_PEER_CONNECT_SECONDS = 3600;

    int idle_seconds = KEEPALIVE_IDLE_SECONDS;
    int interval_seconds = KEEPALIVE_INTERVAL_SECONDS;
    int probe_count = KEEPALIVE_PROBE_COUNT;
    int peer_connect_seconds = PEER_CONNECT_SECONDS;
    // One line for each text refused, saying why and which defaults apply instead.
    std::vector<std::string> refused;

    // The figures in force: the defaults, or what the environment sets, read once.
    static const ConnectionLiveness& current();
    // The figures a keepalive text ("idle,interval,count") and a connect text ("seconds")
    // give; a text that is not three (one) whole numbers from 1 to their bound leaves the
    // defaults and is named in `refused`. An absent or empty text is no refusal.
    static ConnectionLiveness parse(const char* keepalive, const char* peer_connect);

    // Time that unacknowledged data may stay so before the connection fails; up to about
    // 4.2 million seconds' worth of milliseconds with the largest figures.
    int64_t userTimeoutMilliseconds() const {
        return (int64_t{idle_seconds} + int64_t{interval_seconds} * probe_count) * 1000;
    }
    // The same as TCP_USER_TIMEOUT takes it: the kernel reads an int and refuses one below 0.
    unsigned int userTimeoutOption() const;
    // Puts keepalive and the time-out on a connected TCP socket; other sockets are left as
    // they are (a test's socket pair, for instance). A setting the kernel refuses is traced.
    void applyTo(int fd) const;
};
