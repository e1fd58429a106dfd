#include "sim/Simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/TerminalText.h"
#include "sim/BpaDevice.h"
#include "sim/CaptureReader.h"
#include "sim/CspDevice.h"
#include "sim/ReplayDevice.h"
#include "sim/SlipCodec.h"
#include "sim/SosiCodec.h"

namespace {

// The lines' speeds and parity, as the daemon sets them for each kind of device.
constexpr speed_t CSP_SPEED = B19200;
constexpr speed_t BPA_SPEED = B57600;

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void Simulator::guardStandardDescriptors() {
    // open returns the lowest free number, so going upwards normally fills the gap directly and
    // null_fd equals fd. dup2 handles the other case, and the spare descriptor is then closed.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
}

// The steady clock does not jump when the wall clock is set, so due times stay valid. The values
// mean something only relative to each other.
std::int64_t Simulator::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Simulator::Simulator(const SimOptions& options) : options(options), log(options.log_path) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t signals = terminationSignals();
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal_fd.reset(signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signal_fd) {
        throw std::system_error(errno, std::generic_category(), "cannot watch signals");
    }
    bool bpa = options.kind == SimOptions::Kind::BPA;
    std::string kind = bpa ? "bpa" : "csp";
    std::int64_t now = nowMs();
    std::optional<ReplayScript> script;
    if (!options.replay_path.empty()) {
        PcapngCapture capture;
        ReplayScript built;
        std::string error;
        if (!CaptureReader::load(options.replay_path, capture, error) ||
            !ReplayScript::build(capture, bpa ? ReplayScript::Kind::BPA : ReplayScript::Kind::CSP,
                                 options.replay_line, built, error)) {
            throw std::runtime_error("cannot replay: " + error);
        }
        log.note("sim", "replaying " + built.summary());
        script = std::move(built);
    }
    for (int i = 0; i < options.count; ++i) {
        speed_t speed = bpa ? BPA_SPEED : CSP_SPEED;
        std::unique_ptr<TermLine> term =
            options.ttys.empty()
                ? TermLine::openPty(speed)
                : TermLine::attach(options.ttys[static_cast<std::size_t>(i)], speed, bpa);
        std::unique_ptr<FrameCodec> codec;
        std::unique_ptr<Device> device;
        if (bpa) {
            codec = std::make_unique<SosiCodec>();
            device = std::make_unique<BpaDevice>(options.device, now);
        } else {
            codec = std::make_unique<SlipCodec>();
            device = std::make_unique<CspDevice>(options.device);
        }
        if (script) {
            device = std::make_unique<ReplayDevice>(std::move(*script), std::move(device));
        }
        std::string label = kind + std::to_string(i);
        log.note(label, "line " + term->path());
        lines.push_back(std::make_unique<SimLine>(label, std::move(term), std::move(codec),
                                                  std::move(device), log, options.silent,
                                                  options.loop));
    }
    for (std::size_t i = 0; i < options.links.size(); ++i) {
        links.push_back(std::make_unique<SymLink>(options.links[i], lines[i]->path()));
        log.note(lines[i]->label(), "link " + options.links[i]);
    }
}

void Simulator::announce() const {
    for (const auto& line : lines) {
        // One line per path, which scripts read line by line.
        std::fprintf(stdout, "%s\n",
                     TerminalText::escape(line->path(), TerminalText::ONE_LINE).c_str());
    }
    std::fflush(stdout);
}

int Simulator::pollTimeout(std::int64_t now_ms) const {
    // -1 stands for "nothing due yet" and, if it remains, makes poll wait without limit. At time
    // 1000, lines due at 1050 and 1020 give 20; one already overdue at 990 gives 0.
    std::int64_t timeout = -1;
    for (const auto& line : lines) {
        if (std::optional<std::int64_t> due = line->nextDue()) {
            std::int64_t wait = std::max<std::int64_t>(0, *due - now_ms);
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
    }
    return static_cast<int>(timeout);
}

void Simulator::run() {
    while (!stopping) {
        // The list is rebuilt each round because the wanted events change. Its order is fixed:
        // signals at 0, standard input at 1, line i at i + 2. poll skips negative descriptors, so
        // closed input and closed lines keep their places and the indexes still match.
        std::vector<pollfd> fds;
        fds.push_back({signal_fd.get(), POLLIN, 0});
        fds.push_back({input_open ? 0 : -1, POLLIN, 0});
        for (const auto& line : lines) {
            fds.push_back({line->fd(), line->pollEvents(), 0});
        }
        if (poll(fds.data(), fds.size(), pollTimeout(nowMs())) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        std::int64_t now = nowMs();
        if (fds[0].revents != 0) {
            signalfd_siginfo info;
            if (read(signal_fd.get(), &info, sizeof info) == sizeof info) {
                log.note("sim", "signal " + std::to_string(info.ssi_signo) + ", quitting");
            }
            return;
        }
        if (fds[1].revents != 0) {
            readInput(now);
        }
        for (std::size_t i = 0; i < lines.size() && !stopping; ++i) {
            short revents = fds[i + 2].revents;
            // Hang-ups and errors go to readable as well, where the failing read tells the line to
            // close.
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                lines[i]->readable(now);
            }
            if (revents & POLLOUT) {
                lines[i]->writable();
            }
        }
        // The time is taken again because handling input may have used some, and replies that fell
        // due meanwhile can leave in this round.
        now = nowMs();
        for (const auto& line : lines) {
            line->runDue(now);
        }
    }
}

// One read per readable event, so the input, which others may share, stays blocking.
void Simulator::readInput(std::int64_t now_ms) {
    char buffer[4096];
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (n > 0) {
        input.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // A read may end in the middle of a command: after "loop on\nsil" the first is run and
        // "sil" waits in input for the rest. Once quit has been run, the commands behind it are
        // left alone.
        while (!stopping && (end = input.find('\n')) != std::string::npos) {
            std::string text = input.substr(0, end);
            input.erase(0, end + 1);
            runCommand(text, now_ms);
        }
        return;
    }
    // End of input: a last line without its newline still counts.
    input_open = false;
    if (!input.empty()) {
        runCommand(input, now_ms);
        input.clear();
    }
    log.note("sim", options.exit_on_eof ? "end of input, quitting" : "end of input");
    if (options.exit_on_eof) {
        stopping = true;
    }
}

void Simulator::runCommand(const std::string& text, std::int64_t now_ms) {
    std::string error;
    std::optional<Command> command = Command::parse(text, error);
    if (!command) {
        // No command and no error text means there is nothing to run or to report.
        if (!error.empty()) {
            log.note("sim", "error: " + error + ": " + text);
        }
        return;
    }
    log.note("sim", "command: " + text);
    if (command->verb == "quit") {
        stopping = true;
        return;
    }
    // Lines are numbered from 0: with two lines, 1 is the last and 2 is refused.
    if (command->line != Command::ALL_LINES &&
        static_cast<std::size_t>(command->line) >= lines.size()) {
        log.note("sim", "error: no line " + std::to_string(command->line) + ": " + text);
        return;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (command->line == Command::ALL_LINES || static_cast<std::size_t>(command->line) == i) {
            // The first line to refuse ends the command; lines before it have already carried it
            // out and are not rolled back.
            if (!lines[i]->execute(*command, now_ms, error)) {
                log.note(lines[i]->label(), "error: " + error + ": " + text);
                return;
            }
        }
    }
}
