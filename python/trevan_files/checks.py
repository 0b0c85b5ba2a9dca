"""What the reader checks before uproot reads a file: the checksum kept beside it.

A file we write has its SHA-256 beside it in "<file>.sha256", one line as sha256sum prints it
(64 hex digits, two spaces, the file's name without its folder). A file without one is read
unchecked. A file is hashed once per process as long as it is not changed (its size, time of
change and inode stay).
"""

import hashlib
import os
import re

_LINE = re.compile(rb"([0-9a-fA-F]{64}) [ *]([^\n]+)\n")
_CHECKSUM_FILE_LIMIT = 8192
_verified = {}


def checksum_file_name(path):
    """Where the checksum of the file at `path` is kept."""
    return os.fspath(path) + ".sha256"


def file_sha256(path):
    """The SHA-256 of a file's bytes as 64 lowercase hex digits."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def checksum_problem(path):
    """What is wrong when the file does not match the checksum beside it, or that checksum file
    is not one checksum line; "" when they match or there is none."""
    path = os.fspath(path)
    sidecar = checksum_file_name(path)
    try:
        st = os.stat(sidecar)
    except FileNotFoundError:
        return ""
    named = f'"{os.path.basename(sidecar)}"'
    if not os.path.isfile(sidecar):
        return f"its checksum file {named} is not a file"
    if st.st_size > _CHECKSUM_FILE_LIMIT:
        return f"its checksum file {named} is not a checksum line ({st.st_size} bytes)"
    try:
        with open(sidecar, "rb") as f:
            text = f.read(_CHECKSUM_FILE_LIMIT + 1)
    except OSError as e:
        return f"its checksum file {named} cannot be read: {e.strerror}"
    line = _LINE.fullmatch(text)
    if not line:
        return (f"its checksum file {named} is damaged (not one line of a SHA-256 and a file "
                "name, as sha256sum writes)")
    expected = line.group(1).decode().lower()
    file_st = os.stat(path)
    key = (path, file_st.st_ino, file_st.st_size, file_st.st_ctime_ns, expected)
    if _verified.get(key):
        return ""
    actual = file_sha256(path)
    if actual != expected:
        return (f"its SHA-256, {actual}, is not the one its checksum file {named} records, "
                f"{expected}: its bytes changed after it was written")
    _verified[key] = True
    return ""
