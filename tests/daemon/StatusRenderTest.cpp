// The status snapshot's two forms, JSON and metrics, written from one report.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "daemon/JsonWriter.h"
#include "daemon/StatusJson.h"
#include "daemon/StatusMetrics.h"
#include "support/TempRoot.h"
#include "tools/JsonReader.h"

namespace {

// One line and one peer are filled in richly, and a second line has just the fields a reserved
// line needs, to show how missing parts are written. The counters of the first line differ from
// one another, so a mixed-up pair would show.
StatusReport sampleReport() {
    StatusReport report;
    report.daemon = {"1.0.0", 4242, 1797210000, "10.0.0.5", "7042-CR4*CON", true};
    StatusReport::Line up;
    up.name = "/dev/dg/epca/ttyD0";
    // The two forms write this differently: JSON as the plain number 5121, the metrics as
    // "0x00001401".
    up.vport = 0x1401;
    up.state = "up";
    up.kind = "csp";
    up.since = 1797210010;
    // The quotation marks and the control byte must survive the way through the writer and back
    // through the reader.
    up.device_name = "CEC \"one\"\x01";
    up.device_mtms = "9999-AB1*SN123";
    up.counters.frames_in = 12;
    up.counters.frames_out = 13;
    up.counters.bytes_in = 400;
    up.counters.bytes_out = 500;
    up.counters.time_outs = 1;
    StatusReport::Line reserved;
    reserved.name = "/dev/ttyS0";
    reserved.vport = 0x1402;
    reserved.state = "reserved";
    reserved.since = 1797210001;
    report.lines = {up, reserved};
    StatusReport::Peer peer;
    peer.address = "10.0.0.3";
    peer.state = "waiting to connect";
    peer.since = 1797210020;
    peer.devices = {{0x1201, "csp"}, {0x1202, "bpa"}};
    peer.failed_connects = 3;
    peer.last_failure = "Connection refused";
    peer.last_failure_time = 1797210019;
    report.peers = {peer};
    report.connections.console = 2;
    report.connections.console_queued_bytes = 30;
    report.connections.registrations = {{"server", 2}, {"bpa", 0}};
    report.counters.requests[DaemonCounters::CONSOLE_QUERY] = 7;
    // The array begins at FIRST_ERROR_CODE, so a code has to be shifted to become an index.
    report.counters.failures[1003 - DaemonCounters::FIRST_ERROR_CODE] = 2;
    report.counters.refused_allow_list = 1;
    return report;
}

// The text is parsed again and checked by its values, so the test does not depend on layout or on
// the order of the fields.
TEST(StatusJson, HoldsEveryPartOfTheReport) {
    const std::string text = StatusJson::render(sampleReport());
    auto parsed = JsonReader::parse(text);
    // Fatal, because the reader's result is dereferenced next. The text is printed to show what
    // could not be parsed.
    ASSERT_TRUE(parsed.has_value()) << text;
    const auto& json = *parsed;
    EXPECT_EQ(json["daemon"]["pid"].number, 4242);
    EXPECT_EQ(json["daemon"]["local_address"].text, "10.0.0.5");
    EXPECT_TRUE(json["daemon"]["trace"].boolean);

    // Fatal as well, since both items are indexed below.
    ASSERT_EQ(json["lines"].items.size(), 2u);
    const auto& up = json["lines"].items[0];
    EXPECT_EQ(up["vport"].number, 0x1401);
    EXPECT_EQ(up["state"].text, "up");
    EXPECT_EQ(up["kind"].text, "csp");
    EXPECT_EQ(up["device"]["name"].text, "CEC \"one\"\x01");
    EXPECT_EQ(up["counters"]["bytes_out"].number, 500);
    EXPECT_EQ(up["counters"]["time_outs"].number, 1);
    const auto& reserved = json["lines"].items[1];
    // The empty kind and the unset device come out as null, not as an empty string or an empty
    // object.
    EXPECT_TRUE(reserved["kind"].isNull());
    EXPECT_TRUE(reserved["device"].isNull());

    const auto& peer = json["peers"].items[0];
    // The boolean is derived from the state: "waiting to connect" is not up.
    EXPECT_FALSE(peer["up"].boolean);
    EXPECT_TRUE(peer["mtms"].isNull());
    EXPECT_EQ(peer["devices"].items.size(), 2u);
    EXPECT_EQ(peer["devices"].items[1]["kind"].text, "bpa");
    EXPECT_EQ(peer["last_failure"]["what"].text, "Connection refused");
    EXPECT_EQ(peer["last_failure"]["at"].number, 1797210019);

    EXPECT_EQ(json["connections"]["queued_bytes"]["console"].number, 30);
    EXPECT_EQ(json["connections"]["registrations"]["server"].number, 2);
    EXPECT_EQ(json["counters"]["requests"]["console_query"].number, 7);
    // The failure counted under code 1003 is found here by the error's name instead of its number.
    EXPECT_EQ(json["counters"]["failures"]["KV_BAD_VPORT"].number, 2);
    EXPECT_EQ(json["counters"]["refused"]["allow_list"].number, 1);
}

// The two reports are separate objects with equal contents, so the text may depend on nothing but
// the values.
TEST(StatusJson, TheSameReportGivesTheSameText) {
    EXPECT_EQ(StatusJson::render(sampleReport()), StatusJson::render(sampleReport()));
}

struct EscapeCase {
    const char* name;
    std::string value;
    // Includes the surrounding quotation marks.
    std::string written;
};

class JsonWriterEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonWriterEscapes, StringsAreWrittenAsJsonWants) {
    JsonWriter json;
    json.beginObject();
    json.field("v", GetParam().value);
    json.endObject();
    // The whole text is compared, which also fixes the layout: two blanks of indent and a line end
    // after the closing brace.
    EXPECT_EQ(json.text(), "{\n  \"v\": " + GetParam().written + "\n}\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonWriterEscapes,
    ::testing::Values(EscapeCase{"plain", "ttyD0", "\"ttyD0\""},
                      EscapeCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      EscapeCase{"line_end_and_tab", "a\nb\tc", "\"a\\nb\\tc\""},
                      EscapeCase{"control_byte", std::string("a\x01", 2), "\"a\\u0001\""},
                      EscapeCase{"byte_above_ascii", "\xE9", "\"\\u00e9\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusMetrics, SamplesCarryTheirLabels) {
    const std::string text = StatusMetrics::render(sampleReport());
    // The line end in a sample makes its value exact: " 3\n" would not be found in a line ending
    // in 30. The reserved line keeps its kind label with an empty value, where JSON has null. The
    // peer has one device of each kind, hence the 1 for bpa.
    for (const char* sample : {
             "korvan_info{version=\"1.0.0\",local_address=\"10.0.0.5\",mtms=\"7042-CR4*CON\"} 1\n",
             "korvan_line_state{line=\"/dev/dg/epca/ttyD0\",vport=\"0x00001401\",state=\"up\","
             "kind=\"csp\"} 1\n",
             "korvan_line_state{line=\"/dev/ttyS0\",vport=\"0x00001402\",state=\"reserved\",kind=\"\"} "
             "1\n",
             "korvan_line_sent_bytes_total{line=\"/dev/dg/epca/ttyD0\"} 500\n",
             "korvan_peer_up{peer=\"10.0.0.3\"} 0\n",
             "korvan_peer_devices{peer=\"10.0.0.3\",kind=\"bpa\"} 1\n",
             "korvan_peer_failed_connects_total{peer=\"10.0.0.3\"} 3\n",
             "korvan_connections{kind=\"console\"} 2\n",
             "korvan_request_failures_total{code=\"1003\",error=\"KV_BAD_VPORT\"} 2\n",
             "korvan_connections_refused_total{reason=\"allow_list\"} 1\n",
             "# TYPE korvan_requests_total counter\n",
         }) {
        EXPECT_NE(text.find(sample), std::string::npos) << sample << "\nin\n" << text;
    }
}

TEST(StatusMetrics, LabelValuesAreEscapedAndEmptyFamiliesLeftOut) {
    StatusReport report = sampleReport();
    // A quotation mark, a backslash and a line end, each of which would break a label value if
    // written raw.
    report.daemon.mtms = "a\"b\\c\nd";
    report.peers.clear();
    const std::string text = StatusMetrics::render(report);
    EXPECT_NE(text.find("mtms=\"a\\\"b\\\\c\\nd\""), std::string::npos) << text;
    // The bare prefix covers the comment lines of the families too, so a family without samples
    // must not leave its TYPE line behind.
    EXPECT_EQ(text.find("korvan_peer"), std::string::npos) << text;
}

TEST(StatusMetrics, PromtoolAcceptsThem) {
    const char* promtool = "/usr/bin/promtool";
    // The tool is optional on a build machine, so its absence skips the test instead of failing
    // it.
    if (access(promtool, X_OK) != 0)
        GTEST_SKIP() << "promtool is not installed (package prometheus)";
    TempRoot root;
    root.write("/korvan.prom", StatusMetrics::render(sampleReport()));
    // Errors are sent into the same pipe as the output, so that a complaint on either stream
    // reaches out.
    const std::string command =
        std::string(promtool) + " check metrics < " + root.file("/korvan.prom") + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    // Read to the end before pclose, or the tool could fail while writing to a closed pipe.
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    // This is a wait status, not an exit code, and has to be taken apart with the macros.
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // Stricter than the exit status: a remark printed by a run that succeeds fails the test too.
    EXPECT_EQ(out, "");
}

}  // namespace
