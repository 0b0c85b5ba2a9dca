"""Reprocessing of many raw files: one art job per file, on a local pool of processes or on a
Dask distributed cluster.

    trevan-reprocess [options] RAW_FILE_OR_GLOB...
    python -m trevan_files.reprocess [options] RAW_FILE_OR_GLOB...

Each input X.root becomes OUTDIR/X_reco.root, written by ``art -c CONFIG -s X.root -o ...`` run
in the working folder (where the job's conditions database is, conditions.sqlite by default).
A job's log (every attempt's standard output and error) is OUTDIR/logs/X.log. A file whose
output is complete (its job ended with status 0 and wrote OUTDIR/X_reco.root.done, for the input
as it is now) is skipped, so that a second run picks up where the first stopped; a failed job
leaves no output under the final name and is tried again up to --retries times. The run ends
with a table of files, events, status and time, and exits 0 only if every file is done.

With --scheduler ADDRESS the jobs go to that Dask scheduler's workers (dask-jobqueue's
SLURMCluster or HTCondorCluster give such an address on a batch system); the workers need this
package importable, the art executable and the files at the same paths.
"""

import argparse
import concurrent.futures
import dataclasses
import json
import os
import re
import subprocess
import sys
import time

from .reader import expand

DONE_SUFFIX = ".done"


@dataclasses.dataclass
class Job:
    """One input file's job and, once run, its outcome."""

    input: str
    output: str
    log: str
    status: str = "pending"   # done, skipped, failed
    events: int = 0           # events the job processed
    written: int = 0          # events it wrote
    attempts: int = 0
    seconds: float = 0.0
    error: str = ""


def _input_state(path):
    st = os.stat(path)
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns}


def is_complete(job):
    """Whether the job's output is complete for its input as it is now."""
    try:
        with open(job.output + DONE_SUFFIX) as f:
            done = json.load(f)
        return (os.path.isfile(job.output) and done.get("input") == os.path.abspath(job.input)
                and done.get("input_state") == _input_state(job.input))
    except (OSError, ValueError):
        return False


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def run_job(job, art, config, workdir, retries, timeout_s):
    """Runs one file's art job, again after a failure up to `retries` times; returns the Job
    with its outcome. Runs where it is called: in a thread of the local pool or on a Dask
    worker."""
    if is_complete(job):
        job.status = "skipped"
        with open(job.output + DONE_SUFFIX) as f:
            done = json.load(f)
        job.events, job.written = done.get("events", 0), done.get("written", 0)
        return job
    os.makedirs(os.path.dirname(job.log) or ".", exist_ok=True)
    os.makedirs(os.path.dirname(job.output) or ".", exist_ok=True)
    start = time.monotonic()
    command = [art, "-c", config, "-s", os.path.abspath(job.input), "-o",
               os.path.abspath(job.output)]
    with open(job.log, "a") as log:
        for attempt in range(1, retries + 2):
            job.attempts = attempt
            _remove(job.output + DONE_SUFFIX)
            log.write(f"=== attempt {attempt}: {' '.join(command)} (in {workdir})\n")
            log.flush()
            try:
                p = subprocess.run(command, cwd=workdir, capture_output=True, text=True,
                                   timeout=timeout_s)
                out, err, status = p.stdout, p.stderr, p.returncode
            except subprocess.TimeoutExpired as e:
                out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
                err = (e.stderr.decode() if isinstance(e.stderr, bytes) else (e.stderr or ""))
                err += f"\nreprocess: the job ran longer than {timeout_s} s and was stopped\n"
                status = -1
            log.write(out)
            log.write(err)
            log.write(f"=== attempt {attempt} ended with status {status}\n")
            log.flush()
            if status == 0:
                events = re.search(r"TrigReport Events total = (\d+)", err)
                written = re.search(r'Closed output file ".*?" with (\d+) event', err + out)
                job.events = int(events.group(1)) if events else 0
                job.written = int(written.group(1)) if written else 0
                job.status, job.error = "done", ""
                job.seconds = time.monotonic() - start
                with open(job.output + DONE_SUFFIX + ".tmp", "w") as f:
                    json.dump({"input": os.path.abspath(job.input),
                               "input_state": _input_state(job.input), "events": job.events,
                               "written": job.written, "config": config}, f)
                os.replace(job.output + DONE_SUFFIX + ".tmp", job.output + DONE_SUFFIX)
                return job
            # A job that failed may have closed a partial output: it is not a result (nor its
            # checksum beside it).
            _remove(job.output)
            _remove(job.output + ".sha256")
            lines = [line for line in err.strip().splitlines() if line.strip()]
            job.error = lines[-1] if lines else f"status {status}"
    job.status = "failed"
    job.seconds = time.monotonic() - start
    return job


