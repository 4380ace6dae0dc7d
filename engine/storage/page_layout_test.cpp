// Index pages: disk bytes of every page kind and leaf compression are
// checked against the entry layouts byte by byte, and damaged images are
// refused rather than read past.
#include "engine/storage/page_layout.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine/storage/text_index_settings.h"

namespace zeprim {
namespace {

constexpr size_t kPage = 1024;

// Builds memory entries (K + 10 bytes each) from keys and values.
std::vector<uint8_t> Entries(size_t k, const std::vector<std::vector<uint8_t>>& keys,
                             const std::vector<uint32_t>& values,
                             const std::vector<uint32_t>& counts = {}) {
  std::vector<uint8_t> out(keys.size() * (k + 10), 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    uint8_t* e = out.data() + i * (k + 10);
    std::memcpy(e, keys[i].data(), k);
    for (int b = 0; b < 4; ++b) e[k + b] = static_cast<uint8_t>(values[i] >> (8 * b));
    if (!counts.empty())
      for (int b = 0; b < 4; ++b) e[k + 4 + b] = static_cast<uint8_t>(counts[i] >> (8 * b));
  }
  return out;
}

std::vector<uint8_t> Key(size_t k, std::initializer_list<uint8_t> head) {
  std::vector<uint8_t> key(k, 0);
  std::copy(head.begin(), head.end(), key.begin());
  return key;
}

struct TPacked {
  std::vector<uint8_t> Image;
  TPageHead Head;
};

TPacked Pack(const TPageFormat& f, uint8_t type, std::vector<uint8_t>& entries, size_t n) {
  TPacked p{std::vector<uint8_t>(kPage), {}};
  p.Head.Type = type;
  p.Head.EntryCount = static_cast<uint16_t>(n);
  p.Head.PrevPage = 0x01020304;
  p.Head.NextPage = 0x05060708;
  EXPECT_TRUE(PackPage(p.Image, f, p.Head, entries));
  return p;
}

void ExpectRoundTrip(const TPageFormat& f, const TPacked& p, const std::vector<uint8_t>& entries) {
  TPageHead head;
  std::vector<uint8_t> back;
  ASSERT_TRUE(UnpackPage(p.Image, f, head, back));
  EXPECT_EQ(head.Type, p.Head.Type);
  EXPECT_EQ(head.EntryCount, p.Head.EntryCount);
  EXPECT_EQ(head.PrevPage, 0x01020304);
  EXPECT_EQ(head.NextPage, 0x05060708);
  EXPECT_EQ(head.CompressedLength, p.Head.CompressedLength);
  ASSERT_EQ(back.size(), entries.size());
  size_t k = f.KeyLength;
  for (size_t i = 0; i < entries.size() / (k + 10); ++i) {
    const uint8_t* a = entries.data() + i * (k + 10);
    const uint8_t* b = back.data() + i * (k + 10);
    EXPECT_EQ(0, std::memcmp(a, b, k + 4)) << "entry " << i;
    if (p.Head.Type <= 1 && !f.TextIndex) {
      EXPECT_EQ(0, std::memcmp(a + k + 4, b + k + 4, 4));
    }
  }
}

TEST(PageLayoutTest, HeaderAndNodeEntriesOnDisk) {
  TPageFormat f{6, true, false, 0};
  auto e = Entries(6, {Key(6, {1, 2}), Key(6, {3})}, {0x11, 0x22}, {7, 9});
  TPacked p = Pack(f, ptRoot, e, 2);
  const uint8_t* d = p.Image.data();
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[1] | d[2] << 8, 2);
  EXPECT_EQ(d[3], 0x04);
  EXPECT_EQ(d[6], 0x01);
  EXPECT_EQ(d[7], 0x08);
  EXPECT_EQ(d[11] | d[12] << 8, 0);  // compressed length only in compressed leaves
  // entry 1: key (6), child (4), subtree count (4); entry 2 follows at 13 + 14
  EXPECT_EQ(d[13], 1);
  EXPECT_EQ(d[14], 2);
  EXPECT_EQ(d[19], 0x11);
  EXPECT_EQ(d[23], 7);
  EXPECT_EQ(d[27], 3);
  EXPECT_EQ(d[33], 0x22);
  EXPECT_EQ(d[37], 9);
  for (size_t i = 41; i < kPage; ++i) ASSERT_EQ(d[i], 0);
  ExpectRoundTrip(f, p, e);

