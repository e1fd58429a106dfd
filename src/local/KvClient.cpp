/*
 * Serves one console connection: processMessages() takes whole messages from the interface, counts
 * them and hands each to a handler chosen by major opcode, which then chooses by minor opcode.
 * Message ownership moves along this path, and most answers are built over the request itself and
 * written back through answer(). Pass-through requests leave through the vport router instead and
 * come back here only when no route is found. A successful registration is remembered so that the
 * destructor can withdraw it.
 */
#include "local/KvClient.h"

#include <cstring>

#include "core/ClientManager.h"
#include "core/DaemonCounters.h"
#include "core/KvException.h"
#include "core/TraceLog.h"
#include "global/GlobalConfig.h"
#include "global/RegListRecord.h"

namespace {

// Majors outside the four handled ones are counted together, matching the default branch in
// processMessages().
DaemonCounters::RequestKind requestKind(unsigned char major) {
    switch (major) {
        case KV_QUERY:
            return DaemonCounters::CONSOLE_QUERY;
        case KV_REGISTER:
            return DaemonCounters::CONSOLE_REGISTER;
        case KV_CSP_PASS_THROUGH:
            return DaemonCounters::CONSOLE_CSP_PASS_THROUGH;
        case KV_BPA_PASS_THROUGH:
            return DaemonCounters::CONSOLE_BPA_PASS_THROUGH;
        default:
            return DaemonCounters::CONSOLE_OTHER;
    }
}

}  // namespace

KvClient::KvClient(ClientManager& client_manager, GlobalConfig& global_config)
    : Client(KV_CLIENT), client_manager(client_manager), global_config(global_config) {
    // Stays -1 until acceptConnection() succeeds; closeFd() takes -1 to mean there is nothing to
    // close.
    fd = -1;
}

KvClient::KvClient(ClientManager& client_manager, GlobalConfig& global_config, int fd)
    : Client(KV_CLIENT),
      interface(fd),
      client_manager(client_manager),
      global_config(global_config) {
    // The client keeps its own copy of the descriptor beside the one given to the interface, and
    // closeFd() tests this copy.
    this->fd = fd;
}

KvClient::~KvClient() {
    // Withdraws the registration only if one was accepted, so that it does not outlive the
    // connection it belongs to.
    if (client_registered) global_config.localRegDown(client_number);
    try {
        closeFd();
    } catch (IoException&) {
    }
    xtr_trace("QKRVKCLD: KvClient::~KvClient() run for client_id = %d", client_number);
}

int KvClient::acceptConnection(int listen_fd) {
    try {
        fd = interface.acceptFd(listen_fd);
    } catch (IoException&) {
        xtr_trace("QKRVKCLD: KvClient::acceptConnection failed.");
        throw;
    }
    return fd;
}

// Safe to repeat: once fd is -1, a further call only resets socket_type. If the interface fails to
// close, the exception leaves both fields as they were.
void KvClient::closeFd() {
    if (fd != -1) {
        try {
            interface.closeFd();
        } catch (IoException&) {
            xtr_trace("QKRVKCLD: KvClient::closeFd() got an IoException.");
            throw;
        }
        fd = -1;
    }
    socket_type = KV_UNASSIGNED;
}

void KvClient::processMessages() {
    try {
        // A hold stops the loop after the message that filled a queue; the rest waits.
        while (!readingHeld()) {
            xtr_trace("QKRVKVCD: Reading KvClient, fd = %d, client_id = %d.", fd, client_number);
            MessagePtr msg = interface.getMessage();
            if (!msg) return;
            // Stamped before dispatch, because the handlers take the message away and the number
            // has to travel with it.
            msg->setSourceClient(client_number);
            // The console header stays in its region for the answer built over it later.
            msg->header_len = 0;
            // Counted before dispatch, so requests that end in an error answer are counted too.
            DaemonCounters::countRequest(requestKind(msg->kvGetMajorOpcode()));
            switch (msg->kvGetMajorOpcode()) {
                case KV_QUERY:
                    processKvQuery(std::move(msg));
                    break;
                case KV_REGISTER:
                    processKvRegister(std::move(msg));
                    break;
                case KV_CSP_PASS_THROUGH:
                    processCspPassThrough(std::move(msg));
                    break;
                case KV_BPA_PASS_THROUGH:
                    processBpaPassThrough(std::move(msg));
                    break;
                default:
                    badMajorOpcodeHandler(std::move(msg));
            }
        }
    } catch (IoException&) {
        xtr_trace("QKRVKCLD: KvClient:processMessages got an IoException, client_id = %d",
                  client_number);
        throw;
    }
}

