"""The structure of a ROOT file, checked before uproot reads it, as RootInput checks it
(platform/io/FileStructure.cc): the file header, the top directory, its key list and the record
each key names, and every record of the file one after the other, as ROOT's recovery walks them
(each record's key with its own position and a size that ends it where the next starts; in a
basket, the end of its entries and, uncompressed, the table of where each entry starts; in a
compressed object, its compression blocks' headers and sizes), and, on request, every record
against the CRC-32 that files we write keep of it (records "RecordCRC32": an uncompressed
TObjString, one line "<position> <size> <CRC-32 in hex>" per record). A damaged file is then named
with what is wrong instead of failing somewhere inside uproot.

Not judged here, as there: bytes that do not start as a ROOT file, a file shorter than its
header says, and a file whose records lie past its end (a copy of a file being written).
"""

import os
import re
import zlib

_CRC_RECORD = "RecordCRC32"
_CRC_LINE = re.compile(r"(\d+) (\d+) ([0-9a-f]{8})")
_ALGORITHMS = (b"ZL", b"XZ", b"L4", b"ZS", b"CS")


class _Cut(Exception):
    """A field past the end of the bytes read."""


class _Fields:
    """Big-endian fields of a record, read in order."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def u(self, size):
        if self.at + size > len(self.data):
            raise _Cut()
        value = int.from_bytes(self.data[self.at:self.at + size], "big")
        self.at += size
        return value

    def s32(self):
        value = self.u(4)
        return value - (1 << 32) if value >= 1 << 31 else value

    def text(self):
        n = self.u(1)
        if n == 255:
            n = self.u(4)
        if self.at + n > len(self.data):
            raise _Cut()
        value = self.data[self.at:self.at + n]
        self.at += n
        return value.decode("latin-1")


def _key(f):
    """The header of a key: a dict of its fields."""
    k = {"nbytes": f.s32(), "version": f.u(2), "objlen": f.s32()}
    f.u(4)  # date and time
    k["keylen"] = f.u(2)
    k["cycle"] = f.u(2)
    seek = 8 if k["version"] > 1000 else 4
    k["seek_key"] = f.u(seek)
    k["seek_pdir"] = f.u(seek)
    k["class_name"] = f.text()
    k["name"] = f.text()
    k["title"] = f.text()
    return k


class _File:
    def __init__(self, handle, size):
        self.handle = handle
        self.size = size

    def read(self, at, n):
        """n bytes at `at`, or None when they are not all there."""
        if at > self.size or n > self.size - at:
            return None
        self.handle.seek(at)
        data = self.handle.read(n)
        return data if len(data) == n else None


def _compression_problem(file, at, stored, objlen):
    done = produced = 0
    while done < stored:
        where = f" at byte {at + done}"
        if stored - done < 9:
            return f"its compressed data{where} is cut short"
        h = file.read(at + done, 9)
        if h is None:
            return f"its compressed data{where} cannot be read"
        if h[:2] not in _ALGORITHMS:
            return f"its compressed data{where} has no compression header"
        compressed = int.from_bytes(h[3:6], "little")
        uncompressed = int.from_bytes(h[6:9], "little")
        if compressed == 0 or uncompressed == 0 or compressed > stored - done - 9:
            return f"its compressed data{where} gives impossible sizes"
        done += 9 + compressed
        produced += uncompressed
        if produced > objlen:
            return f"its compressed data at byte {at + done} gives more bytes than the record"
    if produced != objlen:
        return f"its compressed data gives {produced} of its {objlen} bytes"
    return ""


def _basket_problem(file, k, f, nbytes):
    try:
        f.u(2)
        f.s32()
        f.s32()
        entries = f.s32()
        last = f.s32()
    except _Cut:
        return "is cut short"
    total = k["keylen"] + k["objlen"]
    if entries < 0 or last < k["keylen"] or last > total:
        return "gives an impossible end of its entries"
    if total != nbytes:
        return ""  # compressed
    after = total - last
    if after == 0:
        return ""
    if after < 4:
        return "has a damaged table of its entries"
    table = file.read(k["seek_key"] + last, after)
    if table is None:
        return "cannot be read"
    t = _Fields(table)
    n = t.s32()
    if n != entries + 1 or n > (after - 4) // 4:
        return "has a damaged table of its entries"
    if after != 4 + 4 * n:
        return ""
    previous = k["keylen"]
    for _ in range(entries):
        start = t.s32()
        if start < previous or start > last:
            return "has a damaged table of its entries"
        previous = start
    return ""


def _record_problem(file, at, limit):
    """(what is wrong or "", the record's size)."""
    head = file.read(at, min(limit - at, 18))
    if head is None:
        return f"its record at byte {at} cannot be read", 0
    f = _Fields(head)
    try:
        nbytes = f.s32()
    except _Cut:
        return f"its record at byte {at} is cut short", 0
    if nbytes < 0:
        if -nbytes > limit - at:
            return f"its free space at byte {at} runs past the end of its records", 0
        return "", -nbytes
    try:
        f.u(2)
        f.s32()
        f.u(4)
        keylen = f.u(2)
    except _Cut:
        return f"its record at byte {at} is cut short", 0
    if keylen > 18:
        head = file.read(at, min(limit - at, keylen))
        if head is None:
            return f"its record at byte {at} cannot be read", 0
    f = _Fields(head)
    try:
        k = _key(f)
    except _Cut:
        return f"its record at byte {at} has a damaged header", 0
    which = f'its record at byte {at} ({k["class_name"]} "{k["name"]}")'
    if nbytes == 0 or k["keylen"] < f.at or k["keylen"] > nbytes:
        return f"{which} has a damaged header", 0
    if nbytes > limit - at:
        return f"{which} runs past the end of its records", 0
    if k["seek_key"] != at:
        return f"{which} gives another position as its own", 0
    if k["objlen"] < 0:
        return f"{which} gives a negative size", 0
    stored = nbytes - k["keylen"]
    if k["objlen"] < stored:
        return f"{which} holds more bytes than its object", 0
    if k["class_name"] == "TBasket":
        problem = _basket_problem(file, k, f, nbytes)
        if problem:
            return f"{which} {problem}", 0
    if k["objlen"] > stored:
        problem = _compression_problem(file, at + k["keylen"], stored, k["objlen"])
        if problem:
            return f"{which}: {problem}", 0
    return "", {"at": at, "nbytes": nbytes, "class_name": k["class_name"], "name": k["name"],
                "keylen": k["keylen"], "objlen": k["objlen"]}


def _read_crcs(file, r):
    """[(position, size, CRC-32)] of a record of CRC-32s, or None when it does not parse."""
    if r["objlen"] != r["nbytes"] - r["keylen"] or r["objlen"] < 17:
        return None
    data = file.read(r["at"] + r["keylen"], r["objlen"])
    if data is None:
        return None
    f = _Fields(data)
    try:
        f.u(16)
        text = f.text()
    except _Cut:
        return None
    if f.at != len(data) or (text and not text.endswith("\n")):
        return None
    out = []
    for line in text.splitlines():
        m = _CRC_LINE.fullmatch(line)
        if not m:
            return None
        out.append((int(m.group(1)), int(m.group(2)), int(m.group(3), 16)))
    return out


def _crc_problem(file, records):
    by_position = {r["at"]: r for r in records}
    crcs = []
    for r in records:
        if r["class_name"] == "TObjString" and r["name"] == _CRC_RECORD:
            # Written uncompressed; one stored compressed was copied from another file by a tool
            # that copies objects but not the records they name (hadd, rootcp).
            if r["objlen"] != r["nbytes"] - r["keylen"]:
                return ""
            listed = _read_crcs(file, r)
            if listed is None:
                return f"its list of its records' CRC-32 at byte {r['at']} is damaged"
            crcs.extend(listed)
    # So is a list naming a record where this file has none of that size.
    for at, nbytes, crc in crcs:
        if at <= file.size and nbytes <= file.size - at:
            r = by_position.get(at)
            if r is None or r["nbytes"] != nbytes:
                return ""
    for at, nbytes, crc in crcs:
        if at > file.size or nbytes > file.size - at:
            continue
        r = by_position.get(at)
        if r is None or r["nbytes"] != nbytes:
            return f"its record at byte {at} is not the one written there"
        data = file.read(at, nbytes)
        if data is None:
            return f"its record at byte {at} cannot be read"
        if zlib.crc32(data) != crc:
            return (f'its record at byte {at} ({r["class_name"]} "{r["name"]}") changed after it '
                    "was written (its CRC-32 is not the one recorded)")
    return ""


def _walk(file, begin, limit, records, strict):
    """Walks the records from `begin` to `limit`, appending each to `records`; the first
    problem when `strict` (else it stops there), and where it stopped."""
    at = begin
    while at < limit:
        problem, record = _record_problem(file, at, limit)
        if problem:
            return (problem if strict else ""), at
        if isinstance(record, dict):
            records.append(record)
            at += record["nbytes"]
        else:
            at += record
    return "", at


def _check(file, verify_crcs):
    records = []
    problem = _structure(file, records)
    if problem or not verify_crcs:
        return problem
    return _crc_problem(file, records)


def _structure(file, records):
    size = file.size
    head = file.read(0, min(size, 512))
    if head is None or head[:4] != b"root":
        return ""
    h = _Fields(head)
    try:
        h.u(4)
        version = h.u(4)
        seek = 8 if version >= 1000000 else 4
        begin = h.u(4)
        end = h.u(seek)
        seek_free = h.u(seek)
        nbytes_free = h.s32()
        h.s32()
        nbytes_name = h.s32()
        h.u(1)
        h.s32()
        seek_info = h.u(seek)
        nbytes_info = h.s32()
    except _Cut:
        return "its header is cut short"
    if begin < 32 or begin >= size:
        return "its header names a first record outside the file"
    def left_to_root():
        _walk(file, begin, size, records, False)
        return ""

    if end > size:
        return left_to_root()
    if end < begin:
        return "its header gives an end before its first record"

    def outside(at, n):
        return n < 0 or at > size or n > size - at

    if nbytes_free < 0:
        return "its header gives a negative size of its list of free space"
    if nbytes_info < 0:
        return "its header gives a negative size of its streamer record"
    if (seek_free and outside(seek_free, nbytes_free)) or (seek_info and
                                                            outside(seek_info, nbytes_info)):
        return left_to_root()
    if nbytes_name <= 0 or outside(begin, nbytes_name) or nbytes_name > 65536:
        return "its top directory's name record is damaged"

    dir_at = begin + nbytes_name
    dir_bytes = file.read(dir_at, min(size - dir_at, 64))
    if dir_bytes is None:
        return f"its top directory at byte {dir_at} is cut short"
    d = _Fields(dir_bytes)
    try:
        dir_version = d.u(2)
        d.u(4)
        d.u(4)
        nbytes_keys = d.s32()
        d.s32()
        dseek = 8 if dir_version > 1000 else 4
        d.u(dseek)
        d.u(dseek)
        seek_keys = d.u(dseek)
    except _Cut:
        return f"its top directory at byte {dir_at} is cut short"
    if seek_keys == 0:
        return left_to_root()
    if nbytes_keys < 18:
        return f"its key list at byte {seek_keys} has an impossible size"
    if outside(seek_keys, nbytes_keys):
        return left_to_root()
    listing = file.read(seek_keys, nbytes_keys)
    if listing is None:
        return f"its key list at byte {seek_keys} cannot be read"
    lf = _Fields(listing)
    try:
        own = _key(lf)
    except _Cut:
        own = None
    if own is None or own["nbytes"] != nbytes_keys or own["keylen"] > own["nbytes"]:
        return f"its key list at byte {seek_keys} is damaged (its own header)"
    try:
        nkeys = lf.s32()
    except _Cut:
        nkeys = -1
    if nkeys < 0 or nkeys > len(listing) // 18:
        return f"its key list at byte {seek_keys} is damaged (its number of keys)"
    for i in range(nkeys):
        try:
            k = _key(lf)
        except _Cut:
            return f"its key list at byte {seek_keys} is cut short at key {i}"
        which = f'key "{k["name"]}" ({k["class_name"]})'
        if k["nbytes"] <= 0 or k["objlen"] < 0 or k["keylen"] > k["nbytes"]:
            return f"{which} has impossible sizes"
        if outside(k["seek_key"], k["nbytes"]):
            return left_to_root()
        rec = file.read(k["seek_key"], min(k["keylen"], 4096))
        if rec is None:
            return f"{which} names a record at byte {k['seek_key']} that is cut short"
        try:
            there = _key(_Fields(rec))
        except _Cut:
            there = None
        if there is None or any(there[f] != k[f] for f in ("nbytes", "keylen", "name",
                                                            "class_name")):
            return f"{which} does not match the record at byte {k['seek_key']}"

    problem, at = _walk(file, begin, end, records, True)
    if problem:
        return problem
    _walk(file, at, size, records, False)
    return ""


def structure_problem(path, verify_crcs=False):
    """What is wrong with the structure of the ROOT file at `path`, in a few words; "" when it
    holds together (or is not judged, see above). With `verify_crcs`, every record is also
    checked against the CRC-32 the file keeps of it (this reads the whole file once)."""
    path = os.fspath(path)
    with open(path, "rb") as handle:
        return _check(_File(handle, os.fstat(handle.fileno()).st_size), verify_crcs)
