/*
 * Runs one link to another console's daemon, from connecting or accepting to teardown. sendMessage
 * completes the trailer of each outgoing message and keeps requests in request_list until
 * processGlobalResponse matches their answer or purgeQueue fails them. processMessages sorts
 * incoming messages by trailer type: requests are answered here or passed to a local device,
 * responses go back to the requester, and asynchronous messages update GlobalConfig or go to local
 * applications. The accepting side is up at once and says so; the connecting side is up only when
 * that message arrives.
 */
#include "global/GlobalPeer.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "core/ClientManager.h"
#include "core/ConnectionLiveness.h"
#include "core/KvException.h"
#include "core/TraceLog.h"
#include "events/KvSysEvent.h"
#include "global/GlobalCorrelator.h"

// Starts without a connection: acceptConnection or connectToPeer supplies the descriptor, and
// closeFd does nothing while fd is -1.
GlobalPeer::GlobalPeer(ClientManager& client_manager, GlobalConfig& global_config,
                       KvSysEvent& sys_event)
    : GlobalPeer(client_manager, global_config, sys_event, -1) {}

GlobalPeer::GlobalPeer(ClientManager& client_manager, GlobalConfig& global_config,
                       KvSysEvent& sys_event, int fd, unsigned int first_seq_num)
    : Client(GLOBAL_PEER),
      seq_num(first_seq_num),
      interface(fd),
      client_manager(client_manager),
      global_config(global_config),
      sys_event(sys_event) {
    // The parameter hides the member of the same name, so this-> is needed; without it the member
    // would stay unset.
    this->fd = fd;
    xtr_trace("QKRVGPET: -> GlobalPeer::GlobalPeer()");
    xtr_trace("QKRVGPET: <- GlobalPeer::GlobalPeer()");
}

// Waiting requesters get their failure first, then GlobalConfig learns that the peer is gone, and
// the descriptor is closed last.
GlobalPeer::~GlobalPeer() {
    xtr_trace("QKRVGPET: -> GlobalPeer::~GlobalPeer()");
    purgeQueue(KV_GLOBAL_COMM_ERROR);
    connectionDown();
    // An exception that leaves a destructor ends the process, so a failed close is swallowed here.
    try {
        closeFd();
    } catch (IoException&) {
    }
    xtr_trace("QKRVGPED: GlobalPeer::~GlobalPeer() run for client_id = %d", client_number);
    xtr_trace("QKRVGPET: <- GlobalPeer::~GlobalPeer()");
}

// Takes the address in host byte order. inet_ntop expects network order, hence htonl; the text is
// used for traces and events.
void GlobalPeer::setPeerAddress(unsigned int address) {
    peer_address = address;
    in_addr network = {htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &network, text, sizeof(text));
    ip_string = text;
}

// An IoException in the first block, from accepting or from registering the peer with
// connectionUp, is reported as a configuration mismatch. On success the peer is told with a
// connection-up message, which the connecting side waits for.
int GlobalPeer::acceptConnection(int server_fd) {
    xtr_trace("QKRVGLPT: -> GlobalPeer::acceptConnection()");
    try {
        fd = interface.acceptFd(server_fd);
        setPeerAddress(interface.getIpAddress());
        connectionUp(GlobalConfig::INBOUND_CONNECTION);
    } catch (IoException&) {
        sys_event.logTolmMismatchEvent(ip_string);
        // The other side can be told only if a connection exists. A failure to send the mismatch
        // is ignored, because the accept is given up in either case.
        if (interface.getFd() >= 0) {
            try {
                sendConfigMismatch();
            } catch (IoException&) {
            }
        }
        xtr_trace("QKRVGLPD: GlobalPeer::acceptConnection failed.");
        xtr_trace("QKRVGLPT: <~ GlobalPeer::acceptConnection()");
        throw IoException();
    }
    // A configured peer whose connection breaks here is no configuration mismatch.
    try {
        sendConnectionUp();
    } catch (IoException&) {
        xtr_trace("QKRVGLPT: <~ GlobalPeer::acceptConnection()");
        throw;
    }
    xtr_trace("QKRVGLPT: <- GlobalPeer::acceptConnection()");
    return fd;
}

