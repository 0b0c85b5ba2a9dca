"""The demo's event files read with uproot alone (through trevan_files) against what our C++
reads from them (the ProductDump test analyzer), member by member and event by event; the
records' members drawn with ROOT's TTree::Draw; and the provenance of the two-step job.

Needs the build folder in TREVAN_BUILD (CTest sets it) and the checkout in TREVAN_SOURCE.
"""

import json
import pathlib
import subprocess
import sys

import awkward as ak
import numpy as np
import pytest

import trevan_files
from jobs import ART, BUILD, art, run

DUMP_FCL = """
process_name: CHECK
source: {{ module_type: RootInput fileNames: [ "{input}" ] }}
physics: {{ analyzers: {{ dump: {{ module_type: ProductDump fileName: "{output}" }} }} e: [ dump ] }}
"""

PROVENANCE_FCL = """
process_name: SHOW
source: {{ module_type: RootInput fileNames: [ "{input}" ] }}
outputs: {{ show: {{ module_type: FileDumperOutput wantProvenance: true onlyIfPresent: true }} }}
physics: {{ e: [ show ] }}
"""


def cpp_dump_events(demo, name):
    """What our C++ reads from the file, one event at a time (a run of raw events does not fit
    in memory as Python lists at once)."""
    out = demo / (name + ".jsonl")
    if not out.exists():
        art(DUMP_FCL.format(input=demo / name, output=out), demo, name + ".dump.fcl")
    with out.open() as lines:
        for line in lines:
            yield json.loads(line)


def assert_same(ours, theirs, where):
    """Exact equality; floats compared at the precision the record stores them."""
    if isinstance(theirs, dict):
        assert set(theirs) <= set(ours), f"{where}: missing {set(theirs) - set(ours)}"
        for key, value in theirs.items():
            assert_same(ours[key], value, f"{where}.{key}")
    elif isinstance(theirs, list) and theirs and not isinstance(theirs[0], (dict, list)):
        # A list of numbers: compared whole, as float32 when our values are float32 values.
        a, b = np.asarray(ours), np.asarray(theirs)
        assert a.shape == b.shape, f"{where}: {a.shape} entries, C++ {b.shape}"
        if a.dtype.kind == "f" and np.array_equal(a.astype(np.float32), a):
            a, b = a.astype(np.float32), b.astype(np.float32)
        assert np.array_equal(a, b), f"{where}: first difference at {np.argmax(a != b)}"
    elif isinstance(theirs, list):
        assert len(ours) == len(theirs), f"{where}: {len(ours)} entries, C++ {len(theirs)}"
        for i, (a, b) in enumerate(zip(ours, theirs)):
            assert_same(a, b, f"{where}[{i}]")
    elif isinstance(theirs, float) or isinstance(ours, float):
        # A float member (it reads back as a float32 exactly) is compared as float32, the
        # text of a float being the shortest that reads back as the same float; a double
        # member exactly.
        if float(np.float32(ours)) == ours:
            assert np.float32(ours) == np.float32(theirs), f"{where}: {ours!r} != {theirs!r}"
        else:
            assert ours == theirs, f"{where}: {ours!r} != {theirs!r}"
    else:
        assert ours == theirs, f"{where}: {ours!r} != {theirs!r}"


def stored_fragment(record):
    return {
        "sequence_id": record["sequence_id_"],
        "fragment_id": record["fragment_id_"],
        "type": record["type_"],
        "timestamp": record["timestamp_"],
        "metadata_words": record["metadata_words_"],
        "vals": record["vals_"],
    }


