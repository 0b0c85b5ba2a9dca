"""EventFile: the trees of a trevan event file as awkward arrays.

Layout (see the README's "Event files"):
  Events          one entry per event: EventAuxiliary (run, subRun, event, time) and one branch
                  per product, "<friendly type>_<label>_<instance>_<process>.", holding
                  art::Wrapper<T> split into its members ("<branch>obj.<member>"); Waveforms
                  and Clusters as their stored forms (wf a vector of 40 vectors; the clusters'
                  peaks and PMT entries in flat collections naming their cluster), fragments
                  as their header fields and a vector of words per fragment
  Runs            one entry per run: RunAuxiliary (run, beginTime, endTime) and run products
  ProcessHistory  processName, releaseVersion, configuration (FHiCL text), oldest first
  InputFiles      processName, fileName
  Conditions      processName, table, id, run
Times of EventAuxiliary and RunAuxiliary pack seconds since the Unix epoch in the high 32 bits
and nanoseconds in the low 32 bits.
"""

import builtins
import dataclasses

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
    class_name: str          # the record's class
    stored_class_name: str   # the class the file stores it as (a stored form, or the record)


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


# Records stored in another form (ArtModules/StoredOnlineEvent.hh): their stored class names and
# how the stored members become the record's. Every stored member is read by uproot's default
# interpretation; only the nesting is rebuilt here.
_STORED = {
    "zorv::Online::stored::Waveforms": "zorv::Online::Waveforms",
    "zorv::Online::stored::Clusters": "zorv::Online::Clusters",
    "artdaq::stored::Fragments": "vector<artdaq::Fragment>",
}
_LOGICAL_CHANNELS = 40


def _nest_clusters(stored):
    """Clusters from their stored form: each cluster's peaks and its 40 PMT entries, stored as
    flat collections beside the clusters with the index of their cluster, put back into it."""
    n_clusters = ak.to_numpy(ak.num(stored.clusters, axis=1))
    first = np.cumsum(n_clusters) - n_clusters
    flat = ak.flatten(stored.clusters)
    total = len(flat)

    def owner(items):
        # Index of each item's cluster among all clusters of the file.
        index = ak.to_numpy(ak.flatten(items.cluster + first)).astype(np.int64)
        if np.any(np.diff(index) < 0) or np.any((index < 0) | (index >= total)):
            raise ValueError("stored Clusters: entries not in the order of their clusters")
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
        raise ValueError(f"stored Clusters: not {_LOGICAL_CHANNELS} PMT entries per cluster in "
                         "channel order")
    flat = ak.with_field(
        flat, ak.unflatten(ak.flatten(pmts[["charge", "abs_charge", "psd"]]), _LOGICAL_CHANNELS),
        "pmts")
    return ak.zip({"gps_time": stored.gps_time, "clusters": ak.unflatten(flat, n_clusters)},
                  depth_limit=1)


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
            out.append(ProductInfo(name, *key, _STORED.get(cls, cls), cls))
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
        if info.stored_class_name == "zorv::Online::stored::Clusters":
            record = _nest_clusters(record)
        elif info.stored_class_name == "artdaq::stored::Fragments":
            # The fragments' header fields, each with its words (one vector per fragment).
            record = ak.with_field(record.fragments, record.vals_, "vals_")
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
        try:
            return branch.array(library="ak")
        except Exception as e:  # noqa: BLE001 - said in terms of the file
            # Files written before the records had their stored forms hold Waveforms::wf and
            # Cluster::pmts as fixed arrays of objects, which uproot does not read.
            raise NotImplementedError(
                f"cannot read member {branch.name} ({branch.typename}) of {self.path}: "
                f"{e}; a file written in an older layout is brought to the current one by an "
                "art job that reads it with RootInput and writes it with RootOutput") from e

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
