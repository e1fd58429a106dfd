#include "daemon/ConfigCheck.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/ConnectionLiveness.h"
#include "core/LineRetry.h"
#include "core/RootPath.h"
#include "core/TerminalText.h"
#include "daemon/ConfigNotes.h"
#include "daemon/KvMain.h"
#include "daemon/MetricsInterval.h"
#include "daemon/StartupReport.h"
#include "serial/CspClient.h"

namespace {

// The words echoed come from files anyone with write access to them chose: each line printed
// is one line, whatever they hold.
void print(std::FILE* out, const std::string& line) {
    std::fprintf(out, "%s\n", TerminalText::escape(line, TerminalText::ONE_LINE).c_str());
}

// A service-processor setting with the daemon's default when the file does not set it.
std::string inEffect(const ConfigNotes& notes, const char* name, const std::string& default_value) {
    const std::string value = notes.value(KvMain::TOLM_CONFIG_FILE_NAME, name);
    return std::string(name) + " " + (value.empty() ? default_value : value);
}

bool isFolder(const std::string& path) {
    struct stat found = {};
    return stat(path.c_str(), &found) == 0 && S_ISDIR(found.st_mode);
}

// The folders the daemon needs but never makes; a line for each one missing.
std::vector<std::string> missingFolders(const char* root) {
    std::vector<std::string> lines;
    if (root != nullptr && *root != '\0' && !isFolder(root)) {
        lines.push_back(std::string("missing: KORVAN_ROOT ") + root +
                        " is not a folder: every path below it is missing");
        return lines;
    }
    const std::string data = RootPath::map("/opt/qorv/data");
    if (!isFolder(data)) {
        lines.push_back("missing folder: " + data +
                        ": no configuration file can be read, the defaults hold");
    }
    const std::string log = RootPath::map("/var/qorv/log");
    if (!isFolder(log)) {
        lines.push_back("missing folder: " + log +
                        ": the daemon would run without trace file and status snapshot "
                        "(korvanctl status would not find it)");
    }
    return lines;
}

}  // namespace

int ConfigCheck::run(std::FILE* out) {
    const char* root = std::getenv("KORVAN_ROOT");
    KvMain daemon;
    daemon.readConfigurationOnly();
    const ConfigNotes& notes = daemon.getConfigNotes();

    print(out, std::string("configuration under ") +
                   (root != nullptr && *root != '\0' ? root : "/") +
                   (root != nullptr && *root != '\0' ? " (KORVAN_ROOT)" : ""));
    const std::vector<std::string> missing = missingFolders(root);
    for (const std::string& line : missing) print(out, line);
    for (const std::string& line : notes.fileLines()) print(out, line);
    // Without a setting in the file, the service-processor client keeps its own default.
    const std::string message_default =
        std::to_string(CspClient::MSG_TIME_OUT / 100) + " s (default)";
    const std::string surveillance_default =
        std::to_string(CspClient::CONN_TIME_OUT / 100) + " s (default)";
    print(out, "in effect: " + inEffect(notes, "CSP_MESSAGE_TIMEOUT", message_default) + ", " +
                   inEffect(notes, "HDWR_SURVEILLANCE_TIMEOUT", surveillance_default) + ", " +
                   inEffect(notes, "TOLM_MTMS", "(none)"));
    print(out, "serial lines: " + StartupReport::lineTable(daemon.getPortList()));
    for (const std::string& line : notes.noteLines()) print(out, line);

    std::vector<std::string> refused = ConnectionLiveness::current().refused;
    for (const std::string& line : LineRetry::current().refused) refused.push_back(line);
    for (const std::string& line : MetricsInterval::current().refused) refused.push_back(line);
    for (const std::string& line : refused) print(out, line);

    int ignored = 0;
    int doubtful = 0;
    for (const ConfigNotes::Note& note : notes.notes()) {
        ++(note.kind == ConfigNotes::IGNORED ? ignored : doubtful);
    }
    if (notes.clean()) {
        print(out, "nothing ignored");
    } else {
        print(out, std::to_string(ignored) + " word(s) ignored, " + std::to_string(doubtful) +
                       " doubtful");
    }
    if (!refused.empty()) {
        print(out, std::to_string(refused.size()) + " environment figure(s) refused");
    }
    std::fflush(out);
    return notes.clean() && refused.empty() && missing.empty() ? 0 : 1;
}
