#pragma once

#include <array>
#include <vector>

#include "FarEnds.h"
#include "StepsSupport.h"
#include "core/ClientManager.h"
#include "core/IoWatch.h"
#include "events/KvSysEvent.h"
#include "global/GlobalConfig.h"
#include "local/LcedConfig.h"

namespace steps {

// The daemon's objects, their connections and lines, and the programs at the far ends, with
// the clock stood still: a step acts at a far end, `run` lets the loop pass until nothing moves,
// `check` tests the invariants, `settle` ends the input.
class World {
  public:
    World();
    ~World();

    // ---- The loop, the invariants, the end of an input ----
    // The loop's passes until nothing moves: poll, input, timers, and every far end read.
    void run();
    void check();
    // The end of the input: every connection reads, the devices are silent, the peer answers
    // what it was forwarded, and the clock passes the line's time-outs; every request of an
    // application or the peer still connected is then answered, and every command of a CIM
    // connection. A CIM connection's pass-through may stay unanswered: the daemon drops one
    // that times out, or that is longer than the line takes, without an answer.
    void settle();
    void advance(long hundredths);
    // The console takes the next of its addresses, as a new network file would give it; the
    // peer's link goes when the new address numbers this console's devices as the peer's.
    void addressChange();

    // ---- Console applications ----
    void connect(int a);
    void request(int a, int kind, int vport_choice, const Bytes& extra);
    void garbage(int a, const Bytes& bytes);
    void toggleReading(int a) { apps[a].reading = !apps[a].reading; }
    void closeApp(int a);

    // ---- CIM connections ----
    void cimConnect(int c);
    void cimClose(int c);
    // What a CIM connection sends: `what` picks the packet, `arg` its MTMS, partition or size.
    void cimSend(int c, int what, uint8_t arg);
    void cimGarbage(int c, const Bytes& bytes);
    void cimToggleReading(int c) { cims[c].reading = !cims[c].reading; }

    // ---- The peer console ----
    // The peer connects. Its link is a socket pair, which delivers every byte at once (a
    // connection over the loopback may deliver later, and an input would not replay the same);
    // the link comes up as an accepted one from the peer's address does.
    void peerConnect();
    void peerClose();
    // The peer announces its device, or that it is gone; registrations of its applications.
    void peerAsync(int what, uint8_t arg);
    // The peer forwards a request of one of its applications for a device of this console.
    void peerRequest(int kind, int vport_choice, const Bytes& extra);
    // The peer answers the i-th request waiting on it: right, or under a number it never gave.
    void peerAnswer(size_t index, int how);
    void peerAnswerAll();
    void peerGarbage(const Bytes& bytes);
    void peerToggleReading() { peer.reading = !peer.reading; }

    // ---- The service processor ----
    void answer(size_t index, int how);
    // The device keeps up: every frame is answered right as soon as it is on the line, until
    // none waits (the line's whole queue drains at the window's pace).
    void answerAll();
    // The device sends console output of a partition (session 1, or another).
    void consoleOutput(uint8_t lpar, uint8_t session);
    void event(uint8_t type);
    void lineLost();
    void lineBack();

    // ---- The power controller ----
    // The controller answers the frame on its line: ACK, NACK, its response, an ACK and the
    // response, an echo of the frame, or an event of its own.
    void powerReply(int how);
    // Its line is lost, or comes back.
    void powerLine();

