"""Read trevan event files with uproot and awkward, without the project's C++.

    import trevan_files
    f = trevan_files.open("reco.root")
    f.events()                      # run, subRun, event, time (datetime64[ns])
    f.product("cluster")            # Clusters: gps_time, gps_elapsed, clusters[...]
    f.product("waveform").wf        # 40 calibrated waveforms per event
    f.fragments("V1720")            # raw digitizer fragments decoded: samples per channel
    f.provenance()                  # process history with configurations, inputs, conditions

    runs = trevan_files.open("runs/*.root")          # many files: a glob or a list
    for chunk in runs.iterate(["cluster"], step_size=1000):
        chunk.cluster.clusters.f90                    # a bounded number of events at a time
    lazy = runs.lazy(["cluster"])                     # dask-awkward, computed by Dask

Every product comes as an awkward array with one entry per event and the record's members as
fields; an event without the product has None.  See the README's "Event files" section for
the layout, the units and the time packing.
"""

from .reader import (DamagedFileError, EventFile, EventFileError, EventFiles, OlderLayoutError,
                     ProductInfo, ProductReading, PSD_TYPES, PSD_WINDOWS_NS, expand, gps_elapsed,
                     nest_clusters, open, psd, unpack_time)  # noqa: A004
from .fragments import decode_v1190, decode_v1495, decode_v172x, decode_fragments

__all__ = [
    "DamagedFileError",
    "EventFile",
    "EventFileError",
    "EventFiles",
    "OlderLayoutError",
    "ProductInfo",
    "ProductReading",
    "PSD_TYPES",
    "PSD_WINDOWS_NS",
    "expand",
    "gps_elapsed",
    "nest_clusters",
    "open",
    "psd",
    "unpack_time",
    "decode_v172x",
    "decode_v1495",
    "decode_v1190",
    "decode_fragments",
]
