/*
 * Sends one address query at a time over its connection and checks that the reply has the expected
 * minor code and the query's correlator.
 */
#include "support/BystanderApplication.h"

#include <algorithm>

namespace {

constexpr uint8_t KV_QUERY = 0x10, QUERY_GLOBAL_IPS_REQUEST = 0x26,
                  QUERY_GLOBAL_IPS_RESPONSE = 0x27;

}  // namespace

BystanderApplication::BystanderApplication(std::unique_ptr<ConsoleClient> connection)
    : connection(std::move(connection)) {}

bool BystanderApplication::ask(int timeout_ms) {
    ConsoleMessage query;
    query.major = KV_QUERY;
    query.minor = QUERY_GLOBAL_IPS_REQUEST;
    query.corr[0] = static_cast<uint8_t>(answers);
    const auto asked = std::chrono::steady_clock::now();
    auto answer = connection->exchange(query, timeout_ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    // Taken before the answer is checked, so a query that timed out or was answered wrongly counts
    // towards the slowest too.
    slowest_round_trip = std::max(slowest_round_trip, took);
    if (!answer || answer->minor != QUERY_GLOBAL_IPS_RESPONSE || answer->corr != query.corr) {
        return false;
    }
    ++answers;
    return true;
}
