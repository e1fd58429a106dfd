#pragma once

#include <memory>

#include "sim/Device.h"
#include "sim/ReplayScript.h"

// A device that plays a captured line back: it answers each request as the recording says
// and, once the daemon has sent the detection request, sends the recorded unasked frames at
// their times from it, each after the request it followed. Its packets are described as the live
// device of its kind would.
class ReplayDevice : public Device {
  public:
    ReplayDevice(ReplayScript script, std::unique_ptr<Device> describer);

    void receive(const Bytes& packet, std::int64_t now_ms, std::vector<Reply>& replies) override;
    std::string describe(const Bytes& packet) const override;
    // The recording decides every answer, so no command of a live device applies.
    bool command(const std::string& verb, const std::string& args, std::int64_t now_ms,
                 std::vector<Reply>& replies, std::string& error) override;

  protected:
    bool acknowledges() const override { return false; }
    std::size_t minimumFixedAnswer() const override { return 0; }

  private:
    ReplayScript script;
    std::unique_ptr<Device> describer;
    bool detected = false;
    std::int64_t detection_ms = 0;
};
