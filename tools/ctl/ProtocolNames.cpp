/*
 * Translates the numbers of the console protocol into names, and class names typed by a user into
 * a bit mask. The knowledge sits in constant tables that are searched from front to back. Names of
 * requests, responses and failures are put together from a stem on first use and then kept. The
 * lookups return pointers into static storage, so callers need not copy or free them, but must
 * expect nullptr for a number without a name.
 */
#include "ctl/ProtocolNames.h"

#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "ctl/HexText.h"

namespace ctl {

namespace {

struct Named {
    uint32_t value;
    const char* name;
};

// The table is taken by reference to an array so that its length N is deduced; a new row needs no
// change elsewhere in the search.
template <size_t N>
const char* lookup(const Named (&table)[N], uint32_t value) {
    for (const Named& entry : table) {
        if (entry.value == value) return entry.name;
    }
    return nullptr;
}

constexpr Named MAJORS[] = {
    {0x10, "KV_QUERY"},
    {0x20, "KV_REGISTER"},
    {0x40, "KV_CSP_PASS_THROUGH"},
    {0x50, "KV_FSP_PASS_THROUGH"},
    {0x80, "KV_BPA_PASS_THROUGH"},
    {0x90, "KV_VSERIAL"},
    {0xA0, "KV_ASYNC"},
    {0xB0, "KV_ERROR"},
};

// Requests come in triplets: request, response (+1), failure (+2).
struct Triplet {
    // The major is part of the key because minors repeat across majors: 0x31 is the failure of
    // QUERY_TOLM_MTMS under 0x10 and the request of REG_ZOR under 0x20.
    uint8_t major;
    // The first of three consecutive minors. Ranges under one major must not overlap, since the
    // searches stop at the first row that fits.
    uint8_t request;
    const char* stem;
};

// A row added here gets its three names and its kinds without further code, as TripletNames takes
// its size from this table.
constexpr Triplet TRIPLETS[] = {
    {0x10, 0x11, "QUERY_BPAS"},
    {0x10, 0x14, "QUERY_CSPS"},
    {0x10, 0x17, "QUERY_GLOBAL_CSPS"},
    {0x10, 0x1A, "QUERY_GLOBAL_BPAS"},
    {0x10, 0x1D, "QUERY_VERSION"},
    {0x10, 0x20, "QUERY_FSPS"},
    {0x10, 0x23, "QUERY_FSP_DATA"},
    {0x10, 0x26, "QUERY_GLOBAL_IPS"},
    {0x10, 0x29, "QUERY_REMOTE_CSPS"},
    {0x10, 0x2C, "QUERY_REMOTE_BPAS"},
    {0x10, 0x2F, "QUERY_TOLM_MTMS"},
    {0x20, 0x31, "REG_ZOR"},
    {0x20, 0x34, "REG_KORVAN"},
    {0x20, 0x37, "REG_EL"},
    {0x20, 0x40, "REG_MASK"},
    {0x80, 0x51, "BPA_NO_DATA"},
    {0x80, 0x54, "BPA_DATA"},
    {0x40, 0x57, "CSP"},
    {0x50, 0x60, "FSP"},
    {0x90, 0x01, "VSERIAL_LIST"},
    {0x90, 0x04, "VSERIAL_OPEN"},
    {0x90, 0x07, "VSERIAL_CLOSE"},
    {0x90, 0x0A, "VSERIAL_WRITE"},
};

// Every triplet name, built once: stem + _REQUEST, _RESPONSE, _FAILURE.
struct TripletNames {
    // The first index is the row in TRIPLETS, the second the distance from the request minor.
    // minorName() relies on both.
    std::string names[std::size(TRIPLETS)][3];
    TripletNames() {
        const char* suffixes[] = {"_REQUEST", "_RESPONSE", "_FAILURE"};
        for (size_t i = 0; i < std::size(TRIPLETS); ++i) {
            for (int k = 0; k < 3; ++k) names[i][k] = std::string(TRIPLETS[i].stem) + suffixes[k];
        }
    }
};

const TripletNames& tripletNames() {
    // Built at the first call, and by one thread only, as the language guarantees for local
    // statics. It is never changed afterwards, so the c_str() pointers handed out stay valid.
    static const TripletNames names;
    return names;
}

constexpr Named ASYNC_MINORS[] = {
    {0x70, "CSP_ASYNC"},           {0x71, "BPA_ASYNC"},       {0x72, "BPA_UP_ASYNC"},
    {0x73, "BPA_DOWN_ASYNC"},      {0x74, "CSP_UP_ASYNC"},    {0x75, "CSP_DOWN_ASYNC"},
    {0x76, "ZOR_LIST_ASYNC"},      {0x77, "EL_LIST_ASYNC"},   {0x78, "REG_UP_ASYNC"},
    {0x79, "REG_DOWN_ASYNC"},      {0x80, "TOLM_MTMS_ASYNC"}, {0x81, "CONFIG_MISMATCH_ASYNC"},
    {0x82, "CONNECTION_UP_ASYNC"},
};

constexpr Named ERRORS[] = {
    {1000, "KV_INVALID_PACKET"},       {1001, "KV_INVALID_MAJOR_OPCODE"},
    {1002, "KV_INVALID_MINOR_OPCODE"}, {1003, "KV_BAD_VPORT"},
    {1004, "KV_MSG_TIME_OUT"},         {1005, "KV_BPA_REJECTED_PACKET"},
    {1006, "KV_BPA_REJECTED_BUSY"},    {1007, "KV_FULL_REG_LIST"},
    {1008, "KV_DUPLICATE_REG"},        {1009, "KV_GLOBAL_CONFIG_ERROR"},
    {1010, "KV_INVALID_PAYLOAD"},      {1011, "KV_GLOBAL_COMM_ERROR"},
    {0xF0000001, "KV_TOO_FEW_PARMS"},  {0xFFFF0000, "KV_BAD_INPUT_PARM"},
};

// Class names as typed on the command line, in bit order.
constexpr Named CLASSES[] = {
    {0x001, "switch"},     {0x002, "adapter"},   {0x004, "bpa"},
    {0x008, "csp"},        {0x010, "server"},    {0x020, "zor-master"},
    {0x040, "zor-listen"}, {0x080, "el-master"}, {0x100, "el-listen"},
};

// Shorthands for several bits of CLASSES: 0x073 is switch, adapter, server, zor-master and
// zor-listen, and 0x1FF is the sum of the whole table. They are understood on input and listed by
// classList(), but classNames() doesn't use them.
constexpr Named COMPOSITE_CLASSES[] = {
    {0x073, "zor-list"},
    {0x194, "el-list"},
    {0x1FF, "all"},
};

constexpr Named CSP_STATUS[] = {
    {0, "NO_ERROR"},
    {1, "INVALID_COMMAND"},
    {2, "NO_SUCH_OBJECT"},
    {3, "INVALID_DATA"},
    {4, "INVALID_COMMAND_SEQUENCE"},
    {6, "COMMAND_FAILED"},
    {7, "COMMAND_TIMEOUT"},
    {8, "ASYNC_STATUS"},
    {9, "TERMINAL_BUFFER_FULL"},
    {12, "FUNCTION_DISABLED"},
    {0x10, "TERMINAL_UPSTREAM_STATUS"},
    {0x69, "LCED_NO_CONNECTION"},
    {0xEC, "ECHO_DETECT_STATUS"},
    {0xFF, "COMMAND_BUSY"},
};

constexpr Named CSP_EVENTS[] = {
    {8, "SMA_EVENT"},       {9, "SWITCH_EVENT"},       {10, "BPA_EVENT"},
    {12, "ZOR_INFO_EVENT"}, {13, "TAV_SERVICE_EVENT"},
};

constexpr Named BPA_PACKETS[] = {
    {0x00, "BPA_SUCCESSFUL"},
    {0x0A, "BPA_NOP"},
    {0x21, "BPA_NO_CAGE"},
    {0x4A, "BPA_BAD_COMMAND"},
    {0x4B, "BPA_INVALID_STATE"},
    {0x4E, "BPA_NO_DCA"},
    {0x4F, "BPA_JTAG_ERROR"},
    {0x51, "BPA_NACK_COMM_ERROR"},
    {0x52, "BPA_NACK_BUSY"},
    {0x53, "BPA_NACK_BOOT_STATE"},
    {0x54, "BPA_NACK_SOSI_MISSING"},
    {0x57, "BPA_NACK_PACKET_TIMEOUT"},
    {0x58, "BPA_NACK_RECEIVE_OVERRUN"},
    {0x5B, "BPA_ACK"},
    {0x7A, "DCA_ASYNCH"},
    {0x7B, "BPA_ASYNCH"},
    {0x90, "BPA_POLL"},
};

// Accepts a whole text as a decimal or 0x number of at most 32 bits. The base is chosen here and
// not by strtoul, so 010 is ten and not octal eight. A bare 0x is too short for the hexadecimal
// form, is read as decimal and fails at the x.
std::optional<uint32_t> parseNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    // strtoul sets errno on overflow but never clears it, so an old error would make a good number
    // fail.
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    // strtoul takes a minus sign and negates the result, so the sign is refused separately. The
    // upper limit is needed where unsigned long has 64 bits; the last condition catches a text
    // without digits.
    if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFul || text[0] == '-' ||
        end == text.c_str() + (hex ? 2 : 0)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

const char* ProtocolNames::majorName(uint8_t major) {
    return lookup(MAJORS, major);
}

const char* ProtocolNames::minorName(uint8_t major, uint8_t minor) {
    if (major == KV_ASYNC) return lookup(ASYNC_MINORS, minor);
    // Inbound data has a single minor and no request, so it can't be a row of TRIPLETS.
    if (major == KV_VSERIAL && minor == 0x0D) return "VSERIAL_INBOUND";
    for (size_t i = 0; i < std::size(TRIPLETS); ++i) {
        const Triplet& triplet = TRIPLETS[i];
        if (triplet.major != major) continue;
        // The sum is computed as int and can't wrap around at 0xFF.
        if (minor >= triplet.request && minor <= triplet.request + 2) {
            return tripletNames().names[i][minor - triplet.request].c_str();
        }
    }
    return nullptr;
}

std::string ProtocolNames::messageName(uint8_t major, uint8_t minor) {
    if (const char* name = minorName(major, minor)) return name;
    // No table has minors for this major, so its messages share one name whatever the minor is.
    if (major == KV_ERROR) return "KV_ERROR";
    return "major " + HexText::number(major, 2) + " minor " + HexText::number(minor, 2);
}

ProtocolNames::MinorKind ProtocolNames::minorKind(uint8_t major, uint8_t minor) {
    if (major == KV_ASYNC) return MinorKind::ASYNC;
    for (const Triplet& triplet : TRIPLETS) {
        if (triplet.major != major || minor < triplet.request || minor > triplet.request + 2) {
            continue;
        }
        // For major 0x20 and minor 0x36 the row is REG_KORVAN at 0x34, so the offset is 2, a
        // failure. A minor that fits no row, such as VSERIAL_INBOUND, ends as OTHER.
        const int offset = minor - triplet.request;
        return offset == 0 ? MinorKind::REQUEST
                           : (offset == 1 ? MinorKind::RESPONSE : MinorKind::FAILURE);
    }
    return MinorKind::OTHER;
}

const char* ProtocolNames::errorName(uint32_t code) {
    return lookup(ERRORS, code);
}

// Gives "KV_BAD_VPORT (1003)", or "unknown error (5)" for a code that isn't in the table.
std::string ProtocolNames::errorText(uint32_t code) {
    const char* name = errorName(code);
    return std::string(name != nullptr ? name : "unknown error") + " (" + std::to_string(code) +
           ")";
}

std::optional<uint32_t> ProtocolNames::parseClasses(const std::string& text) {
    // A number counts only as the whole text, and its bits are not compared with CLASSES; 0 is a
    // valid mask. Within a list only names are understood, so "bpa,8" is refused.
    if (auto number = parseNumber(text)) return number;
    uint32_t mask = 0;
    size_t start = 0;
    // The comparison includes the end so that an empty last word is still examined: "csp," leaves
    // start at 4, the length, and the empty word is refused. An empty text fails the same way.
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string word =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const Named* found = nullptr;
        for (const Named& entry : CLASSES) {
            if (word == entry.name) found = &entry;
        }
        for (const Named& entry : COMPOSITE_CLASSES) {
            if (word == entry.name) found = &entry;
        }
        if (found == nullptr) return std::nullopt;
        // Overlapping classes merge: "bpa,csp" gives 0x00C, and adding "all" to a list gives
        // 0x1FF.
        mask |= found->value;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return mask;
}

std::vector<std::string> ProtocolNames::classNames(uint32_t mask) {
    std::vector<std::string> names;
    for (int bit = 0; bit < 32; ++bit) {
        // The constant is unsigned because bit 31 would not fit in a signed int.
        const uint32_t value = 1u << bit;
        if ((mask & value) == 0) continue;
        const char* name = lookup(CLASSES, value);
        // A bit without a name is given as a number instead of being dropped, so the list accounts
        // for the whole mask: 0x204 yields bpa and the number of bit 0x200.
        names.push_back(name != nullptr ? name : HexText::number(value, 3));
    }
    return names;
}

std::string ProtocolNames::classList() {
    std::string list;
    // The separator depends on whether the list is still empty; the composite names can put it in
    // front unconditionally because CLASSES has filled the list by then.
    for (const Named& entry : CLASSES) list += std::string(list.empty() ? "" : ", ") + entry.name;
    for (const Named& entry : COMPOSITE_CLASSES) list += std::string(", ") + entry.name;
    return list;
}

const char* ProtocolNames::cspStatusName(uint8_t status) {
    return lookup(CSP_STATUS, status);
}

const char* ProtocolNames::cspEventName(uint8_t type) {
    return lookup(CSP_EVENTS, type);
}

const char* ProtocolNames::bpaPacketName(uint8_t type) {
    return lookup(BPA_PACKETS, type);
}

}  // namespace ctl
