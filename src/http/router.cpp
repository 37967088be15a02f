/*
 * Keeps one tree of path segments for each method. Add walks the pattern's segments, making nodes
 * where none exist, and puts the handler on the last one. Match walks the same tree with the
 * segments of the request path and backs out of a branch that ends without a handler, so both must
 * split paths through Segments.
 */
#include "http/router.h"

namespace vireon::http {

// One position in a path. Its parameter child is shared by the routes through it, hence a single
// param_name; handler is null where no route ends.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Handler> handler;
};

namespace {

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  out.reserve(8);  // "/v1/<area>/<action>" and a few parameters
  std::size_t start = 0;
  // With <= a trailing slash yields a last empty segment: "/v1/" gives "", "v1", "" and differs
  // from "/v1".
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    out.push_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

Status Router::Add(std::string_view method, std::string_view pattern, Handler handler) {
  auto& root = roots_[Upper(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  for (std::string_view seg : Segments(pattern)) {
    // A lone ":" has no name and is a literal segment.
    if (seg.size() > 1 && seg.front() == ':') {
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(seg.substr(1));
      } else if (node->param_name != seg.substr(1)) {
        return Status::Error("route " + std::string(pattern) + ": parameter name differs from an earlier route");
      }
      node = node->param.get();
    } else {
      auto& next = node->literal[std::string(seg)];
      if (!next) next = std::make_unique<Node>();
      node = next.get();
    }
  }
  if (node->handler) return Status::Error("route " + std::string(method) + " " + std::string(pattern) + " twice");
  node->handler = std::make_unique<Handler>(std::move(handler));
  return {};
}

const Handler* Router::Match(std::string_view method, std::string_view path,
                             std::map<std::string, std::string>* params) const {
  auto root = roots_.find(Upper(method));
  if (root == roots_.end()) return nullptr;
  auto segs = Segments(path);
  // Depth-first so that a literal segment is tried before a parameter at each level.
  std::vector<std::pair<std::string, std::string>> bound;
  bound.reserve(segs.size());
  auto walk = [&](auto&& self, const Node* node, std::size_t i) -> const Handler* {
    // Null when the path is only the beginning of a longer route; the caller then tries its other
    // branch.
    if (i == segs.size()) return node->handler.get();
    // Literal segments compare decoded; parameters are bound as sent (decoded by the caller).
    std::string_view literal = segs[i];
    std::string decoded;
    if (literal.find('%') != std::string_view::npos) {
      // decoded owns the bytes that literal points to, so it has to outlive the lookup.
      decoded = PercentDecode(literal);
      literal = decoded;
    }
    if (auto it = node->literal.find(literal); it != node->literal.end()) {
      // With routes "/a/b/c" and "/a/:x/d", the path "/a/b/d" fails below "b" and comes back to
      // bind x to "b".
      if (const Handler* h = self(self, it->second.get(), i + 1)) return h;
    }
    if (node->param && !segs[i].empty()) {
      bound.emplace_back(node->param_name, std::string(segs[i]));
      if (const Handler* h = self(self, node->param.get(), i + 1)) return h;
      // Takes back the binding of the failed branch, so bound holds just the parameters on the
      // current way.
      bound.pop_back();
    }
    return nullptr;
  };
  const Handler* h = walk(walk, root->second.get(), 0);
  // params is written only after a match, so a failed one leaves it untouched.
  if (h && params) {
    for (auto& [k, v] : bound) (*params)[k] = std::move(v);
  }
  return h;
}

}  // namespace vireon::http
