// "api-request": one HTTP request built from the parameters; any status is an answer.

#include <algorithm>
#include <cctype>

#include "apps/web/text_util.h"
#include "apps/web/web.h"
#include "base/app_params.h"
#include "models/http_exchange.h"
#include "models/stop_watcher.h"
#include "utils/json.h"
#include "utils/url_query.h"

namespace vireon::apps::web {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

// The names are in lower case because Check lower-cases Method before looking it up here; Run
// sends the upper-case form.
constexpr const char* kMethods[] = {"get", "post", "put", "delete", "head", "patch"};

using detail::Lower;
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "content-type" -> "Content-Type"; a name with characters outside a token stays as it is.
std::string CanonicalHeader(std::string name) {
  // The whole name is scanned before anything is changed, so one odd character returns it
  // untouched rather than half converted.
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
      return name;
  }
  // True at the start and after each hyphen, so "x-REQUEST-id" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : name) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return name;
}

class ApiRequest : public IApp {
 public:
  ApiRequest(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::ResolvedParams(data);
    Url = base::ParamText(p, "url");
    Method = base::ParamText(p, "method");
    RequestBody = base::ParamText(p, "body");
    Cookies = base::ParamText(p, "cookie");
    double timeout = base::ParamNumber(p, "timeout");
    // The fraction is cut off: 2.9 gives 2 seconds, and 0.1 or less gives the default of 10. A
    // value such as 0.5 becomes 0, which Check refuses.
    Timeout = timeout <= 0.1 ? 10 : static_cast<int64_t>(timeout);
    if (std::string headers = base::ParamText(p, "headers"); !headers.empty()) {
      auto parsed = json::Parse(headers);
      // One value that is not a string, as in {"X-Id":5}, refuses the whole parameter, so the
      // get<std::string>() below cannot meet another type.
      bool texts = parsed.ok() && parsed->is_object() &&
                   std::all_of(parsed->begin(), parsed->end(), [](const Json& v) { return v.is_string(); });
      if (!texts) {
        // A constructor has no status to return. The object stays partly filled from here on, so
        // read_error must be looked at before the node is used.
        read_error = Status::Error("invalid headers parameters");
        return;
      }
      for (auto& [k, v] : parsed->items()) RequestHeaders.emplace_back(k, v.get<std::string>());
    }
    if (std::string query = base::ParamText(p, "query_parameters"); !query.empty()) {
      auto parsed = json::Parse(query);
      // Values of any JSON kind pass here, unlike the headers: WithQuery turns them into text.
      if (!parsed.ok() || !parsed->is_object()) {
        read_error = Status::Error("invalid query parameters");
        return;
      }
      QueryParams = std::move(*parsed);
    }
  }

  // Runs when the node is built and again at the start of Run. It covers the timeout, the method
  // and an empty URL; the form of the URL is tested in Run, once the query is merged.
  Status Check() override {
    if (Timeout <= 0) return Logged("timeout should > 0");
    const std::string lower = Lower(Method);
    if (std::find(std::begin(kMethods), std::end(kMethods), lower) == std::end(kMethods)) {
      return Logged(Method + " method is not allowed, only get/post/put/delete/head/patch is supported");
    }
    if (Url.empty()) return Logged("url should be set");
    return {};
  }

  RunResult Resume(const Json& /*value*/) override { return {false, Json(), {}}; }

  RunResult Run() override {
    if (Status st = Check(); !st.ok()) return {true, Json(), st};
    models::HttpCall call;
    call.method = Upper(Method);
    call.timeout_ms = Timeout * 1000;
    call.body = RequestBody;
    // An empty body is still declared (as length 0) where the method usually carries one.
    call.has_body = !RequestBody.empty() || call.method == "POST" || call.method == "PUT" ||
                    call.method == "PATCH";
    // The query is merged before CheckWebUrl, so the text that is tested is the text that is sent.
    call.url = WithQuery(Url);
    if (Status st = models::CheckWebUrl(call.url); !st.ok()) {
      base_.WorkflowError("new request error", st.message());
      return {true, Json(), st};
    }
    call.headers = Headers();
    // A stop of the execution aborts the call, as it ends a script.
    models::WatchedStop stop(base_.ExecutionUid, base_.Engine, std::chrono::seconds(Timeout));
    // The token comes from a local that outlives the exchange below, so the watch lasts as long as
    // the request.
    call.stop = stop.token();
    auto answer = models::HttpExchange(call);
    if (!answer.ok()) {
      base_.WorkflowError("request error", answer.status().message());
      return {true, Json(), answer.status()};
    }
    Json header = Json::object();
    // Names that differ only in case share one key, and push_back makes its value an array: two
    // Set-Cookie lines give one list of two, and a single line a list of one.
    for (auto& [name, value] : answer->headers) header[CanonicalHeader(name)].push_back(value);
    // The body stays text unless it parses as a non-empty object or array, so 42, "ok", {} and []
    // are returned as they were received.
    Json body = answer->body;
    if (auto parsed = json::Parse(answer->body);
        parsed.ok() && (parsed->is_object() || parsed->is_array()) && !parsed->empty()) {
      body = std::move(*parsed);
    }
    return {true,
            Json{{"code", answer->status},
                 {"content_length", answer->content_length},
                 {"header", std::move(header)},
                 {"body", std::move(body)}},
            {}};
  }

