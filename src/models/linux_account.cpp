/*
 * Finds or allocates a numeric Linux id for a user name, trying the Redis cache, then the table,
 * then a hash of the name. An id found in the table is copied to the cache for the next call. A
 * new id is hashed into range, moved past ids already taken, inserted, cached and given its
 * folder, in that order. Only this allocating path touches the file system.
 */
#include "models/linux_account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "env/settings.h"
#include "models/store_common.h"
#include "storage/database.h"
#include "storage/model.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"

namespace vireon::models {
namespace {

// Needs r within 1..31, because shifting a 32-bit value by 32 is undefined; the callers use 13 and
// 15.
uint32_t Rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Accepts digits alone: "12a", "-1", an empty text and a number beyond 64 bits all give nullopt.
std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The run mode is part of the key, so processes in different modes that share one Redis do not
// read each other's ids.
std::string CacheKey(const std::string& user) {
  return "uidmap_" + user + "_" + env::RunTimeCmdFlag.runmode;
}

// A failed write is only logged, since the table remains the source of the id.
void WriteCache(const std::string& user, uint32_t uid) {
  if (auto pool = utils::RdsPool()) {
    auto r = pool->Borrow().Command({"SET", CacheKey(user), std::to_string(uid)});
    if (!r.ok()) log::Error("GetLinuxUserId=>cache:", r.status());
  }
}

}  // namespace

Status RegisterLinuxAccountModels() {
  using namespace storage;
  return RegisterModel(Model("linux_user_namespace",
                             {BigInt("id").AutoIncrement(), Varchar("user", 100).Default(""),
                              Varchar("uid", 20).Default(""), Varchar("seq", 50).Default(""),
                              Timestamp("create_at").AutoNowAdd()},
                             {Key({"user"}), Key({"uid"})}));
}

uint32_t MurmurHash3X86_32(std::string_view data, uint32_t seed) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
  uint32_t h = seed;
  size_t blocks = n / 4;
  for (size_t i = 0; i < blocks; ++i) {
    // Builds the block byte by byte in little-endian order, so the hash is the same on every
    // machine and needs no aligned input: bytes 01 02 03 04 give 0x04030201.
    uint32_t k = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 |
                 uint32_t(bytes[4 * i + 2]) << 16 | uint32_t(bytes[4 * i + 3]) << 24;
    k *= c1;
    k = Rotl(k, 15);
    k *= c2;
    h ^= k;
    h = Rotl(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  const unsigned char* tail = bytes + blocks * 4;
  uint32_t k = 0;
  // Mixes in the 0 to 3 bytes left after the blocks. For n = 7 there is one block and n & 3 is 3,
  // so all three cases run in turn; for n = 8 none does.
  switch (n & 3) {
    case 3: k ^= uint32_t(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= uint32_t(tail[1]) << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = Rotl(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= static_cast<uint32_t>(n);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

uint32_t LinuxUidOfHash(uint32_t h) {
  // Three divisions or one addition are enough: 4294967295 becomes 429496729, 42949672, then
  // 4294967, and 999999 becomes 1999999.
  for (int i = 0; i < 1000 && (h < 1000000 || h > 9999999); ++i) h = h > 9999999 ? h / 10 : h + 1000000;
  return h;
}

uint32_t getValidLinuxUid(std::string_view text) { return LinuxUidOfHash(MurmurHash3X86_32(text, 0)); }

Result<uint32_t> GetLinuxUserId(const std::string& user, const std::string& work_dir) {
  if (auto pool = utils::RdsPool()) {
    auto cached = utils::RedisGetText(*pool, CacheKey(user));
    if (cached.ok()) {
      auto v = ParseUnsigned(*cached);
      // A cached value that is malformed, zero or wider than 32 bits counts as a miss, and the
      // table decides.
      if (v && *v != 0 && *v <= UINT32_MAX) return static_cast<uint32_t>(*v);
    }
  }
  auto db = Db();
  if (!db.ok()) return db.status();
  // A row whose uid is not a number is passed over; the user's numeric row wins, so a
  // damaged row does not make every call allocate again.
  auto rows = (*db)->Query("SELECT uid FROM linux_user_namespace WHERE user=? ORDER BY id", {user});
  if (rows.ok()) {
    for (const auto& row : *rows) {
      auto v = ParseUnsigned(row.Text("uid"));
      if (!v || *v > UINT32_MAX) continue;
      WriteCache(user, static_cast<uint32_t>(*v));
      return static_cast<uint32_t>(*v);
    }
  }

  int64_t n = 0;
  uint32_t candidate = getValidLinuxUid(user);
  while (true) {
    auto taken = (*db)->QueryRow("SELECT id FROM linux_user_namespace WHERE uid=? LIMIT 1",
                                 {std::to_string(candidate)});
    // Only a definite not-found frees the candidate; any other error ends the call, so a failed
    // query cannot pass for an unused id.
    if (taken.status().IsNotFound()) break;
    if (!taken.ok()) return Status::Error("GetLinuxUserId=>query table error:" + taken.status().message());
    ++n;
    // Each collision hashes a new text: "demo", then "demo_1", then "demo_2". The last n is stored
    // as seq.
    candidate = getValidLinuxUid(user + "_" + std::to_string(n));
  }
  auto ins = (*db)->Exec("INSERT INTO linux_user_namespace (user, uid, seq, create_at) VALUES (?, ?, ?, ?)",
                         {user, std::to_string(candidate), std::to_string(n), NowText()});
  if (!ins.ok()) {
    log::Error("GetLinuxUserId=>create db record error, user:" + user + ", uid:" + std::to_string(candidate) +
               ", seq:" + std::to_string(n) + ", err:" + ins.status().message());
    return candidate;
  }
  WriteCache(user, candidate);

  std::string path = work_dir + "/space/" + std::to_string(candidate);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Sets the mode explicitly because the umask affects newly made folders and an existing one
  // keeps its old mode.
  if (!ec && ::chmod(path.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) return Status::Error("GetLinuxUserId=>MkdirAll, path:" + path + " error:" + ec.message());
  // Giving a folder to another user id needs root or CAP_CHOWN on Linux.
  if (::chown(path.c_str(), candidate, candidate) != 0) {
    return Status::Error("GetLinuxUserId=>Chown, path:" + path + ", uid:" + std::to_string(candidate) +
                         ", gid:" + std::to_string(candidate) + " error:" + std::strerror(errno));
  }
  return candidate;
}

}  // namespace vireon::models
