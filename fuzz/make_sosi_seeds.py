#!/usr/bin/env python3
"""Writes the seed corpus of the power-controller framing target into fuzz/corpus/fuzz_sosi_receive/.

Each seed is a byte stream followed by the read sizes that cut it, encoded the way the target
takes them back (FuzzedDataProvider: sizes from the end of the input, bytes from the front), so a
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


abc = h("F9 00 03 61 62 63 01 29")
doubled = h("F9 00 03 01 F9 F9 02 01 F8")
ff249 = sosi_frame(bytes([0xFF] * 249))
seeds = {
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
folder = os.path.join(HERE, "corpus", "fuzz_sosi_receive")
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
