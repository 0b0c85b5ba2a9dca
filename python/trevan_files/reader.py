"""EventFile: the trees of a trevan event file as awkward arrays.

Layout (see the README's "Event files"):
  Events          one entry per event: EventAuxiliary (run, subRun, event, time) and one branch
                  per product, "<friendly type>_<label>_<instance>_<process>.", holding
                  art::Wrapper<T> split into its members ("<branch>obj.<member>")
  Runs            one entry per run: RunAuxiliary (run, beginTime, endTime) and run products
  ProcessHistory  processName, releaseVersion, configuration (FHiCL text), oldest first
  InputFiles      processName, fileName
  Conditions      processName, table, id, run
Times of EventAuxiliary and RunAuxiliary pack seconds since the Unix epoch in the high 32 bits
and nanoseconds in the low 32 bits.
"""

import builtins
import dataclasses
import struct

import awkward as ak
import numpy as np
import uproot

from .fragments import decode_fragments


@dataclasses.dataclass(frozen=True)
class ProductInfo:
    branch: str
    friendly_type: str
    label: str
    instance: str
    process: str
    class_name: str


def parse_branch_name(name):
    """(friendly type, label, instance, process) of "<type>_<label>_<instance>_<process>."."""
    if not name.endswith("."):
        return None
    parts = name[:-1].rsplit("_", 3)
    if len(parts) != 4 or not parts[0] or not parts[1] or not parts[3]:
        return None
    return tuple(parts)


def unpack_time(packed):
    """Packed times (seconds << 32 | nanoseconds) as numpy datetime64[ns]."""
    packed = np.asarray(packed, dtype=np.uint64)
    ns = (packed >> np.uint64(32)).astype(np.int64) * 1_000_000_000 + (
        packed & np.uint64(0xFFFFFFFF)).astype(np.int64)
    return ns.astype("datetime64[ns]")


# Members that uproot's default interpretations cannot read (fixed-size arrays of objects and of
# vectors); their bytes are decoded here. ROOT writes such an array as one byte count and
# version for the whole array, followed by the elements.
def _read_raw(branch):
    return branch.array(uproot.interpretation.jagged.AsJagged(uproot.AsDtype("u1")),
                        library="np")


def _array_of_float_vectors(branch, length):
    """std::vector<float>[length] members: per entry, `length` lists of floats."""
    chunks, sizes, per_entry = [], [], []
    for raw in _read_raw(branch):
        buf = np.asarray(raw, dtype=np.uint8)
        pos = 6 if len(buf) else 0  # byte count and version of the array
        n_vectors = length if len(buf) else 0
        for _ in range(n_vectors):
            n = int(buf[pos:pos + 4].view(">i4")[0])
            pos += 4
            chunks.append(buf[pos:pos + 4 * n])
            sizes.append(n)
            pos += 4 * n
        per_entry.append(n_vectors)
    flat = np.concatenate(chunks).view(">f4").astype(np.float32) if chunks else np.zeros(0, np.float32)
    vectors = ak.unflatten(flat, np.asarray(sizes, dtype=np.int64))
    return ak.unflatten(vectors, np.asarray(per_entry, dtype=np.int64))


