/*
 * Checks what an operator is told about the configuration, by --check-config and by the daemon as
 * it starts. Both run under the test's root, and their texts are searched for the expected
 * sentences. One test works through a table of configuration files; the others each set up a
 * condition of their own, such as a missing folder, a busy port or a refused environment figure.
 * The daemon puts "korvan: " before a sentence the check prints bare, so one expected string often
 * serves both. Files and environment have to be in place before the program that reads them is
 * started.
 */
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/OperatorFixture.h"
#include "support/ScopedEnvironment.h"
#include "tools/CtlProcess.h"

namespace {

// One configuration file and what is said of it. The lines are searched for in the output and not
// compared with the whole of it, so a case lists just the sentences it is about.
struct ConfigCase {
    const char* name;
    // Path below the test's root. It may be one of the two files the test writes for every case;
    // the case's content then takes that file's place.
    const char* file;
    const char* content;
    // A line of --check-config's output, and with "korvan: " before it of the start-up lines;
    // "@" stands for the root.
    std::vector<std::string> lines;
    // Exit status of --check-config: 1 as soon as a word is ignored, doubtful or in collision,
    // even when the rest of the file is taken, else 0.
    int status;
};

const ConfigCase CONFIG_CASES[] = {
    {"BlanksAroundTheSignMakeThreeWords",
     "/opt/qorv/data/tolmconfig.def",
     "TOLM_MTMS = X\n",
     {"ignored in @/opt/qorv/data/tolmconfig.def: \"TOLM_MTMS\": a name without \"=VALUE\": "
      "write NAME=VALUE with no blanks around \"=\"",
      "ignored in @/opt/qorv/data/tolmconfig.def: \"=\": no name before \"=\": blanks around "
      "\"=\" split NAME=VALUE",
      "ignored in @/opt/qorv/data/tolmconfig.def: \"X\": not NAME=VALUE"},
     1},
    {"NamesAreCaseSensitive",
     "/opt/qorv/data/tolmconfig.def",
     "tolm_mtms=X\n",
     {"ignored in @/opt/qorv/data/tolmconfig.def: \"tolm_mtms=X\": unknown setting; names are "
      "case-sensitive: TOLM_MTMS"},
     1},
    {"QuotesStayInTheValue",
     "/opt/qorv/data/tolmconfig.def",
     "TOLM_MTMS=\"X\"\n",
     {"@/opt/qorv/data/tolmconfig.def: read; TOLM_MTMS \"X\"",
      "doubtful in @/opt/qorv/data/tolmconfig.def: \"TOLM_MTMS=\"X\"\": quotation marks are "
      "kept as part of the MTMS"},
     1},
    {"ZeroMessageTimeOutIsTakenButFindsNothing",
     "/opt/qorv/data/tolmconfig.def",
     "CSP_MESSAGE_TIMEOUT=0\n",
     {"@/opt/qorv/data/tolmconfig.def: read; CSP_MESSAGE_TIMEOUT 0 s",
      "doubtful in @/opt/qorv/data/tolmconfig.def: \"CSP_MESSAGE_TIMEOUT=0\": a time-out of 0 s "
      "fails every request at once: no service processor will ever be found"},
     1},
    {"TimeOutWithAUnit",
     "/opt/qorv/data/tolmconfig.def",
     "CSP_MESSAGE_TIMEOUT=30s\n",
     {"ignored in @/opt/qorv/data/tolmconfig.def: \"CSP_MESSAGE_TIMEOUT=30s\": not a whole "
      "number of seconds"},
     1},
    {"GoodSettingsAndAComment",
     "/opt/qorv/data/tolmconfig.def",
     "CSP_MESSAGE_TIMEOUT=30 # seconds\nTOLM_MTMS=7042-CR4*CON\n",
     {"@/opt/qorv/data/tolmconfig.def: read; CSP_MESSAGE_TIMEOUT 30 s, TOLM_MTMS 7042-CR4*CON"},
     0},
    {"BareLineNameIsIgnored",
     "/opt/qorv/data/TolmTTYConfig",
     "ttyD0\n",
     {"ignored in @/opt/qorv/data/TolmTTYConfig: \"ttyD0\": not a full device path: write the "
      "line as the table has it, such as /dev/ttyS0 or /dev/dg/epca/ttyD0"},
     1},
    {"NoCommentsInTheLineFiles",
     "/opt/qorv/data/TolmTTYConfig",
     "/dev/ttyS0 #spare\n",
     {"@/opt/qorv/data/TolmTTYConfig: read; excluded /dev/ttyS0",
      "ignored in @/opt/qorv/data/TolmTTYConfig: \"#spare\": this file has no comments: every "
      "word is taken as a line's path"},
     1},
    {"OnlyTheFirstTarvikWordCounts",
     "/opt/qorv/data/TarvikTTYConfig",
     "/dev/ttyS1 /dev/ttyS0\n",
     {"@/opt/qorv/data/TarvikTTYConfig: read; reserved /dev/ttyS1",
      "ignored in @/opt/qorv/data/TarvikTTYConfig: \"/dev/ttyS0\": only the first word counts"},
     1},
    {"LineNotInTheTable",
     "/opt/qorv/data/TarvikTTYConfig",
     "/dev/ttyS7\n",
     {"ignored in @/opt/qorv/data/TarvikTTYConfig: \"/dev/ttyS7\": no such line in the table "
      "of serial lines"},
     1},
    {"InvalidAllowedAddress",
     "/opt/qorv/data/korvan.allow",
     "10.0.0.5 10.0.0.300\n",
     {"@/opt/qorv/data/korvan.allow: read; allowed 10.0.0.5",
      "ignored in @/opt/qorv/data/korvan.allow: \"10.0.0.300\": not an IPv4 address in dotted "
      "decimal"},
     1},
    {"NetworkFileWithoutThisConsole",
     "/opt/qorv/data/TolmNetConfig",
     "10.9.9.9\n",
     {"doubtful in @/opt/qorv/data/TolmNetConfig: \"10.9.9.9\": no address in the file is this "
      "console's own: this console takes part in no peer network"},
     1},
    {"AHashGluedToAValueStartsAComment",
     "/opt/qorv/data/tolmconfig.def",
     "TOLM_MTMS=7042-CR4*CON CSP_MESSAGE_TIMEOUT=30#short\n",
     {"@/opt/qorv/data/tolmconfig.def: read; TOLM_MTMS 7042-CR4*CON",
      "ignored in @/opt/qorv/data/tolmconfig.def: \"CSP_MESSAGE_TIMEOUT=30#short\": a \"#\" "
      "inside a word starts a comment: this word and the rest of its line are ignored (put a "
      "blank before the \"#\")"},
     1},
    {"LinesFileNamesAdaptersByPathOrPattern",
     "/opt/qorv/data/korvan.lines",
     "/dev/ttyUSB0 # adapter\n/dev/serial/by-id/usb-*\n",
     {"@/opt/qorv/data/korvan.lines: read; lines /dev/ttyUSB0 /dev/serial/by-id/usb-*"},
     0},
    {"LinesFileTakesDevicePathsOnly",
     "/opt/qorv/data/korvan.lines",
     "/etc/passwd\n",
     {"ignored in @/opt/qorv/data/korvan.lines: \"/etc/passwd\": not a device path: write a full "
      "path under /dev/, such as /dev/serial/by-id/usb-* or /dev/ttyUSB0"},
     1},
    {"NetworkFileWithThisConsole",
     "/opt/qorv/data/TolmNetConfig",
     "127.0.0.1 10.9.9.9\n",
     {"@/opt/qorv/data/TolmNetConfig: read; consoles 127.0.0.1 10.9.9.9, this console 127.0.0.1"},
     0},
    // No traffic goes to the consoles of these files: they are higher than this console's
    // address, so it waits for them to connect.
    {"NetworkFileWithTwoConsolesOfTheSameVports",
     "/opt/qorv/data/TolmNetConfig",
     "127.0.0.1 192.0.2.1 192.128.2.1\n",
     {"@/opt/qorv/data/TolmNetConfig: read; consoles 127.0.0.1 192.0.2.1 192.128.2.1, this "
      "console 127.0.0.1",
      "vport collision in @/opt/qorv/data/TolmNetConfig: 192.0.2.1 and 192.128.2.1 both number "
      "their devices from 0x00040200 (a vport keeps only the low 23 bits of an address): the one "
      "whose link comes up first is taken, the other's is refused"},
     1},
    {"NetworkFileWithThisConsolesTwin",
     "/opt/qorv/data/TolmNetConfig",
     "127.0.0.1 127.128.0.1\n",
     {"vport collision in @/opt/qorv/data/TolmNetConfig: 127.128.0.1 numbers its devices from "
      "0x00000200 as this console (127.0.0.1) does (a vport keeps only the low 23 bits of an "
      "address): its link is refused"},
     1},
};

// Runs the check and then a daemon on the same files for each case, and looks for the same
// sentences in both. The comparisons are EXPECTs, so a case that fails does not keep the later
// ones from running.
TEST_F(OperatorStartup, EachConfigurationWordIsReportedByTheCheckAndAtStartUp) {
    for (const ConfigCase& c : CONFIG_CASES) {
        SCOPED_TRACE(c.name);
        // Written anew for every case, because the case before may have replaced and then removed
        // one of them. With an address of this console and a valid MTMS in place, a status of 1
        // comes from the case's own file.
        root.write("/opt/qorv/data/TolmNetConfig", "127.0.0.1\n");
        root.write("/opt/qorv/data/tolmconfig.def", "TOLM_MTMS=7042-CR4*CON\n");
        // Has to come after the two files above: a case for TolmNetConfig or tolmconfig.def would
        // otherwise be overwritten by them.
        root.write(c.file, c.content);

        const ProgramRun check = korvan({"--check-config"});
        EXPECT_EQ(check.status, c.status) << check.out;
        DaemonProcess& started = startAndWaitForStartupLines();
        for (const std::string& line : c.lines) {
            const std::string expected = rooted(line, root.path());
            // The line end is part of what is searched for, so a sentence that goes on with
            // further text does not match.
            EXPECT_NE(check.out.find(expected + "\n"), std::string::npos) << expected << "\n"
                                                                          << check.out;
            EXPECT_NE(started.standardError().find("korvan: " + expected + "\n"), std::string::npos)
                << expected << "\n"
                << started.standardError();
        }
        // The next case starts another daemon on the same ports, so this one must have ended
        // first. 15 is the number of SIGTERM, which the daemon gives as its status when that
        // signal stops it.
        started.signal(SIGTERM);
        EXPECT_EQ(started.waitExit(), 15);
        // A file left behind would count in the later cases too: the "#spare" in TolmTTYConfig
        // would turn the 0 expected of LinesFileNamesAdaptersByPathOrPattern into 1.
        std::filesystem::remove(root.file(c.file));
    }
}

// An absent file is no silent matter: for each one the check and the start-up lines name its full
// path and the rule that holds without it.
TEST_F(OperatorStartup, MissingFilesSayWhatHoldsAndTheTraceNamesThePath) {
    // Present but empty, so it is not reported as missing, yet it sets nothing: the "in effect"
    // line below then shows the two default time-outs and no MTMS.
    root.write("/opt/qorv/data/tolmconfig.def", "");
    std::filesystem::remove(root.file("/opt/qorv/data/TolmNetConfig"));
    // Without the network file the console has no address of its own: the check fails.
    const ProgramRun check = korvan({"--check-config"});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find(path("/opt/qorv/data/TolmNetConfig") +
                             " is missing: write this console's own address into it, and the "
                             "peer consoles' addresses\n"),
              std::string::npos)
        << check.out;
    DaemonProcess& started = startAndWaitForStartupLines();
    const std::string lines[] = {
        path("/opt/qorv/data/korvan.allow") +
            ": missing; only this machine may connect to 8877 and 9734",
        path("/opt/qorv/data/TolmNetConfig") + ": missing; no peer consoles",
        path("/opt/qorv/data/TarvikTTYConfig") + ": missing; no line reserved for Tarvik",
        path("/opt/qorv/data/TolmTTYConfig") + ": missing; no line excluded",
    };
    for (const std::string& line : lines) {
        EXPECT_NE(check.out.find(line + "\n"), std::string::npos) << check.out;
        EXPECT_NE(started.standardError().find("korvan: " + line + "\n"), std::string::npos)
            << started.standardError();
    }
    EXPECT_NE(check.out.find("in effect: CSP_MESSAGE_TIMEOUT 60 s (default), "
                             "HDWR_SURVEILLANCE_TIMEOUT 180 s (default), TOLM_MTMS (none)\n"),
              std::string::npos)
        << check.out;
    // The trace has its own wording for the same missing file. It is waited for, not read once,
    // since the daemon writes it in its own time.
    EXPECT_TRUE(started.waitForTrace("QKRVKVMT: failed to open " +
                                     path("/opt/qorv/data/TolmTTYConfig") + "\n"));
}

