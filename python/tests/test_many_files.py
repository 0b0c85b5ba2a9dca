"""Many event files read as one (a list, a glob), in chunks of events, and lazily on Dask (in
this process and on a local cluster of worker processes); named pulse-shape windows; errors that
say what is wrong with a file; installing the reader leaves the checkout as it was."""

import os
import shutil
import subprocess
import sys

import awkward as ak
import numpy as np
import pytest
import uproot

import trevan_files
from jobs import ART, SOURCE, run


@pytest.fixture(scope="module")
def runs(demo, tmp_path_factory):
    """Four reconstruction files: the demo's and three with fewer events (cut with -n)."""
    folder = tmp_path_factory.mktemp("runs")
    shutil.copy(demo / "reco.root", folder / "reco_0.root")
    for i, n in enumerate((40, 7, 120), start=1):
        run([str(ART), "-c", str(SOURCE / "fcl" / "reconstruction.fcl"), "-s",
             str(demo / "livetime_raw.root"), "-n", str(n), "-o", str(folder / f"reco_{i}.root")],
            demo)
    return sorted(folder.glob("reco_*.root"))


def test_a_list_a_glob_chunks_and_the_lazy_form_give_the_same_events(runs):
    files = trevan_files.open([str(p) for p in runs])
    assert isinstance(files, trevan_files.EventFiles)
    assert trevan_files.open(str(runs[0].parent / "reco_*.root")).files == files.files

    singles = [trevan_files.open(p) for p in runs]
    events = ak.concatenate([f.events() for f in singles])
    f90 = ak.concatenate([f.product("cluster").clusters.f90 for f in singles])
    assert len(events) == len(files.events()) > 100
    assert ak.to_list(files.product("cluster").clusters.f90) == ak.to_list(f90)

    # Chunks of at most 37 events cover every event once, in order, across the files' ends.
    chunks = list(files.iterate(["cluster", "runinfo"], step_size=37))
    assert max(len(c) for c in chunks) <= 37
    joined = ak.concatenate(chunks)
    assert ak.to_list(joined.events) == ak.to_list(events)
    assert ak.to_list(joined.cluster.clusters.f90) == ak.to_list(f90)
    assert set(joined.fields) == {"events", "cluster", "runinfo"}

    # The lazy form reads nothing until computed, and computes the same.
    lazy = files.lazy(["cluster"])
    assert lazy.npartitions >= len(runs)
    charge = ak.flatten(lazy.cluster.clusters.charge, axis=None)
    assert ak.to_list(charge.compute()) == ak.to_list(
        ak.flatten(files.product("cluster").clusters.charge, axis=None))
    assert ak.to_list(lazy.events.event.compute()) == ak.to_list(events.event)


def test_the_lazy_form_runs_on_a_cluster_of_worker_processes(runs):
    distributed = pytest.importorskip("distributed")
    files = trevan_files.open(str(runs[0].parent / "reco_*.root"))
    lazy = files.lazy(["cluster"], step_size=50)
    assert lazy.npartitions > len(runs)
    f90 = ak.flatten(lazy.cluster.clusters.f90, axis=None)
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        # The workers import the reader as this process does.
        got = client.compute(f90).result(timeout=120)
    expected = ak.flatten(files.product("cluster").clusters.f90, axis=None)
    assert ak.to_list(got) == ak.to_list(expected)


def test_the_default_reconstruction_output_keeps_the_sum_without_the_channels(runs):
    full, default = trevan_files.open(runs[0]), trevan_files.open(runs[1])
    assert {p.label for p in full.products()} >= {"waveform", "summed", "cluster", "runinfo"}
    labels = {p.label for p in default.products()}
    assert "waveform" not in labels and {"summed", "cluster", "runinfo"} <= labels
    # The same events (a shorter run of the same input) with the same sum and timing.
    summed = ak.to_list(default.product("summed"))
    events = default.events().event.to_list()
    index = {e: i for i, e in enumerate(full.events().event.to_list())}
    waveforms = full.product("waveform")
    assert events and all(e in index for e in events)
    for event, s in zip(events, summed):
        w = waveforms[index[event]]
        for member in ("sum", "times_ns", "sample_ns", "pre_samples", "post_samples"):
            assert s[member] == ak.to_list(w[member]), (event, member)
    # A fortieth or so of the bytes per event.
    per_event = [p.stat().st_size / len(f.events()) for p, f in ((runs[0], full),
                                                                  (runs[1], default))]
    assert per_event[1] < per_event[0] / 4


def test_pulse_shape_fractions_by_name(runs):
    clusters = trevan_files.open(runs[1]).product("cluster").clusters
    for name, index in trevan_files.PSD_TYPES.items():
        assert ak.to_list(clusters[name]) == ak.to_list(clusters.psd[..., index]), name
        assert ak.to_list(clusters.pmts[name]) == ak.to_list(clusters.pmts.psd[..., index]), name
    assert trevan_files.PSD_TYPES["f90"] == 2 and trevan_files.PSD_WINDOWS_NS[2] == 90
    assert ak.to_list(trevan_files.psd(clusters, "f90")) == ak.to_list(clusters.f90)
    assert ak.to_list(trevan_files.psd(clusters.pmts, 120)) == ak.to_list(clusters.pmts.f120)
    for bad in ("f91", 91):
        with pytest.raises(KeyError, match="f90|90"):
            trevan_files.psd(clusters, bad)


