"""EventFile and EventFiles: the trees of trevan event files as awkward arrays.

Layout (see the README's "Event files"):
  Events          one entry per event: EventAuxiliary (run, subRun, event, time) and one branch
                  per product, "<friendly type>_<label>_<instance>_<process>.", holding
                  art::Wrapper<T> split into its members ("<branch>obj.<member>"); Waveforms
                  and Clusters as their stored forms (wf a vector of 40 vectors; the clusters'
                  peaks and PMT entries in flat collections naming their cluster), fragments
                  as their header fields and a vector of words per fragment
  Runs            one entry per run: RunAuxiliary (run, beginTime, endTime) and run products
  ProcessHistory  processName, releaseVersion, configuration (FHiCL text), processID,
                  parameterSetID, host, user, startTime, rootVersion, conditionsBackend,
                  conditionsDatabase; one per process, oldest first
  Histories       historyID, processIDs: the lines of processes that made the data
  InputFiles      processName, fileName, processID, fullPath, size, guid, checksum
  Conditions      processName, table, id, run, processID
  Modules         processName, processID, moduleLabel, moduleType, parameterSetID
  Products        product (branch name), processName, processID, moduleLabel, parents
Files written before ids were recorded have only processName, releaseVersion and configuration
in ProcessHistory, processName and fileName in InputFiles, and none of the last three trees.
Times of EventAuxiliary and RunAuxiliary pack seconds since the Unix epoch in the high 32 bits
and nanoseconds in the low 32 bits.

Every product is read the same way whether eagerly (``product``), in chunks of events
(``iterate``) or lazily on Dask (``lazy``): the branches of its members are read as flat
arrays, and ``assemble`` turns them into the record.
"""

import builtins
import dataclasses
import glob as _glob
import lzma
import os
import zlib

import awkward as ak
import numpy as np
import uproot

from .checks import checksum_file_name, checksum_problem
from .fragments import decode_fragments
from .structure import structure_problem

# The prompt windows of the pulse-shape fractions, in the order of the records' psd arrays
# (Cluster::psd_types): psd[n] is the charge in the first (80 + 5n) ns over the charge.
PSD_WINDOWS_NS = tuple(80 + 5 * n for n in range(9))
PSD_TYPES = {f"f{w}": n for n, w in enumerate(PSD_WINDOWS_NS)}

_LOGICAL_CHANNELS = 40


class EventFileError(Exception):
    """A file that is not a readable event file: missing, empty, not ROOT, without an Events
    tree, or without the asked-for product."""


class DamagedFileError(EventFileError):
    """A file whose data cannot be read back: bytes that do not match the checksum kept beside
    it, a structure that does not hold together (its header, key list or records: the
    error says which and where), a basket that does not decompress or decode, or a file
    shorter than its header says.
    Rewrite it from its input; the layout is not at fault."""


class OlderLayoutError(EventFileError, NotImplementedError):
    """A file written before the records had their stored forms (Waveforms::wf and
    Cluster::pmts as fixed arrays of objects, which uproot does not read). An art job that
    reads it with RootInput and writes it with RootOutput brings it to the current layout."""


@dataclasses.dataclass(frozen=True)
class ProductInfo:
    """One product branch: its name, the four parts of the name, the record's class and the
    class the file stores it as (a stored form, or the record itself)."""

    branch: str
    friendly_type: str
    label: str
    instance: str
    process: str
    class_name: str          # the record's class
    stored_class_name: str   # the class the file stores it as (a stored form, or the record)


def parse_branch_name(name):
    """(friendly type, label, instance, process) of "<type>_<label>_<instance>_<process>.",
    or None for a name not of that form."""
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


def gps_elapsed(gps_time):
    """GPS times of the trigger board (seconds since the run's start: the board's GPS counters
    start with the run) as numpy timedelta64[ns]; None (NaN) stays None."""
    flat = ak.to_numpy(ak.fill_none(ak.Array(gps_time), np.nan)).astype(np.float64)
    bad = np.isnan(flat)
    ns = np.where(bad, 0, np.round(flat * 1e9)).astype(np.int64).astype("timedelta64[ns]")
    out = ak.Array(ns)
    return ak.mask(out, ~bad) if bad.any() else out


