#include "daemon/ConfigCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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
#include "daemon/UnitUserAccess.h"
#include "serial/CspClient.h"

namespace {

// The words echoed come from files anyone with write access to them chose: each line printed
// is one line, whatever they hold.
void print(std::FILE* out, const std::string& line) {
    std::fprintf(out, "%s\n", TerminalText::escape(line, TerminalText::ONE_LINE).c_str());
}

// A service-processor setting with the daemon's default when the file does not set it.
std::string inEffect(const ConfigNotes& notes, const char* name, const std::string& default_value) {
    // The lookup goes by file and name together, and an empty value counts as not set, so the
    // default is shown for it.
    const std::string value = notes.value(KvMain::TOLM_CONFIG_FILE_NAME, name);
    return std::string(name) + " " + (value.empty() ? default_value : value);
}

bool isFolder(const std::string& path) {
    struct stat found = {};
    // stat follows symbolic links, so a link that leads to a folder passes as one.
    return stat(path.c_str(), &found) == 0 && S_ISDIR(found.st_mode);
}

// The folders the daemon needs but never makes; a line for each one missing.
std::vector<std::string> missingFolders(const char* root) {
    std::vector<std::string> lines;
    if (root != nullptr && *root != '\0' && !isFolder(root)) {
        lines.push_back(std::string("missing: KORVAN_ROOT ") + root +
                        " is not a folder: every path below it is missing");
        // With the root itself missing, the checks below could only repeat the same finding for
        // each folder under it.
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

// The table as start-up would leave it: a line whose node cannot be opened now is absent, which
// is no failure (the built-in lines often are).
std::list<KvMain::SerialPortRecord> asDetectionFindsIt(
    const std::list<KvMain::SerialPortRecord>& table) {
    std::list<KvMain::SerialPortRecord> found = table;
    for (KvMain::SerialPortRecord& record : found) {
        if (record.status != KvMain::START_UP) continue;
        record.absent_reason = KvMain::lineNodeProblem(record.name);
        if (record.absent_reason.empty()) continue;
        record.status = KvMain::IGNORE_PORT;
        record.absent = true;
    }
    return found;
}

// Run as root, the check reads what the service may not: each file read is opened again as
// the unit's user. One line per file that user cannot read; the count of them is returned.
int unitUserFailures(std::FILE* out, const ConfigNotes& notes) {
    if (geteuid() != 0) return 0;
    const std::optional<UnitUserAccess::User> user = UnitUserAccess::find();
    if (!user || user->uid == 0) return 0;
    std::vector<std::string> paths;
    for (const char* file :
         {KvMain::TOLM_CONFIG_FILE_NAME, KvMain::ALLOW_FILE_NAME, KvMain::TOLM_NET_FILE_NAME,
          KvMain::TARVIK_FILE_NAME, KvMain::TOLM_TTY_FILE_NAME, LineSources::LINES_FILE_NAME,
          LineCapture::CAPTURE_FILE_NAME}) {
        if (notes.outcome(file) == WordReader::READ) paths.push_back(RootPath::map(file));
    }
    if (paths.empty()) return 0;
    const std::vector<int> errors = UnitUserAccess::openErrors(*user, paths);
    const std::string who =
        "as user " + user->name + " (uid " + std::to_string(user->uid) + ", the unit's user): ";
    int failures = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (errors[i] == 0) continue;
        ++failures;
        print(out,
              who + paths[i] +
                  (errors[i] < 0 ? std::string(" could not be tried (its ids not taken)")
                                 : " cannot be read: " + std::string(std::strerror(errors[i])) +
                                       "; the service will not see it"));
    }
    if (failures == 0) print(out, who + "every file read here can be read");
    return failures;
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
    const std::list<KvMain::SerialPortRecord> found = asDetectionFindsIt(daemon.getPortList());
    print(out, "serial lines: " + StartupReport::lineTable(daemon.getPortList(), &found));
    for (const std::string& line : notes.noteLines()) print(out, line);
    const std::vector<std::string>& collisions = daemon.getVportCollisions();
    for (const std::string& line : collisions) print(out, line);
    const int unit_user_failures = unitUserFailures(out, notes);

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
    if (notes.unreadable() > 0) {
        print(out, std::to_string(notes.unreadable()) + " file(s) there but not read");
    }
    // Without it the console has no address of its own: its lines' vports have no console
    // part and no peer is ever reached.
    const bool without_network = notes.outcome(KvMain::TOLM_NET_FILE_NAME) == WordReader::MISSING;
    if (without_network && missing.empty()) {
        print(out, RootPath::map(KvMain::TOLM_NET_FILE_NAME) +
                       " is missing: write this console's own address into it, and the peer "
                       "consoles' addresses");
    }
    if (!collisions.empty()) print(out, std::to_string(collisions.size()) + " vport collision(s)");
    if (unit_user_failures > 0) {
        print(out, std::to_string(unit_user_failures) + " file(s) the unit's user cannot read");
    }
    std::fflush(out);
    const bool passed = notes.clean() && refused.empty() && missing.empty() &&
                        notes.unreadable() == 0 && !without_network && unit_user_failures == 0 &&
                        collisions.empty();
    return passed ? 0 : 1;
}
