#include "LiveView.h"

#include "art/Framework/Services/Registry/StatusBoard.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>

namespace trevan::web {

  namespace {

    namespace fs = std::filesystem;

    constexpr std::size_t max_file_bytes = 32u << 20;   // one served file
    // Once a file would take the total past this, it is still served but read from disk for each
    // request; nothing is evicted to make room.
    constexpr std::size_t max_cached_bytes = 96u << 20; // all of JSROOT's files kept in memory

    // Pages load nothing but the job's own files. JSROOT evaluates the formulas of fit
    // functions, hence 'unsafe-eval'.
    constexpr char const* content_security_policy =
      "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

    constexpr char const* view_css =
      R"(body { font-family: sans-serif; margin: 1em 2em; color: #222; }
table.job th { text-align: left; padding-right: 1.5em; font-weight: normal; color: #555; }
table.job td { font-variant-numeric: tabular-nums; }
ul.canvases li { margin: 0.3em 0; }
ul.canvases .drawn { color: #555; font-size: 90%; font-variant-numeric: tabular-nums; }
ul.canvases .links a { margin-left: 0.8em; font-size: 90%; }
header { display: flex; gap: 1.5em; align-items: baseline; margin-bottom: 0.5em; }
header .state { color: #777; font-size: 90%; }
header .shows { font-variant-numeric: tabular-nums; }
#drawing { width: 96vw; height: 84vh; }
)";

    // The canvas page: fetches the cached JSON every refresh seconds and redraws the canvas
    // when a new version is there; the drawing keeps what the user did in it (zoom, log scales).
    constexpr char const* canvas_js = R"((() => {
  'use strict';
  const body = document.body;
  const name = body.dataset.canvas;
  const refresh = Math.max(1, Number(body.dataset.refresh) || 5) * 1000;
  const url = '/json/' + encodeURIComponent(name);
  const state = document.getElementById('state');
  const shows = document.getElementById('shows');
  let version = null;
  let drawn = false;
  function say(text) { state.textContent = text; }
  async function update() {
    try {
      const response = await fetch(url, { cache: 'no-store', credentials: 'same-origin' });
      if (response.ok) {
        const v = response.headers.get('X-Canvas-Version');
        if (v !== version) {
          const object = JSROOT.parse(await response.text());
          if (!drawn) {
            await JSROOT.draw('drawing', object);
            drawn = true;
          } else {
            await JSROOT.redraw('drawing', object);
          }
          version = v;
          body.dataset.version = v;
        }
        const run = response.headers.get('X-Canvas-Run');
        const event = response.headers.get('X-Canvas-Event');
        const drawnAt = response.headers.get('X-Canvas-Drawn');
        if (run !== null) {
          shows.textContent = 'run ' + run + ', last event ' + event + ', drawn ' +
            new Date(drawnAt).toLocaleTimeString() + ' (' + drawnAt + ')';
          body.dataset.run = run;
          body.dataset.event = event;
          body.dataset.drawn = drawnAt;
        }
        say('version ' + version + ', checked ' + new Date().toLocaleTimeString());
      } else {
        say(response.status === 404 ? 'not drawn yet' : 'error ' + response.status);
      }
    } catch (e) {
      say('no answer from the job (' + e + ')');
    }
    setTimeout(update, refresh);
  }
  update();
})();
)";

    std::string content_type_of(std::string_view extension)
    {
      static std::map<std::string_view, char const*> const types{
        { ".js", "text/javascript; charset=utf-8" },
        { ".mjs", "text/javascript; charset=utf-8" },
        { ".css", "text/css; charset=utf-8" },
        { ".json", "application/json" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".gif", "image/gif" },
        { ".ttf", "font/ttf" },
        { ".otf", "font/otf" },
        { ".woff", "font/woff" },
        { ".woff2", "font/woff2" },
      };
      auto const it = types.find(extension);
      return it == types.end() ? std::string{} : std::string{ it->second };
    }

