-- Seed rows, for both back ends; each is added only to a table that has no entry yet.
-- Tables are written as they are named in SQLite; the PostgreSQL set-up rewrites the names.

-- Photomultiplier layout: two arrays (channels 0-18 top, 19-37 bottom) of 19 tubes each, a
-- central one and rings at 8 cm and at 13.9/16 cm; channels 38 and 39 carry no TPC tube.
INSERT INTO "calib.pmt_geometry" ("version", "run", "r")
  SELECT 'seed', 0, '{0,8,8,8,8,8,8,16,13.9,16,13.9,16,13.9,16,13.9,16,13.9,16,13.9,0,8,8,8,8,8,8,16,13.9,16,13.9,16,13.9,16,13.9,16,13.9,16,13.9,-1,-1}'
  WHERE NOT EXISTS (SELECT 1 FROM "calib.pmt_geometry");

-- Nominal single-photoelectron means (ADC counts x samples), so that the first run has gains
-- before any calibration was fitted.
INSERT INTO "vantor.ser" ("version", "run", "spe_mean")
  SELECT 'seed', 0, '{80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80}'
  WHERE NOT EXISTS (SELECT 1 FROM "vantor.ser");