// A successful return means only that the descriptor exists. The link counts as up when
// CONNECTION_UP_ASYNC arrives and processGlobalAsync calls connectionUp.
int GlobalPeer::connectToPeer(unsigned int ip_address, int port_number) {
    try {
        fd = interface.connectFd(ip_address, port_number);
    } catch (IoException&) {
        xtr_trace("QKRVGLPD: GlobalPeer::connectToPeer failed, ip = %d, port = %d", ip_address,
                  port_number);
        throw;
    }
    // Has to be set before messages are processed, because connectionUp passes peer_address to
    // GlobalConfig to identify the peer.
    setPeerAddress(ip_address);
    // Limits the wait for the peer's connection-up message. The timer takes 100 units per second,
    // so a setting of 30 seconds becomes 3000.
    connect_alarm =
        std::make_unique<Timer>(ConnectionLiveness::current().peer_connect_seconds * 100);
    return fd;
}

// Has an effect only between connectToPeer and connectionUp, since the alarm exists only then. The
// alarm is cleared before the exception, so one expiry is reported once.
void GlobalPeer::checkTimers(const timeval& current_time) {
    if (!connect_alarm || !connect_alarm->hasTimerExpired(current_time)) return;
    connect_alarm.reset();
    xtr_trace("QKRVGLPD: GlobalPeer connection to %s not up after %d seconds, closing it.",
              ip_string.c_str(), ConnectionLiveness::current().peer_connect_seconds);
    sys_event.logConnectFailEvent(ip_string);
    throw ClientDownException();
}

// Used by both sides: INBOUND_CONNECTION after an accept, OUTBOUND_CONNECTION after the peer's
// connection-up message. These are the two states in which GlobalConfig::sendToVport lets requests
// through.
void GlobalPeer::connectionUp(GlobalConfig::GlobalPeerState status) {
    connect_alarm.reset();
    client_status = CLIENT_ACTIVE;
    global_config.globalPeerUp(client_number, peer_address, status);
}

void GlobalPeer::connectionDown() {
    client_status = CLIENT_INACTIVE;
    global_config.globalPeerDown(client_number);
}

// Builds a message for the peer daemon itself, hence the class mask 0. A minor code other than
// CONNECTION_UP_ASYNC produces the mismatch message.
void GlobalPeer::sendControlAsync(unsigned char minor) {
    auto message = std::make_unique<Message>();
    if (minor == CONNECTION_UP_ASYNC) {
        message->kvGlobalConnectionUpAsync();
    } else {
        message->kvGlobalConfigMismatchAsync();
    }
    // Type and trailer must both be in place before sendMessage, which discards unknown types and
    // writes trailer contents only for requests.
    message->setMessageType(KV_ASYNC_MSG);
    GlobalCorrelator::forAsync(0).toTrailer(*message);
    sendMessage(std::move(message));
}

void GlobalPeer::sendConnectionUp() {
    sendControlAsync(CONNECTION_UP_ASYNC);
}

void GlobalPeer::sendConfigMismatch() {
    sendControlAsync(CONFIG_MISMATCH_ASYNC);
}

