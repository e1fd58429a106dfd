// The connection to a peer daemon: console requests forwarded with a request trailer and
// kept until answered, the peer's requests answered with its own trailer, the peer's
// asynchronous messages applied, and the connection coming up inbound or outbound.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/ConnectionLiveness.h"
#include "global/GlobalConfigFixture.h"
#include "global/GlobalPeer.h"
#include "global/PeerInterface.h"
#include "global/PeerLinkFixture.h"
#include "support/FrozenClock.h"
#include "support/Undelivered.h"
#include "support/Wire.h"

namespace {

constexpr unsigned int PEER_IP = ipv4(10, 0, 0, 3);
constexpr unsigned int REMOTE_VPORT = PEER_IP << 9 | 1;  // the peer's device on its port 1
constexpr unsigned int LOCAL_CSP_VPORT = LOCAL_GLOBAL | 2;
constexpr unsigned int LOCAL_BPA_VPORT = LOCAL_GLOBAL | 3;

// The expected traces spell this number out as client_id = 17, and the next client added gets 18
// (0x12). A fixture that registers another client before the connection shifts both.
constexpr ClientId PEER_ID = 17;  // the connection is the first client of every test

Bytes headerOf(const Message& msg) {
    return Bytes(msg.header, msg.header + KV_HEADER_SIZE);
}
std::string payloadHex(const Message& msg) {
    return toHex(msg.payload, static_cast<size_t>(msg.payload_len));
}
std::string trailerHex(const Message& msg) {
    return toHex(msg.trailer, GLOBAL_TRAILER_SIZE);
}
// Bytes 4 to 7 of the header: major, minor and the payload length.
std::string opcodesHex(const Message& msg) {
    return toHex(msg.header + 4, 4);
}

// A message as the peer daemon writes it: header with internal_use 1, payload, trailer.
Message onPeerLink(unsigned char major, unsigned char minor, unsigned int vport,
                   const Bytes& payload, const GlobalCorrelator& trailer) {
    // The header is filled by hand, so the caller can pair a major, a minor and a vport that do
    // not belong together, as the refused requests need. The payload must fit the 2000 bytes a
    // message holds, because the copy below does not check.
    Message msg;
    KvHeader* header = msg.kvGetHdrPtr();
    header->bop = KV_BOP;
    header->major = major;
    header->minor = minor;
    header->length = static_cast<uint16_t>(payload.size());
    header->vport = vport;
    // This mark tells the reader that 24 trailer bytes follow the payload. A message that lacks it
    // is dropped as unexpected, which MessageWithoutARecognisedTrailerIsDropped relies on.
    header->internal_use = GLOBAL_TRAILER;
    // Sixteen different bytes, C0 to CF, so that a correlator that comes back shifted or cut short
    // shows in the comparison.
    for (int i = 0; i < KV_CORRELATOR_SIZE; ++i) header->corr[i] = static_cast<uint8_t>(0xC0 + i);
    std::copy(payload.begin(), payload.end(), msg.payload);
    msg.header_len = KV_HEADER_SIZE;
    msg.payload_len = static_cast<int>(payload.size());
    trailer.toTrailer(msg);
    return msg;
}

Message peerAsync(unsigned char minor, const Bytes& payload, unsigned int reg_mask,
                  unsigned int vport = 0, unsigned char major = KV_ASYNC) {
    return onPeerLink(major, minor, vport, payload, GlobalCorrelator::forAsync(reg_mask));
}

// The peer's answer to a forwarded request as its device client builds it: the request's
// header and trailer, the trailer turned into a response trailer.
Message answerTo(const Message& request, const Bytes& payload) {
    // Copying the whole request keeps the sequence number in trailer bytes 4 to 7, by which the
    // connection finds the waiting request. Just the minor, the payload with its two lengths, and
    // the trailer's type byte change: 11 for a request becomes 12 for a response.
    Message answer = request;
    answer.kvGetHdrPtr()->minor = CSP_RESPONSE;
    answer.kvGetHdrPtr()->length = static_cast<uint16_t>(payload.size());
    std::copy(payload.begin(), payload.end(), answer.payload);
    answer.payload_len = static_cast<int>(payload.size());
    answer.trailer[0] = KV_RESPONSE_MSG;
    return answer;
}

// Reads what the daemon's side wrote to the peer's end; `at_least` messages are waited for
// (loopback traffic only).
std::vector<MessagePtr> receiveAll(PeerInterface& peer_end, size_t at_least = 0) {
    // Takes messages until none is complete. With at_least 0 it returns at the first gap, which
    // suits a socketpair, where written bytes can be read at once. Over TCP the caller passes the
    // number it expects.
    std::vector<MessagePtr> got;
    while (true) {
        if (MessagePtr msg = peer_end.getMessage()) {
            got.push_back(std::move(msg));
        } else if (got.size() >= at_least || !waitReadable(peer_end.getFd())) {
            // Reached when enough has come or the wait ended with nothing to read. The result can
            // therefore be shorter than at_least, and callers check its size or contents before
            // they index it.
            return got;
        }
    }
}

std::vector<int> minorsOf(const std::vector<MessagePtr>& messages) {
    std::vector<int> minors;
    for (const MessagePtr& msg : messages) minors.push_back(msg->kvGetMinorOpcode());
    return minors;
}

// A connection to the peer console 10.0.0.3 that is up, over a socketpair whose far end the
// test plays as the peer daemon.
class GlobalPeerTest : public GlobalConfigTest {
  protected:
    // The order matters. The peer is configured before globalPeerUp, which refuses an address that
    // has no record, and the connection is registered before it is reported up under PEER_ID. The
    // parameter lets a derived fixture start the numbering close to its wrap.
    explicit GlobalPeerTest(unsigned int first_seq_num = GlobalPeer::SEQUENCE_MIN) {
        // With the signal ignored, a write to a closed socket fails with an error that the code
        // can turn into an exception; the default action would end the whole test program.
        std::signal(SIGPIPE, SIG_IGN);
        configurePeers({"10.0.0.3"});
        auto made = std::make_unique<GlobalPeer>(manager, global, sys_event, wire.releaseNear(),
                                                 first_seq_num);
        // The registry takes ownership on the next line, so the raw pointer is fetched first.
        connection = made.get();
        manager.addClient(std::move(made));
        // A socketpair has no address: the record comes up as connectionUp would bring up the
        // connection from 10.0.0.3.
        global.globalPeerUp(PEER_ID, PEER_IP, GlobalConfig::INBOUND_CONNECTION);
        peer_end = std::make_unique<PeerInterface>(wire.releaseFar());
        // receiveAll reads until nothing is left, so the last read must return empty-handed
        // instead of blocking the test.
        makeNonBlocking(peer_end->getFd());
        // Once these are read away, whatever a test later finds on the link was caused by the test
        // itself.
        receiveAll(*peer_end);  // the announcements of the connection's coming up
    }

    std::vector<MessagePtr> peerReceives() { return receiveAll(*peer_end); }
    // The peer daemon writes `msg`; the connection reads and handles what arrived.
    void peerSends(const Message& msg) {
        // No wait is needed between the two calls: bytes written to one end of a socketpair can be
        // read at the other when the write returns. The TCP fixture further down has to wait.
        peer_end->sendMessage(msg);
        connection->processMessages();
    }