def _array_of_float_records(branch, length, fields):
    """Arrays of `length` records of float members (float[n] members given as (name, n)) inside a
    collection: per entry, per collection element, `length` records."""
    floats = sum(n for _, n in fields)
    rows, per_entry = [], []
    for raw in _read_raw(branch):
        buf = bytes(raw)
        pos, n_records = 0, 0
        while pos < len(buf):
            (count,) = struct.unpack_from(">I", buf, pos)
            end = pos + 4 + (count & 0x3FFFFFFF)
            rows.append(np.frombuffer(buf, dtype=">f4", count=floats, offset=end - 4 * floats))
            n_records += 1
            pos = end
        if n_records % length:
            raise ValueError(f"{branch.name}: {n_records} records, not a multiple of {length}")
        per_entry.append(n_records // length)
    table = (np.vstack(rows) if rows else np.zeros((0, floats), ">f4")).astype(np.float32)
    columns, at = {}, 0
    for name, n in fields:
        column = table[:, at] if n == 1 else table[:, at:at + n]
        columns[name] = ak.Array(column) if n == 1 else ak.to_regular(
            ak.unflatten(column.reshape(-1), n), axis=1)
        at += n
    records = ak.zip(columns, depth_limit=1)
    per_element = ak.unflatten(records, np.full(sum(per_entry), length, dtype=np.int64))
    return ak.unflatten(per_element, np.asarray(per_entry, dtype=np.int64))


_PMT_FIELDS = [("charge", 1), ("abs_charge", 1), ("psd", 9)]


def _member_name(branch_name):
    name = branch_name.rsplit(".", 1)[-1]
    return name.split("[", 1)[0]


class EventFile:
    """An open event file."""

    def __init__(self, path):
        self.path = path
        self._file = uproot.open(path)
        self._events = self._file["Events"]

    def close(self):
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- what the file holds ---------------------------------------------------------------
    def products(self, tree="Events"):
        out = []
        for name, branch in self._file[tree].iteritems(recursive=False):
            key = parse_branch_name(name)
            if key is None:
                continue
            cls = branch.typename
            if cls.startswith("art::Wrapper<"):
                cls = cls[len("art::Wrapper<"):-1].strip()
            out.append(ProductInfo(name, *key, cls))
        return out

    def find(self, label, instance="", process=None, tree="Events"):
        """The product info of a label and instance (the last process's unless given)."""
        found = [p for p in self.products(tree)
                 if p.label == label and p.instance == instance
                 and (process is None or p.process == process)]
        if not found:
            raise KeyError(f"no product {label}:{instance}:{process or ''} in {self.path}")
        # The last process in the file's history wins, as the framework picks it.
        order = [p["processName"] for p in self.provenance()["process_history"]]
        found.sort(key=lambda p: order.index(p.process) if p.process in order else -1)
        return found[-1]

    # -- auxiliaries -----------------------------------------------------------------------
    def events(self):
        aux = self._events["EventAuxiliary"].array(library="np")
        return ak.zip({
            "run": aux["run"].astype(np.int64),
            "subRun": aux["subRun"].astype(np.int64),
            "event": aux["event"].astype(np.int64),
            "time": unpack_time(aux["time"]),
        })

    def runs(self):
        aux = self._file["Runs"]["RunAuxiliary"].array(library="np")
        return ak.zip({
            "run": aux["run"].astype(np.int64),
            "beginTime": unpack_time(aux["beginTime"]),
            "endTime": unpack_time(aux["endTime"]),
        })

    # -- products --------------------------------------------------------------------------
    def product(self, label, instance="", process=None, tree="Events"):
        """The product as an awkward array of records, None in entries where it is absent."""
        info = self.find(label, instance, process, tree)
        branch = self._file[tree][info.branch]
        record = self._read_object(branch, info.branch + "obj")
        present = self._file[tree][info.branch + "present"].array(library="np")
        record = ak.mask(record, present.astype(bool))
        if info.class_name == "zorv::Online::Clusters":
            record = ak.with_field(record, _gps_datetime(record.gps_time), "gps_datetime")
        return record

    def fragments(self, board_type, label="daq", process=None, decode=True):
        """The raw fragments of a board type; decoded per board type unless decode is False."""
        raw = self.product(label, board_type, process)
        return decode_fragments(board_type, raw) if decode else raw

    def trigger_results(self, process=None):
        """Each event's path decisions: paths (names) and state (1 passed, 2 rejected)."""
        return self.product("TriggerResults", "", process)

    def _read_object(self, branch, prefix):
        """Record of the split members under `prefix`, recursively."""
        sub = branch[prefix] if prefix in [b.name for b in branch.branches] else None
        if sub is None:
            # Unsplit: the default interpretation reads the whole object.
            return branch.array(library="ak")
        return self._record(sub)

    def _record(self, branch):
        if not branch.branches:
            return self._leaf(branch)
        fields = {}
        for child in branch.branches:
            fields[_member_name(child.name)] = self._record(child)
        # A split collection: its members line up element by element within each entry.
        is_collection = branch.typename.startswith(("vector<", "std::vector<"))
        return ak.zip(fields, depth_limit=2 if is_collection else 1)

    def _leaf(self, branch):
        name = branch.name
        try:
            return branch.array(library="ak")
        except Exception:  # noqa: BLE001 - the members uproot cannot read by default
            pass
        typename = branch.typename
        if name.endswith("wf[40]") or ("vector<float>" in typename and "[40]" in name):
            return _array_of_float_vectors(branch, 40)
        if name.endswith("pmts[40]"):
            return _array_of_float_records(branch, 40, _PMT_FIELDS)
        raise NotImplementedError(f"cannot read member {name} ({typename}) of {self.path}")

    # -- provenance ------------------------------------------------------------------------
    def provenance(self):
        """{"process_history": [...], "input_files": [...], "conditions": [...]} as lists of
        dicts; empty lists for files written without provenance."""
        def rows(tree):
            if tree not in self._file:
                return []
            arrays = self._file[tree].arrays(library="np")
            names = list(arrays)
            n = len(arrays[names[0]]) if names else 0
            return [{k: (v[i].item() if hasattr(v[i], "item") else v[i]) for k, v in arrays.items()}
                    for i in range(n)]
        return {
            "process_history": rows("ProcessHistory"),
            "input_files": rows("InputFiles"),
            "conditions": rows("Conditions"),
        }


def _gps_datetime(gps_time):
    """GPS seconds (whole seconds plus 20 ns ticks) as datetime64[ns] since the Unix epoch."""
    flat = ak.to_numpy(ak.fill_none(gps_time, np.nan))
    ns = np.where(np.isnan(flat), np.iinfo(np.int64).min, np.round(flat * 1e9)).astype(np.int64)
    return ak.mask(ak.Array(ns.astype("datetime64[ns]")), ~np.isnan(flat))


def open(path):  # noqa: A001 - the package's entry point, like uproot.open
    """Opens an event file."""
    return EventFile(path)


del builtins
