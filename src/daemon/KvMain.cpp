/*
 * Takes the daemon through start-up, its single-threaded poll loop and an orderly stop, and admits
 * the connections that arrive on three listening ports. run() does start-up once, then repeats
 * passes until a stop signal: each waits in poll, accepts what is new, settles peer connects under
 * way, lets the client manager serve the other descriptors, then runs the timers. A slower timer
 * rereads the configuration, looks after the serial lines and starts connects to waiting peers.
 * The poll set, the client manager and the peer records are shared by these steps, so a
 * descriptor, its client and its record must change together. Lost connections are absorbed here,
 * while failures to register a connection's client or to poll leave the loop as exceptions.
 */
#include "daemon/KvMain.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>

#include "core/Clock.h"
#include "core/ConnectionLiveness.h"
#include "core/DaemonCounters.h"
#include "core/KvException.h"
#include "core/LineRetry.h"
#include "core/PeerCounters.h"
#include "core/RootPath.h"
#include "core/StopSignal.h"
#include "core/TraceLog.h"
#include "daemon/MetricsInterval.h"
#include "daemon/StartupReport.h"
#include "daemon/StatusSnapshot.h"
#include "global/GlobalPeer.h"
#include "local/KvClient.h"
#include "local/LcedClient.h"

// The default for retry_sleep. sleep() returns early when a signal handler has run, and the
// seconds left are dropped, so openServerSockets can look for a stop at once.
void KvMain::sleepSeconds(unsigned int seconds) {
    sleep(seconds);
}

// Members are built in the order the header declares them, whatever the order of this list:
// io_watch must precede client_manager, which precedes global_config. In the body, retry_sleep
// names the parameter, already moved from, and not the member.
KvMain::KvMain(RetrySleep retry_sleep)
    : retry_sleep(std::move(retry_sleep)),
      current_time{0, 0},
      parse_state(BEGIN_PARSE),
      addr_buffer_len(1024),
      client_manager(io_watch),
      global_config(client_manager, sys_event),
      lced_config(client_manager),
      tarvik_status(false),
      net_config_status(false),
      tty_config_status(false),
      status_snapshot(std::make_unique<StatusSnapshot>(*this, Clock::now())) {
    io_watch.setTimeout(POLL_TIME_OUT_MS);
    // An all-zero record stands for a file not seen, the same state startPortMonitoring gives the
    // capture file when stat fails.
    for (struct stat* record :
         {&tarvik_stat, &tolm_net_stat, &tolm_tty_stat, &tarvik_last_stat, &tolm_net_last_stat,
          &tolm_tty_last_stat, &lines_stat, &lines_last_stat, &capture_stat, &capture_last_stat}) {
        std::memset(record, 0, sizeof(*record));
    }
}

// The body runs before any member is destroyed, so the listening sockets are closed and the line
// table is empty by the time the client manager goes.
KvMain::~KvMain() {
    xtr_trace("QKRVKVMT: -> ~KvMain()");
    lced_socket.closeSocket();
    kv_socket.closeSocket();
    global_socket.closeSocket();
    port_list.clear();
    config_file_alarm_ptr.reset();
    line_retry_alarm_ptr.reset();
    addr_buffer.reset();
    xtr_trace("QKRVKVMT: <- ~KvMain()");
}

// A stop signal during start-up skips both the ready message and the loop, but the stopping
// message and the final passes still take place. Readiness is told only once start-up has
// finished, since startPortMonitoring throws when the ports cannot be had.
void KvMain::run() {
    startPortMonitoring();
    if (!StopSignal::pending() && service_notifier.enabled()) {
        service_notifier.ready(serviceStatusText());
    }
    while (!StopSignal::pending()) runOnePass();
    service_notifier.stopping();
    answerWhatWasSent();
}

