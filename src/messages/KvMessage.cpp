/*
 * Turns a message into KV requests, responses, failures and asynchronous notices by writing the
 * header region and the matching lengths. Most builders work in place: a payload that is to be
 * sent must be there, with payload_len set, before the call, because the header's length field is
 * copied from it. Several builders call a more general one and then overwrite the opcodes it
 * wrote, so the order of those steps matters. Failures instead replace the payload with a
 * four-byte error code.
 */
#include "messages/KvMessage.h"

#include <algorithm>
#include <cstring>

#include "core/DaemonCounters.h"

namespace {

// The part of a peer trailer a pass-through response carries back from its request.
constexpr int COPIED_TRAILER_BYTES = 24;
// kvCopyRequest() copies this many bytes out of one trailer region and into another, so both must
// be large enough.
static_assert(COPIED_TRAILER_BYTES <= BaseMessage::TRAILER_CAPACITY);

// A requested payload length, cut so the message never claims bytes beyond the region.
int fittedLength(unsigned int length) {
    // A length of 3000 becomes 2000; smaller ones are unchanged.
    return static_cast<int>(std::min<unsigned int>(length, BaseMessage::PAYLOAD_CAPACITY));
}

// Used by kvFailMessage() and wider than the list in kvIsRequest(), which accepts only the four
// BPA and CSP queries.
bool isQueryRequest(unsigned char minor) {
    switch (minor) {
        case QUERY_BPAS_REQUEST:
        case QUERY_CSPS_REQUEST:
        case QUERY_GLOBAL_CSPS_REQUEST:
        case QUERY_GLOBAL_BPAS_REQUEST:
        case QUERY_VERSION_REQUEST:
        case QUERY_FSPS_REQUEST:
        case QUERY_FSP_DATA_REQUEST:
        case QUERY_GLOBAL_IPS_REQUEST:
        case QUERY_REMOTE_CSPS_REQUEST:
        case QUERY_REMOTE_BPAS_REQUEST:
        case QUERY_TOLM_MTMS_REQUEST:
            return true;
        default:
            return false;
    }
}

// Also takes REG_MASK_REQUEST, which kvIsRequest() does not count as a request.
bool isRegisterRequest(unsigned char minor) {
    return minor == REG_ZOR_REQUEST || minor == REG_KORVAN_REQUEST || minor == REG_EL_REQUEST ||
           minor == REG_MASK_REQUEST;
}

bool isBpaRequest(unsigned char minor) {
    return minor == BPA_NO_DATA_REQUEST || minor == BPA_DATA_REQUEST;
}

}  // namespace

// ---- Error and failure responses ----

void KvMessage::kvSetErrorPayload(unsigned int error) {
    // Each call counts one failure, so a failed message should pass through here once.
    DaemonCounters::countFailure(error);
    const uint32_t code = error;
    // The code is copied in the machine's own byte order and overwrites the first four payload
    // bytes; whatever the payload held is no longer part of the message. Type, header_len and
    // trailer_len are left to the caller.
    std::memcpy(payload, &code, sizeof(code));
    payload_len = sizeof(code);
    kvGetHdrPtr()->length = sizeof(code);
}

// Sets both opcodes itself, so it also suits a message whose header names no usable request. The
// other header fields, such as vport, keep their values.
void KvMessage::kvErrorResponse(unsigned int error) {
    KvHeader* hdr = kvGetHdrPtr();
    hdr->bop = KV_BOP;
    hdr->major = KV_ERROR;
    hdr->minor = 0;
    kvSetErrorPayload(error);
    message_type = KV_RESPONSE_MSG;
    header_len = KV_HEADER_SIZE;
    trailer_len = 0;
}

// Keeps bop and the major opcode from the request, so the failure is answered under the same
// major. The pass-through failures below use it too, not only registrations.
void KvMessage::kvRegisterFail(unsigned char minor, unsigned int error) {
    kvGetHdrPtr()->minor = minor;
    kvSetErrorPayload(error);
    message_type = KV_RESPONSE_MSG;
    header_len = KV_HEADER_SIZE;
    trailer_len = 0;
}

void KvMessage::kvCspPassThroughFail(unsigned int error) {
    kvRegisterFail(CSP_FAILURE, error);
}

void KvMessage::kvBpaDataPassThroughFail(unsigned int error) {
    kvRegisterFail(BPA_DATA_FAILURE, error);
}

