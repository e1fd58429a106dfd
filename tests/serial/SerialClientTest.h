#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ClientManager.h"
#include "core/Clock.h"
#include "core/IoWatch.h"
#include "core/LineDevice.h"
#include "events/KvSysEvent.h"
#include "global/GlobalConfig.h"
#include "global/RegListRecord.h"
#include "local/LcedConfig.h"
#include "serial/FrozenRoot.h"
#include "serial/RecordingClient.h"
#include "support/DeliveryLog.h"
#include "support/FrozenClock.h"
#include "support/Pty.h"
#include "support/Wire.h"

inline constexpr unsigned int LOCAL_IP = ipv4(10, 0, 0, 5);

// A console on 10.0.0.5 with a real registry, poll set, event reporter, global configuration
// and LCED table, a pseudo-terminal standing in for the device line `line_name` (the test
// plays the device on its master side), and recording clients for the applications. The
// tests of each kind of device client add the client and the device's end of the line.
class SerialClientTest : public ::testing::Test {
  protected:
    explicit SerialClientTest(const std::string& line_name) {
        LineDevice::resetAllForTest();
        io_watch.setTimeout(0);
        root.linkDevice(line_name, pty.slaveName());
        global.localAddressUpdate(LOCAL_IP, "10.0.0.5");
    }

    // One pass of the loop's input for the client `id` reading `fd`, once `bytes` have reached
    // the line. Input is read a part per pass, as the loop does while the line is readable.
    void readPass(ClientId id, int fd, size_t bytes) {
        ASSERT_TRUE(manager.isClientAlive(id));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pendingBytes(fd) < static_cast<int>(bytes)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << bytes << " bytes did not reach the line, " << pendingBytes(fd)
                              << " did";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        do {
            io_watch.doSelect();
            manager.checkFds();
        } while (manager.isClientAlive(id) && pendingBytes(fd) > 0);
    }
    // One pass of the loop's poll and input: what waits for a writable line is written.
    void pollPass() {
        io_watch.doSelect();
        manager.checkFds();
    }
    // Whether the loop asks poll for the writability of `fd`.
    bool outputWatched(int fd) const { return (io_watch.getEvents(fd) & POLLOUT) != 0; }
    void timers() { manager.checkTimers(Clock::now()); }
    void advance(long hundredths) {
        FrozenClock::advance(hundredths);
        timers();
    }

    ClientId addClient(ClientType type) {
        return manager.addClient(std::make_unique<RecordingClient>(type, log, global));
    }
    // A console application registered for the classes in `mask`.
    ClientId addConsole(unsigned int mask) {
        const ClientId id = addClient(KV_CLIENT);
        if (mask == 0) return id;
        RegListRecord record;
        record.client_id = id;
        record.ip_address = ipv4(10, 0, 0, 99);
        record.start_time = {100, static_cast<int32_t>(id)};
        record.reg_mask = mask;
        Message request;
        global.localRegUp(request, record);
        static_cast<RecordingClient*>(manager.getClientPtr(id))->registered = true;
        return id;
    }

    std::vector<const Message*> sentTo(ClientId id) const { return messagesTo(log, id); }
    static unsigned int errorCode(const Message& msg) {
        unsigned int code = 0;
        std::memcpy(&code, msg.payload, sizeof(code));
        return code;
    }

    // Declared first, so the trace file is closed and the clock released only after every
    // client has gone.
    FrozenRoot root;
    Pty pty;
    DeliveryLog log;
    IoWatch io_watch;
    ClientManager manager{io_watch};
    KvSysEvent sys_event;
    GlobalConfig global{manager, sys_event};
    LcedConfig lced{manager};
};
