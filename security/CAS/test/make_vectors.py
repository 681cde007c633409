#!/usr/bin/env python3
"""Writes the golden byte vectors of the authentication daemon's protocol.

The bytes are built here from the protocol's tables alone (tags, types,
order, big-endian integers), not from the C++ codec, so that the codec test
compares the codec against an independent reading of the format.  The
daemon's tests read the same files, and the fuzz targets start from them.
The .bin files in vectors/ are checked in, so the tests never need Python.
"""
import os
import struct


def u16(v):
    return struct.pack(">H", v)


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def u64(v):
    return struct.pack(">Q", v & 0xFFFFFFFFFFFFFFFF)


def int32(tag, v):
    return u16(tag) + u32(4) + u32(v)


def int64(tag, v):
    return u16(tag) + u32(8) + u64(v)


def string(tag, text):
    if text is None:
        return u16(tag) + u32(0)
    b = text.encode("ascii") + b"\0"
    return u16(tag) + u32(len(b)) + b


def blob(tag, data):
    return u16(tag) + u32(len(data)) + data


def label(tag):
    return u16(tag)


def hostlist(tag, entries):
    out = label(tag) + int32(0xB0F1, len(entries))
    for kind, text in entries:
        out += int32(0xB0F2, kind) + string(0xB0F3, text)
    return out + label(0xB0FF)


KEY = bytes([0x5B, 0x2C, 0x3D, 0x4F, 0x6E, 0x7F, 0x8A, 0x9B])
CREDS = bytes([0xC0, 0xFF, 0xEE, 0x01, 0x02])
SEALED = bytes(range(0x40, 0x58))
STAMP = 0x65A1B2C3

# The error object of the full reply: every argument type, in this order:
# int -5, long 7, long long 0x1122334455667788, double (never sent: zeros),
# string "qvremote", pointer 0x1234, then one of the reserved type, which
# travels as nothing while the count still says 7.
ERRBLOCK = (int32(0xCEB1, 16) + string(0xCEB2, "ffdc-0001") + string(0xCEB3, "qvcas.cat")
            + int32(0xCEB4, 1) + int32(0xCEB5, 70)
            + string(0xCEB6, "%1$d %2$ld %3$lld %4$f %5$s %6$p")
            + int32(0xCEB7, 7)
            + int32(0xCEB8, -5) + int32(0xCEB9, 7) + int64(0xCEBA, 0x1122334455667788)
            + int64(0xCEBB, 0) + string(0xCEBC, "qvremote") + int32(0xCEBD, 0x1234))

REQUEST = (int32(0xB0A1, 0x6C706172) + int32(0xB0A2, 1) + int32(0xB0A3, 0x11)
           + string(0xB0A4, "qvrmc") + string(0xB0A5, "qvremote") + blob(0xB0A6, b"")
           + label(0xB0AF))

VECTORS = {
    "xdata_probe.bin": u32(0x716F7065) + u32(1) + b"\0" * 28,
    "xdata_acqc.bin": (u32(0x716F7065) + u32(1) + u32(0x68626173) + u32(0x61637163)
                       + b"\0" * 16 + u32(len(REQUEST)) + REQUEST),
    "request_acqc.bin": REQUEST,
    "reply_full.bin": (int32(0xB0B1, 0x7A617475) + int32(0xB0B2, 1) + int32(0xB0B3, 0)
                       + int32(0xB0B4, 16) + blob(0xB0B5, ERRBLOCK)
                       + blob(0xB0B6, int32(0xCEA1, 0x00010202) + blob(0xCEA2, KEY))
                       + blob(0xB0B7, CREDS) + blob(0xB0B8, b"qvtest1@qvconsole\0")
                       + label(0xB0BF)),
    "reply_empty.bin": (int32(0xB0B1, 0x7A617475) + int32(0xB0B2, 1) + int32(0xB0B3, 0)
                        + int32(0xB0B4, 0) + blob(0xB0B5, b"") + blob(0xB0B7, b"")
                        + blob(0xB0B8, b"") + label(0xB0BF)),
    "creds_v1.bin": (int32(0xB0C1, 0x6765786F) + int32(0xB0C2, 1) + int32(0xB0C3, 0)
                     + string(0xB0C4, "qvconsole") + blob(0xB0C5, SEALED) + label(0xB0CF)),
    "creds_v2.bin": (int32(0xB0C1, 0x6765786F) + int32(0xB0C2, 2) + int32(0xB0C3, 1)
                     + hostlist(0xB0C4, [(1, "qvconsole"), (2, "127.0.0.1")])
                     + blob(0xB0C5, SEALED) + label(0xB0CF)),
    "encdata_v1.bin": (int32(0xB0E1, 0x7672696D) + int32(0xB0E2, 1) + int32(0xB0E3, STAMP)
                       + string(0xB0E4, "qvconsole") + string(0xB0E5, "qvtest1")
                       + string(0xB0EA, "qvrmc@qvremote") + blob(0xB0E6, b"")
                       + int32(0xB0E7, 0x00010202) + blob(0xB0E8, KEY) + blob(0xB0E9, b"")
                       + label(0xB0EF)),
    "encdata_v2.bin": (int32(0xB0E1, 0x7672696D) + int32(0xB0E2, 2) + int32(0xB0E3, STAMP)
                       + hostlist(0xB0E4, [(1, "qvconsole"), (2, "127.0.0.1")])
                       + string(0xB0E5, "qvtest1")
                       + hostlist(0xB0EA, [(1, "qvrmc@qvremote")]) + blob(0xB0E6, b"")
                       + int32(0xB0E7, 0x00010202) + blob(0xB0E8, KEY) + blob(0xB0E9, b"")
                       + label(0xB0EF)),
}

if __name__ == "__main__":
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors")
    for name, data in VECTORS.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(data)
