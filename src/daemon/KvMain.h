#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/ClientManager.h"
#include "core/InheritedSockets.h"
#include "core/IoWatch.h"
#include "core/ServerSocket.h"
#include "core/ServiceNotifier.h"
#include "core/Timer.h"
#include "daemon/ConfigNotes.h"
#include "daemon/LineCapture.h"
#include "daemon/LineSources.h"
#include "events/KvSysEvent.h"
#include "global/GlobalConfig.h"
#include "local/LcedConfig.h"

class StatusSnapshot;

// The daemon: owns every long-lived object and runs the single-threaded poll loop. Members
// are declared in the order they must be built; destruction in reverse deletes every client
// through the routing tables before the registry itself goes.
class KvMain {
  public:
    static constexpr int KV_PORT = 8877;
    static constexpr int LCED_PORT = 9734;
    static constexpr int GLOBAL_PORT = 8899;
    static constexpr int MAX_SOCKET_RETRY = 30;
    static constexpr int SERVER_SOCKET_SLEEP = 11;
    static constexpr int CONFIG_FILE_TIME_OUT = 600;
    static constexpr int CHECK_PORT_TIME_OUT = 600;
    // The longest a pass of the loop waits in poll.
    static constexpr int POLL_TIME_OUT_MS = 100;
    // At an orderly stop, the passes that answer what accepted connections have sent, and the
    // longest each waits for it: the stop is held back by at most their product.
    static constexpr int FINAL_PASSES = 4;
    static constexpr int FINAL_PASS_WAIT_MS = 50;

    static constexpr const char* TOLM_CONFIG_FILE_NAME = "/opt/qorv/data/tolmconfig.def";
    static constexpr const char* ALLOW_FILE_NAME = "/opt/qorv/data/korvan.allow";
    static constexpr const char* TOLM_NET_FILE_NAME = "/opt/qorv/data/TolmNetConfig";
    static constexpr const char* TARVIK_FILE_NAME = "/opt/qorv/data/TarvikTTYConfig";
    static constexpr const char* TOLM_TTY_FILE_NAME = "/opt/qorv/data/TolmTTYConfig";
    static constexpr const char* SERIAL_ADAPTER_DIRECTORY = "/dev/dg/epca/";

    enum SerialPortStatus {
        START_UP = 0,
        TARVIK = 1,
        IGNORE_PORT = 2,
        OPEN_PORT = 3,
        CSP_PORT = 4,
        BPA_PORT = 5,
    };

    struct SerialPortRecord {
        SerialPortStatus status = START_UP;
        ClientId client_number = 0;
        unsigned int vport = 0;
        std::string name;
        // IGNORE_PORT because the line could not be opened (its device node missing, as
        // while an adapter is unplugged), rather than excluded: tried again every retry period.
        bool absent = false;
        int64_t absent_since = 0;  // seconds since the epoch
        // Why the absent line cannot be used now, in the system's words ("Permission denied").
        std::string absent_reason;
        int64_t opened_at = 0;
    };

    // A line's index in the table, from 1, as the reports number lines: the local part of its
    // vport.
    static unsigned lineIndex(const SerialPortRecord& record);

    enum ParseState { BEGIN_PARSE = 0, TOLM_IP_PENDING = 1, FSP_IP_PENDING = 2 };

    // What start-up does between two attempts to open the listening sockets: sleep(3), or in
    // tests a stand-in that need not wait.
    using RetrySleep = std::function<void(unsigned int seconds)>;

    explicit KvMain(RetrySleep retry_sleep = sleepSeconds);
    ~KvMain();
    KvMain(const KvMain&) = delete;
    KvMain& operator=(const KvMain&) = delete;

    // Start-up, then the loop. Returns only when a stop signal has arrived; a fatal failure
    // leaves it as an exception of the daemon's family.
    void run();
    // At a stop, before the tables go: the status snapshot and the metrics a last time, with
    // the counters up to the stop and the daemon no longer up.
    void writeStoppedFiles();

    // The service manager that started the daemon: whom to tell how it is doing, and the
    // listening sockets it handed over, used instead of binding the ports anew.
    void superviseWith(ServiceNotifier notifier, InheritedSockets sockets);
    // The one-line state told to the service manager: lines, peers and connections up.
    std::string serviceStatusText();

    // Start-up steps and one pass of the loop, apart so that tests can drive them.
    void startPortMonitoring();
    void runOnePass();
    // After the stop signal: no connection is taken any more (the listening sockets keep the
    // new ones for whoever listens next), but what the connections already taken have sent
    // is read and answered.
    void answerWhatWasSent();

    void checkTimers(const timeval& current_time);
    void createNewLcedClient();
    void createNewKvClient();
    void acceptPeerConnection();
    void checkGlobalPeers();
    void connectPeerConnection(GlobalConfig::GlobalPeerRecord& record);
    void checkFds();
    bool isConnectionAllowed(int sockfd);

    // Serial port table.
    void initializePortTable();
    void createNewCspClient(SerialPortRecord& record);
    void createNewBpaClient(SerialPortRecord& record);
    void checkSerialPorts();
    // Lines that appeared since: new adapter entries and new matches of the lines file,
    // appended to the table and detected.
    void takeNewLines();
    // Every absent line whose device node is there again is detected, service processor first.
    void retryAbsentLines();
    // Why the line's node cannot be opened now (missing, no device, not to be read and written
    // by this process), in the system's words; empty when it can be tried.
    static std::string lineNodeProblem(const std::string& name);

