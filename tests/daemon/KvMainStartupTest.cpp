/*
 * Checks how the daemon claims its fixed ports at startup when another socket already holds one of
 * them. Each test enters a private network namespace, takes a port with a listening socket, and
 * runs startPortMonitoring() with a callback in place of the real sleep. The callback records the
 * waits and can free the port between attempts. The results are then read from the sleeps and from
 * the trace file.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/KvException.h"
#include "core/TraceLog.h"
#include "daemon/KvMain.h"
#include "support/NetNamespace.h"
#include "support/TempRoot.h"

namespace {

// The address stays zero, which means all local addresses. Returns -1 if the port cannot be bound;
// otherwise the caller must close the descriptor.
int holdPort(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return -1;
    listen(fd, 1);
    return fd;
}

class KvMainStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!NetNamespace::enterPrivate()) GTEST_SKIP() << NetNamespace::failure();
        root.activate();
        TraceLog::resetForTest();
    }
    void TearDown() override { TraceLog::resetForTest(); }
    std::string trace() const {
        // Trace lines are buffered, so they are flushed before the file is read.
        TraceLog::flush();
        return root.read("/var/qorv/log/korvan.trace");
    }

    TempRoot root;
};

int count(const std::string& text, const std::string& part) {
    int found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

TEST_F(KvMainStartup, HeldPortIsRetriedAfterSleepingAndStartupCompletesOnceFreed) {
    int holder = holdPort(KvMain::KV_PORT);
    ASSERT_GE(holder, 0);
    std::vector<unsigned int> sleeps;
    KvMain korvan([&](unsigned int seconds) {
        sleeps.push_back(seconds);
        // The port is freed during the second wait, so attempts one and two fail and the third
        // succeeds.
        if (sleeps.size() == 2) {
            close(holder);
            holder = -1;
        }
    });
    korvan.startPortMonitoring();
    EXPECT_EQ(sleeps, (std::vector<unsigned int>{11, 11}));
    const std::string text = trace();
    EXPECT_EQ(count(text, "QKRVCLFD: Could not open a server socket, going to sleep"), 2);
    // Each failed attempt stops at 8877, so 9734 opens once and 8899 only after 8877.
    EXPECT_EQ(count(text, "QKRVSSOD: ServerSocket port = 9734"), 1);
    EXPECT_EQ(count(text, "QKRVSSOD: ServerSocket port = 8877"), 1);
    EXPECT_LT(text.find("ServerSocket port = 8877"), text.find("ServerSocket port = 8899"));
}

TEST_F(KvMainStartup, GivesUpAfterThirtyFailedAttempts) {
    const int holder = holdPort(KvMain::GLOBAL_PORT);
    ASSERT_GE(holder, 0);
    int sleeps = 0;
    KvMain korvan([&](unsigned int) { ++sleeps; });
    EXPECT_THROW(korvan.startPortMonitoring(), IoException);
    close(holder);
    // Sleeps fall between attempts: thirty attempts have 29 gaps, and nothing is slept after the
    // last.
    EXPECT_EQ(sleeps, 29);
    const std::string text = trace();
    EXPECT_NE(text.find("QKRVCLFD: Could not open a server socket, giving up."), std::string::npos);
    EXPECT_NE(text.find("QKRVKVMD: Failed to bind to a server socket, exiting"), std::string::npos);
}

}  // namespace
