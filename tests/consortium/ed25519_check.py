# An independent check of a signature made by the server: the Ed25519 key of
# the seed, the signature it makes over the message (deterministic), and the
# verification of the signature the server gave.
# Usage: ed25519_check.py SEED_HEX MESSAGE_FILE SIGNATURE_B64 PUBLIC_KEY_B64
import base64
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

seed = bytes.fromhex(sys.argv[1])
with open(sys.argv[2], "rb") as f:
    message = f.read()
signature = base64.b64decode(sys.argv[3], validate=True)
public = base64.b64decode(sys.argv[4], validate=True)

key = Ed25519PrivateKey.from_private_bytes(seed)
own_public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
if own_public != public:
    sys.exit("public key differs")
if key.sign(message) != signature:
    sys.exit("signature differs")
key.public_key().verify(signature, message)  # raises when it does not verify
print("ok")