// Four figures, each refused for its own reason: a probe count of 600 where 127 is the most, 3601
// where 3600 is, a unit after the number, and 60 where 15 is the most. A bad part refuses the
// whole variable: 1 and 3600 are not what KORVAN_KEEPALIVE=1,3600,600 is refused for, but all
// three defaults apply.
TEST_F(OperatorStartup, RefusedEnvironmentFiguresAreReportedAndTheDefaultsApply) {
    // Both files are in order, so that the status of 1 below can be put down to the environment.
    root.write("/opt/qorv/data/TolmNetConfig", "127.0.0.1\n");
    root.write("/opt/qorv/data/tolmconfig.def", "TOLM_MTMS=7042-CR4*CON\n");
    // A process gets its environment when it is started, so this stands before both the check and
    // the daemon, and stays in scope until the end of the test.
    ScopedEnvironment environment({{"KORVAN_KEEPALIVE", "1,3600,600"},
                                   {"KORVAN_PEER_CONNECT_TIMEOUT", "3601"},
                                   {"KORVAN_LINE_RETRY", "1m"},
                                   {"KORVAN_METRICS_INTERVAL", "60"}});
    const std::string keepalive =
        "KORVAN_KEEPALIVE=1,3600,600 refused (the probe count must be 1 to 127); the defaults "
        "10,5,3 apply";
    const std::string connect =
        "KORVAN_PEER_CONNECT_TIMEOUT=3601 refused (the time-out must be 1 to 3600); the "
        "defaults 10 apply";
    const std::string retry =
        "KORVAN_LINE_RETRY=1m refused (seconds from 1 to 3600 are wanted); the default 60 applies";
    const std::string interval =
        "KORVAN_METRICS_INTERVAL=60 refused (seconds from 1 to 15 are wanted); the default 15 "
        "applies";
    const ProgramRun check = korvan({"--check-config"});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find(keepalive + "\n"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(connect + "\n"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(retry + "\n"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(interval + "\n"), std::string::npos) << check.out;
    // The check also adds the refusals up; the number has to follow the variables set above.
    EXPECT_NE(check.out.find("4 environment figure(s) refused\n"), std::string::npos) << check.out;
    DaemonProcess& started = startAndWaitForStartupLines();
    EXPECT_NE(started.standardError().find("korvan: " + keepalive + "\n"), std::string::npos)
        << started.standardError();
    EXPECT_NE(started.standardError().find("korvan: " + connect + "\n"), std::string::npos);
    EXPECT_NE(started.standardError().find("korvan: " + retry + "\n"), std::string::npos);
    EXPECT_NE(started.standardError().find("korvan: " + interval + "\n"), std::string::npos);
    EXPECT_TRUE(started.waitForTrace("QKRVKVMF: " + keepalive));
    started.signal(SIGTERM);
    EXPECT_EQ(started.waitExit(), 15);
}

// A word may hold any byte but the separators; a value from the environment even line ends and
// tabs, which would make report lines of their own. Each line says what it says on one line.
TEST_F(OperatorStartup, WordsWithControlsAreEchoedEscapedByTheCheckAndAtStartUp) {
    root.write("/opt/qorv/data/TolmNetConfig", "127.0.0.1 10.0.0.\x1b]0;x\x07\xe9\n");
    // The literal is split before "1m" because a hexadecimal escape takes in every hexadecimal
    // digit that follows: unsplit, the 1 would become part of \x9b.
    root.write("/opt/qorv/data/tolmconfig.def",
               "TOLM_MTMS=7042\x1b[2J\xc2\x9b"
               "1m\n");
    // Echoed as it is, the line end in this value would let "korvan: forged" begin a line that
    // looks like one of the daemon's own.
    ScopedEnvironment environment(
        ScopedEnvironment::Variables{{"KORVAN_LINE_RETRY", "1\nkorvan: forged\tx\x1b[2J"}});
    const ProgramRun check = korvan({"--check-config"});
    DaemonProcess& started = startAndWaitForStartupLines();
    for (const std::string& text : {check.out, started.standardError()}) {
        EXPECT_NE(text.find("7042\\x1b[2J\\u009b1m"), std::string::npos) << text;
        EXPECT_NE(text.find("10.0.0.\\x1b]0;x\\x07\\xe9"), std::string::npos) << text;
        EXPECT_NE(text.find("KORVAN_LINE_RETRY=1\\x0akorvan: forged\\x09x\\x1b[2J refused"),
                  std::string::npos)
            << text;
        // Line ends are normal in the report, so the one from the value can only be looked for
        // together with the text after it. The other controls must not appear at all in their raw
        // form.
        EXPECT_EQ(text.find("\nkorvan: forged"), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
        EXPECT_EQ(text.find('\t'), std::string::npos) << text;
    }
}

// Takes the folders away one after the other, then gives a root that does not exist. Each time the
// check must name what is missing and what that means for the daemon.
TEST_F(OperatorStartup, TheCheckNamesTheFoldersTheDaemonNeedsButNeverMakes) {
    std::filesystem::remove_all(root.file("/var/qorv/log"));
    const ProgramRun without_log = korvan({"--check-config"});
    EXPECT_EQ(without_log.status, 1);
    EXPECT_NE(without_log.out.find("missing folder: " + path("/var/qorv/log") +
                                   ": the daemon would run without trace file and status snapshot "
                                   "(korvanctl status would not find it)\n"),
              std::string::npos)
        << without_log.out;

    // The log folder has not been put back, so both are missing now and the status would be 1 in
    // any case; it is the sentence about the data folder that shows this one was noticed.
    std::filesystem::remove_all(root.file("/opt/qorv/data"));
    const ProgramRun without_data = korvan({"--check-config"});
    EXPECT_EQ(without_data.status, 1);
    EXPECT_NE(without_data.out.find("missing folder: " + path("/opt/qorv/data") +
                                    ": no configuration file can be read, the defaults hold\n"),
              std::string::npos)
        << without_data.out;

    const std::string nowhere = path("/no-such-root");
    root.activate();
    // Set before the process is made, which inherits it; the last argument makes setenv replace a
    // value that is already there.
    setenv("KORVAN_ROOT", nowhere.c_str(), 1);
    CtlProcess process({"--check-config"}, KORVAN_BINARY);
    EXPECT_EQ(process.wait(), 1);
    EXPECT_NE(process.out.find("missing: KORVAN_ROOT " + nowhere +
                               " is not a folder: every path below it is missing\n"),
              std::string::npos)
        << process.out;
    // The variable set by hand belongs to the test process and would outlast this test, so the
    // fixture's root is made the active one again.
    root.activate();
}

TEST_F(OperatorStartup, AMissingLogFolderIsToldOnceWithWhatItCosts) {
    std::filesystem::remove_all(root.file("/var/qorv/log"));
    DaemonProcess& started = startDaemon();
    EXPECT_TRUE(waitForStandardError(started,
                                     "korvan: no status snapshot either: " + path("/var/qorv/log") +
                                         " is missing, so korvanctl status will not find "
                                         "this daemon; make the folder and start the "
                                         "daemon again\n"))
        << started.standardError();
    // Taken after the wait, so that it holds everything written up to the sentence waited for.
    const std::string err = started.standardError();
    // The first and the last place of the text are the same only when it does not come twice.
    EXPECT_EQ(err.find("cannot create the trace file"), err.rfind("cannot create the trace file"))
        << err;
    EXPECT_EQ(err.find("no trace file"), std::string::npos) << err;
    started.signal(SIGTERM);
    EXPECT_EQ(started.waitExit(), 15);
}

// No device nodes stand behind the two built-in lines here, so both are listed as absent, with the
// retry period of 2 s.
TEST_F(OperatorStartup, StartUpNamesItsPortsLinesAndTraceFile) {
    DaemonProcess& started = startAndWaitForStartupLines();
    const std::string err = started.standardError();
    EXPECT_NE(err.find("korvan: listening on 8877 (console applications), 9734 (CIM side), 8899 "
                       "(peer consoles)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("korvan: serial lines: 1 /dev/ttyS0 (absent, tried again every 2 s), 2 "
                       "/dev/ttyS1 (absent, tried again every 2 s)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("korvan: trace file " + path("/var/qorv/log/korvan.trace") +
                       " (the previous run's is kept as korvan.trace.old)\n"),
              std::string::npos)
        << err;
}

TEST_F(OperatorStartup, ABusyPortIsNamedWithTheRetryPeriod) {
    // The test itself holds the port, and does so before the daemon is started. The address stays
    // zero, which is INADDR_ANY, so 8877 is taken on every local IPv4 address.
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(8877);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(held, 1), 0);
    DaemonProcess& started = startDaemon();
    // The figures belong together: 29 further tries, 11 s apart, make 319 s, which is 5 min 19 s.
    EXPECT_TRUE(waitForStandardError(
        started,
        "korvan: cannot listen on port 8877: Address already in use; trying again every "
        "11 s, 29 more times (about 5 min 19 s), then exiting with status 255\n"))
        << started.standardError();
    // The daemon is still waiting for its next try; the signal must end that wait, with the status
    // of a normal stop and not the 255 of giving up.
    started.signal(SIGTERM);
    EXPECT_EQ(started.waitExit(), 15);
    // Closed after the daemon has ended, so that it cannot get hold of the port in a late try.
    close(held);
}

// Without the folder there are no adapter lines to number, so /dev/ttyS0 takes index 1 and its
// service processor the vport that ends in 1. The failed opendir() is only traced; errno 2 is
// ENOENT.
TEST_F(OperatorStartup, WithoutTheAdapterDirectoryTheBuiltInLinesAreStillMonitored) {
    std::filesystem::remove(root.file("/dev/dg/epca"));
    // The simulator goes first with its link at /dev/ttyS0, as the start-up line is expected to
    // list that line without "absent".
    sims.push_back(std::make_unique<SimProcess>(
        "csp", root.file("/sim.log"), std::vector<std::string>{"--link", root.file("/dev/ttyS0")}));
    DaemonProcess& started = startAndWaitForStartupLines();
    auto app = application();
    EXPECT_EQ(waitForCsps(*app, 1), words({GLOBAL_PART | 1}));
    EXPECT_NE(started.trace().find("QKRVKVMD: An error occurred in initializePortTable during "
                                   "opendir(), errno = 2"),
              std::string::npos);
    EXPECT_NE(started.standardError().find("korvan: serial lines: 1 /dev/ttyS0, 2 /dev/ttyS1 "
                                           "(absent, tried again every 2 s)\n"),
              std::string::npos)
        << started.standardError();
}

TEST_F(OperatorStartup, HelpVersionAndCheckLeaveARunningDaemonsTraceAlone) {
    DaemonProcess& started = startAndWaitForStartupLines();
    const ProgramRun help = korvan({"--help"});
    EXPECT_EQ(help.status, 0);
    // A search backwards from position 0 can only match at the very start, so nothing may be
    // printed before the usage line.
    EXPECT_EQ(help.out.rfind("Usage: korvan [--make-daemon] [--trace-off]\n", 0), 0u) << help.out;
    const ProgramRun version = korvan({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("korvan ", 0), 0u) << version.out;
    // The check binds nothing (the daemon holds the ports) and starts no trace file.
    const ProgramRun check = korvan({"--check-config"});
    EXPECT_EQ(check.status, 0) << check.out;
    // A daemon that starts keeps the previous trace as korvan.trace.old, so a file of that name
    // would show that one of the three runs had begun a trace of its own.
    EXPECT_FALSE(std::filesystem::exists(root.file("/var/qorv/log/korvan.trace.old")));
    EXPECT_TRUE(started.waitReady());
    EXPECT_TRUE(help.err.empty() && version.err.empty() && check.err.empty());
}

// The detached daemon started with `environment_entry` ("KORVAN_ROOT=..."), found among the
// processes of this machine by its environment; 0 when there is none.
pid_t detachedDaemonWith(const std::string& environment_entry) {
    // Each process has a folder in /proc named by its number; names with any other character are
    // passed over.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end during the walk, or its link may not be readable for this user. With
        // an error code given, read_symlink reports that here and does not throw, and the entry is
        // skipped.
        std::error_code failure;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", failure);
        // The environment alone is not enough: other programs may carry the same variable, so the
        // executable has to be the daemon's too.
        if (failure || exe != std::filesystem::path(KORVAN_BINARY)) continue;
        std::ifstream in(entry.path() / "environ");
        std::stringstream text;
        text << in.rdbuf();
        // The entries in environ each end with a zero byte. One more is put in front so that the
        // first entry also stands between two, and the search below matches whole entries only:
        // KORVAN_ROOT=ab is not found in KORVAN_ROOT=abc.
        const std::string environment = std::string(1, '\0') + text.str();
        if (environment.find(std::string(1, '\0') + environment_entry + '\0') !=
            std::string::npos) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return 0;
}

// Starts the daemon from the root's parent folder with only the last part of the path as
// KORVAN_ROOT. After the change to "/" that name would lead elsewhere, so the settings are found
// only if the root was resolved before.
TEST_F(OperatorStartup, ARelativeRootSurvivesDetaching) {
    const std::filesystem::path absolute = root.path();
    const std::string relative_entry = "KORVAN_ROOT=" + absolute.filename().string();
    const pid_t starter = fork();
    if (starter == 0) {
        if (chdir(absolute.parent_path().c_str()) != 0) _exit(126);
        // putenv keeps the pointer and makes no copy; the string lives in this function, long
        // enough for the exec that follows. Being set before the exec, the entry is in the
        // environment that /proc shows for the daemon.
        putenv(const_cast<char*>(relative_entry.c_str()));
        // Closes all descriptors from 3 up, so that the daemon, which lives on after the starter,
        // does not keep the test's files and sockets open.
        close_range(3, ~0U, 0);
        execl(KORVAN_BINARY, KORVAN_BINARY, "--make-daemon", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit ends the forked copy without running the test
        // program's exit handlers or writing its buffered output a second time.
        _exit(127);
    }
    int status = -1;
    // Only the starter is a child of this process and can be waited for. The detached daemon has
    // to be looked up by its environment, for up to 100 rounds of 50 ms, about 5 s.
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    pid_t detached = 0;
    for (int i = 0; i < 100 && detached == 0; ++i) {
        detached = detachedDaemonWith(relative_entry);
        if (detached == 0) usleep(50000);
    }
    ASSERT_NE(detached, 0) << "no detached daemon";
    // Detached in "/", it still read its settings under the root it was given.
    bool configured = false;
    for (int i = 0; i < 100 && !configured; ++i) {
        configured = root.read("/var/qorv/log/korvan.trace")
                         .find("QKRVKVMF: Setting TOLM_MTMS to 7042-CR4*CON.") != std::string::npos;
        if (!configured) usleep(50000);
    }
    EXPECT_TRUE(configured);
    kill(detached, SIGTERM);
    // Signal 0 is not delivered and only tells whether the process still exists, which stands in
    // for waitpid on a process that is not a child.
    for (int i = 0; i < 100 && kill(detached, 0) == 0; ++i) usleep(50000);
    EXPECT_NE(kill(detached, 0), 0) << "the detached daemon did not stop";
}

}  // namespace