def test_raw_file_every_fragment_member_equals_what_cpp_reads(demo):
    f = trevan_files.open(demo / "livetime_raw.root")
    products = {(p.label, p.instance, p.process) for p in f.products()}
    # The simulator's fragments (its process is DAQ) and the path decisions; its truth is dropped.
    assert products == {("daq", b, "DAQ") for b in ("V1720", "V1495", "V1190")} | {
        ("TriggerResults", "", "LIVETIME")}
    events = f.events().to_list()
    # The arrays stay as uproot reads them; each event becomes Python lists on its turn.
    raw = {b: f.fragments(b, decode=False) for b in ("V1720", "V1495", "V1190")}
    decoded = {b: f.fragments(b) for b in ("V1720", "V1495", "V1190")}
    triggers = ak.to_list(f.trigger_results())
    compared = 0
    for i, c in enumerate(cpp_dump_events(demo, "livetime_raw.root")):
        assert i < len(events), f"C++ reads more events than the {len(events)} we read"
        assert (events[i]["run"], events[i]["event"]) == (c["run"], c["event"])
        compared += 1
        where = f"event {c['event']}"
        event_decoded = {b: ak.to_list(decoded[b][i]) or [] for b in decoded}
        for board in ("V1720", "V1495", "V1190"):
            ours = ak.to_list(raw[board][i]) or []
            assert_same([stored_fragment(r) for r in ours], [
                {k: frag[k] for k in ("sequence_id", "fragment_id", "type", "timestamp",
                                      "metadata_words", "vals")} for frag in c.get(board, [])],
                f"{where} {board} stored")
        # The decoders agree with the overlays.
        for ours, theirs in zip(event_decoded["V1720"], c.get("V1720", [])):
            assert_same({k: ours[k] for k in ("board_id", "channel", "samples")},
                        {k: theirs[k] for k in ("board_id", "channel", "samples")},
                        f"{where} V1720 decoded")
        for ours, theirs in zip(event_decoded["V1495"], c.get("V1495", [])):
            keys = ["trigger_type", "trigger_counter", "gps_coarse_s", "gps_fine_20ns",
                    "tpc_digital_sum", "live_time_100ns", "incremental_inhibit_time_100ns"]
            assert_same({k: ours[k] for k in keys}, {k: theirs[k] for k in keys},
                        f"{where} V1495 decoded")
            if "trigger_time_us" in theirs:
                us = np.datetime64(ours["trigger_time"], "us").astype(np.int64)
                assert us == theirs["trigger_time_us"], where
        for ours, theirs in zip(event_decoded["V1190"], c.get("V1190", [])):
            keys = ["hit_channel", "hit_measurement"]
            assert_same({k: ours[k] for k in keys}, {k: theirs[k] for k in keys},
                        f"{where} V1190 decoded")
            assert [int(x) for x in ours["hit_trailing_edge"]] == theirs["hit_trailing_edge"]
        assert_same(triggers[i], c["TriggerResults"]["LIVETIME"], f"{where} TriggerResults")
    assert compared == len(events) == 200


def test_reco_file_every_record_member_equals_what_cpp_reads(demo):
    f = trevan_files.open(demo / "reco.root")
    products = {(p.label, p.instance, p.process) for p in f.products()}
    # The raw fragments stay in the raw file.
    assert products == {("waveform", "", "RECO"), ("summed", "", "RECO"), ("cluster", "", "RECO"),
                        ("runinfo", "", "RECO"),
                        ("TriggerResults", "", "LIVETIME"), ("TriggerResults", "", "RECO")}
    records = {label: f.product(label) for label in ("waveform", "cluster", "runinfo")}
    triggers = {p: ak.to_list(f.trigger_results(p)) for p in ("LIVETIME", "RECO")}
    events = [e["event"] for e in f.events().to_list()]
    assert 0 < len(events) < 200
    compared = 0
    for i, c in enumerate(cpp_dump_events(demo, "reco.root")):
        assert i < len(events) and events[i] == c["event"], f"C++ reads event {c['event']}"
        compared += 1
        where = f"event {c['event']}"
        for label in ("waveform", "cluster", "runinfo"):
            record = ak.to_list(records[label][i])
            if label not in c:
                assert record is None, f"{where}: {label} should be absent"
                continue
            ours = dict(record)
            ours.pop("gps_elapsed", None)
            assert set(ours) == set(c[label]), f"{where} {label}: members differ"
            assert_same(ours, c[label], f"{where} {label}")
        for process in ("LIVETIME", "RECO"):
            assert_same(triggers[process][i], c["TriggerResults"][process],
                        f"{where} TriggerResults {process}")
        # Written with SelectEvents: [reco], every event passed it.
        assert triggers["RECO"][i]["state"][triggers["RECO"][i]["paths"].index("reco")] == 1
    assert compared == len(events)


