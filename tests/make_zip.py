#!/usr/bin/env python3
"""Writes a zip archive with Python's zipfile, entries in the order given.

Usage: make_zip.py OUT stored|deflated [--declare=SIZE] NAME=FILE ...
A NAME ending in "/" is a folder entry (FILE is ignored). Tests use it to make archives whose
entry names and order a command-line zip tool would not give. --declare=SIZE makes the central
directory give the next entry SIZE bytes (in a zip64 extra field when it needs one), whatever its
data holds: an archive a damaged or hostile sender could make.
"""
import sys
import zipfile


def main():
    out, method = sys.argv[1], sys.argv[2]
    compression = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED}[method]
    declare = None
    with zipfile.ZipFile(out, "w", compression=compression) as z:
        for arg in sys.argv[3:]:
            if arg.startswith("--declare="):
                declare = int(arg[len("--declare="):])
                continue
            name, _, src = arg.partition("=")
            if name.endswith("/"):
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                with open(src, "rb") as f:
                    z.writestr(name, f.read())
            if declare is not None:
                # The local header keeps the true size; the central directory is written from
                # this record when the archive closes.
                z.infolist()[-1].file_size = declare
                declare = None


if __name__ == "__main__":
    main()
