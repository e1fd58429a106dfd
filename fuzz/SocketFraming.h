#pragma once

// What the fuzz targets of the three socket framings (console, LCED, peer) share: feeding a
// connection as its client reads it, and sending a message through a fresh pair of framings
// to read it back. Each framing takes a descriptor in its constructor, closes it when it is
// destroyed, and offers getMessage, sendMessage and getFd.

#include "FuzzSupport.h"
#include "core/KvException.h"
#include "messages/Message.h"

// Feeds the input as a stream cut into reads, as the connection clients read: every complete
// message goes to `check`, and a null answer ends a round of reads; the first IoException ends the
// connection, as it ends the client. One socket pair serves the whole run (making one per input
// costs more than the input): each input gets a framing of its own on a duplicate of the near end,
// and what it left unread is discarded afterwards.
template <typename Framing, typename Check>
void feedConnection(const uint8_t* data, size_t size, size_t max_read, Check check) {
    static FuzzSocketPair connection;
    {
        Framing framing(duplicateOf(connection.near));  // the framing closes the duplicate
        FuzzedDataProvider input(data, size);
        try {
            while (input.remaining_bytes() > 0) {
                writeAllTo(connection.far, nextRead(input, max_read));
                while (true) {
                    MessagePtr msg = framing.getMessage();
                    if (msg) {
                        check(*msg);
                    } else if (pendingBytes(framing.getFd()) == 0) {
                        break;
                    }
                }
            }
        } catch (IoException&) {
        }
    }
    discardPending(connection.near);
}

// Sends `msg` through one framing and reads it back whole through another, leaving nothing.
template <typename Framing>
MessagePtr sendAndReadBack(const Message& msg) {
    static FuzzPipe link;                         // left empty by every message read back whole
    Framing sender(duplicateOf(link.write_end));  // the framings close the duplicates
    Framing receiver(duplicateOf(link.read_end));
    sender.sendMessage(msg);
    MessagePtr again;
    if (sender.queuedBytes() != 0) invariantBroken("a message did not fit an empty pipe");
    while (!again) {
        try {
            again = receiver.getMessage();
        } catch (KvException&) {
            invariantBroken("a message the daemon sent was refused on receipt");
        }
        if (!again && pendingBytes(receiver.getFd()) == 0) {
            invariantBroken("a message the daemon sent was not read back whole");
        }
    }
    if (pendingBytes(link.read_end) != 0) invariantBroken("a message left bytes behind");
    return again;
}
