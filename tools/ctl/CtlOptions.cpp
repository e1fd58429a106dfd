/*
 * Turns the argument vector into a filled CtlOptions or an error text. Parser::run goes through
 * the arguments once, applying each option as it meets it and setting the other words aside; only
 * then does command() look up the first word, check that the options suit it and pass the
 * remaining words to the helper for that command. Options may therefore stand before or after the
 * command. A check that fails leaves its message through fail(), and the first failure ends the
 * parse.
 */
#include "ctl/CtlOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "ctl/Ipv4Text.h"
#include "ctl/ProtocolNames.h"

namespace ctl {

namespace {

using Command = CtlOptions::Command;

struct CommandName {
    const char* name;
    Command command;
};

// VERSION has no word here and is reached only through --version. Names are compared whole, so a
// shortened one such as addr is an unknown command.
constexpr CommandName COMMANDS[] = {
    {"help", Command::HELP},
    {"local", Command::LOCAL},
    {"global", Command::GLOBAL},
    {"remote", Command::REMOTE},
    {"addresses", Command::ADDRESSES},
    {"mtms", Command::MTMS},
    {"watch", Command::WATCH},
    {"csp", Command::CSP},
    {"bpa", Command::BPA},
    {"status", Command::STATUS},
};

// Reads a whole number from 0 to limit, decimal or with 0x in hexadecimal: "0x10" gives 16, while
// "010" gives 10, as base 10 is passed explicitly and a leading zero does not mean octal. A first
// character that is a sign is refused because strtoul would accept it and wrap a negative number
// round to a large one. A bare "0x" is too short to count as hexadecimal and fails at the x.
std::optional<unsigned long> parseUnsigned(const std::string& text, unsigned long limit) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = text.c_str() + (hex ? 2 : 0);
    char* end = nullptr;
    // strtoul reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    const unsigned long value = std::strtoul(digits, &end, hex ? 16 : 10);
    // The end pointer catches text without digits and trailing characters, as in "12a". Callers
    // pass the limit of the type they narrow to, which keeps their casts from losing bits.
    if (errno != 0 || end == digits || *end != '\0' || value > limit) return std::nullopt;
    return value;
}

// Seconds, fractions allowed, as milliseconds; at most an hour.
std::optional<int> parseSeconds(const std::string& text) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // NaN would slip through both range comparisons, as each is false for it, so isfinite has to
    // refuse it.
    if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 3600) {
        return std::nullopt;
    }
    // A tiny time such as 0.0001 seconds is 0.1 ms and rounds to 0; it is raised to 1, so an
    // accepted time is never zero. 1.5 gives 1500, and the largest, 3600000, fits an int.
    return std::max(1, static_cast<int>(std::lround(seconds * 1000)));
}

// Serves one parse and writes straight into the caller's options and error. What depends on the
// command is only noted while the options are read and is judged in command().
class Parser {
  public:
    Parser(CtlOptions& options, std::string& error) : options(options), error(error) {}