    bool safe_file_segment(std::string_view segment)
    {
      if (segment.empty() || segment.front() == '.') return false;
      return std::all_of(segment.begin(), segment.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
      });
    }

    std::optional<std::string> read_file(fs::path const& file)
    {
      std::error_code ec;
      auto const size = fs::file_size(file, ec);
      if (ec || size > max_file_bytes) return std::nullopt;
      std::ifstream in{ file, std::ios::binary };
      if (!in) return std::nullopt;
      std::string bytes{ std::istreambuf_iterator<char>{ in }, {} };
      if (in.bad()) return std::nullopt;
      return bytes;
    }

    // Compares without stopping at the first difference.
    bool same_secret(std::string_view a, std::string_view b)
    {
      unsigned char diff = a.size() == b.size() ? 0 : 1;
      for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
      return diff == 0;
    }

    std::string cookie_value(std::string_view cookies, std::string_view name)
    {
      while (!cookies.empty()) {
        auto const end = cookies.find(';');
        auto item = cookies.substr(0, end);
        while (!item.empty() && item.front() == ' ')
          item.remove_prefix(1);
        if (item.size() > name.size() && item.substr(0, name.size()) == name &&
            item[name.size()] == '=')
          return std::string{ item.substr(name.size() + 1) };
        if (end == std::string_view::npos) break;
        cookies.remove_prefix(end + 1);
      }
      return {};
    }

    // The value of a query parameter (decoded), and the query without it.
    std::pair<std::optional<std::string>, std::string> take_query_parameter(std::string_view query,
                                                                            std::string_view name)
    {
      std::optional<std::string> value;
      std::string rest;
      while (!query.empty()) {
        auto const end = query.find('&');
        auto const item = query.substr(0, end);
        if (item.size() >= name.size() + 1 && item.substr(0, name.size()) == name &&
            item[name.size()] == '=')
          value = percent_decode(item.substr(name.size() + 1)).value_or(std::string{});
        else if (!item.empty())
          rest += (rest.empty() ? "" : "&") + std::string{ item };
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
      }
      return { value, rest };
    }

    Response page(std::string html)
    {
      auto r = text_response(200, std::move(html), "text/html; charset=utf-8");
      r.headers.emplace_back("Cache-Control", "no-store");
      return r;
    }

    std::string format_duration(double seconds)
    {
      auto const total = static_cast<long long>(seconds);
      long long const h = total / 3600, m = (total / 60) % 60, s = total % 60;
      char text[64];
      if (h > 0)
        std::snprintf(text, sizeof text, "%lld h %02lld min %02lld s", h, m, s);
      else if (m > 0)
        std::snprintf(text, sizeof text, "%lld min %02lld s", m, s);
      else
        std::snprintf(text, sizeof text, "%lld s", s);
      return text;
    }

    std::string format_rate(double hz)
    {
      char text[64];
      std::snprintf(text, sizeof text, "%.1f events/s", hz);
      return text;
    }

    Response not_found()
    {
      return text_response(404, "not found\n");
    }

  } // namespace

  bool usable_token(std::string const& token)
  {
    if (token.empty() || token.size() > 512) return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_' || c == '~';
    });
  }

  std::optional<std::string> percent_decode(std::string_view text)
  {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') {
        out += text[i];
        continue;
      }
      if (i + 2 >= text.size()) return std::nullopt;
      int const hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      char const c = static_cast<char>(hi * 16 + lo);
      if (c == '\0') return std::nullopt;
      out += c;
      i += 2;
    }
    return out;
  }

  std::string percent_encode(std::string_view text)
  {
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
      if (plain) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
      }
    }
    return out;
  }

  std::string html_escape(std::string_view text)
  {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        default:
          out += c;
      }
    }
    return out;
  }

  LiveView::LiveView(LiveViewOptions options)
    : options_{ std::move(options) }
    , started_{ clock::now() }
  {
  }

  void LiveView::set_run(std::uint32_t run)
  {
    std::lock_guard lock{ mutex_ };
    state_.run = run;
  }

  void LiveView::tick(clock::time_point now)
  {
    if (!samples_.empty() && now - samples_.back().first < std::chrono::seconds{ 1 }) return;
    samples_.emplace_back(now, events());
    while (samples_.size() > 11)
      samples_.pop_front();
    double rate = 0;
    if (samples_.size() >= 2) {
      double const dt =
        std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
      if (dt > 0) rate = static_cast<double>(samples_.back().second - samples_.front().second) / dt;
    }
    std::lock_guard lock{ mutex_ };
    state_.rate_hz = rate;
  }

  void LiveView::set_canvases(std::vector<std::pair<std::string, std::string>> const& canvases)
  {
    std::vector<Canvas> next;
    next.reserve(canvases.size());
    std::lock_guard lock{ mutex_ };
    for (auto const& [name, title] : canvases) {
      auto const old = std::find_if(state_.canvases.begin(), state_.canvases.end(),
                                    [&](Canvas const& c) { return c.name == name; });
      if (old != state_.canvases.end())
        next.push_back({ name, title, std::move(old->json), old->version, old->drawing });
      else
        next.push_back({ name, title, nullptr, 0, std::nullopt });
    }
    state_.canvases = std::move(next);
  }

  std::string utc_text(std::chrono::system_clock::time_point t)
  {
    std::time_t const seconds = std::chrono::system_clock::to_time_t(t);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
  }

  void LiveView::publish(std::string const& name, std::string const& title, std::string json)
  {
    publish_(name, title, std::move(json), std::nullopt);
  }

  void LiveView::publish(std::string const& name, std::string const& title, std::string json,
                         Drawing const& drawing)
  {
    publish_(name, title, std::move(json), drawing);
  }

  void LiveView::publish_(std::string const& name, std::string const& title, std::string json,
                          std::optional<Drawing> const& drawing)
  {
    auto shared = std::make_shared<std::string const>(std::move(json));
    std::shared_ptr<std::string const> previous; // released outside the lock
    std::lock_guard lock{ mutex_ };
    auto it = std::find_if(state_.canvases.begin(), state_.canvases.end(),
                           [&](Canvas const& c) { return c.name == name; });
    if (it == state_.canvases.end()) {
      state_.canvases.push_back({ name, title, nullptr, 0, std::nullopt });
      it = std::prev(state_.canvases.end());
    }
    previous = std::move(it->json);
    it->json = std::move(shared);
    it->title = title;
    ++it->version;
    it->drawing = drawing;
  }

  LiveView::State LiveView::snapshot_() const
  {
    std::lock_guard lock{ mutex_ };
    return state_;
  }

  Response LiveView::handle(Request const& request) const
  {
    if (request.method != "GET" && request.method != "HEAD") {
      auto r = text_response(405, "read-only: only GET and HEAD\n");
      r.headers.emplace_back("Allow", "GET, HEAD");
      return r;
    }
    std::string_view const target{ request.target };
    if (target.empty() || target.front() != '/')
      return text_response(400, "the request target must be a path\n");
    auto const question = target.find('?');
    auto const raw_path = target.substr(0, question);
    auto const query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

    auto const decoded = percent_decode(raw_path);
    if (!decoded) return text_response(400, "bad percent-encoding in the path\n");
    std::string const& path = *decoded;
    if (path.find('\\') != std::string::npos) return text_response(400, "path not allowed\n");
    // Segments: no "..", no ".", no empty ones (a second '/' would start an absolute path).
    for (std::size_t start = 1; start <= path.size();) {
      auto const end = std::min(path.find('/', start), path.size());
      auto const segment = std::string_view{ path }.substr(start, end - start);
      bool const last = end == path.size();
      if (segment == ".." || segment == "." || (segment.empty() && !(last && start == 1)))
        return text_response(400, "path not allowed\n");
      start = end + 1;
    }

    if (!options_.access_token.empty()) {
      auto [from_query, rest_of_query] = take_query_parameter(query, "token");
      std::string given;
      std::string_view const auth{ request.authorization };
      if (auth.substr(0, 7) == "Bearer ") given = std::string{ auth.substr(7) };
      if (given.empty()) given = cookie_value(request.cookie, "trevan_token");
      if (given.empty() && from_query) given = *from_query;
      if (!same_secret(given, options_.access_token)) {
        auto r = text_response(401, "access token required\n");
        r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"trevan\"");
        r.headers.emplace_back("Cache-Control", "no-store");
        return r;
      }
      if (from_query) {
        // Keep the token out of the address bar and the history: a cookie, then the page.
        std::string location{ raw_path };
        if (!rest_of_query.empty()) location += "?" + rest_of_query;
        auto r = text_response(303, "see " + location + "\n");
        r.headers.emplace_back("Location", location);
        // Never readable by the pages' scripts, never sent by another site's page, and over
        // TLS never sent in clear.
        r.headers.emplace_back("Set-Cookie", "trevan_token=" + options_.access_token +
                                               "; Path=/; HttpOnly; SameSite=Strict" +
                                               (request.secure ? "; Secure" : ""));
        r.headers.emplace_back("Cache-Control", "no-store");
        return r;
      }
    }
    auto r = route_(path);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.headers.emplace_back("Content-Security-Policy", content_security_policy);
    return r;
  }

  Response LiveView::route_(std::string const& path) const
  {
    auto after = [&](std::string_view prefix) -> std::optional<std::string> {
      if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0)
        return path.substr(prefix.size());
      return std::nullopt;
    };
    if (path == "/" || path == "/index.html") return index_();
    if (path == "/status.json") return status_();
    if (auto name = after("/canvas/")) return canvas_page_(*name);
    if (auto name = after("/json/")) return json_(*name);
    if (auto name = after("/png/")) return png_(*name);
    if (auto file = after("/jsroot/")) return jsroot_file_(*file);
    if (path == "/favicon.ico") return text_response(204, "");
    if (path == "/app/view.css") {
      auto r = text_response(200, view_css, "text/css; charset=utf-8");
      r.headers.emplace_back("Cache-Control", "max-age=60");
      return r;
    }
    if (path == "/app/canvas.js") {
      auto r = text_response(200, canvas_js, "text/javascript; charset=utf-8");
      r.headers.emplace_back("Cache-Control", "max-age=60");
      return r;
    }
    return not_found();
  }

  Response LiveView::index_() const
  {
    auto const state = snapshot_();
    double const uptime = std::chrono::duration<double>(clock::now() - started_).count();
    std::string const process = html_escape(options_.process_name);
    std::ostringstream html;
    html << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         << "<meta http-equiv=\"refresh\" content=\"" << options_.refresh_s << "\">"
         << "<title>" << process << " - live displays</title>"
         << "<link rel=\"stylesheet\" href=\"/app/view.css\"></head>\n<body>\n"
         << "<h1>" << process << "</h1>\n";
    if (options_.status_board)
      if (auto const board = options_.status_board()) html << *board;
    html << "<table class=\"job\">\n"
         << "<tr><th>Process</th><td id=\"process\">" << process << "</td></tr>\n"
         << "<tr><th>Run</th><td id=\"run\">"
         << (state.run ? std::to_string(state.run) : std::string{ "none yet" }) << "</td></tr>\n"
         << "<tr><th>Events</th><td id=\"events\">" << events() << "</td></tr>\n"
         << "<tr><th>Rate</th><td id=\"rate\">" << format_rate(state.rate_hz) << "</td></tr>\n"
         << "<tr><th>Uptime</th><td id=\"uptime\">" << format_duration(uptime) << "</td></tr>\n"
         << "</table>\n";
    // What parts of the job report about themselves (a live source: what it missed).
    if (auto const status = art::StatusBoard::instance().lines(); !status.empty()) {
      html << "<h2>Status</h2>\n<table class=\"status\" id=\"status\">\n";
      for (auto const& [topic, text] : status)
        html << "<tr><th>" << html_escape(topic) << "</th><td>" << html_escape(text)
             << "</td></tr>\n";
      html << "</table>\n";
    }
    html << "<h2>Canvases</h2>\n";
    if (state.canvases.empty()) html << "<p id=\"no-canvases\">No canvas is open yet.</p>\n";
    html << "<ul class=\"canvases\" id=\"canvases\">\n";
    for (auto const& c : state.canvases) {
      std::string const link = html_escape(percent_encode(c.name));
      html << "<li><a class=\"canvas\" href=\"/canvas/" << link << "\">" << html_escape(c.name)
           << "</a>";
      if (!c.title.empty()) html << " <span class=\"title\">" << html_escape(c.title) << "</span>";
      if (c.drawing)
        html << " <span class=\"drawn\">run " << c.drawing->run << ", last event "
             << c.drawing->event << ", drawn " << utc_text(c.drawing->drawn) << "</span>";
      html << "<span class=\"links\"><a href=\"/json/" << link << "\">JSON</a><a href=\"/png/"
           << link << "\">PNG</a></span></li>\n";
    }
    html << "</ul>\n</body></html>\n";
    return page(html.str());
  }

  Response LiveView::status_() const
  {
    auto const state = snapshot_();
    double const uptime = std::chrono::duration<double>(clock::now() - started_).count();
    std::ostringstream json;
    json << "{\"process\":\"" << json_escape(options_.process_name) << "\",\"run\":" << state.run
         << ",\"events\":" << events() << ",\"rate_hz\":" << state.rate_hz
         << ",\"uptime_s\":" << uptime << ",\"status\":{";
    bool first_status = true;
    for (auto const& [topic, text] : art::StatusBoard::instance().lines()) {
      json << (first_status ? "" : ",") << "\"" << json_escape(topic) << "\":\""
           << json_escape(text) << "\"";
      first_status = false;
    }
    json << "},\"canvases\":[";
    bool first = true;
    for (auto const& c : state.canvases) {
      json << (first ? "" : ",") << "{\"name\":\"" << json_escape(c.name) << "\",\"title\":\""
           << json_escape(c.title) << "\",\"version\":" << c.version;
      if (c.drawing)
        json << ",\"drawn_run\":" << c.drawing->run << ",\"drawn_event\":" << c.drawing->event
             << ",\"drawn_at\":\"" << utc_text(c.drawing->drawn) << "\"";
      json << "}";
      first = false;
    }
    json << "]}\n";
    auto r = text_response(200, json.str(), "application/json");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }

  Response LiveView::canvas_page_(std::string const& name) const
  {
    auto const state = snapshot_();
    if (std::none_of(state.canvases.begin(), state.canvases.end(),
                     [&](Canvas const& c) { return c.name == name; }))
      return not_found();
    std::string const shown = html_escape(name);
    std::ostringstream html;
    html << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         << "<title>" << shown << " - " << html_escape(options_.process_name) << "</title>"
         << "<link rel=\"stylesheet\" href=\"/app/view.css\">"
         << "<script src=\"/jsroot/build/jsroot.js\"></script>"
         << "<script src=\"/app/canvas.js\" defer></script></head>\n"
         << "<body data-canvas=\"" << shown << "\" data-refresh=\"" << options_.refresh_s
         << "\">\n<header><a href=\"/\">" << html_escape(options_.process_name) << "</a><strong>"
         << shown << "</strong><span class=\"shows\" id=\"shows\"></span>"
         << "<span class=\"state\" id=\"state\"></span>"
         << "</header>\n<div id=\"drawing\"></div>\n</body></html>\n";
    return page(html.str());
  }

  Response LiveView::json_(std::string const& name) const
  {
    std::shared_ptr<std::string const> json;
    std::uint64_t version = 0;
    std::optional<Drawing> drawing;
    bool known = false;
    {
      std::lock_guard lock{ mutex_ };
      for (auto const& c : state_.canvases)
        if (c.name == name) {
          known = true;
          json = c.json;
          version = c.version;
          drawing = c.drawing;
        }
    }
    if (!known || !json) return not_found();
    Response r;
    r.content_type = "application/json";
    r.body = std::move(json);
    r.headers.emplace_back("X-Canvas-Version", std::to_string(version));
    if (drawing) {
      r.headers.emplace_back("X-Canvas-Run", std::to_string(drawing->run));
      r.headers.emplace_back("X-Canvas-Event", std::to_string(drawing->event));
      r.headers.emplace_back("X-Canvas-Drawn", utc_text(drawing->drawn));
    }
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }

  Response LiveView::png_(std::string const& name) const
  {
    auto const state = snapshot_();
    if (std::none_of(state.canvases.begin(), state.canvases.end(),
                     [&](Canvas const& c) { return c.name == name; }))
      return not_found();
    auto const picture = options_.picture_of ? options_.picture_of(name) : std::nullopt;
    if (!picture) return text_response(404, "the job takes no snapshots (CanvasSnapshot)\n");
    if (!picture->bytes) return text_response(404, "no snapshot of this canvas yet\n");
    auto r = text_response(200, *picture->bytes, "image/png");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }

  Response LiveView::jsroot_file_(std::string const& relative) const
  {
    // Names only of the plainest kind, each segment checked; then the real path must still be
    // inside the JSROOT folder (no symbolic link leads out).
    std::string_view rest{ relative };
    while (!rest.empty()) {
      auto const end = rest.find('/');
      if (!safe_file_segment(rest.substr(0, end))) return not_found();
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    auto const dot = relative.rfind('.');
    std::string const type = dot == std::string::npos
                               ? std::string{}
                               : content_type_of(std::string_view{ relative }.substr(dot));
    if (type.empty()) return not_found();

    std::shared_ptr<std::string const> body;
    {
      std::lock_guard lock{ files_mutex_ };
      if (auto it = files_.find(relative); it != files_.end()) body = it->second;
    }
    if (!body) {
      std::error_code ec;
      auto const root = fs::canonical(options_.jsroot_dir, ec);
      if (ec) return not_found();
      auto const file = fs::canonical(root / relative, ec);
      if (ec || !fs::is_regular_file(file, ec)) return not_found();
      auto const inside = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
      if (inside.first != root.end()) return not_found();
      auto bytes = read_file(file);
      if (!bytes) return not_found();
      body = std::make_shared<std::string const>(std::move(*bytes));
      std::lock_guard lock{ files_mutex_ };
      if (files_bytes_ + body->size() <= max_cached_bytes && files_.emplace(relative, body).second)
        files_bytes_ += body->size();
    }
    Response r;
    r.content_type = type;
    r.body = std::move(body);
    r.headers.emplace_back("Cache-Control", "max-age=3600");
    return r;
  }

}