  // A text-index node has no subtree counts on disk.
  TPageFormat t{68, false, true, 3};
  auto te = Entries(68, {Key(68, {1}), Key(68, {2})}, {5, 6});
  TPacked tp = Pack(t, ptNode, te, 2);
  EXPECT_EQ(tp.Image[13 + 68], 5);
  EXPECT_EQ(tp.Image[13 + 72], 2);
  ExpectRoundTrip(t, tp, te);
}

TEST(PageLayoutTest, UncompressedLeaf) {
  TPageFormat f{5, true, false, 0};
  auto e = Entries(5, {Key(5, {1, 0x80, 0, 0, 1}), Key(5, {1, 0x80, 0, 0, 2})}, {1, 2});
  TPacked p = Pack(f, ptRootLeaf, e, 2);
  std::vector<uint8_t> expect = {1, 0x80, 0, 0, 1, 1, 0, 0, 0, 1, 0x80, 0, 0, 2, 2, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(p.Image.begin() + 13, p.Image.begin() + 31), expect);
  ExpectRoundTrip(f, p, e);
}

TEST(PageLayoutTest, DuplicateByteLeaf) {
  TPageFormat f{6, true, false, 1};
  auto e = Entries(6, {Key(6, {1, 2, 3, 4}), Key(6, {1, 2, 3, 9})}, {1, 2});
  TPacked p = Pack(f, ptLeaf, e, 2);
  // D=0, 6 key bytes, rec; D=3, key bytes 3..5, rec
  std::vector<uint8_t> expect = {0, 1, 2, 3, 4, 0, 0, 1, 0, 0, 0, 3, 9, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(p.Image.begin() + 13, p.Image.begin() + 32), expect);
  EXPECT_EQ(p.Head.CompressedLength, (6 - 0 + 5) + (6 - 3 + 5));
  EXPECT_EQ(p.Image[11], 19);
  ExpectRoundTrip(f, p, e);
}

TEST(PageLayoutTest, TrailingByteLeafUniqueAndNonUnique) {
  TPageFormat u{8, true, false, 2};
  auto e = Entries(8, {Key(8, {7, 0, 5})}, {3});
  TPacked p = Pack(u, ptRootLeaf, e, 1);
  std::vector<uint8_t> expect = {5, 7, 0, 5, 3, 0, 0, 0};  // T=5
  EXPECT_EQ(std::vector<uint8_t>(p.Image.begin() + 13, p.Image.begin() + 21), expect);
  ExpectRoundTrip(u, p, e);

  // Non-unique: the last 4 bytes (record identifier) stay even when zero;
  // zeros are counted before them. Key = 1 field byte 7, 3 zero bytes, id 0.
  TPageFormat n{8, false, false, 2};
  auto ne = Entries(8, {Key(8, {7})}, {4});
  TPacked np = Pack(n, ptRootLeaf, ne, 1);
  std::vector<uint8_t> nexpect = {3, 7, 0, 0, 0, 0, 4, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(np.Image.begin() + 13, np.Image.begin() + 23), nexpect);
  EXPECT_EQ(np.Head.CompressedLength, 8 - 3 + 5);
  ExpectRoundTrip(n, np, ne);

  // An identifier that ends in a zero byte keeps it.
  auto ze = Entries(8, {Key(8, {7, 1, 1, 1, 0x80, 0, 1, 0})}, {4});
  TPacked zp = Pack(n, ptRootLeaf, ze, 1);
  EXPECT_EQ(zp.Image[13], 0);  // no zeros end before the last 4 bytes
  ExpectRoundTrip(n, zp, ze);
}

TEST(PageLayoutTest, FullCompressionSharedPrefixAndTrailingZeros) {
  // Unique, K = 40: keys share 10 leading bytes and end in 20 zero bytes.
  const size_t k = 40;
  TPageFormat f{k, true, false, 3};
  std::vector<std::vector<uint8_t>> keys;
  for (uint8_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> key(k, 0);
    for (size_t b = 0; b < 10; ++b) key[b] = 0x41;
    for (size_t b = 10; b < 20; ++b) key[b] = static_cast<uint8_t>(0x50 + i + b);
    keys.push_back(key);
  }
  auto e = Entries(k, keys, {1, 2, 3});
  TPacked p = Pack(f, ptLeaf, e, 3);
  EXPECT_EQ(p.Image[13], 0);   // first D
  EXPECT_EQ(p.Image[14], 20);  // first T
  size_t first = k - 20 + 6;
  EXPECT_EQ(p.Image[13 + first], 10);
  EXPECT_EQ(p.Image[13 + first + 1], 20);
  EXPECT_EQ(p.Head.CompressedLength, first + 2 * (k - 30 + 6));
  ExpectRoundTrip(f, p, e);

  // Non-unique with K - D >= 5: zeros counted before the kept identifier.
  TPageFormat n{k, false, false, 3};
  for (auto& key : keys) key[k - 1] = 0x01;
  auto ne = Entries(k, keys, {1, 2, 3});
  TPacked np = Pack(n, ptLeaf, ne, 3);
  EXPECT_EQ(np.Image[14], 16) << int(np.Image[13]);  // zeros from byte 20 to byte k - 5
  ExpectRoundTrip(n, np, ne);

  // Non-unique keys differing only in the last byte: K - D < 5, plain rule.
  std::vector<std::vector<uint8_t>> close = {Key(8, {1, 2, 3, 4, 5, 6, 7, 8}),
                                             Key(8, {1, 2, 3, 4, 5, 6, 7, 9})};
  TPageFormat c{8, false, false, 3};
  auto ce = Entries(8, close, {1, 2});
  TPacked cp = Pack(c, ptLeaf, ce, 2);
  EXPECT_EQ(cp.Image[13 + 14], 7);  // D of entry 2
  EXPECT_EQ(cp.Head.CompressedLength, 14 + (8 - 7 - 0 + 6));
  ExpectRoundTrip(c, cp, ce);
}

TEST(PageLayoutTest, CapacitiesAndOverfullPages) {
  TPageFormat f{20, true, false, 0};
  EXPECT_EQ(NodeCapacity(f, 1024), (1024u - 13) / 28);
  EXPECT_EQ(LeafCapacity(f, 1024), (1024u - 13) / 24);
  TPageFormat t{68, false, true, 3};
  EXPECT_EQ(NodeCapacity(t, 1024), (1024u - 13) / 72);
  // One entry more than fits is refused.
  size_t n = LeafCapacity(f, 1024) + 1;
  std::vector<std::vector<uint8_t>> keys(n, Key(20, {1}));
  std::vector<uint32_t> vals(n, 1);
  auto e = Entries(20, keys, vals);
  std::vector<uint8_t> img(1024);
  TPageHead h;
  h.Type = ptLeaf;
  h.EntryCount = static_cast<uint16_t>(n);
  EXPECT_FALSE(PackPage(img, f, h, e));
}

TEST(PageLayoutTest, DamagedImagesAreRefused) {
  TPageFormat f{8, true, false, 3};
  std::vector<uint8_t> img(kPage, 0);
  TPageHead h;
  std::vector<uint8_t> out;
  img[0] = 9;  // unknown type
  img[1] = 1;
  EXPECT_FALSE(UnpackPage(img, f, h, out));
  img[0] = ptLeaf;
  img[13] = 3;  // first entry claims shared bytes
  EXPECT_FALSE(UnpackPage(img, f, h, out));
  img[13] = 0;
  img[14] = 9;  // more trailing zeros than the key has
  EXPECT_FALSE(UnpackPage(img, f, h, out));
  img[14] = 0;
  img[1] = 0xFF;  // more entries than the page holds
  img[2] = 0xFF;
  EXPECT_FALSE(UnpackPage(img, f, h, out));
  TPageFormat plain{8, true, false, 0};
  EXPECT_FALSE(UnpackPage(img, plain, h, out));
  img[1] = img[2] = 0;
  EXPECT_TRUE(UnpackPage(img, f, h, out));
}

// A damaged entry count is checked against the page before any room is
// made for the entries: a page of the longest keys claiming 65535 entries
// would otherwise take about 257 MiB before being refused.
TEST(PageLayoutTest, AnEntryCountThePageCannotHoldIsRefusedBeforeAllocating) {
  for (uint8_t compression = 0; compression <= 3; ++compression) {
    for (uint8_t type : {uint8_t{ptRoot}, uint8_t{ptLeaf}}) {
      SCOPED_TRACE(std::to_string(compression) + " " + std::to_string(type));
      TPageFormat f{4106, false, false, compression};
      std::vector<uint8_t> img(16384, 0);
      img[0] = type;
      img[1] = img[2] = 0xFF;
      TPageHead h;
      std::vector<uint8_t> out;
      EXPECT_FALSE(UnpackPage(img, f, h, out));
      EXPECT_LT(out.capacity(), img.size());
    }
  }
}

TEST(TextIndexSettingsTest, DefaultsAndItemsThatSpanPages) {
  TTextIndexSettings d = TTextIndexSettings::Defaults();
  EXPECT_EQ(d.StopWords.size(), 22u);
  EXPECT_EQ(d.StopWords.front(), "A");
  EXPECT_EQ(d.StopWords.back(), "WILL");
  for (int c = 1; c <= 32; ++c) EXPECT_TRUE(d.IsSpace(static_cast<uint8_t>(c)));
  for (char c : std::string("*+,-./:;<=>\\`")) EXPECT_TRUE(d.IsSpace(static_cast<uint8_t>(c)));
  EXPECT_FALSE(d.IsSpace('a'));
  EXPECT_FALSE(d.IsSpace(0));
  EXPECT_TRUE(d.IsInclude('_'));
  EXPECT_TRUE(d.IsInclude(128));
  EXPECT_TRUE(d.IsInclude(254));
  EXPECT_FALSE(d.IsInclude(255));
  EXPECT_FALSE(d.IsInclude('-'));

  // A data area of 40 bytes: count, then (length, characters) pairs; the
  // length of "HOW" ends at 39, its characters would end at 42 and so start
  // page 2 while their length stays on page 1.
  std::vector<std::vector<uint8_t>> pages;
  ASSERT_TRUE(EncodeTextIndexSettings(d, 40, pages));
  EXPECT_EQ(pages[0][0], 22);
  EXPECT_EQ(pages[0][4], 1);
  EXPECT_EQ(pages[0][8], 'A');
  EXPECT_EQ(pages[0][9], 2);   // length of "AN"
  EXPECT_EQ(pages[0][35], 3);  // length of "HOW"
  EXPECT_EQ(pages[0][39], 0);
  EXPECT_EQ(std::string(pages[1].begin(), pages[1].begin() + 3), "HOW");
  size_t next = 0;
  TTextIndexSettings back;
  ASSERT_TRUE(DecodeTextIndexSettings(
      [&](std::vector<uint8_t>& page) {
        if (next >= pages.size()) return false;
        page = pages[next++];
        return true;
      },
      back));
  EXPECT_EQ(back, d);

  // A run longer than a page cannot be written; a chain that ends early
  // cannot be read.
  TTextIndexSettings big = d;
  big.StopWords.push_back(std::string(40, 'X'));
  EXPECT_FALSE(EncodeTextIndexSettings(big, 32, pages));
  ASSERT_TRUE(EncodeTextIndexSettings(d, 64, pages));
  pages.pop_back();
  next = 0;
  EXPECT_FALSE(DecodeTextIndexSettings(
      [&](std::vector<uint8_t>& page) {
        if (next >= pages.size()) return false;
        page = pages[next++];
        return true;
      },
      back));
}

}  // namespace
}  // namespace zeprim
