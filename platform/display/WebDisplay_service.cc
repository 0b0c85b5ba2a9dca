// WebDisplay: every live canvas of the job in a web browser, from a small HTTP server inside
// the job (pages and endpoints: platform/web/LiveView.h). Off unless configured:
//
//   services: { WebDisplay: { port: 8080 } }
//
// address ["127.0.0.1"]: where to listen; only the machine itself by default. Any address
//   beyond the loopback ("0.0.0.0" for every interface) needs both access_token_file and TLS:
//   the live view of the detector is never open to the network, nor its token sent in clear.
// port [8080]: the TCP port; 0 lets the system choose (the line printed at the start tells).
// access_token_file [none]: a file holding an access token (letters, digits, "-._~"); every
//   request must then carry it. The token itself is never in the configuration, on a command
//   line or in a log. The file must belong to the job's user and be readable by it only (0600).
// tls_certificate_file, tls_key_file [none]: TLS, both PEM (the certificate, then its chain; the
//   private key without a passphrase, the job user's own and readable by it only): the view is
//   then served over https only, TLS 1.2 or newer.
// refresh_s [5]: how often the pages refresh.
// json_interval_s [1]: a canvas repainted more often than this is serialised at most this often
//   (the cache then holds the last repaint within this time).
// max_event_thread_share [0.01]: serialising takes at most this share of the event thread's
//   time: after a serialisation that took t, the next one waits (t / share - t); a canvas
//   costly to serialise is then served less often, never at the events' expense. The run end
//   serialises every changed canvas whatever it costs, and a canvas's first serialisation is
//   not counted. 1 lifts the bound.
// threads [2], max_connections [64], max_header_bytes [8192], timeout_s [10]: the server's
//   limits (platform/web/HttpServer.h).
// jsroot_dir [where scripts/install-deps puts it]: the JSROOT package the pages use.
//
// How the cache is filled: the monitors' repaint helpers (ArtModules/MonitorDisplay.hh) call
// trevan::display::repainted(); this service then serialises that canvas with TBufferJSON, on
// the event thread, into the view's cache, within the share above; a repaint that finds the
// share spent leaves its canvas marked, and the job's idle moments serialise the marked
// canvases, the longest unserved first, as the share allows. Canvases that appear without a
// repaint (drawn once at a run start) are found whenever the job is idle and serialised once.
// The server threads only read the cache; no request makes the event thread do anything.

#include "Display.h"
#include "art/Framework/Core/PluginDescription.h"
#include "web/HttpServer.h"
#include "web/LiveView.h"
#include "web/PrivateFile.h"

#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Run.h"
#include "art/Framework/Services/Registry/ActivityRegistry.h"
#include "art/Framework/Services/Registry/ServiceMacros.h"
#include "art/Framework/Services/Registry/ServiceRegistry.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <TBufferJSON.h>
#include <TCanvas.h>
#include <TROOT.h>
#include <TSeqCollection.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#ifndef TREVAN_JSROOT_DIR
#define TREVAN_JSROOT_DIR "/opt/trevan/web/jsroot"
#endif

namespace trevan::display {

  class WebDisplay
  {
  public:
    WebDisplay(fhicl::ParameterSet const& ps, art::ActivityRegistry& registry);
    ~WebDisplay();
    WebDisplay(WebDisplay const&) = delete;
    WebDisplay& operator=(WebDisplay const&) = delete;

  private:
    using clock = std::chrono::steady_clock;

    struct Track
    {
      clock::time_point last{};
      bool dirty = true;
      bool served = false;
    };

    void repainted_(TCanvas& canvas);
    void idle_();
    // Canvases are booked in the modules' beginRun: they show the new run from then on.
    void run_beginning_(art::Run const& run)
    {
      run_ = run.run();
      event_ = 0;
    }
    void run_began_(art::Run const& run) { view_->set_run(run.run()); }
    void event_began_(art::Event const& event)
    {
      run_ = event.run();
      event_ = event.event();
    }
    void event_done_(art::Event const&) { view_->count_event(); }
    void run_ended_(art::Run const&);
    // Lists the open canvases; new ones are marked for a first serialisation.
    void scan_();
    void serialise_(TCanvas& canvas, clock::time_point now);
    void flush_(bool all);

    // Whether the share of the event thread's time allows a serialisation now.
    bool within_share_(clock::time_point now) const { return now >= resume_; }

    clock::duration interval_;
    double share_ = 0.01;
    // No serialisation (but the run end's) before this.
    clock::time_point resume_{};
    std::unique_ptr<web::LiveView> view_;
    std::unique_ptr<web::HttpServer> server_;
    std::map<std::string, Track> tracks_;
    std::vector<std::pair<std::string, std::string>> listed_;
    clock::time_point last_scan_{};
    int watcher_ = 0;
    // The run and the last event the job took: what a drawing made now shows.
    std::uint32_t run_ = 0;
    std::uint64_t event_ = 0;
  };

  namespace {

