"""What the Python tests share: where the build and the checkout are, and running art jobs.

Needs the build folder in TREVAN_BUILD (CTest sets it) and the checkout in TREVAN_SOURCE.
"""

import os
import pathlib
import subprocess

BUILD = pathlib.Path(os.environ.get("TREVAN_BUILD", "build")).resolve()
SOURCE = pathlib.Path(os.environ.get("TREVAN_SOURCE", pathlib.Path(__file__).parents[2])).resolve()
ART = BUILD / "bin" / "art"


def run(args, cwd, env=None):
    """Runs a command in a folder; fails the test with its output when it fails."""
    job = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=600, env=env)
    assert job.returncode == 0, f"{args} failed:\n{job.stdout}\n{job.stderr}"
    return job.stdout


def art(fcl_text, cwd, name):
    """Runs art on a configuration written to cwd/name."""
    path = cwd / name
    path.write_text(fcl_text)
    return run([str(ART), "-c", str(path)], cwd)
