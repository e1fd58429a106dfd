#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "sim/Command.h"
#include "sim/Device.h"
#include "sim/FrameCodec.h"
#include "sim/PacketLog.h"
#include "sim/TermLine.h"

// One serial line with a simulated device on it: reads and decodes what the daemon writes,
// lets the device answer, and writes the answers, each when it is due. The line can fall
// silent (the device answers nothing) or loop every byte back as a plug would.
class SimLine {
  public:
    // Bytes waiting for the line beyond this are dropped: nobody is reading it.
    static constexpr std::size_t MAX_OUTPUT = 64 * 1024;

    SimLine(std::string label, std::unique_ptr<TermLine> term, std::unique_ptr<FrameCodec> codec,
            std::unique_ptr<Device> device, PacketLog& log, bool silent, bool loop);

    const std::string& label() const { return name; }
    const std::string& path() const { return term->path(); }
    // -1 once the line has hung up, so that poll skips it.
    int fd() const { return open ? term->fd() : -1; }
    short pollEvents() const;

    void readable(std::int64_t now_ms);
    void writable();
    std::optional<std::int64_t> nextDue() const;
    void runDue(std::int64_t now_ms);
    // Runs a line command (silent, loop, send, raw) or a command of the device.
    bool execute(const Command& command, std::int64_t now_ms, std::string& error);

  private:
    struct Pending {
        std::int64_t due_ms;
        Reply reply;
    };

    void take(const Decoded& decoded, std::int64_t now_ms);
    void schedule(std::vector<Reply>& replies, std::int64_t now_ms);
    void send(const Bytes& packet, const std::string& what);
    void queue(const Bytes& wire);
    void flush();
    void hangUp(const std::string& why);
    // The bytes the line may read now, under its read rate.
    bool mayRead() const { return read_rate == 0 || read_allowance >= 1.0; }
    void refillAllowance(std::int64_t now_ms);
    static bool readSwitch(const std::string& args, bool& value);

    std::string name;
    std::unique_ptr<TermLine> term;
    std::unique_ptr<FrameCodec> codec;
    std::unique_ptr<Device> device;
    PacketLog& log;
    bool silent;
    bool loop;
    bool open = true;
    std::deque<Pending> pending;  // by due time; equal times keep the order they were made in
    Bytes output;                 // encoded bytes the line has not taken yet
    // A line that reads no faster than this many bytes a second (0: as fast as they come), as
    // a slow device would; what it does not read waits in the pseudo-terminal.
    std::int64_t read_rate = 0;
    double read_allowance = 0;
    std::int64_t allowance_ms = 0;
};
