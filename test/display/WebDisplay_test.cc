// The web view of a running monitoring job on a simulated run: a real browser (headless
// Chromium driven by browser_check.mjs) sees the canvas drawn by JSROOT with the histogram's
// bins and sees it change while events come in; requests that must be refused are refused
// while the job goes on; the configuration's checks; the token stays out of every output.

#include "test/common/HttpClient.h"
#include "test/common/JobRunner.h"
#include "test/common/Pictures.h"
#include "test/common/TestCertificate.h"
#include "test/common/TlsClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace trevan::test;

namespace {

  // Root of the web sources, fixed at build time: have_browser() looks for puppeteer-core below
  // it, and browse() hands it to the script as its first argument.
  std::string const web_dir = TREVAN_WEB_DIR;
  // One token serves three uses: write_token() stores it, the requests send it as a Bearer header,
  // and interrupt() searches the job's output for it. It must therefore stay a text that no
  // ordinary job output could contain.
  std::string const token = "crew-7001.Token_of~the-shift";

  // The settings of the web view under test are pasted as they stand into the WebDisplay table, so
  // a caller can pass valid or deliberately wrong text. The rest of the job is the same in each
  // test that uses it.
  std::string job_fcl(std::string const& web_display)
  {
    // The event limit is set high so that the run does not end by itself while a test is still
    // looking at it. Run number 7001 comes back in what browse() checks, and the quoted text
    // "snapshots" is searched for and replaced by the test with the planted link, so both must
    // change together with those tests.
    return R"(
process_name: WEBVIEW
source: { module_type: DAQSimulator maxEvents: 10000000 firstRun: 7001 seed: 7001
          numberEventsInRun: 10000000 }
services: {
  DBInterface: { }
  CanvasSnapshot: { folder: "snapshots" interval_s: 1 }
  WebDisplay: { )" +
           web_display + R"( }
}
physics: {
  analyzers: {
    spectrum: { module_type: MonitorSpectrum start_us: -0.25 stop_us: 1.25
                range: [ -2000, 250000, 500 ] prescale: 5 }
  }
  monitors: [ spectrum ]
}
)";
  }

  // The port the job printed ("... at http://127.0.0.1:<port>/", or https and another
  // address), 0 when it did not.
  unsigned short wait_for_port(RunningJob const& job)
  {
    std::regex const line{ R"(live displays are at https?://[0-9.]+:(\d+)/)" };
    // Up to 600 looks, 100 ms apart, give a slow start about a minute before the test gives up.
    for (int i = 0; i < 600; ++i) {
      std::smatch m;
      auto const out = slurp(job.dir / "stdout.txt");
      if (std::regex_search(out, m, line)) return static_cast<unsigned short>(std::stoi(m[1]));
      // With WNOHANG, waitpid gives 0 while the child still runs, so any other result means there
      // is no running job left to wait for. The output is searched first, so a port that was
      // already printed is still found.
      if (waitpid(job.pid, nullptr, WNOHANG) != 0) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds{ 100 });
    }
    return 0;
  }

  // Makes a canvas name fit for a request path: "TDC status" becomes "TDC%20status". Spaces are
  // the one character replaced, which is enough for the letters, digits, spaces and hyphens in the
  // names used here; a name with another reserved character would need more.
  std::string percent(std::string const& name)
  {
    std::string out;
    for (char c : name)
      out += c == ' ' ? std::string{ "%20" } : std::string(1, c);
    return out;
  }

  // Reads the job's event count from its status page, with the token, and gives -1 when the answer
  // holds no such number, for example because the request was refused. Two calls some time apart
  // show whether the job still takes events.
  long events_seen(unsigned short port)
  {
    auto const a = http_get(port, "/status.json", "Authorization: Bearer " + token + "\r\n");
    std::smatch m;
    std::regex const events{ R"("events":(\d+))" };
    return std::regex_search(a.body, m, events) ? std::stol(m[1]) : -1;
  }

  // The job never outlives the test, even when an assertion ends it early.
  struct Stopper
  {
    // A reference, so the Stopper must be declared after its job: locals are destroyed in reverse
    // order, and the destructor still needs the process id.
    RunningJob const& job;
    // Set by interrupt() once the job has been waited for. Without it the destructor would signal
    // a process id that the system may have given to another process by then.
    bool finished = false;
    ~Stopper()
    {
      if (!finished) {
        // SIGKILL cannot be caught or ignored, so the blocking wait on the next line comes to an
        // end, and it also collects the child so that no zombie is left.
        kill(job.pid, SIGKILL);
        waitpid(job.pid, nullptr, 0);
      }
    }
  };

  // Ends the job as a crew would, with SIGINT: it ends well and has never printed the token.
  void interrupt(RunningJob& job, Stopper& stopper)
  {
    // The order matters: signal, wait for the end, then mark the job as finished before any check,
    // so that the Stopper has nothing left to do whatever the checks find. The expected status
    // follows the shell's convention for a signal, 128 + 2 = 130 for SIGINT.
    kill(job.pid, SIGINT);
    auto const result = job.finish();
    stopper.finished = true;
    EXPECT_EQ(result.status, 128 + SIGINT) << result.err;
    EXPECT_FALSE(result.contains(token)) << "the token is never printed";
  }

  // Both halves are needed: the browser itself and the node package that drives it. The first test
  // skips itself without them, while the TLS test leaves out just its browser part.
  bool have_browser()
  {
    return fs::exists("/usr/bin/chromium") &&
           fs::exists(web_dir + "/node_modules/puppeteer-core/package.json");
  }

  // A token file as the job requires it: the user's own, readable by it only.
  fs::path write_token(fs::path const& dir)
  {
    // The stream is a temporary, closed at the end of the statement, so the token is completely
    // written before the mode is narrowed to 0600. ConfigurationIsChecked shows that the job
    // refuses the same content with mode 0644.
    std::ofstream{ dir / "token" } << token << "\n";
    fs::permissions(dir / "token", fs::perms::owner_read | fs::perms::owner_write);
    return dir / "token";
  }

  // The browser (browser_check.mjs): index, canvas page, drawing, screenshot, a later version;
  // what it saw (one JSON line).
  std::string browse(std::string const& base, fs::path const& dir,
                     std::string const& certificate = {})
  {
    // The single quotes keep an argument such as 'Spectrum V1720' in one piece, so no argument may
    // itself contain a single quote. Without a certificate the script still gets a sixth argument,
    // an empty one. The limit of 300 s keeps a hanging browser from blocking the test, and 2>&1
    // puts error output in the same file, where a failure message can show it.
    std::string const cmd = "timeout 300 node '" + std::string{ TREVAN_SOURCE_DIR } +
                            "/test/display/browser_check.mjs' '" + web_dir + "' '" + base + "' '" +
                            token + "' 'Spectrum V1720' '" + dir.string() + "' '" + certificate +
                            "' > '" + (dir / "browser.json").string() + "' 2>&1";
    int const status = std::system(cmd.c_str());
    auto const seen = slurp(dir / "browser.json");
    EXPECT_EQ(status, 0) << seen;
    EXPECT_NE(seen.find("\"ok\":true"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"process\":\"WEBVIEW\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"run\":\"7001\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"changed\":true"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Simple spectrum V1720"), std::string::npos) << "the histogram's title\n"
                                                                     << seen;
    // The checks here are EXPECT and not ASSERT because an ASSERT returns without a value, which a
    // function returning a string cannot do. Hence the guards: after a failed search the match is
    // empty, and its groups must not be converted to numbers.
    std::smatch m;
    EXPECT_TRUE(std::regex_search(
      seen, m, std::regex{ R"("first":\{"version":"\d+","bins":(\d+),"entries":(\d+))" }))
      << seen;
    if (!m.empty()) {
      EXPECT_GT(std::stoi(m[1]), 50) << "the bins of the histogram are drawn as a path";
      EXPECT_GT(std::stoi(m[2]), 0);
    }
    auto const picture = read_picture(dir / "canvas.png");
    EXPECT_TRUE(picture.whole) << picture.problem;
    // A picture that could not be read has been reported just above; its inked fraction would say
    // nothing. For a whole one, more than 1% of it must be inked.
    if (picture.whole) {
      EXPECT_GT(picture.inked_fraction(), 0.01) << "the screenshot is blank";
    }
    // Handed back so that the caller can check what differs between plain HTTP and TLS, which is
    // the cookie's "secure" flag.
    return seen;
  }

  TEST(WebDisplay, BrowserFollowsTheLiveCanvasAndRefusalsLeaveTheJobRunning)
  {
    // Skipping comes before anything is started, so there is neither a job nor a folder to clean
    // up.
    if (!have_browser())
      GTEST_SKIP() << "Chromium or puppeteer-core missing (scripts/install-deps installs them)";
    auto const dir = fresh_dir("trevan-webview");
    // Port 0 lets the system pick a free port, so tests can run side by side; wait_for_port() then
    // learns the number from the job's output. The empty DISPLAY makes the job run without an X
    // display.
    auto job = start_art(job_fcl("port: 0 refresh_s: 1 json_interval_s: 0.5 access_token_file: \"" +
                                 write_token(dir).string() + "\""),
                         {}, { "DISPLAY=" });
    Stopper stopper{ job };
    auto const port = wait_for_port(job);
    ASSERT_NE(port, 0) << slurp(job.dir / "stderr.txt");
    std::string const base = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto const seen = browse(base, dir);
    EXPECT_NE(seen.find(R"("cookie":{"httpOnly":true,"secure":false,"sameSite":"Strict"})"),
              std::string::npos)
      << seen;

    // Refusals, while the job runs.
    std::string const bearer = "Authorization: Bearer " + token + "\r\n";
    // These two requests carry the right token, so the 400 is about the path and not about access.
    // The second spells the dots as %2e, which must be refused just as the plain form is.
    EXPECT_EQ(http_get(port, "/jsroot/../../../../etc/passwd", bearer).status, 400);
    EXPECT_EQ(http_get(port, "/jsroot/%2e%2e/%2e%2e/etc/passwd", bearer).status, 400);
    // A wrong token and no token at all get the same answer, for the index page and for a canvas's
    // data alike.
    EXPECT_EQ(http_get(port, "/", "Authorization: Bearer wrong\r\n").status, 401);
    EXPECT_EQ(http_get(port, "/json/Spectrum%20V1720").status, 401);
    // A header of 100000 characters gets 431, "request header fields too large", although the
    // token is right.
    EXPECT_EQ(http_get(port, "/", bearer + "X-Big: " + std::string(100000, 'x') + "\r\n").status,
              431);
    EXPECT_EQ(http_get(port, "/", bearer, "POST").status, 405);
    // Taken before the burst of requests, so that the comparison at the end covers the whole time
    // the job was under load.
    long const before = events_seen(port);
    std::atomic<int> served{ 0 }, other{ 0 };
    std::vector<std::thread> clients;
    // 150 threads with 5 requests each make 750 requests in quick succession. The threads share
    // the two counters by reference, so the counters are atomic and are declared before the vector
    // of threads.
    for (int c = 0; c < 150; ++c)
      clients.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          auto const s = http_get(port, "/json/Spectrum%20V1720", bearer).status;
          // Under such a burst a 503 or a status of 0 is acceptable and is not counted. Any other
          // status than 200 would be a wrong answer to a valid request and makes the test fail.
          if (s == 200)
            ++served;
          else if (s != 503 && s != 0)
            ++other;
        }
      });
    // All threads must be joined before the counters are read, and a std::thread destroyed while
    // still joinable would end the whole test program.
    for (auto& t : clients)
      t.join();
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(other.load(), 0);
    // The job goes on taking events.
    long after = before;
    // Polls for up to 300 times 100 ms, about 30 s, and stops as soon as one more event has been
    // counted.
    for (int i = 0; i < 300 && after <= before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds{ 100 });
      after = events_seen(port);
    }
    EXPECT_GT(after, before);

    // The job is ended before the folders are removed, so nothing is still writing into them.
    interrupt(job, stopper);
    fs::remove_all(dir);
    fs::remove_all(job.dir);
  }

  // On every interface, with TLS and a token: reached over the loopback by a client that trusts
  // only the certificate the job was given, and by the browser, which keeps the token in a
  // cookie that is never sent in clear.
  TEST(WebDisplay, OffTheLoopbackOnlyOverTlsWithTheToken)
  {
    auto const dir = fresh_dir("trevan-webview-tls");
    auto const tls = make_test_certificate(dir);
    ASSERT_TRUE(tls.made) << "the openssl command is missing";
    // An address that reaches beyond the machine is accepted only with the token, the certificate
    // and the key together; ConfigurationIsChecked covers the combinations with one of them
    // missing.
    auto job =
      start_art(job_fcl("address: \"0.0.0.0\" port: 0 refresh_s: 1 json_interval_s: 0.5 "
                        "access_token_file: \"" +
                        write_token(dir).string() + "\" tls_certificate_file: \"" +
                        tls.certificate.string() + "\" tls_key_file: \"" + tls.key.string() + "\""),
                {}, { "DISPLAY=" });
    Stopper stopper{ job };
    auto const port = wait_for_port(job);
    ASSERT_NE(port, 0) << slurp(job.dir / "stderr.txt");
    EXPECT_NE(slurp(job.dir / "stdout.txt")
                .find("the live displays are at https://0.0.0.0:" + std::to_string(port) + "/"),
              std::string::npos);

    std::string const bearer = "Authorization: Bearer " + token + "\r\n";
    // The client is given the job's own certificate to trust, so an answer also proves that the
    // job presented that certificate.
    auto const status = https_get(port, tls.certificate.string(), "/status.json", bearer);
    EXPECT_EQ(status.answer.status, 200) << status.error;
    EXPECT_NE(status.answer.body.find("\"process\":\"WEBVIEW\""), std::string::npos);
    // The same request over TLS without the token: encryption alone does not open the view.
    EXPECT_EQ(https_get(port, tls.certificate.string(), "/status.json").answer.status, 401);
    // Plain HTTP sent to the TLS port, even with the right token, gets a 400 whose body tells
    // nothing about the job.
    auto const plain = http_get(port, "/status.json", bearer);
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body.find("WEBVIEW"), std::string::npos) << "nothing is served in clear";

    if (have_browser()) {
      auto const seen =
        browse("https://127.0.0.1:" + std::to_string(port) + "/", dir, tls.certificate.string());
      // Unlike in the first test, the cookie must be marked secure here, which makes the browser
      // keep it off plain HTTP connections.
      EXPECT_NE(seen.find(R"("cookie":{"httpOnly":true,"secure":true,"sameSite":"Strict"})"),
                std::string::npos)
        << seen;
    }

    interrupt(job, stopper);
    fs::remove_all(dir);
    fs::remove_all(job.dir);
  }

  // Puts a symbolic link to a foreign file exactly where the job will write a canvas's picture,
  // then asks for that picture over HTTP. This is done twice: before the job's first picture, and
  // again after the job has written one. The link's target must be neither served nor overwritten.
  TEST(WebDisplay, ServesOnlyThePicturesTheJobWroteNeverALinkPlantedInTheFolder)
  {
    auto const dir = fresh_dir("trevan-webview-links");
    fs::create_directories(dir / "snapshots");
    std::ofstream{ dir / "secret.txt" } << "SECRET of another user\n";
    fs::create_symlink(dir / "secret.txt", dir / "snapshots" / "Spectrum V1720.png");
    std::string fcl = job_fcl("port: 0");
    // The number 11 is the length of "snapshots" with its two quotes, 9 + 2. The absolute path
    // makes the job write into the folder prepared here, where the link is already waiting.
    fcl.replace(fcl.find("\"snapshots\""), 11, "\"" + (dir / "snapshots").string() + "\"");
    auto job = start_art(fcl, {}, { "DISPLAY=" });
    Stopper stopper{ job };
    auto const port = wait_for_port(job);
    ASSERT_NE(port, 0) << slurp(job.dir / "stderr.txt");

    // Before the job's first picture, and after a link is planted again over its picture, the
    // view answers with the job's own picture or with none, never with the link's target.
    HttpAnswer answer;
    // While no picture exists the answer must be 404, and as soon as it is 200 the loop ends. At
    // 50 ms a round this waits at least 15 s before giving up.
    for (int i = 0; i < 300; ++i) {
      answer = http_get(port, "/png/Spectrum%20V1720");
      EXPECT_EQ(answer.body.find("SECRET"), std::string::npos);
      if (answer.status == 200) break;
      EXPECT_EQ(answer.status, 404);
      std::this_thread::sleep_for(std::chrono::milliseconds{ 50 });
    }
    ASSERT_EQ(answer.status, 200);
    // rfind with position 0 can match only at the very start, so this asks whether the body begins
    // with the PNG signature.
    EXPECT_EQ(answer.body.rfind("\x89PNG", 0), 0u);
    fs::path const picture = dir / "snapshots" / "Spectrum V1720.png";
    EXPECT_FALSE(fs::is_symlink(picture)) << "the picture replaced the link";
    // The picture has to go first, because create_symlink fails when the name already exists.
    fs::remove(picture);
    fs::create_symlink(dir / "secret.txt", picture);
    // A PNG must still come back although the name in the folder now leads to the text file, so
    // the answer cannot be the result of following that name.
    auto const again = http_get(port, "/png/Spectrum%20V1720");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body.rfind("\x89PNG", 0), 0u);
    EXPECT_EQ(slurp(dir / "secret.txt"), "SECRET of another user\n");
    fs::remove_all(dir);
    fs::remove_all(job.dir);
  }

  // Every canvas of the six monitors of fcl/monitors.fcl: its page's drawing advances while the
  // run goes on, and says which run and event it shows and when it was drawn.
  TEST(WebDisplay, EveryCanvasOfTheMonitorsAdvancesDuringTheRun)
  {
    auto job = start_art(std::string{ "#include \"" } + TREVAN_SOURCE_DIR + R"(/fcl/monitors.fcl"
source.maxEvents: 100000000
source.numberEventsInRun: 100000000
source.record_length: 1000
services.CanvasSnapshot.interval_s: 0
services.WebDisplay: { port: 0 json_interval_s: 0.1 }
)",
                         {}, { "DISPLAY=" });
    Stopper stopper{ job };
    auto const port = wait_for_port(job);
    ASSERT_NE(port, 0) << slurp(job.dir / "stderr.txt");

    // These names must match the ones the monitors give their canvases, including case and spaces.
    // A name that is not served shows up below as "never served".
    std::vector<std::string> const canvases{ "Spectrum V1720",    "wf0V1720",       "wf1V1720",
                                             "digital sum V1720", "Baseline V1720", "ps-1",
                                             "TriggerRate",       "TDC status",     "TDC WF" };
    // Zero stands for "nothing seen yet"; both loops below rely on that.
    struct Seen
    {
      long version = 0;
      long event = 0;
    };
    // One look at a canvas, taken from the answer's headers and not from its body. Any status but
    // 200 gives the zero value, so callers simply try again. A missing number header also becomes
    // 0, since atol returns 0 for an empty text.
    auto look = [&](std::string const& name) {
      auto const a = http_get(port, "/json/" + percent(name));
      Seen s;
      if (a.status != 200) return s;
      s.version = std::atol(a.header("X-Canvas-Version").c_str());
      s.event = std::atol(a.header("X-Canvas-Event").c_str());
      EXPECT_EQ(a.header("X-Canvas-Run"), "7001") << name;
      EXPECT_TRUE(std::regex_match(a.header("X-Canvas-Drawn"),
                                   std::regex{ R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)" }))
        << name << ": " << a.head;
      return s;
    };
    std::map<std::string, Seen> first, later;
    // One deadline of 90 s for both passes over all the canvases together, not for each canvas.
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds{ 90 };
    // The first pass collects a starting point for every canvas before the second begins, so the
    // others have time to advance while one is being waited for.
    for (auto const& name : canvases) {
      while (first[name].version == 0 && std::chrono::steady_clock::now() < until) {
        first[name] = look(name);
        if (first[name].version == 0) std::this_thread::sleep_for(std::chrono::milliseconds{ 50 });
      }
    }
    for (auto const& name : canvases) {
      SCOPED_TRACE(name);
      EXPECT_GT(first[name].version, 0) << "never served";
      // If the deadline has already passed, the body does not run and later[name] is created with
      // zeros below, so the checks fail instead of passing by accident.
      while (std::chrono::steady_clock::now() < until) {
        later[name] = look(name);
        // Both numbers must grow: a higher version alone could be the same event drawn again.
        if (later[name].version > first[name].version && later[name].event > first[name].event)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds{ 50 });
      }
      EXPECT_GT(later[name].version, first[name].version) << "the page never changed";
      EXPECT_GT(later[name].event, first[name].event);
    }
    auto const page = http_get(port, "/canvas/TriggerRate");
    EXPECT_NE(page.body.find("id=\"shows\""), std::string::npos) << page.body;
    auto const status = http_get(port, "/status.json");
    EXPECT_NE(status.body.find("\"drawn_run\":7001"), std::string::npos) << status.body;
    fs::remove_all(job.dir);
  }

  TEST(WebDisplay, ConfigurationIsChecked)
  {
    auto const dir = fresh_dir("trevan-webview");
    // Two words are not a valid token, but the file gets mode 0600, so the job passes the check of
    // the mode and reaches the check of the content. "open-token" below is the reverse: good
    // content with a mode that is too open.
    std::ofstream{ dir / "bad-token" } << "two words\n";
    fs::permissions(dir / "bad-token", fs::perms::owner_read | fs::perms::owner_write);
    auto const good_token = write_token(dir).string();
    std::ofstream{ dir / "open-token" } << token << "\n";
    fs::permissions(dir / "open-token", fs::perms(0644));
    auto const tls = make_test_certificate(dir);
    ASSERT_TRUE(tls.made) << "the openssl command is missing";
    // The key is copied before its mode is opened, because the original must stay acceptable for
    // the cases that use with_tls.
    fs::copy_file(tls.key, dir / "open.key");
    fs::permissions(dir / "open.key", fs::perms(0644));
    std::string const with_tls = " tls_certificate_file: \"" + tls.certificate.string() +
                                 "\" tls_key_file: \"" + tls.key.string() + "\"";
    std::string const everywhere = "port: 0 address: \"0.0.0.0\" ";
    std::string const beyond = "address 0.0.0.0 reaches beyond this machine, where the view is "
                               "served only with an access token and TLS; missing: ";
    // Settings for the WebDisplay table and a part of the message expected in the job's output.
    // For the missing protections the whole list is compared, so its order counts too.
    struct Case
    {
      std::string settings;
      std::string message;
    };
    for (auto const& c : std::vector<Case>{
           { everywhere, beyond + "access_token_file, tls_certificate_file, tls_key_file" },
           { everywhere + "access_token_file: \"" + good_token + "\"",
             beyond + "tls_certificate_file, tls_key_file" },
           { everywhere + with_tls, beyond + "access_token_file" },
           { "port: 0 address: \"::\" access_token_file: \"" + good_token + "\"",
             "address :: reaches beyond this machine" },
           { everywhere + with_tls + " access_token_file: \"" + (dir / "open-token").string() +
               "\"",
             "the access token file " + (dir / "open-token").string() +
               " has mode 0644: it must be readable by its owner only" },
           { "port: 0 access_token_file: \"" + (dir / "open-token").string() + "\"",
             "has mode 0644" },
           { everywhere + "access_token_file: \"" + good_token + "\" tls_certificate_file: \"" +
               tls.certificate.string() + "\" tls_key_file: \"" + (dir / "open.key").string() +
               "\"",
             "the TLS key file " + (dir / "open.key").string() + " has mode 0644" },
           { "port: 0 tls_certificate_file: \"" + tls.certificate.string() + "\"",
             "TLS needs tls_certificate_file and tls_key_file both; tls_key_file is missing" },
           { "access_token: \"secret\"", "put it in a file of its own" },
           { "access_token_file: \"" + (dir / "missing").string() + "\"",
             "cannot read the access token file" },
           { "access_token_file: \"" + (dir / "bad-token").string() + "\"", "must hold one token" },
           { "port: 70000", "port must be between 0 and 65535" },
           { "address: \"not-an-address\"", "cannot listen on not-an-address:8080" },
           { "jsroot_dir: \"" + dir.string() + "\"", "JSROOT is not installed in" },
           { "port: 0 max_connections: 0", "max_connections must be between 1" },
           { "port: 0 max_event_thread_share: 0", "max_event_thread_share must be between" },
         }) {
      // With -n 1, a job that wrongly accepted the settings would stop after one event and fail
      // the status check, instead of running through its millions of events.
      auto const r = run_art(job_fcl(c.settings), { "-n", "1" }, { "DISPLAY=" });
      EXPECT_NE(r.status, 0) << c.settings;
      EXPECT_TRUE(r.contains(c.message)) << c.settings << "\n" << r.err;
      // Checked in every case, though it matters for the one with the bad token file: the error
      // has to name the problem without quoting what the file holds.
      EXPECT_FALSE(r.contains("two words")) << "the token file's content is not shown";
      fs::remove_all(r.dir);
    }
    fs::remove_all(dir);
  }

}
