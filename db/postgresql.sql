-- Conditions database, PostgreSQL. Safe to run again: creates only what is missing.
--
-- Every table has "id" (insertion order), "version" (the writer's name or the origin of the
-- entry) and "run" (the first run the entry applies to). Per-channel values are arrays of 40
-- elements, element = logical channel.

CREATE SCHEMA IF NOT EXISTS vantor;
CREATE SCHEMA IF NOT EXISTS calib;

-- Single-photoelectron calibration, one entry per fitted run (MonitorSer). spe_mean holds the
-- gains the reconstruction takes: the fitted mean of a channel whose fit was accepted, else the
-- channel's gain in the entry before (gain_flag says which and why; fit_spe_mean keeps what the
-- fit gave; fit_method "chi2" or "likelihood").
CREATE TABLE IF NOT EXISTS vantor.ser (
  id            bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  version       text NOT NULL,
  run           bigint NOT NULL,
  events        double precision,
  bin_width     double precision,
  chi2          real[],
  lambda        real[],
  normalization real[],
  baseline      real[],
  spe_mean      real[],
  spe_sigma     real[],
  tau           real[],
  exp_prob      real[],
  fit_method    text,
  fit_spe_mean  real[],
  gain_flag     text[]
);
-- Tables made before the gains' flags were kept get their columns.
ALTER TABLE vantor.ser ADD COLUMN IF NOT EXISTS fit_method text,
  ADD COLUMN IF NOT EXISTS fit_spe_mean real[],
  ADD COLUMN IF NOT EXISTS gain_flag text[];
CREATE INDEX IF NOT EXISTS ser_run ON vantor.ser (run, id);

-- Live-time accounting, one entry per run (MonitorLiveTime).
CREATE TABLE IF NOT EXISTS vantor.livetime (
  id             bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  version        text NOT NULL,
  run            bigint NOT NULL,
  events         bigint,
  start          timestamptz,
  stop           timestamptz,
  runtime_daq    double precision,
  runtime_gps    double precision,
  livetime_v1495 double precision,
  deadtime_v1495 double precision
);
CREATE INDEX IF NOT EXISTS livetime_run ON vantor.livetime (run, id);

-- Data-quality checks, one entry per check and run (the DataQuality service): the state the
-- check was latched at ("OK", "WARNING", "ERROR", "NOT ENOUGH DATA"), the value and limit that
-- set it, the channel for per-channel checks, when it was first seen.
CREATE TABLE IF NOT EXISTS vantor.dataquality (
  id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  version    text NOT NULL,
  run        bigint NOT NULL,
  check_name text NOT NULL,
  test       text,
  state      text NOT NULL,
  value      double precision,
  limits     text,
  channel    integer,
  events     bigint,
  first_seen timestamptz,
  detail     text
);
CREATE INDEX IF NOT EXISTS dataquality_run ON vantor.dataquality (run, id);

-- Photomultiplier positions: "r" is the radial distance in cm, negative for channels that
-- are not photomultipliers of the TPC.
CREATE TABLE IF NOT EXISTS calib.pmt_geometry (
  id      bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  version text NOT NULL,
  run     bigint NOT NULL,
  r       real[]
);
CREATE INDEX IF NOT EXISTS pmt_geometry_run ON calib.pmt_geometry (run, id);
