/*
 * Builds the default text-index settings and converts settings to and from a paged byte stream.
 * The stream holds the stop-word count, then each word's length and bytes, then the number 32 and
 * the space set, then 32 and the include set. TStreamWriter and TStreamReader apply the same
 * placement rule, so a stream written for a given data size reads back item by item.
 */
#include "engine/storage/text_index_settings.h"

#include <cstring>

#include "support/byte_order.h"

namespace zeprim {

// Bytes 1 to 32 are spaces, and letters, digits, '_' and bytes 128 to 254 make up words. Bytes 0
// and 255 are in neither set, so Words drops them.
TTextIndexSettings TTextIndexSettings::Defaults() {
  TTextIndexSettings s;
  s.StopWords = {"A",  "AN",   "AND", "BE",   "FOR", "HOW", "IN",   "IS",   "IT",    "OF",  "ON",
                 "OR", "THAT", "THE", "THIS", "TO",  "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
  for (int c = 1; c <= 32; ++c) SetChar(s.SpaceChars, static_cast<uint8_t>(c));
  for (char c : std::string("*+,-./:;<=>\\`")) SetChar(s.SpaceChars, static_cast<uint8_t>(c));
  for (int c = 'A'; c <= 'Z'; ++c) SetChar(s.IncludeChars, static_cast<uint8_t>(c));
  for (int c = 'a'; c <= 'z'; ++c) SetChar(s.IncludeChars, static_cast<uint8_t>(c));
  for (int c = '0'; c <= '9'; ++c) SetChar(s.IncludeChars, static_cast<uint8_t>(c));
  SetChar(s.IncludeChars, '_');
  for (int c = 128; c <= 254; ++c) SetChar(s.IncludeChars, static_cast<uint8_t>(c));
  return s;
}

namespace {

class TStreamWriter {
 public:
  // Starts from one zero-filled page, so any bytes after the last item stay zero. With a page size
  // of 16 and a position of 14, a 4-byte number opens a new page and is written at 0, leaving the
  // position at 4.
  TStreamWriter(size_t dataSize, std::vector<std::vector<uint8_t>>& pages)
      : size_(dataSize), pages_(pages) {
    pages_.clear();
    pages_.emplace_back(size_, 0);
  }
  bool Item(const uint8_t* bytes, size_t n) {
    if (n > size_) return false;
    if (pos_ + n > size_) {
      pages_.emplace_back(size_, 0);
      pos_ = 0;
    }
    if (n > 0) std::memcpy(pages_.back().data() + pos_, bytes, n);
    pos_ += n;
    return true;
  }
  bool Number(uint32_t v) {
    uint8_t b[4];
    PutU32(b, 0, v);
    return Item(b, 4);
  }

 private:
  size_t size_;
  std::vector<std::vector<uint8_t>>& pages_;
  size_t pos_ = 0;
};

class TStreamReader {
 public:
  explicit TStreamReader(const std::function<bool(std::vector<uint8_t>&)>& next) : next_(next) {}
  // The first page is fetched only on the first item. A page fetched for an item that is still too
  // short for it ends the read.
  bool Item(uint8_t* out, size_t n) {
    if (!started_) {
      if (!next_(page_)) return false;
      started_ = true;
    }
    if (n > page_.size()) return false;
    if (pos_ + n > page_.size()) {
      if (!next_(page_) || n > page_.size()) return false;
      pos_ = 0;
    }
    if (n > 0) std::memcpy(out, page_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool Number(uint32_t& v) {
    uint8_t b[4];
    if (!Item(b, 4)) return false;
    v = GetU32(b, 0);
    return true;
  }

 private:
  const std::function<bool(std::vector<uint8_t>&)>& next_;
  std::vector<uint8_t> page_;
  size_t pos_ = 0;
  bool started_ = false;
};

}  // namespace

// On failure the pages already filled stay in `pages`.
bool EncodeTextIndexSettings(const TTextIndexSettings& settings, size_t dataSize,
                             std::vector<std::vector<uint8_t>>& pages) {
  TStreamWriter w(dataSize, pages);
  if (!w.Number(static_cast<uint32_t>(settings.StopWords.size()))) return false;
  for (const std::string& word : settings.StopWords) {
    if (!w.Number(static_cast<uint32_t>(word.size()))) return false;
    if (!w.Item(reinterpret_cast<const uint8_t*>(word.data()), word.size())) return false;
  }
  return w.Number(32) && w.Item(settings.SpaceChars.data(), 32) && w.Number(32) &&
         w.Item(settings.IncludeChars.data(), 32);
}

// The result is built in a local value and assigned only on success, so a failed decode leaves
// `settings` as it was.
bool DecodeTextIndexSettings(const std::function<bool(std::vector<uint8_t>&)>& nextPage,
                             TTextIndexSettings& settings) {
  TStreamReader r(nextPage);
  TTextIndexSettings s;
  uint32_t count = 0;
  if (!r.Number(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (!r.Number(length)) return false;
    // Sizing the string before the length check means an oversized length never allocates.
    std::string word(length <= 65536 ? length : 0, '\0');
    if (length > 65536) return false;  // larger than any page's data area
    if (!r.Item(reinterpret_cast<uint8_t*>(word.data()), length)) return false;
    s.StopWords.push_back(std::move(word));
  }
  uint32_t length = 0;
  // Each set must be announced as exactly 32 bytes.
  if (!r.Number(length) || length != 32 || !r.Item(s.SpaceChars.data(), 32)) return false;
  if (!r.Number(length) || length != 32 || !r.Item(s.IncludeChars.data(), 32)) return false;
  settings = std::move(s);
  return true;
}

}  // namespace zeprim
