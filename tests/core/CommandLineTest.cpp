/*
 * Runs the two readers of the command line over tables of argument lists: ProcessCommandLineArgs()
 * sets the global flags MAKE_DAEMON and TRACE_ON, and requestedAction() picks what the program is
 * asked to do. Both must match whole words with their exact case and pass over the rest without
 * complaint. Each test copies its strings and hands over an array of pointers to them, in the form
 * main() receives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CommandLine.h"

namespace {

struct OptionCase {
    const char* name;
    std::vector<std::string> argv;
    bool make_daemon;
    bool trace_on;
};

class CommandLineTest : public ::testing::TestWithParam<OptionCase> {
  protected:
    // The flags are globals, so a value set by one case would still be there in the next.
    // TearDown() puts the defaults back as well, for other tests in the same process.
    void SetUp() override {
        MAKE_DAEMON = false;
        TRACE_ON = true;
    }
    void TearDown() override { SetUp(); }
};

TEST_P(CommandLineTest, SetsOnlyWholeCaseSensitiveOptions) {
    const OptionCase& c = GetParam();
    // The parameter is const, while argv needs writable characters, hence the copy. The vector
    // must not change once the pointers are taken, as they point into its strings. No null pointer
    // ends the array, so the count alone limits it.
    std::vector<std::string> storage = c.argv;
    std::vector<char*> argv;
    for (std::string& argument : storage) argv.push_back(argument.data());

    ProcessCommandLineArgs(static_cast<int>(argv.size()), argv.data());

    EXPECT_EQ(MAKE_DAEMON, c.make_daemon);
    EXPECT_EQ(TRACE_ON, c.trace_on);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(
        OptionCase{"NoOptionsKeepTheDefaults", {"korvan"}, false, true},
        OptionCase{"MakeDaemon", {"korvan", "--make-daemon"}, true, true},
        OptionCase{"TraceOff", {"korvan", "--trace-off"}, false, false},
        OptionCase{"BothInEitherOrder", {"korvan", "--trace-off", "--make-daemon"}, true, false},
        OptionCase{
            "RepeatedOptionActsOnce", {"korvan", "--trace-off", "--trace-off"}, false, false},
        OptionCase{"ProgramNameIsComparedToo", {"--trace-off"}, false, false},
        OptionCase{"OtherCaseIsIgnored", {"korvan", "--Trace-Off", "--MAKE-DAEMON"}, false, true},
        OptionCase{"PrefixOrLongerWordIsIgnored",
                   {"korvan", "--trace", "--trace-off=1", "--make-daemonize", "-make-daemon"},
                   false,
                   true},
        OptionCase{"UnknownArgumentsAreIgnoredSilently",
                   {"korvan", "extra", "", "--trace-off"},
                   false,
                   false}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

struct ActionCase {
    const char* name;
    std::vector<std::string> argv;
    CommandLineAction action;
};

class CommandLineActionTest : public ::testing::TestWithParam<ActionCase> {};

TEST_P(CommandLineActionTest, OnlyWholeWordsAskForSomethingElseThanTheDaemon) {
    const ActionCase& c = GetParam();
    std::vector<std::string> storage = c.argv;
    std::vector<char*> argv;
    for (std::string& argument : storage) argv.push_back(argument.data());
    EXPECT_EQ(requestedAction(static_cast<int>(argv.size()), argv.data()), c.action);
}

// Where several words ask for different actions, rank decides and not position: help goes before
// version, and version before the check. The daemon's own options do not count as a request for
// another action.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineActionTest,
    ::testing::Values(
        ActionCase{"DaemonOptionsRunTheDaemon",
                   {"korvan", "--make-daemon", "--trace-off"},
                   CommandLineAction::RUN_DAEMON},
        ActionCase{"Help", {"korvan", "--help"}, CommandLineAction::PRINT_USAGE},
        ActionCase{"Version", {"korvan", "--version"}, CommandLineAction::PRINT_VERSION},
        ActionCase{"CheckConfig", {"korvan", "--check-config"}, CommandLineAction::CHECK_CONFIG},
        ActionCase{"HelpWinsWhereverItStands",
                   {"korvan", "--check-config", "--version", "--help"},
                   CommandLineAction::PRINT_USAGE},
        ActionCase{"VersionWinsOverTheCheck",
                   {"korvan", "--check-config", "--version"},
                   CommandLineAction::PRINT_VERSION},
        ActionCase{"ShortOrOtherCaseFormsAreIgnored",
                   {"korvan", "-h", "--HELP", "--help=1", "-v", "--check"},
                   CommandLineAction::RUN_DAEMON}),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return info.param.name; });

}  // namespace
