#!/usr/bin/python3
"""Opens sealed RTP audio packets as a receiver does, independently of the
sender's code: from the datagram bytes and the 32-byte stream key only.

usage: open_audio_packets.py KEY_HEX IN_FILE OUT_FILE
IN_FILE holds records of a 4-byte big-endian length and one datagram each.
OUT_FILE gets, per datagram, a 4-byte big-endian length and the plaintext, or
the length 0xFFFFFFFF when the packet did not open.

Layout: 12-byte RTP header (AAD = header bytes 4..11), ciphertext, 16-byte
Poly1305 tag, 8-byte nonce trailer (nonce = 4 zero bytes || trailer).
"""
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def main():
    key = bytes.fromhex(sys.argv[1])
    aead = ChaCha20Poly1305(key)
    data = open(sys.argv[2], "rb").read()
    out = bytearray()
    pos = opened = failed = 0
    while pos + 4 <= len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        pkt = data[pos + 4:pos + 4 + n]
        pos += 4 + n
        ok = len(pkt) >= 36 and (pkt[0] & 0xC0) == 0x80 and (pkt[0] & 0x1F) == 0
        plain = None
        if ok:
            aad = pkt[4:12]
            body = pkt[12:-8]  # ciphertext || tag
            nonce = b"\x00" * 4 + pkt[-8:]
            try:
                plain = aead.decrypt(nonce, body, aad)
            except InvalidTag:
                plain = None
        if plain is None:
            failed += 1
            out += struct.pack(">I", 0xFFFFFFFF)
        else:
            opened += 1
            out += struct.pack(">I", len(plain)) + plain
    open(sys.argv[3], "wb").write(out)
    print("opened=%d failed=%d" % (opened, failed))


if __name__ == "__main__":
    main()
