// The configuration files: two read at start-up, three watched and re-read when they change.

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/KvException.h"
#include "core/LineDevice.h"
#include "core/RootPath.h"
#include "core/TraceLog.h"
#include "core/WordReader.h"
#include "daemon/ConfigFile.h"
#include "daemon/KvMain.h"
#include "daemon/SettingsWord.h"
#include "global/VportCollisions.h"
#include "serial/CspClient.h"
#include "serial/DeviceClient.h"

// Turns the words of the configuration files into time-outs, allowed addresses, peers, and
// reserved, excluded or captured lines. checkConfigFiles stats the watched files in a fixed order;
// a parser copies the stat it acts on into its "last" twin before reading, so one change leads to
// one reading. The two line files act on port_list: a line taken away loses its client through
// deletePortClient, a line given back goes through createNewCspClient. The network file replaces
// the peers and, through localAddressUpdate, the global part of each vport. Removal of the Tarvik,
// network and tty files is handled in checkConfigFiles, not in their parsers.
void KvMain::applyConfigWord(const std::string& word) {
    const SettingsWord setting(word);
    // A word without an equals sign has no property or value to trace, so it is noted and left
    // before the trace line below.
    if (!setting.hasEquals()) {
        config_notes.ignored(TOLM_CONFIG_FILE_NAME, word, setting.ignored_reason);
        return;
    }
    xtr_trace("QKRVKVMD: token = %s, property = %s, value = %s", word.c_str(),
              setting.property.c_str(), setting.value.c_str());
    if (!setting.taken()) {
        config_notes.ignored(TOLM_CONFIG_FILE_NAME, word, setting.ignored_reason);
        return;
    }
    // A doubtful value is still applied; the note just tells the reader of the file about it. A
    // refused one has left above.
    if (!setting.doubt.empty()) config_notes.doubtful(TOLM_CONFIG_FILE_NAME, word, setting.doubt);
    const long seconds = setting.seconds;
    if (setting.which == SettingsWord::CSP_MESSAGE_TIMEOUT) {
        // The client counts in hundredths of a second: 30 in the file becomes 3000.
        CspClient::setMsgTimeOut(static_cast<unsigned int>(seconds * 100));
        xtr_trace("QKRVKVMF: Setting CSP_MESSAGE_TIMEOUT to %d seconds.",
                  static_cast<int>(seconds));
        config_notes.setting(TOLM_CONFIG_FILE_NAME, setting.property,
                             std::to_string(seconds) + " s");
    } else if (setting.which == SettingsWord::HDWR_SURVEILLANCE_TIMEOUT) {
        const unsigned int hundredths = static_cast<unsigned int>(seconds * 100);
        CspClient::setConnTimeOut(hundredths);
        // Polling gets a third of the connection time-out, so that about three polls fit in before
        // the connection counts as lost. The division drops the remainder: 10 seconds give 1000
        // and 333 hundredths.
        CspClient::setPollTimeOut(hundredths / 3);
        xtr_trace("QKRVKVMF: Setting HDWR_SURVEILLANCE_TIMEOUT to %d seconds.",
                  static_cast<int>(seconds));
        config_notes.setting(TOLM_CONFIG_FILE_NAME, setting.property,
                             std::to_string(seconds) + " s");
    } else if (setting.which == SettingsWord::TOLM_MTMS) {
        // The value has two holders, the serial clients and the global configuration; both are set
        // here so that they agree.
        CspClient::setTolmMtms(setting.value);
        global_config.setLocalTolmMtms(setting.value);
        xtr_trace("QKRVKVMF: Setting TOLM_MTMS to %s.", setting.value.c_str());
        config_notes.setting(TOLM_CONFIG_FILE_NAME, setting.property, setting.value);
    } else if (setting.which == SettingsWord::TOLM_APP_TIMEOUT) {
        // The property is accepted, so an existing file that has it draws no complaint, but no
        // time-out is changed.
        config_notes.setting(TOLM_CONFIG_FILE_NAME, setting.property, "(no effect)");
    }
}

