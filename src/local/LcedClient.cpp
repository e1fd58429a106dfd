/*
 * Serves one LCED connection: it reads messages, answers registrations and CEC queries, and passes
 * other traffic on to a CEC. processMessages takes messages from the interface and dispatches them
 * by header to a process method, which calls LcedConfig or ClientManager and, for most requests,
 * turns the request message into its own answer. Each registration that succeeds is put in a list,
 * and closeFd withdraws the whole list, so the routing table does not keep a closed connection. An
 * IoException from reading or answering ends the loop and goes to the caller.
 */
#include "local/LcedClient.h"

#include <algorithm>
#include <utility>

#include "core/ClientManager.h"
#include "core/DaemonCounters.h"
#include "core/KvException.h"
#include "core/TraceLog.h"
#include "local/LcedConfig.h"

LcedClient::LcedClient(ClientManager& client_manager, GlobalConfig& global_config,
                       LcedConfig& lced_config)
    : Client(LCED_CLIENT),
      client_manager(client_manager),
      global_config(global_config),
      lced_config(lced_config) {
    fd = -1;
}

LcedClient::LcedClient(ClientManager& client_manager, GlobalConfig& global_config,
                       LcedConfig& lced_config, int fd)
    : Client(LCED_CLIENT),
      interface(fd),
      client_manager(client_manager),
      global_config(global_config),
      lced_config(lced_config) {
    // The descriptor is kept in two places: the interface uses its own for the traffic, and this
    // one tells closeFd whether there is a socket to close.
    this->fd = fd;
}

// closeFd also withdraws the registrations, so a client deleted without an explicit close still
// leaves the routing table. If it has run before, fd is -1 and the list is empty, and the second
// run has nothing to undo.
LcedClient::~LcedClient() {
    try {
        closeFd();
    } catch (IoException&) {
    }
    xtr_trace("QKRVLCLD: LcedClient::~LcedClient() run for client_id = %d", client_number);
}

int LcedClient::acceptConnection(int listen_fd) {
    try {
        fd = interface.acceptFd(listen_fd);
    } catch (IoException&) {
        xtr_trace("QKRVLCLD: LcedClient::acceptConnection failed.");
        throw;
    }
    xtr_trace("QKRVLCLD: LCEDCLIENT FD %d opened.", fd);
    return fd;
}

// The registrations are withdrawn even when closing the socket fails: left in the routing
// table they would hold their slots after the connection has gone.
void LcedClient::closeFd() {
    // A failure is only noted at first and thrown at the very end, after the registrations are
    // withdrawn. fd is -1 before resignAll starts, so a nested call from there skips the socket.
    bool close_failed = false;
    if (fd != -1) {
        xtr_trace("QKRVLCLD: LCEDCLIENT FD %d closed.", fd);
        try {
            interface.closeFd();
        } catch (IoException&) {
            xtr_trace("QKRVLCLD: LcedClient::closeFd() got an IoException.");
            close_failed = true;
        }
        fd = -1;
    }
    resignAll();
    socket_type = UNASSIGNED;
    if (close_failed) throw IoException();
}

void LcedClient::remember(Registration made) {
    // Equality covers all four fields: the same partition and session registered twice give one
    // entry, while sessions 1 and 2 of partition 3 give two, each withdrawn on its own.
    if (std::find(registrations.begin(), registrations.end(), made) != registrations.end()) return;
    registrations.push_back(std::move(made));
}

// The list is emptied first: a resign may delete clients whose close comes back here.
void LcedClient::resignAll() {
    const std::vector<Registration> made = std::exchange(registrations, {});
    // The withdrawal works from the list and not from socket_type and cec_mtms, which hold just
    // the latest registration. A connection that registered with two CECs is withdrawn from both.
    for (const Registration& registration : made) {
        switch (registration.kind) {
            case VCON_SESSION:
                lced_config.resignVconWindow(registration.mtms, client_number, registration.lpar_id,
                                             registration.session_number);
                break;
            case CIM_CLIENT_DAEMON:
                lced_config.resignCimClientDaemon(client_number);
                break;
            case CIM_PROVIDER:
                lced_config.resignCimProvider(registration.mtms, client_number);
                break;
            case EVENT_HANDLER:
                lced_config.resignEventHandler(registration.mtms, client_number);
                break;
            case UNASSIGNED:
                break;
        }
    }
}

void LcedClient::sendMessage(MessagePtr msg) {
    try {
        // The interface gets a reference and not the pointer, so the message is still owned here
        // when the write fails and can go back to the caller inside the exception.
        interface.sendMessage(*msg);
    } catch (IoException&) {
        xtr_trace("QKRVLCLD: LcedClient::sendMessage failed, client_id = %d.", client_number);
        throw IoException(std::move(msg));
    }
}

void LcedClient::processWritable() {
    try {
        interface.flushOutput();
    } catch (IoException&) {
        xtr_trace("QKRVLCLD: LcedClient::sendMessage failed, client_id = %d.", client_number);
        throw;
    }
}

