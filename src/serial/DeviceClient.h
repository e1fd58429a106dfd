#pragma once

#include <memory>
#include <string>

#include "core/Client.h"
#include "core/Timer.h"
#include "serial/SerialLine.h"

class ClientManager;
class GlobalConfig;
class LcedConfig;

// The daemon's end of a serial line that may carry a device, shared by both device kinds: the
// line and its port name, the device's announcement to the routing and LCED tables under its
// vport, the renumbering of that vport, and the answers handed back to requesters. Each kind
// keeps its protocol and its trace texts, given through the hooks below.
class DeviceClient : public Client {
  public:
    // What a line may keep for its senders. Over either high mark, a console or CIM connection
    // that hands the line more is no longer read and a request a peer relays is refused; below
    // both low marks, the connections held are read again.
    // Frames the line has not taken, counted at the memory they hold: 64 KiB is about 34 s of
    // the line at 19200 baud, far more than an interactive console keeps waiting.
    static constexpr size_t QUEUE_HIGH_MARK_BYTES = 64 * 1024;
    static constexpr size_t QUEUE_LOW_MARK_BYTES = 16 * 1024;
    // Requests waiting for their turn or their answer, each holding a whole message: 500
    // applications with a request each on one line (the stress run's many consoles) stay
    // below the high mark, which holds about 2 MiB.
    static constexpr size_t REQUESTS_HIGH_MARK = 1024;
    static constexpr size_t REQUESTS_LOW_MARK = 768;
    // Over the high marks each sender not yet held adds a message before it is held; one that
    // closes and connects again would add one more each time. Past these, all are refused.
    static constexpr size_t REQUESTS_HARD_LIMIT = REQUESTS_HIGH_MARK + 256;
    static constexpr size_t QUEUE_HARD_LIMIT_BYTES = QUEUE_HIGH_MARK_BYTES + 32 * 1024;
    // What one request kept in the queue holds: its message and its entry in the list.
    static constexpr size_t REQUEST_HELD_BYTES = sizeof(Message) + 96;

    ~DeviceClient() override;

    // Opens the named line; IoException when it cannot be opened and set up.
    int openPort(const std::string& name);
    // Why the last openPort failed, in the system's words; empty after one that succeeded.
    const std::string& openFailure() const { return interface.openFailure(); }
    size_t queuedOutputBytes() const override { return interface.queuedBytes(); }
    // Requests the device client keeps: waiting for the line, for the device's answer, or
    // its own.
    virtual size_t queuedRequests() const = 0;
    size_t heldQueueBytes() const {
        return interface.heldBytes() + queuedRequests() * REQUEST_HELD_BYTES;
    }
    void descriptorFailed() override { interface.markLineFailed(); }
    bool overHighMark() const override {
        return interface.heldBytes() >= QUEUE_HIGH_MARK_BYTES ||
               queuedRequests() >= REQUESTS_HIGH_MARK;
    }
    bool belowLowMark() const override {
        return interface.heldBytes() < QUEUE_LOW_MARK_BYTES && queuedRequests() < REQUESTS_LOW_MARK;
    }
    bool atHardLimit() const override {
        return interface.heldBytes() >= QUEUE_HARD_LIMIT_BYTES ||
               queuedRequests() >= REQUESTS_HARD_LIMIT;
    }
    void senderHeld() override;
    void senderReleased(uint64_t held_ms) override;
    void requestRefused() override;
    // A device that is up is withdrawn under its old vport and announced under the new one.
    void globalVportUpdate(unsigned int global_vport, unsigned int global_mask) override;

    // Who is told what crosses the line; null for none.
    void observeLine(LineObserver* observer) { interface.setObserver(observer); }

    const std::string& getPortName() const { return port_name; }
    // The name the device gave itself; empty for a kind that gives none.
    virtual std::string deviceName() const { return {}; }

  protected:
    enum CallStage { CALL_ENTERED, CALL_FAILED, CALL_LEFT };
    enum VportUpdate { VPORT_CHANGING, VPORT_OF_INACTIVE, VPORT_OF_ACTIVE };

    // `line` is the device kind's framing, owned from here on; `fd` a line opened already, or -1.
    DeviceClient(ClientType type, std::unique_ptr<SerialLine> line, ClientManager& client_manager,
                 GlobalConfig& global_config, LcedConfig& lced_config, unsigned int vport, int fd);

    // Hands an answer to the client that sent the request; false when it has gone.
    bool returnToRequester(MessagePtr answer, ClientId requester);
    void reportUp();
    void reportDown();

    // The device kind's part of the LCED table.
    virtual void lcedDeviceUp() = 0;
    virtual void lcedDeviceDown() = 0;
    // The vport of a device that is up changes from `old_vport` to `new_vport`.
    virtual void renumberActive(unsigned int old_vport, unsigned int new_vport) = 0;
    // The line was opened: the device kind starts afresh.
    virtual void portOpened() {}

    // The device kind's trace texts.
    virtual void traceOpenPort(CallStage stage) const = 0;
    virtual void traceVportUpdate(VportUpdate step, unsigned int old_vport,
                                  unsigned int new_vport) const = 0;
    virtual void traceAnswerDropped(ClientId requester) const {}

  private:
    // Declared first: the line is closed after everything else of the client is gone.
    std::unique_ptr<SerialLine> line;

  protected:
    SerialLine& interface;
    ClientManager& client_manager;
    GlobalConfig& global_config;
    LcedConfig& lced_config;
    std::unique_ptr<Timer> kill_alarm_ptr;
    std::unique_ptr<Timer> poll_alarm_ptr;
    std::string port_name;
};