    // A console application's pass-through request for the peer's device, routed as the
    // console client routes it; the correlator is filled with `tag`.
    MessagePtr consoleAsks(ClientId console, uint8_t tag) {
        // The result tells the two outcomes apart: null means the connection took the request, a
        // message means it was refused and handed back. An exception other than
        // ClientNotFoundException leaves the helper and fails the test.
        auto request = std::make_unique<Message>();
        request->kvCspPassThroughRequest(REMOTE_VPORT, 2);
        request->payload[0] = 0x0A;
        request->payload[1] = tag;
        // The tag fills the correlator as well as payload byte 1, so a later answer or failure can
        // be traced to its request by looking at corr[0].
        std::memset(request->kvGetHdrPtr()->corr, tag, KV_CORRELATOR_SIZE);
        try {
            global.sendToVport(std::move(request), console, REMOTE_VPORT, CSP_CLIENT);
        } catch (ClientNotFoundException& failure) {
            // The exception carries the undelivered message, and taking it out keeps the request
            // with the caller, who would have to answer it.
            return failure.takeMessage();
        }
        return nullptr;  // forwarded
    }

    // Compares whole lines and counts them, so a test can tell a message dropped once from one
    // dropped twice.
    int traceCount(const std::string& line) const {
        const std::vector<std::string> all = traced.messages();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }

    SocketPair wire;
    // Dangles once the registry has dropped the connection, after deleteClient(PEER_ID) or a
    // failed write. From then on tests ask manager.isClientAlive or look at the peer's record.
    GlobalPeer* connection = nullptr;  // owned by the registry
    // Resetting this closes the far end, which is how the tests play a peer that has gone.
    std::unique_ptr<PeerInterface> peer_end;
};

// ---- Requests forwarded to the peer ----

TEST_F(GlobalPeerTest, ForwardedRequestCarriesItsSequenceNumberAndRequesterAndWaits) {
    const ClientId console = add(KV_CLIENT).getClientNumber();
    // The id is asserted because it reappears as the requester in the expected trailer bytes
    // below.
    ASSERT_EQ(console, 0x12u);

    EXPECT_FALSE(consoleAsks(console, 0x5A));

    std::vector<MessagePtr> sent = peerReceives();
    ASSERT_EQ(sent.size(), 1u);
    // Four AB bytes, major 40, minor 57, length 2, vport 0x601, then a zero byte and internal_use
    // 1. The sixteen correlator bytes are the console's own, so forwarding leaves them as they
    // were.
    EXPECT_EQ(toHex(headerOf(*sent[0])),
              "AB AB AB AB 40 57 02 00 01 06 00 00 00 01 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A "
              "5A 5A");
    EXPECT_EQ(payloadHex(*sent[0]), "0A 5A");
    // The trailer read as little-endian words: type 0x11, sequence number 0x10, the first one
    // given out, and requester 0x12, the console. The remaining twelve bytes are zero.
    EXPECT_EQ(trailerHex(*sent[0]),
              "11 00 00 00 10 00 00 00 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(connection->waitingRequests(), 1u);
    EXPECT_TRUE(log.empty());
}

// The same connection, its next request numbered just before the wrap.
class GlobalPeerNearWrapTest : public GlobalPeerTest {
  protected:
    // One below the last number in use, so three requests cross the wrap: 0xEFFFFFEE, 0xEFFFFFEF,
    // then 0x10. The numbers below 16 are not handed out after the wrap either.
    GlobalPeerNearWrapTest() : GlobalPeerTest(0xEFFFFFEE) {}
};

TEST_F(GlobalPeerNearWrapTest, SequenceNumbersWrapAfter0xEFFFFFEFToSixteen) {
    const ClientId console = add(KV_CLIENT).getClientNumber();
    for (uint8_t tag = 1; tag <= 3; ++tag) consoleAsks(console, tag);

    std::vector<std::string> numbers;
    // Bytes 4 to 7 of the trailer hold the sequence number, low byte first, so 0xEFFFFFEE reads EE
    // FF FF EF.
    for (const MessagePtr& sent : peerReceives()) numbers.push_back(toHex(sent->trailer + 4, 4));
    EXPECT_EQ(numbers, (std::vector<std::string>{"EE FF FF EF", "EF FF FF EF", "10 00 00 00"}));
    EXPECT_EQ(connection->waitingRequests(), 3u);
}

TEST_F(GlobalPeerTest, AnswerMatchedBySequenceNumberReachesItsRequesterAndReleasesTheRequest) {
    const ClientId first = add(KV_CLIENT).getClientNumber();
    const ClientId second = add(KV_CLIENT).getClientNumber();
    consoleAsks(first, 0x01);
    consoleAsks(second, 0x02);
    std::vector<MessagePtr> sent = peerReceives();
    ASSERT_EQ(sent.size(), 2u);

    // The second request is answered first. A connection that matched answers by arrival order
    // would send this one to the wrong console.
    peerSends(answerTo(*sent[1], hexBytes("BE EF")));
    ASSERT_EQ(log.size(), 1u);
    const Message& answer = log[0].message;
    EXPECT_EQ(log[0].to, second);
    EXPECT_EQ(toHex(headerOf(answer)),
              "AB AB AB AB 40 58 02 00 01 06 00 00 00 01 02 02 02 02 02 02 02 02 02 02 02 02 02 02 "
              "02 02");  // internal_use stays 1 on the way to the console
    EXPECT_EQ(payloadHex(answer), "BE EF");
    // The console gets header and payload alone. The trailer belongs to the link between daemons
    // and is taken off before delivery.
    EXPECT_EQ(answer.header_len, KV_HEADER_SIZE);
    EXPECT_EQ(answer.trailer_len, 0);
    EXPECT_EQ(answer.source_client, PEER_ID);
    EXPECT_EQ(connection->waitingRequests(), 1u);

    peerSends(answerTo(*sent[0], hexBytes("CA FE")));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].to, first);
    EXPECT_EQ(connection->waitingRequests(), 0u);
}

TEST_F(GlobalPeerTest, UnknownOrRepeatedAnswerIsDroppedWithItsTrace) {
    const std::string dropped =
        "QKRVGLPF: processGlobalResponse unexpected KV_RESPONSE_MSG deleted, client_id = 17.";
    const ClientId console = add(KV_CLIENT).getClientNumber();
    consoleAsks(console, 0x01);
    std::vector<MessagePtr> sent = peerReceives();
    ASSERT_EQ(sent.size(), 1u);

    Message unknown = answerTo(*sent[0], {});
    unknown.trailer[4] = 0x63;  // sequence number 99: nothing waits for it
    peerSends(unknown);
    EXPECT_EQ(traceCount(dropped), 1);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(connection->waitingRequests(), 1u);

    // The first copy releases the waiting request and reaches the console; the second then finds
    // nothing under that number. With the unknown answer above, that makes two dropped messages
    // and one delivery.
    const Message answer = answerTo(*sent[0], {});
    peerSends(answer);
    peerSends(answer);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(traceCount(dropped), 2);
}

TEST_F(GlobalPeerTest, AnswerForARequesterThatHasGoneIsTracedWithTheConnectionsId) {
    const ClientId console = add(KV_CLIENT).getClientNumber();
    consoleAsks(console, 0x01);
    std::vector<MessagePtr> sent = peerReceives();
    ASSERT_EQ(sent.size(), 1u);
    // The console leaves while its request is still waiting, so the requester id in the request
    // names nobody when the answer comes. The answer must still release the request, or it would
    // go on counting towards WAITING_LIMIT.
    manager.deleteClient(console);

    peerSends(answerTo(*sent[0], {}));

    EXPECT_TRUE(
        traced.traced("QKRVGLPD: processGlobalResponse ClientNotFoundException, client_id = 17."));
    EXPECT_EQ(connection->waitingRequests(), 0u);
    EXPECT_TRUE(log.empty());
}