// Words are applied one by one in file order, so a property given twice is set twice and the later
// word is applied last. A file that cannot be read leaves the settings as they were.
void KvMain::parseTolmConfigFile() {
    xtr_trace("QKRVKVMT: -> parseTolmConfigFile() ");
    const WordReader::Reading file =
        ConfigFile::read(config_notes, TOLM_CONFIG_FILE_NAME, WordReader::HASH_COMMENTS);
    if (!file.read()) {
        xtr_trace("QKRVKVMT: <~ parseTolmConfigFile() ");
        return;
    }
    for (const std::string& word : file.words) applyConfigWord(word);
    xtr_trace("QKRVKVMT: <- parseTolmConfigFile() ");
}

// inet_pton gives 1 for a dotted IPv4 address, 0 for text that is not one and -1 for a failure of
// the call itself. A bad word is passed over and the words after it still count.
void KvMain::applyAllowWord(const std::string& word) {
    in_addr address = {};
    const int rc = inet_pton(AF_INET, word.c_str(), &address);
    if (rc == 1) {
        allow_list.push_back(ntohl(address.s_addr));
        xtr_trace("QKRVKVMF: Adding %s to the list of allowed addresses.", word.c_str());
        config_notes.listItem(ALLOW_FILE_NAME, "allowed", word);
    } else if (rc == 0) {
        xtr_trace("QKRVKVMF: %s is not a valid ip_address", word.c_str());
        config_notes.ignored(ALLOW_FILE_NAME, word, NOT_AN_ADDRESS);
    } else {
        xtr_trace("QKRVKVMF: Failed during inet_pton for %s, errno = %d", word.c_str(), errno);
    }
}

// Adds to allow_list without clearing it first, so a second call would append the same addresses
// again.
void KvMain::parseAllowList() {
    xtr_trace("QKRVKVMT: -> parseAllowList() ");
    const WordReader::Reading file =
        ConfigFile::read(config_notes, ALLOW_FILE_NAME, WordReader::HASH_COMMENTS);
    if (!file.read()) {
        xtr_trace("QKRVKVMT: <~ parseAllowList() ");
        return;
    }
    for (const std::string& word : file.words) applyAllowWord(word);
    xtr_trace("QKRVKVMT: <- parseAllowList() ");
}

// Rebuilds the peer list from the file: the words become records, peers no longer named are
// dropped, this console's own record is marked, and then the new ones are added.
void KvMain::parseTolmNetConfig() {
    // Copied before the read, so that a file that cannot be read is not tried again at each pass
    // but waits for its next change.
    tolm_net_last_stat = tolm_net_stat;
    const WordReader::Reading file =
        ConfigFile::read(config_notes, TOLM_NET_FILE_NAME, WordReader::HASH_COMMENTS);
    // Leaves before anything is cleared: the peers and collisions of the last good reading stay in
    // force.
    if (!file.read()) return;
    vport_collisions.clear();
    parse_state = TOLM_IP_PENDING;
    config_peer_list.clear();
    for (const std::string& word : file.words) {
        if (parse_state != TOLM_IP_PENDING) continue;
        in_addr address = {};
        const int rc = inet_pton(AF_INET, word.c_str(), &address);
        if (rc == 0) {
            xtr_trace("QKRVKVMF: %s is not a valid peer ip_address", word.c_str());
            config_notes.ignored(TOLM_NET_FILE_NAME, word, NOT_AN_ADDRESS);
            continue;
        }
        if (rc < 0) {
            xtr_trace("QKRVKVMF: Failed during inet_pton for %s, errno = %d", word.c_str(), errno);
            continue;
        }
        GlobalConfig::GlobalPeerRecord record;
        record.status = GlobalConfig::WAITING_FOR_CONNECT;
        // Host byte order, the same as getLocalAddress uses for the interface addresses it
        // compares with this field.
        record.ip_address = ntohl(address.s_addr);
        record.string_address = word;
        config_peer_list.push_back(record);
        config_notes.listItem(TOLM_NET_FILE_NAME, "consoles", word);
        // Tells checkConfigFiles that there are peers to drop if the file is removed later.
        net_config_status = true;
    }
    // Found before the list can be emptied for want of this console's address: the file is
    // wrong on whichever console reads it.
    const GlobalConfig::GlobalList_t configured = config_peer_list;
    // The order matters. getLocalAddress marks this console's record as LOCAL_PEER in
    // config_peer_list, or empties the list when no address matches, and addNewPeers must see that
    // result. If the interfaces cannot be listed, the list goes on unmarked.
    global_config.removeDefunctPeers(config_peer_list);
    getLocalAddress();
    global_config.addNewPeers(config_peer_list);
    // Comes after getLocalAddress because the text of a collision depends on the local address,
    // and takes the copy because the list itself may be empty by now.
    noteVportCollisions(configured);
}

