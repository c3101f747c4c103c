#!/usr/bin/python3 -I
"""Opens a sealed identity backup independently of the server's code
(Debian's python3-argon2 and python3-cryptography).

Usage: identity_backup_open.py BACKUP.json OUTDIR, passphrase in the
environment variable BACKUP_PASSPHRASE. Writes OUTDIR/identity.pem and
OUTDIR/encryption.pem and prints "ok", or prints the failure.
"""

import base64
import json
import os
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main():
    path, out = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        b = json.load(f)
    if b.get("version") != 1 or b.get("algorithm") != "argon2id-aes256gcm":
        print("unknown format")
        return
    salt = base64.b64decode(b["salt"], validate=True)
    nonce = base64.b64decode(b["nonce"], validate=True)
    key = hash_secret_raw(os.environb[b"BACKUP_PASSPHRASE"], salt, time_cost=3, memory_cost=65536, parallelism=2,
                          hash_len=32, type=Type.ID)
    try:
        plain = AESGCM(key).decrypt(nonce, base64.b64decode(b["ciphertext"], validate=True), None)
    except InvalidTag:
        print("authentication failed")
        return
    (n1,) = struct.unpack(">I", plain[:4])
    identity = plain[4:4 + n1]
    (n2,) = struct.unpack(">I", plain[4 + n1:8 + n1])
    encryption = plain[8 + n1:8 + n1 + n2]
    if 8 + n1 + n2 != len(plain):
        print("trailing bytes")
        return
    with open(os.path.join(out, "identity.pem"), "wb") as f:
        f.write(identity)
    with open(os.path.join(out, "encryption.pem"), "wb") as f:
        f.write(encryption)
    print("ok")


main()