TEST_F(GlobalPeerTest, AnswerToTheDaemonsOwnRequestIsTracedAndDropped) {
    auto request = std::make_unique<Message>();
    request->kvCspPassThroughRequest(REMOTE_VPORT, 0);
    // Requester 0 stands for the daemon itself. It travels in trailer bytes 8 to 11 like a
    // console's id, and an answer to it has no client to go to.
    global.sendToVport(std::move(request), 0, REMOTE_VPORT, CSP_CLIENT);
    std::vector<MessagePtr> sent = peerReceives();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(toHex(sent[0]->trailer + 8, 4), "00 00 00 00");

    peerSends(answerTo(*sent[0], {}));

    EXPECT_TRUE(traced.traced(
        "QKRVGLPD: processGlobalResponse unexpected internal Message, client_id = 17."));
    EXPECT_EQ(connection->waitingRequests(), 0u);
    EXPECT_TRUE(log.empty());
}

// A peer that reads but never answers: the link keeps exactly its limit of waiting requests,
// and the next is handed back at once, to be answered as one for a peer that is not up.
TEST_F(GlobalPeerTest, WaitingRequestsAreRefusedAtExactlyTheirLimit) {
    EXPECT_EQ(GlobalPeer::WAITING_LIMIT, 2048u);
    const ClientId console = add(KV_CLIENT).getClientNumber();
    size_t forwarded = 0;
    // The tag wraps after 256 requests, which does no harm here: the connection tells requests
    // apart by sequence number, not by correlator.
    for (size_t i = 0; i < GlobalPeer::WAITING_LIMIT; ++i) {
        ASSERT_FALSE(consoleAsks(console, static_cast<uint8_t>(i))) << i << " waiting";
        // The peer reads what it is sent, so that no output limit comes first.
        if (i % 256 == 255) forwarded += peerReceives().size();
    }
    forwarded += peerReceives().size();
    EXPECT_EQ(forwarded, GlobalPeer::WAITING_LIMIT);
    EXPECT_EQ(connection->waitingRequests(), GlobalPeer::WAITING_LIMIT);

    // Request 2049 comes back to the caller. It is neither written to the peer nor counted as
    // waiting, and the refusal is booked on the asking console's flow record while the connection
    // itself stays up.
    EXPECT_TRUE(consoleAsks(console, 0xEE));
    EXPECT_EQ(connection->waitingRequests(), GlobalPeer::WAITING_LIMIT);
    EXPECT_TRUE(peerReceives().empty());
    EXPECT_EQ(manager.getClientPtr(console)->senderFlow().requests_refused, 1u);
    EXPECT_TRUE(manager.isClientAlive(PEER_ID));
}

TEST_F(GlobalPeerTest, RequestWhoseWriteFailsStaysTheCallersAndIsNotFailedAgainLater) {
    const ClientId console = add(KV_CLIENT).getClientNumber();
    peer_end.reset();  // the peer has gone

    auto request = std::make_unique<Message>();
    request->kvCspPassThroughRequest(REMOTE_VPORT, 0);
    // The request is moved into the call and has to come back out of it. If the connection also
    // kept it as waiting, closing would fail it a second time, and the console would get two
    // answers to one request.
    request = undeliveredBy(
        [&] { global.sendToVport(std::move(request), console, REMOTE_VPORT, CSP_CLIENT); });
    EXPECT_TRUE(request);

    EXPECT_TRUE(traced.traced("QKRVGLPD: GlobalPeer::sendMessage failed, client_id = 17."));
    EXPECT_FALSE(manager.isClientAlive(PEER_ID));  // the registry dropped the broken connection
    EXPECT_TRUE(log.empty());                      // no 1011 for a request the caller still has
    EXPECT_EQ(peer(PEER_IP)->status, GlobalConfig::WAITING_FOR_CONNECT);
}

TEST_F(GlobalPeerTest, ClosingWithThreeWaitingRequestsFailsThemOldestFirst) {
    const ClientId console = add(KV_CLIENT).getClientNumber();
    const ClientId other = add(KV_CLIENT).getClientNumber();
    consoleAsks(console, 0x01);
    consoleAsks(other, 0x02);
    consoleAsks(console, 0x03);
    EXPECT_EQ(peerReceives().size(), 3u);

    // Destroying the connection fails what is still waiting. Each failure goes to the console that
    // asked, not to all of them, and carries that request's correlator so the console can match
    // it.
    manager.deleteClient(PEER_ID);

    ASSERT_EQ(log.size(), 3u);
    const std::vector<ClientId> requesters = {console, other, console};
    for (size_t i = 0; i < log.size(); ++i) {
        const Message& failure = log[i].message;
        EXPECT_EQ(log[i].to, requesters[i]);
        // The tags were 1, 2 and 3 in the order of asking, so delivery i must carry i + 1.
        EXPECT_EQ(failure.kvGetHdrPtr()->corr[0], i + 1) << "oldest first";
        EXPECT_EQ(opcodesHex(failure), "40 59 04 00");
        // 0x03F3 is 1011, low byte first.
        EXPECT_EQ(payloadHex(failure), "F3 03 00 00");  // KV_GLOBAL_COMM_ERROR
        EXPECT_EQ(failure.header_len, KV_HEADER_SIZE);
        EXPECT_EQ(failure.trailer_len, 0);
    }
    EXPECT_EQ(peer(PEER_IP)->status, GlobalConfig::WAITING_FOR_CONNECT);
    EXPECT_EQ(peer(PEER_IP)->client_number, 0u);
    EXPECT_EQ(sys_event.events.back(), "TolmDown 10.0.0.3");
    EXPECT_THROW(peer_end->getMessage(), IoException);  // the socket went with the connection
}

TEST_F(GlobalPeerTest, MessageOfNoPeerLinkTypeIsReleasedUnsent) {
    auto stray = std::make_unique<Message>();
    stray->kvCspAsync(0);
    // The type is overwritten so that the message is neither request, response nor announcement.
    // The connection then has no trailer to give it and drops it instead of writing it without
    // one.
    stray->setMessageType(UNASSIGNED_MSG);

    // Called directly on the connection, since the message is not one the routing in GlobalConfig
    // would hand over.
    connection->sendMessage(std::move(stray));

    EXPECT_TRUE(peerReceives().empty());
    EXPECT_TRUE(traced.traced("QKRVGLPD: sendMessage unexpected message deleted, client_id = 17."));
}

// ---- Requests from the peer ----

struct RefusedRequest {
    const char* name;
    unsigned char major;
    unsigned char minor;
    unsigned int vport;
    const char* error;  // the payload of the error response
};

class GlobalPeerRefusedRequestTest : public GlobalPeerTest,
                                     public ::testing::WithParamInterface<RefusedRequest> {};