// Appends one line of text for each colliding pair; the caller has cleared vport_collisions
// before, so the lines of an earlier reading do not pile up.
void KvMain::noteVportCollisions(const GlobalConfig::GlobalList_t& consoles) {
    // The local peer is asked for only when a local address is set; otherwise the description is
    // made with an empty address.
    const std::string local_address =
        global_config.getLocalAddress() == GlobalConfig::NO_LOCAL_ADDRESS
            ? ""
            : global_config.getLocalPeer().string_address;
    for (const VportCollisions::Pair& pair : VportCollisions::among(consoles)) {
        const std::string line =
            VportCollisions::describe(pair, RootPath::map(TOLM_NET_FILE_NAME), local_address);
        xtr_trace("QKRVKVMF: %s", line.c_str());
        vport_collisions.push_back(line);
    }
}

namespace {

// On success the kernel has overwritten request.ifc_len with the length of the list, so a caller
// must set it again before reusing the request. buffer_len serves the trace alone.
bool requestInterfaceList(int fd, ifconf& request, int buffer_len) {
    if (ioctl(fd, SIOCGIFCONF, &request) == 0) return true;
    if (errno == EINVAL) {
        xtr_trace("QKRVKVMD: ioctl failed addr_buffer_len = %d, ifc_len = %d", buffer_len,
                  request.ifc_len);
    } else {
        xtr_trace("QKRVKVMD: ioctl failed with errno = %d", errno);
    }
    return false;
}

}  // namespace

// Entries are walked in the platform's own size: a fixed 32-byte stride would misread the
// list on a 64-bit system and never find the console's own address.
//
// Asked without a buffer, the kernel tells how long its whole list is, however many addresses
// the console has. The buffer is kept at least one entry longer than that: a list that leaves
// a whole entry free was not cut short. One that grew between the two requests is asked for
// again.
bool KvMain::readInterfaceList(int fd, int& returned_length) {
    constexpr int ENTRY_SIZE = static_cast<int>(sizeof(struct ifreq));
    if (!addr_buffer) {
        // Four bytes are less than one entry, so the first successful length request replaces this
        // buffer with one of the right size. The buffer is a member and is kept, at its largest
        // size, for later calls.
        addr_buffer_len = 4;
        addr_buffer = std::make_unique<char[]>(addr_buffer_len);
    }
    int last_length = -1;
    // A failed request uses up an attempt like a list that grew, so an error that persists ends
    // the loop after ten rounds.
    for (int attempt = 0; attempt < 10; ++attempt) {
        ifconf request = {};
        if (!requestInterfaceList(fd, request, addr_buffer_len)) continue;
        // With entries of 40 bytes and two addresses the kernel reports 80, and the buffer becomes
        // 120. The filled list is again 80 long, 80 + 40 fits in 120, and it is accepted. Had a
        // third address appeared in between, 120 + 40 would not fit and the next round would
        // enlarge the buffer to 160.
        if (request.ifc_len + ENTRY_SIZE > addr_buffer_len) {
            addr_buffer_len = request.ifc_len + ENTRY_SIZE;
            addr_buffer = std::make_unique<char[]>(addr_buffer_len);
        }
        // The length request left the needed length here. It must be the full capacity again:
        // offered just 80 bytes, the kernel would cut a grown list to 80 and the check below would
        // take it for complete.
        request.ifc_len = addr_buffer_len;
        request.ifc_buf = addr_buffer.get();
        if (!requestInterfaceList(fd, request, addr_buffer_len)) continue;
        last_length = request.ifc_len;
        if (request.ifc_len + ENTRY_SIZE <= addr_buffer_len) {
            returned_length = request.ifc_len;
            return true;
        }
    }
    xtr_trace("QKRVKVMD: ioctl failed, loop failed addr_buffer_len = %d, ifc_len = %d",
              addr_buffer_len, last_length);
    return false;
}

