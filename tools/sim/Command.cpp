/*
 * Splits one input line into an optional line number, a verb and the untouched rest as arguments.
 * Verbs are not checked here.
 */
#include "sim/Command.h"

#include <tuple>

#include "sim/Words.h"

std::optional<Command> Command::parse(const std::string& text, std::string& error) {
    std::string line_text = text;
    while (!line_text.empty() && (line_text.back() == '\r' || line_text.back() == '\n' ||
                                  line_text.back() == ' ' || line_text.back() == '\t')) {
        line_text.pop_back();
    }
    Command command;
    auto [first, rest] = Words::split(line_text);
    // Here error is left alone, which lets the caller tell a skipped line from a malformed one.
    if (first.empty() || first[0] == '#') {
        return std::nullopt;
    }
    if (first[0] == '@') {
        std::optional<std::int64_t> index = Words::number(first.substr(1), 0, 1023);
        if (!index) {
            error = "@ wants a line number";
            return std::nullopt;
        }
        command.line = static_cast<int>(*index);
        std::tie(first, rest) = Words::split(rest);
    }
    command.verb = first;
    command.args = rest;
    return command;
}
