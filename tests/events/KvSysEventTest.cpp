/*
 * Checks how an event reporter passes on system events while the test moves the clock by hand. Up
 * and down events must reach the virtual log methods at once, whereas connect failures and TOLM
 * mismatches open a record per address and kind, which checkTimers later drops or emits. A
 * recorder overriding those log methods notes what came out and at which second, and the tests
 * compare its list and errorList() with times worked out by hand. The clock has to be set before
 * the first report, because a record's deadlines are counted from that moment.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/TraceLog.h"
#include "events/KvSysEvent.h"
#include "support/FrozenClock.h"
#include "support/TempRoot.h"

namespace {

// A start other than zero keeps clock values and elapsed seconds apart: a deadline 300 s after the
// start reads 1300, while an emission one second later is recorded as 301.
constexpr long START_SECONDS = 1000;
// FrozenClock::advance counts in hundredths of a second, so 300 * HUNDREDTHS moves the clock by
// 300 s and a bare 1 moves it by 0.01 s.
constexpr long HUNDREDTHS = 100;

// name_or_address holds the port name for LOCAL_VPORT and an address for the other two kinds. A
// PEER_TOLM emission has no vport and is recorded with 0.
struct Emission {
    enum Kind { LOCAL_VPORT, REMOTE_VPORT, PEER_TOLM } kind;
    std::string name_or_address;
    unsigned int vport;
    unsigned short event_type;
    std::string event_name;
    long at_second;  // seconds since the test clock started

    // Equality takes in at_second too, so an expected emission has to state its time as well as
    // its content.
    bool operator==(const Emission&) const = default;
};

// Stands in for an event service: records every emission with the test clock's time.
class RecordingSysEvent : public KvSysEvent {
  public:
    void logLocalVportEvent(const std::string& port_name, unsigned int vport,
                            unsigned short event_type, const std::string& event_name) override {
        emissions.push_back(
            {Emission::LOCAL_VPORT, port_name, vport, event_type, event_name, elapsed()});
    }
    void logRemoteVportEvent(unsigned int vport, const std::string& address,
                             unsigned short event_type, const std::string& event_name) override {
        emissions.push_back(
            {Emission::REMOTE_VPORT, address, vport, event_type, event_name, elapsed()});
    }
    void logPeerTolmEvent(const std::string& address, unsigned short event_type,
                          const std::string& event_name) override {
        emissions.push_back({Emission::PEER_TOLM, address, 0, event_type, event_name, elapsed()});
    }

    std::vector<long> emissionSeconds() const {
        std::vector<long> seconds;
        for (const Emission& emission : emissions) seconds.push_back(emission.at_second);
        return seconds;
    }

    std::vector<Emission> emissions;

  private:
    static long elapsed() { return Clock::now().tv_sec - START_SECONDS; }
};

// One main-loop pass per second from the clock's start to `until`: that second's reports
// first, then the timer check, as the loop does.
void runPasses(KvSysEvent& events, long until, const std::function<void(long)>& reports_at) {
    // Restarting the clock here lets a test call this repeatedly: a run begins at second 0
    // whatever the one before it left behind.
    FrozenClock::set({START_SECONDS, 0});
    // The end is included: until = 301 makes 302 passes, and the last of them is the first to see
    // a deadline of 300 as passed.
    for (long second = 0; second <= until; ++second) {
        reports_at(second);
        events.checkTimers(Clock::now());
        FrozenClock::advance(HUNDREDTHS);
    }
}

// The clock is frozen before the test body runs. GoogleTest builds a new fixture object for each
// test, so no record or emission carries over from one test to the next.
class KvSysEventTest : public ::testing::Test {
  protected:
    void SetUp() override { FrozenClock::set({START_SECONDS, 0}); }
    void TearDown() override { FrozenClock::release(); }

    RecordingSysEvent events;
};

// The expected ids and names are literals, so changing a constant in KvSysEvent fails here instead
// of silently altering what is emitted. The ids run from 4130 to 4141 without a gap.
TEST(KvSysEventConstants, IdsAndNames) {
    struct Case {
        unsigned short id;
        unsigned short expected_id;
        const std::string& name;
        const char* expected_name;
    };
    const Case cases[] = {
        {KvSysEvent::LOCAL_BPA_UP_EVENT, 4130, KvSysEvent::LOCAL_BPA_UP_EVENT_NAME, "LocBpaUp"},
        {KvSysEvent::LOCAL_BPA_DOWN_EVENT, 4131, KvSysEvent::LOCAL_BPA_DOWN_EVENT_NAME,
         "LocBpaDown"},
        {KvSysEvent::LOCAL_CSP_UP_EVENT, 4132, KvSysEvent::LOCAL_CSP_UP_EVENT_NAME, "LocCspUp"},
        {KvSysEvent::LOCAL_CSP_DOWN_EVENT, 4133, KvSysEvent::LOCAL_CSP_DOWN_EVENT_NAME,
         "LocCspDown"},
        {KvSysEvent::REMOTE_BPA_UP_EVENT, 4134, KvSysEvent::REMOTE_BPA_UP_EVENT_NAME, "RemBpaUp"},
        {KvSysEvent::REMOTE_BPA_DOWN_EVENT, 4135, KvSysEvent::REMOTE_BPA_DOWN_EVENT_NAME,
         "RemBpaDown"},
        {KvSysEvent::REMOTE_CSP_UP_EVENT, 4136, KvSysEvent::REMOTE_CSP_UP_EVENT_NAME, "RemCspUp"},
        {KvSysEvent::REMOTE_CSP_DOWN_EVENT, 4137, KvSysEvent::REMOTE_CSP_DOWN_EVENT_NAME,
         "RemCspDown"},
        {KvSysEvent::TOLM_MISMATCH_EVENT, 4138, KvSysEvent::TOLM_MISMATCH_EVENT_NAME,
         "TolmMismatch"},
        {KvSysEvent::TOLM_UP_EVENT, 4139, KvSysEvent::TOLM_UP_EVENT_NAME, "TolmUp"},
        {KvSysEvent::TOLM_DOWN_EVENT, 4140, KvSysEvent::TOLM_DOWN_EVENT_NAME, "TolmDown"},
        {KvSysEvent::CONNECT_FAIL_EVENT, 4141, KvSysEvent::CONNECT_FAIL_EVENT_NAME, "ConnectFail"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.id, c.expected_id) << c.expected_name;
        EXPECT_EQ(c.name, c.expected_name);
    }
    EXPECT_EQ(KvSysEvent::KV_PROPERTY_FILE, "kvsysevent");
    EXPECT_EQ(KvSysEvent::LEVEL_ONE_TIMER, 300);
    EXPECT_EQ(KvSysEvent::LEVEL_TWO_TIMER, 3600);
    EXPECT_EQ(KvSysEvent::ACTIVE_EVENT_WINDOW, 120);
}

TEST_F(KvSysEventTest, UpAndDownEventsAreEmittedAtOnceWithTheirIdAndName) {
    using E = Emission;
    struct Case {
        std::function<void(KvSysEvent&)> call;
        Emission expected;
    };
    const Case cases[] = {
        {[](KvSysEvent& e) { e.logLocalBpaUpEvent("/dev/ttyS0", 0x1400); },
         {E::LOCAL_VPORT, "/dev/ttyS0", 0x1400, 4130, "LocBpaUp", 0}},
        {[](KvSysEvent& e) { e.logLocalBpaDownEvent("/dev/ttyS0", 0x1400); },
         {E::LOCAL_VPORT, "/dev/ttyS0", 0x1400, 4131, "LocBpaDown", 0}},
        {[](KvSysEvent& e) { e.logLocalCspUpEvent("/dev/ttyS1", 0x1401); },
         {E::LOCAL_VPORT, "/dev/ttyS1", 0x1401, 4132, "LocCspUp", 0}},
        {[](KvSysEvent& e) { e.logLocalCspDownEvent("/dev/ttyS1", 0x1401); },
         {E::LOCAL_VPORT, "/dev/ttyS1", 0x1401, 4133, "LocCspDown", 0}},
        {[](KvSysEvent& e) { e.logRemoteBpaUpEvent("10.0.0.9", 0x1200); },
         {E::REMOTE_VPORT, "10.0.0.9", 0x1200, 4134, "RemBpaUp", 0}},
        {[](KvSysEvent& e) { e.logRemoteBpaDownEvent("10.0.0.9", 0x1200); },
         {E::REMOTE_VPORT, "10.0.0.9", 0x1200, 4135, "RemBpaDown", 0}},
        {[](KvSysEvent& e) { e.logRemoteCspUpEvent("10.0.0.9", 0x1201); },
         {E::REMOTE_VPORT, "10.0.0.9", 0x1201, 4136, "RemCspUp", 0}},
        {[](KvSysEvent& e) { e.logRemoteCspDownEvent("10.0.0.9", 0x1201); },
         {E::REMOTE_VPORT, "10.0.0.9", 0x1201, 4137, "RemCspDown", 0}},
        {[](KvSysEvent& e) { e.logTolmUpEvent("10.0.0.3"); },
         {E::PEER_TOLM, "10.0.0.3", 0, 4139, "TolmUp", 0}},
        {[](KvSysEvent& e) { e.logTolmDownEvent("10.0.0.3"); },
         {E::PEER_TOLM, "10.0.0.3", 0, 4140, "TolmDown", 0}},
    };
    for (const Case& c : cases) {
        // The cases share one recorder, so the emission of the previous case has to go before the
        // size is checked.
        events.emissions.clear();
        c.call(events);
        // ASSERT rather than EXPECT, because indexing an empty vector on the next line would be
        // undefined behaviour.
        ASSERT_EQ(events.emissions.size(), 1u) << c.expected.event_name;
        EXPECT_EQ(events.emissions[0], c.expected) << c.expected.event_name;
        // Up and down events must leave no record behind, or a later checkTimers could act on them
        // again.
        EXPECT_TRUE(events.errorList().empty()) << c.expected.event_name;
    }
}

TEST_F(KvSysEventTest, NothingIsTraced) {
    TempRoot root;
    root.activate();
    TraceLog::resetForTest();
    // This line proves that tracing works in the test; without it, an empty trace would pass for a
    // silent reporter.
    xtr_trace("QKRVTSTD: before the events");

    // A plain KvSysEvent is used instead of the recorder, so that the base class's own log methods
    // run.
    KvSysEvent plain;
    plain.logLocalCspUpEvent("/dev/ttyS0", 0x1400);
    plain.logRemoteBpaDownEvent("10.0.0.9", 0x1200);
    plain.logTolmUpEvent("10.0.0.9");
    plain.logTolmDownEvent("10.0.0.9");
    // The passes fall at 0, 60, ... 360. The records opened at 0 have a deadline of 300, which is
    // reached but not passed at 300 and passed at 360, so the loop also covers the timer's
    // emission of both kinds.
    for (int second = 0; second <= 400; second += 60) {
        plain.logConnectFailEvent("10.0.0.3");
        plain.logTolmMismatchEvent("10.0.0.3");
        plain.checkTimers(Clock::now());
        FrozenClock::advance(60 * HUNDREDTHS);
    }

    TraceLog::flush();
    const std::string trace = root.read(TraceLog::TRACE_FILE_PATH);
    EXPECT_NE(trace.find("QKRVTSTD: before the events\n"), std::string::npos);
    // The first newline being the last character means that the trace holds exactly one line, the
    // one written above.
    EXPECT_EQ(trace.find('\n'), trace.size() - 1) << trace;
    TraceLog::resetForTest();
}

TEST_F(KvSysEventTest, FirstReportOpensARecordAndEmitsNothing) {
    events.logConnectFailEvent("10.0.0.3");

    // front() on an empty list is undefined behaviour, so the test stops here if no record was
    // opened.
    ASSERT_EQ(events.errorList().size(), 1u);
    const KvSysEvent::ErrorRecord& record = events.errorList().front();
    EXPECT_EQ(record.ip_address, "10.0.0.3");
    EXPECT_EQ(record.error_state, KvSysEvent::LEVEL_ONE);
    EXPECT_EQ(record.event_type, KvSysEvent::CONNECT_FAIL_EVENT);
    EXPECT_EQ(record.event_name, "ConnectFail");
    // Both deadlines count from the first report at 1000: the record is judged once 1300 has
    // passed, and it counts as quiet once 1120 has passed without another report.
    EXPECT_EQ(record.expired.deadline().tv_sec, START_SECONDS + 300);
    EXPECT_EQ(record.inactive.deadline().tv_sec, START_SECONDS + 120);
    EXPECT_TRUE(events.emissions.empty());
}

TEST_F(KvSysEventTest, SingleFailureIsRemovedAtTheFirstCheckAfter300Seconds) {
    events.logConnectFailEvent("10.0.0.3");

    // The 120 s activity window ended long before this, yet the record is still there: quietness
    // is acted on when the 300 s deadline passes, not earlier.
    FrozenClock::advance(300 * HUNDREDTHS);
    events.checkTimers(Clock::now());
    EXPECT_EQ(events.errorList().size(), 1u) << "a deadline reached is not yet passed";

    // One hundredth of a second past the deadline is enough. With no second report inside the
    // window, the record goes without an emission.
    FrozenClock::advance(1);
    events.checkTimers(Clock::now());
    EXPECT_TRUE(events.errorList().empty());
    EXPECT_TRUE(events.emissions.empty());
}

TEST_F(KvSysEventTest, EscalationTiming) {
    // With a pass every second, a deadline at T is first seen passed at T + 1.
    struct Case {
        const char* what;
        std::set<long> report_seconds;
        // The last second that gets a pass. Ending at 3901 leaves a record in place whose second
        // deadline is 301 + 3600 = 3901, because that deadline is reached there but not yet
        // passed.
        long run_until;
        std::vector<long> emission_seconds;
        size_t records_left;
    };
    std::set<long> every_minute;
    for (long second = 0; second <= 4000; second += 60) every_minute.insert(second);
    // A record is emitted at its deadline if the last report is at most 120 s old. Reports at 0
    // and 250 keep it active until 370, so it is emitted at 301; reports ending at 150 keep it
    // active until 270, so it is dropped. In the last case the record of second 0 is gone at 301,
    // the report at 350 opens a new one with its deadline at 650, and the pass at 651 emits it.
    const Case cases[] = {
        {"single failure forgotten", {0}, 400, {}, 0},
        {"failures every minute: at 300 s, then hourly", every_minute, 4000, {301, 3902}, 1},
        {"reports stopping early are forgotten", {0, 60, 120, 150}, 400, {}, 0},
        {"a report 50 s before the deadline still counts", {0, 250}, 4000, {301}, 0},
        {"emitted, then quiet: removed at the next deadline",
         {0, 60, 120, 180, 240, 300},
         3901,
         {301},
         1},
        {"after removal the next report starts over",
         {0, 350, 400, 460, 520, 580, 640},
         700,
         {651},
         1},
    };
    for (const Case& c : cases) {
        // A new recorder for each case keeps the record left by one from being escalated in the
        // next.
        RecordingSysEvent fresh;
        runPasses(fresh, c.run_until, [&](long second) {
            if (c.report_seconds.contains(second)) fresh.logConnectFailEvent("10.0.0.3");
        });
        EXPECT_EQ(fresh.emissionSeconds(), c.emission_seconds) << c.what;
        EXPECT_EQ(fresh.errorList().size(), c.records_left) << c.what;
        for (const Emission& emission : fresh.emissions) {
            // The times were compared above, so the emission's own second is copied into the
            // expected value and this checks the remaining fields.
            EXPECT_EQ(emission, (Emission{Emission::PEER_TOLM, "10.0.0.3", 0, 4141, "ConnectFail",
                                          emission.at_second}))
                << c.what;
        }
    }
}

TEST_F(KvSysEventTest, ReEmissionMovesTheRecordToLevelTwo) {
    // The report at 300 keeps the record active until 420, so the pass at 301 emits it instead of
    // dropping it.
    runPasses(events, 301, [this](long second) {
        if (second % 60 == 0) events.logTolmMismatchEvent("10.0.0.3");
    });

    ASSERT_EQ(events.emissionSeconds(), std::vector<long>{301});
    ASSERT_EQ(events.errorList().size(), 1u);
    const KvSysEvent::ErrorRecord& record = events.errorList().front();
    EXPECT_EQ(record.error_state, KvSysEvent::LEVEL_TWO);
    // The hour counts from the pass that emitted, not from the deadline that passed: 1301 + 3600 =
    // 4901, where counting from 1300 would give 4900.
    EXPECT_EQ(record.expired.deadline().tv_sec, START_SECONDS + 301 + 3600);
    EXPECT_EQ(events.emissions[0].event_type, KvSysEvent::TOLM_MISMATCH_EVENT);
    EXPECT_EQ(events.emissions[0].event_name, "TolmMismatch");
}

// Five reports make three records. A repeated report finds the record with its address and kind,
// and the list keeps the order of the first reports.
TEST_F(KvSysEventTest, OneRecordPerAddressAndKind) {
    events.logConnectFailEvent("10.0.0.3");
    events.logTolmMismatchEvent("10.0.0.3");
    events.logConnectFailEvent("10.0.0.9");
    events.logConnectFailEvent("10.0.0.3");
    events.logTolmMismatchEvent("10.0.0.3");

    std::vector<std::pair<std::string, unsigned short>> keys;
    for (const auto& record : events.errorList()) {
        keys.emplace_back(record.ip_address, record.event_type);
    }
    const std::vector<std::pair<std::string, unsigned short>> expected = {
        {"10.0.0.3", KvSysEvent::CONNECT_FAIL_EVENT},
        {"10.0.0.3", KvSysEvent::TOLM_MISMATCH_EVENT},
        {"10.0.0.9", KvSysEvent::CONNECT_FAIL_EVENT},
    };
    EXPECT_EQ(keys, expected);
}

TEST_F(KvSysEventTest, RemovingARecordDoesNotSkipTheNextOne) {
    // Both records fall due in the same pass; the first has gone quiet, the second has not.
    runPasses(events, 301, [this](long second) {
        // Reported first, this address stands ahead of the other in the list. Its window ends at
        // 120, so it is the one removed at 301.
        if (second == 0) events.logConnectFailEvent("10.0.0.3");
        if (second % 60 == 0) events.logConnectFailEvent("10.0.0.9");
    });

    ASSERT_EQ(events.errorList().size(), 1u);
    EXPECT_EQ(events.errorList().front().ip_address, "10.0.0.9");
    ASSERT_EQ(events.emissions.size(), 1u);
    EXPECT_EQ(events.emissions[0].name_or_address, "10.0.0.9");
    // The time matters: if removing the first record made the loop step over the second, nothing
    // would have been emitted by the end of this run.
    EXPECT_EQ(events.emissions[0].at_second, 301);
}

TEST_F(KvSysEventTest, KindsAndAddressesEscalateIndependently) {
    runPasses(events, 320, [this](long second) {
        // Each record has its own deadline, 300 s after its own first report: first reports at 0,
        // 10 and 15 give deadlines of 300, 310 and 315, seen as passed at 301, 311 and 316.
        // Running to 320 covers all three.
        if (second % 60 == 0) events.logConnectFailEvent("10.0.0.3");
        if (second % 60 == 10) events.logTolmMismatchEvent("10.0.0.3");
        if (second % 60 == 15) events.logConnectFailEvent("10.0.0.9");
    });

    using E = Emission;
    const std::vector<Emission> expected = {
        {E::PEER_TOLM, "10.0.0.3", 0, 4141, "ConnectFail", 301},
        {E::PEER_TOLM, "10.0.0.3", 0, 4138, "TolmMismatch", 311},
        {E::PEER_TOLM, "10.0.0.9", 0, 4141, "ConnectFail", 316},
    };
    EXPECT_EQ(events.emissions, expected);
}

}  // namespace