TEST_P(GlobalPeerRefusedRequestTest, IsAnsweredWithAnErrorCarryingThePeersTrailerBack) {
    const RefusedRequest& c = GetParam();
    // A power controller is up on port 3, so the rows that name its vport are refused for their
    // minor or for the device's type and not because the port is empty.
    const ClientId bpa = add(BPA_CLIENT).getClientNumber();
    global.localVportUp(bpa, LOCAL_BPA_VPORT, BPA_CLIENT, "ttyS2");
    peerReceives();
    log.clear();

    // Sequence number 0x42 and requester 0x33 are the peer's own. They mean nothing on this side
    // and must go back unchanged.
    peerSends(onPeerLink(c.major, c.minor, c.vport, hexBytes("0A 0B"),
                         GlobalCorrelator::forRequest(0x42, 0x33)));

    std::vector<MessagePtr> answers = peerReceives();
    ASSERT_EQ(answers.size(), 1u);
    const Message& answer = *answers[0];
    EXPECT_EQ(opcodesHex(answer), "B0 00 04 00");
    EXPECT_EQ(answer.kvGetVport(), c.vport);
    EXPECT_EQ(answer.kvGetHdrPtr()->internal_use, GLOBAL_TRAILER);
    EXPECT_EQ(toHex(answer.kvGetHdrPtr()->corr, KV_CORRELATOR_SIZE),
              "C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF");
    EXPECT_EQ(payloadHex(answer), c.error);
    // Only the type differs from the request's trailer, 12 instead of 11. The peer needs 0x42 to
    // find its waiting request and 0x33 to find the client that asked.
    EXPECT_EQ(trailerHex(answer),
              "12 00 00 00 42 00 00 00 33 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_TRUE(log.empty());
}

// The error codes 1001, 1002 and 1003 as the payload carries them.
const char* const BAD_MAJOR = "E9 03 00 00";
// 0x03EA is 1002, low byte first.
const char* const BAD_MINOR = "EA 03 00 00";
const char* const BAD_VPORT = "EB 03 00 00";
constexpr unsigned int UNKNOWN_CONSOLE_VPORT = ipv4(10, 9, 9, 9) << 9 | 1;

// The rows also fix the order of the checks. CspResponseMinor names a port without a device and is
// still answered with 1002, so the minor is judged before the vport. A minor must fit its own
// major, and a pass-through request must fit the type of device on the line: a service processor
// request for the power controller on port 3 gets 1003.
const RefusedRequest REFUSED_REQUESTS[] = {
    {"RegistrationFromAPeer", KV_REGISTER, REG_ZOR_REQUEST, 0, BAD_MINOR},
    {"MaskRegistrationFromAPeer", KV_REGISTER, REG_MASK_REQUEST, 0, BAD_MINOR},
    {"VirtualSerialMajor", KV_VSERIAL, VSERIAL_LIST_REQUEST, 0, BAD_MAJOR},
    {"FspPassThroughMajor", KV_FSP_PASS_THROUGH, FSP_REQUEST, 0, BAD_MAJOR},
    {"QueryNotServedToPeers", KV_QUERY, QUERY_GLOBAL_IPS_REQUEST, 0, BAD_MINOR},
    {"CspResponseMinor", KV_CSP_PASS_THROUGH, CSP_RESPONSE, LOCAL_CSP_VPORT, BAD_MINOR},
    {"BpaMajorWithCspMinor", KV_BPA_PASS_THROUGH, CSP_REQUEST, LOCAL_BPA_VPORT, BAD_MINOR},
    {"CspRequestForNoDevice", KV_CSP_PASS_THROUGH, CSP_REQUEST, LOCAL_GLOBAL | 7, BAD_VPORT},
    {"CspRequestForAPowerController", KV_CSP_PASS_THROUGH, CSP_REQUEST, LOCAL_BPA_VPORT, BAD_VPORT},
    {"BpaRequestForUnknownConsole", KV_BPA_PASS_THROUGH, BPA_DATA_REQUEST, UNKNOWN_CONSOLE_VPORT,
     BAD_VPORT},
};

INSTANTIATE_TEST_SUITE_P(Table, GlobalPeerRefusedRequestTest, ::testing::ValuesIn(REFUSED_REQUESTS),
                         [](const ::testing::TestParamInfo<RefusedRequest>& info) {
                             // GoogleTest builds the test's name from this, so row names must be
                             // unique and hold no spaces or punctuation.
                             return std::string(info.param.name);
                         });

TEST_F(GlobalPeerTest, RequestForALocalDeviceReachesItAndItsAnswerReturnsWithThePeersTrailer) {
    const ClientId csp = add(CSP_CLIENT).getClientNumber();
    global.localVportUp(csp, LOCAL_CSP_VPORT, CSP_CLIENT, "ttyS1");
    peerReceives();
    log.clear();

    peerSends(onPeerLink(KV_CSP_PASS_THROUGH, CSP_REQUEST, LOCAL_CSP_VPORT, hexBytes("0A 0B"),
                         GlobalCorrelator::forRequest(0x42, 0x33)));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].to, csp);
    const Message& request = log[0].message;
    // The connection enters itself as the source, which is the id the device client later
    // addresses its answer to.
    EXPECT_EQ(request.source_client, PEER_ID);
    EXPECT_EQ(request.trailer_len, 0);
    EXPECT_TRUE(peerReceives().empty());

    // The device client answers later, as it answers every request.
    auto answer = std::make_unique<Message>();
    answer->payload[0] = 0x99;
    answer->payload_len = 1;
    answer->kvCspPassThroughResponse(request);
    // The device client sends its answer to PEER_ID as it would to a console. The connection has
    // to make a peer message of it again, with internal_use set and a response trailer holding the
    // peer's 0x42 and 0x33, although the device saw the request with trailer_len 0.
    global.sendToClient(std::move(answer), csp, PEER_ID);

    std::vector<MessagePtr> answers = peerReceives();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(opcodesHex(*answers[0]), "40 58 01 00");
    EXPECT_EQ(answers[0]->kvGetHdrPtr()->internal_use, GLOBAL_TRAILER);
    EXPECT_EQ(payloadHex(*answers[0]), "99");
    EXPECT_EQ(trailerHex(*answers[0]),
              "12 00 00 00 42 00 00 00 33 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

// The peer reaches lines 256 and 511 of this console as it reaches the first ones; the vport
// one past line 511 names the console at the next address and is answered with 1003.
TEST_F(GlobalPeerTest, RequestReachesLines256And511AndOnePast511IsAnsweredWith1003) {
    const std::vector<ClientId> devices = deviceOnEveryLine();
    // The devices' announcements are more than the socket holds: the rest goes as it drains.
    do {
        peerReceives();
        // Reading makes room in the socket and this call moves queued output into it, so the two
        // must alternate until the queue is empty.
        connection->processWritable();
    } while (connection->queuedOutputBytes() > 0);
    // The last processWritable may have written more after the last read, and those messages would
    // otherwise be taken for answers in the first case.
    peerReceives();
    struct Case {
        const char* name;
        unsigned int vport;
        ClientId device;  // 0: refused
    };
    // Each case on its own: a failed assertion ends that case only.
    const auto check = [&](const Case& c) {
        // Names the case in the message of a failed check, since the three cases share the same
        // lines.
        SCOPED_TRACE(c.name);
        log.clear();

        peerSends(onPeerLink(KV_CSP_PASS_THROUGH, CSP_REQUEST, c.vport, hexBytes("0A 0B"),
                             GlobalCorrelator::forRequest(0x42, 0x33)));

        const std::vector<MessagePtr> answers = peerReceives();
        if (c.device == 0) {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0]->kvGetVport(), c.vport);
            EXPECT_EQ(payloadHex(*answers[0]), "EB 03 00 00");
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_TRUE(answers.empty());
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].to, c.device);
            EXPECT_EQ(log[0].message.source_client, PEER_ID);
            EXPECT_EQ(log[0].message.kvGetVport(), c.vport);
        }
    };
    check({"line 256", LOCAL_GLOBAL | 256, devices[256]});
    check({"line 511", LOCAL_GLOBAL | 511, devices[511]});
    check({"one past line 511", LOCAL_GLOBAL + 512, 0});
}

