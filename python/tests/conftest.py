import pytest

from jobs import ART, SOURCE, run


@pytest.fixture(scope="session")
def demo(tmp_path_factory):
    """The demo's two steps in a fresh folder: livetime (raw file), then reconstruction, its
    output with the 40 channel waveforms as well (reco.root), so that every record is read."""
    cwd = tmp_path_factory.mktemp("demo")
    run([str(ART), "-c", str(SOURCE / "fcl" / "livetime.fcl")], cwd)
    (cwd / "reco_channels.fcl").write_text(
        '#include "reconstruction.fcl"\n'
        "outputs.recoOutput.outputCommands: @local::reco_output_with_channels\n")
    run([str(ART), "-c", str(cwd / "reco_channels.fcl")], cwd)
    return cwd
