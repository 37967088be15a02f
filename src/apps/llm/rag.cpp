/*
 * Turns text files into searchable vectors and answers questions from them. On the way in, a file
 * is read, decoded to code points, split, encoded back to UTF-8, embedded by Ollama and upserted
 * into Qdrant. On the way out, a question is embedded, matched against the collection, and its
 * hits can be pasted into a prompt for a model. Both ways start from GetStore, which makes sure
 * the collection exists. No state is kept between calls: the collection name and the two server
 * addresses travel as arguments or in a Store.
 */
#include "apps/llm/rag.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "models/knowledge.h"
#include "pkg/ollama/ollama.h"
#include "pkg/qdrant/qdrant.h"
#include "utils/logger.h"

namespace vireon::apps::llm {
namespace {

constexpr float kScoreThreshold = 0.8f;

// Decodes UTF-8 so that the splitter counts characters, not bytes, and cannot cut inside one. A
// malformed byte becomes U+FFFD instead of failing the whole text.
std::u32string Decode(const std::string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xE4 >> 4 is 14, so three bytes. A stray
    // continuation byte matches no case and gives 0.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits. For E4 BD A0, n is 3 and the mask 0x0F, leaving
    // 4; the loop then adds 0x3D and 0x20, six bits at a time, to reach 0x4F60.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    bool ok = true;
    for (int k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, not n, so a valid character starting inside the broken sequence
      // is still decoded.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The reverse of Decode, choosing one to four bytes by the size of the code point. Each U+FFFD put
// in by Decode comes out as three bytes.
std::string Encode(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool Space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::u32string TrimU(const std::u32string& s) {
  size_t b = 0, e = s.size();
  while (b < e && Space(s[b])) ++b;
  while (e > b && Space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Splits at the coarsest separator present, goes to finer ones only for pieces that are still too
// long, and merges short neighbours back together up to size_.
class Splitter {
 public:
  Splitter(int64_t size, int64_t overlap) : size_(size), overlap_(overlap) {}

  std::vector<std::u32string> Split(const std::u32string& text, std::vector<std::u32string> seps) const {
    std::vector<std::u32string> out;
    std::u32string sep = seps.back();
    std::vector<std::u32string> rest;
    for (size_t i = 0; i < seps.size(); ++i) {
      if (seps[i].empty()) {
        // The empty separator means a cut at each code point. Nothing finer exists, so rest stays
        // empty and the recursion ends here.
        sep = seps[i];
        break;
      }
      if (text.find(seps[i]) != std::u32string::npos) {
        sep = seps[i];
        // Only the separators after the chosen one are passed down, so the list shrinks with each
        // level and the recursion is bounded.
        rest.assign(seps.begin() + static_cast<long>(i) + 1, seps.end());
        break;
      }
    }
    std::vector<std::u32string> pieces;
    if (sep.empty()) {
      for (char32_t c : text) pieces.emplace_back(1, c);
    } else {
      size_t at = 0;
      for (size_t hit; (hit = text.find(sep, at)) != std::u32string::npos; at = hit + sep.size())
        pieces.push_back(text.substr(at, hit - at));
      pieces.push_back(text.substr(at));
    }
    std::vector<std::u32string> good;
    for (auto& p : pieces) {
      if (p.empty()) continue;
      // The test is strict: a piece of exactly size_ code points is not merged but split further
      // if separators remain.
      if (static_cast<int64_t>(p.size()) < size_) {
        good.push_back(std::move(p));
        continue;
      }
      if (!good.empty()) {
        // The short pieces collected so far are written out before the long one, which keeps the
        // chunks in text order.
        Merge(good, sep, &out);
        good.clear();
      }
      if (rest.empty()) {
        out.push_back(std::move(p));
      } else {
        auto deeper = Split(p, rest);
        out.insert(out.end(), deeper.begin(), deeper.end());
      }
    }
    if (!good.empty()) Merge(good, sep, &out);
    return out;
  }

 private:
  // Packs pieces into chunks, with total always the length of current joined by sep. With size 10,
  // overlap 4 and a one-space separator, "aaa", "bbb", "ccc" go as follows: the first two make 7,
  // the third would make 11, so "aaa bbb" is emitted. Dropping "aaa" and its space leaves 3,
  // within the overlap, and the next chunk becomes "bbb ccc".
  void Merge(const std::vector<std::u32string>& pieces, const std::u32string& sep,
             std::vector<std::u32string>* out) const {
    const int64_t sep_len = static_cast<int64_t>(sep.size());
    std::vector<std::u32string> current;
    int64_t total = 0;
    auto emit = [&] {
      std::u32string doc;
      for (size_t i = 0; i < current.size(); ++i) {
        if (i) doc += sep;
        doc += current[i];
      }
      doc = TrimU(doc);
      if (!doc.empty()) out->push_back(std::move(doc));
    };
    for (const auto& p : pieces) {
      const int64_t len = static_cast<int64_t>(p.size());
      if (total + len + (current.empty() ? 0 : sep_len) > size_ && !current.empty()) {
        emit();
        // Pieces are dropped from the front until the rest is within the overlap and the new piece
        // also fits. The second condition matters when the overlap alone would allow more than
        // there is room for.
        while (total > overlap_ || (total + len + (current.empty() ? 0 : sep_len) > size_ && total > 0)) {
          // A separator is subtracted only if another piece follows, mirroring how it is added
          // below; otherwise total would drift from the real length.
          total -= static_cast<int64_t>(current.front().size()) + (current.size() > 1 ? sep_len : 0);
          current.erase(current.begin());
          if (current.empty()) {
            total = 0;
            break;
          }
        }
      }
      current.push_back(p);
      total += len + (current.size() > 1 ? sep_len : 0);
    }
    if (!current.empty()) emit();
  }

  int64_t size_;
  int64_t overlap_;
};

}  // namespace

std::vector<std::string> SplitText(const std::string& text, int64_t size, int64_t overlap) {
  // A size below 1 counts as 1 and a negative overlap as 0.
  Splitter splitter(std::max<int64_t>(size, 1), std::max<int64_t>(overlap, 0));
  std::vector<std::string> out;
  // The order runs from paragraphs to lines to words. The closing empty separator is what lets a
  // single overlong word still be cut.
  for (const auto& c : splitter.Split(Decode(text), {U"\n\n", U"\n", U" ", U""})) out.push_back(Encode(c));
  return out;
}

Result<std::vector<ChunkDoc>> TextToChunks(const std::string& path, int64_t size, int64_t overlap) {
  // Binary mode keeps the platform from translating line ends, so the splitter sees the file's own
  // bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("open " + path + ": no such file or directory");
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<ChunkDoc> docs;
  for (auto& c : SplitText(ss.str(), size, overlap)) docs.push_back(ChunkDoc{std::move(c)});
  return docs;
}

Status TextToEmbedding(const std::string& path, int64_t size, int64_t overlap, const std::string& collection,
                       const std::string& qdrant_url, const std::string& ollama_url) {
  auto docs = TextToChunks(path, size, overlap);
  if (!docs.ok()) return docs.status();
  log::Info("docs===>", collection, " ", docs->size());
  // The store is opened before the empty check, so an empty file still leaves an existing
  // collection behind.
  auto store = GetStore(collection, qdrant_url, ollama_url);
  if (!store.ok()) {
    log::Error("getStore###### ", collection, " ", qdrant_url, " ", ollama_url, " ", store.status().message());
    return store.status();
  }
  if (docs->empty()) return {};
  std::vector<std::string> texts;
  for (const auto& d : *docs) texts.push_back(d.content);
  auto vectors = ollama::Embed(ollama_url, texts);
  Status st = vectors.status();
  if (st.ok()) {
    std::vector<qdrant::Point> points;
    // Vector i is paired with chunk i, so the texts must be sent in the order of docs and the
    // reply must hold one vector for each.
    for (size_t i = 0; i < docs->size(); ++i) points.push_back({(*vectors)[i], (*docs)[i].content, (*docs)[i].metadata});
    st = qdrant::Upsert(collection, qdrant_url, points);
  }
  if (!st.ok()) log::Error("storeDocs###### ", st.message());
  return st;
}

Result<Store> GetStore(const std::string& collection, const std::string& qdrant_url, const std::string& ollama_url) {
  if (collection.empty()) return Status::Error("qdrant: missing collection name");
  auto names = qdrant::ListCollections(qdrant_url);
  if (!names.ok()) return names.status();
  if (std::find(names->begin(), names->end(), collection) == names->end()) {
    if (Status st = qdrant::CreateCollection(collection, qdrant_url); !st.ok()) return st;
  }
  // This only checks that the Ollama address is usable; the Store keeps the address as it was
  // given.
  auto base = ollama::ServerBase(ollama_url);
  if (!base.ok()) return base.status();
  return Store{collection, qdrant_url, ollama_url};
}

Result<std::vector<ChunkDoc>> UseRetriaver(const Store& store, const std::string& question, int64_t k) {
  auto fail = [](const Status& st) { return Status::Error("检索文档失败: " + st.message()); };
  // The question goes through the same Embed call as the chunks, since vectors can only be
  // compared when they come from the same embedding.
  auto vectors = ollama::Embed(store.ollama_url, {question});
  if (!vectors.ok()) return fail(vectors.status());
  auto hits = qdrant::Search(store.collection, store.qdrant_url, vectors->front(), k, kScoreThreshold);
  if (!hits.ok()) return fail(hits.status());
  std::vector<ChunkDoc> docs;
  for (auto& h : *hits) docs.push_back(ChunkDoc{std::move(h.content), std::move(h.metadata), h.score});
  return docs;
}

Result<OllamaModel> GetOllamaModel(const std::string& model, const std::string& ollama_url) {
  auto base = ollama::ServerBase(ollama_url);
  if (!base.ok()) return base.status();
  // Unlike Store, this keeps the address in the form ServerBase returns.
  return OllamaModel{model, *base};
}

std::string QAPrompt(const std::vector<ChunkDoc>& docs, const std::string& question) {
  std::string context;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i) context += "\n\n";
    context += docs[i].content;
  }
  return "Use the following pieces of context to answer the question at the end. If you don't know the answer, "
         "just say that you don't know, don't try to make up an answer.\n\n" +
         context + "\n\nQuestion: " + question + "\nHelpful Answer:";
}

Result<std::string> GetQAAnswer(const OllamaModel& model, const std::vector<ChunkDoc>& docs,
                                const std::string& question) {
  auto r = ollama::GenerateCompletion(model.model, QAPrompt(docs, question), model.server);
  if (!r.ok()) return r.status();
  return (*r)["response"].get<std::string>();
}

void DeleteKnowledge(const std::string& user, const std::vector<int64_t>& ids) {
  // The deleted rows are returned because they hold the name and server of each collection; the
  // ids alone would not be enough to find them.
  for (const auto& k : models::DeleteKnowledgeRows(user, ids)) {
    if (Status st = qdrant::DeleteCollection(k.CollectionName, k.DbServer); !st.ok())
      log::Warn("delete qrant collection:", k.CollectionName, ", error:", st.message());
  }
}

}  // namespace vireon::apps::llm