def psd(records, window):
    """The pulse-shape fraction of a prompt window, by name ("f90") or by its length in ns
    (90), from clusters or PMT entries (any array with a psd field)."""
    if isinstance(window, str):
        if window not in PSD_TYPES:
            raise KeyError(f"no pulse-shape window {window!r}; the windows are "
                           f"{', '.join(PSD_TYPES)}")
        index = PSD_TYPES[window]
    else:
        if window not in PSD_WINDOWS_NS:
            raise KeyError(f"no pulse-shape window of {window} ns; the windows are "
                           f"{', '.join(str(w) for w in PSD_WINDOWS_NS)} ns")
        index = PSD_WINDOWS_NS.index(window)
    return records.psd[..., index]


# Records stored in another form (ArtModules/StoredOnlineEvent.hh): their stored class names.
_STORED = {
    "zorv::Online::stored::Waveforms": "zorv::Online::Waveforms",
    "zorv::Online::stored::Clusters": "zorv::Online::Clusters",
    "artdaq::stored::Fragments": "vector<artdaq::Fragment>",
}
# Records that have a stored form but were written as themselves: the layout before the
# stored forms.
_OLDER = set(_STORED.values())


def nest_clusters(stored):
    """Clusters from their stored form (gps_time, clusters, peaks, pmts, the last two flat with
    the index of their cluster): each cluster's peaks and its 40 PMT entries put back into it.
    Raises DamagedFileError when the entries are not in the order of their clusters."""
    n_clusters = ak.to_numpy(ak.num(stored.clusters, axis=1))
    first = np.cumsum(n_clusters) - n_clusters
    flat = ak.flatten(stored.clusters)
    total = len(flat)

    def owner(items):
        # Index of each item's cluster among all clusters of the chunk.
        index = ak.to_numpy(ak.flatten(items.cluster + first)).astype(np.int64)
        if np.any(np.diff(index) < 0) or np.any((index < 0) | (index >= total)):
            raise DamagedFileError("stored Clusters: entries not in the order of their clusters")
        return index

    peaks = stored.peaks
    counts = np.bincount(owner(peaks), minlength=total)
    flat = ak.with_field(flat, ak.unflatten(ak.flatten(peaks[["time_ns", "height"]]), counts),
                         "peaks")
    pmts = stored.pmts
    owners = owner(pmts)
    channels = ak.to_numpy(ak.flatten(pmts.channel))
    if not (np.array_equal(owners, np.repeat(np.arange(total), _LOGICAL_CHANNELS)) and
            np.array_equal(channels, np.tile(np.arange(_LOGICAL_CHANNELS), total))):
        raise DamagedFileError(f"stored Clusters: not {_LOGICAL_CHANNELS} PMT entries per "
                               "cluster in channel order")
    flat = ak.with_field(
        flat, ak.unflatten(ak.flatten(pmts[["charge", "abs_charge", "psd"]]), _LOGICAL_CHANNELS),
        "pmts")
    return ak.zip({"gps_time": stored.gps_time, "clusters": ak.unflatten(flat, n_clusters)},
                  depth_limit=1)


def _member_name(branch_name):
    name = branch_name.rsplit(".", 1)[-1]
    return name.split("[", 1)[0]


def _layout(branch, prefix):
    """How a product's members lie in branches: ("leaf", branch name) or
    ("record", {member: layout}, is_collection)."""
    sub = next((b for b in branch.branches if b.name == prefix), None)
    if sub is None:
        # Unsplit: the default interpretation reads the whole object.
        return ("leaf", branch.name)

    def walk(b):
        if not b.branches:
            return ("leaf", b.name)
        is_collection = b.typename.startswith(("vector<", "std::vector<"))
        return ("record", {_member_name(c.name): walk(c) for c in b.branches}, is_collection)
    return walk(sub)


def _leaves(layout, out):
    if layout[0] == "leaf":
        out.append(layout[1])
    else:
        for child in layout[1].values():
            _leaves(child, out)
    return out


def _build(layout, arrays):
    if layout[0] == "leaf":
        return arrays[layout[1]]
    fields = {name: _build(child, arrays) for name, child in layout[1].items()}
    # A split collection: its members line up element by element within each entry.
    return ak.zip(fields, depth_limit=2 if layout[2] else 1)