// Looks for the first interface address that the file names and makes it this console's own. When
// the interfaces cannot be listed, peers and local address stay as they are; when they are listed
// and none matches, both are emptied.
void KvMain::getLocalAddress() {
    int returned_length = 0;
    // --check-config reads the network file without listening: a socket that binds nothing
    // answers the interface request then.
    const int spare = kv_socket.getFd() == -1 ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    const bool listed = readInterfaceList(spare >= 0 ? spare : kv_socket.getFd(), returned_length);
    // Closed before the result is looked at, so the spare socket does not leak on the early
    // return.
    if (spare >= 0) close(spare);
    if (!listed) return;
    const int entries = returned_length / static_cast<int>(sizeof(struct ifreq));
    const auto* interfaces = reinterpret_cast<const struct ifreq*>(addr_buffer.get());
    for (int i = 0; i < entries; ++i) {
        const sockaddr& address = interfaces[i].ifr_addr;
        // An entry of another family does not hold a sockaddr_in, so it must be passed over before
        // the cast below.
        if (address.sa_family != AF_INET) continue;
        const unsigned int ip_address =
            ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
        for (GlobalConfig::GlobalPeerRecord& record : config_peer_list) {
            if (record.ip_address != ip_address) continue;
            xtr_trace("QKRVKVMF: Local korvan peer identified: %s", record.string_address.c_str());
            // Changes the record in config_peer_list itself, which parseTolmNetConfig then hands
            // to addNewPeers.
            record.status = GlobalConfig::LOCAL_PEER;
            config_notes.setting(TOLM_NET_FILE_NAME, "this console", record.string_address);
            localAddressUpdate(record.ip_address, record.string_address);
            return;
        }
    }
    // Asked before the list is cleared: a file without a single valid address is not reported as
    // lacking this console's own.
    if (!config_peer_list.empty()) {
        config_notes.doubtful(TOLM_NET_FILE_NAME, config_peer_list.front().string_address,
                              "no address in the file is this console's own: this console "
                              "takes part in no peer network");
    }
    config_peer_list.clear();
    // parseTolmNetConfig has made this call with the addresses of the file; it is repeated with an
    // empty list because a console that is not in the file has no peers.
    global_config.removeDefunctPeers(config_peer_list);
    localAddressUpdate(GlobalConfig::NO_LOCAL_ADDRESS, "");
    xtr_trace("QKRVKVMD: Unable to determine local peer address.");
}

// Moves the lines to the global part that goes with the new address. The masked bits, the line's
// index in the table, are kept: the third line stays number 3 whatever the address.
void KvMain::localAddressUpdate(unsigned int ip_address, const std::string& string_address) {
    global_config.localAddressUpdate(ip_address, string_address);
    // Read after the update above, so that the records get the new part and not the previous one.
    const unsigned int global_part = global_config.getGlobalVport();
    for (SerialPortRecord& record : port_list) {
        record.vport = (record.vport & GlobalConfig::GLOBAL_MASK) | global_part;
    }
}

// Ends the line's client if it is alive, and goes on if the deletion throws, so one line does not
// stop the reading of a file. Status and client_number are left to the caller, which must change
// them: checkSerialPorts would take a dead client's number on a CSP_PORT or BPA_PORT record as a
// line to redetect.
void KvMain::deletePortClient(SerialPortRecord& record) {
    if (client_manager.isClientAlive(record.client_number)) {
        try {
            client_manager.deleteClient(record.client_number);
        } catch (ClientNotFoundException&) {
            xtr_trace("QKRVKVMD: KvMain caught a Client delete ClientNotFoundException.");
        } catch (ClientDeleteException&) {
            xtr_trace("QKRVKVMD: KvMain caught a Client delete ClientDeleteException.");
        }
    }
    // A line taken out of detection on purpose has lost nothing.
    LineDevice::of(record.vport).forget();
}

