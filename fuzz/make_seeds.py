#!/usr/bin/env python3
"""Writes the fuzzers' seed inputs into corpus/<target>/seed-*; each byte layout is the one
its fuzzer's header comment gives. Inputs that the fuzzers found (crashes kept as regression
cases) sit beside the seeds under other names and are left alone."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(value):
    return struct.pack("<H", value)


def frame(payload):
    return bytes([3, 0]) + struct.pack(">H", len(payload) + 4) + payload


TPKT = {
    "frames": bytes([0, 1]) + frame(b"hello") + frame(b"x") + frame(bytes(300)),
    "partial": bytes([0, 7]) + frame(b"whole") + frame(b"cut off here")[:9],
    "bad-version": bytes([0, 2]) + frame(b"ok") + bytes([4, 0, 0, 9]) + b"hello",
    "bad-reserved": bytes([0, 3]) + bytes([3, 1, 0, 9]) + b"hello",
    "bad-length": bytes([0, 4]) + frame(b"ok") + bytes([3, 0, 0, 4]),
    "largest": bytes([0, 5]) + frame(bytes(range(256)) * 255 + bytes(251)),
    "raw": bytes([1, 6]) + b"any bytes at all\x03\x00\x00\x05",
    "stop-after-one": bytes([2, 1, 8]) + frame(b"one") + frame(b"two") + frame(b"three"),
}

# Type picks index the fuzzer's table: 1 box, 4 signed, 7 outer 5000, 6 unconfigured 20.
ENVELOPE = {
    "raw-header": bytes([0, 7]) + u16(0xFFFF) + bytes([1, 1, 0, 0]) + bytes(40),
    "intact-box": bytes([1, 1]) + u16(100) + bytes([0xFF, 0, 0]) + b"hello world",
    "intact-signed": bytes([1, 4]) + u16(0xFFFF) + bytes([0xFF, 0, 0]) + b"signed data",
    "flipped": bytes([1, 1]) + u16(200) + bytes([0xFF, 1]) + u16(30) + bytes([1, 0]) + b"data",
    "other-type": bytes([1, 1]) + u16(200) + bytes([2, 0, 0, 0]) + b"data",
    "cut": bytes([1, 7]) + u16(200) + bytes([0xFF, 0, 0x81]) + b"request",
    "too-small": bytes([1, 1]) + u16(3) + bytes([0xFF, 0, 0]) + b"more than three",
    "server-made": bytes([2, 7]) + u16(0) + b"answer",
}


def header(command, kind_type, offset, length):
    return bytes([command, kind_type]) + u16(offset) + u16(length)


REQUEST = {
    "read": bytes([0, 3, 1]) + u16(0) + u16(16),
    "read-signed": bytes([0, 3, 11]) + u16(100) + u16(4096),
    "read-beyond": bytes([0, 3, 1]) + u16(65000) + u16(1000),
    "read-too-long": bytes([0, 3, 1]) + u16(0) + u16(5000),
    "read-unconfigured": bytes([0, 3, 200]) + u16(0) + u16(8),
    "write": bytes([0, 1, 1]) + u16(0) + bytes([0, 0]) + b"sixteen bytes!!!",
    "write-signed": bytes([0, 1, 11]) + u16(4000) + bytes([0, 0]) + bytes(range(200)),
    "write-tampered": bytes([0, 1, 1]) + u16(8) + bytes([0, 1]) + u16(40) + bytes([4]) + b"x" * 32,
    "write-too-long": bytes([0, 1, 1]) + u16(0) + bytes([0, 0]) + bytes(4097),
    "write-length-off": bytes([0, 1, 1]) + u16(0) + bytes([2, 0]) + b"abc",
    "replay": bytes([0, 2, 1]) + u16(64),
    "raw-empty-read": bytes([0, 0]) + header(0, 1, 0, 0),
    "raw-empty-write": bytes([0, 0]) + header(1, 1, 0, 0),
    "raw-short-write": bytes([0, 0, 1, 1, 0, 0, 0]),
    "raw-long-read": bytes([0, 0]) + header(0, 1, 0, 1) + b"\0",
    "raw-command": bytes([0, 0]) + header(2, 1, 0, 0),
    "decode-failed": bytes([0xF2, 3, 1]) + u16(0) + u16(1),
    "decode-high-bits": bytes([0xF6, 3, 1]) + u16(0) + u16(1),
}


def profile(section, key, default, content):
    return (bytes([len(section)]) + section + bytes([len(key)]) + key + u16(len(default)) +
            default + content)


PROFILE = {
    "plain": profile(b"Server", b"LocalPort", b"35000", b"[Server]\r\nLocalPort=35001\r\n"),
    "quoted": profile(b"s", b"k", b"", b"[S]\nK = \"  spaced  \" \n"),
    "missing": profile(b"Client", b"Other", b"fallback  ", b"[Client]\nKey=1\n"),
    "long": profile(b"a", b"b", b"", b"[a]\nb=\"" + b"v" * 3000 + b"\"\n"),
    "bom-and-twice": profile(b"x", b"y", b"", b"\xef\xbb\xbf[x]\ny=1\n[x]\ny=2\n[X]\nY=3"),
    "no-equals": profile(b"x", b"y", b"d", b"[x]\ny\ny=late\n"),
    "before-sections": profile(b"", b"k", b"", b"k=top\n[s]\nk=inner\n"),
    "blank-key": profile(b"s", b"  ", b"d", b"[s]\n=empty\n"),
}

LIST = {
    "two": b"-L[Svc1,Svc2]",
    "quoted": b'-L("a,b" c , d)',
    "empty": b"-L[]",
    "commas": b"x-L[,,]",
    "short": b"-L[a",
    "quotes": b'-L["""q""",""]',
    "nul": b"-L[a\0b,c]",
}

TARGETS = {
    "tpkt_framer_fuzz": TPKT,
    "envelope_open_fuzz": ENVELOPE,
    "request_path_fuzz": REQUEST,
    "profile_fuzz": PROFILE,
    "list_option_fuzz": LIST,
}

for target, seeds in TARGETS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, "seed-" + name), "wb") as out:
            out.write(data)
