#!/usr/bin/python3
"""Independent peer for the encrypted control frames and their key derivation.

Built only on Python's standard library (hmac, hashlib) and the cryptography
package, never on the sender's own code. Commands are read from argv one after
the other; each prints one line:

  hkdf IKM_HEX SALT_TEXT INFO_TEXT   -> HKDF-SHA512 (RFC 5869), L=32, hex
  seal KEY_HEX COUNTER PT_HEX         -> one frame: len16le | ct | tag, hex
  open KEY_HEX COUNTER FRAME_HEX      -> plaintext hex, or FAIL

With the single argument @FILE the commands are read from FILE, separated by
white space (a 64 KiB frame in hex is beyond the argument size limit). A hex
argument "-" stands for no bytes.
"""
import hashlib
import hmac
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def hkdf_sha512(ikm, salt, info, length):
    prk = hmac.new(salt, ikm, hashlib.sha512).digest()
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha512).digest()
        out += block
        i += 1
    return out[:length]


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def nonce(counter):
    return b"\x00\x00\x00\x00" + int(counter).to_bytes(8, "little")


def main(argv):
    i = 0
    while i < len(argv):
        op = argv[i]
        if op == "hkdf":
            ikm, salt, info = unhex(argv[i + 1]), argv[i + 2].encode(), argv[i + 3].encode()
            print(hkdf_sha512(ikm, salt, info, 32).hex())
            i += 4
        elif op == "seal":
            key, counter, pt = unhex(argv[i + 1]), int(argv[i + 2]), unhex(argv[i + 3])
            length = len(pt).to_bytes(2, "little")
            print((length + ChaCha20Poly1305(key).encrypt(nonce(counter), pt, length)).hex())
            i += 4
        elif op == "open":
            key, counter, frame = unhex(argv[i + 1]), int(argv[i + 2]), unhex(argv[i + 3])
            length = frame[:2]
            n = int.from_bytes(length, "little")
            body = frame[2:]
            if len(body) != n + 16:
                print("FAIL")
            else:
                try:
                    print(ChaCha20Poly1305(key).decrypt(nonce(counter), body, length).hex())
                except InvalidTag:
                    print("FAIL")
            i += 4
        else:
            print("bad command " + op, file=sys.stderr)
            return 2
    return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) == 1 and args[0].startswith("@"):
        with open(args[0][1:], encoding="ascii") as f:
            args = f.read().split()
    sys.exit(main(args))