// A connection taken in the pass before the stop has usually sent its request by now, and
// the request would be lost with the connection. A request that waits for a device is not
// waited for: it fails as the clients go, as before.
void KvMain::answerWhatWasSent() {
    // Only clients already registered are served: no accept, no timers and no new peer connects.
    // The waiting adds up to at most 4 x 50 = 200 ms.
    for (int pass = 0; pass < FINAL_PASSES; ++pass) {
        io_watch.setTimeout(client_manager.hasPendingInput() ? 0 : FINAL_PASS_WAIT_MS);
        const int rc = io_watch.doSelect();
        if (rc < 0) {
            // An interrupted poll uses up one of the passes, so repeated signals cannot prolong
            // the stop. Any other error ends the passes quietly, where runOnePass would throw.
            if (rc == -1 && errno == EINTR) continue;
            return;
        }
        // Nothing arrived and nothing is buffered, so an idle daemon stops after a single wait of
        // 50 ms.
        if (rc == 0 && !client_manager.hasPendingInput()) return;
        client_manager.checkFds();
    }
}

void KvMain::writeStoppedFiles() {
    status_snapshot->writeStopped(Clock::now());
}

// Opens whichever listening sockets are still closed, whether never handed over or failed on an
// earlier attempt; those already open are kept between attempts. The attempts are counted for the
// three ports together: 30 failures allow 29 sleeps of 11 seconds, so it gives up after about 319
// seconds.
void KvMain::openServerSockets() {
    int retry = MAX_SOCKET_RETRY;
    int port = 0;
    adoptHandedOverSockets();
    while (lced_socket.getFd() == -1 || kv_socket.getFd() == -1 || global_socket.getFd() == -1) {
        try {
            // Set ahead of each open, so that the handler can name the port that failed.
            port = LCED_PORT;
            if (lced_socket.getFd() == -1) io_watch.addReadFd(lced_socket.openSocket(port));
            port = KV_PORT;
            if (kv_socket.getFd() == -1) io_watch.addReadFd(kv_socket.openSocket(port));
            port = GLOBAL_PORT;
            if (global_socket.getFd() == -1) io_watch.addReadFd(global_socket.openSocket(port));
        } catch (IoException&) {
            // Copied before the reporting and tracing below, which may change errno.
            const int error = errno;
            if (--retry > 0) {
                StartupReport::portUnavailable(port, error, retry, SERVER_SOCKET_SLEEP);
                xtr_trace("QKRVCLFD: Could not open a server socket, going to sleep");
                // What start-up traced so far goes to the file before it sleeps 11 seconds.
                TraceLog::flush();
                // The sleep is the longest the loop is held; the watchdog hears of it first.
                service_notifier.watchdogBeat();
                retry_sleep(SERVER_SOCKET_SLEEP);
                // A stop signal cuts the sleep short; the caller then leaves start-up.
                if (StopSignal::pending()) return;
            } else {
                StartupReport::portGivenUp(port, error, MAX_SOCKET_RETRY);
                xtr_trace("QKRVCLFD: Could not open a server socket, giving up.");
                throw IoException();
            }
        }
    }
}

