#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "client/ConsoleClient.h"
#include "support/ConsoleNetwork.h"
#include "support/DaemonProcess.h"
#include "support/ScopedNamespace.h"
#include "support/TempRoot.h"

// Consoles named by their address, each with a root and a daemon of its own, on one network.
class PeerFixture : public ::testing::Test {
protected:
    struct Console {
        std::string ns_path;
        std::unique_ptr<TempRoot> root;
        std::unique_ptr<DaemonProcess> daemon;
    };

    void SetUp() override {
        network = std::make_unique<ConsoleNetwork>();
        if (!network->ready()) GTEST_SKIP() << "cannot build the test network";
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

    DaemonProcess& start(const std::string& address) {
        Console& console = consoles.at(address);
        console.daemon =
            std::make_unique<DaemonProcess>(console.root->path(), std::vector<std::string>{},
                                            console.ns_path);
        EXPECT_TRUE(console.daemon->waitReady()) << address;
        return *console.daemon;
    }

    // A console application on the console at `address`.
    std::unique_ptr<ConsoleClient> application(const std::string& address) {
        ScopedNamespace inside(consoles.at(address).ns_path);
        auto client = std::make_unique<ConsoleClient>();
        EXPECT_TRUE(inside.entered() && client->connectTo("127.0.0.1", 8877)) << address;
        return client;
    }

    std::unique_ptr<ConsoleNetwork> network;
    std::map<std::string, Console> consoles;
};
