// Runs the daemon's own objects in one process (registry, routing and LCED tables, console,
// CIM and peer connections on socket pairs, a service processor and a power controller on
// socket pairs, the clock stood still) and reads the input as a program of steps. After every
// step the loop runs until nothing moves and the invariants below are checked; the input fails
// at the first one broken. The world, its far ends and its checks are in steps/.
//
// Step grammar: the input is read from the front, one byte choosing the step (its value modulo
// the number of steps), then one byte per argument below; a missing byte reads as 0.
//    0 connect  a             application slot a (0..3) connects
//    1 request  a kind vport n  a well-formed console request (kind: 0-4, 6 queries, 5 a mask
//                               registration, 7 a BPA pass-through, 8 a bad major, 9 a CSP
//                               pass-through) to one of six vports, with 6n bytes of data
//    2 burst    a n             6n + 1 CSP pass-throughs, at once
//    3 garbage  a n bytes       a header and n bytes of garbage on the connection
//    4 reading  a               the application stops or starts reading again
//    5 close    a               the application closes its connection
//    6 answer   i how           the service processor answers the i-th frame waiting on its
//                               line: right, with a number never given, bad checksum, short,
//                               refused (invalid command sequence)
//    7 event    type            the service processor sends an event
//    8 lost                     its line is lost (the far end closes)
//    9 back                     a line comes back and its device is brought up
//   10 time     which           the clock jumps to just before or after a time-out
//   11 power    how             the power controller: ACK, NACK, response, ACK and response,
//                               echo, event
//   12 power-line               its line is lost, or comes back
//   13 answer-all               the service processor answers every frame as it comes
//   14 cim      c what arg      CIM slot c (0..1): registers as the CIM client daemon, for the
//                               CEC's events, as its provider or for a partition's console
//                               window (arg: which CEC, partition, session); queries or detects
//                               CECs; sends a pass-through, one longer than the line takes, or
//                               console data; connects, closes, stops or starts reading, garbage
//   15 output   lpar session    the service processor sends a partition's console output
//   16 peer     what a b        the peer console connects, closes, stops or starts reading,
//                               announces its device or its end, a registration or its end,
//                               sends an event, forwards a request (as 1, kind a, vport b),
//                               answers the a-th request forwarded to it, sends garbage
//   17 address                  the console's address changes (the third numbers its devices as
//                               the peer does)
// To read a failing input as its steps: KORVAN_FUZZ_PRINT=1 fuzz_daemon_steps INPUT writes
// each step to stderr as it is run (and KORVAN_FUZZ_TRACE=keep keeps the daemon's trace).
//
// Invariants, after every step:
// - every request is answered at most once;
// - a request whose frame has been on the line longer than the device's time-out, from an
//   application or the peer that reads, has been answered;
// - every answer goes to the connection that asked, with its correlator and vport; a CIM
//   connection's answer carries its own request's packet;
// - no answer without a request, no command answer without a command;
// - nothing reaches the line that was not sent to the line's vport or the CEC, and nothing
//   reaches the peer that was not sent to a vport of the peer's;
// - events of the CEC reach only the connections that asked for them, console output only the
//   window of its partition, the daemon's notifications only CIM client daemons;
// - the window of the service processor and the discipline of the power controller hold;
// - every queue stays within its bound: the lines' requests, the peer link's waiting
//   requests, each connection's output;
// - a connection held for a full queue is held only while that queue is above its low mark;
// - the vport, peer and LCED tables hold no client id the registry no longer knows;
// and at the end of the input, once the clock has passed every time-out (a peer still linked
// answering what waits on it), every request of an application or the peer still connected
// has been answered exactly once, and every command of a CIM connection. Left unanswered by
// design: a CIM connection's pass-through that times out, is longer than the line takes, or
// is for no CEC, and console data towards a partition. Leaks are LeakSanitizer's to report
// once every client is gone.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "serial/BpaClient.h"
#include "serial/CspClient.h"
#include "steps/World.h"

using namespace steps;

namespace {

// The program: bytes read from the front of the input.
class Program {
  public:
    Program(const uint8_t* data, size_t size) : at(data), left(size) {}
    bool done() const { return left == 0; }
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *at++;
    }
    Bytes bytes(size_t count) {
        const size_t taken = count < left ? count : left;
        Bytes result(at, at + taken);
        at += taken;
        left -= taken;
        return result;
    }

  private:
    const uint8_t* at;
    size_t left;
};

enum Step {
    CONNECT,
    REQUEST,
    BURST,
    GARBAGE,
    READING,
    CLOSE,
    ANSWER,
    EVENT,
    LOST,
    BACK,
    TIME,
    POWER_REPLY,
    POWER_LINE,
    ANSWER_ALL,
    CIM,
    CONSOLE_OUTPUT,
    PEER,
    ADDRESS,
    STEPS
};

