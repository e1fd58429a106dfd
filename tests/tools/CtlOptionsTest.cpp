/*
 * Checks command lines against the parser alone and against the whole tool. A table holds one row
 * for each command line, with either a part of the expected error message or a check of the parsed
 * options. One parameterized test feeds each row to CtlOptions::parse and follows the branch that
 * the row's error field selects. The tests at the end call CtlMain::run with temporary files as
 * its output and error streams, then compare the exit status and the text in both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/CtlMain.h"
#include "ctl/CtlOptions.h"

namespace {

using ctl::CtlOptions;
using Command = CtlOptions::Command;

// A row sets either error or check. The test calls check only when error is null, so a row with
// neither would end in std::bad_function_call.
struct OptionCase {
    const char* name;
    std::vector<const char*> args;
    const char* error;  // a part of the message, or nullptr when the line is right
    std::function<void(const CtlOptions&)> check;
};

// Puts a program name in front, as the parser takes its arguments in the form main gets them:
// {"status", "--wide"} arrives with a count of 3. The vector has no closing null pointer, so the
// count alone marks the end.
bool parse(const std::vector<const char*>& args, CtlOptions& options, std::string& error) {
    std::vector<const char*> argv{"korvanctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return CtlOptions::parse(static_cast<int>(argv.size()), argv.data(), options, error);
}

// 2001 bytes in hexadecimal.
const std::string LONG_PACKET(4002, 'a');

// LONG_PACKET must stay defined above this table: the bpa row takes its c_str() while the table is
// initialized, and within one source file such objects are initialized in the order of their
// definitions.
const OptionCase OPTION_CASES[] = {
    {"status of another machine",
     {"--host", "10.1.2.3", "status"},
     "status reads the snapshot of the daemon on this machine only",
     nullptr},
    {"status on another port",
     {"status", "--port=9000"},
     "--host and --port do not apply",
     nullptr},
    {"status folded to 80 columns unless asked wide",
     {"status"},
     nullptr,
     [](const CtlOptions& o) { EXPECT_FALSE(o.wide); }},
    {"status as wide as its cells",
     {"status", "--wide"},
     nullptr,
     [](const CtlOptions& o) { EXPECT_TRUE(o.wide); }},
    {"wide on another command", {"local", "--wide"}, "--wide belongs to the status", nullptr},
    {"local asks for both lists on the default port",
     {"local"},
     nullptr,
     [](const CtlOptions& o) {
         EXPECT_EQ(o.command, Command::LOCAL);
         EXPECT_EQ(o.lists, CtlOptions::Lists::BOTH);
         EXPECT_EQ(o.host, "127.0.0.1");
         EXPECT_EQ(o.port, 8877);
         // No --timeout was given, so this is the default for the query.
         EXPECT_EQ(o.timeoutMs(), 5000);
     }},
    {"global for one kind",
     {"global", "bpas"},
     nullptr,
     [](const CtlOptions& o) { EXPECT_EQ(o.lists, CtlOptions::Lists::BPAS); }},
    {"remote names its console",
     {"remote", "10.0.0.2", "csps"},
     nullptr,
     [](const CtlOptions& o) {
         EXPECT_EQ(o.console, 0x0A000002u);
         EXPECT_EQ(o.lists, CtlOptions::Lists::CSPS);
     }},
    {"remote without a console", {"remote"}, "needs the address", nullptr},
    {"a list kind that does not exist", {"local", "fsps"}, "neither csps nor bpas", nullptr},
    {"options before and after the command, both spellings",
     {"--host", "10.1.2.3", "addresses", "--port=9000", "--json", "--timeout", "0.25"},
     nullptr,
     [](const CtlOptions& o) {
         EXPECT_EQ(o.host, "10.1.2.3");
         EXPECT_EQ(o.port, 9000);
         EXPECT_TRUE(o.json);
         // The option is in seconds and may have a fraction: 0.25 s becomes 250 ms.
         EXPECT_EQ(o.timeoutMs(), 250);
     }},
    {"a zero time-out", {"local", "--timeout", "0"}, "--timeout", nullptr},
    {"a port out of range", {"local", "--port", "65536"}, "--port", nullptr},
    {"a value missing at the end", {"local", "--host"}, "needs a value", nullptr},
    {"an unknown option", {"local", "--verbose"}, "unknown option --verbose", nullptr},
    {"no command", {"--json"}, "no command", nullptr},
    {"an unknown command", {"list"}, "unknown command 'list'", nullptr},
    {"mtms of this console",
     {"mtms"},
     nullptr,
     [](const CtlOptions& o) { EXPECT_FALSE(o.console.has_value()); }},
    {"mtms of a console that is no address", {"mtms", "console1"}, "not an IPv4", nullptr},
    {"watch defaults to the device classes",
     {"watch"},
     nullptr,
     [](const CtlOptions& o) { EXPECT_EQ(o.mask, 0x017u); }},
    {"watch by names with a count and an address",
     {"watch", "zor-master,server", "--count", "3", "--app-address", "10.0.0.7"},
     nullptr,
     [](const CtlOptions& o) {
         // A list of two names ends up as one mask with two bits set, 0x010 and 0x020.
         EXPECT_EQ(o.mask, 0x030u);
         EXPECT_EQ(o.count, 3);
         EXPECT_EQ(o.app_address, 0x0A000007u);
     }},
    {"watch by number for a time",
     {"watch", "0x180", "--for", "1.5"},
     nullptr,
     [](const CtlOptions& o) {
         // A number is taken as the mask itself, with no look at the class names.
         EXPECT_EQ(o.mask, 0x180u);
         EXPECT_EQ(o.for_ms, 1500);
     }},
    {"watch with a class that does not exist", {"watch", "servers"}, "not a class list", nullptr},
    {"watch options on another command", {"local", "--count", "2"}, "belong to the watch", nullptr},
    {"csp with the packet over several arguments",
     {"csp", "0x205", "80", "00", "0000", "EC"},
     nullptr,
     [](const CtlOptions& o) {
         EXPECT_EQ(o.vport, 0x205u);
         // Arguments are joined into one packet, and one argument may hold several bytes: 80, 00,
         // 0000 and EC make five bytes.
         EXPECT_EQ(o.packet, (ctl::Bytes{0x80, 0x00, 0x00, 0x00, 0xEC}));
         // Without --timeout a pass-through waits 65 s, not the 5 s of the local query above.
         EXPECT_EQ(o.timeoutMs(), 65000);
     }},
    {"decimal vport",
     {"csp", "517", "80"},
     nullptr,
     [](const CtlOptions& o) { EXPECT_EQ(o.vport, 0x205u); }},
    {"bpa with cage and without data",
     {"bpa", "0x206", "--cage", "3", "--no-data", "0a00"},
     nullptr,
     [](const CtlOptions& o) {
         EXPECT_EQ(o.command, Command::BPA);
         EXPECT_EQ(o.cage, 3);
         EXPECT_FALSE(o.with_data);
         // The packet may follow the options, and lower-case digits are accepted.
         EXPECT_EQ(o.packet, (ctl::Bytes{0x0A, 0x00}));
     }},
    {"cage on a service processor",
     {"csp", "0x205", "--cage", "1", "80"},
     "belong to the bpa",
     nullptr},
    {"a pass-through without packet", {"csp", "0x205"}, "needs a vport and the packet", nullptr},
    {"a vport that is no number", {"csp", "port5", "80"}, "is not a vport", nullptr},
    {"an odd hexadecimal digit", {"csp", "0x205", "80 0"}, "not a packet", nullptr},
    {"a packet beyond the daemon's 2000 bytes",
     {"bpa", "1", LONG_PACKET.c_str()},
     "at most 2000 bytes",
     nullptr},
    {"help with a command",
     {"watch", "--help"},
     nullptr,
     [](const CtlOptions& o) { EXPECT_EQ(o.command, Command::HELP); }},
    {"version alone",
     {"--version"},
     nullptr,
     [](const CtlOptions& o) { EXPECT_EQ(o.command, Command::VERSION); }},
    {"version with a command",
     {"local", "--version"},
     nullptr,
     [](const CtlOptions& o) { EXPECT_EQ(o.command, Command::VERSION); }},
};

// Needs no state of its own; it only ties the rows to a suite name.
class KorvanctlOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(KorvanctlOptions, Parse) {
    const OptionCase& c = GetParam();
    CtlOptions options;
    std::string error;
    const bool ok = parse(c.args, options, error);
    if (c.error == nullptr) {
        // ASSERT ends the test here, so check never looks at options left by a failed parse.
        ASSERT_TRUE(ok) << error;
        c.check(options);
    } else {
        EXPECT_FALSE(ok);
        // Only a part of the message is compared, so its other words may change without touching
        // the table.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// GoogleTest allows only letters, digits and underscores in a test name, so "no command" becomes
// no_command. The results must also be unique: two rows whose names differ only in punctuation
// would clash.
std::string caseName(const ::testing::TestParamInfo<OptionCase>& info) {
    std::string name;
    for (const char* c = info.param.name; *c != '\0'; ++c) name += std::isalnum(*c) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(CommandLines, KorvanctlOptions, ::testing::ValuesIn(OPTION_CASES),
                         caseName);

// Runs the whole tool with its streams in temporary files.
struct CtlRun {
    int status;
    std::string out;
    std::string err;
};

// Rewinds first because the tool has left the position at the end of what it wrote. Closing a
// tmpfile also deletes it, so each file can be read only once.
std::string readAll(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

// Takes the arguments by value because it inserts the program name into them. Both streams are
// closed by readAll before the result is returned.
CtlRun run(std::vector<const char*> args) {
    args.insert(args.begin(), "korvanctl");
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = ctl::CtlMain::run(static_cast<int>(args.size()), args.data(), out, err);
    return {status, readAll(out), readAll(err)};
}

TEST(KorvanctlMain, HelpDocumentsCommandsAndExitStatuses) {
    const CtlRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* part : {"local", "global", "remote", "addresses", "mtms", "watch", "csp",
                             "bpa", "--json", "--timeout", "Exit status", "zor-master"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
    EXPECT_TRUE(help.err.empty());
}

TEST(KorvanctlMain, VersionIsOneLineAndStatusZero) {
    const CtlRun version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    // rfind with position 0 can match only at the start, so 0 means the line begins with the
    // tool's name.
    EXPECT_EQ(version.out.rfind("korvanctl ", 0), 0u) << version.out;
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
    EXPECT_TRUE(version.err.empty());
}

TEST(KorvanctlMain, AWrongCommandLineIsOneLineAndStatusTwo) {
    // A single digit is half a byte, so the packet is refused before anything is sent.
    const CtlRun wrong = run({"csp", "0x205", "8"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_TRUE(wrong.out.empty());
    EXPECT_EQ(wrong.err.find("korvanctl: "), 0u);
    // The first line end is also the last character, which proves there is exactly one line.
    EXPECT_EQ(wrong.err.find('\n'), wrong.err.size() - 1) << wrong.err;
}

}  // namespace