    std::string read_token(std::string const& file)
    {
      std::string token;
      try {
        token = web::read_private_file(file, "the access token file", 4096);
      } catch (std::exception const& e) {
        throw cet::exception("WebDisplay") << e.what();
      }
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r' ||
                                token.back() == ' ' || token.back() == '\t'))
        token.pop_back();
      if (!web::usable_token(token))
        throw cet::exception("WebDisplay")
          << "the access token file " << file
          << " must hold one token of 1 to 512 letters, digits, '-', '.', '_' or '~'";
      return token;
    }

    template<class T>
    T checked(fhicl::ParameterSet const& ps, char const* name, T fallback, T low, T high)
    {
      auto const value = ps.get<T>(name, fallback);
      if (!(value >= low && value <= high))
        throw cet::exception("WebDisplay")
          << name << " must be between " << low << " and " << high << ", got " << value;
      return value;
    }

  } // namespace

  WebDisplay::WebDisplay(fhicl::ParameterSet const& ps, art::ActivityRegistry& registry)
  {
    double const interval_s = checked(ps, "json_interval_s", 1., 0., 3600.);
    interval_ =
      std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(interval_s));
    share_ = checked(ps, "max_event_thread_share", 0.01, 1e-6, 1.);

    web::LiveViewOptions view;
    view.process_name = art::ServiceRegistry::instance().processName();
    view.refresh_s = checked(ps, "refresh_s", 5, 1, 3600);
    view.jsroot_dir = ps.get<std::string>("jsroot_dir", TREVAN_JSROOT_DIR);
    if (!std::filesystem::is_regular_file(view.jsroot_dir / "build" / "jsroot.js"))
      throw cet::exception("WebDisplay") << "JSROOT is not installed in " << view.jsroot_dir
                                         << " (scripts/install-deps installs it there)";
    if (ps.has_key("access_token"))
      throw cet::exception("WebDisplay")
        << "the access token is not written in the configuration: put it in a file of its own "
           "and name that file in access_token_file";
    auto const token_file = ps.get<std::string>("access_token_file", "");

    web::ServerOptions server;
    server.address = ps.get<std::string>("address", "127.0.0.1");
    server.tls_certificate_file = ps.get<std::string>("tls_certificate_file", "");
    server.tls_key_file = ps.get<std::string>("tls_key_file", "");
    if (server.tls_certificate_file.empty() != server.tls_key_file.empty())
      throw cet::exception("WebDisplay")
        << "TLS needs tls_certificate_file and tls_key_file both; "
        << (server.tls_key_file.empty() ? "tls_key_file" : "tls_certificate_file") << " is missing";
    // An address that does not parse is named by the server's own refusal below.
    if (web::is_loopback_address(server.address) == false) {
      std::vector<std::string> missing;
      if (token_file.empty()) missing.emplace_back("access_token_file");
      if (server.tls_certificate_file.empty()) missing.emplace_back("tls_certificate_file");
      if (server.tls_key_file.empty()) missing.emplace_back("tls_key_file");
      if (!missing.empty()) {
        std::string names;
        for (auto const& name : missing)
          names += (names.empty() ? "" : ", ") + name;
        throw cet::exception("WebDisplay")
          << "address " << server.address
          << " reaches beyond this machine, where the view is served only with an access "
             "token and TLS; missing: "
          << names;
      }
    }
    if (!token_file.empty()) view.access_token = read_token(token_file);
    // Only the pictures the job wrote itself, from memory: nothing found in the snapshot
    // folder (a link planted under a picture's name) is ever served.
    view.picture_of = [](std::string const& canvas) -> std::optional<web::Picture> {
      if (!snapshot_folder()) return std::nullopt;
      return web::Picture{ written_picture(canvas) };
    };

    view.status_board = [] { return quality_board(); };

    server.port = static_cast<unsigned short>(checked(ps, "port", 8080, 0, 65535));
    server.threads = checked(ps, "threads", 2, 1, 64);
    server.max_connections = checked(ps, "max_connections", 64, 1, 10000);
    server.max_header_bytes = checked(ps, "max_header_bytes", 8192, 1024, 1 << 20);
    server.timeout = std::chrono::milliseconds{ static_cast<long>(
      1000 * checked(ps, "timeout_s", 10., 0.1, 3600.)) };

    view_ = std::make_unique<web::LiveView>(std::move(view));
    auto* live = view_.get();
    try {
      server_ = std::make_unique<web::HttpServer>(
        server, [live](web::Request const& request) { return live->handle(request); });
    } catch (std::exception const& e) {
      throw cet::exception("WebDisplay") << e.what();
    }

    prepare();
    watcher_ = watch_repaints([this](TCanvas& canvas) { repainted_(canvas); });
    registry.sIdle.watch(this, &WebDisplay::idle_);
    registry.sPreBeginRun.watch(this, &WebDisplay::run_beginning_);
    registry.sPostBeginRun.watch(this, &WebDisplay::run_began_);
    registry.sPreProcessEvent.watch(this, &WebDisplay::event_began_);
    registry.sPostProcessEvent.watch(this, &WebDisplay::event_done_);
    registry.sPostEndRun.watch(this, &WebDisplay::run_ended_);

    std::string const host =
      server.address.find(':') != std::string::npos ? "[" + server.address + "]" : server.address;
    std::cout << "WebDisplay: the live displays are at " << (server_->secure() ? "https" : "http")
              << "://" << host << ":" << server_->port() << "/" << std::endl;
  }

  WebDisplay::~WebDisplay()
  {
    unwatch_repaints(watcher_);
    server_.reset();
  }

  void WebDisplay::repainted_(TCanvas& canvas)
  {
    auto const now = clock::now();
    auto& track = tracks_[canvas.GetName()];
    track.dirty = true;
    if (now - track.last >= interval_ && within_share_(now)) serialise_(canvas, now);
  }

  void WebDisplay::idle_()
  {
    auto const now = clock::now();
    view_->tick(now);
    if (now - last_scan_ >= std::chrono::milliseconds{ 500 }) {
      last_scan_ = now;
      scan_();
    }
    if (within_share_(now)) flush_(false);
  }

  void WebDisplay::run_ended_(art::Run const&)
  {
    paint_pending();
    scan_();
    flush_(true);
  }

  void WebDisplay::scan_()
  {
    std::vector<std::pair<std::string, std::string>> now_open;
    if (auto* canvases = gROOT->GetListOfCanvases()) {
      TIter next{ canvases };
      while (auto* object = next())
        if (auto* canvas = dynamic_cast<TCanvas*>(object))
          now_open.emplace_back(canvas->GetName(), canvas->GetTitle());
    }
    if (now_open == listed_) return;
    std::map<std::string, Track> kept;
    for (auto const& [name, title] : now_open) {
      auto it = tracks_.find(name);
      kept[name] = it != tracks_.end() ? it->second : Track{};
    }
    tracks_ = std::move(kept);
    listed_ = now_open;
    view_->set_canvases(listed_);
  }

  void WebDisplay::flush_(bool all)
  {
    auto* canvases = gROOT->GetListOfCanvases();
    if (!canvases) return;
    // The changed canvases, the longest unserved first, while the share allows (all of them
    // at the run end).
    std::vector<std::pair<clock::time_point, std::string const*>> due;
    auto const now = clock::now();
    for (auto const& [name, track] : tracks_)
      if (track.dirty && (all || now - track.last >= interval_))
        due.emplace_back(track.last, &name);
    std::sort(due.begin(), due.end());
    for (auto const& [last, name] : due) {
      auto const at = clock::now();
      if (!all && !within_share_(at)) break;
      if (auto* canvas = dynamic_cast<TCanvas*>(canvases->FindObject(name->c_str())))
        serialise_(*canvas, at);
    }
  }

  void WebDisplay::serialise_(TCanvas& canvas, clock::time_point now)
  {
    TString const json = TBufferJSON::ConvertToJSON(
      &canvas, canvas.IsA(), TBufferJSON::kNoSpaces + TBufferJSON::kSameSuppression);
    view_->publish(canvas.GetName(), canvas.GetTitle(),
                   std::string{ json.Data(), static_cast<std::size_t>(json.Length()) },
                   web::Drawing{ run_, event_, std::chrono::system_clock::now() });
    auto& track = tracks_[canvas.GetName()];
    track.last = now;
    track.dirty = false;
    // The time it took, spread so that serialising stays within its share; not for a canvas's
    // first serialisation, which also sets up, once, what the serialiser needs for its classes.
    bool const first = !std::exchange(track.served, true);
    if (first) return;
    auto const done = clock::now();
    auto const took = std::chrono::duration<double>(done - now).count();
    resume_ = done + std::chrono::duration_cast<clock::duration>(
                       std::chrono::duration<double>(took * (1 / share_ - 1)));
  }

}

