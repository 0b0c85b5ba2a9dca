-- Conditions database, embedded SQLite file. Safe to run again: creates only what is missing.
--
-- The same tables as db/postgresql.sql. SQLite has no schemas, so a table is named with its
-- schema ("vantor.ser"). Columns keep PostgreSQL's type names; the back end stores and
-- returns values in PostgreSQL's text forms, arrays as text in array notation.

CREATE TABLE IF NOT EXISTS "vantor.ser" (
  "id"            INTEGER PRIMARY KEY AUTOINCREMENT,
  "version"       text NOT NULL,
  "run"           bigint NOT NULL,
  "events"        double precision,
  "bin_width"     double precision,
  "chi2"          real[],
  "lambda"        real[],
  "normalization" real[],
  "baseline"      real[],
  "spe_mean"      real[],
  "spe_sigma"     real[],
  "tau"           real[],
  "exp_prob"      real[],
  "fit_method"    text,
  "fit_spe_mean"  real[],
  "gain_flag"     text[]
);
CREATE INDEX IF NOT EXISTS "vantor.ser_run" ON "vantor.ser" ("run", "id");

CREATE TABLE IF NOT EXISTS "vantor.livetime" (
  "id"             INTEGER PRIMARY KEY AUTOINCREMENT,
  "version"        text NOT NULL,
  "run"            bigint NOT NULL,
  "events"         bigint,
  "start"          timestamptz,
  "stop"           timestamptz,
  "runtime_daq"    double precision,
  "runtime_gps"    double precision,
  "livetime_v1495" double precision,
  "deadtime_v1495" double precision
);
CREATE INDEX IF NOT EXISTS "vantor.livetime_run" ON "vantor.livetime" ("run", "id");

CREATE TABLE IF NOT EXISTS "calib.pmt_geometry" (
  "id"      INTEGER PRIMARY KEY AUTOINCREMENT,
  "version" text NOT NULL,
  "run"     bigint NOT NULL,
  "r"       real[]
);
CREATE INDEX IF NOT EXISTS "calib.pmt_geometry_run" ON "calib.pmt_geometry" ("run", "id");

CREATE TABLE IF NOT EXISTS "vantor.dataquality" (
  "id"         INTEGER PRIMARY KEY AUTOINCREMENT,
  "version"    text NOT NULL,
  "run"        bigint NOT NULL,
  "check_name" text NOT NULL,
  "test"       text,
  "state"      text NOT NULL,
  "value"      double precision,
  "limits"     text,
  "channel"    integer,
  "events"     bigint,
  "first_seen" timestamptz,
  "detail"     text
);
CREATE INDEX IF NOT EXISTS "vantor.dataquality_run" ON "vantor.dataquality" ("run", "id");
