#pragma once

#include <cstddef>
#include <string>

#include "messages/CspMessage.h"

// One word of the settings file and what the daemon makes of it. A word sets a property only
// as NAME=VALUE with no blanks around "=", split at its first "="; a time-out counts only as a
// whole number of seconds. The daemon and --check-config both read the file through this.
class SettingsWord {
  public:
    enum Property {
        NOT_A_SETTING,  // no "=" in the word
        CSP_MESSAGE_TIMEOUT,
        TOLM_APP_TIMEOUT,  // recognised; no effect
        HDWR_SURVEILLANCE_TIMEOUT,
        TOLM_MTMS,
        UNKNOWN,
    };

    // The console's MTMS travels to every service processor in the set-poll request, whose
    // frame has a one-byte length: beside the request's fixed bytes there is room for this many
    // characters, and a longer MTMS would wrap the length and spoil the frame.
    static constexpr size_t MAX_MTMS_LENGTH = 255 - CspMessage::SET_POLL_FIXED_BYTES;

    explicit SettingsWord(const std::string& word);

    bool hasEquals() const { return which != NOT_A_SETTING; }
    // The value is put in force (for a time-out, `seconds`).
    bool taken() const { return ignored_reason.empty(); }

    std::string property;
    std::string value;
    Property which = NOT_A_SETTING;
    long seconds = 0;
    // Why the word is not taken; empty when it is.
    std::string ignored_reason;
    // Taken, but it will not do what was meant; empty when nothing is wrong with it.
    std::string doubt;

  private:
    void readSeconds();
};