@dataclasses.dataclass(frozen=True)
class ProductReading:
    """What reading one product takes: the branches to read and how the record is made of them
    (``assemble``). Picklable, so that Dask workers assemble their own partitions."""

    info: ProductInfo
    layout: tuple

    @property
    def branches(self):
        """The names of the branches to read, the wrapper's present flag included."""
        return [self.info.branch + "present"] + _leaves(self.layout, [])

    def assemble(self, arrays):
        """The product's records (None where absent) from the arrays of its branches, a
        mapping of branch name to array (an uproot chunk or a Dask partition)."""
        record = _build(self.layout, arrays)
        stored = self.info.stored_class_name
        if stored == "zorv::Online::stored::Clusters":
            record = nest_clusters(record)
        elif stored == "artdaq::stored::Fragments":
            # The fragments' header fields, each with its words (one vector per fragment).
            record = ak.with_field(record.fragments, record.vals_, "vals_")
        if self.info.class_name == "zorv::Online::Clusters":
            record = _with_named_fractions(record)
            record = ak.with_field(record, gps_elapsed(record.gps_time), "gps_elapsed")
        present = ak.to_numpy(arrays[self.info.branch + "present"]).astype(bool)
        return ak.mask(record, present)


def _with_named_fractions(clusters):
    """Each cluster and PMT entry with its fractions by name too (f80 ... f120 beside psd)."""
    inner = clusters.clusters
    pmts = inner.pmts
    for name, index in PSD_TYPES.items():
        pmts = ak.with_field(pmts, pmts.psd[..., index], name)
        inner = ak.with_field(inner, inner.psd[..., index], name)
    inner = ak.with_field(inner, pmts, "pmts")
    return ak.with_field(clusters, inner, "clusters")


def _assemble_all(arrays, readings, with_events):
    """One record per event of every asked-for product (and of EventAuxiliary)."""
    out = {}
    if with_events:
        out["events"] = _events_record(arrays["EventAuxiliary"])
    for key, reading in readings.items():
        out[key] = reading.assemble(arrays)
    return ak.zip(out, depth_limit=1)


class _Assembler:
    """_assemble_all for Dask's partitions. Dask-awkward first runs the graph on arrays without
    data (typetracers) to learn which columns it needs: all of ours, and the result's type is
    the one the real partitions have."""

    def __init__(self, readings, events, form):
        self.readings = readings
        self.events = events
        self.form = form

    def typetracer(self):
        return ak.Array(self.form.length_zero_array().to_typetracer(forget_length=True))

    def __call__(self, arrays):
        if ak.backend(arrays) == "typetracer":
            ak.typetracer.touch_data(arrays)
            return self.typetracer()
        return _assemble_all(arrays, self.readings, self.events)


def _events_record(aux):
    return ak.zip({
        "run": ak.values_astype(aux["run"], np.int64),
        "subRun": ak.values_astype(aux["subRun"], np.int64),
        "event": ak.values_astype(aux["event"], np.int64),
        "time": unpack_time(ak.to_numpy(aux["time"])),
    })


def _is_text(head):
    return bool(head) and all(b in b"\t\n\r" or 32 <= b < 127 for b in head)


def _truncation(path):
    """"is truncated ..." when the file is shorter than its ROOT header says, else ""."""
    with builtins.open(path, "rb") as f:
        head = f.read(24)
    if len(head) < 24 or head[:4] != b"root":
        return ""
    large = int.from_bytes(head[4:8], "big") >= 1000000
    end = int.from_bytes(head[12:20] if large else head[12:16], "big")
    size = os.path.getsize(path)
    return f"is truncated: {size} of its {end} bytes are there" if size < end else ""


def _saved_state(path):
    """uproot's file when the saved state of a file shorter than its header says is whole: its
    Events tree opens and every basket of it lies inside the file; else None."""
    size = os.path.getsize(path)
    try:
        f = uproot.open(path)
        for branch in f["Events"].itervalues(recursive=True):
            n = branch.num_baskets
            seeks = branch.member("fBasketSeek")[:n]
            sizes = branch.member("fBasketBytes")[:n]
            if any(at <= 0 or at + length > size for at, length in zip(seeks, sizes)):
                f.close()
                return None
        return f
    except Exception:  # noqa: BLE001 - any failure means the saved state is not whole
        return None


