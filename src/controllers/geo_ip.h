#pragma once
// Where a caller is: the English country and city names of an address, from a City database
// in the MaxMind DB format. The database is opened once at start-up and only read afterwards,
// so lookups share it without a lock.

#include <string>
#include <string_view>

namespace vireon::controllers {

struct GeoPlace {
  std::string country;   // brought to the names of the analytics' world map
  std::string province;  // the city, as the database holds it
};

inline constexpr std::string_view kGeoIpDatabase = "./GeoLite2-City.mmdb";

// One open database, read-only after Open.
class GeoIpReader {
 public:
  GeoIpReader() = default;
  ~GeoIpReader();
  GeoIpReader(const GeoIpReader&) = delete;
  GeoIpReader& operator=(const GeoIpReader&) = delete;
  // The database's error text when the file is missing or invalid.
  std::string Open(const std::string& path);
  bool open() const { return db_ != nullptr; }
  GeoPlace Lookup(std::string_view ip) const;

 private:
  void* db_ = nullptr;  // MMDB_s, kept out of this header
};

// Opens the database (at most once per process; a later call changes nothing). A missing or
// invalid file is logged and every lookup then answers empty names.
void OpenGeoIp(const std::string& path = std::string(kGeoIpDatabase));
// Empty names for a text that is no bare address, an address the database does not hold, or
// without a database.
GeoPlace GeoIp(std::string_view ip);

}  // namespace vireon::controllers