void KvMessage::kvBpaNoDataPassThroughFail(unsigned int error) {
    kvRegisterFail(BPA_NO_DATA_FAILURE, error);
}

// Carries no error code and is not counted as a failure: the payload stays as it is and the header
// announces its present length.
void KvMessage::kvQueryIPFail() {
    KvHeader* hdr = kvGetHdrPtr();
    hdr->bop = KV_BOP;
    hdr->major = KV_QUERY;
    hdr->minor = QUERY_GLOBAL_IPS_FAILURE;
    hdr->length = static_cast<uint16_t>(payload_len);
    message_type = KV_RESPONSE_MSG;
    header_len = KV_HEADER_SIZE;
    trailer_len = 0;
}

// ---- Pass-through responses ----

void KvMessage::kvCopyRequest(const BaseMessage& request) {
    // memmove: the request may be this message.
    std::memmove(header, request.header, KV_HEADER_SIZE);
    // The trailer bytes are only kept in the region: trailer_len becomes 0 below, so they are not
    // sent unless a later step sets the length.
    std::memmove(trailer, request.trailer, COPIED_TRAILER_BYTES);
    message_type = KV_RESPONSE_MSG;
    header_len = KV_HEADER_SIZE;
    trailer_len = 0;
    // Must follow the header copy, which brought in the request's length; the response announces
    // its own payload instead.
    kvGetHdrPtr()->length = static_cast<uint16_t>(payload_len);
}

void KvMessage::kvCspPassThroughResponse(const BaseMessage& request) {
    kvCopyRequest(request);
    // Set after the copy, which would otherwise put the request's minor opcode back.
    kvGetHdrPtr()->minor = CSP_RESPONSE;
}

void KvMessage::kvBpaDataPassThroughResponse(const BaseMessage& request) {
    kvCopyRequest(request);
    kvGetHdrPtr()->minor = BPA_DATA_RESPONSE;
}

void KvMessage::kvBpaNoDataPassThroughResponse(const BaseMessage& request) {
    kvCopyRequest(request);
    kvGetHdrPtr()->minor = BPA_NO_DATA_RESPONSE;
}

// ---- Requests ----

void KvMessage::kvCspPassThroughRequest(unsigned int vport, unsigned short length) {
    // Borrows the whole header setup, with cage 0, and then replaces the opcodes; doing it the
    // other way round would leave a BPA request.
    kvBpaDataPassThroughRequest(vport, 0, length);
    kvGetHdrPtr()->major = KV_CSP_PASS_THROUGH;
    kvGetHdrPtr()->minor = CSP_REQUEST;
}

void KvMessage::kvBpaDataPassThroughRequest(unsigned int vport, unsigned char cage_id,
                                            unsigned short length) {
    // Only the length is set here; the payload bytes are the caller's to fill. The header gets the
    // fitted length, so the two always agree.
    payload_len = fittedLength(length);
    KvHeader* hdr = kvGetHdrPtr();
    hdr->bop = KV_BOP;
    hdr->major = KV_BPA_PASS_THROUGH;
    hdr->minor = BPA_DATA_REQUEST;
    hdr->length = static_cast<uint16_t>(payload_len);
    hdr->vport = vport;
    hdr->cage_id = cage_id;
    message_type = KV_REQUEST_MSG;
    header_len = KV_HEADER_SIZE;
    trailer_len = 0;
}

void KvMessage::kvBpaNoDataPassThroughRequest(unsigned int vport, unsigned char cage_id,
                                              unsigned short length) {
    kvBpaDataPassThroughRequest(vport, cage_id, length);
    // Differs from the data request in this opcode only.
    kvGetHdrPtr()->minor = BPA_NO_DATA_REQUEST;
}

void KvMessage::kvQueryVportRequest(unsigned char minor) {
    KvHeader* hdr = kvGetHdrPtr();
    hdr->bop = KV_BOP;
    hdr->major = KV_QUERY;
    hdr->minor = minor;
    // The query carries nothing, so both lengths are 0; vport and cage_id are cleared because the
    // header may still hold values from an earlier use.
    hdr->length = 0;
    hdr->vport = 0;
    hdr->cage_id = 0;
    payload_len = 0;
    message_type = KV_REQUEST_MSG;
    header_len = KV_HEADER_SIZE;
    trailer_len = 0;
}

void KvMessage::kvQueryBpasRequest() {
    kvQueryVportRequest(QUERY_BPAS_REQUEST);
}