// Takes ownership of the message. A request stays in request_list after it is sent, other messages
// are freed, and after a failed write the message travels back to the caller inside the
// IoException.
void GlobalPeer::sendMessage(MessagePtr msg_ptr) {
    xtr_dump_bytes("QKRVGLPD: header = ", msg_ptr->header, msg_ptr->header_len);
    xtr_dump_bytes("QKRVGLPD: payload = ", msg_ptr->payload, msg_ptr->payload_len);
    // Tells the receiver that a trailer follows the payload.
    msg_ptr->kvGetHdrPtr()->internal_use = GLOBAL_TRAILER;
    const unsigned char type = msg_ptr->getMessageType();
    if (type != KV_REQUEST_MSG && type != KV_RESPONSE_MSG && type != KV_ASYNC_MSG) {
        xtr_trace("QKRVGLPD: sendMessage unexpected message deleted, client_id = %d.",
                  client_number);
        return;
    }
    if (type == KV_REQUEST_MSG) {
        // The number identifies the answer and the source client says who gets it. Both stay
        // readable in the kept request, so no separate table is needed.
        GlobalCorrelator::forRequest(seq_num, msg_ptr->getSourceClient()).toTrailer(*msg_ptr);
        // Numbers run up to SEQUENCE_MAX - 1 and then start again at SEQUENCE_MIN. Were
        // SEQUENCE_MAX 10, number 9 would still be used and SEQUENCE_MIN would follow it.
        if (++seq_num > SEQUENCE_MAX - 1) seq_num = SEQUENCE_MIN;
    } else {
        // The trailer bytes are already there, from processGlobalRequest for a response or from
        // forAsync for an asynchronous message. Only the length is set, because rewriting them
        // would lose the peer's sequence number or the class mask.
        msg_ptr->trailer_len = GLOBAL_TRAILER_SIZE;
    }
    xtr_trace("QKRVGLPD: Writing GlobalPeer, fd = %d, client_id = %d, ip_address = %s.", fd,
              client_number, ip_string.c_str());
    try {
        interface.sendMessage(*msg_ptr);
    } catch (IoException&) {
        xtr_trace("QKRVGLPD: GlobalPeer::sendMessage failed, client_id = %d.", client_number);
        // The request has not been added to request_list at this point, so purgeQueue will not
        // fail it a second time.
        throw IoException(std::move(msg_ptr));
    }
    // A request is kept until the peer answers, or failed with 1011 when the connection ends.
    if (type == KV_REQUEST_MSG) request_list.push_back(std::move(msg_ptr));
}

// Handles messages until the interface has none left to give. An IoException passes to the caller,
// which has to end the connection.
void GlobalPeer::processMessages() {
    while (true) {
        xtr_trace("QKRVGLPD: Reading GlobalPeer, fd = %d, client_id = %d, ip_address = %s.", fd,
                  client_number, ip_string.c_str());
        MessagePtr message;
        try {
            message = interface.getMessage();
        } catch (IoException&) {
            xtr_trace("QKRVGLPD: GlobalPeer::processMessages got an IoException, client_id = %d",
                      client_number);
            throw;
        }
        if (!message) return;
        // The sender's number for this link replaces whatever source the message had, so answers
        // find their way back to this connection.
        message->setSourceClient(client_number);
        // processGlobalResponse and processGlobalAsync set the length again for messages that are
        // passed on with their header.
        message->header_len = 0;
        const GlobalCorrelator trailer = GlobalCorrelator::fromTrailer(*message);
        const bool has_trailer = message->trailer_len == GLOBAL_TRAILER_SIZE;
        // The type byte counts only when a full trailer arrived. Otherwise 0 is used in place of
        // leftover bytes from the trailer region.
        switch (has_trailer ? trailer.trailer_type : 0) {
            case KV_REQUEST_MSG:
                processGlobalRequest(std::move(message));
                break;
            case KV_RESPONSE_MSG:
                processGlobalResponse(std::move(message));
                break;
            case KV_ASYNC_MSG:
                processGlobalAsync(std::move(message));
                break;
            default:
                xtr_trace("QKRVGLPF: processMessages unexpected message deleted, client_id = %d.",
                          client_number);
        }
    }
}

void GlobalPeer::processWritable() {
    try {
        interface.flushOutput();
    } catch (IoException&) {
        xtr_trace("QKRVGLPD: GlobalPeer::sendMessage failed, client_id = %d.", client_number);
        throw;
    }
}

void GlobalPeer::reply(MessagePtr msg_ptr) {
    sendMessage(std::move(msg_ptr));
}

