"""One sample as a Prometheus remote-write request (a snappy-compressed
WriteRequest), on standard output, for a test to send with curl: the
series NAME with the given labels, value 1, stamped now.
    remote_write.py NAME [LABEL=VALUE...]
Encoded by hand, so that a machine with only python3 can make it: the
protobuf fields the receiver reads, and snappy's literal-only form, which
every decoder takes."""
import struct
import sys
import time


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number: int, payload: bytes) -> bytes:
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def snappy_literal(data: bytes) -> bytes:
    out = bytearray(varint(len(data)))
    for at in range(0, len(data), 65536):
        chunk = data[at:at + 65536]
        n = len(chunk) - 1
        if n < 60:
            out.append(n << 2)
        elif n < 256:
            out += bytes([60 << 2, n])
        else:
            out += bytes([61 << 2]) + struct.pack("<H", n)
        out += chunk
    return bytes(out)


def main() -> None:
    labels = [("__name__", sys.argv[1])] + [tuple(a.split("=", 1)) for a in sys.argv[2:]]
    series = b"".join(field(1, field(1, k.encode()) + field(2, v.encode())) for k, v in sorted(labels))
    sample = b"\x09" + struct.pack("<d", 1.0) + b"\x10" + varint(int(time.time() * 1000))
    sys.stdout.buffer.write(snappy_literal(field(1, series + field(2, sample))))


if __name__ == "__main__":
    main()