void LcedClient::processMessages() {
    try {
        // A hold stops the loop after the message that filled a queue; the rest waits.
        while (!readingHeld()) {
            // Messages that arrived together are handled in one call, in their order of arrival;
            // null means that no further complete one is there yet.
            MessagePtr msg = interface.getMessage();
            if (!msg) return;
            xtr_trace("QKRVLCLD: Got a Message, client_id = %d", client_number);
            DaemonCounters::countRequest(DaemonCounters::LCED_REQUEST);
            msg->setSourceClient(client_number);
            // The header stays in its region; the service-processor link sends the payload only.
            msg->header_len = 0;
            // This test has to come before the switch, whose default case would take a
            // pass-through packet for a provider registration.
            if (msg->lcedIsPassThrough()) {
                processPassThrough(std::move(msg));
                continue;
            }
            switch (static_cast<unsigned short>(msg->lcedGetHeader())) {
                case LCED_QUERY_CSP:
                    processQueryCsps(std::move(msg));
                    break;
                case LCED_REG_DAEMON:
                    processRegDaemon(std::move(msg));
                    break;
                case LCED_REG_VCON:
                    processRegVcon(std::move(msg));
                    break;
                case LCED_REG_EVENT:
                    processRegEvent(std::move(msg));
                    break;
                case LCED_DETECT_CSP:
                    processDetectCsps(std::move(msg));
                    break;
                default:
                    // A provider registration has no case value of its own: every header not
                    // listed above ends up here, unknown ones included.
                    processRegProvider(std::move(msg));
            }
        }
    } catch (IoException&) {
        xtr_trace("QKRVLCLD: LcedClient:processMessages got an IoException, client_id = %d",
                  client_number);
        throw;
    }
}

// No answer either way: the CEC's response comes back later as a pass-through packet.
void LcedClient::processPassThrough(MessagePtr msg) {
    try {
        // The target is the CEC of the latest successful event handler, provider or VCON
        // registration; a daemon registration does not change cec_mtms. When the CEC cannot be
        // reached the packet is dropped with a trace, and the connection stays open.
        lced_config.sendToCec(std::move(msg), client_number, cec_mtms);
        xtr_trace("QKRVLCLD: LcedClient sent csp pass through, client_id = %d", client_number);
    } catch (ClientNotFoundException&) {
        xtr_trace("QKRVLCLD: LcedClient csp pass through lost, client_id = %d", client_number);
    }
}

// Not answered: the daemon learns of its success from the new-CEC notifications that follow.
void LcedClient::processRegDaemon(MessagePtr) {
    try {
        // The announcements of what is already up go out inside this call. socket_type and the
        // list change only after it returns, so a refused registration is not remembered and
        // closeFd does not try to withdraw it.
        lced_config.registerCimClientDaemon(client_number);
        socket_type = CIM_CLIENT_DAEMON;
        remember({CIM_CLIENT_DAEMON, {}, 0, 0});
        xtr_trace(
            "QKRVLCLD: LcedClient processed a register CimClientDaemon request, client_id = %d",
            client_number);
    } catch (ClientNotFoundException&) {
        xtr_trace("QKRVLCLL: LcedClient::processRegDaemon serious error, client_id = %d",
                  client_number);
    } catch (RegFailException&) {
        xtr_trace(
            "QKRVLCLD: LcedClient::processRegDaemon Failed to register client %d as a "
            "CimClientDaemon.",
            client_number);
    }
}

// A refused registration leaves the connection as it was, its CEC included.
void LcedClient::processRegEvent(MessagePtr msg) {
    // The MTMS is copied out first, because the answer, good or bad, is built in the message that
    // carried the request.
    const std::string mtms = msg->lcedGetEventMtms();
    xtr_trace("QKRVLCLD: Got Event Handler reg request for mtms = %s", mtms.c_str());
    try {
        lced_config.registerEventHandler(mtms, client_number);
        socket_type = EVENT_HANDLER;
        cec_mtms = mtms;
        remember({EVENT_HANDLER, mtms, 0, 0});
        msg->lcedRegEventResponse(mtms);
        xtr_trace("QKRVLCLD: LcedClient processed a register Event Handler request, client_id = %d",
                  client_number);
    } catch (ClientNotFoundException&) {
        msg->lcedRegEventFail();
    } catch (RegFailException&) {
        xtr_trace(
            "QKRVLCLD: LcedClient::processRegEvent Failed to register client %d as an Event "
            "Handler.",
            client_number);
        msg->lcedRegEventFail();
    }
    // The answer is sent outside the first try block, so a failed write is not mistaken for a
    // refused registration: the registration stays in the list until closeFd withdraws it.
    try {
        sendMessage(std::move(msg));
    } catch (IoException&) {
        xtr_trace("QKRVLCLD: LcedClient::processRegEvent IoException, client_id = %d",
                  client_number);
        throw;
    }
}