// The trailer is turned into a response trailer first, so any answer built in this message
// carries it back to the peer's requester.
void GlobalPeer::processGlobalRequest(MessagePtr msg_ptr) {
    // Only the type byte changes. The sequence number behind it stays as the peer sent it, and
    // that is how the peer finds its own request again.
    msg_ptr->trailer[0] = KV_RESPONSE_MSG;
    msg_ptr->trailer_len = 0;
    switch (msg_ptr->kvGetMajorOpcode()) {
        case KV_QUERY:
            processKvQuery(std::move(msg_ptr));
            break;
        case KV_REGISTER:
            processKvRegister(std::move(msg_ptr));
            break;
        case KV_CSP_PASS_THROUGH:
            processCspPassThrough(std::move(msg_ptr));
            break;
        case KV_BPA_PASS_THROUGH:
            processBpaPassThrough(std::move(msg_ptr));
            break;
        default:
            badMajorOpcodeHandler(std::move(msg_ptr));
    }
}

// A peer can ask for the vport lists only. Each builder turns the request into its response in
// place, so the same message is sent back.
void GlobalPeer::processKvQuery(MessagePtr msg_ptr) {
    switch (msg_ptr->kvGetMinorOpcode()) {
        case QUERY_CSPS_REQUEST:
            global_config.buildQueryCspResponse(*msg_ptr);
            break;
        case QUERY_BPAS_REQUEST:
            global_config.buildQueryBpaResponse(*msg_ptr);
            break;
        case QUERY_GLOBAL_CSPS_REQUEST:
            global_config.buildQueryGlobalCspResponse(*msg_ptr);
            break;
        case QUERY_GLOBAL_BPAS_REQUEST:
            global_config.buildQueryGlobalBpaResponse(*msg_ptr);
            break;
        default:
            badMinorOpcodeHandler(std::move(msg_ptr));
            // The handler has already taken the message and replied, so the common reply below
            // must not run.
            return;
    }
    reply(std::move(msg_ptr));
}

// Registrations reach a daemon from its own applications only.
void GlobalPeer::processKvRegister(MessagePtr msg_ptr) {
    badMinorOpcodeHandler(std::move(msg_ptr));
}

// Every console connects to every other, so a request for a third console's device has no
// business here: forwarded with this link's trailer, its answer could never be matched back
// by the console that asked.
void GlobalPeer::passThrough(MessagePtr msg_ptr, ClientType device_type) {
    // Read before the message is moved into sendToVport, after which msg_ptr is empty.
    const unsigned int vport = msg_ptr->kvGetVport();
    if ((vport & GlobalConfig::LOCAL_MASK) != global_config.getGlobalVport()) {
        xtr_trace("QKRVGLPD: GlobalPeer refused to relay a request for vport %x, client_id = %d.",
                  vport, client_number);
        badVportHandler(std::move(msg_ptr));
        return;
    }
    try {
        global_config.sendToVport(std::move(msg_ptr), client_number, vport, device_type);
    } catch (ClientNotFoundException& failure) {
        // The exception normally brings the message back, and it then becomes a KV_BAD_VPORT
        // answer. If it holds none, there is nothing left to answer with.
        if (MessagePtr unrouted = failure.takeMessage()) badVportHandler(std::move(unrouted));
    }
}

void GlobalPeer::processCspPassThrough(MessagePtr msg_ptr) {
    if (msg_ptr->kvGetMinorOpcode() != CSP_REQUEST) {
        badMinorOpcodeHandler(std::move(msg_ptr));
        return;
    }
    passThrough(std::move(msg_ptr), CSP_CLIENT);
}

void GlobalPeer::processBpaPassThrough(MessagePtr msg_ptr) {
    const unsigned char minor = msg_ptr->kvGetMinorOpcode();
    if (minor != BPA_DATA_REQUEST && minor != BPA_NO_DATA_REQUEST) {
        badMinorOpcodeHandler(std::move(msg_ptr));
        return;
    }
    passThrough(std::move(msg_ptr), BPA_CLIENT);
}

// Like the two handlers below, it turns the request itself into the error answer, so the peer's
// sequence number goes back with it.
void GlobalPeer::badMajorOpcodeHandler(MessagePtr msg_ptr) {
    msg_ptr->kvErrorResponse(KV_INVALID_MAJOR_OPCODE);
    reply(std::move(msg_ptr));
}

