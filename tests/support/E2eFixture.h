#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/NetNamespace.h"
#include "support/TempRoot.h"

// Each end-to-end test runs in a process of its own (one test per process under CTest), in a
// fresh network namespace, with a private root for the daemon's files.
class E2eFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!NetNamespace::enterPrivate()) GTEST_SKIP() << NetNamespace::failure();
    }

    DaemonProcess& startDaemon(std::vector<std::string> arguments = {}) {
        daemon = std::make_unique<DaemonProcess>(root.path(), std::move(arguments));
        return *daemon;
    }

    TempRoot root;
    std::unique_ptr<DaemonProcess> daemon;
};
