#pragma once

// Exchanges counted over a measured time, and the processor time that the processes in the
// middle (the daemons, or the echo server) spent meanwhile, when they were watched.
struct Throughput {
    long exchanges = 0;
    double seconds = 0;
    double server_cpu_seconds = 0;
    bool server_watched = false;

    // Counts far below 2^53, which a double holds exactly.
    double perSecond() const { return seconds > 0 ? static_cast<double>(exchanges) / seconds : 0; }
    double cpuMicrosecondsPerExchange() const {
        return exchanges > 0 ? server_cpu_seconds * 1e6 / static_cast<double>(exchanges) : 0;
    }
    Throughput& operator+=(const Throughput& other) {
        exchanges += other.exchanges;
        seconds += other.seconds;
        server_cpu_seconds += other.server_cpu_seconds;
        server_watched = server_watched || other.server_watched;
        return *this;
    }
};