TEST_F(GlobalPeerTest, QueryForTheLocalDevicesIsAnsweredInPlace) {
    const ClientId csp = add(CSP_CLIENT).getClientNumber();
    global.localVportUp(csp, LOCAL_CSP_VPORT, CSP_CLIENT, "ttyS1");
    peerReceives();

    peerSends(
        onPeerLink(KV_QUERY, QUERY_CSPS_REQUEST, 0, {}, GlobalCorrelator::forRequest(0x42, 0x33)));

    std::vector<MessagePtr> answers = peerReceives();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(opcodesHex(*answers[0]), "10 15 04 00");
    EXPECT_EQ(answers[0]->kvGetHdrPtr()->internal_use, GLOBAL_TRAILER);
    EXPECT_EQ(payloadHex(*answers[0]), "02 0A 00 00");  // 10.0.0.5 << 9 | 2, low 32 bits
    EXPECT_EQ(trailerHex(*answers[0]).substr(0, 2), "12");
}

TEST_F(GlobalPeerTest, RequestForAThirdConsolesDeviceIsRefusedInsteadOfRelayed) {
    configurePeers({"10.0.0.3", "10.0.0.9"});
    const ClientId third = connectPeer(ipv4(10, 0, 0, 9));
    const unsigned int third_vport = ipv4(10, 0, 0, 9) << 9 | 1;

    peerSends(onPeerLink(KV_CSP_PASS_THROUGH, CSP_REQUEST, third_vport, hexBytes("0A 0B"),
                         GlobalCorrelator::forRequest(0x42, 0x33)));

    std::vector<MessagePtr> answers = peerReceives();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(payloadHex(*answers[0]), "EB 03 00 00");  // 1003, with the asker's trailer
    // Fourteen characters are the first five bytes: the response type and the low byte of the
    // asker's sequence number.
    EXPECT_EQ(trailerHex(*answers[0]).substr(0, 14), "12 00 00 00 42");
    // The third console is connected and could have been reached, so the empty list shows a
    // refusal and not a missing route.
    EXPECT_TRUE(sentTo(third).empty());
    EXPECT_TRUE(traced.traced("QKRVGLPD: GlobalPeer refused to relay a request for vport " +
                              hex(third_vport) + ", client_id = 17."));
}

TEST_F(GlobalPeerTest, MessageWithoutARecognisedTrailerIsDropped) {
    Message unflagged = peerAsync(CSP_ASYNC, hexBytes("01"), KV_ADAPTER);
    // Without the mark no trailer is expected, so none may be sent either: its 24 bytes would be
    // read as the start of the next message and the second case would never be seen.
    unflagged.kvGetHdrPtr()->internal_use = 0;
    unflagged.trailer_len = 0;
    Message unknown_type = peerAsync(CSP_ASYNC, hexBytes("01"), KV_ADAPTER);
    unknown_type.trailer[0] = UNASSIGNED_MSG;
    // An adapter console is a receiver of CSP_ASYNC. Without one the log would stay empty even if
    // the two messages had been applied.
    addRegisteredConsole(KV_ADAPTER, ipv4(10, 0, 1, 1));
    log.clear();

    peerSends(unflagged);
    peerSends(unknown_type);

    EXPECT_EQ(traceCount("QKRVGLPF: processMessages unexpected message deleted, client_id = 17."),
              2);
    EXPECT_TRUE(log.empty());
}

TEST_F(GlobalPeerTest, PeerClosingTheConnectionFailsTheRead) {
    peer_end.reset();
    // Called directly, the connection lets the exception through. Removing the client is the
    // caller's part, which the next test covers through checkFds.
    EXPECT_THROW(connection->processMessages(), IoException);
}

TEST_F(GlobalPeerTest, OversizedHeaderEndsTheConnectionAndFailsItsWaitingRequests) {
    const ClientId console = add(KV_CLIENT).getClientNumber();
    consoleAsks(console, 0x01);
    // D1 07 is 0x07D1, or 2001, one byte more than a message holds. Only the header is written, so
    // the connection has to refuse it on the announced length without waiting for the payload.
    writeBytes(peer_end->getFd(),
               hexBytes("AB AB AB AB 40 58 D1 07 01 06 00 00 00 01 01 01 01 01 01 01 01 01 01 01 "
                        "01 01 01 01 01 01"));  // announces 2001 payload bytes

    // One pass of the main loop's input over a readable connection.
    io_watch.addReadFd(connection->getFd());
    poll_stand_in.report(io_watch, connection->getFd(), POLLIN);
    // checkFds is used instead of processMessages because it handles the failed read by dropping
    // the client, and dropping it is what fails the waiting request.
    manager.checkFds();

    EXPECT_TRUE(traced.traced(
        "QKRVPINF: PeerInterface header announces 2001 payload bytes, more than the 2000 a message "
        "holds"));
    EXPECT_FALSE(manager.isClientAlive(PEER_ID));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].to, console);
    EXPECT_EQ(payloadHex(log[0].message), "F3 03 00 00");
}

// ---- Asynchronous messages from the peer ----

struct VportChange {
    const char* name;
    unsigned char up;
    unsigned char down;
    ClientType type;
    const char* up_event;
    const char* down_event;
};

class GlobalPeerVportTest : public GlobalPeerTest,
                            public ::testing::WithParamInterface<VportChange> {};

TEST_P(GlobalPeerVportTest, PeersDeviceComesUpAndGoesDownForTheLocalServers) {
    const VportChange& c = GetParam();
    const ClientId server = addRegisteredConsole(KV_SERVER, ipv4(10, 0, 1, 1));
    // The peer is told of the new registration too. Reading that away keeps the empty check at the
    // end meaningful.
    peerReceives();
    log.clear();

    // The payload is empty: the device is named by the vport in the header, and its type follows
    // from the minor.
    peerSends(peerAsync(c.up, {}, KV_SERVER, REMOTE_VPORT));
    const auto& vports = peer(PEER_IP)->vport_list;
    ASSERT_EQ(vports.size(), 1u);
    EXPECT_EQ(vports.front().vport, REMOTE_VPORT);
    EXPECT_EQ(vports.front().client_type, c.type);
    EXPECT_EQ(vports.front().client_number, PEER_ID);
    EXPECT_EQ(sys_event.events.back(), std::string(c.up_event) + " 10.0.0.3 " + hex(REMOTE_VPORT));

    peerSends(peerAsync(c.down, {}, KV_SERVER, REMOTE_VPORT));
    EXPECT_TRUE(peer(PEER_IP)->vport_list.empty());
    EXPECT_EQ(sys_event.events.back(),
              std::string(c.down_event) + " 10.0.0.3 " + hex(REMOTE_VPORT));

    EXPECT_EQ(minorsTo(server), (std::vector<int>{c.up, c.down}));
    EXPECT_TRUE(peerReceives().empty());  // a peer's device is never announced back
}

const VportChange VPORT_CHANGES[] = {
    {"ServiceProcessor", CSP_UP_ASYNC, CSP_DOWN_ASYNC, CSP_CLIENT, "RemCspUp", "RemCspDown"},
    {"PowerController", BPA_UP_ASYNC, BPA_DOWN_ASYNC, BPA_CLIENT, "RemBpaUp", "RemBpaDown"},
};

