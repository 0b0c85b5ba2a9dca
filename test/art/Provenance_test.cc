// The job's provenance record: histories kept once per line of processes, the parentage that
// modules' reads and puts leave, parameter-set ids of canonical configurations, and connection
// strings without their credentials.

#include "art/Framework/Core/EDProducer.h"
#include "art/Framework/Principal/Event.h"
#include "canvas/Persistency/Provenance/Credentials.h"
#include "canvas/Persistency/Provenance/ParameterSetID.h"
#include "canvas/Persistency/Provenance/ProcessHistory.h"
#include "fhiclcpp/ParameterSet.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

  art::ProcessConfiguration process(std::string const& name, std::string const& id)
  {
    art::ProcessConfiguration p;
    p.processName = name;
    p.releaseVersion = "v1";
    p.configuration = "process_name: " + name;
    p.processID = id;
    return p;
  }

  std::vector<std::string> names(std::vector<art::ProcessConfiguration> const& list)
  {
    std::vector<std::string> out;
    for (auto const& p : list)
      out.push_back(p.processName + "/" + p.processID);
    return out;
  }

  struct Hits
  {
    std::vector<int> values;
  };

  // Reads the products named in "reads" (label:instance), and puts one Hits.
  class Reader : public art::EDProducer
  {
  public:
    explicit Reader(fhicl::ParameterSet const& ps)
      : EDProducer{ ps }
      , reads_{ ps.get<std::vector<std::string>>("reads", {}) }
    {
      produces<Hits>();
    }
    void produce(art::Event& e) override
    {
      for (auto const& r : reads_) {
        art::Handle<Hits> h;
        e.getByLabel(art::InputTag{ r }, h);
      }
      e.put(std::make_unique<Hits>());
    }

  private:
    std::vector<std::string> reads_;
  };

  std::unique_ptr<Reader> reader(std::string const& label, std::string const& reads)
  {
    auto m = std::make_unique<Reader>(fhicl::ParameterSet::make("reads: " + reads));
    m->setModuleDescription({ label, "Reader", "RECO" });
    return m;
  }

}

TEST(Provenance, EachLineOfProcessesIsKeptOnceAndEndsWithTheRunningOne)
{
  art::JobProvenance record;
  record.setCurrentProcess(process("RECO", "r"));
  // Two inputs of one DAQ run through two different passes, one of them read twice.
  record.addHistory({ process("DAQ", "d"), process("RAW", "a") });
  record.addHistory({ process("DAQ", "d"), process("RAW", "b") });
  record.addHistory({ process("DAQ", "d"), process("RAW", "a") });
  auto const histories = record.histories();
  ASSERT_EQ(histories.size(), 2u);
  EXPECT_EQ(names(histories[0]), (std::vector<std::string>{ "DAQ/d", "RAW/a", "RECO/r" }));
  EXPECT_EQ(names(histories[1]), (std::vector<std::string>{ "DAQ/d", "RAW/b", "RECO/r" }));
  EXPECT_EQ(names(record.history()),
            (std::vector<std::string>{ "DAQ/d", "RAW/a", "RAW/b", "RECO/r" }));

  // Processes of files without ids get one from what the file says, the same each time.
  art::JobProvenance old;
  old.addHistory({ process("DAQ", "") });
  old.addHistory({ process("DAQ", "") });
  ASSERT_EQ(old.history().size(), 1u);
  EXPECT_EQ(old.history()[0].processID, art::derivedProcessID(process("DAQ", "")));
  EXPECT_EQ(old.histories().size(), 1u);

  // A job without input has one history: its own process, after the one it stands for.
  art::JobProvenance simulated;
  auto running = process("LIVETIME", "");
  running.host = "daq01";
  simulated.setCurrentProcess(running);
  auto const daq = simulated.addOwnEarlierProcess("DAQ", "maxEvents: 5", "abc");
  EXPECT_EQ(simulated.addOwnEarlierProcess("DAQ", "maxEvents: 5", "abc"), daq);
  EXPECT_EQ(simulated.addOwnEarlierProcess("LIVETIME", "", ""), simulated.current().processID);
  simulated.setRootVersion("6.40/00");
  auto const h = simulated.histories();
  ASSERT_EQ(h.size(), 1u);
  ASSERT_EQ(h[0].size(), 2u);
  EXPECT_EQ(h[0][0].processName, "DAQ");
  EXPECT_EQ(h[0][0].processID, daq);
  EXPECT_EQ(h[0][0].host, "daq01");
  EXPECT_EQ(h[0][0].rootVersion, "6.40/00");
  EXPECT_EQ(h[0][0].parameterSetID, "abc");
  EXPECT_EQ(h[0][1].processName, "LIVETIME");
  EXPECT_EQ(h[0][1].processID.size(), 32u);
  EXPECT_NE(h[0][1].processID, daq);
  EXPECT_EQ(art::historyID(h[0]), art::historyID(simulated.histories()[0]));
}