  private:
    unsigned int lineVport() const { return local_ip << 9 | 1; }
    unsigned int powerVport() const { return local_ip << 9 | 2; }
    // The consoles of the network file, this one's addresses among them, read in as the main
    // loop reads the file: those gone first, then this console's own, then those new.
    void configureConsoles();
    // Whether the request's asker is connected and reads, so that an answer is seen at once.
    bool seesItsAnswers(const Request& r) const;
    // What the socket does not take now waits in the sender, as it would in a real one.
    static void sendTo(int far, Bytes& outbox, const Bytes& wire);
    static bool flushTo(int far, Bytes& outbox);
    // Reads what waits for a far end: `take` takes one whole message from the front of
    // `received` (false while none is whole), `gone` closes the far end. One that does not read
    // only sees its connection go.
    template <typename Take, typename Gone>
    bool readFarEnd(int far, bool reading, ClientId id, Bytes& received, Take take, Gone gone) {
        if (far < 0) return false;
        if (!reading) {
            if (!manager.isClientAlive(id)) gone();
            return false;
        }
        const size_t before = received.size();
        const bool open = drain(far, received);
        const bool moved = received.size() != before;
        while (take()) {
        }
        if (!open) {
            gone();
            return true;
        }
        return moved;
    }

    // Console applications.
    // A console request as an application writes it, numbered as the next of `requests`; the
    // correlator carries the number, `mark` and the number inverted.
    Bytes consoleRequest(Request& record, int kind, int vport_choice, const Bytes& extra,
                         uint32_t mark);
    void send(App& app, const Bytes& wire) { sendTo(app.far, app.outbox, wire); }
    // An application's connection closed: its requests are nobody's to answer any more.
    // Its registrations may outlive it in the daemon a while, and with them the sharing of
    // its answers.
    void forget(int a);
    static bool sharedWith(uint32_t master, uint32_t other);
    bool readApp(int a);
    void takeAnswer(int a, const uint8_t* header, size_t length);

    // CIM connections.
    bool readCim(int c);
    void takeCimPacket(int c, bool command, const Bytes& p);

    // The peer console.
    bool readPeer();
    void takePeerMessage(const Bytes& m, size_t length);
    // A message as the peer writes it: header, payload, and a trailer that begins as given.
    static Bytes peerMessage(uint8_t major, uint8_t minor, uint32_t vport, uint32_t number,
                             uint32_t mark, const Bytes& payload, const Bytes& trailer);

    // The service processor.
    // The device's bytes on the line; a line whose client is gone takes nothing.
    void toLine(const Bytes& wire);
    void closeGoneLine();
    bool readLine();
    void takeFrames();
    void lineFrame(const Bytes& payload);
    // Whether request `number` was sent to `line`: to its vport when it was written, or, when
    // the console's address has changed since, to the vport the line has now (the daemon may
    // have read it only after the change).
    bool sentToLine(uint32_t number, int line, uint32_t vport) const;

    // The power controller.
    void powerBack();
    // What the controller's client does at the timer pass after the clock moved: a pause
    // that ends writes the refused request again, with a fresh time-out; a time-out of a
    // pass-through ends its NACK count.
    void powerTimers();
    void toPower(const Bytes& payload);
    // The discipline as the controller sees it: an ACK answers a no-data frame, and lets a
    // data frame wait for its response.
    void ackSeen();
    // A NACK answers the frame, except while a data frame waits for its response after its
    // ACK; a pass-through refused fewer than five times is written again after a pause.
    void nackSeen();
    void closeGonePower();
    bool readPower();
    void powerFrame(const Bytes& payload);

    IoWatch io_watch;
    ClientManager manager{io_watch};
    KvSysEvent sys_event;
    GlobalConfig global{manager, sys_event};
    LcedConfig lced{manager};
    std::array<App, APPS> apps;
    std::array<bool, APPS> garbage_answers_allowed{};
    std::array<Cim, CIMS> cims;
    PeerEnd peer;
    unsigned int local_ip = LOCAL_IP;
    std::string local_name;
    size_t address_index = 0;
    int address_changes = 0;
    bool strays_on_line = false;     // a CIM connection sent garbage, which the line may carry
    size_t connects_over_mark = 0;   // connections made since the lines were below their marks
    bool peer_sent_garbage = false;  // on any of its links
    Device device;
    Controller power;
    std::vector<Request> requests;
    long now_hundredths = 0;
};

}  // namespace steps
