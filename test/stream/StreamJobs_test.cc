// The live stream between real jobs on this machine's loopback: a paced DAQ job publishing
// (StreamOutput) beside its raw file, and monitoring jobs subscribing (StreamInput) that are
// stopped, killed, started late, or outlive their publisher.

#include "test/common/JobRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

using namespace trevan::test;
using namespace std::chrono_literals;

namespace {

  // The jobs of these tests keep their priority (nice: 0): on a machine busy with other tests, a
  // monitoring job at a lower priority may lose the processor long enough to miss its
  // publisher's end, which is not what they test. The lowered priority has a test of its own.
  std::string const keep_priority = " nice: 0";
  std::string default_priority(std::string fcl)
  {
    for (auto at = fcl.find(keep_priority); at != std::string::npos; at = fcl.find(keep_priority))
      fcl.erase(at, keep_priority.size());
    return fcl;
  }

  // A paced DAQ job: the simulator at `rate_Hz`, its raw file, and the stream.
  std::string daq_fcl(int run, int events, std::string const& address, int samples = 600,
                      int rate_Hz = 100, std::string const& stream_extra = "")
  {
    std::ostringstream f;
    f << "process_name: DAQ\n"
      << "source: { module_type: DAQSimulator firstRun: " << run << " maxEvents: " << events
      << " realtime: true trigger_rate_Hz: " << rate_Hz << " seed: " << run
      << " record_length: " << samples << " }\n"
      << "outputs: {\n"
      << "  raw: { module_type: RootOutput fileName: \"raw.root\" }\n"
      << "  stream: { module_type: StreamOutput address: \"" << address
      << "\" queue_messages: 4 outputCommands: [ \"keep *\", \"drop *_sim_*_*\" ]" << keep_priority
      << " " << stream_extra << " }\n"
      << "}\n";
    return f.str();
  }

  // A monitoring job: what it saw (StreamProbe) and every member of every product (ProductDump).
  std::string monitor_fcl(std::string const& address, std::string const& source_extra = "")
  {
    std::ostringstream f;
    f << "process_name: MONITOR\n"
      << "source: { module_type: StreamInput address: \"" << address
      << "\" end_at_end_of_data: true" << keep_priority << " " << source_extra << " }\n"
      << "physics: { analyzers: {\n"
      << "  probe: { module_type: StreamProbe fileName: \"probe.txt\" }\n"
      << "  dump: { module_type: ProductDump fileName: \"dump.jsonl\" }\n"
      << "} }\n";
    return f.str();
  }

  // The test plug-ins are built beside the package's, where the runtime looks by default.
  std::vector<std::string> plugin_env()
  {
    return {};
  }

  // The address a job publishes on, from its line "StreamOutput:  publishing on <address>".
  std::string published_address(RunningJob const& job)
  {
    if (!job.wait_for_stderr("publishing on ")) return {};
    auto const err = slurp(job.dir / "stderr.txt");
    auto const at = err.find("publishing on ") + 14;
    return err.substr(at, err.find_first_of(" \n", at) - at);
  }

