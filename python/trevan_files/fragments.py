"""Decoders of the raw fragments of the three board types.

A fragment as stored holds its metadata words first, then the payload, all in the 64-bit words
of ``vals_``; ``metadata_words_`` says how many of them are metadata.  Payload and metadata are
little-endian.  Each decoder takes the fragments of one board type (an awkward array of
records with the stored members, one list of fragments per event) and returns an awkward
array with the same nesting and the board's fields decoded.
"""

import awkward as ak
import numpy as np

# Trigger classes the trigger firmware assigns (word 1 bits 12-15 of the V1495 record).
TRIGGER_CLASSES = {
    1: "tpc_high",
    2: "laser",
    3: "external",
    4: "pulser",
    5: "random",
    6: "tpc_low",
    7: "tpc",
    8: "veto_ls",
    9: "veto_cw",
}

# V1190 word types (bits 27-31).
V1190_MEASUREMENT = 0
V1190_GLOBAL_HEADER = 8
V1190_TDC_TRAILER = 3
V1190_TRAILER = 16


def _per_event(rows, counts, jagged=()):
    """An awkward array of records, one list per event.

    rows: one dict per fragment (all events after one another); counts: fragments per event;
    jagged: names of fields whose values are lists: a numpy array per fragment, or a list of
    numpy arrays per fragment (two levels)."""
    counts = np.asarray(counts, dtype=np.int64)
    if not rows:
        return ak.unflatten(ak.Array(np.zeros(0)), counts)
    columns = {}
    for name in rows[0]:
        values = [r[name] for r in rows]
        if name in jagged:
            columns[name] = _jagged(values)
        elif isinstance(values[0], np.datetime64):
            columns[name] = ak.Array(np.array(values, dtype="datetime64[us]"))
        elif isinstance(values[0], str):
            columns[name] = ak.Array(values)
        else:
            columns[name] = ak.Array(np.asarray(values))
    flat = ak.zip(columns, depth_limit=1)
    return ak.unflatten(flat, counts)


def _jagged(values):
    """Lists built from numpy pieces without a Python object per number."""
    if values and isinstance(values[0], list):
        inner = [a for v in values for a in v]
        return ak.unflatten(_jagged(inner), np.array([len(v) for v in values], dtype=np.int64))
    sizes = np.array([len(v) for v in values], dtype=np.int64)
    flat = np.concatenate([np.asarray(v) for v in values]) if values else np.zeros(0)
    return ak.unflatten(flat, sizes)


def _fragment_rows(fragments, decode):
    """Decodes every fragment; the stored words are taken as numpy slices, not Python lists."""
    counts = ak.to_numpy(ak.fill_none(ak.num(fragments, axis=1), 0)).astype(np.int64)
    flat = ak.flatten(fragments[ak.fill_none(ak.num(fragments, axis=1), 0) > 0], axis=1)
    rows = []
    if len(flat) == 0:
        return rows, counts
    sizes = ak.to_numpy(ak.num(flat.vals_, axis=1)).astype(np.int64)
    words = ak.to_numpy(ak.flatten(flat.vals_)).astype("<u8")
    starts = np.concatenate([[0], np.cumsum(sizes)])
    header = {name: ak.to_numpy(flat[name]).astype(np.int64)
              for name in ("sequence_id_", "fragment_id_", "type_", "timestamp_", "metadata_words_")}
    for i in range(len(flat)):
        vals = words[starts[i]:starts[i + 1]]
        nmeta = int(header["metadata_words_"][i])
        row = {
            "sequence_id": int(header["sequence_id_"][i]),
            "fragment_id": int(header["fragment_id_"][i]),
            "type": int(header["type_"][i]),
            "timestamp": int(header["timestamp_"][i]),
        }
        row.update(decode(vals[:nmeta].tobytes(), vals[nmeta:].tobytes()))
        rows.append(row)
    return rows, counts