def _open_root(path, verify_checksum=True):
    """uproot's file, or an EventFileError that says what the file is instead."""
    path = os.fspath(path)
    if "://" not in path:
        if not os.path.exists(path):
            raise EventFileError(f"{path}: no such file")
        if os.path.isdir(path):
            raise EventFileError(f"{path} is a directory, not an event file")
        size = os.path.getsize(path)
        if size == 0:
            raise EventFileError(f"{path} is empty (0 bytes), not an event file")
        with builtins.open(path, "rb") as f:
            head = f.read(64)
        if head[:4] != b"root":
            kind = "a text file" if _is_text(head) else "not a ROOT file"
            raise EventFileError(f"{path} is {kind}, not an event file (it does not start with "
                                 "ROOT's file header)")
        truncated = _truncation(path)
        if truncated:
            # A copy taken, or a job killed, while a save was being written: the header may
            # already give the new end while the state saved before is whole. Read that state
            # when it is; otherwise the file was cut short.
            saved = _saved_state(path)
            if saved is None:
                raise DamagedFileError(f"{path} {truncated} (a copy or a write that stopped early)")
            return saved
        # Without a checksum beside it, the CRC-32 of its records find a changed byte.
        with_checksum = os.path.exists(checksum_file_name(path))
        problem = ((checksum_problem(path) if verify_checksum else "") or
                   structure_problem(path, verify_checksum and not with_checksum))
        if problem:
            raise DamagedFileError(f"{path} is damaged: {problem}")
    try:
        return uproot.open(path)
    except Exception as e:  # noqa: BLE001 - said in terms of the file
        raise DamagedFileError(f"{path} starts as a ROOT file but cannot be opened: {e}") from e


_DAMAGE = (zlib.error, lzma.LZMAError, uproot.deserialization.DeserializationError)


def _read_error(path, what, e):
    """The error to raise for an exception while reading `what` of a file."""
    name = type(e).__name__
    if isinstance(e, _DAMAGE) or "Decompression" in name or "decompress" in str(e).lower():
        return DamagedFileError(
            f"{path}: {what} cannot be read, a basket of it is damaged ({name}: {e}); the file "
            "was damaged after it was written: write it again from its input")
    return EventFileError(f"{path}: {what} cannot be read ({name}: {e})")


def _product_key(product_name):
    """(field name, label, instance, process) of a product named as "label",
    "label:instance", "label:instance:process" or a tuple of these parts."""
    parts = product_name.split(":") if isinstance(product_name, str) else list(product_name)
    if not 1 <= len(parts) <= 3 or not parts[0]:
        raise ValueError(f"a product is named label[:instance[:process]], not {product_name!r}")
    label = parts[0]
    instance = parts[1] if len(parts) > 1 else ""
    process = (parts[2] if len(parts) > 2 else None) or None
    return (label if not instance else f"{label}_{instance}"), label, instance, process


