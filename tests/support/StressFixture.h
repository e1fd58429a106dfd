#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ConsoleSwarm.h"
#include "support/DeviceFixture.h"
#include "support/MemoryBound.h"
#include "support/ProcessProbe.h"
#include "support/RequestLedger.h"
#include "support/StressSettings.h"

// A console under stress: skipped unless KORVAN_STRESS_SECONDS is set; the daemon's
// descriptors and resident memory at quiet moments are what the tests compare.
class StressFixture : public DeviceFixture {
  protected:
    using Outcome = RequestLedger::Outcome;
    static constexpr uint8_t KV_QUERY = 0x10, KV_CSP_PASS_THROUGH = 0x40, KV_ERROR = 0xB0,
                             KV_ASYNC = 0xA0;
    static constexpr uint8_t CSP_REQUEST = 0x57, CSP_RESPONSE = 0x58, CSP_FAILURE = 0x59;
    static constexpr uint8_t CSP_UP_ASYNC = 0x74, CSP_DOWN_ASYNC = 0x75;
    static constexpr uint32_t KV_SERVER = 0x10;
    static constexpr uint32_t KV_BAD_VPORT = 1003, KV_MSG_TIME_OUT = 1004,
                              KV_GLOBAL_COMM_ERROR = 1011;
    void SetUp() override {
        if (!StressSettings::enabled()) {
            GTEST_SKIP() << "stress test: set KORVAN_STRESS_SECONDS to run it";
        }
        DeviceFixture::SetUp();
    }

    // The daemon started with a service processor on its first line, and an application that
    // hears the devices' announcements; `vport` is 0 when no device was found.
    struct WatchedDevice {
        std::unique_ptr<ConsoleClient> watcher;
        uint32_t vport = 0;
    };
    WatchedDevice startDaemonWatchingADevice() {
        WatchedDevice watched;
        if (!startDaemon().waitReady()) return watched;
        watched.watcher = application();
        registerMask(*watched.watcher, KV_SERVER);
        watched.vport = firstVport(waitForCsps(*watched.watcher, 1));
        return watched;
    }

    pid_t daemonPid() const { return daemon->pid(); }
    ProcessProbe::Descriptors descriptors() const { return ProcessProbe::descriptors(daemonPid()); }
    long residentKib() const { return ProcessProbe::residentKib(daemonPid()); }

    // A service-processor request of 12 bytes for `vport`.
    static ConsoleMessage passThrough(uint32_t vport) {
        return request(KV_CSP_PASS_THROUGH, CSP_REQUEST, vport,
                       {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07, 0x5A, 0x5A, 0x5A, 0x5A});
    }

    static uint32_t firstVport(const std::vector<uint8_t>& list) {
        return list.size() < 4
                   ? 0
                   : list[0] | list[1] << 8 | list[2] << 16 | static_cast<uint32_t>(list[3]) << 24;
    }

    // What may answer a request to a device that answers, and to one that may be lost
    // meanwhile: its response, or the daemon's answers for a lost device (1003 for requests
    // queued or sent after, 1004 for those the device never answered).
    static std::vector<Outcome> deviceAnswers() { return {{KV_CSP_PASS_THROUGH, CSP_RESPONSE}}; }
    static std::vector<Outcome> deviceMayBeLost() {
        return {{KV_CSP_PASS_THROUGH, CSP_RESPONSE},
                {KV_CSP_PASS_THROUGH, CSP_FAILURE, KV_BAD_VPORT},
                {KV_CSP_PASS_THROUGH, CSP_FAILURE, KV_MSG_TIME_OUT},
                {KV_ERROR, 0, KV_BAD_VPORT}};
    }

    // `per_connection` pass-through requests for `vport` on each of the swarm's first
    // `connections` connections.
    static void burst(ConsoleSwarm& swarm, size_t connections, int per_connection, uint32_t vport,
                      const std::vector<Outcome>& allowed) {
        for (size_t c = 0; c < connections; ++c) {
            for (int i = 0; i < per_connection; ++i) {
                ASSERT_TRUE(swarm.send(c, passThrough(vport), allowed));
            }
        }
    }

    static void expectClean(const RequestLedger& ledger) {
        EXPECT_EQ(ledger.waiting(), 0u) << ledger.tallyText();
        for (const std::string& fault : ledger.faults()) ADD_FAILURE() << fault;
    }
};
