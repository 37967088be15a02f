/*
 * Resolves an IP address to English country and city names from a memory-mapped MaxMind database.
 * OpenGeoIp builds one GeoIpReader, opens it and publishes it through an atomic pointer, but only
 * once opening has succeeded. GeoIp loads that pointer and hands the text to Lookup; while the
 * pointer is null it answers an empty GeoPlace.
 */
#include "controllers/geo_ip.h"

#include <maxminddb.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "utils/logger.h"

namespace vireon::controllers {

namespace {

// Follows the path kind, "names", "en" inside the entry; the closing nullptr ends the variadic
// path. A missing step or a value that is not text gives an empty string.
std::string EnglishName(MMDB_entry_s* entry, const char* kind) {
  MMDB_entry_data_s data{};
  if (MMDB_get_value(entry, &data, kind, "names", "en", nullptr) != MMDB_SUCCESS) return {};
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  // The database text has no terminating zero, so its length must come from data_size.
  return std::string(data.utf8_string, data.data_size);
}

// The world map's spelling of the countries whose database names differ.
const std::string& MapName(const std::string& name) {
  static const auto* names = new std::unordered_map<std::string, std::string>{
      {"Hong Kong", "China"},
      {"Taiwan", "China"},
      {"Bosnia and Herzegovina", "Bosnia and Herz."},
      {"Solomon Islands", "Solomon Is."},
      {"Falkland Islands", "Falkland Is."},
      {"Antarctica", "Fr. S. Antarctic Lands"},
      {"Equatorial Guinea", "Eq. Guinea"},
      {"North Korea", "Dem. Rep. Korea"},
      {"Czech Republic", "Czech Rep."},
      {"Republic of Korea", "Korea"},
      {"Hashemite Kingdom of Jordan", "Jordan"},
      {"Myanmar [Burma]", "Myanmar"},
      {"Laos", "Lao PDR"},
      {"Republic of the Congo", "Dem. Rep. Congo"},
      {"Republic of Lithuania", "Lithuania"},
      {"Dominican Republic", "Dominican Rep."},
      {"Republic of Moldova", "Moldova"},
      {"Central African Republic", "Central African Rep."},
      {"South Sudan", "S. Sudan"},
      {"Western Sahara", "W. Sahara"},
  };
  auto it = names->find(name);
  // Without a match this returns the argument itself, so the reference lives no longer than the
  // name passed in. Lookup copies it within the same statement.
  return it == names->end() ? name : it->second;
}

}  // namespace

GeoIpReader::~GeoIpReader() {
  if (db_ == nullptr) return;
  MMDB_close(static_cast<MMDB_s*>(db_));
  delete static_cast<MMDB_s*>(db_);
}

std::string GeoIpReader::Open(const std::string& path) {
  auto* db = new MMDB_s{};
  int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db);
  if (status != MMDB_SUCCESS) {
    // db_ is set only after success, so the destructor never closes a database that failed to
    // open.
    delete db;
    return MMDB_strerror(status);
  }
  db_ = db;
  return {};
}

GeoPlace GeoIpReader::Lookup(std::string_view ip) const {
  auto* db = static_cast<MMDB_s*>(db_);
  if (db == nullptr || ip.empty()) return {};
  // The library needs a zero-terminated string, which a string_view does not promise.
  std::string text(ip);
  int gai_error = 0;
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s found = MMDB_lookup_string(db, text.c_str(), &gai_error, &mmdb_error);
  if (gai_error != 0 || mmdb_error != MMDB_SUCCESS || !found.found_entry) return {};
  GeoPlace place;
  place.country = MapName(EnglishName(&found.entry, "country"));
  place.province = EnglishName(&found.entry, "city");
  return place;
}

namespace {
std::atomic<GeoIpReader*> process_reader{nullptr};
}  // namespace

void OpenGeoIp(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto* reader = new GeoIpReader;  // kept for the life of the process
    std::error_code ec;
    // The error_code overload does not throw for a path that cannot be examined; that case is
    // treated as a missing file.
    if (!std::filesystem::exists(path, ec)) {
      // The database is optional: without it the analytics page names no places.
      log::Warn("no GeoLite2-City.mmdb at `", path, "`: the visit map shows no places until it is put there");
      delete reader;
      return;
    }
    if (std::string error = reader->Open(path); !error.empty()) {
      log::Error("load GeoLite2-City.mmdb error `", path, "`: ", error);
      delete reader;
      return;
    }
    // Pairs with the acquire load in GeoIp: a thread that sees the pointer also sees the db_ that
    // Open stored.
    process_reader.store(reader, std::memory_order_release);
    log::Info("load GeoLite2-City.mmdb success");
  });
}

GeoPlace GeoIp(std::string_view ip) {
  const GeoIpReader* reader = process_reader.load(std::memory_order_acquire);
  return reader ? reader->Lookup(ip) : GeoPlace{};
}

}  // namespace vireon::controllers