// Reserves the one line named by the first word. A single walk over the table both gives back a
// line reserved before and takes the new one, so changing the word from /dev/ttyS0 to /dev/ttyS1
// starts a client on the first and ends the one on the second.
void KvMain::parseTarvikConfig() {
    tarvik_last_stat = tarvik_stat;
    const WordReader::Reading file =
        ConfigFile::read(config_notes, TARVIK_FILE_NAME, WordReader::NO_COMMENTS);
    const std::vector<std::string>* words = &file.words;
    // Cleared before the read is judged, so that startNewLine does not reserve a new line by an
    // outdated name.
    tarvik_line.clear();
    if (!file.read() || words->empty()) return;
    const std::string& reserved = words->front();
    // Kept even when the table has no such line: startNewLine compares each new line with it, so
    // an adapter plugged in later is still reserved.
    tarvik_line = reserved;
    if (isLineInTable(reserved)) {
        config_notes.setting(TARVIK_FILE_NAME, "reserved", reserved);
    } else {
        config_notes.ignored(TARVIK_FILE_NAME, reserved, lineWordProblem(reserved));
    }
    for (size_t i = 1; i < words->size(); ++i) {
        config_notes.ignored(TARVIK_FILE_NAME, (*words)[i], "only the first word counts");
    }
    for (SerialPortRecord& record : port_list) {
        if (record.status == TARVIK && record.name != reserved) {
            xtr_trace("QKRVKVMD: parseTarvikConfig revoking %s Tarvik reservation",
                      record.name.c_str());
            createNewCspClient(record);
        } else if (record.name == reserved && record.status != TARVIK) {
            // Must come before client_number is set to 0, since the client is found by that
            // number.
            deletePortClient(record);
            xtr_trace("QKRVKVMD: parseTarvikConfig reserving %s for Tarvik", record.name.c_str());
            record.status = TARVIK;
            // With no client number and the status TARVIK, neither checkSerialPorts nor
            // retryAbsentLines touches the line.
            record.client_number = 0;
            // An absence from before the reservation is forgotten; otherwise lineOpened would
            // report the line as back, with the whole reserved time counted in, once it is
            // released.
            record.absent = false;
            record.absent_reason.clear();
            // Lets checkConfigFiles release the line when the file is removed.
            tarvik_status = true;
        }
    }
}

// Compares names letter by letter. A second name for the same device is not found here;
// isDeviceInTable looks for that.
bool KvMain::isLineInTable(const std::string& name) const {
    for (const SerialPortRecord& record : port_list) {
        if (record.name == name) return true;
    }
    return false;
}

// The two line files name lines exactly as the table does; the usual mistakes get their own
// reason.
std::string KvMain::lineWordProblem(const std::string& word) {
    // Tested first because a comment sign seldom follows a slash: "#" would otherwise be told off
    // as an incomplete path. "ttyS1" gets the path reason, and a full path that is not in the
    // table falls through to the last one.
    if (word.find('#') != std::string::npos) {
        return "this file has no comments: every word is taken as a line's path";
    }
    if (word.empty() || word.front() != '/') {
        return "not a full device path: write the line as the table has it, such as /dev/ttyS0 "
               "or /dev/dg/epca/ttyD0";
    }
    return "no such line in the table of serial lines";
}

// createNewCspClient sets the new status. If the line cannot be opened it is IGNORE_PORT again,
// but marked absent, so retryAbsentLines keeps trying it.
void KvMain::monitorIgnoredPort(SerialPortRecord& record) {
    xtr_trace("QKRVKVMD: parseTolmTtyConfig adding %s to the list of monitored serial ports.",
              record.name.c_str());
    createNewCspClient(record);
}

// Brings the table in line with the list of excluded names: an ignored line that is not listed is
// started, a running line that is listed is stopped. A file that is read but holds no words
// therefore excludes nothing.
void KvMain::parseTolmTtyConfig() {
    xtr_trace("QKRVKVMT: -> parseTolmTtyConfig()");
    tolm_tty_last_stat = tolm_tty_stat;
    const WordReader::Reading file =
        ConfigFile::read(config_notes, TOLM_TTY_FILE_NAME, WordReader::NO_COMMENTS);
    const std::vector<std::string>* words = &file.words;
    excluded_lines.clear();
    if (!file.read()) {
        xtr_trace("QKRVKVMT: failed to open %s", RootPath::map(TOLM_TTY_FILE_NAME).c_str());
        xtr_trace("QKRVKVMT: <- parseTolmTtyConfig()");
        return;
    }
    // The whole list is kept, names outside the table included, because startNewLine checks lines
    // that turn up later against it.
    excluded_lines = *words;
    for (const std::string& word : *words) {
        if (isLineInTable(word)) {
            config_notes.listItem(TOLM_TTY_FILE_NAME, "excluded", word);
        } else {
            config_notes.ignored(TOLM_TTY_FILE_NAME, word, lineWordProblem(word));
        }
    }
    auto listed = [&words](const std::string& name) {
        for (const std::string& word : *words) {
            if (word == name) return true;
        }
        return false;
    };
    for (SerialPortRecord& record : port_list) {
        // IGNORE_PORT stands both for an excluded line and for one that could not be opened;
        // `absent` tells them apart. An unlisted line is tried in either case.
        if (record.status == IGNORE_PORT) {
            xtr_trace("QKRVKVMD: IGNORE_PORT CHECK");
            if (!listed(record.name)) {
                monitorIgnoredPort(record);
            } else {
                // Excluded now: no longer tried as an absent line.
                record.absent = false;
                // Emptied so that the same reason is traced afresh if the line is allowed again
                // and still cannot be used.
                record.absent_reason.clear();
            }
        } else if (record.status != TARVIK) {
            // Reached by neither ignored nor reserved lines: a Tarvik reservation wins over an
            // exclusion of the same line.
            xtr_trace("QKRVKVMD: ACTIVE_PORT CHECK");
            if (listed(record.name)) {
                deletePortClient(record);
                xtr_trace(
                    "QKRVKVMD: parseTolmTtyConfig removing %s from the list of monitored serial "
                    "ports.",
                    record.name.c_str());
                record.status = IGNORE_PORT;
                record.client_number = 0;
                // Remembers that a line was excluded, so that checkConfigFiles takes the ignored
                // lines back when the file is removed.
                tty_config_status = true;
            }
        }
    }
    xtr_trace("QKRVKVMT: <- parseTolmTtyConfig()");
}

