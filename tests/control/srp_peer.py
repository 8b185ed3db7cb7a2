#!/usr/bin/python3
"""Independent SRP-6a server for checking the client computation.

Written from RFC 5054 (k, u, x, v, B, premaster secret) and RFC 2945 (M1, M2
over K), with every number PAD-ded to the byte length of N except g inside
H(g). Uses only Python's integers and hashlib, never the sender's code.

  pubkey N_HEX G HASH USER PASS SALT_HEX B_PRIV_HEX         -> B hex
  server N_HEX G HASH USER PASS SALT_HEX B_PRIV_HEX A_HEX   -> K M1 M2 (hex)

USER and PASS are texts; HASH is sha1 or sha512. The server side computes the
premaster secret its own way: S = (A * v^u)^b mod N.
"""
import hashlib
import sys


def main(argv):
    op, n_hex, g, hash_name, user, password, salt_hex, b_hex = argv[:8]
    N = int(n_hex, 16)
    g = int(g)
    L = (N.bit_length() + 7) // 8
    salt = bytes.fromhex(salt_hex)
    b = int(b_hex, 16)
    user = user.encode()
    password = password.encode()

    def H(*parts):
        return hashlib.new(hash_name, b"".join(parts)).digest()

    def pad(x):
        return x.to_bytes(max(L, (x.bit_length() + 7) // 8), "big")

    def num(digest):
        return int.from_bytes(digest, "big")

    k = num(H(pad(N), pad(g)))
    x = num(H(salt, H(user + b":" + password)))
    v = pow(g, x, N)
    B = (k * v + pow(g, b, N)) % N
    if op == "pubkey":
        print(pad(B).hex())
        return 0
    if op != "server":
        return 2
    A = int(argv[8], 16)
    if A % N == 0:
        print("REFUSE")
        return 0
    u = num(H(pad(A), pad(B)))
    S = pow(A * pow(v, u, N) % N, b, N)
    K = H(pad(S))
    g_min = g.to_bytes((g.bit_length() + 7) // 8, "big")
    hn_xor_hg = bytes(p ^ q for p, q in zip(H(pad(N)), H(g_min)))
    M1 = H(hn_xor_hg, H(user), salt, pad(A), pad(B), K)
    M2 = H(pad(A), M1, K)
    print(K.hex(), M1.hex(), M2.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