// The ports come before the serial lines: a daemon that cannot bind, because another one holds the
// ports for instance, throws before it has opened a line. Connections that arrive meanwhile wait
// in the listen queue until the first pass of the loop.
void KvMain::startPortMonitoring() {
    xtr_trace("QKRVKVMT: -> KvMain::startPortMonitoring()");
    parseAllowList();
    parseTolmConfigFile();
    try {
        openServerSockets();
    } catch (IoException&) {
        xtr_trace("QKRVKVMD: Failed to bind to a server socket, exiting");
        xtr_trace("QKRVKVMT: <~ KvMain::startPortMonitoring()");
        throw IoException();
    }
    // openServerSockets also returns normally when a stop cut its sleep short, perhaps with
    // sockets still closed, so start-up must not go on from here.
    if (StopSignal::pending()) {
        xtr_trace("QKRVKVMT: <~ KvMain::startPortMonitoring()");
        return;
    }
    StartupReport::listening(LCED_PORT, KV_PORT, GLOBAL_PORT);
    parseTolmNetConfig();
    // The table has to exist before parseLinesFile appends to it, and the files that reserve or
    // exclude lines are read before the detection loop below.
    initializePortTable();
    parseLinesFile();
    parseTarvikConfig();
    parseTolmTtyConfig();
    // Before any line is opened, so that a capture holds each line's first byte. The file's
    // state is taken first, so that the housekeeping sees it go even before its first pass.
    if (stat(RootPath::map(LineCapture::CAPTURE_FILE_NAME).c_str(), &capture_stat) != 0) {
        std::memset(&capture_stat, 0, sizeof(capture_stat));
    }
    parseCaptureFile();
    config_file_alarm_ptr = std::make_unique<Timer>(CONFIG_FILE_TIME_OUT);
    // Timer counts in hundredths of a second, hence the factor: a retry period of 30 seconds
    // becomes 3000, and the 600 of CONFIG_FILE_TIME_OUT is 6 seconds.
    line_retry_alarm_ptr = std::make_unique<Timer>(LineRetry::current().seconds * 100);
    // A copy, not a reference: detection changes the records in place, and the report at the end
    // needs the table as it was before as well as after.
    const std::list<SerialPortRecord> table_before_detection = port_list;
    for (SerialPortRecord& record : port_list) {
        // Lines that the configuration has already given another status are not detected.
        if (record.status != START_UP) continue;
        try {
            // A line whose client cannot be registered is passed over and the next one is tried,
            // unlike a connection, where the same exception ends the loop.
            createNewCspClient(record);
        } catch (ClientInsertException&) {
            xtr_trace("QKRVKVMD: KvMain could not open serial port %s, ignoring from now on.",
                      record.name.c_str());
        }
    }
    StartupReport::environment(ConnectionLiveness::current().refused);
    StartupReport::environment(LineRetry::current().refused);
    StartupReport::environment(MetricsInterval::current().refused);
    StartupReport::configuration(config_notes);
    StartupReport::vportCollisions(vport_collisions);
    StartupReport::serialLines(table_before_detection, port_list);
    StartupReport::traceFile();
    xtr_trace("QKRVKVMT: <- KvMain::startPortMonitoring()");
}

// Follows the reading order of startPortMonitoring, so a file added to one must be added to the
// other at the same place. No alarm is created, so checkTimers would do nothing afterwards.
void KvMain::readConfigurationOnly() {
    parseAllowList();
    parseTolmConfigFile();
    parseTolmNetConfig();
    initializePortTable();
    parseLinesFile();
    parseTarvikConfig();
    parseTolmTtyConfig();
    parseCaptureFile(true);
}

// One turn of the loop. The timers run after a poll that timed out too, so with no traffic they
// are looked at about every 100 ms. New connections and finished connects are handled before the
// clients' input.
void KvMain::runOnePass() {
    TraceLog::flush();
    // A connection read again after a hold may have whole messages in its buffer already.
    io_watch.setTimeout(client_manager.hasPendingInput() ? 0 : POLL_TIME_OUT_MS);
    const int rc = io_watch.doSelect();
    if (rc == -1) {
        // Back to run(), which tests for the stop signal before it polls again. The timers wait
        // for the next pass.
        if (errno == EINTR) return;
        xtr_trace("QKRVKVMD: poll() error errno = %d", errno);
        xtr_trace("QKRVKVMT: <~ KvMain::run()");
        throw KvException();
    }
    if (rc < -1) return;
    try {
        // Takes one connection from each ready port per pass. Others in the queue keep the
        // listening socket readable, so the next poll returns at once for them.
        if (io_watch.isReadFdSet(lced_socket.getFd())) createNewLcedClient();
        if (io_watch.isReadFdSet(kv_socket.getFd())) createNewKvClient();
        if (io_watch.isReadFdSet(global_socket.getFd())) acceptPeerConnection();
        checkFds();
        client_manager.checkFds();
    } catch (ClientInsertException&) {
        xtr_trace("QKRVKVMT: <~ KvMain::run()");
        throw;
    }
    // Read once after the input has been handled, so that all timers and the status snapshot of
    // this pass share the same time.
    current_time = Clock::now();
    client_manager.checkTimers(current_time);
    sys_event.checkTimers(current_time);
    checkTimers(current_time);
    status_snapshot->update(current_time);
    service_notifier.pass();
}

