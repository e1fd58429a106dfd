/*
 * Turns one word into a property, its value and a verdict, all worked out in the constructor. The
 * word is split, the name picks the branch, and that branch checks the value. A refusal goes into
 * ignored_reason, which is what taken() tests, while doubt marks a value that is accepted but
 * likely to disappoint. Callers should ask taken() before using seconds or value, because both may
 * stay filled after a refusal.
 */
#include "daemon/SettingsWord.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

// Beyond this a time-out in hundredths no longer fits a timer.
constexpr long MAX_TIMEOUT_SECONDS = 0x7FFFFFFF / 100;

// The constructor compares against these names in its own branches and unknownNameReason() lists
// them in its text, so a new setting has to be added in all three places.
constexpr const char* KNOWN_NAMES[] = {"CSP_MESSAGE_TIMEOUT", "TOLM_APP_TIMEOUT",
                                       "HDWR_SURVEILLANCE_TIMEOUT", "TOLM_MTMS"};

std::string upperCase(std::string text) {
    // std::toupper is undefined for a negative argument other than EOF, which a byte above 0x7F
    // becomes where char is signed, hence the cast.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string unknownNameReason(const std::string& name) {
    for (const char* known : KNOWN_NAMES) {
        // A correctly spelled name has matched a branch of the constructor before this, so a match
        // here differs in case, such as tolm_mtms for TOLM_MTMS.
        if (upperCase(name) == known) {
            return std::string("unknown setting; names are case-sensitive: ") + known;
        }
    }
    return "unknown setting (known: CSP_MESSAGE_TIMEOUT, HDWR_SURVEILLANCE_TIMEOUT, TOLM_MTMS, "
           "TOLM_APP_TIMEOUT)";
}

// An MTMS is type-model*serial in plain characters; a control byte in it would reach every
// terminal that shows it and every peer that is told it.
bool printableAscii(const std::string& value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // The range leaves out the blank (0x20) and DEL (0x7F). An empty value passes, so the
        // constructor tests for that first.
        if (byte < 0x21 || byte > 0x7E) return false;
    }
    return true;
}

bool quoted(const std::string& value) {
    return value.find('"') != std::string::npos || value.find('\'') != std::string::npos;
}

}  // namespace

SettingsWord::SettingsWord(const std::string& word) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) {
        // A bare known name gets a hint about the form. Either way property and value stay empty
        // and which stays NOT_A_SETTING.
        for (const char* known : KNOWN_NAMES) {
            if (word == known) {
                ignored_reason =
                    "a name without \"=VALUE\": write NAME=VALUE with no blanks "
                    "around \"=\"";
                return;
            }
        }
        ignored_reason = "not NAME=VALUE";
        return;
    }
    property = word.substr(0, equals);
    value = word.substr(equals + 1);
    if (property == "CSP_MESSAGE_TIMEOUT") {
        which = CSP_MESSAGE_TIMEOUT;
        readSeconds();
        // A refused text such as "abc" also leaves seconds at 0, so taken() must be asked first.
        if (taken() && seconds == 0) {
            doubt =
                "a time-out of 0 s fails every request at once: no service processor will "
                "ever be found";
        }
    } else if (property == "HDWR_SURVEILLANCE_TIMEOUT") {
        which = HDWR_SURVEILLANCE_TIMEOUT;
        readSeconds();
        if (taken() && seconds == 0) {
            doubt = "a surveillance time-out of 0 s loses every service processor at once";
        }
    } else if (property == "TOLM_APP_TIMEOUT") {
        // The value is not looked at, so even an empty one counts as taken.
        which = TOLM_APP_TIMEOUT;
    } else if (property == "TOLM_MTMS") {
        which = TOLM_MTMS;
        if (value.empty()) {
            ignored_reason = "no value";
        } else if (!printableAscii(value)) {
            ignored_reason =
                "holds a control or non-ASCII byte: an MTMS is type-model*serial in printable "
                "ASCII";
        } else if (value.size() > MAX_MTMS_LENGTH) {
            ignored_reason = "longer than " + std::to_string(MAX_MTMS_LENGTH) +
                             " characters, the most a service processor's set-poll request "
                             "carries";
        } else if (quoted(value)) {
            doubt = "quotation marks are kept as part of the MTMS";
        }
    } else {
        which = UNKNOWN;
        ignored_reason = property.empty()
                             ? "no name before \"=\": blanks around \"=\" split NAME=VALUE"
                             : unknownNameReason(property);
    }
}

void SettingsWord::readSeconds() {
    if (value.empty()) {
        ignored_reason = "no value";
        return;
    }
    char* end = nullptr;
    errno = 0;
    seconds = std::strtol(value.c_str(), &end, 10);
    // strtol stops at the first character it cannot use: "30s" leaves end at "s" and "abc" leaves
    // it at "a", and both are refused. "30" leaves it at the terminator.
    if (*end != '\0') {
        // A number too large for long sets errno, which is why it is cleared before the call. The
        // upper limit works out as 2147483647 / 100 = 21474836.
        ignored_reason = "not a whole number of seconds";
    } else if (errno != 0 || seconds < 0 || seconds > MAX_TIMEOUT_SECONDS) {
        ignored_reason = "not between 0 and " + std::to_string(MAX_TIMEOUT_SECONDS) + " seconds";
    }
}