class EventFile:
    """An open event file: its products, auxiliaries and provenance as awkward arrays.

    Opened by ``trevan_files.open(path)``; usable as a context manager. A file with a checksum
    beside it ("<file>.sha256") is read only when its bytes match it, unless `verify_checksum`
    is False."""

    def __init__(self, path, verify_checksum=True):
        self.path = os.fspath(path)
        self._file = _open_root(self.path, verify_checksum)
        if "Events" not in self._file:
            self._file.close()
            raise EventFileError(f"{self.path} is a ROOT file without an Events tree, not an "
                                 "event file")
        self._events = self._file["Events"]

    def close(self):
        """Closes the file."""
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def files(self):
        """The file's path, as a list (as EventFiles has it)."""
        return [self.path]

    # -- what the file holds ---------------------------------------------------------------
    def products(self, tree="Events"):
        """ProductInfo of every product branch of a tree ("Events" or "Runs")."""
        if tree not in self._file:
            return []
        out = []
        for name, branch in self._file[tree].iteritems(recursive=False):
            key = parse_branch_name(name)
            if key is None:
                continue
            cls = branch.typename
            if cls.startswith("art::Wrapper<"):
                cls = cls[len("art::Wrapper<"):-1].strip()
            out.append(ProductInfo(name, *key, _STORED.get(cls, cls), cls))
        return out

    def find(self, label, instance="", process=None, tree="Events"):
        """The ProductInfo of a label and instance: of the given process, else of the latest
        process in the file's history that made one (as the framework picks it)."""
        found = [p for p in self.products(tree)
                 if p.label == label and p.instance == instance
                 and (process is None or p.process == process)]
        if not found:
            have = sorted({f"{p.label}:{p.instance}:{p.process}" for p in self.products(tree)})
            raise EventFileError(f"no product {label}:{instance}:{process or ''} in the {tree} "
                                 f"tree of {self.path}; it holds {', '.join(have) or 'none'}")
        order = [p["processName"] for p in self.provenance()["process_history"]]
        found.sort(key=lambda p: order.index(p.process) if p.process in order else -1)
        return found[-1]

    def reading(self, label, instance="", process=None, tree="Events"):
        """The ProductReading of a product (what ``iterate`` and ``lazy`` read)."""
        info = self.find(label, instance, process, tree)
        if info.stored_class_name in _OLDER:
            raise OlderLayoutError(
                f"{self.path}: product {info.label}:{info.instance}:{info.process} "
                f"({info.class_name}) is in the layout written before the stored forms, which "
                "uproot does not read; an art job that reads the file with RootInput and "
                "writes it with RootOutput brings it to the current layout")
        branch = self._file[tree][info.branch]
        return ProductReading(info, _layout(branch, info.branch + "obj"))

    # -- auxiliaries -----------------------------------------------------------------------
    def events(self):
        """run, subRun, event and time (datetime64[ns]) of every event."""
        try:
            aux = self._events["EventAuxiliary"].array(library="ak")
        except Exception as e:  # noqa: BLE001
            raise _read_error(self.path, "EventAuxiliary", e) from e
        return _events_record(aux)

    def runs(self):
        """run, beginTime and endTime (datetime64[ns]) of every run."""
        if "Runs" not in self._file:
            raise EventFileError(f"{self.path} has no Runs tree")
        aux = self._file["Runs"]["RunAuxiliary"].array(library="np")
        return ak.zip({
            "run": aux["run"].astype(np.int64),
            "beginTime": unpack_time(aux["beginTime"]),
            "endTime": unpack_time(aux["endTime"]),
        })

    # -- products --------------------------------------------------------------------------
    def product(self, label, instance="", process=None, tree="Events"):
        """The product as an awkward array of records, one per event (per run for the Runs
        tree), None in entries where it is absent. Clusters come with their peaks and PMT
        entries nested in each cluster, each fraction also by name (f90 ...), and gps_elapsed
        (gps_time, seconds since the run's start, as timedelta64[ns])."""
        reading = self.reading(label, instance, process, tree)
        wanted = set(reading.branches)
        try:
            arrays = self._file[tree].arrays(filter_name=lambda n: n in wanted, library="ak")
        except Exception as e:  # noqa: BLE001
            raise _read_error(self.path, f"product {reading.info.branch}", e) from e
        return reading.assemble(arrays)

    def fragments(self, board_type, label="daq", process=None, decode=True):
        """The raw fragments of a board type; decoded per board type unless decode is False."""
        raw = self.product(label, board_type, process)
        return decode_fragments(board_type, raw) if decode else raw

    def trigger_results(self, process=None):
        """Each event's path decisions: paths (names) and state (1 passed, 2 rejected)."""
        return self.product("TriggerResults", "", process)

    def run_product(self, label, instance="", process=None):
        """A run product: one record per run, as in the Runs tree."""
        return self.product(label, instance, process, tree="Runs")

    # -- provenance ------------------------------------------------------------------------
    def provenance(self):
        """How the file was made: {"process_history", "histories", "input_files",
        "conditions", "modules", "products"}, lists of dicts with the trees' branches as keys
        (the README's "Event files" and ``history`` say what each holds). Each record once, also
        in files that hadd merged (which hold their inputs' entries one after the other); a
        process by its processID. Empty lists for what the file does not record."""
        def rows(tree):
            if tree not in self._file:
                return []
            out = []
            for row in self._file[tree].arrays(library="ak").to_list():
                if row not in out:
                    out.append(row)
            return out
        processes = []
        for p in rows("ProcessHistory"):
            if p.get("processID") and any(q.get("processID") == p["processID"] for q in processes):
                continue
            processes.append(p)
        return {
            "process_history": processes,
            "histories": rows("Histories"),
            "input_files": rows("InputFiles"),
            "conditions": rows("Conditions"),
            "modules": rows("Modules"),
            "products": rows("Products"),
        }

    def history(self):
        """The lines of processes that made the file, each a list of process dicts (as in
        ``provenance()["process_history"]``), oldest first: one list, unless the file was
        merged by hadd from files of different histories (one for each), or written by a job
        that read such files. For files written before histories were recorded, a process
        name that comes again begins the next input's history."""
        prov = self.provenance()
        processes = prov["process_history"]
        if prov["histories"] and all(p.get("processID") for p in processes):
            by_id = {p["processID"]: p for p in processes}
            return [[by_id[i] for i in h["processIDs"]] for h in prov["histories"]]
        histories = [[]]
        for p in processes:
            if any(q["processName"] == p["processName"] for q in histories[-1]):
                histories.append([])
            histories[-1].append(p)
        return [h for h in histories if h]

    def product_provenance(self, label, instance="", process=None):
        """How a product was made: {"product", "processName", "process" (its process dict),
        "module" ({"moduleLabel", "moduleType", "parameterSetID"} or None), "parents" (the same
        for each product its module read)}. Raises EventFileError when the file records no
        such product (files written before products' parentage was recorded record none)."""
        prov = self.provenance()
        histories = self.history()

        def related(a, b):
            return any(a in ids and b in ids for ids in
                       ({p.get("processID") for p in h} for h in histories))

        def describe(record, seen):
            process = next((p for p in prov["process_history"]
                            if p.get("processID") == record["processID"]), None)
            module = next(({k: m[k] for k in ("moduleLabel", "moduleType", "parameterSetID")}
                           for m in prov["modules"] if m["processID"] == record["processID"]
                           and m["moduleLabel"] == record["moduleLabel"]), None)
            parents = []
            for name in record["parents"]:
                found = next((r for r in prov["products"] if r["product"] == name
                              and related(r["processID"], record["processID"])), None)
                if found is None or name in seen:
                    parents.append({"product": name, "parents": []})
                else:
                    parents.append(describe(found, seen | {name}))
            return {"product": record["product"], "processName": record["processName"],
                    "process": process, "module": module, "parents": parents}

        matches = []
        for record in prov["products"]:
            key = parse_branch_name(record["product"])
            if key and key[1] == label and key[2] == instance and process in (None, key[3]):
                matches.append(record)
        if not matches:
            raise EventFileError(
                f"{self.path} records no product {label}:{instance}:{process or ''}; it records "
                f"{', '.join(r['product'] for r in prov['products']) or 'none'}")
        # The latest process's, as find() picks a product.
        order = [p.get("processID") for p in prov["process_history"]]
        matches.sort(key=lambda r: order.index(r["processID"]) if r["processID"] in order else -1)
        return describe(matches[-1], {matches[-1]["product"]})

    # -- many events -----------------------------------------------------------------------
    def iterate(self, products, step_size=1000, events=True):
        """Chunks of events, see EventFiles.iterate."""
        return EventFiles([self.path]).iterate(products, step_size, events)

    def lazy(self, products, step_size=None, events=True):
        """A lazy array on Dask, see EventFiles.lazy."""
        return EventFiles([self.path]).lazy(products, step_size, events)


