#include "utils/queue.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "env/settings.h"
#include "utils/concat.h"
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

// After a leased take failed, for this long its queue's takes first return what the holder's
// list holds that no job does (utils::ReturnUnheldTaken): the lost take may be run by Redis
// only when it goes on after a stall, at any time.
constexpr int64_t kSettleTakenMs = 30000;
std::mutex settle_mu;
std::map<std::string, int64_t> settle_until_ms;  // by queue id, steady clock

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SettleTakenLater(const std::string& id) {
  std::lock_guard lock(settle_mu);
  settle_until_ms[id] = SteadyNowMs() + kSettleTakenMs;
}

void SettleTaken(const std::string& id) {
  {
    std::lock_guard lock(settle_mu);
    auto it = settle_until_ms.find(id);
    if (it == settle_until_ms.end()) return;
    if (SteadyNowMs() >= it->second) {
      settle_until_ms.erase(it);
      return;
    }
  }
  (void)ReturnUnheldTaken(id);
}

// Whether Redis knows BLMOVE (6.2 on); false from the first refusal on.
std::atomic<bool> moves_supported{true};

bool IsUnknownCommand(const Status& st) {
  return st.message().find("unknown command") != std::string::npos;
}

std::shared_ptr<RedisPool> QueuePool(std::string_view engine) {
  if (engine == kEngineFast) return nullptr;
  return RdsPool();
}

std::string EvpBase64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

Result<std::string> EvpBase64Decode(std::string_view in) {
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

// The calling thread's ReturningConsumer state: the queue it popped last and whether a wake
// for it is owed.
struct Returning {
  bool armed = false;
  bool owed = false;
  std::shared_ptr<TextFifo> home;  // kept alive: a test may drop the queue meanwhile
};
thread_local Returning returning;

void Settle(Returning& r) {
  if (r.owed && r.home) r.home->WakeOne();
  r.owed = false;
}

void EnqueueInProcess(const std::string& id, std::string value) {
  auto fifo = QueueCMap().Get(id);
  Returning& r = returning;
  if (r.armed && !r.owed && r.home == fifo) {
    r.owed = true;
    fifo->EnqueueQuietly(std::move(value));
  } else {
    fifo->Enqueue(std::move(value));
  }
}

// The direct consumers by queue id; few, and looked at only while there is one. Every push
// of a fast run looks them up, on every thread: each thread keeps its own copy of the list,
// taken again when the generation moves, so that a push neither takes the shared lock nor
// steps the consumer's shared count (lines every I/O thread wrote).
std::shared_mutex direct_mu;
using Directs = std::vector<std::pair<std::string, std::shared_ptr<const DirectConsumer>>>;
Directs directs;
std::atomic<size_t> direct_count{0};
std::atomic<uint64_t> direct_generation{1};

struct DirectView {
  uint64_t generation = 0;
  Directs list;
  // Lists replaced while a direct run is under way on the thread: their consumers may be the
  // ones running or still to run (Pushed), so they go when the run is over.
  std::vector<Directs> retired;
};
thread_local DirectView direct_view;

// The calling thread's DirectRuns: how many scopes it holds, the jobs it may still run, and
// the pushes of the job running now, which run after it.
struct Pushed {
  const DirectConsumer* consumer;  // held by the thread's DirectView
  std::string id, value;
};
struct Direct {
  int scopes = 0;
  int budget = 0;
  bool running = false;
  std::deque<Pushed> pending;
};
thread_local Direct direct;

const DirectConsumer* DirectFor(const std::string& id) {
  if (direct_count.load(std::memory_order_acquire) == 0) return nullptr;
  DirectView& v = direct_view;
  if (v.generation != direct_generation.load(std::memory_order_acquire)) {
    std::shared_lock lock(direct_mu);
    if (direct.running) v.retired.push_back(std::move(v.list));
    v.list = directs;
    v.generation = direct_generation.load(std::memory_order_relaxed);
  }
  for (const auto& [queue, consumer] : v.list) {
    if (queue == id) return consumer.get();
  }
  return nullptr;
}

// Runs the push and then, in order, those its job and theirs made. A push its consumer does
// not take, and whatever is left when something throws, is queued.
void RunDirect(Pushed first) {
  struct Running {
    Running() { direct.running = true; }
    ~Running() {
      direct.running = false;
      for (Pushed& p : direct.pending) EnqueueInProcess(p.id, std::move(p.value));
      direct.pending.clear();
      direct_view.retired.clear();
    }
  } running;
  direct.pending.push_back(std::move(first));
  while (!direct.pending.empty()) {
    Pushed p = std::move(direct.pending.front());
    direct.pending.pop_front();
    if (!(*p.consumer)(p.value)) EnqueueInProcess(p.id, std::move(p.value));
  }
}

}  // namespace