void KvClient::processWritable() {
    try {
        interface.flushOutput();
    } catch (IoException&) {
        xtr_trace("QKRVKCLD: KvClient::sendMessage failed, client_id = %d.", client_number);
        throw;
    }
}

// Unlike sendMessage(), a failure here passes on an IoException that does not carry the message:
// the answer was built here, so there is no other sender to return it to.
void KvClient::answer(MessagePtr msg) {
    xtr_trace("QKRVKVCD: Writing KvClient, fd = %d, client_id = %d.", fd, client_number);
    interface.sendMessage(*msg);
}

// Each builder turns the request into its answer in place, and the single answer() at the end
// sends it. The default branch must return, because its message has already been moved away and
// answered.
void KvClient::processKvQuery(MessagePtr msg) {
    switch (msg->kvGetMinorOpcode()) {
        case QUERY_BPAS_REQUEST:
            global_config.buildQueryBpaResponse(*msg);
            break;
        case QUERY_CSPS_REQUEST:
            global_config.buildQueryCspResponse(*msg);
            break;
        case QUERY_GLOBAL_BPAS_REQUEST:
            global_config.buildQueryGlobalBpaResponse(*msg);
            break;
        case QUERY_GLOBAL_CSPS_REQUEST:
            global_config.buildQueryGlobalCspResponse(*msg);
            break;
        case QUERY_GLOBAL_IPS_REQUEST:
            global_config.buildQueryGlobalIPResponse(*msg);
            break;
        case QUERY_REMOTE_CSPS_REQUEST:
            global_config.buildQueryRemoteCspResponse(*msg);
            break;
        case QUERY_REMOTE_BPAS_REQUEST:
            global_config.buildQueryRemoteBpaResponse(*msg);
            break;
        case QUERY_TOLM_MTMS_REQUEST:
            global_config.buildQueryTolmMTMSResponse(*msg);
            break;
        default:
            badMinorOpcodeHandler(std::move(msg));
            return;
    }
    answer(std::move(msg));
}

// The payload is a 4-byte address, 4 bytes of seconds and 4 of microseconds, 12 in all.
// REG_MASK_REQUEST adds a 4-byte mask, making 16; the other two kinds imply their mask.
void KvClient::processKvRegister(MessagePtr msg) {
    unsigned int reg_mask = 0;
    unsigned char failure_minor = 0;
    int expected_length = 12;
    switch (msg->kvGetMinorOpcode()) {
        case REG_ZOR_REQUEST:
            reg_mask = KV_ZOR_LIST;
            failure_minor = REG_ZOR_FAILURE;
            break;
        case REG_EL_REQUEST:
            reg_mask = KV_EL_LIST;
            failure_minor = REG_EL_FAILURE;
            break;
        case REG_MASK_REQUEST:
            failure_minor = REG_MASK_FAILURE;
            expected_length = 16;
            break;
        default:
            badMinorOpcodeHandler(std::move(msg));
            return;
    }
    // The length must match exactly, which makes the fixed offsets below valid. A mask request of
    // 12 bytes is refused, and so is a ZOR request of 16.
    if (msg->payload_len != expected_length) {
        msg->kvRegisterFail(failure_minor, KV_INVALID_PAYLOAD);
        answer(std::move(msg));
        return;
    }
    if (expected_length == 16) std::memcpy(&reg_mask, msg->payload + 12, 4);
    // kv_address is not filled in here, so localRegUp() receives it with the constructor's marker
    // value.
    RegListRecord record;
    record.client_id = client_number;
    std::memcpy(&record.ip_address, msg->payload, 4);
    std::memcpy(&record.start_time.tv_sec, msg->payload + 4, 4);
    std::memcpy(&record.start_time.tv_usec, msg->payload + 8, 4);
    record.reg_mask = reg_mask;
    try {
        // The message is lent, not moved, so it is still here to carry the failure answer when the
        // registration is refused.
        global_config.localRegUp(*msg, record);
    } catch (RegDupException&) {
        msg->kvRegisterFail(failure_minor, KV_DUPLICATE_REG);
        answer(std::move(msg));
        return;
    } catch (RegMaxExceededException&) {
        msg->kvRegisterFail(failure_minor, KV_FULL_REG_LIST);
        answer(std::move(msg));
        return;
    }
    // Set only after localRegUp() returned normally. A refused later attempt does not clear it, so
    // an earlier registration is still withdrawn by the destructor.
    client_registered = true;
    // ZOR and EL registrations are answered through the candidate list distribution.
    if (msg->kvGetMinorOpcode() == REG_MASK_REQUEST) {
        msg->kvRegisterResponse(REG_MASK_RESPONSE);
        answer(std::move(msg));
    }
}