void LcedClient::processRegProvider(MessagePtr msg) {
    // Follows the same steps as processRegEvent. On success cec_mtms moves to this CEC, and later
    // pass-through packets with it, while an earlier registration for another CEC stays in the
    // list.
    const std::string mtms = msg->lcedGetProviderMtms();
    try {
        lced_config.registerCimProvider(mtms, client_number);
        socket_type = CIM_PROVIDER;
        cec_mtms = mtms;
        remember({CIM_PROVIDER, mtms, 0, 0});
        msg->lcedRegProviderResponse(mtms);
        xtr_trace("QKRVLCLD: LcedClient processed a register CIM Provider request, client_id = %d",
                  client_number);
    } catch (ClientNotFoundException&) {
        msg->lcedRegProviderFail();
        xtr_trace(
            "QKRVLCLD: LcedClient processed a client missing register CIM Provider request, "
            "client_id = %d",
            client_number);
    } catch (RegFailException&) {
        msg->lcedRegProviderFail();
        xtr_trace(
            "QKRVLCLD: LcedClient processed a failed register CIM provider request, client_id = "
            "%d",
            client_number);
    }
    try {
        sendMessage(std::move(msg));
    } catch (IoException&) {
        xtr_trace("QKRVLCLD: LcedClient::processRegProvider IoException, client_id = %d",
                  client_number);
        throw;
    }
}

void LcedClient::processRegVcon(MessagePtr msg) {
    // Partition, session and MTMS are read before the message is turned into the answer; the
    // traces and the list use these copies. The members lpar_id and session_number change only
    // when the registration succeeds.
    const unsigned char requested_lpar = msg->lcedGetVconLparId();
    const unsigned char requested_session = msg->lcedGetVconSessionNumber();
    const std::string mtms = msg->lcedGetVconMtms();
    xtr_trace("QKRVLCLD: Starting reg vcon lpar = %d, session_number = %d, mtms = %s",
              requested_lpar, requested_session, mtms.c_str());
    try {
        lced_config.registerVconWindow(mtms, client_number, requested_lpar, requested_session);
        socket_type = VCON_SESSION;
        cec_mtms = mtms;
        lpar_id = requested_lpar;
        session_number = requested_session;
        remember({VCON_SESSION, mtms, requested_lpar, requested_session});
        msg->lcedRegVconResponse(mtms);
        xtr_trace(
            "QKRVLCLD: LcedClient VCON request, successful, client_id = %d, lpar_id = %d, "
            "session = %d",
            client_number, requested_lpar, requested_session);
    } catch (ClientNotFoundException&) {
        msg->lcedRegVconFail();
        xtr_trace(
            "QKRVLCLD: LcedClient VCON request, client missing, client_id = %d, lpar_id = %d, "
            "session = %d",
            client_number, requested_lpar, requested_session);
    } catch (RegFailException&) {
        msg->lcedRegVconFail();
        xtr_trace(
            "QKRVLCLD: LcedClient VCON request, reg failed, client_id = %d, lpar_id = %d, "
            "session = %d",
            client_number, requested_lpar, requested_session);
    }
    try {
        sendMessage(std::move(msg));
    } catch (IoException&) {
        xtr_trace("QKRVLCLD: LcedClient::processRegVcon IoException, client_id = %d",
                  client_number);
        throw;
    }
}

// One CEC per query in ascending client id order; past the last one, that one again. The
// index is never reset for the life of the connection.
void LcedClient::processQueryCsps(MessagePtr msg) {
    try {
        // With CEC clients 4 and 9 the first query moves the index from 0 to 4 and the second to
        // 9. The third search throws before the assignment, so the index stays 9 and the catch
        // block names client 9 again.
        csp_query_index = client_manager.findNextClientByType(csp_query_index, CSP_CLIENT);
        msg->lcedCspQueryResponse(client_manager.getClientMtms(csp_query_index));
        xtr_trace("QKRVLCLD: LcedClient processed queryCSPs request, client_id = %d",
                  client_number);
    } catch (ClientNotFoundException&) {
        try {
            msg->lcedCspQueryResponse(client_manager.getClientMtms(csp_query_index));
        } catch (ClientNotFoundException&) {
            // Reached when the client at the index cannot be found either, for instance because
            // the CEC named last has gone. The requester still gets an answer.
            msg->lcedCspQueryFail();
        }
    }
    try {
        sendMessage(std::move(msg));
    } catch (IoException&) {
        xtr_trace("QKRVLCLD: LcedClient::processQueryCsps IoException, client_id = %d",
                  client_number);
        throw;
    }
}

void LcedClient::processDetectCsps(MessagePtr) {
    // The message is freed on return and nothing is sent back. The request needs its own case all
    // the same, since the default would try to register the sender as a provider.
    xtr_trace(
        "QKRVLCLD: LcedClient processed a detect CSPs request, this command is deprecated, "
        "client_id = %d",
        client_number);
}
