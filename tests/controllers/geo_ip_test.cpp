#include "controllers/geo_ip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/temp_dir.h"

namespace vireon::controllers {
namespace {

// A City database written for the test by tests/testing/tools/write_city_mmdb.pl.
std::string WriteCityDatabase(const vireon::testing::TempDir& dir) {
  std::string path = dir.File("GeoLite2-City.mmdb");
  std::string cmd = "perl '" VIREON_SOURCE_DIR "/tests/testing/tools/write_city_mmdb.pl' '" + path + "'";
  return std::system(cmd.c_str()) == 0 ? path : "";
}

TEST(GeoIpTest, NamesOfTheWorldMapAndTheCity) {
  vireon::testing::TempDir dir;
  const std::string path = WriteCityDatabase(dir);
  ASSERT_FALSE(path.empty());
  GeoIpReader reader;
  ASSERT_EQ(reader.Open(path), "");
  struct Case {
    const char* ip;
    const char* country;
    const char* city;
  } cases[] = {
      {"203.0.113.9", "China", "Taipei"},        // the map's name, the city as the database has it
      {"192.0.2.1", "Japan", "Tokyo"},
      {"198.51.100.1", "Japan", ""},             // a country without a city
      {"2001:db8::1", "Czech Rep.", "Prague"},   // IPv6
      {"192.0.2.1:8080", "", ""},                // a port: no address
      {"[2001:db8::1]", "", ""},                 // brackets: no address
      {"127.0.0.1", "", ""},                     // not held
      {"", "", ""},
  };
  for (const auto& c : cases) {
    GeoPlace p = reader.Lookup(c.ip);
    EXPECT_EQ(p.country, c.country) << c.ip;
    EXPECT_EQ(p.province, c.city) << c.ip;
  }
}

TEST(GeoIpTest, WithoutADatabaseEveryLookupIsEmpty) {
  vireon::testing::TempDir dir;
  GeoIpReader reader;
  EXPECT_NE(reader.Open(dir.File("missing.mmdb")), "");
  EXPECT_FALSE(reader.open());
  EXPECT_EQ(reader.Lookup("203.0.113.9").country, "");
}

}  // namespace
}  // namespace vireon::controllers