def _v172x(meta, payload):
    words = np.frombuffer(payload[: len(payload) // 4 * 4], dtype="<u4")
    row = {}
    if len(words) < 4:
        raise ValueError("V172x fragment shorter than its 4-word header")
    event_size = int(words[0] & 0x0FFFFFFF)
    mask = int(words[1] & 0xFF)
    present = [ch for ch in range(8) if mask >> ch & 1]
    board = int(words[1] >> 27)
    row["event_size"] = event_size
    row["channel_mask"] = mask
    row["pattern"] = int(words[1] >> 8 & 0xFFFF)
    row["board_id"] = board
    row["event_counter"] = int(words[2] & 0xFFFFFF)
    row["trigger_time_tag"] = int(words[3])
    end = min(event_size, len(words))
    samples = np.frombuffer(words[4:end].tobytes(), dtype="<u2") if end > 4 else np.zeros(0, "<u2")
    per_channel = len(samples) // len(present) if present else 0
    row["channel"] = np.array([board * 8 + ch for ch in present], dtype=np.int64)
    row["samples"] = [samples[i * per_channel:(i + 1) * per_channel].astype(np.uint16)
                      for i in range(len(present))]
    if len(meta) >= 32:
        m = meta
        row["serial_number"] = int(np.frombuffer(m[0:4], "<u4")[0])
        row["roc_firmware"] = m[4:10].split(b"\0")[0].decode("latin-1")
        row["amc_firmware"] = m[10:16].split(b"\0")[0].decode("latin-1")
        row["v17xx_model"] = m[16]
        row["sample_bits"] = m[17]
        row["sample_rate_MHz"] = int(np.frombuffer(m[18:20], "<u2")[0])
        row["record_length"] = int(np.frombuffer(m[20:24], "<u4")[0])
        row["post_trigger"] = int(np.frombuffer(m[24:26], "<u2")[0])
    else:
        for name in ("serial_number", "v17xx_model", "sample_bits", "sample_rate_MHz",
                     "record_length", "post_trigger"):
            row[name] = -1
        row["roc_firmware"] = row["amc_firmware"] = ""
    return row


def _v1495(meta, payload):
    w = np.frombuffer(payload[: len(payload) // 4 * 4], dtype="<u4").astype(np.int64)
    if len(w) < 13:
        raise ValueError("V1495 fragment shorter than its 13-word record")
    run = int(w[0] >> 16 & 0xFFFF)
    divisor = 5 if run <= 5799 else 1
    trigger_type = int(w[1] >> 12 & 0xF)
    row = {
        "length": int(w[0] & 0xFF),
        "fw_type": int(w[0] >> 8 & 0xFF),
        "run_number": run,
        "trigger_id": int(w[1] & 0xFFFF),
        "trigger_type": trigger_type,
        "trigger_class": TRIGGER_CLASSES.get(trigger_type, ""),
        "status_register": int(w[1] >> 16 & 0xFFFF),
        "trigger_mask": int(w[2] & 0xFFFF),
        "majority_setup": int(w[2] >> 16 & 0xFFFF),
        "gps_coarse_s": int(w[3] & 0xFFFFFF),
        "board_id": int(w[3] >> 24 & 0xFF),
        "gps_fine_20ns": int(w[4]),
        "gps_pps_20ns": int(w[5]),
        "trigger_pattern": int(w[6]) | (int(w[7]) & 0xFF) << 32,
        "tpc_he_events_prescale": int(w[7] >> 8 & 0xFF),
        "tpc_digital_sum": int(w[7] >> 16 & 0xFFFF),
        "trigger_counter": int(w[8]),
        "total_inhibit_time_us": int(w[10]),
        "incremental_inhibit_time_100ns": int(w[11]) // divisor,
        "live_time_100ns": int(w[12]) // divisor,
    }
    row["gps_time"] = row["gps_coarse_s"] + row["gps_fine_20ns"] * 2e-8
    row["has_metadata"] = len(meta) >= 32
    if len(meta) >= 32:
        sec, usec = np.frombuffer(meta[0:16], "<i8")
        row["trigger_time"] = np.datetime64(int(sec) * 1_000_000 + int(usec), "us")
        row["serial"] = int(np.frombuffer(meta[16:18], "<u2")[0])
        row["firmware_version"] = meta[18]
        row["threshold"] = int(np.frombuffer(meta[19:20], "i1")[0])
        row["inhibit_20ns"] = int(np.frombuffer(meta[20:24], "<u4")[0])
        row["g2_threshold"] = int(np.frombuffer(meta[24:26], "<u2")[0])
        row["g2_gate_20ns"] = meta[26]
        row["g2_prescale"] = meta[27]
        row["g2_threshold_high"] = int(np.frombuffer(meta[28:30], "<u2")[0])
    else:
        row["trigger_time"] = np.datetime64("NaT", "us")
        for name in ("serial", "firmware_version", "threshold", "inhibit_20ns", "g2_threshold",
                     "g2_gate_20ns", "g2_prescale", "g2_threshold_high"):
            row[name] = -1
    return row


def _v1190(meta, payload):
    words = np.frombuffer(payload[: len(payload) // 4 * 4], dtype="<u4")
    types = (words >> 27).astype(np.int64)
    hits = types == V1190_MEASUREMENT
    geo_words = words[(types == V1190_GLOBAL_HEADER)]
    row = {
        "words": words.astype(np.int64),
        "word_type": types,
        "geo": int(geo_words[0] & 0x1F) if len(geo_words) else -1,
        "hit_channel": (words[hits] >> 19 & 0x7F).astype(np.int64),
        "hit_trailing_edge": (words[hits] >> 26 & 1).astype(bool),
        "hit_measurement": (words[hits] & 0x7FFFF).astype(np.int64),
    }
    if len(meta) >= 24:
        row["serial0"], row["serial1"], row["firmware_version"], row["resolution_ps"] = (
            int(v) for v in np.frombuffer(meta[0:8], "<u2"))
        row["gate_ns"] = int(np.frombuffer(meta[8:12], "<u4")[0])
        row["pre_trigger_ns"] = int(np.frombuffer(meta[12:16], "<i4")[0])
    else:
        for name in ("serial0", "serial1", "firmware_version", "resolution_ps", "gate_ns",
                     "pre_trigger_ns"):
            row[name] = -1
    res = row["resolution_ps"]
    row["hit_time_ns"] = (row["hit_measurement"] * (res / 1000.0) if res > 0
                          else np.full(len(row["hit_measurement"]), np.nan))
    return row


def decode_v172x(fragments):
    """Digitizer fragments: header fields, the logical channel and the samples (ADC counts) of
    every present channel, and the board's settings from the metadata."""
    rows, counts = _fragment_rows(fragments, _v172x)
    return _per_event(rows, counts, jagged=("channel", "samples"))


def decode_v1495(fragments):
    """Trigger fragments: every field of the 13-word record (live and inhibit times already
    divided into 100 ns units), the trigger class name, the GPS time in seconds, and the
    metadata with the trigger time as a datetime. The GPS time counts from the run's start
    (the board's GPS counters start with the run), not from an epoch."""
    rows, counts = _fragment_rows(fragments, _v1495)
    return _per_event(rows, counts)


def decode_v1190(fragments):
    """TDC fragments: the raw words with their types, the board's geo address, and the hits
    (channel, trailing edge, measurement, time in ns from the resolution in the metadata)."""
    rows, counts = _fragment_rows(fragments, _v1190)
    return _per_event(rows, counts, jagged=("words", "word_type", "hit_channel",
                                             "hit_trailing_edge", "hit_measurement",
                                             "hit_time_ns"))


_DECODERS = {"V1495": decode_v1495, "V1190": decode_v1190}


def decode_fragments(board_type, fragments):
    """The decoder for a board type: V1495, V1190, and every V17xx digitizer."""
    if board_type in _DECODERS:
        return _DECODERS[board_type](fragments)
    if board_type.startswith("V17"):
        return decode_v172x(fragments)
    raise ValueError(f"no decoder for board type {board_type!r}")
