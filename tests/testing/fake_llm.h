#pragma once
// Fakes of the language-model services on loopback, each on a FakeHttpServer:
// - Kimi: checks the Bearer key ("sk-good" and "sk-empty" pass; anything else gets 401 with a
//   JSON error); a chat whose user message is "plain" is answered with a non-JSON body, one
//   that is "boom" with 500; else the reply echoes the model and the user message. The model
//   list of "sk-good" has two models with permissions and one without; that of "sk-empty"
//   only models without.
// - Ollama: embeddings are a normalised hashed bag of words of 768 dimensions, so a text
//   matches itself with score 1; generate echoes its prompt; the tags list
//   "nomic-embed-text:latest", "nomic-embed-text" and "llama3:8b"; the model "missing" is a
//   404 {"error": ...}.
// - Qdrant: collections in memory, dot-product search with the threshold; refuse_create makes
//   a create answer 400.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_http.h"

namespace vireon::testing {

// The fake's embedding of a text.
std::vector<float> BagOfWordsVector(const std::string& text);

class FakeKimi {
 public:
  FakeKimi();
  std::string Url() const { return server_->Url(""); }
  std::vector<HttpRequest> requests() const { return server_->requests(); }

 private:
  std::unique_ptr<FakeHttpServer> server_;
};

class FakeOllama {
 public:
  FakeOllama();
  std::string Url() const { return server_->Url(""); }
  std::vector<HttpRequest> requests() const { return server_->requests(); }

 private:
  std::unique_ptr<FakeHttpServer> server_;
};

class FakeQdrant {
 public:
  struct Point {
    std::vector<float> vector;
    std::string content;
  };
  FakeQdrant();
  std::string Url() const { return server_->Url(""); }
  // Every request's method and raw path, in order.
  std::vector<HttpRequest> requests() const { return server_->requests(); }
  std::vector<std::string> Collections() const;
  size_t PointCount(const std::string& collection) const;
  // Answers of the collection's creation: its size and distance ("" when not created).
  std::string CreatedWith(const std::string& collection) const;
  void AddPoint(const std::string& collection, Point p);
  std::atomic<bool> refuse_create{false};

 private:
  HttpResponse Handle(const HttpRequest& r);
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Point>> collections_;
  std::map<std::string, std::string> created_with_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace vireon::testing
