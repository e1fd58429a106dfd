#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ConsoleClient.h"
#include "support/ConsoleNetwork.h"
#include "support/ConsoleWords.h"
#include "support/DaemonProcess.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedNamespace.h"
#include "support/SimProcess.h"
#include "support/TempRoot.h"

// Consoles named by their address, each with a root and a daemon of its own, on one network.
class PeerFixture : public ::testing::Test {
  protected:
    struct Console {
        std::string ns_path;
        std::unique_ptr<TempRoot> root;
        std::unique_ptr<DaemonProcess> daemon;
        std::unique_ptr<SimProcess> device;
    };

    void SetUp() override {
        network = std::make_unique<ConsoleNetwork>();
        if (!network->ready()) GTEST_SKIP() << network->failure();
    }

    Console& addConsole(const std::string& address, const std::string& net_config) {
        Console& console = consoles[address];
        console.ns_path = network->addConsole(address);
        EXPECT_FALSE(console.ns_path.empty()) << address;
        console.root = std::make_unique<TempRoot>();
        console.root->write("/opt/qorv/data/TolmNetConfig", net_config);
        console.root->write("/opt/qorv/data/tolmconfig.def", "TOLM_MTMS=MTMS-" + address + "\n");
        return console;
    }

    // Starts the daemon of the console at `address`, with `environment` set for it alone.
    DaemonProcess& start(const std::string& address,
                         const ScopedEnvironment::Variables& environment = {}) {
        Console& console = consoles.at(address);
        ScopedEnvironment settings(environment);
        console.daemon = std::make_unique<DaemonProcess>(
            console.root->path(), std::vector<std::string>{}, console.ns_path);
        EXPECT_TRUE(console.daemon->waitReady()) << address;
        return *console.daemon;
    }

    // A service processor on the first serial line of the console at `address`, which
    // answers pass-throughs with `answer` (a packet in hexadecimal, or a mode of the
    // simulator). Its vport is deviceOf(address).
    SimProcess& cableDevice(const std::string& address, const std::string& answer) {
        Console& console = consoles.at(address);
        console.device = std::make_unique<SimProcess>(
            "csp", console.root->file("/sim.log"),
            std::vector<std::string>{"--mtms", "9999-AB1*SN123", "--answer", answer, "--link",
                                     console.root->file("/dev/dg/epca/ttyD0")});
        return *console.device;
    }

    // A console application on the console at `address`.
    std::unique_ptr<ConsoleClient> application(const std::string& address) {
        ScopedNamespace inside(consoles.at(address).ns_path);
        auto client = std::make_unique<ConsoleClient>();
        EXPECT_TRUE(inside.entered() && client->connectTo("127.0.0.1", 8877)) << address;
        return client;
    }

    // Every packet between the two consoles is dropped, in both namespaces, so that neither
    // side hears a FIN or a reset from the other, as when a cable between them is pulled.
    void cutLink(const std::string& one, const std::string& other) {
        ASSERT_TRUE(ConsoleNetwork::runIn(consoles.at(one).ns_path,
                                          "ip route add blackhole " + other + "/32"));
        ASSERT_TRUE(ConsoleNetwork::runIn(consoles.at(other).ns_path,
                                          "ip route add blackhole " + one + "/32"));
    }

    void restoreLink(const std::string& one, const std::string& other) {
        ASSERT_TRUE(ConsoleNetwork::runIn(consoles.at(one).ns_path,
                                          "ip route del blackhole " + other + "/32"));
        ASSERT_TRUE(ConsoleNetwork::runIn(consoles.at(other).ns_path,
                                          "ip route del blackhole " + one + "/32"));
    }

    // 192.0.2.x as a number, most significant byte first.
    static uint32_t addressOf(const std::string& dotted) {
        uint32_t address = 0;
        size_t at = 0;
        for (int octet = 0; octet < 4; ++octet) {
            const size_t end = dotted.find('.', at);
            address =
                (address << 8) | static_cast<uint32_t>(std::stoul(dotted.substr(at, end - at)));
            at = end + 1;
        }
        return address;
    }

    // The vport of the device on the first serial line of the console at `address`.
    static uint32_t deviceOf(const std::string& address) { return (addressOf(address) << 9) | 1; }

    static ConsoleMessage query(uint8_t minor, std::vector<uint8_t> payload = {}) {
        ConsoleMessage message;
        message.major = 0x10;
        message.minor = minor;
        message.corr[0] = 0x42;
        message.payload = std::move(payload);
        return message;
    }

    // A service processor pass-through (a "get CEC name" request) to `vport`, told apart from
    // others by the first correlator byte.
    static ConsoleMessage passThrough(uint32_t vport, uint8_t tag) {
        ConsoleMessage message;
        message.major = 0x40;
        message.minor = 0x57;
        message.vport = vport;
        for (size_t i = 0; i < message.corr.size(); ++i) {
            message.corr[i] = static_cast<uint8_t>(tag + i);
        }
        message.payload = {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07};
        return message;
    }

    template <typename Condition>
    static bool eventually(Condition condition, int timeout_ms = 15000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    std::unique_ptr<ConsoleNetwork> network;
    std::map<std::string, Console> consoles;
};