void KvMessage::kvQueryCspsRequest() {
    kvQueryVportRequest(QUERY_CSPS_REQUEST);
}

void KvMessage::kvQueryRemoteVportRequest(unsigned char minor, unsigned long ip_address) {
    // Comes first because it sets both lengths to 0, and the address is added afterwards.
    kvQueryVportRequest(minor);
    // An unsigned long may have eight bytes; narrowing it keeps the address at four on every
    // platform. The bytes are copied in the order they have in memory.
    const uint32_t address = static_cast<uint32_t>(ip_address);
    std::memcpy(payload, &address, sizeof(address));
    payload_len = sizeof(address);
    kvGetHdrPtr()->length = sizeof(address);
}

// Unlike kvQueryVportRequest(), leaves vport and cage_id as they are.
void KvMessage::kvQueryIPRequest() {
    KvHeader* hdr = kvGetHdrPtr();
    hdr->bop = KV_BOP;
    hdr->major = KV_QUERY;
    hdr->minor = QUERY_GLOBAL_IPS_REQUEST;
    hdr->length = 0;
    payload_len = 0;
    message_type = KV_REQUEST_MSG;
    header_len = KV_HEADER_SIZE;
    trailer_len = 0;
}

// Does not touch the payload, payload_len or the header's length field; the overload with an
// address and a time fills all three.
void KvMessage::kvRegisterRequest(unsigned char minor) {
    KvHeader* hdr = kvGetHdrPtr();
    hdr->bop = KV_BOP;
    hdr->major = KV_REGISTER;
    hdr->minor = minor;
    hdr->vport = 0;
    hdr->cage_id = 0;
    message_type = KV_REQUEST_MSG;
    header_len = KV_HEADER_SIZE;
    trailer_len = 0;
}

void KvMessage::kvRegisterRequest(unsigned char minor, unsigned long ip_address,
                                  unsigned long long start_time) {
    kvRegisterRequest(minor);
    const uint32_t address = static_cast<uint32_t>(ip_address);
    const uint64_t time = start_time;
    std::memcpy(payload, &address, sizeof(address));
    // The time starts at offset 4, which need not be aligned for eight bytes, hence memcpy. The
    // payload is 4 + 8 = 12 bytes.
    std::memcpy(payload + sizeof(address), &time, sizeof(time));
    payload_len = sizeof(address) + sizeof(time);
    kvGetHdrPtr()->length = static_cast<uint16_t>(payload_len);
}

// ---- Query and registration responses ----

void KvMessage::kvRegisterResponse(unsigned char minor) {
    KvHeader* hdr = kvGetHdrPtr();
    hdr->minor = minor;
    hdr->length = static_cast<uint16_t>(payload_len);
    message_type = KV_RESPONSE_MSG;
    header_len = KV_HEADER_SIZE;
    trailer_len = 0;
}

void KvMessage::kvQueryVportResponse(unsigned char minor) {
    kvRegisterResponse(minor);
    // kvRegisterResponse() does not write these two, so they are set here for messages that did
    // not start as a query.
    kvGetHdrPtr()->bop = KV_BOP;
    kvGetHdrPtr()->major = KV_QUERY;
}

void KvMessage::kvQueryMtmsResponse() {
    kvQueryVportResponse(QUERY_TOLM_MTMS_RESPONSE);
}

void KvMessage::kvQueryIPResponse() {
    kvQueryVportResponse(QUERY_GLOBAL_IPS_RESPONSE);
}

void KvMessage::kvQueryBpasResponse() {
    message_type = KV_RESPONSE_MSG;
}

void KvMessage::kvQueryBpasFail(unsigned int error) {
    message_type = KV_RESPONSE_MSG;
}

void KvMessage::kvQueryCspsResponse() {
    message_type = KV_RESPONSE_MSG;
}

void KvMessage::kvQueryCspsFail(unsigned int error) {
    message_type = KV_RESPONSE_MSG;
}

// ---- Asynchronous messages ----

void KvMessage::kvAsync(unsigned char minor, unsigned int vport) {
    // Clears what an earlier use left in the header, cage_id included, and sets header_len. The
    // payload is not cleared: its current length goes into the header.
    kvZeroHeader();
    KvHeader* hdr = kvGetHdrPtr();
    hdr->bop = KV_BOP;
    hdr->major = KV_ASYNC;
    hdr->minor = minor;
    hdr->length = static_cast<uint16_t>(payload_len);
    hdr->vport = vport;
    message_type = KV_ASYNC_MSG;
    trailer_len = 0;
}

