#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "messages/BaseMessage.h"

// The console protocol carries its multi-byte fields little-endian and the daemon never
// converts them, so the header struct is only valid on a little-endian host.
static_assert(std::endian::native == std::endian::little, "console protocol fields are host order");

// ---- Header ----

inline constexpr uint32_t KV_BOP = 0xABABABAB;
inline constexpr int KV_HEADER_SIZE = 30;
inline constexpr int KV_CORRELATOR_SIZE = 16;

inline constexpr int KV_MAJOR_VERSION = 3;
inline constexpr int KV_MINOR_VERSION = 0;
inline constexpr int KV_BUILD_YEAR = 2;
inline constexpr int KV_BUILD_WEEK = 38;

// The first 30 bytes of the header region of a console or peer message.
struct __attribute__((packed)) KvHeader {
    uint32_t bop;
    uint8_t major;
    uint8_t minor;
    uint16_t length;  // payload bytes only
    uint32_t vport;
    uint8_t cage_id;
    uint8_t internal_use;  // 1 on the peer link: a trailer follows the payload
    uint8_t corr[KV_CORRELATOR_SIZE];
};
static_assert(sizeof(KvHeader) == KV_HEADER_SIZE);
static_assert(alignof(KvHeader) == 1);

// ---- Message types (BaseMessage::message_type) ----

inline constexpr unsigned char UNASSIGNED_MSG = 0x10;
inline constexpr unsigned char KV_REQUEST_MSG = 0x11;
inline constexpr unsigned char KV_RESPONSE_MSG = 0x12;
inline constexpr unsigned char KV_ASYNC_MSG = 0x13;

// ---- Major opcodes ----

inline constexpr unsigned char KV_QUERY = 0x10;
inline constexpr unsigned char KV_REGISTER = 0x20;
inline constexpr unsigned char KV_CSP_PASS_THROUGH = 0x40;
inline constexpr unsigned char KV_FSP_PASS_THROUGH = 0x50;
inline constexpr unsigned char KV_BPA_PASS_THROUGH = 0x80;
inline constexpr unsigned char KV_VSERIAL = 0x90;
inline constexpr unsigned char KV_ASYNC = 0xA0;
inline constexpr unsigned char KV_ERROR = 0xB0;

// ---- Minor opcodes: request, response (request + 1), failure (request + 2) ----

// KV_QUERY
inline constexpr unsigned char QUERY_BPAS_REQUEST = 0x11;
inline constexpr unsigned char QUERY_BPAS_RESPONSE = 0x12;
inline constexpr unsigned char QUERY_BPAS_FAILURE = 0x13;
inline constexpr unsigned char QUERY_CSPS_REQUEST = 0x14;
inline constexpr unsigned char QUERY_CSPS_RESPONSE = 0x15;
inline constexpr unsigned char QUERY_CSPS_FAILURE = 0x16;
inline constexpr unsigned char QUERY_GLOBAL_CSPS_REQUEST = 0x17;
inline constexpr unsigned char QUERY_GLOBAL_CSPS_RESPONSE = 0x18;
inline constexpr unsigned char QUERY_GLOBAL_CSPS_FAILURE = 0x19;
inline constexpr unsigned char QUERY_GLOBAL_BPAS_REQUEST = 0x1A;
inline constexpr unsigned char QUERY_GLOBAL_BPAS_RESPONSE = 0x1B;
inline constexpr unsigned char QUERY_GLOBAL_BPAS_FAILURE = 0x1C;
inline constexpr unsigned char QUERY_VERSION_REQUEST = 0x1D;
inline constexpr unsigned char QUERY_VERSION_RESPONSE = 0x1E;
inline constexpr unsigned char QUERY_VERSION_FAILURE = 0x1F;
inline constexpr unsigned char QUERY_FSPS_REQUEST = 0x20;
inline constexpr unsigned char QUERY_FSPS_RESPONSE = 0x21;
inline constexpr unsigned char QUERY_FSPS_FAILURE = 0x22;
inline constexpr unsigned char QUERY_FSP_DATA_REQUEST = 0x23;
inline constexpr unsigned char QUERY_FSP_DATA_RESPONSE = 0x24;
inline constexpr unsigned char QUERY_FSP_DATA_FAILURE = 0x25;
inline constexpr unsigned char QUERY_GLOBAL_IPS_REQUEST = 0x26;
inline constexpr unsigned char QUERY_GLOBAL_IPS_RESPONSE = 0x27;
inline constexpr unsigned char QUERY_GLOBAL_IPS_FAILURE = 0x28;
inline constexpr unsigned char QUERY_REMOTE_CSPS_REQUEST = 0x29;
inline constexpr unsigned char QUERY_REMOTE_CSPS_RESPONSE = 0x2A;
inline constexpr unsigned char QUERY_REMOTE_CSPS_FAILURE = 0x2B;
inline constexpr unsigned char QUERY_REMOTE_BPAS_REQUEST = 0x2C;
inline constexpr unsigned char QUERY_REMOTE_BPAS_RESPONSE = 0x2D;
inline constexpr unsigned char QUERY_REMOTE_BPAS_FAILURE = 0x2E;
inline constexpr unsigned char QUERY_TOLM_MTMS_REQUEST = 0x2F;
inline constexpr unsigned char QUERY_TOLM_MTMS_RESPONSE = 0x30;
// Same value as REG_ZOR_REQUEST; only the major tells them apart.
inline constexpr unsigned char QUERY_TOLM_MTMS_FAILURE = 0x31;