INSTANTIATE_TEST_SUITE_P(Table, GlobalPeerVportTest, ::testing::ValuesIn(VPORT_CHANGES),
                         [](const ::testing::TestParamInfo<VportChange>& info) {
                             return std::string(info.param.name);
                         });

struct Distribution {
    const char* name;
    unsigned char major;
    unsigned char minor;
    const char* payload;
    // What the sending peer put into the trailer as the classes to reach. The rows show when it
    // counts and when the message itself decides.
    unsigned int trailer_mask;
    std::vector<unsigned int> receivers;  // the registration classes that receive it
    const char* trace;                    // written when nobody receives it
};

class GlobalPeerDistributionTest : public GlobalPeerTest,
                                   public ::testing::WithParamInterface<Distribution> {};

TEST_P(GlobalPeerDistributionTest, ReachesTheLocalRegistrationsOfItsClassesWithItsMarkerKept) {
    const Distribution& c = GetParam();
    // One console per class, registered in this order. The index links the two vectors, and the
    // deliveries are expected in the same order.
    const std::vector<unsigned int> classes = {KV_SWITCH, KV_ADAPTER, KV_BPA, KV_ZOR_MASTER};
    std::vector<ClientId> consoles;
    for (size_t i = 0; i < classes.size(); ++i) {
        consoles.push_back(
            addRegisteredConsole(classes[i], ipv4(10, 0, 1, static_cast<unsigned int>(i + 1))));
    }
    peerReceives();
    log.clear();

    peerSends(peerAsync(c.minor, hexBytes(c.payload), c.trailer_mask, 0, c.major));

    std::vector<unsigned int> receivers;
    for (const Delivery& delivery : log) {
        const auto at = std::find(consoles.begin(), consoles.end(), delivery.to);
        ASSERT_NE(at, consoles.end());
        // Turns the receiving client back into its class, so a row can list classes without
        // knowing client ids.
        receivers.push_back(classes[at - consoles.begin()]);
        const Message& msg = delivery.message;
        EXPECT_EQ(msg.kvGetMinorOpcode(), c.minor);
        EXPECT_EQ(payloadHex(msg), toHex(hexBytes(c.payload)));
        EXPECT_EQ(msg.kvGetHdrPtr()->internal_use, GLOBAL_TRAILER);
        EXPECT_EQ(msg.header_len, KV_HEADER_SIZE);
        EXPECT_EQ(msg.trailer_len, 0);
    }
    // Compares the whole sequence, so a console that got the message twice fails the test just as
    // a missing or a wrong one does.
    EXPECT_EQ(receivers, c.receivers);
    if (c.trace != nullptr) {
        EXPECT_TRUE(traced.traced(c.trace)) << c.trace;
    }
    EXPECT_TRUE(peerReceives().empty());  // nothing goes back to the peer
}

const char* const NOBODY_REGISTERED =
    "QKRVGLCD: GlobalConfig::sendAsyncToLocalList() empty Local list, dropped async.";
// 124 is 0x7C, the first payload byte of the row that expects this trace.
const char* const UNKNOWN_BPA_ASYNC = "QKRVGLPD: processGlobalAsync, unknown BPA_ASYNC = 124";
const char* const CANDIDATE = "0A 00 01 01 32 00 00 00 00 00 00 00";
// No console here registers as a listener, so of the two classes in this mask only the master's
// console receives the message.
constexpr unsigned int ZOR_SHARE = KV_ZOR_MASTER | KV_ZOR_LISTEN;

// Two rules show here. For CSP_ASYNC and BPA_ASYNC the mask is ignored: the former goes to
// adapters, the latter by its first payload byte, 7A to switches, 7B to KV_BPA, and 7C to nobody
// even though its mask names KV_BPA. For the other messages the mask alone decides, so
// EL_LIST_ASYNC with mask 3 reaches switches and adapters, and mask 0 reaches nobody.
const Distribution DISTRIBUTIONS[] = {
    {"CspAsyncToAdapters", KV_ASYNC, CSP_ASYNC, "01 02", 0, {KV_ADAPTER}, nullptr},
    {"DcaAsyncToSwitches", KV_ASYNC, BPA_ASYNC, "7A 01", 0, {KV_SWITCH}, nullptr},
    {"BpaAsyncToBpas", KV_ASYNC, BPA_ASYNC, "7B 01", 0, {KV_BPA}, nullptr},
    {"UnknownBpaAsyncToNobody", KV_ASYNC, BPA_ASYNC, "7C 01", KV_BPA, {}, UNKNOWN_BPA_ASYNC},
    {"ListByMask", KV_ASYNC, ZOR_LIST_ASYNC, CANDIDATE, KV_ZOR_MASTER, {KV_ZOR_MASTER}, nullptr},
    {"MaskNotMinorDecides", KV_ASYNC, EL_LIST_ASYNC, "", 0x03, {KV_SWITCH, KV_ADAPTER}, nullptr},
    {"ResponseToMasters", KV_REGISTER, REG_ZOR_RESPONSE, "", ZOR_SHARE, {KV_ZOR_MASTER}, nullptr},
    {"NoClassNoReceiver", KV_ASYNC, ZOR_LIST_ASYNC, "", 0, {}, NOBODY_REGISTERED},
};

INSTANTIATE_TEST_SUITE_P(Table, GlobalPeerDistributionTest, ::testing::ValuesIn(DISTRIBUTIONS),
                         [](const ::testing::TestParamInfo<Distribution>& info) {
                             return std::string(info.param.name);
                         });

// ---- Coming up over TCP ----

constexpr unsigned int LOOPBACK_IP = LoopbackListener::LOOPBACK_IP;

// The peer console is 127.0.0.1: the daemon's side accepts from or connects to a loopback
// listener, and the test plays the peer daemon on the other end.
class GlobalPeerLinkTest : public GlobalConfigTest {
  protected:
    GlobalPeerLinkTest() { std::signal(SIGPIPE, SIG_IGN); }

    // The connection is registered before it has a socket, because accepting or connecting later
    // reports it to GlobalConfig under its client number.
    GlobalPeer& newConnection() {
        auto made = std::make_unique<GlobalPeer>(manager, global, sys_event);
        GlobalPeer& connection = *made;
        manager.addClient(std::move(made));
        return connection;
    }
    // An outbound connection to 127.0.0.1, connected and waiting for the peer's
    // CONNECTION_UP_ASYNC.
    GlobalPeer& connectOutbound() {
        GlobalPeer& connection = newConnection();
        connection.connectToPeer(LOOPBACK_IP, listener.port());
        peer(LOOPBACK_IP)->status = GlobalConfig::CONNECTION_PENDING;  // as the main loop has it
        peer_end = std::make_unique<PeerInterface>(listener.acceptOne());
        makeNonBlocking(peer_end->getFd());
        return connection;
    }
    void peerSends(GlobalPeer& connection, const Message& msg) {
        peer_end->sendMessage(msg);
        // TCP over loopback does not promise that the bytes are there when the write returns. A
        // failed assertion leaves this helper but not the test that called it.
        ASSERT_TRUE(waitReadable(connection.getFd()));
        connection.processMessages();
    }
    bool mismatchRecordedFor(const std::string& address) const {
        // Searches the reporter's error list, which is kept apart from the events the fixture
        // records, so a mismatch has to be looked up here and not in sys_event.events.
        for (const auto& record : sys_event.errorList()) {
            if (record.ip_address == address && record.event_name == "TolmMismatch") return true;
        }
        return false;
    }

    LoopbackListener listener;
    std::unique_ptr<PeerInterface> peer_end;
};

