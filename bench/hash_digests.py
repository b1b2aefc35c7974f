# Twin of hash_digests.ks: the same digests and checksums over 256 MiB.
# Python's zlib has no CRC-32C; a table-driven one over 256 MiB would time
# the interpreter, not the checksum, so the twin computes CRC-32 twice.
import hashlib
import zlib

pattern = b"kestro hashes "
size = 268435456
data = (pattern * (size // len(pattern) + 1))[:size]
print(hashlib.sha256(data).hexdigest()[:16])
print(hashlib.sha512(data).hexdigest()[:16])
print(hashlib.blake2b(data, digest_size=32).hexdigest()[:16])
print(zlib.crc32(data))
print(zlib.crc32(data))
