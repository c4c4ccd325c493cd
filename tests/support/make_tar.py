#!/usr/bin/python3
"""Writes a tar archive with exactly the members named, including ones tar itself would not write
(a name that climbs with "..", links that lead anywhere, devices). Compressed by the file's ending
(.tar.gz/.tgz: gzip, .tar.bz2: bzip2, else none). Prints "<size> <sha256>" of the written file.

  make_tar.py OUT MEMBER...   where MEMBER is one of
    file:NAME=TEXT   dir:NAME   symlink:NAME=TARGET   hardlink:NAME=TARGET   fifo:NAME   chardev:NAME
A NAME or TARGET may use \\n and \\xHH escapes.
"""
import codecs
import hashlib
import io
import os
import sys
import tarfile


def unescape(text):
    return os.fsdecode(codecs.escape_decode(os.fsencode(text))[0])


def main():
    out, members = sys.argv[1], sys.argv[2:]
    mode = "w:gz" if out.endswith((".tgz", ".tar.gz")) else "w:bz2" if out.endswith(".tar.bz2") else "w"
    kinds = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
             "fifo": tarfile.FIFOTYPE, "chardev": tarfile.CHRTYPE, "file": tarfile.REGTYPE}
    with tarfile.open(out, mode, format=tarfile.GNU_FORMAT) as archive:
        for member in members:
            kind, _, rest = member.partition(":")
            name, _, value = rest.partition("=")
            info = tarfile.TarInfo(unescape(name))
            info.type = kinds[kind]
            info.mode = 0o755 if kind == "dir" else 0o644
            info.mtime = 1700000000
            data = None
            if kind == "file":
                body = os.fsencode(unescape(value))
                info.size = len(body)
                data = io.BytesIO(body)
            elif kind in ("symlink", "hardlink"):
                info.linkname = unescape(value)
            archive.addfile(info, data)
    with open(out, "rb") as f:
        body = f.read()
    print(len(body), hashlib.sha256(body).hexdigest())


if __name__ == "__main__":
    main()
