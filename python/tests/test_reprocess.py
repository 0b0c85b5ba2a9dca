"""scripts/reprocess: several raw runs, one of them damaged, reconstructed on a local Dask cluster
of worker processes, then again on the local pool, which skips what is complete."""

import os
import subprocess

import pytest

import trevan_files
from jobs import ART, SOURCE, run

RAW_FCL = """#include "livetime.fcl"
source.maxEvents: 40
source.firstRun: {run}
source.seed: {run}
outputs.raw.fileName: "raw/run{run}.root"
"""


def reprocess(args, cwd):
    p = subprocess.run([str(SOURCE / "scripts" / "reprocess"), *args], cwd=cwd,
                       capture_output=True, text=True, timeout=600,
                       env={**os.environ, "ART": str(ART)})
    return p.returncode, p.stdout, p.stderr


def rows(table):
    """{file: (events, written, status, attempts)} from the final table."""
    out = {}
    for line in table.splitlines()[1:]:
        parts = line.split()
        if parts and parts[0].endswith(".root"):
            out[parts[0]] = (int(parts[1]), int(parts[2]), parts[3].rstrip(":"), int(parts[-2]))
    return out


def test_reprocessing_on_a_dask_cluster_with_a_damaged_file_then_resuming(tmp_path):
    distributed = pytest.importorskip("distributed")
    (tmp_path / "raw").mkdir()
    for r in (6201, 6202, 6203):
        (tmp_path / f"raw{r}.fcl").write_text(RAW_FCL.format(run=r))
        run([str(ART), "-c", str(tmp_path / f"raw{r}.fcl")], tmp_path)
    good = (tmp_path / "raw" / "run6202.root").read_bytes()
    (tmp_path / "raw" / "run6204.root").write_bytes(good[: len(good) // 3])

    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        status, out, err = reprocess(["--scheduler", cluster.scheduler_address, "--retries", "1",
                                      "-o", "out", "raw/*.root"], tmp_path)
    assert status == 1, err
    first = rows(out)
    assert set(first) == {f"run{r}.root" for r in (6201, 6202, 6203, 6204)}, out
    for r in (6201, 6202, 6203):
        events, written, state, attempts = first[f"run{r}.root"]
        assert (events, state, attempts) == (40, "done", 1), out
        assert 0 < written < 40
        reco = trevan_files.open(tmp_path / "out" / f"run{r}_reco.root")
        assert len(reco.events()) == written
        assert reco.run_product("livetime").run.tolist() == [r]
    assert first["run6204.root"][2:] == ("failed", 2), out
    assert "truncated" in out
    # No output under the final name for the damaged run; every attempt in its log.
    assert not (tmp_path / "out" / "run6204_reco.root").exists()
    log = (tmp_path / "out" / "logs" / "run6204.log").read_text()
    assert log.count("=== attempt") == 4 and "attempt 2 ended with status 1" in log
    assert "2 failed" not in out and "3 of 4 files done" in out

    # Again on the local pool: the complete outputs are skipped, the damaged file tried again;
    # a run whose output was removed is made again.
    os.remove(tmp_path / "out" / "run6203_reco.root")
    status, out, err = reprocess(["-j", "2", "--retries", "0", "-o", "out", "raw/*.root"],
                                 tmp_path)
    assert status == 1, err
    second = rows(out)
    assert second["run6201.root"][2:] == ("skipped", 0)
    assert second["run6202.root"][2:] == ("skipped", 0)
    assert second["run6203.root"][2:] == ("done", 1)
    assert second["run6204.root"][2:] == ("failed", 1)
    assert second["run6201.root"][:2] == first["run6201.root"][:2]
    assert "1 of them already complete" not in out and "2 of them already complete" in out
