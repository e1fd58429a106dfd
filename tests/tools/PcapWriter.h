/*
 * Builds each capture record by hand: segment() puts Ethernet, IPv4 and TCP headers before the
 * given bytes and writes the frame behind a record header. Sequence numbers and the time carry
 * over from call to call, so the order of the calls is the order of the conversation. No handshake
 * is written; the first record is already a segment given by the caller.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// Writes one TCP conversation between 127.0.0.1:client_port and 127.0.0.1:server_port as a
// classic pcap file of Ethernet frames, one segment a frame, with running sequence numbers,
// so that a dissector can be tried on exactly the bytes and segment boundaries a test chose.
class PcapWriter {
  public:
    PcapWriter(const std::string& path, uint16_t client_port, uint16_t server_port)
        : out(path, std::ios::binary), client_port(client_port), server_port(server_port) {
        // The magic number is written in the machine's own byte order, and from it a reader learns
        // the order of the other header fields. Version 2.4 and the largest frame length, 65535,
        // follow.
        put32(0xA1B2C3D4);
        put16(2);
        put16(4);
        put32(0);
        put32(0);
        put32(65535);
        put32(1);  // Ethernet
    }

    void segment(bool to_server, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> frame(12, 0);  // both MAC addresses zero
        // EtherType 0x0800, IPv4, high byte first as on the wire.
        frame.push_back(0x08);
        frame.push_back(0x00);
        // Two headers of 20 bytes without options, so 3 bytes of data give 43. The field has 16
        // bits, which leaves room for at most 65495 bytes of data.
        const size_t ip_length = 20 + 20 + data.size();
        // 0x45 is version 4 with a header of five 32-bit words, 0x40 forbids fragments and 6 means
        // TCP. The checksum stays zero.
        const uint8_t ip[] = {0x45,
                              0,
                              static_cast<uint8_t>(ip_length >> 8),
                              static_cast<uint8_t>(ip_length),
                              0,
                              1,
                              0x40,
                              0,
                              64,
                              6,
                              0,
                              0,
                              127,
                              0,
                              0,
                              1,
                              127,
                              0,
                              0,
                              1};
        frame.insert(frame.end(), std::begin(ip), std::end(ip));
        // A reference, so that adding the length below moves the sender's own counter. After 10
        // bytes from the client, 1000 becomes 1010, and the server's next segment carries sequence
        // 5000 and acknowledges 1010.
        uint32_t& seq = to_server ? client_seq : server_seq;
        const uint32_t ack = to_server ? server_seq : client_seq;
        const uint16_t source = to_server ? client_port : server_port;
        const uint16_t target = to_server ? server_port : client_port;
        // 0x50 is again a header of five words, and 0x18 sets the PSH and ACK flags.
        const uint8_t tcp[] = {static_cast<uint8_t>(source >> 8),
                               static_cast<uint8_t>(source),
                               static_cast<uint8_t>(target >> 8),
                               static_cast<uint8_t>(target),
                               static_cast<uint8_t>(seq >> 24),
                               static_cast<uint8_t>(seq >> 16),
                               static_cast<uint8_t>(seq >> 8),
                               static_cast<uint8_t>(seq),
                               static_cast<uint8_t>(ack >> 24),
                               static_cast<uint8_t>(ack >> 16),
                               static_cast<uint8_t>(ack >> 8),
                               static_cast<uint8_t>(ack),
                               0x50,
                               0x18,
                               0xFF,
                               0xFF,
                               0,
                               0,
                               0,
                               0};
        frame.insert(frame.end(), std::begin(tcp), std::end(tcp));
        frame.insert(frame.end(), data.begin(), data.end());
        seq += static_cast<uint32_t>(data.size());
        // The first record is at second 1 and each later one a second after, which keeps them in
        // order by time.
        put32(++seconds);
        put32(0);
        // Captured and original length are the same, as no frame is cut short.
        put32(static_cast<uint32_t>(frame.size()));
        put32(static_cast<uint32_t>(frame.size()));
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<long>(frame.size()));
        // Lets another program read the file while this object still exists.
        out.flush();
    }

  private:
    // Used for pcap's own fields only, in the machine's byte order; the packet headers above are
    // laid out byte by byte instead.
    void put16(uint16_t value) { out.write(reinterpret_cast<const char*>(&value), 2); }
    void put32(uint32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); }

    std::ofstream out;
    uint16_t client_port;
    uint16_t server_port;
    uint32_t client_seq = 1000;
    uint32_t server_seq = 5000;
    uint32_t seconds = 0;
};