  std::string Method;
  std::string Url;
  Json QueryParams = Json::object();
  models::HttpHeaders RequestHeaders;  // by name
  std::string RequestBody;
  // In seconds; Run multiplies it by 1000 for the call.
  int64_t Timeout = 10;
  std::string Cookies;
  Status read_error;

 private:
  Status Logged(const std::string& message) const {
    base_.WorkflowError(message);
    return Status::Error(message);
  }

  // The URL's query and the extra parameters, encoded again and sorted by name.
  std::string WithQuery(const std::string& url) const {
    // The fragment goes first, since a "?" inside it would otherwise be taken for the start of the
    // query: "/p?a=1#x?y" leaves "/p?a=1".
    std::string base = url.substr(0, url.find('#'));
    size_t mark = base.find('?');
    utils::QueryParams params =
        mark == std::string::npos ? utils::QueryParams{} : utils::ParseQuery(std::string_view(base).substr(mark + 1));
    base = base.substr(0, mark);
    // Parameters are added to those of the URL and replace none: a=1 in the URL and a=2 here are
    // both sent. {"id":[1,2]} becomes two entries named id[], and an empty array adds nothing.
    for (auto& [name, value] : QueryParams.items()) {
      if (value.is_array()) {
        for (const Json& e : value) params.emplace_back(name + "[]", base::PlainValue(e));
      } else {
        params.emplace_back(name, base::PlainValue(value));
      }
    }
    std::string query = utils::EncodeQuery(std::move(params));
    return query.empty() ? base : base + "?" + query;
  }

  // Cookies come first, so that a "Cookie" entry in RequestHeaders finds the line built from them
  // and replaces it.
  models::HttpHeaders Headers() const {
    models::HttpHeaders out;
    std::string cookie;
    for (size_t start = 0; start <= Cookies.size() && !Cookies.empty();) {
      size_t end = Cookies.find("; ", start);
      std::string piece = Cookies.substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t eq = piece.find('=');
      // A piece is kept only with exactly one "=": "a=1; b; c=2=3; d=4" gives "a=1; d=4".
      if (eq != std::string::npos && piece.find('=', eq + 1) == std::string::npos) {
        if (!cookie.empty()) cookie += "; ";
        cookie += piece;
      }
      if (end == std::string::npos) break;
      start = end + 2;
    }
    if (!cookie.empty()) out.emplace_back("Cookie", cookie);
    for (const auto& [name, value] : RequestHeaders) {
      // Host is recognised in any case and sent under one spelling; an empty value leaves it out.
      if (Lower(name) == "host") {
        if (!value.empty()) out.emplace_back("Host", value);
        continue;
      }
      auto same = std::find_if(out.begin(), out.end(), [&](const auto& h) { return h.first == name; });
      if (same != out.end()) {
        same->second = value;
      } else {
        out.emplace_back(name, value);
      }
    }
    return out;
  }
};

Result<std::unique_ptr<IApp>> NewApiRequest(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  auto node = std::make_unique<ApiRequest>(*data, std::move(base));
  // This comes before Check, which looks only at the timeout, method and URL and would accept a
  // node whose headers failed to parse.
  if (!node->read_error.ok()) return node->read_error;
  if (Status st = node->Check(); !st.ok()) return base::CheckFailure(*data, st);
  return std::unique_ptr<IApp>(std::move(node));
}

}  // namespace

// The rows are static, so the returned span stays valid after the call.
std::span<const base::NodeType> ApiRequestNodes() {
  // The sample's port is closed: the run fails with the connection error.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "api-request",
       .construct = &NewApiRequest,
       .sample = {R"({"url":"http://127.0.0.1:1/","method":"GET"})", true}},
  };
  return kRows;
}

}  // namespace vireon::apps::web