// Also runs when the file has gone: there are then no words, and configuring with none is how a
// capture ends. With check_only the findings are noted but neither the capture nor a client is
// touched.
void KvMain::parseCaptureFile(bool check_only) {
    capture_last_stat = capture_stat;
    const WordReader::Reading file =
        ConfigFile::read(config_notes, LineCapture::CAPTURE_FILE_NAME, WordReader::HASH_COMMENTS,
                         ConfigFile::NOT_NOTED);
    const CaptureWords words = CaptureWords::parse(file.words);
    for (const CaptureWords::Refused& refused : words.refused) {
        config_notes.ignored(LineCapture::CAPTURE_FILE_NAME, refused.word, refused.reason);
    }
    if (file.read()) {
        if (words.all) config_notes.listItem(LineCapture::CAPTURE_FILE_NAME, "captured", "all");
        for (unsigned index : words.indexes) {
            config_notes.listItem(LineCapture::CAPTURE_FILE_NAME, "captured",
                                  std::to_string(index));
        }
        for (const std::string& path : words.paths) {
            config_notes.listItem(LineCapture::CAPTURE_FILE_NAME, "captured", path);
        }
        if (words.namesLines()) {
            config_notes.setting(LineCapture::CAPTURE_FILE_NAME, "size",
                                 std::to_string(words.size_mib) + " MiB");
        }
    }
    if (check_only) return;
    // Taken before configure, which may switch the capture off; the two states together tell
    // whether this reading ended it.
    const bool was_on = line_capture.isOn();
    line_capture.configure(words);
    if (was_on && !line_capture.isOn()) {
        xtr_trace("QKRVKVMF: Capture of serial lines ended, %s complete",
                  RootPath::map(CaptureFile::FILE_PATH).c_str());
    }
    // Clients already running got their observer when their line was opened, so they are given the
    // current one here. Lines opened later get theirs in createNewCspClient or createNewBpaClient.
    observeCapturedLines();
}

// Walks the lines that have a client, named in the capture file or not, so that a line dropped
// from the file is updated as well as one added.
void KvMain::observeCapturedLines() {
    for (const SerialPortRecord& record : port_list) {
        if (record.client_number == 0 || (record.status != CSP_PORT && record.status != BPA_PORT)) {
            continue;
        }
        auto* client =
            dynamic_cast<DeviceClient*>(client_manager.getClientPtr(record.client_number));
        // The cast gives null for a missing client as well as for one of another type; both are
        // passed over.
        if (client == nullptr) continue;
        client->observeLine(line_capture.observerFor(lineIndex(record), record.name,
                                                     record.status == CSP_PORT ? "csp" : "bpa"));
    }
}

namespace {

// The inode catches a file replaced by another within the same second. Times are compared for
// difference, not for order, so a clock set back does not hide a change.
bool statChanged(const struct stat& now, const struct stat& last) {
    return now.st_ctim.tv_sec != last.st_ctim.tv_sec || now.st_ino != last.st_ino;
}

// A capture file written twice within a second, in place, is still seen to change.
bool captureStatChanged(const struct stat& now, const struct stat& last) {
    return statChanged(now, last) || now.st_ctim.tv_nsec != last.st_ctim.tv_nsec ||
           now.st_size != last.st_size;
}

}  // namespace

