#pragma once

#include <string>

#include "sim/Device.h"
#include "sim/DeviceSettings.h"

// A bulk power assembly's controller. Every request (command byte, sequence number, data) is
// acknowledged or refused; the console's no-operation and poll requests get an ACK and a good
// response, other requests what the pass-through answer says. While booting it refuses
// everything with the boot-state NACK, and it refuses the next N pass-through requests when
// told to. Every packet it sends carries the request's sequence number in byte 1.
class BpaDevice : public Device {
  public:
    static constexpr std::size_t BPA_COMMAND = 0;
    static constexpr std::size_t BPA_SEQUENCE_NO = 1;
    static constexpr std::uint8_t BPA_NOP = 0x0A;
    static constexpr std::uint8_t BPA_POLL = 0x90;
    static constexpr std::uint8_t BPA_ACK = 0x5B;
    static constexpr std::uint8_t BPA_NACK_COMM_ERROR = 0x51;
    static constexpr std::uint8_t BPA_NACK_BUSY = 0x52;
    static constexpr std::uint8_t BPA_NACK_BOOT_STATE = 0x53;
    static constexpr std::uint8_t BPA_NACK_RECEIVE_OVERRUN = 0x58;
    static constexpr std::uint8_t DCA_ASYNCH = 0x7A;
    static constexpr std::uint8_t BPA_ASYNCH = 0x7B;
    static constexpr std::uint8_t BPA_SUCCESSFUL = 0;

    // `now_ms` starts the boot period of the settings.
    BpaDevice(const DeviceSettings& settings, std::int64_t now_ms);

    void receive(const Bytes& packet, std::int64_t now_ms, std::vector<Reply>& replies) override;
    std::string describe(const Bytes& packet) const override;
    // Adds "event HEX", "nack N [CODE]" and "boot MS" to the shared commands.
    bool command(const std::string& verb, const std::string& args, std::int64_t now_ms,
                 std::vector<Reply>& replies, std::string& error) override;

  protected:
    bool acknowledges() const override { return true; }
    std::size_t minimumFixedAnswer() const override { return BPA_SEQUENCE_NO + 1; }

  private:
    void passThrough(const Bytes& request, std::vector<Reply>& replies);

    std::int64_t boot_until_ms;
    int nacks_left;
    std::uint8_t nack_code = BPA_NACK_BUSY;
    std::uint8_t event_count = 0;
};
