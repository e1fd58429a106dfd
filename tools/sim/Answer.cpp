/*
 * Translates between the text form of an answer setting and its mode, with the bytes for a fixed
 * one. The text from describe is the keyword that parse reads, or the bytes in hexadecimal.
 */
#include "sim/Answer.h"

#include "sim/Hex.h"

bool Answer::parse(const std::string& text, bool ack_allowed, std::size_t min_fixed, Answer& answer,
                   std::string& error) {
    if (text == "ok") {
        answer = Answer{Mode::OK, {}};
    } else if (text == "ack" && ack_allowed) {
        answer = Answer{Mode::ACK, {}};
    } else if (text == "echo") {
        answer = Answer{Mode::ECHO, {}};
    } else if (text == "none") {
        answer = Answer{Mode::NONE, {}};
    } else {
        // Whatever is no accepted keyword is tried as hexadecimal, including "ack" where it is not
        // allowed.
        std::optional<Bytes> bytes = Hex::parse(text);
        if (!bytes || bytes->size() < min_fixed) {
            error = std::string("answer must be ok, ") + (ack_allowed ? "ack, " : "") +
                    "echo, none or a packet of at least " + std::to_string(min_fixed) +
                    " bytes in hexadecimal";
            return false;
        }
        // The answer is assigned only on success, so a rejected text leaves the previous setting
        // in force.
        answer = Answer{Mode::FIXED, std::move(*bytes)};
    }
    return true;
}

std::string Answer::describe() const {
    switch (mode) {
        case Mode::OK:
            return "ok";
        case Mode::ACK:
            return "ack";
        case Mode::ECHO:
            return "echo";
        case Mode::NONE:
            return "none";
        case Mode::FIXED:
            return Hex::format(fixed);
    }
    return "";
}