    bool run(int argc, const char* const* argv) {
        std::vector<std::string> words;
        bool options_done = false;
        for (int i = 1; i < argc; ++i) {
            std::string word = argv[i];
            // A lone "-" is too short for an option and counts as a word, as does everything after
            // "--".
            if (options_done || word.size() < 2 || word[0] != '-') {
                words.push_back(word);
                continue;
            }
            if (word == "--") {
                options_done = true;
                continue;
            }
            std::string value;
            bool has_value = false;
            const size_t equals = word.find('=');
            // Splits at the first equals sign: "--port=8877" becomes the name --port and the value
            // 8877. Short options are not split, so "-h=x" ends as an unknown option.
            if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
                value = word.substr(equals + 1);
                word = word.substr(0, equals);
                has_value = true;
            }
            // The next argument is taken as the value whatever it looks like, even with a leading
            // dash, and the loop index moves past it.
            if (needsValue(word) && !has_value) {
                if (i + 1 >= argc) return fail(word + " needs a value");
                value = argv[++i];
                has_value = true;
            }
            if (!option(word, value, has_value)) return false;
        }
        return words.empty() ? fail("no command given") : command(words);
    }

  private:
    // Must agree with option(): a name added here without a branch there falls into its last else
    // and is read as an application address, while a valued option missing here is reported as
    // unknown.
    static bool needsValue(const std::string& name) {
        return name == "--host" || name == "--port" || name == "--timeout" || name == "--cage" ||
               name == "--count" || name == "--for" || name == "--app-address";
    }

    // Returns false so that a caller can store the message and fail in one expression, as in
    // args.empty() || fail(...).
    bool fail(const std::string& text) {
        error = text;
        return false;
    }

    bool option(const std::string& name, const std::string& value, bool has_value) {
        if (name == "--help" || name == "-h") {
            help_asked = true;
        } else if (name == "--version") {
            version_asked = true;
        } else if (name == "--json") {
            options.json = true;
        } else if (name == "--wide") {
            options.wide = true;
        } else if (name == "--no-data") {
            no_data = true;
        } else if (!needsValue(name)) {
            return fail("unknown option " + name);
        } else if (!has_value || value.empty()) {
            // This also covers "--port=", where a value was given but is empty.
            return fail(name + " needs a value");
        } else if (name == "--host") {
            options.host = value;
            address_given = true;
        } else if (name == "--port") {
            auto port = parseUnsigned(value, 65535);
            if (!port || *port == 0) return fail("--port wants a number from 1 to 65535");
            options.port = static_cast<uint16_t>(*port);
            address_given = true;
        } else if (name == "--timeout") {
            options.timeout_ms = parseSeconds(value);
            if (!options.timeout_ms) return fail("--timeout wants seconds, above 0, at most 3600");
        } else if (name == "--cage") {
            auto cage = parseUnsigned(value, 255);
            if (!cage) return fail("--cage wants a number from 0 to 255");
            cage_given = true;
            options.cage = static_cast<uint8_t>(*cage);
        } else if (name == "--count") {
            // The limit of 1000000000 fits a long even where that has only 32 bits.
            auto count = parseUnsigned(value, 1000000000);
            if (!count || *count == 0) return fail("--count wants a number above 0");
            options.count = static_cast<long>(*count);
        } else if (name == "--for") {
            options.for_ms = parseSeconds(value);
            if (!options.for_ms) return fail("--for wants seconds, above 0, at most 3600");
        } else {
            // Only --app-address is left at this point, since unknown names and the other valued
            // options were handled above.
            options.app_address = Ipv4Text::parse(value);
            if (!options.app_address) return fail("--app-address wants an IPv4 address");
        }
        return true;
    }

    // Needs at least one word, which run() makes sure of.
    bool command(const std::vector<std::string>& words) {
        const CommandName* found = nullptr;
        for (const CommandName& entry : COMMANDS) {
            if (words[0] == entry.name) found = &entry;
        }
        if (found == nullptr) return fail("unknown command '" + words[0] + "'");
        // The word must name a known command even when help or version was asked for, and help
        // wins over version. Either one replaces the command, so "csp --help" passes without a
        // vport or packet.
        options.command = help_asked      ? Command::HELP
                          : version_asked ? Command::VERSION
                                          : found->command;
        const std::vector<std::string> args(words.begin() + 1, words.end());
        if ((cage_given || no_data) && options.command != Command::BPA) {
            return fail("--cage and --no-data belong to the bpa command");
        }
        const bool watch_option = options.count || options.for_ms || options.app_address;
        if (watch_option && options.command != Command::WATCH) {
            return fail("--count, --for and --app-address belong to the watch command");
        }
        if (options.wide && options.command != Command::STATUS) {
            return fail("--wide belongs to the status command");
        }
        // Past the check above no_data can be set only for bpa, so every other command gets true.
        options.with_data = !no_data;
        switch (options.command) {
            case Command::HELP:
            case Command::VERSION:
                return true;
            case Command::LOCAL:
            case Command::GLOBAL:
                return lists(args, 0);
            case Command::REMOTE:
                if (args.empty()) return fail("remote needs the address of a console");
                return address(args[0]) && lists(args, 1);
            case Command::ADDRESSES:
                return args.empty() || fail("addresses takes no argument");
            case Command::STATUS:
                if (address_given) {
                    return fail(
                        "status reads the snapshot of the daemon on this machine only; --host "
                        "and --port do not apply (run korvanctl status on that machine)");
                }
                return args.empty() || fail("status takes no argument");
            case Command::MTMS:
                if (args.size() > 1) return fail("mtms takes at most one address");
                return args.empty() || address(args[0]);
            case Command::WATCH:
                return watch(args);
            case Command::CSP:
            case Command::BPA:
                return passThrough(args);
        }
        return true;
    }

    // Reads the optional list word at index first, which is 0 for local and global and 1 for
    // remote, after its address. For "remote ADDRESS csps" args has two entries and args[1] is the
    // list; a third entry is too many. Without the word options.lists keeps its default. The
    // caller must have checked that args holds at least first entries, or args[first] would read
    // past the end.
    bool lists(const std::vector<std::string>& args, size_t first) {
        if (args.size() > first + 1) return fail("too many arguments");
        if (args.size() == first) return true;
        if (args[first] == "csps") {
            options.lists = CtlOptions::Lists::CSPS;
        } else if (args[first] == "bpas") {
            options.lists = CtlOptions::Lists::BPAS;
        } else {
            return fail("'" + args[first] + "' is neither csps nor bpas");
        }
        return true;
    }

    bool address(const std::string& text) {
        options.console = Ipv4Text::parse(text);
        return options.console.has_value() || fail("'" + text + "' is not an IPv4 address");
    }

    bool watch(const std::vector<std::string>& args) {
        if (args.size() > 1) return fail("watch takes one class list (names joined by commas)");
        // The default goes through the same parser as a typed list, so it has to stay a valid
        // class list.
        const std::string classes = args.empty() ? CtlOptions::DEFAULT_CLASSES : args[0];
        auto mask = ProtocolNames::parseClasses(classes);
        if (!mask) {
            return fail("'" + classes + "' is not a class list; classes are " +
                        ProtocolNames::classList() + ", or a number");
        }
        options.mask = *mask;
        return true;
    }

    bool passThrough(const std::vector<std::string>& args) {
        if (args.size() < 2)
            return fail("a pass-through needs a vport and the packet in hexadecimal");
        auto vport = parseUnsigned(args[0], 0xFFFFFFFFul);
        if (!vport)
            return fail("'" + args[0] + "' is not a vport (decimal, or 0x and hexadecimal)");
        options.vport = static_cast<uint32_t>(*vport);
        std::string hex;
        // Joins the remaining arguments with single blanks, so a packet may be quoted as one
        // argument or typed as several: "80 00" and "01" become "80 00 01".
        for (size_t i = 1; i < args.size(); ++i) hex += (i > 1 ? " " : "") + args[i];
        auto packet = HexText::parse(hex);
        if (!packet) return fail("'" + hex + "' is not a packet in hexadecimal");
        // The message spells the limit out, so it has to change together with MAX_PACKET.
        if (packet->size() > CtlOptions::MAX_PACKET)
            return fail("a packet holds at most 2000 bytes");
        options.packet = std::move(*packet);
        return true;
    }

    CtlOptions& options;
    std::string& error;
    bool help_asked = false;
    bool version_asked = false;
    // Kept apart from the value because "--cage 0" equals the default, yet must still be refused
    // for commands other than bpa.
    bool cage_given = false;
    bool address_given = false;
    bool no_data = false;
};

}  // namespace

