#!/usr/bin/env python3
"""Byte-limited code-page conversions from Python's own codecs.

Usage: codepage_cut_oracle.py REQUEST_FILE
Request lines: "<codec> <max bytes> <hex UTF-16 units separated by spaces>"
Output: one line per request: the hex bytes of the longest leading part of
the text (whole characters only) whose encoding fits the limit; a character
the code page lacks becomes '?'.
"""
import sys


def main():
    out = []
    with open(sys.argv[1], encoding="ascii") as f:
        for line in f.read().splitlines():
            codec, limit, *units = line.split()
            raw = b"".join(int(u, 16).to_bytes(2, "little") for u in units)
            text = raw.decode("utf-16-le")
            limit = int(limit)
            data = text.encode(codec, errors="replace")
            while len(data) > limit and text:
                text = text[:-1]
                data = text.encode(codec, errors="replace")
            out.append(data.hex().upper())
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
