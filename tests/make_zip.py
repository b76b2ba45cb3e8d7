#!/usr/bin/env python3
"""Writes a zip archive with Python's zipfile, entries in the order given.

Usage: make_zip.py OUT stored|deflated NAME=FILE ...
A NAME ending in "/" is a folder entry (FILE is ignored). Tests use it to make archives whose
entry names and order a command-line zip tool would not give.
"""
import sys
import zipfile


def main():
    out, method = sys.argv[1], sys.argv[2]
    compression = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED}[method]
    with zipfile.ZipFile(out, "w", compression=compression) as z:
        for arg in sys.argv[3:]:
            name, _, src = arg.partition("=")
            if name.endswith("/"):
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                with open(src, "rb") as f:
                    z.writestr(name, f.read())


if __name__ == "__main__":
    main()