    // Configuration files.
    void parseTolmConfigFile();
    void parseAllowList();
    void parseTolmNetConfig();
    void getLocalAddress();
    // Traces each pair of consoles of the network file that collide and keeps its line.
    void noteVportCollisions(const GlobalConfig::GlobalList_t& consoles);
    void localAddressUpdate(unsigned int ip_address, const std::string& string_address);
    void parseTarvikConfig();
    void parseTolmTtyConfig();
    // The lines file: the lines it names are appended to the table.
    void parseLinesFile();
    // The capture file: read into the capture's selection, which is put in force unless
    // `check_only`.
    void parseCaptureFile(bool check_only = false);
    // Every line with a client gets the observer the capture has for it now, or none.
    void observeCapturedLines();
    void checkConfigFiles();

    // What --check-config does: the configuration files read in the order of start-up, with
    // the table of serial lines built between them, but no port bound and no line opened.
    void readConfigurationOnly();

    // Read access for tests and the tools.
    const std::list<SerialPortRecord>& getPortList() const { return port_list; }
    const std::list<unsigned int>& getAllowList() const { return allow_list; }
    GlobalConfig& getGlobalConfig() { return global_config; }
    ClientManager& getClientManager() { return client_manager; }
    IoWatch& getIoWatch() { return io_watch; }
    const ConfigNotes& getConfigNotes() const { return config_notes; }
    const LineCapture& getLineCapture() const { return line_capture; }
    // Consoles of the network file that number their devices alike, one line each, as the
    // last reading of the file found them.
    const std::vector<std::string>& getVportCollisions() const { return vport_collisions; }

  private:
    // One listening socket per port, opened with retries; false once the retries are spent.
    void openServerSockets();
    // The handed-over sockets of the three ports take their places before any is opened.
    void adoptHandedOverSockets();
    // The interface list lands in addr_buffer; false when its length never settled.
    bool readInterfaceList(int fd, int& returned_length);
    void applyAllowWord(const std::string& word);
    void applyConfigWord(const std::string& word);
    void deletePortClient(SerialPortRecord& record);
    bool isLineInTable(const std::string& name) const;
    // Another line of the table is the same device now.
    bool isDeviceInTable(const std::string& name) const;
    // Appends a line with the next index; false when it is in the table already or the table
    // is full.
    bool appendLine(const std::string& name);
    // A line appended while the daemon runs: reserved, excluded or detected, as the files say.
    void startNewLine(SerialPortRecord& record);
    // The line could not be opened, or failed: absent from `since`, told once, and why, told
    // when it changes.
    void lineAbsent(SerialPortRecord& record, int64_t since, const std::string& reason);
    void lineAbsentBecause(SerialPortRecord& record, const std::string& reason);
    // The line was opened: an absent line is back, told once.
    void lineOpened(SerialPortRecord& record);
    // The line's client ended on a failure of the line itself.
    bool lostItsLine(const SerialPortRecord& record);
    // Such a line is absent from now, or detected again at once when it had worked a retry
    // period and its node is back already.
    void lineLost(SerialPortRecord& record);
    static std::string lineWordProblem(const std::string& word);
    // An excluded line goes back to detection.
    void monitorIgnoredPort(SerialPortRecord& record);

    static void sleepSeconds(unsigned int seconds);

    RetrySleep retry_sleep;
    // Built before the clients and gone after them: a line that closes tells it its last bytes.
    LineCapture line_capture;

    std::list<SerialPortRecord> port_list;
    GlobalConfig::GlobalList_t config_peer_list;
    timeval current_time;
    std::unique_ptr<Timer> config_file_alarm_ptr;
    std::unique_ptr<Timer> line_retry_alarm_ptr;
    struct stat tarvik_stat;
    struct stat tolm_net_stat;
    struct stat tolm_tty_stat;
    struct stat tarvik_last_stat;
    struct stat tolm_net_last_stat;
    struct stat tolm_tty_last_stat;
    struct stat lines_stat;
    struct stat lines_last_stat;
    struct stat capture_stat;
    struct stat capture_last_stat;
    ParseState parse_state;
    std::unique_ptr<char[]> addr_buffer;
    int addr_buffer_len;
    ServerSocket lced_socket;
    ServerSocket kv_socket;
    ServerSocket global_socket;
    KvSysEvent sys_event;
    IoWatch io_watch;
    ClientManager client_manager;
    GlobalConfig global_config;
    LcedConfig lced_config;
    std::list<unsigned int> allow_list;
    bool tarvik_status;
    bool net_config_status;
    bool tty_config_status;
    ConfigNotes config_notes;
    std::vector<std::string> vport_collisions;
    LineSources line_sources;
    // What the Tarvik and exclusion files said when last read, for lines appended later.
    std::string tarvik_line;
    std::vector<std::string> excluded_lines;
    bool table_full_told = false;
    static constexpr const char* NOT_AN_ADDRESS = "not an IPv4 address in dotted decimal";
    // Reads the tables above, so it goes first.
    std::unique_ptr<StatusSnapshot> status_snapshot;
    ServiceNotifier service_notifier;
    InheritedSockets inherited_sockets;
};
