#pragma once

// What the fuzz targets of the three socket framings (console, LCED, peer) share: feeding a
// connection as its client reads it, and sending a message through a fresh pair of framings
// to read it back. Each framing takes a descriptor in its constructor and offers getMessage,
// sendMessage and getFd.

#include "FuzzSupport.h"
#include "core/KvException.h"
#include "messages/Message.h"

// Feeds the input as a stream cut into reads, as the connection clients read: every complete
// message goes to `check`; the first IoException ends the connection, as it ends the client.
template <typename Framing, typename Check>
void feedConnection(const uint8_t* data, size_t size, size_t max_read, Check check) {
    FuzzSocketPair connection;
    Framing framing(connection.near);
    connection.near = -1;  // the framing closes it
    FuzzedDataProvider input(data, size);
    try {
        while (input.remaining_bytes() > 0) {
            writeAllTo(connection.far, nextRead(input, max_read));
            while (true) {
                try {
                    MessagePtr msg = framing.getMessage();
                    check(*msg);
                } catch (EagainException&) {
                    if (pendingBytes(framing.getFd()) == 0) break;
                }
            }
        }
    } catch (IoException&) {
    }
}

// Sends `msg` through one framing and reads it back whole through another.
template <typename Framing>
MessagePtr sendAndReadBack(const Message& msg) {
    FuzzPipe link;
    Framing sender(link.write_end);
    Framing receiver(link.read_end);
    link.write_end = link.read_end = -1;  // the framings close them
    sender.sendMessage(msg);
    MessagePtr again;
    while (!again) {
        try {
            again = receiver.getMessage();
        } catch (EagainException&) {
            if (pendingBytes(receiver.getFd()) == 0) {
                invariantBroken("a message the daemon sent was not read back whole");
            }
        } catch (KvException&) {
            invariantBroken("a message the daemon sent was refused on receipt");
        }
    }
    return again;
}
