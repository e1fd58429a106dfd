#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ConsoleClient.h"
#include "daemon/KvMain.h"
#include "support/ConsoleWords.h"
#include "support/E2eFixture.h"
#include "support/RawConnection.h"
#include "support/ScopedEnvironment.h"
#include "support/SimProcess.h"

// A console with short device time-outs and simulated devices on its adapter lines.
class DeviceFixture : public E2eFixture {
  protected:
    // The daemon's shortened time-outs here, from which the tests' bounds follow: a device
    // that does not answer a request fails it after MESSAGE_TIMEOUT_SECONDS, and a line that
    // goes is looked for again every LINE_RETRY_SECONDS rather than every minute.
    static constexpr int MESSAGE_TIMEOUT_SECONDS = 2;
    static constexpr int LINE_RETRY_SECONDS = 2;
    // A line whose device is back is tried again within a retry period (two, for the
    // simulator's own start), and detection takes four exchanges, each bounded by the message
    // time-out.
    static constexpr int LINE_BACK_MS =
        (2 * LINE_RETRY_SECONDS + 4 * MESSAGE_TIMEOUT_SECONDS) * 1000;
    // The watched files are read again once a housekeeping period (in hundredths); a change
    // is seen within two.
    static constexpr int FILE_CHANGE_SEEN_MS = 2 * KvMain::CONFIG_FILE_TIME_OUT * 10;

    static constexpr uint32_t LOOPBACK = 0x7F000001;
    // The global part of 127.0.0.1: only the low 23 bits of the address survive the shift.
    static constexpr uint32_t GLOBAL_PART = LOOPBACK << 9;

    void SetUp() override {
        E2eFixture::SetUp();
        if (IsSkipped()) return;
        root.write("/opt/qorv/data/TolmNetConfig", "127.0.0.1\n");
        root.write("/opt/qorv/data/tolmconfig.def",
                   "CSP_MESSAGE_TIMEOUT=" + std::to_string(MESSAGE_TIMEOUT_SECONDS) +
                       "\nHDWR_SURVEILLANCE_TIMEOUT=3\nTOLM_MTMS=7042-CR4*CON\n");
    }

    // A simulator whose lines appear as ttyD<first>, ttyD<first+1>, ...
    SimProcess& addSim(const std::string& kind, std::vector<std::string> options, int first = 0,
                       int count = 1) {
        for (int i = 0; i < count; ++i) {
            options.push_back("--link");
            options.push_back(root.file("/dev/dg/epca/ttyD" + std::to_string(first + i)));
        }
        if (count > 1) {
            options.push_back("--count");
            options.push_back(std::to_string(count));
        }
        const std::string log = root.file("/sim" + std::to_string(sims.size()) + ".log");
        sims.push_back(std::make_unique<SimProcess>(kind, log, options));
        return *sims.back();
    }

    std::unique_ptr<ConsoleClient> application() {
        auto client = std::make_unique<ConsoleClient>();
        EXPECT_TRUE(client->connectTo("127.0.0.1", 8877));
        return client;
    }

    std::unique_ptr<RawConnection> cimConnection() {
        auto connection = std::make_unique<RawConnection>();
        EXPECT_TRUE(connection->connectTo("127.0.0.1", 9734));
        return connection;
    }

    // Registers `client` for the classes in `mask` and consumes the echo.
    static void registerMask(ConsoleClient& client, uint32_t mask) {
        ConsoleMessage reg;
        reg.major = 0x20;
        reg.minor = 0x40;
        reg.payload = words({0x0A000001 + mask, 1, 0, mask});
        auto answer = client.exchange(reg);
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(answer->minor, 0x41);
    }

    static ConsoleMessage request(uint8_t major, uint8_t minor, uint32_t vport,
                                  std::vector<uint8_t> payload = {}) {
        ConsoleMessage message;
        message.major = major;
        message.minor = minor;
        message.vport = vport;
        for (size_t i = 0; i < message.corr.size(); ++i)
            message.corr[i] = static_cast<uint8_t>(i * 3);
        message.payload = std::move(payload);
        return message;
    }

    // The local service processors' vports, asked until `count` are there.
    std::vector<uint8_t> waitForCsps(ConsoleClient& client, size_t count, int timeout_ms = 20000) {
        std::vector<uint8_t> vports;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!client.send(request(0x10, 0x14, 0))) return vports;
            // A slow daemon (under valgrind) may answer after a short receive gives up; waiting
            // for this query's own answer keeps a late one from answering the caller's next
            // request. Announcements that come first are passed over.
            std::optional<ConsoleMessage> answer;
            while (std::chrono::steady_clock::now() < deadline) {
                answer = client.receive(500);
                if (answer && answer->minor == 0x15) break;
            }
            if (answer && answer->minor == 0x15 && answer->payload.size() >= count * 4) {
                return answer->payload;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return vports;
    }

    // The next message on `client` that is not a candidate list or registration answer.
    static std::optional<ConsoleMessage> nextAsync(ConsoleClient& client, uint8_t minor,
                                                   int timeout_ms = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = client.receive(500);
            if (message && message->major == 0xA0 && message->minor == minor) return message;
        }
        return std::nullopt;
    }

    // A line that goes is looked for again every 2 s rather than every minute.
    ScopedEnvironment short_line_retry{{{"KORVAN_LINE_RETRY", std::to_string(LINE_RETRY_SECONDS)}}};
    std::vector<std::unique_ptr<SimProcess>> sims;
};