def test_times_come_as_datetimes(demo):
    f = trevan_files.open(demo / "reco.root")
    events = f.events()
    assert str(ak.type(events.time)).endswith("datetime64[ns]")
    first = events.time[0]
    assert np.datetime64("2020-01-01") < first < np.datetime64("2040-01-01")
    clusters = f.product("cluster")
    # GPS times count from the run's start: the elapsed time agrees with the seconds, and every
    # trigger lies within the run as the framework saw it.
    gps = ak.to_numpy(ak.drop_none(clusters.gps_time))
    elapsed = ak.to_numpy(ak.drop_none(clusters.gps_elapsed))
    assert elapsed.dtype == np.dtype("timedelta64[ns]")
    assert np.all(np.abs(elapsed.astype(np.int64) - np.round(gps * 1e9)) <= 1)
    runs = f.runs()
    assert runs.run.to_list() == [6001]
    assert runs.beginTime[0] <= first <= runs.endTime[0]
    assert np.all(elapsed <= (runs.endTime[0] - runs.beginTime[0]) + np.timedelta64(1, "s"))


def test_ttree_draw_gives_the_waveform_members(demo):
    ROOT = pytest.importorskip("ROOT")
    ROOT.gErrorIgnoreLevel = ROOT.kError
    # What our C++ reads: the first event's waveform whole, and of every event the members
    # drawn across events.
    first = None
    per_event = {"sample_ns": [], "pre_samples": [], "post_samples": [], "wf[3][7]": []}
    pmt7_charges, peak_heights = [], []
    for c in cpp_dump_events(demo, "reco.root"):
        waveform = c["waveform"]
        first = first or waveform
        for member in ("sample_ns", "pre_samples", "post_samples"):
            per_event[member].append(waveform[member])
        per_event["wf[3][7]"].append(waveform["wf"][3][7])
        clusters = c.get("cluster", {}).get("clusters", [])
        pmt7_charges += [k["pmts"][7]["charge"] for k in clusters]
        peak_heights += [p["height"] for k in clusters for p in k["peaks"]]
    events = len(per_event["sample_ns"])

    file = ROOT.TFile.Open(str(demo / "reco.root"))
    tree = file.Get("Events")
    branch = "zorvOnlineWaveforms_waveform__RECO.obj."

    def draw(expression, entries=1):
        n = tree.Draw(branch + expression, "", "goff", entries)
        assert n >= 0, expression
        return [tree.GetV1()[i] for i in range(n)]

    assert draw("sum") == pytest.approx(first["sum"], abs=0, rel=1e-7)
    assert draw("times_ns") == pytest.approx(first["times_ns"], abs=0, rel=1e-7)
    for k in (0, 7, len(first["sum"]) - 1):
        assert draw(f"sum[{k}]") == pytest.approx([first["sum"][k]], rel=1e-7)
    for member in ("sample_ns", "pre_samples", "post_samples"):
        assert draw(member, events) == per_event[member], member
    # wf[channel][sample], as the record indexes it.
    for ch in (0, 3, 17, 39):
        assert draw(f"wf[{ch}]") == pytest.approx(first["wf"][ch], abs=0, rel=1e-7), ch
    assert draw("wf[3][7]", events) == pytest.approx(per_event["wf[3][7]"], abs=0, rel=1e-7)
    assert draw("wf") == pytest.approx(sum(first["wf"], []), abs=0, rel=1e-7)

    # The clusters' PMT entries by channel, and their peaks.
    branch = "zorvOnlineClusters_cluster__RECO.obj."
    n = tree.Draw(branch + "pmts.charge", branch + "pmts.channel==7", "goff")
    assert n >= 0
    assert [tree.GetV1()[i] for i in range(n)] == pytest.approx(pmt7_charges, abs=0, rel=1e-7)
    n = tree.Draw(branch + "peaks.height", "", "goff")
    assert [tree.GetV1()[i] for i in range(n)] == pytest.approx(peak_heights, abs=0, rel=1e-7)
    file.Close()


