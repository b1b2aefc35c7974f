#!/usr/bin/env python3
"""Reference digests for the Hash and Crypto module tests, from hashlib and
hmac: reads lines "ALGORITHM KEY MESSAGE" (hex, '-' for empty) from the file
named on the command line and prints one hex digest a line."""
import hashlib
import hmac
import sys


def unhex(field):
    return b"" if field == "-" else bytes.fromhex(field)


def main():
    with open(sys.argv[1]) as cases:
        for line in cases:
            algorithm, key, message = line.split()
            key, message = unhex(key), unhex(message)
            if algorithm.startswith("hmac-"):
                print(hmac.new(key, message, algorithm[5:]).hexdigest())
            else:
                print(hashlib.new(algorithm, message).hexdigest())


main()