  // Waits at most `limit` for the job's end; then interrupts it, and kills it when that fails.
  JobResult finish_within(RunningJob const& job, std::chrono::seconds limit = 30s)
  {
    auto const until = std::chrono::steady_clock::now() + limit;
    int raw = 0;
    pid_t done = 0;
    while ((done = waitpid(job.pid, &raw, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    if (done == 0) {
      ADD_FAILURE() << "job in " << job.dir << " did not end in time; interrupting it";
      kill(job.pid, SIGINT);
      for (int i = 0; i < 250 && (done = waitpid(job.pid, &raw, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(20ms);
      if (done == 0) {
        kill(job.pid, SIGKILL);
        waitpid(job.pid, &raw, 0);
      }
    }
    JobResult r;
    r.dir = job.dir;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = slurp(job.dir / "stdout.txt");
    r.err = slurp(job.dir / "stderr.txt");
    return r;
  }

  // The nice value of each thread of process `pid`, by the thread's name.
  std::multimap<std::string, int> thread_nice(pid_t pid)
  {
    std::multimap<std::string, int> out;
    std::error_code ec;
    auto const tasks = "/proc/" + std::to_string(pid) + "/task";
    for (auto const& task : std::filesystem::directory_iterator{ tasks, ec }) {
      auto const stat = slurp(task.path() / "stat");
      auto const open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      // After the name: the state, then 15 more fields, then the nice value.
      std::istringstream rest{ stat.substr(close + 1) };
      std::string field;
      for (int i = 0; i < 17 && rest >> field; ++i) {
      }
      out.emplace(stat.substr(open + 1, close - open - 1), std::stoi(field));
    }
    return out;
  }

  bool wait_for_file_text(std::filesystem::path const& file, std::string const& text,
                          std::chrono::seconds limit = 20s)
  {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (slurp(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // One row of StreamInput's summary.
  struct RunRow
  {
    long delivered = -1, not_selected = -1, missed = -1, malformed = -1, joined_at = -1;
    std::string ended;
  };

  std::map<long, RunRow> stream_summary(std::string const& out)
  {
    std::map<long, RunRow> rows;
    std::istringstream in{ out };
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream l{ line };
      std::string tag;
      long run = 0;
      RunRow r;
      if (!(l >> tag >> run >> r.delivered >> r.not_selected >> r.missed >> r.malformed >>
            r.joined_at) ||
          tag != "StreamInput")
        continue;
      std::getline(l >> std::ws, r.ended);
      rows[run] = r;
    }
    return rows;
  }

  std::vector<std::string> lines(std::filesystem::path const& file)
  {
    std::vector<std::string> v;
    std::istringstream in{ slurp(file) };
    for (std::string l; std::getline(in, l);)
      v.push_back(l);
    return v;
  }

  // Every member of every product of the events of a file, as ProductDump writes them.
  std::vector<std::string> file_dump(std::filesystem::path const& file)
  {
    auto const r = run_art("process_name: READ\n"
                           "source: { module_type: RootInput fileNames: [ \"" +
                             file.string() +
                             "\" ] }\n"
                             "physics: { analyzers: { dump: { module_type: ProductDump fileName: "
                             "\"dump.jsonl\" } } }\n",
                           {}, plugin_env());
    EXPECT_EQ(r.status, 0) << r.err;
    auto dump = lines(r.dir / "dump.jsonl");
    std::error_code ec;
    if (r.status == 0) std::filesystem::remove_all(r.dir, ec);
    return dump;
  }

  std::string keygen(std::filesystem::path const& dir, std::string const& name)
  {
    std::string const cmd = "cd '" + dir.string() + "' && '" + TREVAN_BINARY_DIR +
                            "/bin/stream-keygen' " + name + " > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return (dir / name).string();
  }

  // The folders of a test's jobs, removed when it passed (their raw files and dumps are large);
  // a failed test leaves them for inspection.
  class StreamJobs : public ::testing::Test
  {
  protected:
    void TearDown() override
    {
      if (HasFailure()) return;
      std::error_code ec;
      for (auto const& d : dirs_)
        std::filesystem::remove_all(d, ec);
    }
    RunningJob start_tracked(std::string const& fcl, std::vector<std::string> const& args = {},
                             std::vector<std::string> const& env = {})
    {
      auto job = start_art(fcl, args, env);
      dirs_.push_back(job.dir);
      return job;
    }
    std::filesystem::path track(std::filesystem::path const& dir)
    {
      dirs_.push_back(dir);
      return dir;
    }

  private:
    std::vector<std::filesystem::path> dirs_;
  };

  std::size_t occurrences(std::string const& text, std::string const& what)
  {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }

  bool closed_with(JobResult const& daq, int events)
  {
    return daq.contains("Closed output file \"raw.root\" with " + std::to_string(events) +
                        " events");
  }

}

// The monitor stopped for seconds while the DAQ goes on: the DAQ records every event, the
// monitor counts exactly the events it lost and goes on with the rest, which are the file's.
TEST_F(StreamJobs, StoppedMonitorMissesExactlyTheGapAndTheDaqGoesOn)
{
  int const events = 400;
  // Events of 2000 samples: two seconds of them fill the queues and the sockets' buffers.
  auto daq = start_tracked(daq_fcl(21, events, "tcp://127.0.0.1:*", 2000), {}, plugin_env());
  auto const address = published_address(daq);
  ASSERT_FALSE(address.empty());
  auto monitor = start_tracked(monitor_fcl(address, "queue_messages: 4"), {}, plugin_env());
  ASSERT_TRUE(wait_for_file_text(monitor.dir / "probe.txt", "event 21"));
  kill(monitor.pid, SIGSTOP);
  std::this_thread::sleep_for(2s);
  kill(monitor.pid, SIGCONT);

  auto const d = finish_within(daq);
  auto const m = finish_within(monitor);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(closed_with(d, events)) << d.err;
  EXPECT_EQ(m.status, 0) << m.err;
  auto const rows = stream_summary(m.out);
  ASSERT_EQ(rows.count(21), 1u) << m.out;
  auto const& row = rows.at(21);
  // Two seconds at 100 Hz do not fit into the queues: events were lost, all counted.
  EXPECT_GT(row.missed, 50) << m.out;
  EXPECT_EQ(row.delivered + row.missed, events - (row.joined_at - 1)) << m.out;
  EXPECT_EQ(row.ended, "ended by the publisher");
  // What came is what the file holds, member for member, and the monitor went on to the end.
  auto const seen = lines(monitor.dir / "dump.jsonl");
  EXPECT_EQ(static_cast<long>(seen.size()), row.delivered);
  auto const recorded = file_dump(daq.dir / "raw.root");
  ASSERT_EQ(static_cast<int>(recorded.size()), events);
  for (auto const& line : seen)
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), line), recorded.end()) << line;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), recorded.back());
  auto const probe = lines(monitor.dir / "probe.txt");
  ASSERT_FALSE(probe.empty());
  EXPECT_EQ(probe.back(), "end 21");
}

// By default the stream's threads in the DAQ job and the whole monitoring job run 10 below the
// job's start; the DAQ's event loop keeps its priority.
TEST_F(StreamJobs, TheStreamAndItsMonitorsRunBelowTheDataTaking)
{
  auto daq =
    start_tracked(default_priority(daq_fcl(25, 100000, "tcp://127.0.0.1:*")), {}, plugin_env());
  auto const address = published_address(daq);
  ASSERT_FALSE(address.empty());
  auto monitor = start_tracked(default_priority(monitor_fcl(address)), {}, plugin_env());
  ASSERT_TRUE(wait_for_file_text(monitor.dir / "probe.txt", "event 25"));
  int const base = getpriority(PRIO_PROCESS, 0);
  auto const daq_threads = thread_nice(daq.pid);
  int lowered = 0;
  for (auto const& [name, nice] : daq_threads) {
    bool const stream = name == "stream-publish" || name.rfind("ZMQbg/", 0) == 0;
    EXPECT_EQ(nice, stream ? std::min(19, base + 10) : base) << name;
    lowered += stream;
  }
  EXPECT_GE(lowered, 2);
  EXPECT_EQ(daq_threads.count("stream-publish"), 1u);
  for (auto const& [name, nice] : thread_nice(monitor.pid))
    EXPECT_EQ(nice, std::min(19, base + 10)) << name;
  kill(monitor.pid, SIGINT);
  kill(daq.pid, SIGINT);
  finish_within(monitor);
  finish_within(daq);
}

// A monitor stopped until after the DAQ's end keeps none of the others from hearing that the
// data ended: they end by themselves, their counts exact; the stopped one, continued, ends its
// run after its silence.
TEST_F(StreamJobs, AMonitorStoppedAtTheEndKeepsNoOtherFromTheEndOfData)
{
  int const events = 150;
  auto daq = start_tracked(daq_fcl(23, events, "tcp://127.0.0.1:*", 2000), {}, plugin_env());
  auto const address = published_address(daq);
  ASSERT_FALSE(address.empty());
  auto awake = start_tracked(monitor_fcl(address), {}, plugin_env());
  auto stopped =
    start_tracked(monitor_fcl(address, "queue_messages: 4 silence_s: 1"), {}, plugin_env());
  ASSERT_TRUE(wait_for_file_text(stopped.dir / "probe.txt", "event 23"));
  kill(stopped.pid, SIGSTOP);

  auto const d = finish_within(daq);
  auto const a = finish_within(awake);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(closed_with(d, events)) << d.err;
  EXPECT_EQ(a.status, 0) << a.err;
  auto const rows = stream_summary(a.out);
  ASSERT_EQ(rows.count(23), 1u) << a.out;
  EXPECT_EQ(rows.at(23).delivered + rows.at(23).missed, events - (rows.at(23).joined_at - 1));
  EXPECT_EQ(rows.at(23).ended, "ended by the publisher");
  // It took the publisher's end of data once, though it was sent twice.
  EXPECT_EQ(occurrences(a.err, "the publisher ended its job"), 1u) << a.err;

  kill(stopped.pid, SIGCONT);
  EXPECT_TRUE(stopped.wait_for_stderr("ended after 1 s without an event"));
  kill(stopped.pid, SIGINT);
  auto const s = finish_within(stopped);
  auto const late = stream_summary(s.out);
  ASSERT_EQ(late.count(23), 1u) << s.out;
  EXPECT_GT(late.at(23).delivered, 0);
  EXPECT_LT(late.at(23).delivered, events);
  EXPECT_EQ(late.at(23).ended, "ended after 1 s without an event");
}

// Two monitors, one started in the middle of the run, see the same events; a third one killed
// halfway leaves the DAQ unaware.
TEST_F(StreamJobs, MonitorsStartedLateOrKilledSeeTheSameEventsAndTheDaqDoesNotNotice)
{
  int const events = 300;
  auto daq = start_tracked(daq_fcl(31, events, "tcp://127.0.0.1:*"), {}, plugin_env());
  auto const address = published_address(daq);
  ASSERT_FALSE(address.empty());
  auto early = start_tracked(monitor_fcl(address), {}, plugin_env());
  auto killed = start_tracked(monitor_fcl(address), {}, plugin_env());
  ASSERT_TRUE(wait_for_file_text(killed.dir / "probe.txt", "event 31"));
  kill(killed.pid, SIGKILL);
  ASSERT_TRUE(daq.wait_for_stderr("Begin processing the 100th record"));
  auto late = start_tracked(monitor_fcl(address), {}, plugin_env());

  auto const d = finish_within(daq);
  auto const e = finish_within(early);
  auto const l = finish_within(late);
  finish_within(killed);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(closed_with(d, events)) << d.err;
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(l.status, 0) << l.err;
  auto const er = stream_summary(e.out), lr = stream_summary(l.out);
  ASSERT_TRUE(er.count(31) && lr.count(31)) << e.out << l.out;
  for (auto const& row : { er.at(31), lr.at(31) }) {
    EXPECT_EQ(row.delivered + row.missed, events - (row.joined_at - 1));
    EXPECT_EQ(row.ended, "ended by the publisher");
  }
  // The late one began the run where it joined, and ended it.
  EXPECT_GT(lr.at(31).joined_at, 100) << l.out;
  auto const late_probe = lines(late.dir / "probe.txt");
  ASSERT_GE(late_probe.size(), 2u);
  EXPECT_EQ(late_probe.front(), "begin 31");
  EXPECT_EQ(late_probe.back(), "end 31");
  // The events both saw are the same, member for member (a busy machine may make either miss
  // some: those are counted above).
  auto by_event = [](std::vector<std::string> const& dump) {
    std::map<std::string, std::string> m;
    for (auto const& line : dump)
      m[line.substr(0, line.find(','))] = line;
    return m;
  };
  auto const early_seen = by_event(lines(early.dir / "dump.jsonl"));
  auto const late_seen = by_event(lines(late.dir / "dump.jsonl"));
  EXPECT_EQ(static_cast<long>(late_seen.size()), lr.at(31).delivered);
  std::size_t both = 0;
  for (auto const& [event, line] : late_seen) {
    auto const it = early_seen.find(event);
    if (it == early_seen.end()) continue;
    ++both;
    EXPECT_EQ(it->second, line);
  }
  EXPECT_GE(both * 2, late_seen.size());
}

// The DAQ dies in the middle of a run and starts again with the next: the monitor ends the
// first run after its silence, so that its end-of-run work is done, and follows the second.
TEST_F(StreamJobs, MonitorEndsASilentRunAndFollowsTheRestartedDaq)
{
  auto first = start_tracked(daq_fcl(41, 100000, "tcp://127.0.0.1:*"), {}, plugin_env());
  auto const address = published_address(first);
  ASSERT_FALSE(address.empty());
  auto monitor = start_tracked(monitor_fcl(address, "silence_s: 1"), {}, plugin_env());
  ASSERT_TRUE(wait_for_file_text(monitor.dir / "probe.txt", "event 41"));
  kill(first.pid, SIGKILL);
  finish_within(first);
  ASSERT_TRUE(wait_for_file_text(monitor.dir / "probe.txt", "end 41"));
  EXPECT_TRUE(monitor.wait_for_stderr("ended after 1 s without an event"));

  auto second = start_tracked(daq_fcl(42, 100, address), {}, plugin_env());
  auto const d = finish_within(second);
  auto const m = finish_within(monitor);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(m.status, 0) << m.err;
  auto const rows = stream_summary(m.out);
  ASSERT_TRUE(rows.count(41) && rows.count(42)) << m.out;
  EXPECT_EQ(rows.at(41).ended, "ended after 1 s without an event");
  EXPECT_EQ(rows.at(42).ended, "ended by the publisher");
  EXPECT_EQ(rows.at(42).delivered + rows.at(42).missed, 100 - (rows.at(42).joined_at - 1));
  auto const probe = lines(monitor.dir / "probe.txt");
  std::vector<std::string> transitions;
  std::copy_if(probe.begin(), probe.end(), std::back_inserter(transitions),
               [](std::string const& l) { return l.rfind("event", 0) != 0; });
  EXPECT_EQ(transitions, (std::vector<std::string>{ "begin 41", "end 41", "begin 42", "end 42" }));
}

// A monitor may ask for some trigger classes only, and every n-th of them.
TEST_F(StreamJobs, MonitorSelectsTriggerClassesAndPrescales)
{
  int const events = 300;
  auto daq = start_tracked(daq_fcl(51, events, "tcp://127.0.0.1:*", 600, 200), {}, plugin_env());
  auto const address = published_address(daq);
  ASSERT_FALSE(address.empty());
  auto monitor =
    start_art(monitor_fcl(address, "trigger_classes: [ \"laser\", \"random\" ] prescale: 2"), {},
              plugin_env());
  auto const d = finish_within(daq);
  auto const m = finish_within(monitor);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(m.status, 0) << m.err;
  auto const rows = stream_summary(m.out);
  ASSERT_EQ(rows.count(51), 1u) << m.out;
  auto const& row = rows.at(51);
  EXPECT_EQ(row.delivered + row.not_selected + row.missed, events - (row.joined_at - 1));
  // About a quarter of the triggers are laser or random; half of those are taken.
  EXPECT_GT(row.not_selected, 4 * row.delivered) << m.out;
  auto const seen = lines(monitor.dir / "dump.jsonl");
  ASSERT_EQ(static_cast<long>(seen.size()), row.delivered);
  ASSERT_FALSE(seen.empty());
  for (auto const& line : seen)
    EXPECT_TRUE(line.find("\"trigger_type\":2") != std::string::npos ||
                line.find("\"trigger_type\":5") != std::string::npos)
      << line.substr(0, 200);
}

// With CURVE, a listed subscriber gets the events; one whose key is not listed gets nothing
// and the publisher says it refused it.
TEST_F(StreamJobs, CurveLetsListedSubscribersInOnly)
{
  auto const keys = track(fresh_dir("stream-keys"));
  auto const daq_key = keygen(keys, "daq"), crew = keygen(keys, "crew"),
             stranger = keygen(keys, "stranger");
  auto const curve_daq =
    "curve_secret_key_file: \"" + daq_key + ".key\" curve_allowed_keys_file: \"" + crew + ".pub\"";
  auto daq =
    start_art(daq_fcl(61, 200, "tcp://127.0.0.1:*", 600, 100, curve_daq), {}, plugin_env());
  auto const address = published_address(daq);
  ASSERT_FALSE(address.empty());
  auto subscriber = [&](std::string const& who) {
    return monitor_fcl(address, "curve_secret_key_file: \"" + who +
                                  ".key\" curve_server_key_file: \"" + daq_key + ".pub\"");
  };
  auto listed = start_tracked(subscriber(crew), {}, plugin_env());
  auto unlisted = start_tracked(subscriber(stranger), {}, plugin_env());
  auto const d = finish_within(daq);
  auto const l = finish_within(listed);
  kill(unlisted.pid, SIGINT);
  auto const u = finish_within(unlisted);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(d.contains("whose keys are not listed")) << d.err;
  EXPECT_EQ(l.status, 0) << l.err;
  auto const rows = stream_summary(l.out);
  ASSERT_EQ(rows.count(61), 1u) << l.out;
  EXPECT_GT(rows.at(61).delivered, 0);
  EXPECT_TRUE(stream_summary(u.out).empty()) << u.out;
  EXPECT_FALSE(u.contains("Begin processing")) << u.err;
  // No key is ever printed.
  for (auto const& name : { daq_key, crew, stranger }) {
    auto const pub = slurp(name + ".pub");
    auto const key = pub.substr(pub.find('=') + 2, 40);
    for (auto const& r : { d, l, u })
      EXPECT_FALSE(r.contains(key)) << name;
  }
}

// What the stream refuses to start with, in one clear line each.
TEST_F(StreamJobs, UnsafeOrWrongSettingsStopTheJobAtItsStart)
{
  auto const keys = track(fresh_dir("stream-keys"));
  auto const own = keygen(keys, "own");
  std::filesystem::permissions(own + ".key", std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  struct Case
  {
    std::string fcl;
    std::string says;
  };
  std::string const input = "process_name: MONITOR\nsource: { module_type: StreamInput ";
  Case const cases[] = {
    { "process_name: DAQ\noutputs: { s: { module_type: StreamOutput address: "
      "\"tcp://*:5556\" } }\n",
      "is reachable from other machines; publishing there needs curve_secret_key_file" },
    { input + "address: \"tcp://10.1.2.3:5556\" }\n",
      "is on another machine; subscribing there needs curve_secret_key_file" },
    { input + "curve_secret_key_file: \"" + own + ".key\" curve_server_key_file: \"" + own +
        ".pub\" }\n",
      "may be read by others" },
    { input + "curve_secret_key_file: \"" + own + ".key\" }\n", "CURVE needs both" },
    { input + "trigger_classes: [ \"tpcc\" ] }\n", "which is no trigger class" },
    { input + "prescale: 0 }\n", "prescale must be at least 1" },
    { input + "nice: 20 }\n", "StreamInput: nice must be 0 to 19" },
  };
  for (auto const& c : cases) {
    auto const r = run_art(c.fcl);
    track(r.dir);
    EXPECT_NE(r.status, 0) << c.fcl;
    EXPECT_TRUE(r.contains(c.says)) << c.fcl << "\n" << r.err;
  }
}

// The shipped pair, as the demo runs it: the DAQ job and the monitors attached to its stream.
TEST_F(StreamJobs, ShippedDaqAndMonitorsJobsRunAsAPair)
{
  auto daq = start_tracked("#include \"live/daq.fcl\"\n"
                           "outputs.stream.address: \"tcp://127.0.0.1:*\"\n"
                           "source.maxEvents: 40\n"
                           "outputs.stream.nice: 0\n",
                           {}, { "DISPLAY=" });
  auto const address = published_address(daq);
  ASSERT_FALSE(address.empty()) << slurp(daq.dir / "stderr.txt");
  auto monitors = start_tracked("#include \"live/stream_monitors.fcl\"\n"
                                "source.address: \"" +
                                  address +
                                  "\"\n"
                                  "source.end_at_end_of_data: true\n"
                                  "source.nice: 0\n",
                                {}, { "DISPLAY=" });
  auto const d = finish_within(daq);
  auto const m = finish_within(monitors, 60s);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(d.contains("Closed output file \"online_raw.root\" with 40 events")) << d.err;
  EXPECT_EQ(m.status, 0) << m.err;
  auto const rows = stream_summary(m.out);
  ASSERT_EQ(rows.count(6001), 1u) << m.out;
  EXPECT_GT(rows.at(6001).delivered, 0);
  EXPECT_EQ(rows.at(6001).ended, "ended by the publisher");
  // The monitors' end-of-run pictures were made.
  EXPECT_FALSE(std::filesystem::is_empty(monitors.dir / "snapshots")) << m.err;
}