RDATAFRAME_CHECK = """
import json, sys, ROOT
ROOT.gErrorIgnoreLevel = ROOT.kError
df = ROOT.RDataFrame("Events", sys.argv[1])
columns = sys.argv[2:]
taken = [df.Take[df.GetColumnType(column)](column) for column in columns]
values = [t.GetValue() for t in taken]
for i in range(len(values[0])):
    print(json.dumps({column: [list(x) if hasattr(x, "__len__") else x for x in v[i]]
                      for column, v in zip(columns, values)}))
"""


def rdataframe_events(path, columns, tmp_path):
    """The columns as RDataFrame reads them, one event at a time, in a process of its own
    (which a crash would fail)."""
    errors = tmp_path / (path.name + ".rdataframe.err")
    with errors.open("w") as err, subprocess.Popen(
            [sys.executable, "-c", RDATAFRAME_CHECK, str(path), *columns],
            stdout=subprocess.PIPE, stderr=err, text=True) as job:
        for line in job.stdout:
            yield json.loads(line)
        assert job.wait(timeout=600) == 0, errors.read_text()


def test_rdataframe_reads_the_record_and_fragment_members_right(demo, tmp_path):
    """The members of the stored forms read by RDataFrame without our dictionaries."""
    w = "zorvOnlineWaveforms_waveform__RECO.obj."
    c = "zorvOnlineClusters_cluster__RECO.obj."
    columns = [w + "wf", c + "clusters.charge", c + "peaks.height", c + "peaks.cluster",
               c + "pmts.charge", c + "pmts.channel"]
    compared = 0
    for event, got in zip(cpp_dump_events(demo, "reco.root"),
                          rdataframe_events(demo / "reco.root", columns, tmp_path),
                          strict=True):
        compared += 1
        where = f"event {event['event']}"
        clusters = event.get("cluster", {}).get("clusters", [])
        # An event without the product holds an empty placeholder.
        assert_same(got[w + "wf"], event.get("waveform", {}).get("wf", []), where + " wf")
        assert_same(got[c + "clusters.charge"], [k["charge"] for k in clusters], where)
        peaks = [(j, p["height"]) for j, k in enumerate(clusters) for p in k["peaks"]]
        assert got[c + "peaks.cluster"] == [j for j, _ in peaks], where
        assert_same(got[c + "peaks.height"], [h for _, h in peaks], where)
        assert got[c + "pmts.channel"] == list(range(40)) * len(clusters), where
        assert_same(got[c + "pmts.charge"], [p["charge"] for k in clusters
                                             for p in k["pmts"]], where)
    assert compared > 0

    # The raw fragments' words, one vector per fragment, and their header fields.
    columns = [f"artdaqFragments_daq_{board}_DAQ.obj.{member}" for board in ("V1720", "V1495")
               for member in ("vals_", "fragments.fragment_id_", "fragments.metadata_words_")]
    compared = 0
    for event, got in zip(cpp_dump_events(demo, "livetime_raw.root"),
                          rdataframe_events(demo / "livetime_raw.root", columns, tmp_path),
                          strict=True):
        compared += 1
        for board in ("V1720", "V1495"):
            prefix = f"artdaqFragments_daq_{board}_DAQ.obj."
            where = f"event {event['event']} {board}"
            fragments = event.get(board, [])
            assert got[prefix + "vals_"] == [f["vals"] for f in fragments], where
            assert got[prefix + "fragments.fragment_id_"] == [
                f["fragment_id"] for f in fragments], where
            assert got[prefix + "fragments.metadata_words_"] == [
                f["metadata_words"] for f in fragments], where
    assert compared == 200


