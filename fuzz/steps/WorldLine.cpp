// The service processor at the far end of its line.

#include <sys/socket.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "World.h"
#include "messages/CspMessage.h"
#include "serial/CspClient.h"

namespace steps {

// Plays the service processor: it reads the daemon's frames off the line, checks that each
// pass-through was really sent there, and answers them rightly or wrongly. Bytes go from readLine
// through takeFrames to lineFrame, which queues each frame in device.waiting, and answer picks
// from that queue. Console output and events are written without being asked for. lineBack sets up
// a new line with its client and must see the old client gone first; lineLost closes only the
// device's end.
void World::answer(size_t index, int how) {
    if (device.far < 0 || device.waiting.empty()) return;
    index %= device.waiting.size();
    Bytes request = device.waiting[index];
    if (request.size() < 8) return;
    // The response keeps the request's first eight bytes except byte 4, which becomes a zero
    // status.
    Bytes response(request.begin(), request.begin() + 4);
    response.push_back(0);
    response.insert(response.end(), request.begin() + 5, request.begin() + 8);
    const uint8_t sequence = request[CSP_SEQ_NUM];
    if (sequence == CspClient::CEC_NAME_SEQ_NUM) {
        for (char c : std::string("CEC-ONE")) response.push_back(static_cast<uint8_t>(c));
        response.push_back(0);
    } else if (sequence == CspClient::CEC_MTMS_SEQ_NUM) {
        for (char c : std::string("1234-567")) response.push_back(static_cast<uint8_t>(c));
        response.push_back(0);
        for (char c : std::string("89ABCDE")) response.push_back(static_cast<uint8_t>(c));
        response.push_back(0);
    } else if (request.size() >= 12) {
        // Bytes 8 to 11 are echoed: a pass-through's number, or for console data the partition,
        // which takeCimPacket reads at byte 8 when the data is refused.
        response.insert(response.end(), request.begin() + 8, request.begin() + 12);
    }
    bool bad_checksum = false;
    // The device answers the frame (right, short or refused): the window is free of it
    // whether or not its asker sees the answer.
    const int kind = how % 5;
    // Kinds 0, 3 and 4 take the frame off the queue, while 1 and 2 leave it waiting, so a later
    // call can still answer it properly. With how = 9 the kind is 4, a refusal.
    if ((kind == 0 || kind >= 3) && request.size() >= 12 && sequence >= CspClient::MIN_SEQ_NUM) {
        const uint32_t number = getWord(request.data() + 8);
        if (number != 0 && number <= requests.size()) requests[number - 1].device_answered = true;
    }
    switch (kind) {
        case 0:
            device.waiting.erase(device.waiting.begin() + static_cast<long>(index));
            break;
        case 4:  // refused: for console data, the partition's session is gone
            response[STATUS_BYTE] = INVALID_COMMAND_SEQUENCE;
            device.waiting.erase(device.waiting.begin() + static_cast<long>(index));
            break;
        case 1:
            // A number the daemon never gives: another request's number would make the
            // device's answer that request's, which nothing on the line could tell.
            response[CSP_SEQ_NUM] = static_cast<uint8_t>(CspClient::MAX_SEQ_NUM + 1 + how % 60);
            break;
        case 2:
            bad_checksum = true;
            break;
        default:
            // Three bytes end before the status byte, yet the frame counts as answered.
            response.resize(3);
            device.waiting.erase(device.waiting.begin() + static_cast<long>(index));
            break;
    }
    toLine(deviceFrame(response, bad_checksum));
}

void World::answerAll() {
    // The count bounds the loop, because answer leaves a frame of fewer than eight bytes in the
    // queue and run may bring new ones.
    for (size_t i = 0; i < MAX_REQUESTS + 8 && device.far >= 0 && !device.waiting.empty(); ++i) {
        answer(0, 0);
        run();
    }
}

// The partition stands at byte 6, where takeCimPacket looks it up among the reader's windows.
void World::consoleOutput(uint8_t lpar, uint8_t session) {
    if (device.far < 0) return;
    const Bytes packet = {0x80, 0, 0, 0, TERMINAL_UPSTREAM_STATUS, 0x02, lpar, session, 'o', 'k'};
    toLine(deviceFrame(packet, false));
}

void World::event(uint8_t type) {
    if (device.far < 0) return;
    const Bytes packet = {0x80, 0, 0, 0, ASYNC_STATUS, 0, 0, 0, 0, 1, type};
    toLine(deviceFrame(packet, false));
}

void World::lineLost() {
    if (device.far < 0) return;
    close(device.far);
    device.far = -1;
}

void World::lineBack() {
    if (device.far >= 0) return;
    if (device.id != 0 && manager.isClientAlive(device.id)) return;
    // This has to happen before device.near is overwritten below, or the old descriptor could no
    // longer be closed.
    closeGoneLine();
    const std::array<int, 2> fds = socketPair();
    device.far = fds[1];
    device.near = fds[0];
    device.received.clear();
    device.waiting.clear();
    // lineFrame stamps requests with this number, which tells on which opening of the line they
    // were first seen.
    ++device.instance;
    auto client = std::make_unique<CspClient>(manager, global, lced, lineVport(), fds[0]);
    // The plain pointer is taken before the move, which leaves client empty; the detection is
    // started through it once the manager has the client.
    CspClient* csp = client.get();
    io_watch.addReadFd(fds[0]);
    device.id = manager.addClient(std::move(client));
    csp->startCspDetection();
    // Each round lets the daemon write and then answers its oldest frame. A round with nothing
    // waiting does no harm, and the run after the loop lets the daemon take the last answer.
    for (int i = 0; i < 4 && device.id != 0; ++i) {
        run();
        answer(0, 0);
    }
    run();
}

// A write may take only part of the bytes, so the rest is tried again from done. On an error the
// remainder is dropped.
void World::toLine(const Bytes& wire) {
    size_t done = 0;
    while (done < wire.size()) {
        const ssize_t n = write(device.far, wire.data() + done, wire.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

bool World::sentToLine(uint32_t number, int line, uint32_t vport) const {
    if (number == 0 || number > requests.size()) return false;
    const Request& r = requests[number - 1];
    return r.line == line || (r.address != address_changes && r.vport == vport);
}

// The client works on the near end, so it is closed only once the manager no longer has that
// client alive.
void World::closeGoneLine() {
    if (device.near < 0 || manager.isClientAlive(device.id)) return;
    close(device.near);
    device.near = -1;
}

bool World::readLine() {
    if (device.far < 0) return false;
    // The size is taken before takeFrames, which shortens the buffer and would hide that something
    // was read.
    const size_t before = device.received.size();
    const bool open = drain(device.far, device.received);
    const bool moved = device.received.size() != before;
    // Frames that came before the line closed are still taken and checked.
    takeFrames();
    if (!open) {
        lineLost();
        return true;
    }
    return moved;
}

void World::takeFrames() {
    Bytes& in = device.received;
    while (true) {
        size_t start = 0;
        while (start < in.size() && in[start] != END) ++start;
        size_t stop = start + 1;
        while (stop < in.size() && in[stop] != END) ++stop;
        // Without a closing END the bytes from the opening END on are kept for the next read, and
        // anything before it is dropped. With no END at all the buffer is emptied.
        if (stop >= in.size()) {
            in.erase(in.begin(), in.begin() + static_cast<long>(start));
            return;
        }
        Bytes plain;
        for (size_t i = start + 1; i < stop; ++i) {
            // An ESC directly before the closing END has no partner and is taken as it stands.
            if (in[i] == ESC && i + 1 < stop) {
                plain.push_back(in[++i] == ESC_END ? END : ESC);
            } else {
                plain.push_back(in[i]);
            }
        }
        // The closing END stays, as it may open the next frame too. If another END follows it, the
        // empty frame between them is skipped below.
        in.erase(in.begin(), in.begin() + static_cast<long>(stop));
        if (plain.size() < 2) continue;  // two ENDs back to back
        // The first and last byte of the frame are not payload; the size test above makes sure
        // that both exist.
        Bytes payload(plain.begin() + 1, plain.end() - 1);
        lineFrame(payload);
    }
}

void World::lineFrame(const Bytes& payload) {
    // The daemon's own request to close a partition's console session.
    const bool close_request = payload.size() == 9 && payload[CMD_OPCODE] == CLOSE_VCON_OPCODE;
    if (!close_request && payload.size() > CSP_SEQ_NUM &&
        payload[CSP_SEQ_NUM] >= CspClient::MIN_SEQ_NUM) {
        // A pass-through: it must be one that was sent to this line's vport.
        const bool numbered = payload.size() >= 12;
        const uint32_t number = numbered ? getWord(payload.data() + 8) : 0;
        const bool sent = numbered && sentToLine(number, 1, lineVport());
        if (!sent && !strays_on_line)
            invariantBroken(numbered ? "a request reached a line it was not sent to"
                                     : "a frame on the line is no request sent");
        // Only the first sighting is stamped, so a frame written again keeps its original time and
        // line.
        if (sent && requests[number - 1].on_line_since < 0) {
            requests[number - 1].on_line_since = now_hundredths;
            requests[number - 1].line_instance = device.instance;
        }
    }
    // Frames below MIN_SEQ_NUM and close requests are queued as well, unchecked, since answer must
    // be able to reply to them.
    device.waiting.push_back(payload);
}

}  // namespace steps
