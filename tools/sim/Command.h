#pragma once

#include <optional>
#include <string>

// One run-time command from standard input: "[@LINE] VERB [ARGUMENTS]", trailing blanks
// dropped. Without "@LINE" a line command goes to every line.
struct Command {
    static constexpr int ALL_LINES = -1;

    // Nothing for a blank line or a comment ("#..."); `error` is set when "@LINE" is malformed.
    static std::optional<Command> parse(const std::string& text, std::string& error);

    int line = ALL_LINES;
    std::string verb;
    std::string args;
};
