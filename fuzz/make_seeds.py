#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a byte stream followed by the read sizes that cut it, encoded the way the targets
take them back (FuzzedDataProvider: sizes from the end of the input, bytes from the front), so a
seed says both what arrives on the line and how it arrives. Run it again after changing a seed.
"""
import os

MAX_READ = 600
HERE = os.path.dirname(os.path.abspath(__file__))


def seed(stream, reads=None):
    """The input that delivers `stream` in reads of the given sizes (one read when None)."""
    reads = list(reads) if reads else [len(stream)]
    assert sum(reads) == len(stream) and all(1 <= n <= MAX_READ for n in reads)
    tail = bytearray()
    for n in reversed(reads):  # the first size sits at the very end
        tail += bytes([(n - 1) & 0xFF, (n - 1) >> 8])
    return bytes(stream) + bytes(tail)


def chunks(stream, size):
    full, rest = divmod(len(stream), size)
    return [size] * full + ([rest] if rest else [])


def h(text):
    return bytes.fromhex(text)


def slip_frame(payload):
    out = bytearray([0xC0])

    def put(b):
        out.extend({0xC0: b"\xdb\xdc", 0xDB: b"\xdb\xdd"}.get(b, bytes([b])))

    put(len(payload) % 256)
    total = 0
    for b in payload:
        put(b)
        total = (total + 0xFF - b) & 0xFF
    put(total)
    out.append(0xC0)
    return bytes(out)


def sosi_frame(payload):
    out = bytearray([0xF9])
    total = 0

    def put(b, counted):
        nonlocal total
        for _ in range(2 if b == 0xF9 else 1):
            out.append(b)
            if counted:
                total = (total + b) & 0xFFFF

    put(len(payload) >> 8, True)
    put(len(payload) & 0xFF, True)
    for b in payload:
        put(b, True)
    check = total
    put(check >> 8, False)
    put(check & 0xFF, False)
    return bytes(out)



def kv_message(payload, vport=0x205):
    header = h("ABABABAB 03 00") + len(payload).to_bytes(2, "little") + vport.to_bytes(4, "little")
    header += bytes([1, 0]) + bytes(range(16))
    return header + bytes(payload)


def peer_message(payload, trailer=None, vport=0x205):
    """A console message as the peer link carries it: with the 24-byte trailer unless None."""
    header = kv_message(payload, vport)
    header = header[:13] + bytes([1 if trailer is not None else 0]) + header[14:]
    return header + (bytes(trailer) if trailer is not None else b"")


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


example = h("C0 03 80 00 DB DC BD C0")
plain300 = bytes((0x20 + i % 0x60) for i in range(300))
slip = {
    "example_frame": seed(example),
    "example_frame_byte_by_byte": seed(example, [1] * len(example)),
    "noise_then_frame": seed(h("11 22 33") + example),
    "stray_end_then_frame": seed(h("C0") + example),
    "two_frames": seed(example + slip_frame(b"abc")),
    "midget_then_frame": seed(h("C0 00 00 C0") + example),
    "invalid_escape_in_length": seed(h("C0 DB 41") + example),
    "escaped_length_split": seed(slip_frame(bytes(0xC0)), [2] + chunks(slip_frame(bytes(0xC0))[2:], 50)),
    "escaped_checksum": seed(h("C0 01 3F DB DC C0 C0 01 24 DB DD C0")),
    "checksum_error": seed(h("C0 03 80 00 DB DC BE C0") + example),
    "length_error": seed(h("C0 04 80 00 DB DC BD C0") + example),
    "wrapped_length_300": seed(slip_frame(plain300), chunks(slip_frame(plain300), 97)),
    "largest_frame": seed(slip_frame(bytes(1998)), chunks(slip_frame(bytes(1998)), 600)),
    "too_large_then_frame": seed(h("C0 05") + bytes(2100) + example,
                                 chunks(h("C0 05") + bytes(2100) + example, 500)),
    "invalid_escape_in_data": seed(h("C0 02 DB 41 E2 C0")),
}
lced = {
    "query": seed(h("FF 00")),
    "query_then_pass_through": seed(h("FF 00 00 05 80 00 00 00 69")),
    "reg_event": seed(h("FF 03 0B 41 42 43 44 2A 31 32 33 34 35 00")),
    "reg_vcon_header_split": seed(h("FF 02 07 03 01 41 42 43 44 00"), [1, 1, 8]),
    "reg_provider": seed(h("FF FB 41 42 43 44 00")),
    "reg_daemon_and_detect": seed(h("FF 01 FF 04")),
    "pass_through_byte_by_byte": seed(h("00 05 80 00 00 00 69"), [1] * 7),
    "pass_through_2000": seed(h("07 D0") + bytes(2000), chunks(h("07 D0") + bytes(2000), 600)),
    "too_large": seed(h("07 D1") + bytes(10)),
    "command_mode_too_large": seed(h("80 00") + bytes(10)),
    "zero_header": seed(h("00 00")),
    "zero_length_byte": seed(h("FF 03 00")),
}
kv = {
    "empty_payload": seed(kv_message(b"")),
    "small_request": seed(kv_message(b"\x80\x00\x00\x00\x00\x01\x01\x03")),
    "two_messages_byte_by_byte": seed(kv_message(b"ab") + kv_message(b""),
                                      [1] * len(kv_message(b"ab") + kv_message(b""))),
    "largest_payload": seed(kv_message(bytes(2000)), chunks(kv_message(bytes(2000)), 600)),
    "too_large": seed(kv_message(b"")[:6] + (2001).to_bytes(2, "little") + kv_message(b"")[8:]),
    "bad_begin_marker": seed(h("ABABABAC") + kv_message(b"x")[4:]),
}
request_trailer = bytes([0x11, 0, 0, 0]) + (16).to_bytes(4, "little") + (17).to_bytes(4, "little") + bytes(12)
async_trailer = bytes([0x13, 0, 0, 0]) + (0x10).to_bytes(4, "little") + bytes(16)
peer = {
    "request_with_trailer": seed(peer_message(b"\x80\x00\x00\x00\x00\x01\x01\x03", request_trailer)),
    "async_without_payload": seed(peer_message(b"", async_trailer)),
    "without_trailer": seed(peer_message(b"ab")),
    "trailer_split_byte_by_byte": seed(peer_message(b"x", async_trailer),
                                       [1] * len(peer_message(b"x", async_trailer))),
    "largest_payload": seed(peer_message(bytes(2000), request_trailer),
                            chunks(peer_message(bytes(2000), request_trailer), 600)),
    "too_large": seed(peer_message(b"")[:6] + (2001).to_bytes(2, "little") + peer_message(b"")[8:]),
}
abc = h("F9 00 03 61 62 63 01 29")
doubled = h("F9 00 03 01 F9 F9 02 01 F8")
ff249 = sosi_frame(bytes([0xFF] * 249))
sosi = {
    "abc": seed(abc),
    "doubled_F9": seed(doubled),
    "doubled_F9_split": seed(doubled, [5, 4]),
    "byte_by_byte": seed(doubled, [1] * len(doubled)),
    "doubled_length_and_checksum": seed(ff249, chunks(ff249, 97)),
    "checksum_low_F9": seed(h("F9 00 01 F8 00 F9 F9")),
    "no_data": seed(h("F9 00 00 00 00")),
    "noise_then_frame": seed(h("11 22 33 44") + abc),
    "two_frames": seed(abc + doubled),
    "single_F9_in_data": seed(h("F9 00 03 01 F9 02 00 FF"), [5, 3]),
    "single_F9_in_length": seed(h("F9 F9 05") + abc[1:] + abc),
    "single_F9_in_low_length": seed(h("F9 00 F9 05") + abc[2:]),
    "checksum_error_then_frame": seed(h("F9 00 03 61 62 63 01 2A") + abc),
    "nack_ack_response": seed(sosi_frame(h("52 04")) + sosi_frame(h("5B 04")) +
                              sosi_frame(h("00 04 AA"))),
    "largest_frame": seed(sosi_frame(bytes(1998)), chunks(sosi_frame(bytes(1998)), 600)),
    "too_large_then_frame": seed(h("F9 08 00") + bytes(2100) + abc,
                                 chunks(h("F9 08 00") + bytes(2100) + abc, 500)),
    "doubled_high_length": seed(h("F9 F9 F9 00 05 06") + abc),
}
# The steps target reads a program from the front: a step byte, then its argument bytes
# (fuzz_daemon_steps.cpp lists them).
(CONNECT, REQUEST, BURST, GARBAGE, READING, CLOSE, ANSWER, EVENT, LOST, BACK, TIME, POWER_REPLY,
 POWER_LINE, ANSWER_ALL, CIM, CONSOLE_OUTPUT, PEER, ADDRESS) = range(18)
(CIM_DAEMON, CIM_EVENTS, CIM_PROVIDER, CIM_WINDOW, CIM_QUERY, CIM_DETECT, CIM_PASS_THROUGH,
 CIM_TOO_LONG, CIM_CONSOLE_DATA, CIM_CONNECT, CIM_CLOSE, CIM_READING, CIM_GARBAGE) = range(13)
THE_CEC, UNKNOWN_CEC = 0, 1
(PEER_CONNECTS, PEER_CLOSES, PEER_READING, PEER_DEVICE_UP, PEER_DEVICE_DOWN, PEER_REG_UP,
 PEER_REG_DOWN, PEER_EVENT, PEER_REQUEST, PEER_ANSWER, PEER_GARBAGE) = range(11)
QUERY_CSPS, REGISTER_MASK, BPA_PASS_THROUGH, BAD_MAJOR, CSP_PASS_THROUGH = 0, 5, 7, 8, 9
LINE, NO_LINE, PEER_VPORT, POWER = 0, 1, 3, 5
ACK, NACK, RESPONSE, ACK_AND_RESPONSE, ECHO, POWER_EVENT = range(6)
BPA_MSG_AFTER, BPA_POLL_AFTER, SEND_WAIT_AFTER = 7, 9, 11
RIGHT, WRONG_NUMBER, BAD_CHECKSUM, SHORT, REFUSED = range(5)
MSG_BEFORE, MSG_AFTER, POLL_AFTER, CONN_AFTER = 0, 1, 3, 5


def request(app, kind, vport=LINE, extra_units=0):
    """A request; the pass-through carries 6 * extra_units bytes beside its own."""
    return bytes([REQUEST, app, kind, vport, extra_units]) + bytes(6 * extra_units)


def cim(connection, what, arg=THE_CEC):
    return bytes([CIM, connection, what, arg])


def peer_step(what, a=0, b=0):
    return bytes([PEER, what, a, b])


steps = {
    "queries": bytes([CONNECT, 0]) + b"".join(request(0, k) for k in range(9)),
    "pass_through_answered": bytes([CONNECT, 0]) + request(0, CSP_PASS_THROUGH) * 2 +
                             bytes([ANSWER, 0, RIGHT, ANSWER, 0, RIGHT]),
    "pass_through_timeout": bytes([CONNECT, 1]) + request(1, CSP_PASS_THROUGH) +
                            bytes([TIME, MSG_AFTER, TIME, MSG_BEFORE]),
    "wrong_vports": bytes([CONNECT, 2]) + request(2, CSP_PASS_THROUGH, NO_LINE) +
                    request(2, CSP_PASS_THROUGH, 2) + request(2, CSP_PASS_THROUGH, PEER_VPORT) +
                    request(2, BPA_PASS_THROUGH),
    "line_lost_back": bytes([CONNECT, 0]) + request(0, CSP_PASS_THROUGH) + bytes([LOST, BACK]) +
                      request(0, CSP_PASS_THROUGH) + bytes([ANSWER, 0, RIGHT]),
    "bad_answers": bytes([CONNECT, 0]) + request(0, CSP_PASS_THROUGH) +
                   bytes([ANSWER, 0, WRONG_NUMBER, ANSWER, 0, BAD_CHECKSUM, ANSWER, 0, SHORT,
                          ANSWER, 0, RIGHT]),
    "stop_reading": bytes([CONNECT, 0, READING, 0]) + request(0, CSP_PASS_THROUGH) +
                    bytes([ANSWER, 0, RIGHT, TIME, 3, READING, 0]),
    "burst": bytes([CONNECT, 0, BURST, 0, 200, TIME, MSG_AFTER]),
    "held_and_released": bytes([CONNECT, 0, CONNECT, 1, BURST, 0, 200, ANSWER_ALL]) +
                         request(1, CSP_PASS_THROUGH) + bytes([ANSWER, 0, RIGHT]),
    "close_waiting": bytes([CONNECT, 0, CONNECT, 1]) + request(0, CSP_PASS_THROUGH) +
                     request(1, CSP_PASS_THROUGH) + bytes([CLOSE, 0, ANSWER, 0, RIGHT, ANSWER, 0,
                                                           RIGHT]),
    "garbage_events": bytes([CONNECT, 3, GARBAGE, 3, 5, 0x40, 0x57, 1, 2, 3, EVENT, 5,
                             EVENT, 12]) + request(3, REGISTER_MASK, LINE, 0),
    "poll_silence": bytes([TIME, POLL_AFTER, TIME, 2, TIME, CONN_AFTER]),
    "power_data_and_no_data": bytes([CONNECT, 0]) + request(0, BPA_PASS_THROUGH, POWER) +
                              bytes([REQUEST, 0, BPA_PASS_THROUGH, POWER, 1, 0, 0, 0, 0, 0, 0]) +
                              bytes([POWER_REPLY, ACK_AND_RESPONSE, POWER_REPLY, ACK]),
    "power_nack_retry": bytes([CONNECT, 1]) + request(1, BPA_PASS_THROUGH, POWER) * 2 +
                        bytes([POWER_REPLY, NACK, TIME, SEND_WAIT_AFTER, POWER_REPLY, NACK,
                               TIME, SEND_WAIT_AFTER, POWER_REPLY, ACK, POWER_REPLY, RESPONSE]),
    "power_retry_limit": bytes([CONNECT, 1]) + request(1, BPA_PASS_THROUGH, POWER) * 2 +
                         bytes([POWER_REPLY, NACK, TIME, SEND_WAIT_AFTER] * 5) +
                         bytes([POWER_REPLY, ACK, POWER_REPLY, RESPONSE]),
    "power_silent": bytes([CONNECT, 2]) + request(2, BPA_PASS_THROUGH, POWER) * 3 +
                    bytes([TIME, BPA_MSG_AFTER, TIME, BPA_MSG_AFTER, POWER_REPLY, POWER_EVENT,
                           TIME, BPA_POLL_AFTER, POWER_REPLY, ECHO, POWER_LINE, POWER_LINE]),
    "byte_window": bytes([CONNECT, 0]) + request(0, CSP_PASS_THROUGH, LINE, 130) * 3 +
                   bytes([ANSWER, 0, RIGHT]),
    "cim_registrations": cim(0, CIM_CONNECT) + cim(0, CIM_DAEMON) + cim(0, CIM_EVENTS) +
                         cim(0, CIM_EVENTS, UNKNOWN_CEC) + cim(0, CIM_PROVIDER) +
                         cim(0, CIM_QUERY) + cim(0, CIM_QUERY) + cim(0, CIM_DETECT) +
                         bytes([EVENT, 5, LOST, BACK]),
    "cim_pass_through": cim(1, CIM_CONNECT) + cim(1, CIM_EVENTS) + cim(1, CIM_PASS_THROUGH, 3) +
                        cim(1, CIM_PASS_THROUGH) + cim(1, CIM_TOO_LONG) +
                        bytes([CONNECT, 0]) + request(0, CSP_PASS_THROUGH) +
                        bytes([ANSWER, 0, RIGHT, ANSWER, 0, SHORT, TIME, MSG_AFTER]),
    "cim_windows": cim(0, CIM_CONNECT) + cim(1, CIM_CONNECT) + cim(0, CIM_DAEMON) +
                   cim(1, CIM_WINDOW, 3 * 2) + cim(1, CIM_CONSOLE_DATA, 2) +
                   bytes([CONSOLE_OUTPUT, 2, 0, CONSOLE_OUTPUT, 1, 0, ANSWER, 0, REFUSED]) +
                   cim(0, CIM_WINDOW, 3 * 2) + bytes([ANSWER, 0, RIGHT]) + cim(0, CIM_CLOSE),
    "peer_requests": peer_step(PEER_CONNECTS) + peer_step(PEER_DEVICE_UP) + bytes([CONNECT, 0]) +
                     request(0, CSP_PASS_THROUGH, PEER_VPORT) + request(0, QUERY_CSPS) +
                     peer_step(PEER_ANSWER) + peer_step(PEER_REQUEST, CSP_PASS_THROUGH, LINE) +
                     peer_step(PEER_REQUEST, BPA_PASS_THROUGH, POWER) +
                     peer_step(PEER_REQUEST, QUERY_CSPS) + bytes([ANSWER, 0, RIGHT]) +
                     peer_step(PEER_REG_UP, 0x20) + peer_step(PEER_EVENT, 5) +
                     request(0, CSP_PASS_THROUGH, PEER_VPORT) + peer_step(PEER_CLOSES),
    "peer_silent_and_address": peer_step(PEER_CONNECTS) + peer_step(PEER_DEVICE_UP) +
                               peer_step(PEER_READING) + bytes([CONNECT, 1]) +
                               request(1, CSP_PASS_THROUGH, PEER_VPORT) +
                               bytes([ADDRESS]) + request(1, CSP_PASS_THROUGH, LINE) +
                               bytes([ADDRESS, ADDRESS]) + peer_step(PEER_CONNECTS) +
                               request(1, CSP_PASS_THROUGH, LINE) + bytes([ANSWER_ALL]),
    "address_line_lost": bytes([CONNECT, 0, ADDRESS]) + request(0, CSP_PASS_THROUGH, LINE) +
                         bytes([ANSWER, 0, RIGHT, LOST, BACK, ADDRESS, ADDRESS]) +
                         request(0, QUERY_CSPS) + request(0, CSP_PASS_THROUGH, LINE),
}

for target, seeds in (("fuzz_daemon_steps", steps), ("fuzz_slip_receive", slip), ("fuzz_lced_receive", lced),
                      ("fuzz_kv_receive", kv), ("fuzz_peer_receive", peer),
                      ("fuzz_sosi_receive", sosi)):
    for name, data in seeds.items():
        write(target, name, data)