TEST(Provenance, EachProductNamesItsModuleAndWhatItReadOnceInFirstReadOrder)
{
  auto& record = art::jobProvenance();
  record.clear();
  record.setCurrentProcess(process("RECO", "r"));
  auto const revision = record.revision();

  art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
  ep.put(std::make_unique<Hits>(), "daq", "V1720", "DAQ");
  ep.put(std::make_unique<Hits>(), "daq", "V1495", "DAQ");
  auto wave = reader("wave", R"([ "daq:V1720", "daq:V1720", "nothing" ])");
  auto cluster = reader("cluster", R"([ "daq:V1495", "wave" ])");
  wave->doEvent(ep);
  cluster->doEvent(ep);
  auto const after_first = record.revision();
  EXPECT_GT(after_first, revision);
  // The same reads again: nothing new. Then one read more.
  for (int event = 2; event <= 3; ++event) {
    art::EventPrincipal next{ art::EventID{ 1, 0, static_cast<unsigned>(event) } };
    next.put(std::make_unique<Hits>(), "daq", "V1720", "DAQ");
    next.put(std::make_unique<Hits>(), "daq", "V1495", "DAQ");
    reader("wave", R"([ "daq:V1720" ])")->doEvent(next);
    if (event == 2) {
      cluster->doEvent(next);
      EXPECT_EQ(record.revision(), after_first);
    } else {
      reader("cluster", R"([ "wave", "daq:V1720" ])")->doEvent(next);
    }
  }
  auto const& products = record.products();
  ASSERT_EQ(products.size(), 2u);
  auto const hits = art::friendlyClassName(art::className(typeid(Hits)));
  EXPECT_EQ(products[0].product, hits + "_wave__RECO.");
  EXPECT_EQ(products[0].moduleLabel, "wave");
  EXPECT_EQ(products[0].processID, "r");
  EXPECT_EQ(products[0].parents, std::vector<std::string>{ hits + "_daq_V1720_DAQ." });
  EXPECT_EQ(products[1].product, hits + "_cluster__RECO.");
  EXPECT_EQ(products[1].parents,
            (std::vector<std::string>{ hits + "_daq_V1495_DAQ.", hits + "_wave__RECO.",
                                       hits + "_daq_V1720_DAQ." }));
  record.clear();
}