def test_two_step_job_provenance_names_its_processes_configurations_inputs_and_parents(demo):
    f = trevan_files.open(demo / "reco.root")
    prov = f.provenance()
    history = prov["process_history"]
    # The simulated data acquisition, the job that simulated and accounted it, the pass.
    assert [p["processName"] for p in history] == ["DAQ", "LIVETIME", "RECO"]
    assert [[p["processName"] for p in h] for h in f.history()] == [["DAQ", "LIVETIME", "RECO"]]
    assert 'module_type: "MonitorLiveTime"' in history[1]["configuration"]
    assert 'fileName: "livetime_raw.root"' in history[1]["configuration"]
    assert 'module_type: "OnlineWaveform"' in history[2]["configuration"]
    assert "maxEvents: 200" in history[0]["configuration"]  # the simulator's own table
    assert all(p["releaseVersion"] and p["releaseVersion"] != "unknown" for p in history)
    assert all(len(p["parameterSetID"]) == 40 and p["host"] and p["user"] and p["rootVersion"]
               and p["startTime"].endswith("Z") for p in history)
    assert [p["conditionsBackend"] for p in history] == ["", "sqlite", "sqlite"]
    assert history[2]["conditionsDatabase"] == f"SQLite file {demo.resolve() / 'conditions.sqlite'}"
    raw = demo / "livetime_raw.root"
    [inputs] = prov["input_files"]
    assert inputs["processName"] == "RECO" and inputs["fileName"] == "livetime_raw.root"
    assert inputs["processID"] == history[2]["processID"]
    assert inputs["fullPath"] == str(raw.resolve()) and inputs["size"] == raw.stat().st_size
    assert inputs["checksum"] == "sha256:" + (demo / "livetime_raw.root.sha256").read_text().split()[0]
    import uproot
    with uproot.open(raw) as r:
        assert inputs["guid"] == str(r.file.uuid)
    tables = {(c["processName"], c["table"], c["run"]) for c in prov["conditions"]}
    assert ("RECO", "vantor.livetime", 6001) in tables
    assert any(t == "vantor.ser" for _, t, _ in tables)

    # Parentage: the clusters come from the waveforms and the trigger fragments, the
    # waveforms from the digitizer fragments, which the simulator made from nothing.
    cluster = f.product_provenance("cluster")
    assert cluster["process"]["processName"] == "RECO"
    assert cluster["module"]["moduleType"] == "OnlineCluster"
    parents = {p["product"]: p for p in cluster["parents"]}
    assert set(parents) == {"zorvOnlineWaveforms_waveform__RECO.", "artdaqFragments_daq_V1495_DAQ."}
    [fragments] = parents["zorvOnlineWaveforms_waveform__RECO."]["parents"]
    assert fragments["product"] == "artdaqFragments_daq_V1720_DAQ."
    assert fragments["module"]["moduleType"] == "DAQSimulator" and fragments["parents"] == []
    assert fragments["process"]["processName"] == "DAQ"
    with pytest.raises(trevan_files.EventFileError, match="records no product nothing::"):
        f.product_provenance("nothing")

    # The raw file knows its own two processes.
    raw_file = trevan_files.open(raw)
    assert [p["processName"] for p in raw_file.provenance()["process_history"]] == ["DAQ", "LIVETIME"]
    assert raw_file.provenance()["input_files"] == []

    # The command and the dumper print the same history; --json says the same as the reader.
    text = run([str(BUILD / "bin" / "art-provenance"), "reco.root"], demo)
    assert "1. DAQ" in text and "2. LIVETIME" in text and "3. RECO" in text
    assert 'module_type: "OnlineCluster"' in text
    assert "RECO read livetime_raw.root" in text
    assert "RECO read vantor.livetime id" in text
    [listed] = json.loads(run([str(BUILD / "bin" / "art-provenance"), "--json", "reco.root"], demo))
    assert listed["file"] == "reco.root"
    assert listed["provenance"]["processes"] == [
        {k: p[k] for k in listed["provenance"]["processes"][0]} for p in history]
    assert listed["provenance"]["inputFiles"] == prov["input_files"]
    assert listed["provenance"]["products"] == prov["products"]
    # The products' sizes, largest first, and the list of events, as art's dumpers give them.
    text = run([str(BUILD / "bin" / "art-provenance"), "--no-config", "--sizes", "--events",
                "reco.root"], demo)
    sizes = text[text.index("Product sizes in Events"):text.index("Product sizes in Runs")]
    listed = [line.split() for line in sizes.splitlines()[1:]]
    assert {row[0] for row in listed} == {p.branch for p in f.products()}
    on_disk = [int(row[1]) for row in listed]
    assert on_disk == sorted(on_disk, reverse=True) and listed[0][0].startswith("zorvOnlineWaveforms")
    assert "zorvOnlineLiveTime_livetime__RECO." in text[text.index("Product sizes in Runs"):]
    events = [tuple(int(x) for x in line.split()) for line in
              text[text.index("Events (run subRun event):"):].splitlines()[1:]]
    assert events == [(e["run"], e["subRun"], e["event"]) for e in f.events().to_list()]
    dumped = art(PROVENANCE_FCL.format(input=demo / "reco.root"), demo, "show.fcl")
    assert "PROVENANCE" in dumped and "1. DAQ" in dumped and "3. RECO" in dumped
    assert "4. SHOW" in dumped