// Each alarm fires once and is replaced after its work, so a period is counted from the end of the
// work and slow work cannot make turns pile up. Before start-up has created the alarms both
// pointers are null and nothing happens.
void KvMain::checkTimers(const timeval& now) {
    if (line_retry_alarm_ptr && line_retry_alarm_ptr->hasTimerExpired(now)) {
        retryAbsentLines();
        line_retry_alarm_ptr = std::make_unique<Timer>(LineRetry::current().seconds * 100);
    }
    if (!config_file_alarm_ptr || !config_file_alarm_ptr->hasTimerExpired(now)) return;
    config_file_alarm_ptr.reset();
    // The order matters within a turn: the files are reread first so the later steps use the new
    // tables, appended lines come before the capture observers so that they get theirs at once,
    // and the status text comes last to report the outcome.
    checkConfigFiles();
    checkSerialPorts();
    takeNewLines();
    observeCapturedLines();
    line_capture.flush();
    checkGlobalPeers();
    if (service_notifier.enabled()) service_notifier.status(serviceStatusText());
    config_file_alarm_ptr = std::make_unique<Timer>(CONFIG_FILE_TIME_OUT);
}

namespace {

// Registers a new connection client, accepts into it and admits it to the poll set. On
// IoException the client has been deleted again and errno tells why.
template <typename ConnectionClient>
int admitConnection(ClientManager& client_manager, IoWatch& io_watch,
                    std::unique_ptr<ConnectionClient> client, int listen_fd,
                    const std::function<bool(int)>& allowed) {
    // The pointer outlives the move below because the client manager then owns the object; it is
    // valid until deleteClient.
    ConnectionClient* admitted = client.get();
    const ClientId id = client_manager.addClient(std::move(client));
    try {
        // A connection that announces itself at once (a peer) may fail a send while it is
        // being accepted; its deletion then waits until the accept has returned.
        int fd = -1;
        // A true result means that the client did not survive its own accept, which then ends like
        // a failed accept.
        if (client_manager.runForClient(id, [&] { fd = admitted->acceptConnection(listen_fd); })) {
            throw IoException();
        }
        // The addresses can be asked only of an accepted socket, so a refused caller sees its
        // connection open and then close. The test precedes the poll set, which therefore never
        // holds a refused descriptor.
        if (!allowed(fd)) {
            ++DaemonCounters::get().refused_allow_list;
            // Gives the callers a cause to trace, one that isQuietAcceptFailure does not pass
            // over.
            errno = EACCES;
            throw IoException();
        }
        if (io_watch.addReadFd(fd) == -1) {
            xtr_trace("QKRVKVMD: accepted fd = %d does not fit the poll set, closing it", fd);
            ++DaemonCounters::get().refused_poll_set_full;
            errno = EMFILE;
            throw IoException();
        }
        return fd;
    } catch (IoException&) {
        // Deleting the client may change errno, which the callers read to tell a quiet failure
        // from a real one.
        const int saved_errno = errno;
        client_manager.deleteClient(id);
        errno = saved_errno;
        throw;
    }
}

// Why the connect under way on `fd` failed, as the system words it.
std::string pendingConnectError(int fd) {
    // Reading SO_ERROR also clears it, so the cause can be had only once, and only while the
    // descriptor is open. A refused connect gives "Connection refused"; when no error is recorded
    // the general wording is used.
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == 0) {
        return "connect failed";
    }
    return std::strerror(error);
}

// Cases in which nothing went wrong on this side: a signal came, the caller left while still in
// the queue, or no connection was waiting. The EACCES and EMFILE set by admitConnection are not
// among them and get traced.
bool isQuietAcceptFailure(int error) {
    return error == EINTR || error == ECONNABORTED || error == EAGAIN;
}

}  // namespace

