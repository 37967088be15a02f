// The region libxml2 allocates from while a page is parsed: blocks that outlive or predate it,
// and the thread's last error, whose texts would otherwise point into freed memory.

#include "apps/web/xml_arena.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace vireon::apps::web {
namespace {

class XmlArenaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { XmlArena::Install(); }
};

void* Filled(size_t n, char c) {
  void* p = xmlMalloc(n);
  std::memset(p, c, n);
  return p;
}

bool Holds(const void* p, size_t n, char c) {
  const auto* b = static_cast<const char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != c) return false;
  }
  return true;
}

TEST_F(XmlArenaTest, BlocksKeepTheirBytesWhereverTheyGrow) {
  XmlArena arena;
  void* older = Filled(24, 'a');
  void* last = Filled(40, 'b');
  for (void* p : {older, last}) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_TRUE(arena.Owns(p));
  }
  void* grown = xmlRealloc(last, 4000);  // the newest block grows where it is
  EXPECT_EQ(grown, last);
  EXPECT_TRUE(Holds(grown, 40, 'b'));
  void* moved = xmlRealloc(older, 100);  // an older one moves, its bytes with it
  EXPECT_NE(moved, older);
  EXPECT_TRUE(Holds(moved, 24, 'a'));
  void* big = Filled(3 << 20, 'c');  // beyond any chunk: a chunk of its own
  EXPECT_TRUE(arena.Owns(big));
  EXPECT_TRUE(Holds(big, 3 << 20, 'c'));
  char* copy = xmlMemStrdup("kept");
  EXPECT_TRUE(arena.Owns(copy));
  EXPECT_STREQ(copy, "kept");
  xmlFree(moved);  // frees inside the region do nothing
  EXPECT_TRUE(Holds(grown, 40, 'b'));

  arena.Stop();  // after the parse: new blocks and moved ones live on the heap
  void* heap = Filled(64, 'd');
  EXPECT_FALSE(arena.Owns(heap));
  void* out = xmlRealloc(grown, 5000);
  EXPECT_FALSE(arena.Owns(out));
  EXPECT_TRUE(Holds(out, 40, 'b'));
  xmlFree(out);
  xmlFree(heap);
  xmlFree(big);
}

TEST_F(XmlArenaTest, HeapBlocksStayOnTheHeap) {
  void* before = Filled(100, 'e');
  {
    XmlArena arena;
    before = xmlRealloc(before, 10000);
    EXPECT_FALSE(arena.Owns(before));
    EXPECT_TRUE(Holds(before, 100, 'e'));
  }
  xmlFree(before);  // the heap's own free, after the region is gone
}

TEST_F(XmlArenaTest, TheLastErrorDoesNotOutliveTheRegion) {
  {
    XmlArena arena;
    const std::string bad = "<a><b></a>";
    xmlDoc* doc = xmlReadMemory(bad.data(), static_cast<int>(bad.size()), "page.xml", nullptr,
                                XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc) xmlFreeDoc(doc);
    const xmlError* e = xmlGetLastError();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(arena.Owns(e->message));  // its text lives in the region
  }
  EXPECT_EQ(xmlGetLastError(), nullptr);  // reset with the region
  const std::string good = "<a/>";
  xmlDoc* doc = xmlReadMemory(good.data(), static_cast<int>(good.size()), nullptr, nullptr, 0);
  ASSERT_NE(doc, nullptr);
  xmlFreeDoc(doc);
  xmlResetLastError();
}

}  // namespace
}  // namespace vireon::apps::web