def test_files_merged_by_hadd_keep_one_history_per_input(demo, tmp_path):
    """Two passes over the raw file merged by ROOT's hadd: the reader gives one history for
    each, the processes they share once, and each pass's products with their own process."""
    import importlib.util
    hadd = pathlib.Path(importlib.util.find_spec("ROOT").origin).parent / "bin" / "hadd"
    second = tmp_path / "reco2.root"
    run([str(ART), "-c", "reco_channels.fcl", "-o", str(second)], demo)
    merged = tmp_path / "merged.root"
    run([str(hadd), "-f", str(merged), str(demo / "reco.root"), str(second)], tmp_path)
    f = trevan_files.open(merged)
    histories = f.history()
    assert [[p["processName"] for p in h] for h in histories] == [
        ["DAQ", "LIVETIME", "RECO"], ["DAQ", "LIVETIME", "RECO"]]
    assert histories[0][:2] == histories[1][:2]
    assert histories[0][2]["processID"] != histories[1][2]["processID"]
    assert [p["processName"] for p in f.provenance()["process_history"]] == [
        "DAQ", "LIVETIME", "RECO", "RECO"]
    records = [(p["product"], p["processID"]) for p in f.provenance()["products"]]
    assert len(records) == len(set(records))
    assert len(f.provenance()["input_files"]) == 2
    # The latest pass's, as find() picks a product.
    assert f.product_provenance("cluster")["process"] == histories[1][2]


COPY_FCL = """
process_name: COPY
source: {{ module_type: RootInput fileNames: [ "{input}" ] }}
outputs: {{ copy: {{ module_type: RootOutput fileName: "{output}" }} }}
physics: {{ e: [ copy ] }}
"""


def test_the_exact_live_time_comes_from_the_file_alone(demo):
    """The run product holds the vantor.livetime row's values as the database holds them (the
    events' RunInfo only their whole seconds), and a later pass that reads the file with
    RootInput carries it into its own output unchanged."""
    import sqlite3
    with sqlite3.connect(demo / "conditions.sqlite") as db:
        db.row_factory = sqlite3.Row
        row = dict(db.execute('select * from "vantor.livetime" where run = 6001 '
                              'order by rowid desc limit 1').fetchone())
    art(COPY_FCL.format(input=demo / "reco.root", output=demo / "reco_copy.root"), demo,
        "copy.fcl")
    for name in ("reco.root", "reco_copy.root"):
        f = trevan_files.open(demo / name)
        (live,) = ak.to_list(f.run_product("livetime", process="RECO"))
        assert live["run"] == 6001 == f.runs().run[0]
        assert live["events"] == row["events"]
        for column in ("runtime_daq", "runtime_gps", "livetime_v1495", "deadtime_v1495"):
            assert live[column + "_s"] == row[column], (name, column)
        assert live["start"] and live["stop"] > live["start"]
        # Not whole seconds: what the events' RunInfo cannot give.
        info = ak.to_list(ak.drop_none(f.product("runinfo")))[0]
        assert info["live_time_s"] == int(live["livetime_v1495_s"]) != live["livetime_v1495_s"]