// KV_REGISTER
inline constexpr unsigned char REG_ZOR_REQUEST = 0x31;
inline constexpr unsigned char REG_ZOR_RESPONSE = 0x32;
inline constexpr unsigned char REG_ZOR_FAILURE = 0x33;
inline constexpr unsigned char REG_KORVAN_REQUEST = 0x34;
inline constexpr unsigned char REG_KORVAN_RESPONSE = 0x35;
inline constexpr unsigned char REG_KORVAN_FAILURE = 0x36;
inline constexpr unsigned char REG_EL_REQUEST = 0x37;
inline constexpr unsigned char REG_EL_RESPONSE = 0x38;
inline constexpr unsigned char REG_EL_FAILURE = 0x39;
inline constexpr unsigned char REG_MASK_REQUEST = 0x40;
inline constexpr unsigned char REG_MASK_RESPONSE = 0x41;
inline constexpr unsigned char REG_MASK_FAILURE = 0x42;

// KV_BPA_PASS_THROUGH
inline constexpr unsigned char BPA_NO_DATA_REQUEST = 0x51;
inline constexpr unsigned char BPA_NO_DATA_RESPONSE = 0x52;
inline constexpr unsigned char BPA_NO_DATA_FAILURE = 0x53;
inline constexpr unsigned char BPA_DATA_REQUEST = 0x54;
inline constexpr unsigned char BPA_DATA_RESPONSE = 0x55;
inline constexpr unsigned char BPA_DATA_FAILURE = 0x56;

// KV_CSP_PASS_THROUGH
inline constexpr unsigned char CSP_REQUEST = 0x57;
inline constexpr unsigned char CSP_RESPONSE = 0x58;
inline constexpr unsigned char CSP_FAILURE = 0x59;

// KV_FSP_PASS_THROUGH
inline constexpr unsigned char FSP_REQUEST = 0x60;
inline constexpr unsigned char FSP_RESPONSE = 0x61;
inline constexpr unsigned char FSP_FAILURE = 0x62;

// KV_VSERIAL
inline constexpr unsigned char VSERIAL_LIST_REQUEST = 0x01;
inline constexpr unsigned char VSERIAL_LIST_RESPONSE = 0x02;
inline constexpr unsigned char VSERIAL_LIST_FAILURE = 0x03;
inline constexpr unsigned char VSERIAL_OPEN_REQUEST = 0x04;
inline constexpr unsigned char VSERIAL_OPEN_RESPONSE = 0x05;
inline constexpr unsigned char VSERIAL_OPEN_FAILURE = 0x06;
inline constexpr unsigned char VSERIAL_CLOSE_REQUEST = 0x07;
inline constexpr unsigned char VSERIAL_CLOSE_RESPONSE = 0x08;
inline constexpr unsigned char VSERIAL_CLOSE_FAILURE = 0x09;
inline constexpr unsigned char VSERIAL_WRITE_REQUEST = 0x0A;
inline constexpr unsigned char VSERIAL_WRITE_RESPONSE = 0x0B;
inline constexpr unsigned char VSERIAL_WRITE_FAILURE = 0x0C;
inline constexpr unsigned char VSERIAL_INBOUND = 0x0D;