void runStep(World& world, Program& input) {
    const int step = input.byte() % STEPS;
    switch (step) {
        case CONNECT: {
            const int a = input.byte() % APPS;
            say("connect %u", a);
            world.connect(a);
            break;
        }
        case REQUEST: {
            const int a = input.byte() % APPS;
            const int kind = input.byte();
            const int vport = input.byte();
            const Bytes extra = input.bytes(input.byte() * 6u);
            say("request app %u kind %u vport %u", a, kind % 10, vport % 6);
            world.request(a, kind, vport, extra);
            break;
        }
        case BURST: {
            const int a = input.byte() % APPS;
            const int n = input.byte() * 6 + 1;
            say("burst app %u of %u pass-throughs", a, n);
            for (int i = 0; i < n; ++i) world.request(a, 9, 0, {});
            break;
        }
        case GARBAGE: {
            const int a = input.byte() % APPS;
            const Bytes bytes = input.bytes(input.byte() % 80);
            say("garbage app %u, %u bytes", a, static_cast<unsigned>(bytes.size()));
            world.garbage(a, bytes);
            break;
        }
        case READING: {
            const int a = input.byte() % APPS;
            say("app %u stops or starts reading", a);
            world.toggleReading(a);
            break;
        }
        case CLOSE: {
            const int a = input.byte() % APPS;
            say("app %u closes", a);
            world.closeApp(a);
            break;
        }
        case ANSWER: {
            const int index = input.byte();
            const int how = input.byte();
            say("device answers frame %u (%u: right, wrong number, bad checksum, short, refused)",
                index, how % 5);
            world.answer(static_cast<size_t>(index), how);
            break;
        }
        case EVENT: {
            const uint8_t type = input.byte();
            say("device sends event %u", type);
            world.event(type);
            break;
        }
        case LOST:
            say("line lost");
            world.lineLost();
            break;
        case BACK:
            say("line back");
            world.lineBack();
            break;
        case POWER_REPLY: {
            const int how = input.byte();
            say("power controller: %u (0 ACK, 1 NACK, 2 response, 3 ACK and response, 4 echo, "
                "5 event)",
                how % 6);
            world.powerReply(how);
            break;
        }
        case ANSWER_ALL:
            say("device answers every frame, as fast as they come");
            world.answerAll();
            break;
        case POWER_LINE:
            say("power line lost or back");
            world.powerLine();
            break;
        case CIM: {
            const int c = input.byte() % CIMS;
            const int what = input.byte() % 13;
            const uint8_t arg = input.byte();
            static const char* const names[] = {"registers as a CIM client daemon",
                                                "registers for the events of",
                                                "registers as a CIM provider of",
                                                "registers a console window of",
                                                "queries the CECs",
                                                "asks to detect CECs",
                                                "sends a pass-through",
                                                "sends a pass-through longer than the line takes",
                                                "sends console data",
                                                "connects",
                                                "closes",
                                                "stops or starts reading",
                                                "sends garbage"};
            say("CIM %d %s (%u)", c, names[what], arg);
            if (what < 9) world.cimSend(c, what, arg);
            if (what == 9) world.cimConnect(c);
            if (what == 10) world.cimClose(c);
            if (what == 11) world.cimToggleReading(c);
            if (what == 12) world.cimGarbage(c, input.bytes(arg % 40));
            break;
        }
        case CONSOLE_OUTPUT: {
            const uint8_t lpar = input.byte() % (WINDOWS + 1);
            const uint8_t session = input.byte() % 3 == 2 ? 2 : 1;
            say("device sends console output of partition %u, session %u", lpar, session);
            world.consoleOutput(lpar, session);
            break;
        }
        case PEER: {
            const int what = input.byte() % 11;
            const uint8_t a = input.byte();
            const uint8_t b = input.byte();
            static const char* const names[] = {"connects",
                                                "closes",
                                                "stops or starts reading",
                                                "announces its device",
                                                "says its device is gone",
                                                "announces a registration",
                                                "ends a registration",
                                                "sends an event",
                                                "forwards a request",
                                                "answers a request",
                                                "sends garbage"};
            say("peer %s (%u %u)", names[what], a, b);
            if (what == 0) world.peerConnect();
            if (what == 1) world.peerClose();
            if (what == 2) world.peerToggleReading();
            if (what >= 3 && what <= 7) world.peerAsync(what - 3, a);
            if (what == 8) world.peerRequest(a, b, {});
            if (what == 9) world.peerAnswer(a, b);
            if (what == 10) world.peerGarbage(input.bytes(a % 60));
            break;
        }
        case ADDRESS:
            say("the console's address changes");
            world.addressChange();
            break;
        default: {
            const uint8_t which = input.byte();
            long to = 1;
            switch ((which / 2) % 7) {
                case 0:
                    to = CspClient::MSG_TIME_OUT;
                    break;
                case 1:
                    to = CspClient::POLL_TIME_OUT;
                    break;
                case 2:
                    to = CspClient::CONN_TIME_OUT;
                    break;
                case 3:
                    to = BpaClient::MSG_TIME_OUT;
                    break;
                case 4:
                    to = BpaClient::POLL_TIME_OUT;
                    break;
                case 5:
                    to = BpaClient::SEND_WAIT_TIME;
                    break;
                default:
                    to = 1;
                    break;
            }
            to += (which % 2 == 0) ? -1 : 1;
            say("time +%u hundredths", static_cast<unsigned>(to));
            world.advance(to);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpFuzzProcess();
    const char* print = std::getenv("KORVAN_FUZZ_PRINT");
    printing = print != nullptr && std::string(print) == "1";
    // A first world opens what stays open for the whole run (the trace file), so that every
    // input starts from the same descriptors.
    { World warm_up; }
    return 0;
}

// Descriptors the process holds: every connection and line closed gives them all back.
int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int descriptors = openDescriptors();
    {
        Program input(data, size);
        World world;
        world.check();
        for (int steps = 0; steps < MAX_STEPS && !input.done(); ++steps) {
            runStep(world, input);
            world.run();
            world.check();
        }
        world.settle();
    }
    if (openDescriptors() != descriptors) invariantBroken("a descriptor outlived its connection");
    return 0;
}
