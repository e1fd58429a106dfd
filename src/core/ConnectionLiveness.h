#pragma once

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

    int idle_seconds = KEEPALIVE_IDLE_SECONDS;
    int interval_seconds = KEEPALIVE_INTERVAL_SECONDS;
    int probe_count = KEEPALIVE_PROBE_COUNT;
    int peer_connect_seconds = PEER_CONNECT_SECONDS;

    // The figures in force: the defaults, or what the environment sets, read once.
    static const ConnectionLiveness& current();
    // The figures a keepalive text ("idle,interval,count") and a connect text ("seconds")
    // give; a text that is absent or not three (one) whole numbers above 0 leaves the default.
    static ConnectionLiveness parse(const char* keepalive, const char* peer_connect);

    // Time that unacknowledged data may stay so before the connection fails.
    int userTimeoutMilliseconds() const {
        return (idle_seconds + interval_seconds * probe_count) * 1000;
    }
    // Puts keepalive and the time-out on a connected TCP socket; other sockets are left as
    // they are (a test's socket pair, for instance).
    void applyTo(int fd) const;
};
