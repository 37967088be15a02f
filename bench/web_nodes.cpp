// The web nodes against a loopback server: one api-request run beside the same GET made with
// bare libcurl (both open a connection per request, as the server closes each), and
// html-extract of a 1 MB page with five CSS fields, fetch included. Each iteration is timed on
// its own; p50 and p90 are reported in microseconds.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "apps/web/web.h"
#include "testing/fake_http.h"
#include "utils/logger.h"

namespace {

using vireon::base::Json;
using vireon::testing::FakeHttpServer;
using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

// Rows are added until the page reaches 1 MiB (1,048,576 bytes), so it ends up to one row over.
// Row 7 holds id 7, a link to /item/7, price 7.50 and a tag span in its fourth cell; the selectors
// of the five-field benchmark depend on this layout.
std::string BigPage() {
  std::string page = "<html><head><title>Big</title></head><body><table>";
  for (int i = 0; page.size() < (1u << 20); ++i) {
    const std::string n = std::to_string(i);
    page += "<tr class='row'><td class='id'>" + n + "</td><td class='name'><a href='/item/" + n +
            "'>item " + n + "</a></td><td class='price'>" + n + ".50</td><td><span data-k='" + n +
            "'>tag</span></td></tr>\n";
  }
  return page + "</table></body></html>";
}

// One server for all benchmarks, started on first use. The big page is built inside the handler at
// the first request for /big, so that one request takes longer than the rest. Every other path
// gets the small JSON answer.
FakeHttpServer& Server() {
  static FakeHttpServer server([](const HttpRequest& r) {
    static const std::string big = BigPage();
    if (r.path == "/big") return HttpResponse{200, {{"Content-Type", "text/html"}}, big};
    return HttpResponse{200, {{"Content-Type", "application/json"}}, R"({"ok":true,"n":1})"};
  });
  return server;
}

// Gives null when no row has the template, so the names passed in must match the table exactly.
vireon::base::AppConstructor Row(std::string_view tmpl) {
  for (const auto& row : vireon::apps::web::WebApps()) {
    if (row.template_ == tmpl) return row.construct;
  }
  return nullptr;
}

vireon::base::AppData Describe(const std::string& tmpl, Json params) {
  vireon::base::AppData d;
  d.inst_id = std::string("n");
  d.name = d.inst_id;
  d.template_ = tmpl;
  // The parameters are needed twice, so this one copies and the runtime's takes the moved value.
  // Swapping the two would leave this one with a moved-from object.
  d.parameters = params;
  d.runtime.emplace();
  d.runtime->parameters = std::move(params);
  return d;
}

// Sorts the caller's samples in place and picks by index: 2000 samples give p50 at index 1000 and
// p90 at 1800, 30 samples give 15 and 27. With no samples the counters are left out.
void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p90_us"] = us[us.size() * 9 / 10];
}

// Runs once per iteration and keeps each duration, since the library itself reports just a mean.
// once answers whether the call worked; the first false ends the benchmark as an error, and the
// samples so far are dropped without percentiles.
template <class F>
void Timed(benchmark::State& state, F&& once) {
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!once()) {
      state.SkipWithError("the call failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Report(state, us);
}

// libcurl's write callback. It must return the number of bytes it was handed, as any other count
// makes the transfer fail. out is the string set with CURLOPT_WRITEDATA.
size_t Keep(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_BareCurlGet(benchmark::State& state) {
  const std::string url = Server().Url("/api");
  Timed(state, [&] {
    // A new handle per iteration keeps no connection or other state from the one before, and its
    // setup and cleanup are timed as well.
    CURL* c = curl_easy_init();
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // curl_easy_setopt is variadic and reads a long here, hence the L suffixes; a plain int could
    // be read wrongly.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    bool ok = curl_easy_perform(c) == CURLE_OK;
    curl_easy_cleanup(c);
    return ok;
  });
}
// The count is fixed, so this benchmark and the api-request one below take their percentiles from
// equally many samples.
BENCHMARK(BM_BareCurlGet)->Iterations(2000)->UseRealTime();

void BM_ApiRequestNode(benchmark::State& state) {
  const auto make = Row("api-request");
  // Built once outside the timed lambda; each iteration makes a new node from a pointer to it, so
  // it has to outlive the whole Timed call.
  const auto d = Describe("api-request", {{"url", Server().Url("/api?b=2&a=1")},
                                          {"method", "GET"},
                                          {"headers", R"({"x-api-key":"k"})"},
                                          {"cookie", "s=1"}});
  Timed(state, [&] {
    auto node = make(&d, {});
    if (!node.ok()) return false;
    auto r = (*node)->Run();
    benchmark::DoNotOptimize(r.output);
    return r.error.ok();
  });
}
BENCHMARK(BM_ApiRequestNode)->Iterations(2000)->UseRealTime();

// Runs of "html-extract" on the 1 MB page with these fields; `rows`: whether rows must come out.
void HtmlExtractRuns(benchmark::State& state, const Json& extract, bool rows) {
  const auto make = Row("html-extract");
  const auto d = Describe("html-extract", {{"url", Server().Url("/big")}, {"type", "html"}, {"extract", extract.dump()}});
  Timed(state, [&] {
    auto node = make(&d, {});
    if (!node.ok()) return false;
    auto r = (*node)->Run();
    benchmark::DoNotOptimize(r.output);
    // With rows set, a run without an error but with a small output also counts as failed, so
    // selectors that stop matching can't pass as a fast result.
    return r.error.ok() && (!rows || r.output.size() > 1000);
  });
}

void BM_HtmlExtract1MbFiveFields(benchmark::State& state) {
  HtmlExtractRuns(state,
                  {{"id", {{"css", "tr.row > td.id"}, {"value", "string(.)"}}},
                   {"name", {{"css", "td.name a"}, {"value", "string(.)"}}},
                   {"link", {{"css", "td.name a[href^='/item/']"}, {"value", "@href"}}},
                   {"price", {{"css", "td.price"}, {"value", "string(.)"}}},
                   {"tag", {{"css", "tr td:nth-child(4) span"}, {"value", "."}}}},
                  true);
}
// The same page with one constant field: the fetch alone, nothing parsed.
void BM_HtmlExtract1MbFetchOnly(benchmark::State& state) {
  HtmlExtractRuns(state, {{"id", {{"css", "tr"}, {"value", "constant"}}}}, false);
}
// The unit applies to the library's own time column; the p50_us and p90_us counters stay in
// microseconds. Subtracting these figures from the five-field ones leaves roughly the cost of
// parsing and selecting.
BENCHMARK(BM_HtmlExtract1MbFetchOnly)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlExtract1MbFiveFields)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char** argv) {
  vireon::log::SetLevel(vireon::log::Level::kError);
  // Done before the first benchmark starts the server and its handles, since libcurl's global
  // set-up should not run beside other threads using it.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