void KvClient::passThrough(MessagePtr msg, ClientType device_type) {
    // Read before the call, since the message is moved away in the same argument list and the
    // order of evaluation there is not fixed.
    const unsigned int vport = msg->kvGetVport();
    try {
        global_config.sendToVport(std::move(msg), client_number, vport, device_type);
    } catch (ClientNotFoundException& failure) {
        // The exception can bring the undelivered message back, which is then answered with a bad
        // vport error. When it holds none, there is nothing left to build an answer on.
        if (MessagePtr unrouted = failure.takeMessage()) badVportHandler(std::move(unrouted));
    }
}

void KvClient::processCspPassThrough(MessagePtr msg) {
    // The minor opcode is checked before routing, so a request with both a wrong minor and an
    // unknown vport is answered for the minor.
    if (msg->kvGetMinorOpcode() != CSP_REQUEST) {
        badMinorOpcodeHandler(std::move(msg));
        return;
    }
    passThrough(std::move(msg), CSP_CLIENT);
}

void KvClient::processBpaPassThrough(MessagePtr msg) {
    const unsigned char minor = msg->kvGetMinorOpcode();
    if (minor != BPA_DATA_REQUEST && minor != BPA_NO_DATA_REQUEST) {
        badMinorOpcodeHandler(std::move(msg));
        return;
    }
    passThrough(std::move(msg), BPA_CLIENT);
}

// The connection stays open after this answer, and processMessages() goes on with the next
// message.
void KvClient::badMajorOpcodeHandler(MessagePtr msg) {
    msg->kvErrorResponse(KV_INVALID_MAJOR_OPCODE);
    answer(std::move(msg));
}

void KvClient::badMinorOpcodeHandler(MessagePtr msg) {
    msg->kvErrorResponse(KV_INVALID_MINOR_OPCODE);
    answer(std::move(msg));
}

void KvClient::badVportHandler(MessagePtr msg) {
    msg->kvErrorResponse(KV_BAD_VPORT);
    answer(std::move(msg));
}

void KvClient::sendMessage(MessagePtr msg) {
    xtr_dump_bytes("QKRVKCLD: header = ", msg->header, msg->header_len);
    xtr_dump_bytes("QKRVKCLD: payload = ", msg->payload, msg->payload_len);
    xtr_trace("QKRVKVCD: Writing KvClient, fd = %d, client_id = %d.", fd, client_number);
    try {
        interface.sendMessage(*msg);
    } catch (IoException&) {
        xtr_trace("QKRVKCLD: KvClient::sendMessage failed, client_id = %d.", client_number);
        // The interface only borrowed the message, so it is still whole and travels back inside
        // the exception for the caller to deal with.
        throw IoException(std::move(msg));
    }
}