TEST(Provenance, TheParameterSetIdIsOfTheCanonicalConfiguration)
{
  struct Case
  {
    char const* a;
    char const* b;
    bool same;
  };
  Case const cases[] = {
    { .a = "x: 1 y: \"text\"", .b = "y: text\n  x: 1 # a comment", .same = true },
    { .a = "t: { b: 2 a: [ 1, 2 ] }", .b = "t: { a: [1,2] b: 2.0 }", .same = true },
    { .a = "x: 1.50", .b = "x: 1.5", .same = true },
    { .a = "x: 1", .b = "x: 2", .same = false },
    { .a = "s: [ 1, 2 ]", .b = "s: [ 2, 1 ]", .same = false },
    { .a = "x: 1", .b = "x: 1 y: @nil", .same = false },
    // Only a password tells these apart, and it is not part of the id.
    { .a = "db: \"postgresql://u:one@h/db\"",
      .b = "db: \"postgresql://u:two@h/db\"",
      .same = true },
  };
  for (auto const& c : cases) {
    auto const a = art::parameterSetID(fhicl::ParameterSet::make(c.a));
    auto const b = art::parameterSetID(fhicl::ParameterSet::make(c.b));
    EXPECT_EQ(a.size(), 40u);
    EXPECT_EQ(a == b, c.same) << c.a << " | " << c.b;
  }
  EXPECT_EQ(art::sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Provenance, ConnectionStringsLoseTheirCredentialsAndNothingElse)
{
  struct Case
  {
    char const* text;
    char const* kept;
  };
  Case const cases[] = {
    { "postgresql://reader:s3cr3t@db.lab:5432/conditions",
      "postgresql://reader@db.lab:5432/conditions" },
    { "postgres://:s3cr3t@db.lab/c", "postgres://@db.lab/c" },
    { "host=db.lab password=s3cr3t dbname=c", "host=db.lab password=(hidden) dbname=c" },
    { "host=db.lab PASSWORD = 's3 cr\\'3t' dbname=c", "host=db.lab password=(hidden) dbname=c" },
    { "postgresql://db.lab/c?user=u&password=s3cr3t&sslmode=require",
      "postgresql://db.lab/c?user=u&password=(hidden)&sslmode=require" },
    { "dbname: \"postgresql://u:s3cr3t@h/c\"\nfile: \"a.sqlite\"",
      "dbname: \"postgresql://u@h/c\"\nfile: \"a.sqlite\"" },
    // What holds no credentials stays as it is.
    { "SQLite file /data/run:5/conditions.sqlite", "SQLite file /data/run:5/conditions.sqlite" },
    { "PostgreSQL database \"c\" on db.lab:5432", "PostgreSQL database \"c\" on db.lab:5432" },
    { "mailto:shift@lab.org user@host:path", "mailto:shift@lab.org user@host:path" },
    { "no_password_here: 1", "no_password_here: 1" },
  };
  for (auto const& c : cases)
    EXPECT_EQ(art::withoutCredentials(c.text), c.kept) << c.text;
}

TEST(Provenance, PrintedAndAsJsonWithEveryRecord)
{
  art::JobProvenance record;
  auto running = process("RECO", "r");
  running.host = "node7";
  running.user = "shifter";
  running.parameterSetID = "feed";
  record.setCurrentProcess(running);
  record.setConditionsDatabase("postgresql", "postgresql://u:s3cr3t@db/c");
  record.addHistory({ process("DAQ", "d") });
  record.addHistory({ process("DAQ", "e") });
  record.addInputFile({ "RECO", "raw.root", "r", "/data/raw.root", 1234, "uuid-1", "sha256:ab" });
  record.noteConditionsRow("vantor.ser", 3, 7);
  record.noteModule("wave", "Reader", "beef");
  record.noteMade({ "Hits", "wave", "", "RECO" }, "wave", { { "Hits", "daq", "V1720", "DAQ" } });
  std::ostringstream text, json;
  art::printProvenance(text, record, true);
  art::printProvenanceJSON(json, record);
  for (auto const* expected :
       { "3. RECO (release v1) this job", "host node7, user shifter", "Histories: 2",
         "1: DAQ (1) -> RECO (3)", "2: DAQ (2) -> RECO (3)",
         "conditions database: postgresql, postgresql://u@db/c",
         "path /data/raw.root, 1234 bytes, GUID uuid-1, checksum sha256:ab",
         "RECO read vantor.ser id 3 (run 7)", "module wave (Reader), parameter set beef",
         "made by RECO module wave (Reader, parameter set beef)", "read Hits_daq_V1720_DAQ." })
    EXPECT_NE(text.str().find(expected), std::string::npos) << expected << "\n" << text.str();
  for (auto const* expected :
       { "\"processIDs\": [\"d\", \"r\"]", "\"size\": 1234",
         "\"parents\": [\"Hits_daq_V1720_DAQ.\"]", "\"configuration\": \"process_name: RECO\"",
         "\"conditionsBackend\": \"postgresql\"" })
    EXPECT_NE(json.str().find(expected), std::string::npos) << expected << "\n" << json.str();
  EXPECT_EQ(text.str().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(json.str().find("s3cr3t"), std::string::npos);
}