void KvMain::checkConfigFiles() {
    xtr_trace("QKRVKVMT: -> KvMain::checkConfigFiles()");
    if (stat(RootPath::map(TARVIK_FILE_NAME).c_str(), &tarvik_stat) != 0) {
        xtr_trace("QKRVKVMD: An error occured during tarvik stat(), errno = %d", errno);
        // Only a file that does not exist counts as removed. With another error, such as a
        // directory that may not be searched, the reservation stays.
        if (errno == ENOENT) tarvik_line.clear();
        if (errno == ENOENT && tarvik_status) {
            for (SerialPortRecord& record : port_list) {
                if (record.status != TARVIK) continue;
                xtr_trace("QKRVKVMD: parseTarvikConfig revoking %s Tarvik deletion",
                          record.name.c_str());
                createNewCspClient(record);
            }
            // Without this, each pass with the file still missing would run the release again.
            tarvik_status = false;
        }
    }
    if (statChanged(tarvik_stat, tarvik_last_stat)) {
        xtr_trace("QKRVKVMT: passed difftime");
        parseTarvikConfig();
    }

    if (stat(RootPath::map(TOLM_NET_FILE_NAME).c_str(), &tolm_net_stat) != 0) {
        xtr_trace("QKRVKVMD: An error occured during TolmNetConfig stat(), errno = %d", errno);
        if (errno == ENOENT && net_config_status) {
            GlobalConfig::GlobalList_t& peers = global_config.getGlobalList();
            for (auto peer = peers.begin(); peer != peers.end();) {
                // Removing a peer invalidates its iterator, so the loop moves on solely by the
                // returned one and has no increment of its own.
                peer = global_config.removePeerConnection(peer);
            }
            // Without the file this console has no local address either, and the lines' vports are
            // rebuilt to match.
            localAddressUpdate(GlobalConfig::NO_LOCAL_ADDRESS, "");
            net_config_status = false;
        }
    }
    if (statChanged(tolm_net_stat, tolm_net_last_stat)) parseTolmNetConfig();

    if (stat(RootPath::map(TOLM_TTY_FILE_NAME).c_str(), &tolm_tty_stat) != 0) {
        xtr_trace("QKRVKVMD: An error occured during TolmTtyConfig stat(), errno = %d", errno);
        // Lines that turn up from now on are no longer held back by the removed file.
        if (errno == ENOENT) excluded_lines.clear();
        if (errno == ENOENT && tty_config_status) {
            for (SerialPortRecord& record : port_list) {
                if (record.status != IGNORE_PORT) continue;
                xtr_trace("QKRVKVMD: IGNORE_PORT CHECK");
                // Tries each ignored line, the absent ones too; one that still cannot be opened
                // goes back to being retried as absent.
                monitorIgnoredPort(record);
            }
            tty_config_status = false;
        }
    }
    if (statChanged(tolm_tty_stat, tolm_tty_last_stat)) parseTolmTtyConfig();

    // The lines it names now are taken by the housekeeping's look for new lines.
    if (stat(RootPath::map(LineSources::LINES_FILE_NAME).c_str(), &lines_stat) != 0) {
        // Zeros differ from the stat of a file seen before, so the removal is noticed as one
        // change. lines_last_stat then holds zeros too, and later passes stay quiet until the file
        // returns.
        std::memset(&lines_stat, 0, sizeof(lines_stat));
    }
    if (statChanged(lines_stat, lines_last_stat)) {
        // Copied here because readLinesFile does not get to see the stats; the other files'
        // parsers do this themselves.
        lines_last_stat = lines_stat;
        line_sources.readLinesFile(config_notes);
    }

    // A capture starts at the pass that finds the file and ends at the one that finds it gone.
    if (stat(RootPath::map(LineCapture::CAPTURE_FILE_NAME).c_str(), &capture_stat) != 0) {
        std::memset(&capture_stat, 0, sizeof(capture_stat));
    }
    if (captureStatChanged(capture_stat, capture_last_stat)) parseCaptureFile();
    xtr_trace("QKRVKVMT: <- KvMain::checkConfigFiles()");
}
