#ifndef trevan_web_LiveView_h
#define trevan_web_LiveView_h

// What the job's web view shows and how it answers: the cache that the event thread fills and
// the server threads read, and the pages, endpoints and checks on every request.
//
//   /                 the job: process name, run, event count, rate, uptime, the lines of the
//                     job's status board (art/Framework/Services/Registry/StatusBoard.h), every
//                     open canvas
//   /status.json      the same as JSON
//   /canvas/<name>    a page that draws the canvas with JSROOT and refreshes it every few seconds
//   /json/<name>      the canvas's JSON (ROOT's TBufferJSON) as cached at its last repaint;
//                     header X-Canvas-Version counts the versions; X-Canvas-Run,
//                     X-Canvas-Event and X-Canvas-Drawn (UTC, ISO 8601) tell what it shows
//   /png/<name>       the canvas's latest PNG snapshot (the CanvasSnapshot service's picture)
//   /jsroot/<file>    JSROOT, served from its installed folder; /app/<file> the view's own files
//
// <name> is the canvas name, percent-encoded. Only GET and HEAD are answered. Paths holding
// "..", "." or empty segments, backslashes or NUL are refused (400); files are served only
// from the JSROOT folder, by names of letters, digits, '.', '-' and '_' and known extensions.
// With an access token, every request must carry it: "Authorization: Bearer <token>", the
// cookie trevan_token, or ?token=<token> (which sets the cookie, HttpOnly and SameSite=Strict,
// and Secure over TLS, and redirects to the page without it); otherwise 401. The token is never
// written anywhere.
//
// Thread use: the event thread calls the setters (each holds the lock only to swap a pointer or
// a number); handle() runs on the server threads and never waits for the event thread.

#include "HttpServer.h"
#include "cetlib/json_escape.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevan::web {

  // A canvas's picture as the job wrote it; null bytes: none written yet.
  struct Picture
  {
    std::shared_ptr<std::string const> bytes;
  };

  struct LiveViewOptions
  {
    std::string process_name;
    std::string access_token;         // empty: no token needed
    std::filesystem::path jsroot_dir; // the JSROOT package (holding build/jsroot.js)
    int refresh_s = 5;                // how often pages refresh
    // The PNG snapshot of a canvas, by canvas name (nullopt when the job takes no snapshots).
    std::function<std::optional<Picture>(std::string const&)> picture_of;
    // An HTML fragment shown at the top of the index (the data-quality status board), or null.
    std::function<std::shared_ptr<std::string const>()> status_board;
  };

  // Whether a token can be used: 1 to 512 characters among letters, digits and "-._~"
  // (they travel in a header, a cookie and a URL unchanged).
  bool usable_token(std::string const& token);

  // Percent-decodes text; nullopt for a broken escape or an encoded NUL.
  std::optional<std::string> percent_decode(std::string_view text);
  std::string percent_encode(std::string_view text);
  std::string html_escape(std::string_view text);
  using cet::json_escape;

  // What a cached drawing shows: the run, the last event the job had taken when the canvas
  // was painted, and when (wall clock).
  struct Drawing
  {
    std::uint32_t run = 0;
    std::uint64_t event = 0;
    std::chrono::system_clock::time_point drawn{};
  };

  // A time as "2027-01-02T22:41:03Z".
  std::string utc_text(std::chrono::system_clock::time_point t);

  class LiveView
  {
  public:
    using clock = std::chrono::steady_clock;

    explicit LiveView(LiveViewOptions options);

    // ---- event thread
    void set_run(std::uint32_t run);
    void count_event() { events_.fetch_add(1, std::memory_order_relaxed); }
    // Takes a rate sample (at most one a second is kept; the rate spans the last ten seconds).
    void tick(clock::time_point now = clock::now());
    // The canvases open now (name, title), in order; cached JSON of canvases not listed goes.
    void set_canvases(std::vector<std::pair<std::string, std::string>> const& canvases);
    // The JSON of a canvas just serialised; a canvas not listed yet is added.
    void publish(std::string const& name, std::string const& title, std::string json);
    // The same, with what the drawing shows (shown on the canvas's page).
    void publish(std::string const& name, std::string const& title, std::string json,
                 Drawing const& drawing);

    // ---- server threads
    Response handle(Request const& request) const;

    std::uint64_t events() const { return events_.load(std::memory_order_relaxed); }

  private:
    struct Canvas
    {
      std::string name;
      std::string title;
      std::shared_ptr<std::string const> json;
      std::uint64_t version = 0;
      std::optional<Drawing> drawing;
    };
    struct State
    {
      std::uint32_t run = 0;
      double rate_hz = 0;
      std::vector<Canvas> canvases;
    };

    void publish_(std::string const& name, std::string const& title, std::string json,
                  std::optional<Drawing> const& drawing);
    Response route_(std::string const& path) const;
    Response index_() const;
    Response status_() const;
    Response canvas_page_(std::string const& name) const;
    Response json_(std::string const& name) const;
    Response png_(std::string const& name) const;
    Response jsroot_file_(std::string const& relative) const;
    State snapshot_() const;

    LiveViewOptions options_;
    clock::time_point started_;
    std::atomic<std::uint64_t> events_{ 0 };

    mutable std::mutex mutex_;
    State state_;
    std::deque<std::pair<clock::time_point, std::uint64_t>> samples_; // event thread only

    // JSROOT's files as read once (bounded), for the server threads.
    mutable std::mutex files_mutex_;
    mutable std::map<std::string, std::shared_ptr<std::string const>> files_;
    mutable std::size_t files_bytes_ = 0;
  };

}

#endif
