// "webpage-screenshot": a whole-page PNG taken by a headless Chromium, stored among the run's
// files in Redis under a name made from the page's title.

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "apps/web/web.h"
#include "base/app_params.h"
#include "env/settings.h"
#include "models/http_exchange.h"
#include "pkg/cdp/cdp.h"
#include "pkg/scraper/scraper.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"
#include "utils/timefmt.h"

namespace vireon::apps::web {

// The page title as a file name: "/", "\" and control characters become "_", leading dots
// go, and at most 100 bytes remain, cut on a character boundary.
std::string TitleFileName(const std::string& title) {
  std::string out;
  for (char c : title) {
    // Compared unsigned, because char may be signed: the bytes of a UTF-8 character are 0x80 and
    // above and would otherwise be negative, count as below 32 and turn into "_".
    auto u = static_cast<unsigned char>(c);
    out.push_back(c == '/' || c == '\\' || u < 32 || u == 127 ? '_' : c);
  }
  // A title of dots alone finds no other character and is erased whole, so ".." gives "" and "..a"
  // gives "a".
  out.erase(0, out.find_first_not_of('.') == std::string::npos ? out.size() : out.find_first_not_of('.'));
  if (out.size() > 100) {
    // out[cut] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
    // moves back to the character's lead byte: with a three-byte character at 99 to 101, out[100]
    // is a continuation, cut becomes 99 and 99 bytes remain.
    size_t cut = 100;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

// Run checks the address, settles the file name, makes the folder, then has Capture drive the
// browser and hands the PNG bytes to Redis under the full path. That path is also the node's
// result. Errors come back in the RunResult, with an empty output.
class WebpageScreenshot : public IApp {
 public:
  WebpageScreenshot(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::ResolvedParams(data);
    Emulate = base::ParamText(p, "emulate");
    Url = base::ParamText(p, "url");
  }

  // Nothing is kept from an earlier run: resuming ignores the value and takes a new picture under
  // a newly made name.
  RunResult Resume(const Json& /*value*/) override { return Run(); }

  RunResult Run() override {
    // The picture lives only among the run's files in Redis.
    if (!utils::RdsPool()) {
      return {true, Json(), Status::Error("webpage-screenshot needs Redis: the picture is stored only there")};
    }
    // Comes before the preview fetch and the browser launch, so that neither is ever given an
    // address this check refuses.
    if (Status st = models::CheckWebUrl(Url); !st.ok()) return {true, Json(), st};
    // The fallback name: seconds since the epoch plus five random characters, which keep runs
    // within the same second apart.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            utils::Now().time_since_epoch()).count();
    std::string name = std::to_string(now) + "-" + utils::GetRandomString(5) + ".png";
    // Fetched only for the title. A failed preview, or a title with nothing left after cleaning,
    // does not stop the run; the fallback name stays.
    auto preview = pkg::scraper::Scrape(Url, 1, {.timeout_ms = Limits().preview_ms.load()});
    if (preview.ok()) {
      std::string title = TitleFileName(preview->Preview.Title);
      if (!title.empty()) {
        // Keeps only the digits of the formatted time, so separators stay out of the file name:
        // "07:08:09" would give "070809".
        std::string stamp;
        for (char c : utils::FormatLocalTime(utils::Now())) {
          if (c >= '0' && c <= '9') stamp.push_back(c);
        }
        name = title + "-" + stamp + ".png";
      }
    }
    const std::string dir = utils::GetCurrentAbPathByExecutable();
    const std::string folder = dir + "/files/";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      // EEXIST is no failure: another run may make the folder between the test above and this
      // call.
      if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        std::string text = "create " + dir + "/files/" + " error:" + std::strerror(errno);
        base_.WorkflowError(text);
        return {true, Json(), Status::Error(text)};
      }
      base_.WorkflowInfo("create " + dir + "/files/" + " success");
    }
    Filepath = folder + name;
    auto picture = Capture();
    if (!picture.ok()) {
      log::Error("webpage screenshot error:", picture.status().message());
      return {true, Json(), picture.status()};
    }
    log::Info(Filepath);
    if (Status st = utils::SaveFileBytesToRedis(base_.ExecutionUid, Filepath, *picture); !st.ok()) {
      return {true, Json(), st};
    }
    return {true, Json(Filepath), {}};
  }

  std::string Emulate;
  std::string Url;
  std::string Filepath;

 private:
  // The browser run: a first layout at 1024 by 2048 (scale 2), then the content size at
  // scale 1, captured whole.
  Result<std::string> Capture() const {
    // One fixed point in time, taken before the launch, so starting the browser uses up part of
    // the same allowance.
    const auto deadline = pkg::cdp::Clock::now() + std::chrono::milliseconds(Limits().browser_ms.load());
    auto browser = pkg::cdp::Browser::Launch(env::RunTimeCmdFlag.ChromiumPath, deadline);
    if (!browser.ok()) return browser.status();
    pkg::cdp::Browser& b = **browser;
    auto target = b.Call("Target.createTarget", {{"url", "about:blank"}});
    if (!target.ok()) return target.status();
    // With "flatten" the page's messages share the browser's own connection and are told apart by
    // the session id, which is why each page call below passes session.
    auto attached = b.Call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
    if (!attached.ok()) return attached.status();
    const std::string session = (*attached).value("sessionId", "");
    // Order matters: Page.enable turns on the page events waited for below, and the metrics are
    // set before navigation so that the page is first laid out at this size.
    for (auto [method, params] : {std::pair<const char*, Json>{"Page.enable", Json::object()},
                                  {"Emulation.setDeviceMetricsOverride",
                                   {{"width", 1024}, {"height", 2048}, {"deviceScaleFactor", 2}, {"mobile", false}}},
                                  {"Emulation.setTouchEmulationEnabled", {{"enabled", false}}}}) {
      if (auto r = b.Call(method, params, session); !r.ok()) return r.status();
    }
    // Drops events left from the blank page, whose load event could otherwise end the wait below
    // too early. Done before navigating, since clearing afterwards might discard the real one.
    b.ClearEvents();
    auto nav = b.Call("Page.navigate", {{"url", Url}}, session);
    if (!nav.ok()) return nav.status();
    // A navigation that fails, for instance on an unknown host, still gets a successful reply; the
    // failure shows only in a non-empty "errorText".
    if (auto error = nav->find("errorText"); error != nav->end() && error->is_string() &&
                                             !error->get<std::string>().empty()) {
      return Status::Error("page load error " + error->get<std::string>());
    }
    if (auto loaded = b.WaitEvent("Page.loadEventFired", session); !loaded.ok()) return loaded.status();
    // Measured after the load event, when the document and the resources it waits for are in the
    // layout.
    auto metrics = b.Call("Page.getLayoutMetrics", Json::object(), session);
    if (!metrics.ok()) return metrics.status();
    const Json size = metrics->value("cssContentSize", Json::object());
    // A missing or non-numeric member reads as 0, so an absent cssContentSize gives a rectangle of
    // zeros.
    auto number = [&](const char* key) { return size.contains(key) && size[key].is_number() ? size[key].get<double>() : 0.0; };
    const double x = number("x"), y = number("y"), width = number("width"), height = number("height");
    // The viewport takes whole pixels, so sizes are rounded up to hold all the content: a height
    // of 3000.4 becomes 3001. The clip below keeps the exact fractions.
    Json metrics_at_one = {{"width", static_cast<int64_t>(std::ceil(width))},
                           {"height", static_cast<int64_t>(std::ceil(height))},
                           {"deviceScaleFactor", 1},
                           {"mobile", false},
                           {"screenOrientation", {{"type", "portraitPrimary"}, {"angle", 0}}}};
    if (auto r = b.Call("Emulation.setDeviceMetricsOverride", metrics_at_one, session); !r.ok()) {
      return r.status();
    }
    auto shot = b.Call("Page.captureScreenshot",
                       {{"format", "png"},
                        {"quality", 80},
                        {"clip", {{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"scale", 1}}}},
                       session);
    if (!shot.ok()) return shot.status();
    auto data = shot->find("data");
    // Tested before get, which would throw on a value that is not a string.
    if (data == shot->end() || !data->is_string()) return Status::Error("browser: the screenshot has no data");
    auto bytes = utils::Base64Decode(data->get<std::string>());
    if (!bytes.ok()) return bytes.status();
    (void)b.Call("Browser.close", Json::object());
    // The reply to Browser.close is ignored because the picture is already decoded; a failed close
    // does not lose it.
    return std::move(*bytes);
  }
};

// Checks only that there are two parameters; the address itself is judged later, in Run.
Result<std::unique_ptr<IApp>> NewWebpageScreenshot(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  if (base::ParamCount(base::ResolvedParams(*data)) != 2) {
    return Status::Error("invalid parameter, emulate/url is required");
  }
  return std::unique_ptr<IApp>(std::make_unique<WebpageScreenshot>(*data, std::move(base)));
}

}  // namespace

std::span<const base::NodeType> ScreenshotNodes() {
  // The sample's address is refused before any browser starts (and without Redis at once).
  static constexpr base::NodeType kRows[] = {
      {.template_ = "webpage-screenshot",
       .construct = &NewWebpageScreenshot,
       .sample = {R"({"emulate":"","url":"file:///etc/hostname"})", true}},
  };
  return kRows;
}

}  // namespace vireon::apps::web