// ---- Asynchronous minors (major KV_ASYNC) ----

inline constexpr unsigned char CSP_ASYNC = 0x70;
inline constexpr unsigned char BPA_ASYNC = 0x71;
inline constexpr unsigned char BPA_UP_ASYNC = 0x72;
inline constexpr unsigned char BPA_DOWN_ASYNC = 0x73;
inline constexpr unsigned char CSP_UP_ASYNC = 0x74;
inline constexpr unsigned char CSP_DOWN_ASYNC = 0x75;
inline constexpr unsigned char ZOR_LIST_ASYNC = 0x76;
inline constexpr unsigned char EL_LIST_ASYNC = 0x77;
inline constexpr unsigned char REG_UP_ASYNC = 0x78;    // peer link only
inline constexpr unsigned char REG_DOWN_ASYNC = 0x79;  // peer link only
inline constexpr unsigned char TOLM_MTMS_ASYNC = 0x80;
inline constexpr unsigned char CONFIG_MISMATCH_ASYNC = 0x81;  // peer link only
inline constexpr unsigned char CONNECTION_UP_ASYNC = 0x82;    // peer link only

// ---- Error codes: the 4-byte payload of KV_ERROR and of every failure minor ----

inline constexpr unsigned int KV_INVALID_PACKET = 1000;
inline constexpr unsigned int KV_INVALID_MAJOR_OPCODE = 1001;
inline constexpr unsigned int KV_INVALID_MINOR_OPCODE = 1002;
inline constexpr unsigned int KV_BAD_VPORT = 1003;
inline constexpr unsigned int KV_MSG_TIME_OUT = 1004;
inline constexpr unsigned int KV_BPA_REJECTED_PACKET = 1005;
inline constexpr unsigned int KV_BPA_REJECTED_BUSY = 1006;
inline constexpr unsigned int KV_FULL_REG_LIST = 1007;
inline constexpr unsigned int KV_DUPLICATE_REG = 1008;
inline constexpr unsigned int KV_GLOBAL_CONFIG_ERROR = 1009;
inline constexpr unsigned int KV_INVALID_PAYLOAD = 1010;
inline constexpr unsigned int KV_GLOBAL_COMM_ERROR = 1011;
inline constexpr unsigned int KV_TOO_FEW_PARMS = 0xF0000001;
inline constexpr unsigned int KV_BAD_INPUT_PARM = 0xFFFF0000;

// ---- Registration classes (bits of a reg_mask) ----

inline constexpr unsigned int KV_SWITCH = 0x001;
inline constexpr unsigned int KV_ADAPTER = 0x002;
inline constexpr unsigned int KV_BPA = 0x004;
inline constexpr unsigned int KV_CSP = 0x008;
inline constexpr unsigned int KV_SERVER = 0x010;
inline constexpr unsigned int KV_ZOR_MASTER = 0x020;
inline constexpr unsigned int KV_ZOR_LISTEN = 0x040;
inline constexpr unsigned int KV_EL_MASTER = 0x080;
inline constexpr unsigned int KV_EL_LISTEN = 0x100;
// The mask a REG_ZOR_REQUEST registration gets.
inline constexpr unsigned int KV_ZOR_LIST =
    KV_SWITCH | KV_ADAPTER | KV_SERVER | KV_ZOR_MASTER | KV_ZOR_LISTEN;
// The mask a REG_EL_REQUEST registration gets.
inline constexpr unsigned int KV_EL_LIST = KV_BPA | KV_SERVER | KV_EL_MASTER | KV_EL_LISTEN;
static_assert(KV_ZOR_LIST == 0x073 && KV_EL_LIST == 0x194);

// The kv protocol's view of a message; it has no storage of its own.
//
// Builders write only the header fields they own and leave every other byte alone: a response
// is built in place over its request, so vport, cage_id, internal_use and the correlator (and,
// for failures, bop and major) come back to the requester unchanged. No builder ever lets
// payload_len exceed the payload region: a length that would is cut to PAYLOAD_CAPACITY, and
// the header's length field always matches what is sent.
class KvMessage : public virtual BaseMessage {
  public:
    ~KvMessage() override = default;

