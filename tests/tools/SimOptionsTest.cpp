/*
 * Checks how the simulator's command line and the text commands it takes while running are parsed.
 * Both are driven by tables: a row holds the input and what should come out, and its name or input
 * shows up in a failure. Options are parsed into a fresh object for each row, so no row depends on
 * an earlier one. Wording is compared for numbers out of range, while the other refusals are
 * checked by their result alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/Command.h"
#include "sim/SimOptions.h"

namespace {

struct OptionCase {
    const char* name;
    std::vector<const char*> args;  // after the program name
    bool accepted;
};

// Several refused rows differ from an accepted one by a single conflict: --line is fine with
// --replay and refused without it, and --boot-ms is fine for bpa and refused for csp. Two links
// are too many without a count or terminals, since there is then one line. A replay takes its
// answers, delays and name from the capture, hence the refusal of options that set them.
const OptionCase OPTION_CASES[] = {
    {"service processor with defaults", {"csp"}, true},
    {"kind may come last", {"--name", "LAB1", "csp"}, true},
    {"no kind", {"--count", "2"}, false},
    {"two kinds", {"csp", "bpa"}, false},
    {"count and terminal together", {"csp", "--count", "2", "--tty", "/dev/null"}, false},
    {"more links than lines", {"bpa", "--link", "/tmp/a", "--link", "/tmp/b"}, false},
    {"count out of range", {"csp", "--count", "33"}, false},
    {"boot time is for power controllers", {"csp", "--boot-ms", "100"}, false},
    {"boot time", {"bpa", "--boot-ms", "100", "--nack", "2"}, true},
    {"acknowledgement alone is for power controllers", {"csp", "--answer", "ack"}, false},
    {"fixed answer", {"csp", "--answer", "80 00 00 00 00"}, true},
    {"option without its value", {"csp", "--delay-ms"}, false},
    {"unknown option", {"csp", "--fast"}, false},
    {"replay", {"csp", "--replay", "c.pcapng", "--line", "2", "--link", "/tmp/a"}, true},
    {"replay on a terminal", {"bpa", "--replay", "c.pcapng", "--tty", "/dev/null"}, true},
    {"a line without a replay", {"csp", "--line", "2"}, false},
    {"replay of several lines", {"csp", "--replay", "c.pcapng", "--count", "2"}, false},
    {"replay with an answer of its own", {"csp", "--replay", "c.pcapng", "--answer", "ok"}, false},
    {"replay with a delay of its own", {"bpa", "--replay", "c.pcapng", "--delay-ms", "5"}, false},
    {"replay with a name of its own", {"csp", "--replay", "c.pcapng", "--name", "X"}, false},
};

TEST(SimOptions, AcceptsOrRefusesCommandLines) {
    for (const OptionCase& c : OPTION_CASES) {
        // The first element stands for the program name, which parse skips. No null pointer closes
        // the list, so parse has to go by the count, even when the last option lacks its value.
        std::vector<const char*> argv{"korvan-sim"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SimOptions options;
        std::string error;
        EXPECT_EQ(SimOptions::parse(static_cast<int>(argv.size()), argv.data(), options, error),
                  c.accepted)
            << c.name << ": " << error;
    }
}

// The whole message is compared, so a change of a limit or of the wording has to be made here too.
// The values 0 and 33 lie just outside the two ends of 1 to 32, and text that is no number gets
// the same form of message.
TEST(SimOptions, ANumberOutOfRangeNamesTheRange) {
    const struct {
        std::vector<const char*> args;
        const char* error;
    } cases[] = {
        {{"csp", "--count", "33"}, "--count wants a number of lines from 1 to 32, not 33"},
        {{"csp", "--count", "0"}, "--count wants a number of lines from 1 to 32, not 0"},
        {{"csp", "--delay-ms", "-1"}, "--delay-ms wants milliseconds from 0 to 3600000, not -1"},
        {{"bpa", "--nack", "x"}, "--nack wants a number from 0 to 1000000, not x"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"korvan-sim"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SimOptions options;
        std::string error;
        EXPECT_FALSE(SimOptions::parse(static_cast<int>(argv.size()), argv.data(), options, error));
        EXPECT_EQ(error, c.error);
    }
}

// Two --tty options without --count give a count of 2.
TEST(SimOptions, LinesFollowTheTerminalsGiven) {
    const char* argv[] = {"korvan-sim", "bpa",    "--tty",    "/dev/a",
                          "--tty",      "/dev/b", "--answer", "ack"};
    SimOptions options;
    std::string error;
    // The 8 is the number of entries in argv and has to change with them. A failure ends the test
    // here, as the fields checked below would mean nothing.
    ASSERT_TRUE(SimOptions::parse(8, argv, options, error)) << error;
    EXPECT_EQ(options.kind, SimOptions::Kind::BPA);
    EXPECT_EQ(options.count, 2);
    EXPECT_EQ(options.device.answer.mode, Answer::Mode::ACK);
}

// When no command is expected, the fields after that flag are not looked at.
struct CommandCase {
    const char* name;
    const char* text;
    bool command;  // whether a command comes out
    int line;
    const char* verb;
    const char* args;
};

// The "@1" prefix picks one line; without it the command is for ALL_LINES. The arguments stay one
// text, inner blanks included, and are not split further.
const CommandCase COMMAND_CASES[] = {
    {"to every line", "event 08 01", true, Command::ALL_LINES, "event", "08 01"},
    {"to one line", "@1 console 3 1 hi", true, 1, "console", "3 1 hi"},
    {"trailing blanks and carriage return dropped", "silent on \r", true, Command::ALL_LINES,
     "silent", "on"},
    {"blank line", "   ", false, 0, "", ""},
    {"comment", "# nothing", false, 0, "", ""},
    {"bad line number", "@x quit", false, 0, "", ""},
};

TEST(Command, SplitsLineVerbAndArguments) {
    for (const CommandCase& c : COMMAND_CASES) {
        std::string error;
        std::optional<Command> command = Command::parse(c.text, error);
        // Blank lines and comments give no command, just as a bad line number does. This stops the
        // test at the first mismatch; the check below it is needed because rows without a command
        // leave nothing to dereference.
        ASSERT_EQ(command.has_value(), c.command) << c.name;
        if (command) {
            EXPECT_EQ(command->line, c.line) << c.name;
            EXPECT_EQ(command->verb, c.verb) << c.name;
            EXPECT_EQ(command->args, c.args) << c.name;
        }
    }
}

}  // namespace