def _corrupt_basket(source, target):
    """A copy of the file with one basket of the channel waveforms overwritten."""
    shutil.copy(source, target)
    branch = uproot.open(source)["Events"]["zorvOnlineWaveforms_waveform__RECO.obj.wf"]
    seek = int(branch.member("fBasketSeek")[1])
    with open(target, "r+b") as f:
        f.seek(seek + 120)
        f.write(b"\xff" * 2000)


def test_errors_say_what_is_wrong_with_the_file(runs, tmp_path):
    good = runs[0]
    (tmp_path / "empty.root").write_bytes(b"")
    (tmp_path / "notes.root").write_text("run 6001: beam off\n")
    (tmp_path / "noise.root").write_bytes(bytes(range(256)) * 4)
    (tmp_path / "cut.root").write_bytes(good.read_bytes()[:100000])
    with uproot.recreate(tmp_path / "other.root") as f:
        f["Histos"] = {"x": np.arange(3)}
    _corrupt_basket(good, tmp_path / "damaged.root")
    os.mkdir(tmp_path / "folder.root")

    cases = [
        ("missing.root", trevan_files.EventFileError, "no such file"),
        ("empty.root", trevan_files.EventFileError, "is empty"),
        ("notes.root", trevan_files.EventFileError, "is a text file"),
        ("noise.root", trevan_files.EventFileError, "is not a ROOT file"),
        ("cut.root", trevan_files.DamagedFileError, "is truncated: 100000 of its"),
        ("other.root", trevan_files.EventFileError, "without an Events tree"),
        ("folder.root", trevan_files.EventFileError, "is a directory"),
    ]
    for name, error, text in cases:
        with pytest.raises(error, match=text) as caught:
            trevan_files.open(tmp_path / name)
        assert str(tmp_path / name) in str(caught.value), name
        assert not isinstance(caught.value, trevan_files.OlderLayoutError), name
        # Among many, the bad file is named before any work.
        with pytest.raises(error, match=text):
            trevan_files.open([str(good), str(tmp_path / name)])

    # A copy taken while a save was being written: its header already gives an end past the
    # bytes there, while the state saved before is whole. It reads, every event of it.
    data = bytearray(good.read_bytes())
    large = int.from_bytes(data[4:8], "big") >= 1000000
    end = slice(12, 20) if large else slice(12, 16)
    data[end] = (len(data) + 13347).to_bytes(end.stop - end.start, "big")
    (tmp_path / "ahead.root").write_bytes(bytes(data))
    assert len(trevan_files.open(tmp_path / "ahead.root").events()) == len(
        trevan_files.open(good).events())

    # A damaged basket is found on opening, by the CRC-32 the file keeps of its records.
    with pytest.raises(trevan_files.DamagedFileError,
                       match=r"damaged: its record at byte \d+ \(TBasket "
                             r"\"zorvOnlineWaveforms_waveform__RECO\.obj\.wf\"\) changed after it "
                             "was written"):
        trevan_files.open([str(good), str(tmp_path / "damaged.root")])
    # Unchecked, it is damage, not an older layout; the members it does not hold still read.
    damaged = trevan_files.open(tmp_path / "damaged.root", verify_checksums=False)
    with pytest.raises(trevan_files.DamagedFileError, match="damaged") as caught:
        damaged.product("waveform")
    assert "older layout" not in str(caught.value)
    assert len(damaged.product("cluster")) == len(trevan_files.open(good).events())
    with pytest.raises(trevan_files.DamagedFileError, match="damaged"):
        list(trevan_files.open([str(good), str(tmp_path / "damaged.root")],
                               verify_checksums=False).iterate("waveform"))
    with pytest.raises(trevan_files.EventFileError, match="no product nosuch::.*holds .*cluster::RECO"):
        trevan_files.open(good).product("nosuch")
    with pytest.raises(trevan_files.EventFileError, match="no event file matches"):
        trevan_files.open(str(tmp_path / "none_*.root"))


def test_installing_the_reader_writes_nothing_into_the_checkout(tmp_path):
    def tree():
        return sorted(str(p.relative_to(SOURCE / "python")) for p in (SOURCE / "python").rglob("*")
                      if "__pycache__" not in p.parts and ".pytest_cache" not in p.parts)
    before = tree()
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-deps",
                    "--no-build-isolation", "-w", str(tmp_path), str(SOURCE / "python")],
                   check=True, capture_output=True, timeout=300)
    assert tree() == before
    wheel = list(tmp_path.glob("trevan_files-*.whl"))
    assert len(wheel) == 1
    assert not any(p.endswith(".egg-info") for p in before)


def test_implicit_multithreading_writes_the_same_records(demo, tmp_path):
    outputs = {}
    for threads in (0, 3):
        job = tmp_path / f"mt{threads}.fcl"
        job.write_text('#include "reconstruction.fcl"\n'
                       f"outputs.recoOutput.implicitMT: {threads}\n")
        out = tmp_path / f"mt{threads}.root"
        run([str(ART), "-c", str(job), "-s", str(demo / "livetime_raw.root"), "-n", "30", "-o",
             str(out)], demo)
        f = trevan_files.open(out)
        outputs[threads] = {label: ak.to_list(f.product(label))
                            for label in ("summed", "cluster", "runinfo")}
    assert outputs[3] == outputs[0] and outputs[0]["cluster"]
