/*
 * Handles the run-time commands that the device kinds share. The derived classes try their own
 * verbs first and pass the rest on, so an unknown verb gets its error here.
 */
#include "sim/Device.h"

#include "sim/Words.h"

Device::Device(const Answer& answer, std::int64_t delay_ms) : answer(answer), delay_ms(delay_ms) {}

bool Device::command(const std::string& verb, const std::string& args, std::int64_t now_ms,
                     std::vector<Reply>& replies, std::string& error) {
    if (verb == "answer") {
        // The virtual calls let each device kind set its own limits on the answer.
        return Answer::parse(args, acknowledges(), minimumFixedAnswer(), answer, error);
    }
    if (verb == "delay") {
        std::optional<std::int64_t> value = Words::number(args, 0, 3600000);
        if (!value) {
            error = "delay wants a number of milliseconds";
            return false;
        }
        delay_ms = *value;
        return true;
    }
    error = "unknown command";
    return false;
}
