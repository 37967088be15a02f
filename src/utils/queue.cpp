#include "utils/queue.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>

#include "utils/concurrent_maps.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/vocabulary.h"

namespace vireon::utils {

namespace {

// Redis commands that wait on the server get this much longer than their own wait.
constexpr int kBlockingGraceMs = 5000;
// The longest a stoppable BLPOP waits before it looks at its stop token.
constexpr int64_t kStopRoundMs = 500;

std::shared_ptr<RedisPool> QueuePool(std::string_view engine) {
  if (engine == kEngineFast) return nullptr;
  return RdsPool();
}

std::string Base64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return Status::Error("illegal base64 data: length " + std::to_string(in.size()));
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return Status::Error("illegal base64 data");
  // The decoder counts the padding as zero bytes.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = in.size() >= 2 && in[in.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string StoredFileKey(const std::string& uid, const std::string& path) {
  return uid + "#" + path;
}

Result<std::optional<std::string>> PairElement(const RedisReply& r) {
  if (r.IsNil()) return std::optional<std::string>();
  if (r.type == RedisReply::Type::kArray && r.elements.size() == 2) {
    return std::optional<std::string>(r.elements[1].str);
  }
  std::string items;
  for (size_t i = 0; i < r.elements.size(); ++i) items += (i ? "," : "") + r.elements[i].str;
  return Status::Error("invalid result:" + items);
}

}  // namespace

std::string QueueId(std::string_view engine, std::string_view name) {
  std::string id(engine);
  id += '/';
  id += name;
  return id;
}

Status RPush(std::string_view value, std::string_view name, std::string_view engine) {
  std::string id = QueueId(engine, name);
  auto pool = QueuePool(engine);
  if (!pool) {
    QueueCMap().Get(id)->Enqueue(std::string(value));
    return Status();
  }
  if (engine != kEngineStandard) return Status();
  auto h = pool->Borrow();
  if (!h.ok()) {
    log::Error("get redis client error", h.status());
    return h.status();
  }
  auto r = h.Command({"RPUSH", id, value});
  if (!r.ok()) {
    log::Error("rpush ", value, " to redis ", id, " error:", r.status());
    return r.status();
  }
  log::Info("rpush ", value, " to redis ", id, " success");
  return Status();
}

Result<std::optional<std::string>> LPopQueue(std::string_view name, std::string_view engine) {
  std::string id = QueueId(engine, name);
  auto pool = QueuePool(engine);
  if (!pool) return QueueCMap().Get(id)->TryDequeue();
  auto r = pool->Borrow().Command({"LPOP", id});
  if (!r.ok()) return r.status();
  if (r->IsNil()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->str));
}

Result<std::optional<std::string>> BLPopQueue(std::string_view name, std::string_view engine,
                                              int64_t timeout_ms, std::stop_token stop) {
  std::string id = QueueId(engine, name);
  auto pool = QueuePool(engine);
  if (!pool) {
    auto fifo = QueueCMap().Get(id);
    if (timeout_ms <= 0) return fifo->Dequeue(stop);
    return fifo->Dequeue(stop, std::chrono::milliseconds(timeout_ms));
  }
  // BLPOP takes seconds with a fraction; 0 waits without limit. With a stop token it waits
  // in rounds of at most kStopRoundMs and looks at the stop between them: breaking the
  // connection under the wait instead could lose an element Redis had already popped.
  const bool stoppable = stop.stop_possible();
  int64_t left = timeout_ms > 0 ? timeout_ms : 0;  // 0: without limit
  auto h = pool->Borrow();
  if (!h.ok()) return h.status();
  for (;;) {
    if (stop.stop_requested()) return std::optional<std::string>();
    int64_t round = left;
    if (stoppable) round = round > 0 ? std::min(round, kStopRoundMs) : kStopRoundMs;
    std::string seconds = RedisNumberText(static_cast<double>(round) / 1000);
    int wait_ms = round > 0 ? static_cast<int>(round) + kBlockingGraceMs : 0;
    auto r = h.CommandWithTimeout({"BLPOP", id, seconds}, wait_ms);
    if (!r.ok()) return r.status();
    if (!r->IsNil() || !stoppable) return PairElement(*r);
    if (timeout_ms > 0) {
      left -= round;
      if (left <= 0) return std::optional<std::string>();
    }
  }
}

Status SetKeyEx(const std::string& key, std::string_view value, int64_t seconds) {
  auto pool = RdsPool();
  if (!pool) return Status::Error("redis is not configured");
  auto h = pool->Borrow();
  if (!h.ok()) {
    log::Error("SetKeyEx=>get redis client error", h.status());
    return h.status();
  }
  auto r = h.Command({"SET", key, value, "EX", std::to_string(seconds)});
  if (!r.ok()) {
    // The value may be large or private: the key names it well enough.
    log::Error("SET ", key, " EX ", seconds, " error:", r.status());
    return r.status();
  }
  return Status();
}

Status SaveFileBytesToRedis(const std::string& uid, const std::string& path,
                            std::string_view bytes) {
  std::string key = StoredFileKey(uid, path);
  if (auto st = SetKeyEx(key, Base64Encode(bytes), kStoredFileSeconds); !st.ok()) return st;
  return RPush(key, GetFilesQueueKey(uid), kEngineStandard);
}

Result<std::string> GetFileFromRedis(const std::string& uid, const std::string& path) {
  auto pool = RdsPool();
  if (!pool) return Status::Error("redis is not configured");
  auto text = RedisGetText(*pool, StoredFileKey(uid, path));
  if (!text.ok()) return text.status();
  return Base64Decode(*text);
}

std::string GetExecutionKey(std::string_view uid) { return "execution#" + std::string(uid); }
std::string GetExecutionStatusKey(std::string_view uid) {
  return "execution#status#" + std::string(uid);
}
std::string GetExecutionInQueueAppInstCountKey(std::string_view uid) {
  return "execution#inqueue#appInst#cnt#" + std::string(uid);
}
std::string GetExecutionRunningAppInstCountKey(std::string_view uid) {
  return "execution#running#appInst#cnt#" + std::string(uid);
}
std::string GetFilesQueueKey(std::string_view uid) { return "files#" + std::string(uid); }
std::string GetAppInstKey(std::string_view user, std::string_view uid, std::string_view node_id,
                          int64_t index, int64_t loop_index) {
  return "appInst#" + std::string(user) + "#" + std::string(uid) + "#" + std::string(node_id) +
         "#" + std::to_string(index) + "#" + std::to_string(loop_index);
}

std::string GetDistributedLockType() { return RdsPool() ? "redis" : "db"; }

}  // namespace vireon::utils
