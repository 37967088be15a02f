#pragma once
// Routes by method and path. A pattern is split at "/": a segment ":name" matches one
// non-empty segment and hands it over as a parameter; any other segment matches literally.
// Literal segments win over parameters. Built once at start; read-only afterwards.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "utils/status.h"

namespace vireon::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Fails when the method already has an entry for the same path shape.
  Status Add(std::string_view method, std::string_view pattern, Handler handler);

  // The handler for method and path (as sent: literal segments compare percent-decoded,
  // parameters are handed over as sent), with the parameters filled in; nullptr when the
  // method has no such path (also when only another method has it).
  const Handler* Match(std::string_view method, std::string_view path,
                       std::map<std::string, std::string>* params) const;

 private:
  struct Node;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> roots_;  // by upper-case method
};

// Registers routes under a path prefix: Namespace(router, "/v1").Sub("/workflow").Post(...).
class Namespace {
 public:
  Namespace(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  Namespace Sub(std::string_view prefix) const { return Namespace(router_, prefix_ + std::string(prefix)); }
  Status Get(std::string_view pattern, Handler h) const { return router_.Add("GET", Full(pattern), std::move(h)); }
  Status Post(std::string_view pattern, Handler h) const {
    return router_.Add("POST", Full(pattern), std::move(h));
  }
  Status Add(std::string_view method, std::string_view pattern, Handler h) const {
    return router_.Add(method, Full(pattern), std::move(h));
  }

 private:
  std::string Full(std::string_view pattern) const { return prefix_ + std::string(pattern); }
  Router& router_;
  std::string prefix_;
};

}  // namespace vireon::http