    // ---- Error and failure responses: 30 / 4 / 0, payload = the error code ----
    void kvErrorResponse(unsigned int error);
    void kvCspPassThroughFail(unsigned int error);
    void kvBpaDataPassThroughFail(unsigned int error);
    void kvBpaNoDataPassThroughFail(unsigned int error);
    // `minor` is the failure minor; used for register and query failures alike.
    void kvRegisterFail(unsigned char minor, unsigned int error);
    // Writes no error code: the payload goes as it stands.
    void kvQueryIPFail();

    // ---- Pass-through responses: the caller has put the device's answer in the payload ----
    // Copies the request's 30 header bytes and the first 24 trailer bytes; `request` may be
    // this very message.
    void kvCspPassThroughResponse(const BaseMessage& request);
    void kvBpaDataPassThroughResponse(const BaseMessage& request);
    void kvBpaNoDataPassThroughResponse(const BaseMessage& request);

    // ---- Requests (what console applications send; the peer link uses some) ----
    // The payload is the caller's; `length` above PAYLOAD_CAPACITY is cut to it.
    void kvCspPassThroughRequest(unsigned int vport, unsigned short length);
    void kvBpaDataPassThroughRequest(unsigned int vport, unsigned char cage_id,
                                     unsigned short length);
    void kvBpaNoDataPassThroughRequest(unsigned int vport, unsigned char cage_id,
                                       unsigned short length);
    void kvQueryBpasRequest();
    void kvQueryCspsRequest();
    void kvQueryVportRequest(unsigned char minor);
    void kvQueryRemoteVportRequest(unsigned char minor, unsigned long ip_address);
    void kvQueryIPRequest();
    // Leaves the payload and the header's length as they are.
    void kvRegisterRequest(unsigned char minor);
    // Payload: the address (4 bytes), then start_time (seconds in the low half, microseconds
    // in the high half).
    void kvRegisterRequest(unsigned char minor, unsigned long ip_address,
                           unsigned long long start_time);

    // ---- Query and registration responses: the caller has put the answer in the payload ----
    void kvQueryVportResponse(unsigned char minor);
    void kvQueryMtmsResponse();
    void kvQueryIPResponse();
    void kvRegisterResponse(unsigned char minor);
    // These four only mark the message as a response.
    void kvQueryBpasResponse();
    void kvQueryBpasFail(unsigned int error);
    void kvQueryCspsResponse();
    void kvQueryCspsFail(unsigned int error);

    // ---- Asynchronous messages: the header is cleared first, so corr and cage_id are 0 ----
    void kvCspAsync(unsigned int vport);
    void kvBpaAsync(unsigned int vport);
    // Empties the payload.
    void kvVportAsync(unsigned char minor, unsigned int vport);
    void kvRegListAsync(unsigned char minor);
    // Payload: the string and its NUL; a string too long for the region is cut.
    void kvMtmsAsync(const std::string& mtms);
    void kvGlobalRegUpAsync();
    void kvGlobalRegDownAsync();
    void kvGlobalConfigMismatchAsync();
    void kvGlobalConnectionUpAsync();

    // ---- Accessors ----
    KvHeader* kvGetHdrPtr() { return reinterpret_cast<KvHeader*>(header); }
    const KvHeader* kvGetHdrPtr() const { return reinterpret_cast<const KvHeader*>(header); }
    unsigned char kvGetMajorOpcode() const { return kvGetHdrPtr()->major; }
    unsigned char kvGetMinorOpcode() const { return kvGetHdrPtr()->minor; }
    unsigned int kvGetVport() const { return kvGetHdrPtr()->vport; }
    // header_len = 30 and all 30 header bytes 0.
    void kvZeroHeader();
    // True only for the requests that are routed to a peer as requests.
    bool kvIsRequest() const;
    // Turns a queued request into its failure response (payload = `error`, or the invalid
    // minor / major code when the opcodes are not a request); message_type and header_len
    // are left as they are.
    void kvFailMessage(unsigned int error);

  private:
    void kvSetErrorPayload(unsigned int error);
    void kvCopyRequest(const BaseMessage& request);
    void kvAsync(unsigned char minor, unsigned int vport);
};
