#!/usr/bin/env python3
"""Reads or writes an ini file with the standard library's configparser.

  ini_configparser.py dump FILE    prints one line per section ("S " + hex of
                                   its UTF-8 name) followed by one line per
                                   key ("K " + hex key + " " + hex value), in
                                   file order
  ini_configparser.py write FILE   writes a fixed sample file
"""
import configparser
import sys


def parser():
    p = configparser.ConfigParser(interpolation=None, strict=True, delimiters=("=",),
                                  comment_prefixes=("#", ";"), empty_lines_in_values=False)
    p.optionxform = str  # keep the letter case of keys
    return p


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "dump":
        p = parser()
        with open(path, encoding="utf-8-sig", newline=None) as f:
            p.read_file(f)
        for s in p.sections():
            print("S " + s.encode().hex())
            for k, v in p.items(s, raw=True):
                print("K " + k.encode().hex() + " " + v.encode().hex())
    elif mode == "write":
        p = parser()
        p["Main"] = {"Name": "Ёлка 100%", "Port": "10022", "Flag": "yes"}
        p["Пусто"] = {}
        p["Other"] = {"semi": "a;b #c", "float": "1.5"}
        with open(path, "w", encoding="utf-8-sig", newline="\n") as f:
            p.write(f)
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
