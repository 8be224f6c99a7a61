#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets (fuzz/corpus/<target>/seed-*).

Each seed is one documented protocol case in the input layout of its
target (see the comment at the top of each fuzz_*.cpp).  Run it again after
changing a layout; the files are small and kept in the repository.
"""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


def u16(n):
    return bytes([n >> 8 & 0xFF, n & 0xFF])


def answers(*items):
    out = b""
    for a in items:
        a = h(a) if isinstance(a, str) else a
        out += u16(len(a)) + a
    return out


def write(target, seeds):
    folder = os.path.join(HERE, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for i, data in enumerate(seeds):
        with open(os.path.join(folder, "seed-%02d" % i), "wb") as f:
            f.write(data)


def exchange(flags, command, payload, *ans, flags2=0):
    return bytes([flags, flags2, command]) + u16(len(payload)) + payload + answers(*ans)


write("fuzz_exchange", [
    exchange(0, 3, b"", "AC 02 88 00 00 CA"),
    exchange(0, 3, b"", "AC 02 E1 00 00 CA"),
    exchange(0, 3, b"", "AC 02 E8 00 00 CA"),
    exchange(0, 3, b"", "AC 02 88 12 34 00 00 CA"),
    exchange(0, 3, b"", "AC 02 88 00 11 22 33 44 55 66 77 88 99 AA 00 00 CA"),
    exchange(0, 3, b"", "AC 00 00 00 CA"),
    exchange(0, 3, b"", "AC 03 12 34 00 00 CA"),
    exchange(0, 3, b"", "AC 05 01 02 00 00 CA"),
    exchange(0, 3, b"", "AC 05 01 02 03 00 00 CA"),
    exchange(0, 3, b"", "AC 01 00 00 CA", "AC 02 88 00 00 CA"),
    exchange(0, 3, b"", "AC 06 00 00 CA", "AC 06 00 00 CA"),
    exchange(0, 3, b"", "AC 02 88 00 00 CA AC 02 88 00 00 CA", "AC 02 88 00 00 CA"),
    exchange(0, 3, b"", "", "AC 02 88 00 00 CA"),
    exchange(0, 5, h("4A 81"), "AC 02 88 00 00 CA"),
    exchange(0x04, 5, h("4A 81"), "AC 02 88 00 00 CA"),
    exchange(0x20, 3, b"ABC", "AC 02 88 00 00 CA"),
    exchange(0x40, 0x10, b"", "AC 03 11 22 33 44 55 66 00 00 CA"),
    exchange(0x40, 0x10, b"", "AC 03 11 22 00 00 CA", "AC 03 11 22 33 44 55 66 00 00 CA"),
    exchange(0xA0, 0x1A, b"0102", "AC 03 00 01 23 00 00 CA"),
    exchange(0xC0, 0x07, b"", "AC 05 00 01 11 22 33 44 00 00 CA"),
    exchange(0x00, 0x14, h("31 32 33 34 35 36 37 38 39 41 42 43"), "AC 02 88 00 00 CA",
             flags2=1),
    exchange(0x00, 0x03, b"", "", "", flags2=1),
])

write("fuzz_delete_record", [
    bytes([0]) + answers("AC 02 88 00 00 CA"),
    bytes([0]) + answers("00 02 88"),
    bytes([0]) + answers("AC 02 E0 00 00 CA"),
    bytes([0]) + answers("", "AC 02 88 00 00 CA"),
    bytes([0]) + answers("", "", "AC 02 88 00 00 CA"),
    bytes([0]) + answers("AC 02"),
    bytes([0x04]) + answers("AC 02 88 00 00 CA"),
    bytes([0]),
])


def led(flags, address, command, payload, *ans):
    return bytes([flags, address, command]) + u16(len(payload)) + payload + answers(*ans)


write("fuzz_led", [
    led(0, 1, 0x31, b"", "0B FF 00 B0"),
    led(0, 1, 0x31, b"", "0B 12 34 56 B0"),
    led(0, 1, 0x31, b"", "0B 12 B0"),
    led(0, 1, 0x31, b"", "0B 12"),
    led(0, 1, 0x31, b"", "0B FF"),
    led(0, 1, 0x31, b"", "0B"),
    led(0, 1, 0x31, b"", "", "0B FF 00 B0"),
    led(0, 1, 0x31, b"", "", "", "0B 12 34 B0"),
    led(0, 7, 0x33, h("01 02"), "0B FF 00 B0"),
    led(0x40, 1, 0x31, b"", "0B 12 34 B0"),
    led(0x40, 1, 0x31, b"", "0B FF B0"),
    led(0x08, 1, 0x43, b"\x41" * 1019, "", "", "0B FF 00 B0"),
    led(0, 1, 0x43, b"\x41" * 1020, "0B FF 00 B0"),
])


def setup(flags, param, value, *ans):
    return bytes([flags, param, value]) + answers(*ans)


body = lambda b: "AC 03 " + b.hex() + " 00 00 CA"
write("fuzz_system_setup", [
    setup(0, 0, 0, body(b"\xA5" * 24)),
    setup(0, 0, 0, body(b"\x5A" * 24)),
    setup(0, 0, 0, body(b"\xA5" * 12 + b"\x01\x02\x03\x04" + b"\x00" * 8)),
    setup(0, 0, 0, body(b"\xA5" * 23)),
    setup(0, 0, 0, body(b"\xA5" * 25)),
    setup(0, 0, 0, "AC 02 88 00 00 CA"),
    setup(0, 0, 0),
    setup(0x80, 0, 0, "AC 02 88 00 00 CA"),
    setup(0x80, 23, 1, "AC 02 88 00 00 CA"),
    setup(0x80, 12, 255, "AC 02 88 00 00 CA"),
    setup(0x80, 15, 0, "AC 02 E3 00 00 CA"),
    setup(0x80, 24, 0),
    setup(0x80, 5, 2),
])


def send(flags, text, *ans):
    return bytes([flags]) + u16(len(text)) + text + answers(*ans)


write("fuzz_send_data", [
    send(0, b"FF0A0102", "AC 02 88 00 00 CA"),
    send(0, b"ff0a0102", "AC 02 88 00 00 CA"),
    send(0, b"0107", "AC 05 00 01 11 22 00 00 CA"),
    send(0, b"01"),
    send(0, b"01070"),
    send(0, b"01G7", "AC 03 00 00 CA"),
])


def hexcase(flags, dst, text):
    return bytes([flags]) + u16(dst) + text


write("fuzz_hex", [
    hexcase(1, 2, b"4A81"),
    hexcase(0, 2, b"4a81"),
    hexcase(1, 1, b"G1"),
    hexcase(1, 1, b"1G"),
    hexcase(1, 0, b""),
    hexcase(1, 8, b"ABC"),
    hexcase(0, 2, b"123456"),
    hexcase(1, 1023, b"0F" * 1023),
    hexcase(1, 1024, b"0F" * 1024),
    hexcase(1, 1, b"88"),
    hexcase(1, 1, b"E8"),
    hexcase(1, 1, b"e1"),
])

write("fuzz_text", [bytes([s]) + t for s, t in [
    (0, b"2024-02-31"), (0, b"1899-12-31"), (0, b"2024-13-01"), (0, b"2024-5-6"),
    (0, b"2024-05"), (1, b"2024-05-06 00:00:00"), (1, b"2024-05-06 24:00:00"),
    (1, b"2024-05-06 12:60:00"), (1, b"2024-05-06"), (2, b"FFFFFFFFFFFF"),
    (2, b"A0A1A2A3A4A5"), (2, b"a0a1a2a3a4a5"), (2, b"12345"), (2, b"0123456789ABCDEF"),
    (2, b"123456789ABC"),
]])

# Mode 1 block: free minutes 0x15, price of k started hours 2k, day price 30,
# cap 100, format 0.
mode1 = bytes([0x15] + [2 * k for k in range(1, 25)] + [30, 0, 100, 0, 0, 0, 0]) + bytes(102)
mode1_dear = bytearray(mode1)
mode1_dear[25], mode1_dear[26], mode1_dear[27] = 255, 0xFF, 0xFF
entry = h("24 05 06 10 00 00")


def fee(mode, sta, exit_, block=mode1, flags=0):
    return bytes([mode, sta, flags]) + entry + h(exit_) + bytes(block)


write("fuzz_calmoney", [
    fee(0, 1, "01 24 05 06 12 30 00"),
    fee(0, 0, "01 24 05 06 12 30 00"),
    fee(0, 1, "01 24 05 06 10 12 00"),
    fee(0, 1, "01 24 05 06 10 00 00"),
    fee(0, 1, "03 24 05 08 12 30 00"),
    fee(0, 1, "02 24 06 25 10 00 00", mode1_dear),
] + [fee(m, 1, "01 24 05 06 12 30 00", bytes(134), flags=3) for m in range(1, 10)])


def soft(mian, flag, exit_, sta=1, block=mode1):
    return bytes([0, sta, flag, 0]) + h(mian) + entry + h(exit_) + bytes(block)


write("fuzz_softcal", [
    soft("A0 00 00", 0, "01 24 05 06 12 30 00"),
    soft("A0 00 00", 0, "01 24 05 06 10 00 00"),
    soft("00 01 00", 0, "01 24 05 06 12 30 00"),
    soft("00 01 00", 2, "01 24 05 06 12 30 00"),
    soft("00 01 00", 1, "01 24 05 06 12 30 00"),
    soft("00 00 10", 1, "01 24 05 06 12 30 00"),
    soft("00 00 10", 1, "01 24 05 06 12 30 00", sta=0),
    soft("00 00 05", 0, "01 24 05 06 10 12 00"),
    soft("00 00 05", 4, "01 24 05 06 10 12 00"),
    soft("00 03 00", 0, "01 24 05 06 12 30 00"),
    soft("00 03 00", 1, "01 24 05 06 12 30 00"),
    soft("01 00 00", 1, "03 24 05 08 12 30 00"),
    soft("01 00 00", 0, "03 24 05 08 12 30 00"),
    soft("00 00 00", 0, "01 24 05 06 12 30 00"),
    soft("00 00 00", 0, "02 24 06 25 10 00 00", block=mode1_dear),
    soft("00 01 00", 1, "02 24 06 25 10 00 00", block=mode1_dear),
])

write("fuzz_crypto", [
    bytes([0]) + h("01 23 45 67 89 AB CD EF") + h("13 34 57 79 9B BC DF F1") * 2 + bytes(4),
    bytes([0xFF]) + h("01 23 45 67 89 AB CD EF") + h("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10")
    + h("00 00 00 00") + bytes(range(16)),
    bytes([1]) + bytes(8) + bytes(16) + bytes(4) + bytes(range(13)),
    bytes([2]) + bytes(8) + h("11" * 16) + h("12 34 56 78") + b"0123456789ABCDEF" * 7 + b"CARD0001",
])