void GlobalPeer::badMinorOpcodeHandler(MessagePtr msg_ptr) {
    msg_ptr->kvErrorResponse(KV_INVALID_MINOR_OPCODE);
    reply(std::move(msg_ptr));
}

void GlobalPeer::badVportHandler(MessagePtr msg_ptr) {
    msg_ptr->kvErrorResponse(KV_BAD_VPORT);
    reply(std::move(msg_ptr));
}

// Matches an answer to its request by sequence number. If client 7's request left as number 41, an
// answer with 41 in its trailer goes to client 7, and the kept request is dropped.
void GlobalPeer::processGlobalResponse(MessagePtr msg_ptr) {
    msg_ptr->header_len = KV_HEADER_SIZE;
    msg_ptr->trailer_len = 0;
    // Clearing trailer_len does not touch the trailer bytes, so the number can still be read here.
    const unsigned int answered = GlobalCorrelator::fromTrailer(*msg_ptr).synch.seq_num;
    auto request = request_list.begin();
    // The whole list is searched, since answers need not arrive in the order of the requests.
    while (request != request_list.end() &&
           GlobalCorrelator::fromTrailer(**request).synch.seq_num != answered) {
        ++request;
    }
    if (request == request_list.end()) {
        xtr_trace(
            "QKRVGLPF: processGlobalResponse unexpected KV_RESPONSE_MSG deleted, client_id = %d.",
            client_number);
        return;
    }
    // Taken before erase, which frees the request that holds it.
    const unsigned int requester = GlobalCorrelator::fromTrailer(**request).synch.source_client;
    request_list.erase(request);
    // Requester 0 is the daemon itself, so there is no client to deliver the answer to.
    if (requester == 0) {
        xtr_trace("QKRVGLPD: processGlobalResponse unexpected internal Message, client_id = %d.",
                  client_number);
        return;
    }
    try {
        global_config.sendToClient(std::move(msg_ptr), client_number, requester);
    } catch (ClientNotFoundException&) {
        xtr_trace("QKRVGLPD: processGlobalResponse ClientNotFoundException, client_id = %d.",
                  client_number);
    }
}