def plan(inputs, outdir):
    """The Job of every input file (a list of paths or glob patterns), in order."""
    jobs = []
    seen = set()
    for path in expand(inputs):
        # Absolute: the jobs run in other folders, and on a cluster in other processes.
        path = os.path.abspath(path)
        stem = os.path.splitext(os.path.basename(path))[0]
        if stem in seen:
            raise SystemExit(f"reprocess: two inputs named {stem}.root would write the same "
                             "output; give them different names or run them separately")
        seen.add(stem)
        jobs.append(Job(path, os.path.join(outdir, stem + "_reco.root"),
                        os.path.join(outdir, "logs", stem + ".log")))
    return jobs


def table(jobs):
    """The final table: file, events processed and written, status, attempts, time."""
    rows = [("file", "events", "written", "status", "attempts", "time [s]")]
    for j in jobs:
        rows.append((os.path.basename(j.input), str(j.events), str(j.written),
                     j.status if not j.error else f"{j.status}: {j.error}", str(j.attempts),
                     f"{j.seconds:.1f}"))
    widths = [max(len(r[i]) for r in rows) for i in range(6)]
    lines = ["  ".join(r[i].ljust(widths[i]) for i in range(6)).rstrip() for r in rows]
    done = sum(j.status in ("done", "skipped") for j in jobs)
    lines.append(f"{done} of {len(jobs)} files done, "
                 f"{sum(j.status == 'skipped' for j in jobs)} of them already complete, "
                 f"{sum(j.status == 'failed' for j in jobs)} failed; "
                 f"{sum(j.events for j in jobs)} events")
    return "\n".join(lines)


def _default_art():
    here = os.path.dirname(os.path.abspath(__file__))
    candidate = os.path.join(here, "..", "..", "build", "bin", "art")
    return os.path.normpath(candidate) if os.path.exists(candidate) else "art"


def main(argv=None):
    """The command line; returns the exit status (0: every file done, 1: one failed)."""
    parser = argparse.ArgumentParser(
        prog="trevan-reprocess", description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("inputs", nargs="+", help="raw event files or glob patterns")
    parser.add_argument("-c", "--config", default="reconstruction.fcl",
                        help="the job's configuration (default reconstruction.fcl, looked up "
                             "as art looks it up)")
    parser.add_argument("-o", "--outdir", default="reprocessed",
                        help="folder of the outputs and of logs/ (default reprocessed)")
    parser.add_argument("--workdir", default=".",
                        help="folder the jobs run in, where their conditions database is "
                             "(default the current folder)")
    parser.add_argument("--art", default=None, help="the art executable")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1,
                        help="jobs at a time on the local pool (default: one per core)")
    parser.add_argument("--scheduler", default=None,
                        help="address of a Dask scheduler (tcp://host:8786) to run the jobs on")
    parser.add_argument("--retries", type=int, default=2,
                        help="further attempts of a failed file (default 2)")
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds after which a job is stopped (default: none)")
    args = parser.parse_args(argv)
    if args.retries < 0 or args.jobs < 1:
        parser.error("--retries must be 0 or more and --jobs 1 or more")

    art = os.path.abspath(args.art) if args.art else _default_art()
    config = args.config
    if os.path.exists(config):
        config = os.path.abspath(config)
    workdir = os.path.abspath(args.workdir)
    outdir = os.path.abspath(args.outdir)
    jobs = plan(args.inputs, outdir)
    if not jobs:
        print(f"reprocess: no file matches {' '.join(args.inputs)}", file=sys.stderr)
        return 1
    missing = [j.input for j in jobs if not os.path.isfile(j.input)]
    if missing:
        print(f"reprocess: no such file: {', '.join(missing)}", file=sys.stderr)
        return 1
    work = (art, config, workdir, args.retries, args.timeout)
    print(f"reprocess: {len(jobs)} files with {config}, outputs in {outdir}, on "
          f"{args.scheduler or f'a local pool of {args.jobs}'}", file=sys.stderr, flush=True)

    results = {}
    if args.scheduler:
        from dask.distributed import Client, as_completed

        with Client(args.scheduler) as client:
            futures = {client.submit(run_job, j, *work, pure=False, key=f"reprocess-{i}"): i
                       for i, j in enumerate(jobs)}
            for future in as_completed(futures):
                i = futures[future]
                try:
                    results[i] = future.result()
                except Exception as e:  # noqa: BLE001 - a lost worker fails the file, not the run
                    jobs[i].status, jobs[i].error = "failed", f"{type(e).__name__}: {e}"
                    results[i] = jobs[i]
                print(f"reprocess: {os.path.basename(jobs[i].input)} {results[i].status}",
                      file=sys.stderr, flush=True)
    else:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = {pool.submit(run_job, j, *work): i for i, j in enumerate(jobs)}
            for future in concurrent.futures.as_completed(futures):
                i = futures[future]
                results[i] = future.result()
                print(f"reprocess: {os.path.basename(jobs[i].input)} {results[i].status}",
                      file=sys.stderr, flush=True)
    jobs = [results[i] for i in range(len(jobs))]
    print(table(jobs))
    return 0 if all(j.status in ("done", "skipped") for j in jobs) else 1


if __name__ == "__main__":
    sys.exit(main())