class EventFiles:
    """Many event files read as one: a list of paths or glob patterns, in that order.

    Opened by ``trevan_files.open([...])`` or ``trevan_files.open("runs/*.root")``. Every file
    must hold the products asked for. ``product``, ``events`` and ``fragments`` read every file
    into memory at once; ``iterate`` reads a bounded number of events at a time; ``lazy`` gives
    a Dask (dask-awkward) array that a local or distributed Dask cluster computes."""

    def __init__(self, paths, verify_checksums=True):
        self.files = expand(paths)
        if not self.files:
            raise EventFileError(f"no event file matches {paths!r}")
        # Every file is checked on opening (its checksum too: once), so that a bad one is named
        # before any work.
        self._verify = verify_checksums
        for path in self.files:
            self._open(path).close()

    def _open(self, path):
        return EventFile(path, self._verify)

    def __len__(self):
        return len(self.files)

    def __getitem__(self, index):
        """The EventFile of one of the files (to be closed by the caller)."""
        return self._open(self.files[index])

    def __iter__(self):
        """Each file's EventFile in turn, closed after its turn."""
        for path in self.files:
            with self._open(path) as f:
                yield f

    def _concatenate(self, read):
        parts = [read(f) for f in self]
        return ak.concatenate(parts) if len(parts) > 1 else parts[0]

    def events(self):
        """run, subRun, event and time of every event of every file, in file order."""
        return self._concatenate(lambda f: f.events())

    def runs(self):
        """run, beginTime and endTime of every run of every file."""
        return self._concatenate(lambda f: f.runs())

    def product(self, label, instance="", process=None, tree="Events"):
        """A product of every event of every file (EventFile.product), in file order."""
        return self._concatenate(lambda f: f.product(label, instance, process, tree))

    def run_product(self, label, instance="", process=None):
        """A run product of every run of every file."""
        return self.product(label, instance, process, tree="Runs")

    def fragments(self, board_type, label="daq", process=None, decode=True):
        """The raw fragments of a board type of every file (EventFile.fragments)."""
        return self._concatenate(lambda f: f.fragments(board_type, label, process, decode))

    def trigger_results(self, process=None):
        """The path decisions of every event of every file."""
        return self.product("TriggerResults", "", process)

    def provenance(self):
        """One provenance (EventFile.provenance) per file: {path: {...}} in file order."""
        return {f.path: f.provenance() for f in self}

    def _readings(self, products):
        if isinstance(products, (str, tuple)):
            products = [products]
        first = self._open(self.files[0])
        try:
            readings = {}
            for product_name in products:
                key, label, instance, process = _product_key(product_name)
                readings[key] = first.reading(label, instance, process)
            return readings
        finally:
            first.close()

    def iterate(self, products, step_size=1000, events=True):
        """Yields the events of all files in chunks of at most `step_size` events (or of a
        size in bytes, "100 MB"), holding only one chunk in memory at a time. Each chunk is an
        awkward array with one record per event: "events" (run, subRun, event, time) unless
        `events` is False, and one field per product named by its label ("label_instance" with
        an instance). `products`: a label, "label:instance[:process]", or a list of them."""
        readings = self._readings(products)
        wanted = {"EventAuxiliary"} if events else set()
        for reading in readings.values():
            wanted.update(reading.branches)
        current = self.files[0]
        try:
            for arrays, report in uproot.iterate(
                    [{path: "Events"} for path in self.files], filter_name=lambda n: n in wanted,
                    step_size=step_size, library="ak", report=True):
                current = report.file_path
                yield _assemble_all(arrays, readings, events)
        except EventFileError:
            raise
        except Exception as e:  # noqa: BLE001
            raise _read_error(current, "a chunk of events", e) from e

    def lazy(self, products, step_size=None, events=True):
        """A dask-awkward array of the events of all files, as ``iterate`` gives them, read
        and assembled only when computed (``.compute()``, or ``dask.compute`` of results made
        from it) by Dask: in this process by default, on a cluster with a
        ``dask.distributed.Client``. A partition per file (or per ROOT cluster of entries within
        it), or per `step_size` events."""
        import dask_awkward as dak

        readings = self._readings(products)
        wanted = {"EventAuxiliary"} if events else set()
        for reading in readings.values():
            wanted.update(reading.branches)
        options = {"steps_per_file": 1} if step_size is None else {"step_size": step_size}
        flat = uproot.dask([{path: "Events"} for path in self.files],
                           filter_name=lambda n: n in wanted, **options)
        # The partitions' type, from the first few events of the first file.
        with self._open(self.files[0]) as first:
            tree = first._events
            sample = tree.arrays(filter_name=lambda n: n in wanted, entry_stop=min(
                tree.num_entries, 10), library="ak")
        assembler = _Assembler(readings, events, _assemble_all(sample, readings, events).layout.form)
        return dak.map_partitions(assembler, flat, meta=assembler.typetracer(),
                                  label="trevan-assemble")


def expand(paths):
    """The files of a path, a glob pattern ("runs/*.root", "runs/**/*.root") or a list of
    them, in the order given, each pattern's matches sorted; a path that does not exist is
    kept (its opening says so)."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    out = []
    for p in paths:
        p = os.fspath(p)
        if "://" not in p and _glob.has_magic(p):
            out.extend(sorted(_glob.glob(p, recursive=True)))
        else:
            out.append(p)
    return out


def open(paths, verify_checksums=True):  # noqa: A001 - the entry point, like uproot.open
    """Opens an event file (a path: EventFile) or many (a list of paths, or a glob pattern:
    EventFiles). Raises EventFileError naming the file when one is missing, empty, not a ROOT
    file or not an event file, DamagedFileError when one is truncated or damaged (its bytes do
    not match the checksum beside it, unless `verify_checksums` is False)."""
    if isinstance(paths, (str, os.PathLike)) and not _glob.has_magic(os.fspath(paths)):
        return EventFile(paths, verify_checksums)
    return EventFiles(paths, verify_checksums)