// A failed accept or a refusal costs only that connection. A ClientInsertException is passed on
// and ends the loop through runOnePass. After an IoException the client is already deleted, so the
// handler must not touch created.
void KvMain::createNewLcedClient() {
    xtr_trace("QKRVKVMT: -> KvMain::createNewLcedClient()");
    auto client = std::make_unique<LcedClient>(client_manager, global_config, lced_config);
    LcedClient* created = client.get();
    try {
        const int fd =
            admitConnection(client_manager, io_watch, std::move(client), lced_socket.getFd(),
                            [this](int sockfd) { return isConnectionAllowed(sockfd); });
        created->setStatus(CLIENT_ACTIVE);
        xtr_trace("QKRVKVMD: new LcedClient created fd = %d", fd);
        xtr_trace("QKRVKVMT: <- KvMain::createNewLcedClient()");
    } catch (IoException&) {
        if (isQuietAcceptFailure(errno)) {
            xtr_trace("QKRVKVMT: <- KvMain::createNewLcedClient()");
            return;
        }
        xtr_trace("QKRVKVMD: createNewLcedClient errno = %d", errno);
        xtr_trace("QKRVKVMT: <~ KvMain::createNewLcedClient()");
    } catch (ClientInsertException&) {
        xtr_trace("QKRVKVMD: KvMain::createNewLcedClient() ClientInsertException.");
        xtr_trace("QKRVKVMT: <~ KvMain::createNewLcedClient()");
        throw;
    }
}

// Works as createNewLcedClient does, with the same allow list and the same handling of failures,
// for the connections of KV_PORT.
void KvMain::createNewKvClient() {
    xtr_trace("QKRVKVMT: -> KvMain::createNewKvClient()");
    auto client = std::make_unique<KvClient>(client_manager, global_config);
    KvClient* created = client.get();
    try {
        const int fd =
            admitConnection(client_manager, io_watch, std::move(client), kv_socket.getFd(),
                            [this](int sockfd) { return isConnectionAllowed(sockfd); });
        created->setStatus(CLIENT_ACTIVE);
        xtr_trace("QKRVKVMD: new KvClient created fd = %d", fd);
        xtr_trace("QKRVKVMT: <- KvMain::createNewKvClient()");
    } catch (IoException&) {
        if (isQuietAcceptFailure(errno)) {
            xtr_trace("QKRVKVMT: <- KvMain::createNewKvClient()");
            return;
        }
        xtr_trace("QKRVKVMD: createNewKvClient errno = %d", errno);
        xtr_trace("QKRVKVMT: <~ KvMain::createNewKvClient()");
    } catch (ClientInsertException&) {
        xtr_trace("QKRVKVMD: KvMain::createNewKvClient() ClientInsertException.");
        xtr_trace("QKRVKVMT: <~ KvMain::createNewKvClient()");
        throw;
    }
}

// A peer connection is never subjected to the allow list.
void KvMain::acceptPeerConnection() {
    xtr_trace("QKRVKVMT: -> KvMain::acceptPeerConnection()");
    auto client = std::make_unique<GlobalPeer>(client_manager, global_config, sys_event);
    GlobalPeer* created = client.get();
    try {
        const int fd = admitConnection(client_manager, io_watch, std::move(client),
                                       global_socket.getFd(), [](int) { return true; });
        // Called only once the descriptor is in the poll set, where the other two kinds of
        // connection are simply marked active.
        created->startAcceptPeer();
        xtr_trace("QKRVKVMD: new GlobalPeer created on fd = %d", fd);
        xtr_trace("QKRVKVMT: <- KvMain::acceptPeerConnection()");
    } catch (IoException&) {
        if (isQuietAcceptFailure(errno)) {
            xtr_trace("QKRVKVMT: <- KvMain::acceptPeerConnection()");
            return;
        }
        xtr_trace("QKRVKVMD: acceptPeerConnection errno = %d", errno);
        xtr_trace("QKRVKVMT: <~ KvMain::acceptPeerConnection()");
    } catch (ClientInsertException&) {
        xtr_trace("QKRVKVMF: KvMain::acceptPeerConnection() ClientInsertException.");
        xtr_trace("QKRVKVMT: <~ KvMain::acceptPeerConnection()");
        throw;
    }
}