const std::string CONTROL_ASYNC_TRAILER =
    "13 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
// In an announcement's trailer the word after the type holds the registration mask, here 0x10 for
// KV_SERVER, where a request has its sequence number.
const std::string SERVER_ASYNC_TRAILER =
    "13 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

TEST_F(GlobalPeerLinkTest, InboundConnectionFromAConfiguredPeerAnnouncesItselfAndSaysUpLast) {
    configurePeers({"127.0.0.1"});
    const ClientId csp = add(CSP_CLIENT).getClientNumber();
    // A device that is already up must be part of what a new peer is told, so it is brought up
    // before the connection.
    global.localVportUp(csp, LOCAL_CSP_VPORT, CSP_CLIENT, "ttyS1");
    // The caller can connect before anyone accepts, since the kernel completes the handshake for a
    // listening socket. One thread can therefore play both sides.
    PeerInterface caller(listener.connectCaller());
    makeNonBlocking(caller.getFd());
    GlobalPeer& connection = newConnection();

    const int fd = connection.acceptConnection(listener.fd());

    EXPECT_EQ(connection.getFd(), fd);
    EXPECT_EQ(connection.getStatus(), CLIENT_ACTIVE);
    EXPECT_EQ(peer(LOOPBACK_IP)->status, GlobalConfig::INBOUND_CONNECTION);
    EXPECT_EQ(peer(LOOPBACK_IP)->client_number, connection.getClientNumber());
    EXPECT_EQ(sys_event.events.back(), "TolmUp 127.0.0.1");
    std::vector<MessagePtr> burst = receiveAll(caller, 3);
    // CONNECTION_UP_ASYNC has to come last: the connecting side becomes active on it, and by then
    // it has the devices and the MTMS.
    EXPECT_EQ(minorsOf(burst),
              (std::vector<int>{CSP_UP_ASYNC, TOLM_MTMS_ASYNC, CONNECTION_UP_ASYNC}));
    ASSERT_EQ(burst.size(), 3u);
    EXPECT_EQ(trailerHex(*burst[0]), SERVER_ASYNC_TRAILER);
    EXPECT_EQ(trailerHex(*burst[2]), CONTROL_ASYNC_TRAILER);
    EXPECT_EQ(toHex(headerOf(*burst[2])),
              "AB AB AB AB A0 82 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
              "00 00");
}

TEST_F(GlobalPeerLinkTest, InboundConnectionFromAnUnconfiguredAddressIsRefusedOnTheWire) {
    configurePeers({"10.0.0.3"});
    // A bare descriptor instead of a PeerInterface, because the exact bytes of the refusal are
    // compared.
    ScopedFd caller(listener.connectCaller());
    GlobalPeer& connection = newConnection();

    EXPECT_THROW(connection.acceptConnection(listener.fd()), IoException);

    ASSERT_TRUE(waitReadable(caller.get()));
    EXPECT_EQ(toHex(readAvailable(caller.get())),
              "AB AB AB AB A0 81 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
              "00 00 " +
                  CONTROL_ASYNC_TRAILER);
    EXPECT_TRUE(mismatchRecordedFor("127.0.0.1"));
    EXPECT_TRUE(
        traced.traced("QKRVGLCD: globalPeerUp() Peer Connection from Invalid Peer denied, "
                      "ip_address = 7f000001"));
    EXPECT_TRUE(traced.traced("QKRVGLPD: GlobalPeer::acceptConnection failed."));
    EXPECT_EQ(peer(ipv4(10, 0, 0, 3))->client_number, 0u);

    // The refusal alone leaves the connection registered with its socket open. Deleting it closes
    // the socket, which the caller sees as end of file, a read of 0 bytes.
    manager.deleteClient(connection.getClientNumber());  // as the main loop does
    uint8_t byte;
    EXPECT_EQ(read(caller.get(), &byte, 1), 0);
}

TEST_F(GlobalPeerLinkTest, ConfiguredPeerThatDropsWhileBeingAcceptedIsNoMismatch) {
    configurePeers({"127.0.0.1"});
    {
        ScopedFd caller(listener.connectCaller());
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // end. The block closes the caller here, so the reset has happened before the accept
        // below.
        const linger abort_at_close = {1, 0};  // the close resets the connection
        ASSERT_EQ(setsockopt(caller.get(), SOL_SOCKET, SO_LINGER, &abort_at_close,
                             sizeof(abort_at_close)),
                  0);
    }
    GlobalPeer& connection = newConnection();
    const ClientId id = connection.getClientNumber();

    // Accepted as the main loop accepts: a failed send defers the deletion until the accept
    // has returned.
    bool failed = false;
    try {
        // The lost caller can show in two ways, as a result of true when a send failed or as an
        // IoException from the accept itself. The test takes either as the failure.
        failed = manager.runForClient(id, [&] { connection.acceptConnection(listener.fd()); });
    } catch (IoException&) {
        failed = true;
    }

    EXPECT_TRUE(failed);
    // The address is configured, so losing the caller is an ordinary broken connection. Recording
    // a mismatch would report a configuration error that does not exist.
    EXPECT_FALSE(mismatchRecordedFor("127.0.0.1"));
    EXPECT_FALSE(traced.traced("QKRVGLPD: GlobalPeer::acceptConnection failed."));
    manager.deleteClient(id);
    EXPECT_EQ(peer(LOOPBACK_IP)->status, GlobalConfig::WAITING_FOR_CONNECT);
}

TEST_F(GlobalPeerLinkTest, OutboundConnectionComesUpOnThePeersConnectionUp) {
    configurePeers({"127.0.0.1"});
    GlobalPeer& connection = connectOutbound();
    // A completed TCP connect is not enough: the peer may still refuse this console, so the
    // connection stays inactive until the peer says it is up.
    EXPECT_EQ(connection.getStatus(), CLIENT_INACTIVE);

    peerSends(connection, peerAsync(CONNECTION_UP_ASYNC, {}, 0));

    EXPECT_EQ(connection.getStatus(), CLIENT_ACTIVE);
    EXPECT_EQ(peer(LOOPBACK_IP)->status, GlobalConfig::OUTBOUND_CONNECTION);
    EXPECT_EQ(peer(LOOPBACK_IP)->client_number, connection.getClientNumber());
    // This side's own announcements wait for the peer's word too. No device is up here, so the
    // MTMS is all there is to send.
    EXPECT_EQ(minorsOf(receiveAll(*peer_end, 1)), (std::vector<int>{TOLM_MTMS_ASYNC}));
}