DEFINE_ART_SERVICE(trevan::display::WebDisplay)

ART_PLUGIN_DESCRIPTION(
  "every live canvas of the job in a web browser, served by the job itself",
  art::parameter("address", "127.0.0.1",
                 "where to listen; beyond the loopback only with access_token_file and TLS"),
  art::parameter("port", 8080, "the TCP port; 0 lets the system choose (the start line says)"),
  art::parameter("access_token_file", "",
                 "a file (mode 0600, the job user's) holding the token every request must carry"),
  art::parameter("tls_certificate_file", "", "TLS certificate and chain, PEM: https only"),
  art::parameter("tls_key_file", "", "TLS private key, PEM, without a passphrase"),
  art::parameter("refresh_s", 5, "how often the pages refresh"),
  art::parameter("json_interval_s", 1., "a canvas is serialised at most this often"),
  art::parameter("max_event_thread_share", 0.01,
                 "serialising takes at most this share of the event thread's time"),
  art::parameter("threads", 2, "server threads"),
  art::parameter("max_connections", 64, "connections served at once"),
  art::parameter("max_header_bytes", 8192, "largest request header"),
  art::parameter("timeout_s", 10., "a connection idle this long is closed"),
  art::parameter("jsroot_dir", TREVAN_JSROOT_DIR, "the JSROOT package the pages use"),
  art::refused("access_token", "the token belongs in access_token_file"))
