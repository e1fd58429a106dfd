/*
 * Sends one registration request, then loops over incoming messages and prints each with its time
 * of arrival. The signal handler only sets a flag, which the loop tests between short waits. A
 * failed session, a missing confirmation and a refusal leave through the conversation's own
 * handlers; a signal, the time limit and the message count end with EXIT_OK.
 */
#include "ctl/WatchCommand.h"

#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "ctl/ExitStatus.h"
#include "ctl/MessageDecoder.h"
#include "ctl/ProtocolNames.h"
#include "ctl/Requests.h"

namespace ctl {

namespace {

volatile sig_atomic_t stop_requested = 0;

void requestStop(int) {
    stop_requested = 1;
}

// Catches the stop signals while watching, without restarting the interrupted wait, and puts
// the previous handlers back.
class StopSignals {
  public:
    StopSignals() {
        // Cleared before the handlers go in, so that a signal arriving during installation still
        // counts.
        stop_requested = 0;
        // Zeroed flags mean no SA_RESTART, so a blocking call can return early when a signal
        // comes.
        struct sigaction action = {};
        action.sa_handler = requestStop;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(SIGNALS); ++i) sigaction(SIGNALS[i], &action, &saved[i]);
    }
    ~StopSignals() {
        for (size_t i = 0; i < std::size(SIGNALS); ++i) sigaction(SIGNALS[i], &saved[i], nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    static constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction saved[std::size(SIGNALS)] = {};
};

using SteadyClock = std::chrono::steady_clock;

int64_t epochMs() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

}  // namespace

// Both texts come from the same instant, and strftime knows no fractions, so the milliseconds are
// added afterwards. For example, 1500 splits into second 1 and 500 ms, and the JSON time is
// 1970-01-01T00:00:01.500Z.
Decoded WatchCommand::stamped(Decoded decoded, int64_t epoch_ms) {
    const std::time_t seconds = epoch_ms / 1000;
    const int millis = static_cast<int>(epoch_ms % 1000);
    std::tm parts{};
    char text[40];
    localtime_r(&seconds, &parts);
    std::strftime(text, sizeof(text), "%H:%M:%S", &parts);
    char with_millis[48];
    std::snprintf(with_millis, sizeof(with_millis), "%s.%03d ", text, millis);
    decoded.text = with_millis + decoded.text;
    gmtime_r(&seconds, &parts);
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(with_millis, sizeof(with_millis), "%s.%03dZ", text, millis);
    decoded.json.setFirst("time", with_millis);
    return decoded;
}

int WatchCommand::run() {
    const CtlOptions& options = talk.options;
    // Lives until run returns, so every way out restores the previous handlers.
    StopSignals signals;
    timeval now{};
    gettimeofday(&now, nullptr);
    const uint32_t address = options.app_address.value_or(talk.session.localAddress());
    ConsoleMessage request = Requests::registerMask(
        address, static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_usec), options.mask);
    if (!talk.session.send(request)) return talk.failed(Session::Status::CLOSED);

    // Limits are measured on the steady clock, so setting the wall clock neither shortens nor
    // stretches them.
    const auto start = SteadyClock::now();
    const auto answer_deadline = start + std::chrono::milliseconds(options.timeoutMs());
    bool registered = false;
    long seen = 0;
    while (stop_requested == 0) {
        const auto moment = SteadyClock::now();
        // Tested before the answer deadline: a --for shorter than the timeout ends normally even
        // if no confirmation came.
        if (options.for_ms && moment >= start + std::chrono::milliseconds(*options.for_ms)) break;
        if (!registered && moment >= answer_deadline)
            return talk.failed(Session::Status::NO_ANSWER);
        ConsoleMessage message;
        const Session::Status status = talk.session.next(SLICE_MS, message);
        // An empty slice is no error; the loop head then tests the stop flag and both limits
        // again.
        if (status == Session::Status::NO_ANSWER || status == Session::Status::INTERRUPTED)
            continue;
        if (status != Session::Status::OK) return talk.failed(status);
        const bool ours = message.corr == request.corr;
        // The confirmation carries the request's corr and a minor one above the request's.
        const bool echo = ours && message.major == ProtocolNames::KV_REGISTER &&
                          message.minor == ProtocolNames::REG_MASK_REQUEST + 1;
        const bool refusal = ours && (message.major == ProtocolNames::KV_ERROR ||
                                      ProtocolNames::minorKind(message.major, message.minor) ==
                                          ProtocolNames::MinorKind::FAILURE);
        if (refusal) return talk.refused(message);
        talk.printer.report(stamped(MessageDecoder::decode(message), epochMs()));
        if (echo) {
            registered = true;
            // The confirmation itself is not counted. With --count 1, a message that came before
            // it has already set seen to 1, so watching ends here.
            if (options.count && seen >= *options.count) break;
            continue;
        }
        // A candidate list may come before the confirmation; it counts, but watching never
        // ends before the registration is confirmed.
        if (options.count && ++seen >= *options.count && registered) break;
    }
    return EXIT_OK;
}

}  // namespace ctl