// Decides by IPv4 address alone. Equal addresses at both ends mean a caller on this machine, by
// loopback or by the machine's own address, so an empty list still admits local programs. When
// either address cannot be had the connection is refused.
bool KvMain::isConnectionAllowed(int sockfd) {
    sockaddr_in local = {};
    sockaddr_in remote = {};
    socklen_t length = sizeof(local);
    int rc = getsockname(sockfd, reinterpret_cast<sockaddr*>(&local), &length);
    if (rc != 0) {
        xtr_trace("QKRVKVMD: getsockname() returned rc = %d, errno = %d", rc, errno);
        return false;
    }
    // getsockname has overwritten length with the size it used, so it is set afresh for the second
    // call.
    length = sizeof(remote);
    rc = getpeername(sockfd, reinterpret_cast<sockaddr*>(&remote), &length);
    if (rc != 0) {
        xtr_trace("QKRVKVMD: getpeername() returned rc = %d, errno = %d", rc, errno);
        return false;
    }
    const unsigned int local_address = ntohl(local.sin_addr.s_addr);
    const unsigned int remote_address = ntohl(remote.sin_addr.s_addr);
    xtr_trace("QKRVKVMD: local address = %x, remote address = %x", local_address, remote_address);
    if (local_address == remote_address) return true;
    for (unsigned int allowed : allow_list) {
        xtr_trace("QKRVKVMD: remote address = %x, allowed address = %x", remote_address, allowed);
        if (allowed == remote_address) return true;
    }
    // The hexadecimal lines above are hard to match against the file; this one says it plainly.
    char dotted[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &remote.sin_addr, dotted, sizeof(dotted));
    xtr_trace(
        "QKRVKVMF: KvMain refused a connection from %s to port %d: only this machine and the %d "
        "address(es) of %s may connect",
        dotted, ntohs(local.sin_port), static_cast<int>(allow_list.size()),
        RootPath::map(ALLOW_FILE_NAME).c_str());
    return false;
}

// Runs in each housekeeping turn, so a peer that cannot be reached is tried again about every 6
// seconds. A failure with one peer does not keep the next from being tried, but a
// ClientInsertException gets through.
void KvMain::checkGlobalPeers() {
    for (GlobalConfig::GlobalPeerRecord& record : global_config.getGlobalList()) {
        if (record.status != GlobalConfig::WAITING_TO_CONNECT) continue;
        // A peer whose vports collide with this console's, or with a peer's that is up, is
        // never connected to.
        if (!global_config.mayConnect(record)) continue;
        try {
            connectPeerConnection(record);
        } catch (IoException&) {
        }
    }
}

