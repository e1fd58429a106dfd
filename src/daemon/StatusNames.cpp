/*
 * Turns a request kind or an error code into fixed text by indexing one of two constant tables;
 * the results are string literals, so a caller frees nothing.
 */
#include "daemon/StatusNames.h"

namespace {

// Indexed by the enumerator's own value, so the order must follow RequestKind.
constexpr const char* REQUEST_KINDS[DaemonCounters::REQUEST_KINDS] = {
    "console_query",
    "console_register",
    "console_csp_pass_through",
    "console_bpa_pass_through",
    "console_other",
    "lced",
};

constexpr const char* ERROR_CODES[DaemonCounters::ERROR_CODES] = {
    "KV_INVALID_PACKET",      "KV_INVALID_MAJOR_OPCODE", "KV_INVALID_MINOR_OPCODE",
    "KV_BAD_VPORT",           "KV_MSG_TIME_OUT",         "KV_BPA_REJECTED_PACKET",
    "KV_BPA_REJECTED_BUSY",   "KV_FULL_REG_LIST",        "KV_DUPLICATE_REG",
    "KV_GLOBAL_CONFIG_ERROR", "KV_INVALID_PAYLOAD",      "KV_GLOBAL_COMM_ERROR",
};

}  // namespace

const char* StatusNames::requestKind(DaemonCounters::RequestKind kind) {
    return REQUEST_KINDS[kind];
}

const char* StatusNames::errorCode(unsigned int code) {
    // Checked before the subtraction, which would wrap for a smaller code; 1003 lands on index 3,
    // KV_BAD_VPORT.
    if (code < DaemonCounters::FIRST_ERROR_CODE ||
        code >= DaemonCounters::FIRST_ERROR_CODE + DaemonCounters::ERROR_CODES) {
        return "other";
    }
    return ERROR_CODES[code - DaemonCounters::FIRST_ERROR_CODE];
}
