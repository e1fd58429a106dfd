#include "sim/SimOptions.h"

#include "sim/BpaDevice.h"
#include "sim/CspDevice.h"
#include "sim/Words.h"

namespace {

constexpr const char* USAGE =
    "usage: korvan-sim csp|bpa [options]\n"
    "Simulates a service processor (csp, SLIP framing) or a power controller (bpa, SOSI\n"
    "framing) on pseudo-terminals, printing each line's path on standard output, one a line.\n"
    "\n"
    "options:\n"
    "  --tty PATH        use this terminal as a line instead of a new pseudo-terminal\n"
    "                    (repeatable, one line each)\n"
    "  --count N         open N pseudo-terminals, all the same device (default 1)\n"
    "  --link PATH       make PATH a symbolic link to the line, removed on exit\n"
    "                    (repeatable, in line order)\n"
    "  --name NAME       csp: the CEC's name (default SIMCEC)\n"
    "  --mtms MTMS       csp: the CEC's type-model*serial (default 1234-567*89ABCDE)\n"
    "  --answer MODE     answer to pass-through requests: ok, echo, none or a packet in\n"
    "                    hexadecimal; bpa also ack (default ok)\n"
    "  --delay-ms N      send answers to pass-through requests N ms late\n"
    "  --boot-ms N       bpa: refuse everything with the boot-state NACK for N ms\n"
    "  --nack N          bpa: refuse the next N pass-through requests with NACK 52 (busy)\n"
    "  --silent          start silent (answer nothing)\n"
    "  --loop            start looping every byte back\n"
    "  --log FILE        append the log to FILE instead of standard error\n"
    "  --replay FILE     play back the device side of a line of the daemon's capture FILE\n"
    "                    (pcapng): the recorded answers to the daemon's requests and the\n"
    "                    recorded events and console output at their times\n"
    "  --line N|PATH     with --replay: the captured line by index or path (needed when\n"
    "                    the capture holds several lines of the kind)\n"
    "  --exit-on-eof     quit at the end of standard input\n"
    "  --help            print this text\n"
    "\n"
    "commands on standard input, one a line, for every line or, after @K, for line K:\n"
    "  event HEX                      send an event (csp: notification with type and data;\n"
    "                                 bpa: power event data)\n"
    "  console LPAR SESSION TEXT      csp: partition console output (\\n \\r \\t \\\\ \\xHH)\n"
    "  answer MODE                    change the answer to pass-through requests\n"
    "  delay MS                       change the delay of those answers\n"
    "  nack N [CODE]                  bpa: refuse the next N pass-through requests (51..58)\n"
    "  boot MS                        bpa: boot (refuse everything) for MS ms from now\n"
    "  silent on|off                  stop or resume answering\n"
    "  loop on|off                    loop every byte back, or stop doing so\n"
    "  send HEX                       send one packet, framed\n"
    "  raw HEX                        write bytes to the line as they are\n"
    "  quit                           exit (so do SIGTERM and SIGINT)\n";

}  // namespace

const char* SimOptions::usage() {
    return USAGE;
}

bool SimOptions::parse(int argc, const char* const* argv, SimOptions& options, std::string& error) {
    options = SimOptions{};
    bool kind_given = false;
    bool count_given = false;
    std::string answer_text;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return true;
        }
        if (arg == "csp" || arg == "bpa") {
            if (kind_given) {
                error = "the device kind is given twice";
                return false;
            }
            options.kind = arg == "csp" ? Kind::CSP : Kind::BPA;
            kind_given = true;
            continue;
        }
        if (arg == "--silent") {
            options.silent = true;
            continue;
        }
        if (arg == "--loop") {
            options.loop = true;
            continue;
        }
        if (arg == "--exit-on-eof") {
            options.exit_on_eof = true;
            continue;
        }
        if (i + 1 >= argc) {
            error = arg.rfind("--", 0) == 0 ? arg + " wants a value" : "unknown argument " + arg;
            return false;
        }
        std::string value = argv[++i];
        std::optional<std::int64_t> number;
        if (arg == "--tty") {
            options.ttys.push_back(value);
        } else if (arg == "--link") {
            options.links.push_back(value);
        } else if (arg == "--name") {
            options.device.name = value;
        } else if (arg == "--mtms") {
            options.device.mtms = value;
        } else if (arg == "--answer") {
            answer_text = value;
        } else if (arg == "--log") {
            options.log_path = value;
        } else if (arg == "--replay") {
            options.replay_path = value;
        } else if (arg == "--line") {
            options.replay_line = value;
        } else if (arg == "--count" && (number = Words::number(value, 1, MAX_LINES))) {
            options.count = static_cast<int>(*number);
            count_given = true;
        } else if (arg == "--delay-ms" && (number = Words::number(value, 0, 3600000))) {
            options.device.delay_ms = *number;
        } else if (arg == "--boot-ms" && (number = Words::number(value, 0, 3600000))) {
            options.device.boot_ms = *number;
        } else if (arg == "--nack" && (number = Words::number(value, 0, 1000000))) {
            options.device.nack_count = static_cast<int>(*number);
        } else if (arg == "--count") {
            error = "--count wants a number of lines from 1 to " + std::to_string(MAX_LINES) +
                    ", not " + value;
            return false;
        } else if (arg == "--delay-ms" || arg == "--boot-ms") {
            error = arg + " wants milliseconds from 0 to 3600000, not " + value;
            return false;
        } else if (arg == "--nack") {
            error = "--nack wants a number from 0 to 1000000, not " + value;
            return false;
        } else {
            error = "unknown argument " + arg;
            return false;
        }
    }
    if (!kind_given) {
        error = "say csp or bpa";
        return false;
    }
    bool bpa = options.kind == Kind::BPA;
    if (!answer_text.empty() &&
        !Answer::parse(answer_text, bpa,
                       bpa ? BpaDevice::BPA_SEQUENCE_NO + 1 : CspDevice::CSP_SEQ_NUM + 1,
                       options.device.answer, error)) {
        return false;
    }
    if (!options.ttys.empty()) {
        if (count_given) {
            error = "--count and --tty exclude each other";
            return false;
        }
        options.count = static_cast<int>(options.ttys.size());
    }
    if (options.count > MAX_LINES) {
        error = "at most " + std::to_string(MAX_LINES) + " lines";
        return false;
    }
    if (options.links.size() > static_cast<std::size_t>(options.count)) {
        error = "more links than lines";
        return false;
    }
    if (!options.replay_line.empty() && options.replay_path.empty()) {
        error = "--line is for --replay";
        return false;
    }
    if (!options.replay_path.empty() &&
        (options.count != 1 || !answer_text.empty() || options.device.delay_ms > 0 ||
         options.device.boot_ms > 0 || options.device.nack_count > 0 ||
         options.device.name != DeviceSettings{}.name ||
         options.device.mtms != DeviceSettings{}.mtms)) {
        error =
            "--replay plays one line as it was recorded: no --count, --tty beyond one, "
            "--answer, --delay-ms, --boot-ms, --nack, --name or --mtms";
        return false;
    }
    if (!bpa && (options.device.boot_ms > 0 || options.device.nack_count > 0)) {
        error = "--boot-ms and --nack are for bpa";
        return false;
    }
    return true;
}
