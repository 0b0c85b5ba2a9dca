import pytest

from jobs import ART, SOURCE, run


@pytest.fixture(scope="session")
def demo(tmp_path_factory):
    """The demo's two steps in a fresh folder: livetime (raw file), then reconstruction."""
    cwd = tmp_path_factory.mktemp("demo")
    run([str(ART), "-c", str(SOURCE / "fcl" / "livetime.fcl")], cwd)
    run([str(ART), "-c", str(SOURCE / "fcl" / "reconstruction.fcl")], cwd)
    return cwd