void SetDirectConsumer(std::string_view name, std::string_view engine, DirectConsumer consumer) {
  const std::string id = QueueId(engine, name);
  std::lock_guard lock(direct_mu);
  std::erase_if(directs, [&](const auto& d) { return d.first == id; });
  if (consumer) directs.emplace_back(id, std::make_shared<const DirectConsumer>(std::move(consumer)));
  direct_generation.fetch_add(1, std::memory_order_release);
  direct_count.store(directs.size(), std::memory_order_release);
}

DirectRuns::DirectRuns() {
  if (direct.scopes++ == 0) direct.budget = kDirectRunBudget;
}
DirectRuns::~DirectRuns() { --direct.scopes; }

ReturningConsumer::ReturningConsumer() { returning.armed = true; }
ReturningConsumer::~ReturningConsumer() {
  Settle(returning);
  returning = Returning{};
}
void SettleReturningConsumer() { Settle(returning); }

std::string QueueId(std::string_view engine, std::string_view name) { return Concat({engine, "/", name}); }

Status RPush(std::string_view value, std::string_view name, std::string_view engine) {
  std::string id = QueueId(engine, name);
  auto pool = QueuePool(engine);
  if (!pool) {
    if (direct.scopes > 0 && direct.budget > 0) {
      if (const DirectConsumer* consumer = DirectFor(id)) {
        --direct.budget;
        Pushed p{consumer, std::move(id), std::string(value)};
        if (direct.running) {
          direct.pending.push_back(std::move(p));  // runs once the job pushing it has ended
        } else {
          RunDirect(std::move(p));
        }
        return Status();
      }
    }
    EnqueueInProcess(id, std::string(value));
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

namespace {

// An answer Redis would give a repeat alike (a key of another type, a refused command) is not
// tried again; a broken connection, a time-out or a busy server is.
bool WorthAnotherPush(const Status& st) {
  for (std::string_view answer : {"WRONGTYPE", "ERR", "NOPERM", "NOAUTH", "WRONGPASS"}) {
    if (st.message().rfind(answer, 0) == 0) return false;
  }
  return true;
}

}  // namespace

Status PushRunElement(std::string_view value, std::string_view name, std::string_view engine) {
  Status st = RPush(value, name, engine);
  if (st.ok() || !WorthAnotherPush(st)) return st;
  const auto bound = std::chrono::milliseconds(std::max<int64_t>(0, env::RunTimeCmdFlag.QueuePushRetryMs));
  const auto until = std::chrono::steady_clock::now() + bound;
  std::chrono::milliseconds pause(50);
  int attempts = 1;
  while (std::chrono::steady_clock::now() + pause <= until) {
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(1000));
    ++attempts;
    if (auto pool = QueuePool(engine); pool && st.message().find("timeout") != std::string::npos) {
      // LPOS: Redis 6.0.6 on; an older server answers an error, and the push is tried again.
      auto there = pool->Borrow().Command({"LPOS", QueueId(engine, name), value});
      if (there.ok() && !there->IsNil()) return Status();
    }
    st = RPush(value, name, engine);
    if (st.ok()) {
      log::Warn("rpush ", value, " to ", QueueId(engine, name), " succeeded at attempt ", attempts);
      return st;
    }
    if (!WorthAnotherPush(st)) break;
  }
  return Status::Error("push to queue " + QueueId(engine, name) + " failed after " + std::to_string(attempts) +
                       " attempts: " + st.message());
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
                                              int64_t timeout_ms, std::stop_token stop, Lease* lease) {
  std::string id = QueueId(engine, name);
  auto pool = QueuePool(engine);
  if (!pool) {
    auto fifo = QueueCMap().Get(id);
    if (Returning& r = returning; r.armed) {
      if (r.home != fifo) {
        Settle(r);
        r.home = fifo;
      }
      r.owed = false;  // this pop takes the element a wake was owed for, or finds it taken
    }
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
  const std::string holder = lease ? LeaseHolder() : std::string();
  const std::string taken = holder.empty() ? std::string() : LeaseTakenKey(holder, id);
  for (;;) {
    if (stop.stop_requested()) return std::optional<std::string>();
    if (!taken.empty()) SettleTaken(id);
    int64_t round = left;
    if (stoppable) round = round > 0 ? std::min(round, kStopRoundMs) : kStopRoundMs;
    std::string seconds = RedisNumberText(static_cast<double>(round) / 1000);
    int wait_ms = round > 0 ? static_cast<int>(round) + kBlockingGraceMs : 0;
    if (!taken.empty() && moves_supported.load(std::memory_order_relaxed)) {
      auto r = h.CommandWithTimeout({"BLMOVE", id, taken, "LEFT", "RIGHT", seconds}, wait_ms);
      if (r.ok() && r->type == RedisReply::Type::kString) {
        *lease = Lease(taken, r->str);
        return std::optional<std::string>(std::move(r->str));
      }
      if (!r.ok() && IsUnknownCommand(r.status())) {
        moves_supported.store(false, std::memory_order_relaxed);
        log::Warn("this Redis has no BLMOVE: work is taken with BLPOP and then leased");
        continue;
      }
      if (!r.ok()) {
        SettleTakenLater(id);
        return r.status();
      }
      if (!r->IsNil()) return Status::Error("invalid result:" + r->str);
      if (!stoppable) return std::optional<std::string>();
    } else {
      auto r = h.CommandWithTimeout({"BLPOP", id, seconds}, wait_ms);
      if (!r.ok()) return r.status();
      if (!r->IsNil() || !stoppable) {
        auto got = PairElement(*r);
        if (!taken.empty() && got.ok() && *got) {
          if (auto l = h.Command({"RPUSH", taken, **got}); l.ok()) {
            *lease = Lease(taken, **got);
          } else {
            log::Warn("lease of ", **got, " not taken: ", l.status());
          }
        }
        return got;
      }
    }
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
  if (auto st = SetKeyEx(key, EvpBase64Encode(bytes), kStoredFileSeconds); !st.ok()) return st;
  return RPush(key, GetFilesQueueKey(uid), kEngineStandard);
}

Result<std::string> GetFileFromRedis(const std::string& uid, const std::string& path) {
  auto pool = RdsPool();
  if (!pool) return Status::Error("redis is not configured");
  auto text = RedisGetText(*pool, StoredFileKey(uid, path));
  if (!text.ok()) return text.status();
  return EvpBase64Decode(*text);
}

QueuedWork::QueuedWork(std::string_view uid, std::string_view engine)
    : key_(GetExecutionInQueueAppInstCountKey(uid)), engine_(engine) {}

QueuedWork::Pushed QueuedWork::Push(std::string_view element, std::string_view queue) const {
  Pushed p{Raise(), Status()};
  p.status = PushRunElement(element, queue, engine_);
  return p;
}

Result<int64_t> QueuedWork::Raise() const { return InQueueAppInstCMapInt64().Incr(key_, engine_); }
Result<int64_t> QueuedWork::Lower() const { return InQueueAppInstCMapInt64().Decr(key_, engine_); }

std::string GetExecutionKey(std::string_view uid) { return Concat({"execution#", uid}); }
std::string GetExecutionStatusKey(std::string_view uid) { return Concat({"execution#status#", uid}); }
std::string GetExecutionInQueueAppInstCountKey(std::string_view uid) {
  return Concat({"execution#inqueue#appInst#cnt#", uid});
}
std::string GetExecutionRunningAppInstCountKey(std::string_view uid) {
  return Concat({"execution#running#appInst#cnt#", uid});
}
std::string GetFilesQueueKey(std::string_view uid) { return Concat({"files#", uid}); }
std::string GetAppInstKey(std::string_view user, std::string_view uid, std::string_view node_id,
                          int64_t index, int64_t loop_index) {
  return Concat({"appInst#", user, "#", uid, "#", node_id, "#", std::to_string(index), "#",
                 std::to_string(loop_index)});
}

std::string GetDistributedLockType() { return RdsPool() ? "redis" : "db"; }

}  // namespace vireon::utils