bool CtlOptions::parse(int argc, const char* const* argv, CtlOptions& options, std::string& error) {
    // Starts from the defaults, so nothing survives from an earlier parse into the same object.
    // After a failure the options may be partly filled and should not be used.
    options = CtlOptions();
    // A lone --help or --version brings no command word, and Parser::run fails without one, so
    // both are settled before it.
    const bool help_only =
        argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
    if (help_only) return true;
    if (argc == 2 && std::string(argv[1]) == "--version") {
        options.command = Command::VERSION;
        return true;
    }
    return Parser(options, error).run(argc, argv);
}

// A time given with --timeout wins for every command. Otherwise csp and bpa wait longer than the
// queries, because the daemon itself waits for the device before it answers.
int CtlOptions::timeoutMs() const {
    if (timeout_ms) return *timeout_ms;
    return command == Command::CSP || command == Command::BPA ? PASS_THROUGH_TIMEOUT_MS
                                                              : QUERY_TIMEOUT_MS;
}

// The text is a fixed literal, so the caller must not free it. It repeats the command names,
// option names, defaults and limits by hand; a change to COMMANDS, to option() or to a default has
// to be made here too.
const char* CtlOptions::usage() {
    return R"(Usage: korvanctl [OPTIONS] COMMAND [ARGUMENTS]

Asks the korvan daemon over its console port (TCP 8877) and prints the answer.

Commands:
  local [csps|bpas]            vports of the devices cabled to this console
  global [csps|bpas]           vports of the devices of every console this one knows
  remote ADDRESS [csps|bpas]   vports of the devices of the console at ADDRESS
  addresses                    this console's address and its peer consoles' addresses
  mtms [ADDRESS]               the MTMS of the console at ADDRESS (default: this console)
  watch [CLASSES]              register for the classes (default server,adapter,bpa,switch)
                               and print every asynchronous message as it arrives, until
                               interrupted; CLASSES are names joined by commas (switch,
                               adapter, bpa, csp, server, zor-master, zor-listen, el-master,
                               el-listen, zor-list, el-list, all) or a number
  csp VPORT HEX...             pass a packet through to the service processor at VPORT
  bpa VPORT HEX...             pass a packet through to the power controller at VPORT
  status                       the status snapshot of the daemon on this machine (its serial
                               lines, peer consoles, connections and counters), read from
                               /var/qorv/log/korvan.status.json (under KORVAN_ROOT when set);
                               the daemon is not asked
  help                         this text

Options:
  --host ADDRESS     the daemon's address (default 127.0.0.1)
  --port N           the daemon's console port (default 8877)
  --timeout SECONDS  how long to wait for an answer (default 5; 65 for csp and bpa,
                     beyond the daemon's own device time-out); fractions allowed
  --json             print JSON (one object; for watch one object a line)
  --wide             status: every table row on one line, however wide (by default the
                     tables fit 80 columns, wide rows running over continuation lines)
  --cage N           bpa: the cage number of the request (default 0)
  --no-data          bpa: send a request without data answer (BPA_NO_DATA_REQUEST)
  --count N          watch: stop after N messages, the confirmation of the registration
                     not counted (and never before it)
  --for SECONDS      watch: stop after this time
  --app-address A    watch: the application address to register with (default: this
                     machine's address on the connection)
  -h, --help         this text
  --version          korvanctl's version (the daemon's: korvan --version)

VPORT is decimal or 0x and hexadecimal; HEX is the packet as pairs of hexadecimal digits,
blanks allowed ("80 00 00 00 00 01 01 02").

Exit status:
  0  success
  1  the daemon answered with an error (the error is printed by name, as KV_BAD_VPORT (1003))
  2  wrong command line
  3  no answer in time, or the daemon closed the connection
  4  cannot connect to the daemon; for status: no snapshot it may read, or its daemon no
     longer runs
)";
}

}  // namespace ctl