TEST_F(GlobalPeerLinkTest, OutboundConnectionNotUpWithinTheBoundIsAFailedConnect) {
    struct Case {
        const char* name;
        bool accepted;  // the peer's side took the connection
    };
    for (const Case& c :
         {Case{"no answer to the connect", false}, Case{"accepted but never announced", true}}) {
        SCOPED_TRACE(c.name);
        configurePeers({"127.0.0.1"});
        // Stopping the clock lets the test stand exactly on the bound and then one step past it,
        // without waiting ten seconds.
        FrozenClock::set({1000, 0});
        GlobalPeer& connection = newConnection();
        const ClientId id = connection.getClientNumber();
        connection.connectToPeer(LOOPBACK_IP, listener.port());
        // The record is given the connection's number by hand, since here the test does the
        // bookkeeping that goes with a started connect.
        peer(LOOPBACK_IP)->client_number = id;
        peer(LOOPBACK_IP)->status = GlobalConfig::CONNECTION_PENDING;
        // In both cases the peer never sends CONNECTION_UP_ASYNC. The accepted socket is held open
        // until the end of the round, so the time limit ends the attempt and not a closed
        // connection.
        ScopedFd peer_side(c.accepted ? listener.acceptOne() : -1);

        // The clock advances in hundredths of a second: 10 seconds are 1000 steps.
        FrozenClock::advance(ConnectionLiveness::PEER_CONNECT_SECONDS * 100);
        manager.checkTimers(Clock::now());
        EXPECT_TRUE(manager.isClientAlive(id));  // at the bound, not yet past it

        FrozenClock::advance(1);
        manager.checkTimers(Clock::now());
        EXPECT_FALSE(manager.isClientAlive(id));
        // A failed outbound attempt leaves the record waiting to connect, so this side tries
        // again. An inbound connection that is lost leaves WAITING_FOR_CONNECT instead.
        EXPECT_EQ(peer(LOOPBACK_IP)->status, GlobalConfig::WAITING_TO_CONNECT);
        EXPECT_EQ(peer(LOOPBACK_IP)->client_number, 0u);
        bool failure_recorded = false;
        for (const auto& record : sys_event.errorList()) {
            failure_recorded |=
                record.ip_address == "127.0.0.1" && record.event_name == "ConnectFail";
        }
        EXPECT_TRUE(failure_recorded);
        EXPECT_TRUE(
            traced.traced("QKRVGLPD: GlobalPeer connection to 127.0.0.1 not up after 10 seconds, "
                          "closing it."));
        FrozenClock::release();
        // Removes the peer's record, so the second round starts with a new one and not with the
        // state the first round left.
        configurePeers({});
    }
}

TEST_F(GlobalPeerLinkTest, ConnectionThatCameUpInTimeOutlivesTheBound) {
    configurePeers({"127.0.0.1"});
    FrozenClock::set({1000, 0});
    GlobalPeer& connection = connectOutbound();
    peerSends(connection, peerAsync(CONNECTION_UP_ASYNC, {}, 0));
    // One step past the bound, where the test above loses its connection. Here CONNECTION_UP_ASYNC
    // arrived first, so the limit no longer applies.
    FrozenClock::advance(ConnectionLiveness::PEER_CONNECT_SECONDS * 100 + 1);
    manager.checkTimers(Clock::now());
    EXPECT_TRUE(manager.isClientAlive(connection.getClientNumber()));
    EXPECT_EQ(peer(LOOPBACK_IP)->status, GlobalConfig::OUTBOUND_CONNECTION);
    // The frozen time is shared by the whole program and would carry over into later tests.
    FrozenClock::release();
}

TEST_F(GlobalPeerLinkTest, PeersMtmsIsKeptAndTheLowerAddressResendsTheCandidateLists) {
    configurePeers({"127.0.0.1"});
    GlobalPeer& connection = connectOutbound();
    peerSends(connection, peerAsync(CONNECTION_UP_ASYNC, {}, 0));
    receiveAll(*peer_end, 1);

    // The bytes are "7040*ABC" with a closing NUL, which must not become part of the stored
    // string.
    peerSends(connection, peerAsync(TOLM_MTMS_ASYNC, hexBytes("37 30 34 30 2A 41 42 43 00"), 0));

    EXPECT_EQ(peer(LOOPBACK_IP)->mtms, "7040*ABC");
    // 10.0.0.5 is below 127.0.0.1: this side re-sends both lists to every console.
    EXPECT_EQ(minorsOf(receiveAll(*peer_end, 2)),
              (std::vector<int>{ZOR_LIST_ASYNC, EL_LIST_ASYNC}));

    peerSends(connection, peerAsync(TOLM_MTMS_ASYNC, hexBytes("37 30 34 31"), 0));
    EXPECT_EQ(peer(LOOPBACK_IP)->mtms, "7041");  // no NUL: the payload is the whole string
    // A second MTMS sets off the two candidate lists again; they are read away here.
    receiveAll(*peer_end, 2);
}

TEST_F(GlobalPeerLinkTest, RegistrationRecordsOfThePeersApplicationsEnterAndLeaveTheList) {
    configurePeers({"127.0.0.1"});
    GlobalPeer& connection = connectOutbound();
    peerSends(connection, peerAsync(CONNECTION_UP_ASYNC, {}, 0));
    receiveAll(*peer_end, 1);
    const RegListRecord first = record(LOOPBACK_IP, 0x20, ipv4(10, 0, 3, 1), 50, 0, KV_SERVER);
    const RegListRecord second = record(LOOPBACK_IP, 0x21, ipv4(10, 0, 3, 2), 60, 0, KV_ADAPTER);
    // This record names the local console as its owner although the peer sends it. It sits between
    // the two good ones, so the test also shows that dropping it does not stop the rest of the
    // list.
    const RegListRecord foreign = record(LOCAL_IP, 0x22, ipv4(10, 0, 3, 3), 40, 0, KV_SERVER);
    // The structs are copied as raw bytes, so a record's layout in memory is its layout on the
    // wire and sizeof must equal RECORD_SIZE.
    Bytes records(3 * RegListRecord::RECORD_SIZE);
    std::memcpy(records.data(), &first, sizeof(first));
    std::memcpy(records.data() + RegListRecord::RECORD_SIZE, &foreign, sizeof(foreign));
    std::memcpy(records.data() + 2 * RegListRecord::RECORD_SIZE, &second, sizeof(second));

    // One byte short of a 24-byte record. An incomplete record is ignored rather than read past
    // the end of the payload.
    peerSends(connection, peerAsync(REG_UP_ASYNC, Bytes(records.begin(), records.begin() + 23), 0));
    EXPECT_TRUE(global.getRegList().empty());  // 23 bytes hold no record

    peerSends(connection, peerAsync(REG_UP_ASYNC, records, 0));
    EXPECT_EQ(listed(), (std::vector<std::vector<unsigned int>>{{ipv4(10, 0, 3, 1), 50, 0},
                                                                {ipv4(10, 0, 3, 2), 60, 0}}));
    // A peer speaks for its own applications only.
    EXPECT_TRUE(
        traced.traced("QKRVGLPF: processGlobalAsync dropped a registration record for "
                      "kv_address = a000005 from peer 7f000001"));

    // The same three records are sent, but a down message removes one registration at a time, so
    // the second application stays listed.
    peerSends(connection, peerAsync(REG_DOWN_ASYNC, records, 0));  // the first record only
    EXPECT_EQ(listed(), (std::vector<std::vector<unsigned int>>{{ipv4(10, 0, 3, 2), 60, 0}}));
    // The numbers in this trace are hexadecimal: client 0x20 and mask 0x10, as in the first
    // record.
    EXPECT_TRUE(traced.traced(
        "QKRVGLCD: remoteRegDown for kv_address = 7f000001, client_id = 20, reg_mask = 10"));
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(receiveAll(*peer_end).empty());
}

TEST_F(GlobalPeerLinkTest, ConfigurationMismatchFromThePeerIsRecordedForItsAddress) {
    configurePeers({"127.0.0.1"});
    GlobalPeer& connection = connectOutbound();
    // Checked before the message is sent, so the record found afterwards can only come from the
    // peer's announcement.
    EXPECT_FALSE(mismatchRecordedFor("127.0.0.1"));

    peerSends(connection, peerAsync(CONFIG_MISMATCH_ASYNC, {}, 0));

    EXPECT_TRUE(mismatchRecordedFor("127.0.0.1"));
}

}  // namespace