void KvMessage::kvCspAsync(unsigned int vport) {
    kvAsync(CSP_ASYNC, vport);
}

void KvMessage::kvBpaAsync(unsigned int vport) {
    kvAsync(BPA_ASYNC, vport);
}

void KvMessage::kvVportAsync(unsigned char minor, unsigned int vport) {
    // Must come before kvAsync(), which copies payload_len into the header; these notices carry
    // only the vport.
    payload_len = 0;
    kvAsync(minor, vport);
}

void KvMessage::kvRegListAsync(unsigned char minor) {
    kvAsync(minor, 0);
}

void KvMessage::kvMtmsAsync(const std::string& mtms) {
    // One byte is kept for the terminator: a text of 10 characters gives payload_len 11, and one
    // of 2000 or more is cut to 1999.
    const size_t text_len = std::min<size_t>(mtms.size(), PAYLOAD_CAPACITY - 1);
    std::memcpy(payload, mtms.data(), text_len);
    payload[text_len] = '\0';
    payload_len = static_cast<int>(text_len + 1);
    kvAsync(TOLM_MTMS_ASYNC, 0);
}

// Sends whatever payload the message holds, as do the three notices after it, so the caller sets
// or clears it first.
void KvMessage::kvGlobalRegUpAsync() {
    kvAsync(REG_UP_ASYNC, 0);
}

void KvMessage::kvGlobalRegDownAsync() {
    kvAsync(REG_DOWN_ASYNC, 0);
}

void KvMessage::kvGlobalConfigMismatchAsync() {
    kvAsync(CONFIG_MISMATCH_ASYNC, 0);
}

void KvMessage::kvGlobalConnectionUpAsync() {
    kvAsync(CONNECTION_UP_ASYNC, 0);
}

// ---- Accessors and other operations ----

void KvMessage::kvZeroHeader() {
    std::memset(header, 0, KV_HEADER_SIZE);
    header_len = KV_HEADER_SIZE;
}

// Judges by the two opcodes alone; message_type and the lengths play no part.
bool KvMessage::kvIsRequest() const {
    const unsigned char minor = kvGetMinorOpcode();
    switch (kvGetMajorOpcode()) {
        case KV_QUERY:
            return minor == QUERY_BPAS_REQUEST || minor == QUERY_CSPS_REQUEST ||
                   minor == QUERY_GLOBAL_BPAS_REQUEST || minor == QUERY_GLOBAL_CSPS_REQUEST;
        case KV_REGISTER:
            return minor == REG_ZOR_REQUEST || minor == REG_KORVAN_REQUEST ||
                   minor == REG_EL_REQUEST;
        case KV_CSP_PASS_THROUGH:
            return minor == CSP_REQUEST;
        case KV_BPA_PASS_THROUGH:
            return isBpaRequest(minor);
        default:
            return false;
    }
}

// Turns a request into its failure in place, keeping major, vport and cage_id. Message type,
// header_len and trailer_len are not changed, unlike in kvRegisterFail().
void KvMessage::kvFailMessage(unsigned int error) {
    KvHeader* hdr = kvGetHdrPtr();
    bool known_request = false;
    switch (hdr->major) {
        case KV_QUERY:
            known_request = isQueryRequest(hdr->minor);
            break;
        case KV_REGISTER:
            known_request = isRegisterRequest(hdr->minor);
            break;
        case KV_BPA_PASS_THROUGH:
            known_request = isBpaRequest(hdr->minor);
            break;
        case KV_CSP_PASS_THROUGH:
            known_request = hdr->minor == CSP_REQUEST;
            break;
        default:
            // With an unknown major there is no failure code to choose, so the minor stays as it
            // was and this error replaces the caller's.
            kvSetErrorPayload(KV_INVALID_MAJOR_OPCODE);
            return;
    }
    if (known_request) {
        // Relies on the failure opcode of every listed request being the request's own plus 2; a
        // request added to the lists above must keep to that spacing.
        hdr->minor = static_cast<unsigned char>(hdr->minor + 2);
        kvSetErrorPayload(error);
    } else {
        // The minor is left alone and the caller's error is dropped, since the opcode itself is
        // what is wrong.
        kvSetErrorPayload(KV_INVALID_MINOR_OPCODE);
    }
}