// Only starts the connect; checkFds settles it in a later pass. The record moves to
// CONNECTION_PENDING once its descriptor is watched, and on an IoException it returns to
// WAITING_TO_CONNECT with no client and no descriptor.
void KvMain::connectPeerConnection(GlobalConfig::GlobalPeerRecord& record) {
    xtr_trace("QKRVKVMT: -> KvMain::connectPeerConnection()");
    auto client = std::make_unique<GlobalPeer>(client_manager, global_config, sys_event);
    GlobalPeer* created = client.get();
    // Cleared first, so that a failing addClient cannot leave the number of an earlier client in
    // the record.
    record.client_number = 0;
    record.status = GlobalConfig::WAITING_TO_CONNECT;
    try {
        record.client_number = client_manager.addClient(std::move(client));
        const int fd = created->connectToPeer(record.ip_address, GLOBAL_PORT);
        // The end of a connect under way shows as writability, so the descriptor goes into the
        // write set first. A full poll set is treated like a failed connect.
        if (io_watch.addWriteFd(fd) == -1) throw IoException();
        record.status = GlobalConfig::CONNECTION_PENDING;
        record.fd = fd;
        xtr_trace(
            "QKRVKVMD: KvMain Global Peer CONNECTION_PENDING, client_id = %d, fd = %d, ip = %s",
            record.client_number, fd, record.string_address.c_str());
        xtr_trace("QKRVKVMT: <- KvMain::connectPeerConnection()");
    } catch (IoException&) {
        // Comes first in the handler because errno still holds the cause only until other calls
        // are made.
        PeerCounters::connectFailed(record.ip_address, std::strerror(errno));
        sys_event.logConnectFailEvent(record.string_address);
        // A KvException from the deletion is dropped, so that the record is reset below in any
        // case and the peer can be tried again.
        try {
            client_manager.deleteClient(record.client_number);
        } catch (KvException&) {
        }
        record.client_number = 0;
        record.fd = 0;
        record.status = GlobalConfig::WAITING_TO_CONNECT;
        xtr_trace("QKRVKVMF: KvMain::connectPeerConnection() IoException.");
        xtr_trace("QKRVKVMT: <~ KvMain::connectPeerConnection()");
    } catch (ClientInsertException&) {
        xtr_trace("QKRVKVMD: KvMain ClientInsertException, fatal error, throwing to restart.");
        xtr_trace("QKRVKVMT: <~ KvMain::connectPeerConnection()");
        throw;
    }
}

// Settles the connects that connectPeerConnection started; records in other states are passed
// over. The handlers sit inside the loop, so trouble with one peer leaves the others to be looked
// at in the same pass.
void KvMain::checkFds() {
    for (GlobalConfig::GlobalPeerRecord& record : global_config.getGlobalList()) {
        if (record.status != GlobalConfig::CONNECTION_PENDING) continue;
        try {
            // Tested before writability because poll can report a refused connect as writable too,
            // and it would then be taken for a completed one.
            if (io_watch.isErrorSet(record.fd)) {
                // The cause is read while the client still holds its descriptor, before the
                // deletion below.
                PeerCounters::connectFailed(record.ip_address, pendingConnectError(record.fd));
                // Set ahead of deleteClient: should that throw, the handlers below leave the
                // record alone, and the peer is still due for another attempt.
                record.status = GlobalConfig::WAITING_TO_CONNECT;
                client_manager.deleteClient(record.client_number);
                record.client_number = 0;
                record.fd = 0;
                sys_event.logConnectFailEvent(record.string_address);
                xtr_trace("QKRVKVMD: KvMain connection to peer %s (%x) failed.",
                          record.string_address.c_str(), record.ip_address);
            } else if (io_watch.isWriteFdSet(record.fd)) {
                // A connected socket is writable nearly all the time, so leaving it in the write
                // set would make every poll return at once and the loop spin.
                io_watch.removeWriteFd(record.fd);
                // From here on what the peer sends wakes the loop. The status is not changed here,
                // and as it is not WAITING_TO_CONNECT, checkGlobalPeers starts no second connect.
                io_watch.addReadFd(record.fd);
                xtr_trace("QKRVKVMD: KvMain connection to peer %s (%x) completed.",
                          record.string_address.c_str(), record.ip_address);
            }
        } catch (IoException&) {
            xtr_trace("QKRVKVMD: KvMain::checkFds() got an IoException");
            xtr_trace("QKRVKVMD: KvMain connection to peer fail");
        } catch (ClientDeleteException&) {
            xtr_trace("QKRVKVMD: KvMain::checkFds() got a ClientDeleteException");
            xtr_trace("QKRVKVMD: KvMain connection to peer fail");
        } catch (ClientNotFoundException&) {
            xtr_trace("QKRVKVMD: KvMain::checkFds() got an ClientNotFoundException");
            xtr_trace("QKRVKVMD: KvMain connection to peer fail");
        }
    }
}