void GlobalPeer::processGlobalAsync(MessagePtr msg_ptr) {
    msg_ptr->header_len = KV_HEADER_SIZE;
    msg_ptr->trailer_len = 0;
    // Read up front, because several cases below give the message away or free it.
    const unsigned int vport = msg_ptr->kvGetVport();
    switch (msg_ptr->kvGetMinorOpcode()) {
        case CSP_ASYNC:
            global_config.sendAsyncToLocalList(std::move(msg_ptr), KV_ADAPTER);
            break;
        case BPA_ASYNC:
            // The first payload byte decides which registrations get the message. The length is
            // tested first, so an empty payload matches neither kind.
            if (msg_ptr->payload_len > 0 && msg_ptr->payload[0] == DCA_ASYNCH) {
                global_config.sendAsyncToLocalList(std::move(msg_ptr), KV_SWITCH);
            } else if (msg_ptr->payload_len > 0 && msg_ptr->payload[0] == BPA_ASYNCH) {
                global_config.sendAsyncToLocalList(std::move(msg_ptr), KV_BPA);
            } else {
                xtr_trace("QKRVGLPD: processGlobalAsync, unknown BPA_ASYNC = %d",
                          msg_ptr->payload[0]);
            }
            break;
        case BPA_UP_ASYNC:
            global_config.remoteVportUp(client_number, vport, BPA_CLIENT);
            break;
        case CSP_UP_ASYNC:
            global_config.remoteVportUp(client_number, vport, CSP_CLIENT);
            break;
        case BPA_DOWN_ASYNC:
            global_config.remoteVportDown(client_number, vport, BPA_CLIENT);
            break;
        case CSP_DOWN_ASYNC:
            global_config.remoteVportDown(client_number, vport, CSP_CLIENT);
            break;
        case REG_UP_ASYNC:
        case REG_DOWN_ASYNC: {
            // A peer speaks only for the applications connected to it: a record naming another
            // console, this one above all, would let it add or remove registrations that steer
            // this console's messages to its local clients.
            const int count = RegListRecord::recordsInPayload(*msg_ptr);
            std::vector<RegListRecord> records;
            for (int i = 0; i < count; ++i) {
                const RegListRecord record = RegListRecord::fromPayload(*msg_ptr, i);
                if (record.kv_address == peer_address) {
                    records.push_back(record);
                } else {
                    xtr_trace(
                        "QKRVGLPF: processGlobalAsync dropped a registration record for kv_address "
                        "= %x from peer %x",
                        record.kv_address, peer_address);
                }
            }
            // If each record was dropped, GlobalConfig is not called at all.
            if (records.empty()) break;
            if (msg_ptr->kvGetMinorOpcode() == REG_UP_ASYNC) {
                global_config.remoteRegUp(records.data(), static_cast<int>(records.size()));
            } else {
                global_config.remoteRegDown(records.data(), static_cast<int>(records.size()));
            }
            break;
        }
        case TOLM_MTMS_ASYNC: {
            // The payload is read as a string only up to its end, NUL or not.
            const int length = std::min(msg_ptr->payload_len, BaseMessage::PAYLOAD_CAPACITY);
            const char* text = reinterpret_cast<const char*>(msg_ptr->payload);
            const std::string mtms(text, strnlen(text, static_cast<size_t>(length)));
            // The text has been copied into mtms, so the message is no longer needed for the calls
            // below.
            msg_ptr.reset();
            global_config.setPeerMtms(peer_address, mtms);
            global_config.peerConnectionRegBroadcast(peer_address);
            break;
        }
        case CONFIG_MISMATCH_ASYNC:
            sys_event.logTolmMismatchEvent(ip_string);
            break;
        case CONNECTION_UP_ASYNC:
            msg_ptr.reset();
            // Completes what connectToPeer began: it clears the connect alarm and opens the link
            // for requests.
            connectionUp(GlobalConfig::OUTBOUND_CONNECTION);
            break;
        default: {
            // Read into a variable before the move. Within the call, the order in which arguments
            // are evaluated is not fixed, so the message could already be gone.
            const unsigned int reg_mask = GlobalCorrelator::fromTrailer(*msg_ptr).asynch.reg_mask;
            global_config.sendAsyncToLocalList(std::move(msg_ptr), reg_mask);
        }
    }
}

// Answers each waiting request with the given return code, oldest first. A request leaves the list
// before it is delivered, so the loop ends even when requesters have gone.
void GlobalPeer::purgeQueue(unsigned int return_code) {
    while (!request_list.empty()) {
        MessagePtr request = std::move(request_list.front());
        request_list.pop_front();
        // The requester is taken from the trailer before kvFailMessage turns the kept request into
        // its own failure answer.
        const unsigned int requester = GlobalCorrelator::fromTrailer(*request).synch.source_client;
        request->kvFailMessage(return_code);
        request->trailer_len = 0;
        try {
            global_config.sendToClient(std::move(request), client_number, requester);
        } catch (ClientNotFoundException&) {
            xtr_trace("QKRVGLPD: processGlobalResponse ClientNotFoundException, client_id = %d.",
                      client_number);
        }
    }
}

// Can be called again after a successful close, because fd is then -1. If closing fails, fd and
// peer_address keep their values and the exception goes to the caller.
void GlobalPeer::closeFd() {
    xtr_trace("QKRVGLPT: -> GlobalPeer::closeFd()");
    if (fd != -1) {
        try {
            interface.closeFd();
        } catch (IoException&) {
            xtr_trace("QKRVGLPD: GlobalPeer::closeFd() got an IoException.");
            xtr_trace("QKRVGLPT: <~ GlobalPeer::closeFd()");
            throw;
        }
        fd = -1;
        peer_address = 0;
    }
    xtr_trace("QKRVGLPT: <- GlobalPeer::closeFd()");
}
