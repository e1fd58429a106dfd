/*
 * Runs the real korvan-sim binary and talks to it as its users would: commands on standard input,
 * terminal paths on standard output, the log on standard error and framed packets on the
 * terminals. A test starts a process, reads a path, opens that terminal and then exchanges
 * packets. Commands and packets travel on separate channels, so a test that needs one to take
 * effect before the other waits for the log in between. Each wait has a deadline, so a simulator
 * that hangs fails the test instead of blocking it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/Hex.h"
#include "sim/SlipCodec.h"
#include "sim/SosiCodec.h"
#include "sim/UniqueFd.h"

extern char** environ;

namespace {

Bytes hex(const std::string& text) {
    return Hex::parse(text).value();
}

// Waits for input, never longer than this; a healthy simulator answers in milliseconds.
constexpr int DEADLINE_MS = 5000;

using Clock = std::chrono::steady_clock;

// A negative timeout would make poll wait without end, so a deadline already passed returns false
// before poll is called. A closed or failed descriptor also counts as readable; the read that
// follows then returns 0 or less, and the callers stop on that.
bool waitReadable(int fd, Clock::time_point deadline) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    return left > 0 && poll(&p, 1, left) > 0;
}

// One korvan-sim process with its standard streams on pipes, and the test's end of its lines.
class SimProcess {
  public:
    // Starts the process and keeps the parent's ends of the three pipes. Ignoring SIGPIPE lasts
    // for the whole test program and is inherited by the simulator as well. If a pipe or the spawn
    // fails, the constructor throws and the destructor's body does not run.
    SimProcess(const std::vector<std::string>& args, bool bpa) : bpa(bpa) {
        // A simulator that died must fail the test, not kill it through its input pipe.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], err[2];
        // Close-on-exec keeps the child from inheriting the parent's ends. If it held the writing
        // end of its own input, closeInput would never give it an end of file. The copies made by
        // dup2 do not carry the flag and stay open.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        // These close the child's ends in the parent when the constructor returns. An open out[1]
        // here would keep the output pipe alive, and waitExit would miss the end of the process.
        UniqueFd child_in(in[0]), child_out(out[1]), child_err(err[1]);
        input.reset(in[1]);
        output.reset(out[0]);
        log.reset(err[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> all{KORVAN_SIM_BINARY, bpa ? "bpa" : "csp"};
        all.insert(all.end(), args.begin(), args.end());
        // Holds pointers into the strings of `all`, which must therefore not change until the
        // spawn is done.
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // The result is the error number itself, or 0; errno is not used.
        int rc = posix_spawn(&pid, KORVAN_SIM_BINARY, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            throw std::runtime_error("spawn");
        }
    }

    // The guard matters: waitExit sets pid to -1 once it has collected the process, and kill with
    // -1 would signal every process it may reach. The waitpid after the kill leaves no zombie
    // behind.
    ~SimProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // The next path the simulator prints, empty when none comes in time.
    std::string readPath() {
        std::string path;
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(DEADLINE_MS);
        char c;
        // One byte at a time, so nothing after the line break is taken and the next call finds the
        // next path whole.
        while (waitReadable(output.get(), deadline) && read(output.get(), &c, 1) == 1) {
            if (c == '\n') {
                return path;
            }
            path += c;
        }
        return "";
    }

    // Opens a line the way the daemon does: raw and non-blocking.
    int openLine(const std::string& path) {
        // O_NOCTTY keeps the terminal from becoming the controlling one of the test program. The
        // descriptor belongs to `lines` and stays open as long as this object, so callers must not
        // close it.
        UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (fd) {
            termios t{};
            tcgetattr(fd.get(), &t);
            cfmakeraw(&t);
            tcsetattr(fd.get(), TCSANOW, &t);
        }
        lines.push_back(std::move(fd));
        return lines.back().get();
    }

    // A failed ASSERT returns from this helper alone; the test that called it goes on with the
    // failure recorded.
    void command(const std::string& text) {
        std::string line = text + "\n";
        ASSERT_EQ(write(input.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The simulator sees an end of file on its standard input. No command can be sent after this.
    void closeInput() { input.reset(); }

    // True when a log line containing `text` comes in time; later searches start after it.
    bool waitLog(const std::string& text) {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(DEADLINE_MS);
        while (true) {
            // The search runs over all text kept so far, because a log line can arrive in pieces.
            // On a match the next search starts behind it, so the same text has to be logged again
            // to be found twice. A failed search moves nothing.
            std::size_t found = log_text.find(text, log_seen);
            if (found != std::string::npos) {
                log_seen = found + text.size();
                return true;
            }
            char buffer[4096];
            if (!waitReadable(log.get(), deadline)) {
                return false;
            }
            ssize_t n = read(log.get(), buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            log_text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void sendPacket(int fd, const std::string& packet) {
        Bytes wire = bpa ? SosiCodec().encode(hex(packet)) : SlipCodec().encode(hex(packet));
        ASSERT_EQ(write(fd, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    }

    // The next packet on the line, empty when none comes in time.
    std::string readPacket(int fd) {
        // One codec per descriptor is kept between calls, since a read may end in the middle of a
        // frame.
        std::unique_ptr<FrameCodec>& codec = codecs[fd];
        if (!codec) {
            codec = bpa ? std::unique_ptr<FrameCodec>(new SosiCodec)
                        : std::unique_ptr<FrameCodec>(new SlipCodec);
        }
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(DEADLINE_MS);
        while (true) {
            // One read can bring several frames, such as an acknowledgement and its response. They
            // are queued here and handed out one per call, before anything more is read.
            std::vector<std::string>& ready = packets[fd];
            if (!ready.empty()) {
                std::string packet = ready.front();
                ready.erase(ready.begin());
                return packet;
            }
            if (!waitReadable(fd, deadline)) {
                return "";
            }
            std::uint8_t buffer[4096];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                return "";
            }
            std::vector<Decoded> found;
            codec->decode(buffer, static_cast<std::size_t>(n), found);
            for (const Decoded& d : found) {
                // Whatever the codec finds that is not a frame is dropped without a failure.
                if (d.kind == Decoded::Kind::FRAME) {
                    ready.push_back(Hex::format(d.bytes));
                }
            }
        }
    }

    // Raw bytes from the line, as many as `size` or fewer when they do not come in time.
    std::string readRaw(int fd, std::size_t size) {
        Bytes got;
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(DEADLINE_MS);
        while (got.size() < size && waitReadable(fd, deadline)) {
            std::uint8_t buffer[256];
            // Never asks for more than is still missing, so later bytes stay on the line. These
            // bytes bypass the codec, so do not mix this with readPacket on one line.
            ssize_t n = read(fd, buffer, std::min(sizeof buffer, size - got.size()));
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return Hex::format(got);
    }

    // The exit status, or -1 when the process does not end in time. Its output closes as it
    // ends, so that is what is waited for.
    int waitExit() {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(DEADLINE_MS);
        char buffer[256];
        while (waitReadable(output.get(), deadline)) {
            // Output still unread is thrown away until the end of file shows up. The waitpid then
            // has no deadline of its own and relies on the process ending at that point.
            if (read(output.get(), buffer, sizeof buffer) <= 0) {
                int status = 0;
                if (waitpid(pid, &status, 0) != pid) {
                    return -1;
                }
                pid = -1;
                // A death by signal is given as 128 plus its number, 137 for SIGKILL, which cannot
                // be confused with an exit status of 0 or 1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

    // Call this before waitExit, which leaves pid at -1 once the process has been collected.
    void signal(int number) { kill(pid, number); }

  private:
    bool bpa;
    pid_t pid = -1;
    UniqueFd input;
    UniqueFd output;
    UniqueFd log;
    std::vector<UniqueFd> lines;
    std::string log_text;
    // Offset in log_text just behind the last match of waitLog.
    std::size_t log_seen = 0;
    // Both maps are keyed by descriptor number, which works as long as a line stays open and its
    // number is not given out again.
    std::map<int, std::unique_ptr<FrameCodec>> codecs;
    std::map<int, std::vector<std::string>> packets;
};

// The name LAB1 comes back as 4C 41 42 31 behind the repeated request bytes. In the --mtms value
// the star becomes a 00, and another 00 closes the text: "9999-AB1", 00, "SN123", 00.
TEST(SimProcess, ServiceProcessorAnswersTheDetectionSequence) {
    SimProcess sim({"--name", "LAB1", "--mtms", "9999-AB1*SN123"}, false);
    int line = sim.openLine(sim.readPath());
    struct Step {
        const char* request;
        const char* answer;
    };
    const Step steps[] = {
        {"80 00 01 00 EC 00 00 00", "80 00 01 00 00 00 00 00"},
        {"80 00 02 00 00 02 01 23 00 B4 01 01 41 00", "80 00 02 00 00 02 01 23"},
        {"80 00 03 00 00 01 01 02", "80 00 03 00 00 01 01 02 4C 41 42 31"},
        {"80 00 04 00 00 01 01 03",
         "80 00 04 00 00 01 01 03 39 39 39 39 2D 41 42 31 00 53 4E 31 32 33 00"},
        {"80 00 05 00 00 01 01 23", "80 00 05 00 00 01 01 23"},
    };
    for (const Step& step : steps) {
        sim.sendPacket(line, step.request);
        EXPECT_EQ(sim.readPacket(line), step.answer) << step.request;
        EXPECT_TRUE(sim.waitLog(std::string("csp0 rx [") + step.request + "]")) << step.request;
    }
    sim.command("quit");
    EXPECT_EQ(sim.waitExit(), 0);
}

TEST(SimProcess, ServiceProcessorSendsEventsAndConsoleOutputOnCommand) {
    SimProcess sim({}, false);
    int line = sim.openLine(sim.readPath());
    // The three bytes given are appended to a ten-byte head, in which the sequence byte is 00.
    sim.command("event 0C 01 02");
    EXPECT_EQ(sim.readPacket(line), "80 00 00 00 08 05 00 00 00 01 0C 01 02");
    // The doubled backslashes send the characters \r\n as text, and the simulator turns them into
    // 0D 0A. A real line break would end the command early.
    sim.command("console 2 1 ok\\r\\n");
    EXPECT_EQ(sim.readPacket(line), "80 00 00 00 10 00 02 01 6F 6B 0D 0A");
}

TEST(SimProcess, LoopSendsEveryByteBack) {
    SimProcess sim({"--loop"}, false);
    int line = sim.openLine(sim.readPath());
    Bytes request = SlipCodec().encode(hex("80 00 01 00 EC 00 00 00"));
    ASSERT_EQ(write(line, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Compared as raw bytes, framing included, because readPacket would strip the framing that has
    // to come back too.
    EXPECT_EQ(sim.readRaw(line, request.size()), Hex::format(request));
    EXPECT_TRUE(sim.waitLog("(looped)"));
}

TEST(SimProcess, SilentLineAnswersNothingUntilItSpeaksAgain) {
    SimProcess sim({}, false);
    int line = sim.openLine(sim.readPath());
    sim.command("silent on");
    // Waits until the command has been taken; the packet goes another way and could otherwise get
    // there first.
    ASSERT_TRUE(sim.waitLog("command: silent on"));
    sim.sendPacket(line, "80 00 05 00 00 01 01 23");
    ASSERT_TRUE(sim.waitLog("(silent)"));
    sim.command("silent off");
    ASSERT_TRUE(sim.waitLog("command: silent off"));
    sim.sendPacket(line, "80 00 03 00 00 01 01 02");
    // The first packet read belongs to request 03, which shows that the answer to 05 was dropped
    // and not just held back. The last six bytes are the default name, SIMCEC.
    EXPECT_EQ(sim.readPacket(line), "80 00 03 00 00 01 01 02 53 49 4D 43 45 43");
}

TEST(SimProcess, PowerControllerBootsThenAcknowledgesAndResponds) {
    // Ten minutes of boot time cannot run out during the test, so the refusal with 53 does not
    // depend on speed. The command "boot 0" then ends it.
    SimProcess sim({"--boot-ms", "600000"}, true);
    int line = sim.openLine(sim.readPath());
    sim.sendPacket(line, "0A 03");
    EXPECT_EQ(sim.readPacket(line), "53 03");
    sim.command("boot 0");
    ASSERT_TRUE(sim.waitLog("command: boot 0"));
    sim.sendPacket(line, "0A 04");
    EXPECT_EQ(sim.readPacket(line), "5B 04");
    EXPECT_EQ(sim.readPacket(line), "00 04");
}

TEST(SimProcess, PowerControllerRefusesTheNextRequestsOnCommand) {
    // The fixed answer's second byte is replaced by the sequence number of the request: 00 00 AA
    // comes back as 00 07 AA.
    SimProcess sim({"--answer", "00 00 AA"}, true);
    int line = sim.openLine(sim.readPath());
    sim.command("nack 2");
    ASSERT_TRUE(sim.waitLog("command: nack 2"));
    const char* expected[] = {"52 05", "52 06", "5B 07"};
    for (int seq = 5; seq <= 7; ++seq) {
        // Builds "54 05 01" to "54 07 01"; the leading 0 limits the sequence numbers to one digit.
        // The first two use up the refusals, and the third is acknowledged and answered.
        sim.sendPacket(line, "54 0" + std::to_string(seq) + " 01");
        EXPECT_EQ(sim.readPacket(line), expected[seq - 5]);
    }
    EXPECT_EQ(sim.readPacket(line), "00 07 AA");
    sim.command("event 01");
    EXPECT_EQ(sim.readPacket(line), "7B 01 01");
}

TEST(SimProcess, EndOfInputIsNoQuit) {
    SimProcess sim({}, false);
    int line = sim.openLine(sim.readPath());
    sim.closeInput();
    ASSERT_TRUE(sim.waitLog("end of input"));
    // An answer after the end of input shows that the lines are still served. The exit status of 0
    // then comes from SIGTERM being handled, as a plain death by it would give 143.
    sim.sendPacket(line, "80 00 05 00 00 01 01 23");
    EXPECT_EQ(sim.readPacket(line), "80 00 05 00 00 01 01 23");
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(), 0);
}

TEST(SimProcess, EndOfInputQuitsWhenAsked) {
    SimProcess sim({"--exit-on-eof"}, true);
    ASSERT_FALSE(sim.readPath().empty());
    sim.closeInput();
    EXPECT_EQ(sim.waitExit(), 0);
}

TEST(SimProcess, InterruptQuits) {
    SimProcess sim({}, true);
    // The printed path shows that the simulator is up. An interrupt that arrived before it was
    // handled would end the process with 130 instead of 0.
    ASSERT_FALSE(sim.readPath().empty());
    sim.signal(SIGINT);
    EXPECT_EQ(sim.waitExit(), 0);
}

// A path that would write a line of its own and clear the screen is told on the one line of
// the failure.
TEST(SimProcess, AFailureNamesAPathOnOneLine) {
    // The expected log text runs from the program name to the line break in one piece, so the raw
    // line break, tab or escape byte cannot have been passed through.
    SimProcess sim({"--log", "/nonexistent/a\nkorvan-sim: forged\tx\x1b[2J"}, false);
    EXPECT_TRUE(sim.waitLog(
        "korvan-sim: cannot open /nonexistent/a\\x0akorvan-sim: forged\\x09x\\x1b[2J: No such "
        "file or directory\n"));
    EXPECT_EQ(sim.waitExit(), 1);
}

TEST(SimProcess, SeveralLinesWithLinksRemovedOnExit) {
    char dir_template[] = "/tmp/korvan-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    std::string link0 = dir + "/ttyD0", link1 = dir + "/ttyD1";
    {
        SimProcess sim({"--count", "2", "--link", link0, "--link", link1}, false);
        std::string path0 = sim.readPath(), path1 = sim.readPath();
        ASSERT_FALSE(path1.empty());
        char target[256] = {};
        // readlink adds no closing zero, so one byte less is offered and the zeroed array supplies
        // it.
        ASSERT_GT(readlink(link1.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), path1);
        int line1 = sim.openLine(link1);
        // The prefix sends the event to the second line alone, counted from 0. It is read through
        // the link, which shows that the link leads to a working terminal.
        sim.command("@1 event 08");
        EXPECT_EQ(sim.readPacket(line1), "80 00 00 00 08 05 00 00 00 01 08");
        EXPECT_TRUE(sim.waitLog("csp1 tx"));
        sim.command("quit");
        EXPECT_EQ(sim.waitExit(), 0);
    }
    struct stat st;
    // lstat looks at the link itself. With stat, a link left behind to a terminal that is gone
    // would pass for a removed one.
    EXPECT_NE(lstat(link0.c_str(), &st), 0);
    EXPECT_NE(lstat(link1.c_str(), &st), 0);
    rmdir(dir.c_str());
}

// The roles are swapped here: the test holds the master side and the simulator opens the slave
// named by --tty. The slave must be granted and unlocked before the simulator starts. Since
// `master` is declared before `sim`, it is closed after the process has been ended.
TEST(SimProcess, AttachesToAGivenTerminal) {
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master);
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    // Copied into a string at once, because ptsname returns a buffer that a later call may
    // overwrite.
    std::string slave = ptsname(master.get());
    SimProcess sim({"--tty", slave}, false);
    EXPECT_EQ(sim.readPath(), slave);
    termios t{};
    tcgetattr(master.get(), &t);
    // Raw mode keeps the terminal from echoing or translating the packet's bytes. It is set after
    // the path was read, when the simulator has already started.
    cfmakeraw(&t);
    tcsetattr(master.get(), TCSANOW, &t);
    sim.sendPacket(master.get(), "80 00 05 00 00 01 01 23");
    EXPECT_EQ(sim.readPacket(master.get()), "80 00 05 00 00 01 01 23");
}

}  // namespace
