#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>

#include "CtlProcess.h"
#include "JsonReader.h"
#include "client/ConsoleClient.h"
#include "support/ConsoleWords.h"
#include "support/E2eFixture.h"

namespace {

// What a finished run leaves behind: its exit status and all it wrote to the two streams.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Waits before it copies out and err, so a Result holds the output of a run that has ended.
// Commands that end only on a signal need a CtlProcess of their own.
Result korvanctl(std::vector<std::string> arguments) {
    CtlProcess process(std::move(arguments));
    const int status = process.wait();
    return {status, process.out, process.err};
}

// True when the first newline is also the last character: "a\n" passes, "a" and "a\nb\n" do not.
// The check for empty text must come first, as size() - 1 would wrap round to npos there and equal
// the result of the failed find.
bool oneLine(const std::string& text) {
    return !text.empty() && text.find('\n') == text.size() - 1;
}

// korvanctl against the real daemon in a namespace of the test's own. The daemon has no
// devices here: the lists are empty and pass-throughs are refused with error codes.
class KorvanctlEndToEnd : public E2eFixture {
  protected:
    // Both files are written before the daemon starts. The address and the machine name in them
    // come back in the answers the tests expect, so a change here changes those texts too.
    void startConsole() {
        root.write("/opt/qorv/data/TolmNetConfig", "127.0.0.1\n");
        root.write("/opt/qorv/data/tolmconfig.def", "TOLM_MTMS=7042-CR4*CONSOLE1\n");
        ASSERT_TRUE(startDaemon().waitReady());
    }
};

// One command line with its exit status and the exact text of both streams.
struct TextCase {
    std::vector<std::string> arguments;
    int status;
    const char* out;
    const char* err;
};

// An answer goes to standard output with status 0; a refusal by the daemon leaves standard output
// empty and puts one line on standard error with status 1.
TEST_F(KorvanctlEndToEnd, ListsAddressesMtmsAndErrorsByName) {
    startConsole();
    const TextCase cases[] = {
        {{"local"}, 0, "csps: none\nbpas: none\n", ""},
        {{"global", "csps"}, 0, "csps: none\n", ""},
        {{"remote", "127.0.0.1", "bpas"}, 0, "console: 127.0.0.1\nbpas: none\n", ""},
        {{"addresses"}, 0, "this console: 127.0.0.1\n", ""},
        {{"mtms"}, 0, "127.0.0.1: 7042-CR4*CONSOLE1\n", ""},
        {{"mtms", "127.0.0.1"}, 0, "127.0.0.1: 7042-CR4*CONSOLE1\n", ""},
        {{"csp", "0x205", "80 00 00 00 00 01 01 02"},
         1,
         "",
         "korvanctl: the daemon answered KV_ERROR vport 0x00000205 KV_BAD_VPORT (1003)\n"},
        {{"bpa", "0x206", "--cage", "2", "0A 00"},
         1,
         "",
         "korvanctl: the daemon answered KV_ERROR vport 0x00000206 KV_BAD_VPORT (1003)\n"},
        {{"remote", "10.0.0.9"},
         1,
         "",
         "korvanctl: the daemon answered QUERY_REMOTE_CSPS_FAILURE KV_INVALID_PAYLOAD (1010)\n"},
    };
    for (const TextCase& c : cases) {
        // The expectations below do not stop the loop, so the trace tells which command a failure
        // belongs to.
        SCOPED_TRACE(c.arguments[0]);
        const Result result = korvanctl(c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST_F(KorvanctlEndToEnd, JsonOutputParses) {
    startConsole();
    using Value = JsonReader::Value;
    // The option stands after the command here and before it in the runs below; both places must
    // work.
    const Result local = korvanctl({"local", "--json"});
    auto parsed = JsonReader::parse(local.out);
    // The parse result is empty for text that is not JSON, so it is asserted before it is
    // dereferenced.
    ASSERT_TRUE(parsed) << local.out;
    EXPECT_EQ((*parsed)["scope"].text, "local");
    EXPECT_EQ((*parsed)["csps"].kind, Value::Kind::ARRAY);
    EXPECT_TRUE((*parsed)["bpas"].items.empty());

    parsed = JsonReader::parse(korvanctl({"--json", "addresses"}).out);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["console"].text, "127.0.0.1");
    EXPECT_TRUE((*parsed)["peers"].items.empty());

    parsed = JsonReader::parse(korvanctl({"--json", "mtms"}).out);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["mtms"].text, "7042-CR4*CONSOLE1");

    // An error answer: its JSON for the script, one line for the person, status 1.
    const Result refused = korvanctl({"--json", "csp", "0x1234567", "80"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(oneLine(refused.err)) << refused.err;
    parsed = JsonReader::parse(refused.out);
    ASSERT_TRUE(parsed) << refused.out;
    // The vport is printed with eight digits: 0x1234567 from the command line comes back as
    // 0x01234567.
    EXPECT_EQ((*parsed)["vport"].text, "0x01234567");
    EXPECT_EQ((*parsed)["error"]["name"].text, "KV_BAD_VPORT");
    EXPECT_EQ((*parsed)["error"]["code"].number, 1003);
}

// Splits text into lines without their newlines. A newline at the very end adds no empty line, so
// "a\nb\n" gives two entries and the size can be compared with the number of messages printed.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

TEST_F(KorvanctlEndToEnd, WatchPrintsCandidateListsAsTheyArrive) {
    startConsole();
    // The confirmation REG_MASK_RESPONSE does not use up the count: two candidate lists are
    // counted, which makes three lines in all.
    CtlProcess watch({"watch", "zor-master", "--json", "--count", "2"});
    // The watch has to be registered before the other candidate is. Otherwise its first list could
    // already hold both candidates and no second one would follow.
    ASSERT_TRUE(watch.waitForOutput("REG_MASK_RESPONSE")) << watch.err;

    // Another ZOR candidate registers: every candidate hears the new list.
    ConsoleClient other;
    ASSERT_TRUE(other.connectTo("127.0.0.1", 8877));
    ConsoleMessage request;
    request.major = 0x20;
    request.minor = 0x31;
    request.payload = words({0x0A000002, 200, 7});
    ASSERT_TRUE(other.send(request));

    // No signal is needed: the watch ends by itself at the second counted message.
    ASSERT_EQ(watch.wait(), 0) << watch.err;
    const auto all = lines(watch.out);
    ASSERT_EQ(all.size(), 3u) << watch.out;
    std::vector<std::string> messages;
    for (const std::string& line : all) {
        // Every line has to be a complete JSON document of its own, so that a reader can take the
        // stream line by line.
        auto parsed = JsonReader::parse(line);
        ASSERT_TRUE(parsed) << line;
        EXPECT_TRUE((*parsed).has("time"));
        messages.push_back((*parsed)["message"].text);
    }
    EXPECT_EQ(messages[0], "REG_ZOR_RESPONSE");
    EXPECT_EQ(messages[1], "REG_MASK_RESPONSE");
    EXPECT_EQ(messages[2], "REG_ZOR_RESPONSE");
    // The items are copied into list, because the parsed document is a temporary that is gone
    // after this statement.
    const auto list = JsonReader::parse(all[2]).value()["candidates"].items;
    ASSERT_EQ(list.size(), 2u);
    // Earliest registration first: the other application registered at 200.000007.
    EXPECT_EQ(list[0]["address"].text, "10.0.0.2");
    EXPECT_EQ(list[0]["seconds"].number, 200);
    EXPECT_EQ(list[0]["microseconds"].number, 7);
    EXPECT_EQ(list[1]["address"].text, "127.0.0.1");
}

TEST_F(KorvanctlEndToEnd, WatchEndsCleanlyOnSigint) {
    startConsole();
    CtlProcess watch({"watch", "server"});
    // Waiting for the newline makes sure that the whole first line has arrived before its parts
    // are looked for.
    ASSERT_TRUE(watch.waitForOutput("\n")) << watch.err;
    EXPECT_NE(watch.out.find("REG_MASK_RESPONSE 127.0.0.1 at "), std::string::npos) << watch.out;
    EXPECT_NE(watch.out.find("classes 0x010 (server)"), std::string::npos) << watch.out;
    // An interrupt is the normal way to end a watch without a count, so it gives status 0 and no
    // message.
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_TRUE(watch.err.empty()) << watch.err;
}

// The daemon's vports of one kind, as korvanctl lists them in JSON.
std::vector<std::string> listed(const char* kind) {
    std::vector<std::string> vports;
    auto parsed = JsonReader::parse(korvanctl({"local", "--json"}).out);
    // Output that does not parse leaves the list empty, the same as a daemon without devices, so
    // callers can simply ask again.
    if (parsed) {
        for (const auto& item : (*parsed)[kind].items) vports.push_back(item.text);
    }
    return vports;
}

TEST_F(KorvanctlEndToEnd, ASimulatedServiceProcessorAnswersReportsAndGoes) {
    // The simulator's line is where the daemon looks for serial devices when it starts.
    CtlProcess device({"csp", "--link", root.file("/dev/dg/epca/ttyD0")}, KORVAN_SIM_BINARY, true);
    // The simulator has to report its line before the daemon starts, since that is when the daemon
    // looks for devices.
    ASSERT_TRUE(device.waitForOutput("/dev/")) << device.err;
    startConsole();
    std::vector<std::string> csps;
    // The daemon may be ready before it has found the device. Up to 100 attempts with pauses of 50
    // ms allow about five seconds, plus the run time of korvanctl itself.
    for (int i = 0; i < 100 && csps.empty(); ++i) {
        csps = listed("csps");
        if (csps.empty()) usleep(50000);
    }
    ASSERT_EQ(csps.size(), 1u) << "the daemon found no service processor";
    const std::string vport = csps[0];

    // Pass-through of "get CEC name": the daemon numbers the request, the device answers with
    // the request's eight bytes and its name.
    const Result name = korvanctl({"csp", vport, "80 00 00 00 00 01 01 02"});
    EXPECT_EQ(name.status, 0) << name.err;
    // The third byte is the number the daemon gives the request, so any two hexadecimal digits are
    // accepted there. regex_match covers the whole output, which rules out extra text before or
    // after the answer.
    EXPECT_TRUE(std::regex_match(
        name.out, std::regex("CSP_RESPONSE vport " + vport +
                             " NO_ERROR: 80 00 [0-9A-F]{2} 00 00 01 01 02 53 49 4D 43 45 43\n")))
        << name.out;

    CtlProcess watch({"watch", "--json", "--count", "2"});
    // The event is sent only after the watch is confirmed, or it could pass before anyone listens.
    ASSERT_TRUE(watch.waitForOutput("REG_MASK_RESPONSE")) << watch.err;
    ASSERT_TRUE(device.input("event 08 01 02"));
    // The device may quit only after its event was seen; this fixes the order of the two counted
    // messages, the event and then the loss of the device.
    ASSERT_TRUE(watch.waitForOutput("CSP_ASYNC")) << watch.out;
    ASSERT_TRUE(device.input("quit"));
    ASSERT_EQ(watch.wait(), 0) << watch.err;
    const auto all = lines(watch.out);
    ASSERT_EQ(all.size(), 3u) << watch.out;
    const auto event = JsonReader::parse(all[1]);
    ASSERT_TRUE(event) << all[1];
    EXPECT_EQ((*event)["message"].text, "CSP_ASYNC");
    EXPECT_EQ((*event)["vport"].text, vport);
    EXPECT_EQ((*event)["event"].text, "SMA_EVENT");
    // The three bytes given to the simulator, 08 01 02, are the last three of the message.
    EXPECT_EQ((*event)["bytes"].text, "80 00 00 00 08 05 00 00 00 01 08 01 02");
    const auto down = JsonReader::parse(all[2]);
    ASSERT_TRUE(down) << all[2];
    EXPECT_EQ((*down)["message"].text, "CSP_DOWN_ASYNC");
    EXPECT_EQ((*down)["vport"].text, vport);
}

TEST_F(KorvanctlEndToEnd, AMasterWatchWithACountWaitsForTheConfirmation) {
    startConsole();
    // The candidate list comes before the confirmation; it is the one message counted.
    CtlProcess watch({"watch", "zor-master", "--json", "--count", "1"});
    ASSERT_EQ(watch.wait(), 0) << watch.err;
    const auto all = lines(watch.out);
    // A watch that stopped at its count alone would print one line; the second shows that it
    // stayed for the confirmation.
    ASSERT_EQ(all.size(), 2u) << watch.out;
    EXPECT_EQ(JsonReader::parse(all[0]).value()["message"].text, "REG_ZOR_RESPONSE");
    EXPECT_EQ(JsonReader::parse(all[1]).value()["message"].text, "REG_MASK_RESPONSE");
}

TEST_F(KorvanctlEndToEnd, APowerControllerAcknowledgesARequestWithoutData) {
    CtlProcess device({"bpa", "--link", root.file("/dev/dg/epca/ttyD0")}, KORVAN_SIM_BINARY, true);
    ASSERT_TRUE(device.waitForOutput("/dev/")) << device.err;
    root.write("/opt/qorv/data/TolmNetConfig", "127.0.0.1\n");
    // The line is tried as a service processor first, for one message time-out.
    root.write("/opt/qorv/data/tolmconfig.def", "CSP_MESSAGE_TIMEOUT=1\n");
    // This test starts the daemon itself instead of calling startConsole(), as it needs a
    // tolmconfig.def with the shortened time-out.
    ASSERT_TRUE(startDaemon().waitReady());
    std::vector<std::string> bpas;
    // Allows about 30 seconds, 300 pauses of 100 ms, because the attempt as a service processor
    // has to run out first.
    for (int i = 0; i < 300 && bpas.empty(); ++i) {
        bpas = listed("bpas");
        if (bpas.empty()) usleep(100000);
    }
    ASSERT_EQ(bpas.size(), 1u) << "the daemon found no power controller";
    // Sets how the simulator answers before the request is sent.
    ASSERT_TRUE(device.input("answer ack"));
    const Result no_data = korvanctl({"bpa", bpas[0], "--no-data", "21 00"});
    EXPECT_EQ(no_data.status, 0) << no_data.err;
    // rfind with position 0 matches at the start of the text only, so this is a test for a prefix.
    EXPECT_EQ(no_data.out.rfind("BPA_DATA_RESPONSE vport " + bpas[0], 0), 0u) << no_data.out;
    EXPECT_NE(no_data.out.find("5B"), std::string::npos) << no_data.out;
}

TEST_F(KorvanctlEndToEnd, AConnectionTheDaemonDoesNotAdmitPointsAtTheAllowList) {
    startConsole();
    // To 127.0.0.2 the connection comes from 127.0.0.1: not the daemon's own address there.
    const Result refused = korvanctl({"--host", "127.0.0.2", "local"});
    // Status 3 stands for a connection that was made but brought no answer; a connection that
    // could not be made gives 4, as the last test shows.
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.err,
              "korvanctl: the daemon at 127.0.0.2:8877 closed the connection (is this machine's "
              "address in its korvan.allow?)\n");
}

// A port that accepts connections and never answers: the kernel completes the connection
// from the listening socket's backlog.
class SilentListener {
  public:
    SilentListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(8877);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
             listen(fd, 4) == 0;
    }
    ~SilentListener() { close(fd); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int descriptor() const { return fd; }
    bool ok = false;

  private:
    int fd = -1;
};

// The daemon's port as a test plays it: what a peer console announced comes back to korvanctl
// byte for byte, as the daemon passes it on; here the test chooses those bytes.
class StandInDaemon {
  public:
    StandInDaemon() = default;
    ~StandInDaemon() {
        if (connection >= 0) close(connection);
    }
    StandInDaemon(const StandInDaemon&) = delete;
    StandInDaemon& operator=(const StandInDaemon&) = delete;

    bool listening() const { return port.ok; }

    // Takes the next request and answers it with its own header (minor code one up) and
    // `payload`, or with the request's payload when none is given.
    bool answer(const std::optional<std::vector<uint8_t>>& payload = std::nullopt) {
        if (connection < 0) {
            pollfd waiting = {port.descriptor(), POLLIN, 0};
            if (poll(&waiting, 1, 5000) != 1) return false;
            connection = accept4(port.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
        }
        uint8_t header[ConsoleMessage::HEADER_SIZE];
        if (!readAll(header, sizeof(header))) return false;
        ConsoleMessage message = ConsoleMessage::decodeHeader(header);
        message.payload.resize(message.length);
        if (!readAll(message.payload.data(), message.payload.size())) return false;
        message.minor = static_cast<uint8_t>(message.minor + 1);
        if (payload) message.payload = *payload;
        return send(message);
    }

    // Done with this korvanctl: the next answer goes to the next connection.
    void hangUp() {
        close(connection);
        connection = -1;
    }

    bool send(const ConsoleMessage& message) const {
        const std::vector<uint8_t> bytes = message.encode();
        return ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

  private:
    bool readAll(uint8_t* into, size_t wanted) const {
        for (size_t got = 0; got < wanted;) {
            pollfd readable = {connection, POLLIN, 0};
            if (poll(&readable, 1, 5000) != 1) return false;
            const ssize_t n = recv(connection, into + got, wanted - got, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    SilentListener port;
    int connection = -1;
};

// A peer console's MTMS that would write a report line of its own, a tab and a cleared screen:
// korvanctl prints it escaped on the one line it belongs to, in the answer and in a watch.
TEST_F(KorvanctlEndToEnd, APeersMtmsWithLineEndsTabsAndEscapesStaysOnItsLine) {
    const std::string hostile = "7042*SN\n10.0.0.3: 7042*FORGED\tx\x1b[2J";
    const std::string shown = "7042*SN\\x0a10.0.0.3: 7042*FORGED\\x09x\\x1b[2J";
    std::vector<uint8_t> payload(hostile.begin(), hostile.end());
    payload.push_back(0);
    StandInDaemon daemon;
    ASSERT_TRUE(daemon.listening());

    CtlProcess mtms({"mtms", "10.0.0.2"});
    ASSERT_TRUE(daemon.answer(payload));
    EXPECT_EQ(mtms.wait(), 0) << mtms.err;
    EXPECT_EQ(mtms.out, "10.0.0.2: " + shown + "\n");
    daemon.hangUp();

    CtlProcess watch({"watch", "--count", "1"});
    ASSERT_TRUE(daemon.answer());  // the registration, confirmed
    ConsoleMessage announced;
    announced.major = 0xA0;
    announced.minor = 0x80;
    announced.payload = payload;
    ASSERT_TRUE(daemon.send(announced));
    EXPECT_EQ(watch.wait(), 0) << watch.err;
    // The confirmation, then the announcement: two lines, no more.
    EXPECT_EQ(std::count(watch.out.begin(), watch.out.end(), '\n'), 2) << watch.out;
    EXPECT_NE(watch.out.find(" TOLM_MTMS_ASYNC " + shown + "\n"), std::string::npos) << watch.out;
}

TEST_F(KorvanctlEndToEnd, WithoutADaemonOneLineAndADistinctStatus) {
    // These runs come before the listener exists: with nothing on the port the connection is
    // refused at once. Even with --json the failure is told on standard error alone.
    for (const char* command : {"local", "addresses", "watch"}) {
        const Result result = korvanctl({command, "--json"});
        EXPECT_EQ(result.status, 4) << command;
        EXPECT_TRUE(result.out.empty()) << result.out;
        EXPECT_EQ(result.err,
                  "korvanctl: cannot connect to 127.0.0.1:8877: Connection refused (is korvan "
                  "running?)\n");
    }
    SilentListener silent;
    ASSERT_TRUE(silent.ok);
    // Now the connection succeeds and the time-out ends the wait. The message repeats the limit in
    // seconds as it was given.
    const Result result = korvanctl({"mtms", "--timeout", "0.3"});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, "korvanctl: no answer from 127.0.0.1:8877 within 0.3 s\n");
}

}  // namespace
