#!/usr/bin/env python3
"""Punycode expectations from Python's own codec, for the host-name tests.

Usage: punycode_oracle.py REQUEST_FILE
Request lines:  "E <hex code points separated by spaces>"  -> encoded ASCII
              "D <ASCII text>"                          -> hex code points
Output: one line per input line; "!" when the codec refuses the input.
"""
import sys


def main():
    out = []
    with open(sys.argv[1], encoding="ascii") as f:
        lines = f.read().splitlines()
    for line in lines:
        mode, _, arg = line.partition(" ")
        try:
            if mode == "E":
                text = "".join(chr(int(h, 16)) for h in arg.split())
                out.append(text.encode("punycode").decode("ascii"))
            elif mode == "D":
                text = arg.encode("ascii").decode("punycode")
                out.append(" ".join("%04X" % ord(c) for c in text))
            else:
                out.append("!")
        except (UnicodeError, ValueError):
            out.append("!")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
