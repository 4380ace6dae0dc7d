/*
 * Turns record images into text-index keys and keeps them in the index tree as records are
 * inserted, updated and deleted. Each pass first checks Active, then walks the fields that slot 31
 * names through TextFields. It takes each field's text from the image or from the cursor's open
 * memo, splits it with Words, and hands the word list to InsertWords or DeleteWords, which skip
 * stop words and build one key per word. The settings, the stop-word list and the key layout are
 * built on first use and kept until Reset, so a restructure must call Reset before the next pass.
 */
#include "engine/storage/text_index.h"

#include <algorithm>
#include <cstring>

#include "engine/base/data_engine.h"
#include "engine/storage/blob_buffer.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_keys.h"
#include "engine/storage/index_tree.h"
#include "support/byte_order.h"
#include "support/field_types.h"

namespace zeprim {

TTextIndex::TTextIndex(TDataFile& data, TIndexFile& index, TBufferCursor* cursor, TBlobFile* blobs)
    : data_(data), index_(index), cursor_(cursor), blobs_(blobs) {}

TTextIndex::~TTextIndex() = default;

bool TTextIndex::Active() const {
  const TIndexDefinition& d = index_.Definition(kTextIndexSlot);
  return d.TextIndex() && d.FieldCount() > 0;
}

// The three caches are cleared together because the stop words come from the settings and the keys
// from slot 31's definition. Any settings given to UseSettings are dropped too, so the next
// Settings call reads the file again.
void TTextIndex::Reset() {
  settings_.reset();
  stopWords_.reset();
  keys_.reset();
}

const TTextIndexSettings& TTextIndex::Settings() {
  if (!settings_) UseSettings(index_.ReadTextIndexSettings(cursor_));
  return *settings_;
}

// The stop-word list is sorted in the data file's locale with duplicates ignored, the same way
// Words builds its lists. A word split from text is therefore matched against the stop words under
// the same locale rules.
void TTextIndex::UseSettings(const TTextIndexSettings& settings) {
  settings_ = settings;
  stopWords_ = std::make_unique<TLocaleStringList>();
  stopWords_->LocaleID = data_.LocaleID();
  stopWords_->Sorted = true;
  stopWords_->Duplicates = dupIgnore;
  for (const std::string& w : settings_->StopWords) stopWords_->Add(w);
}

bool TTextIndex::IsStopWord(const std::string& word) {
  // Called only for its side effect: it makes sure stopWords_ exists before it is dereferenced
  // below.
  Settings();
  size_t at = 0;
  return stopWords_->Find(word, at);
}

// Built once from slot 31's definition and shared by every key built until Reset. A table with no
// owner gets an empty database name.
const TIndexKeys& TTextIndex::Keys() {
  if (!keys_) {
    TBufferedFileOwner* owner = index_.Table();
    keys_ = std::make_unique<TIndexKeys>(
        kTextIndexSlot, index_.Definition(kTextIndexSlot), FieldLookupOf(data_), data_.LocaleID(),
        index_.BufferSize(), owner ? owner->OwnerDatabaseName() : std::string(), index_.GetName());
  }
  return *keys_;
}

// TextFilter may rewrite the whole text before splitting, and TokenFilter judges each finished
// word. With the default sets, "Don't-stop" gives "Dont" and "stop": '-' is a space character and
// the apostrophe is in neither set, so it is skipped.
TLocaleStringList TTextIndex::Words(uint16_t fieldNo, std::string text) {
  const TTextIndexSettings& s = Settings();
  if (TextFilter) TextFilter(fieldNo, text);
  TLocaleStringList words;
  words.LocaleID = data_.LocaleID();
  words.Sorted = true;
  words.Duplicates = dupIgnore;
  std::string word;
  auto finish = [&]() {
    if (word.empty()) return;
    if (!TokenFilter || TokenFilter(fieldNo, word)) words.Add(word);
    word.clear();
  };
  for (char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    if (s.IsSpace(c)) {
      finish();
    } else if (s.IsInclude(c)) {
      // Longer words are indexed by their first 61 characters.
      if (word.size() < text_key::kWordSize) word.push_back(ch);
    }
  }
  finish();
  return words;
}

// The field list is capped at kMaxIndexFields. A number that names no field, or one at or above
// kRecordHashFieldNo, is reported as a corrupt index.
std::vector<const TFieldDescriptor*> TTextIndex::TextFields() const {
  std::vector<const TFieldDescriptor*> fields;
  const TIndexDefinition& d = index_.Definition(kTextIndexSlot);
  for (size_t i = 0; i < d.FieldCount() && i < kMaxIndexFields; ++i) {
    const TFieldDescriptor* f = data_.FieldByNumber(d.FieldNumber(i));
    if (f == nullptr || d.FieldNumber(i) >= kRecordHashFieldNo) index_.RaiseCorrupt();
    fields.push_back(f);
  }
  return fields;
}

// The field holds a null-flag byte followed by a BLOB reference. No text comes back when there is
// no active BLOB file, when the image is too short to hold the reference, or when the flag is 0. A
// compressed value is decompressed through the engine.
std::optional<std::string> TTextIndex::MemoFromFile(const TFieldDescriptor& f,
                                                    std::span<const uint8_t> image) {
  const size_t off = f.Offset();
  if (blobs_ == nullptr || !blobs_->Active || image.size() < off + 1 + blob_reference::kSize)
    return std::nullopt;
  if (image[off] == 0) return std::nullopt;
  const int32_t first = GetI32(image, off + 1 + blob_reference::kFirstBlock);
  const int32_t id = GetI32(image, off + 1 + blob_reference::kBlobID);
  // 0: an empty value; negative: a handle of a value open in a cursor,
  // whose text comes through OpenMemo.
  if (first <= 0) return std::nullopt;
  std::vector<uint8_t> stored;
  // A value rewritten since the image was taken has no words to give.
  if (blobs_->ReadChain(cursor_, first, id, stored) != TBlobFile::TReadResult::rrOk)
    return std::nullopt;
  if (f.Compression() != 0 && !stored.empty()) stored = GetEngine().Decompress(stored);
  return std::string(stored.begin(), stored.end());
}

// A memo's open value in the cursor is preferred over its stored chain. A string is fixed-width
// and ends at its first zero byte: a width of 10 holding "abc" and zeros gives "abc", and with no
// zero all 10 bytes are kept. A short image is corrupt for a string but only yields no text for a
// memo. Other types have no text.
std::optional<std::string> TTextIndex::FieldText(const TFieldDescriptor& f,
                                                 std::span<const uint8_t> image) {
  const size_t off = f.Offset();
  if (f.DataType() == kFieldTypeBlob) {
    if (f.SubType() != kSubTypeMemo) return std::nullopt;
    if (const TBlobBuffer* b = OpenMemo ? OpenMemo(f.FieldNo()) : nullptr)
      return std::string(b->Value.begin(), b->Value.end());
    return MemoFromFile(f, image);
  }
  if (f.DataType() != kFieldTypeString) return std::nullopt;
  const size_t width = f.PhysicalSize();
  if (image.size() < off + 1 + width) data_.RaiseCorrupt();
  if (image[off] == 0) return std::nullopt;
  const uint8_t* v = image.data() + off + 1;
  const size_t n = static_cast<size_t>(std::find(v, v + width, 0) - v);
  return std::string(reinterpret_cast<const char*>(v), n);
}

// One tree and one key buffer serve the whole list. Stop words are dropped here rather than in
// Words, so TokenFilter still sees them.
void TTextIndex::InsertWords(uint16_t fieldNo, const TLocaleStringList& words, int32_t recordID,
                             uint32_t recordNo) {
  TIndexTree tree(index_, Keys(), cursor_);
  std::vector<uint8_t> key(kTextIndexKeyLength);
  for (const std::string& w : words.Items()) {
    if (IsStopWord(w)) continue;
    Keys().BuildTextKey(fieldNo, w, recordID, key);
    tree.InsertKey(key.data(), recordNo);
  }
}

void TTextIndex::DeleteWords(uint16_t fieldNo, const TLocaleStringList& words, int32_t recordID) {
  TIndexTree tree(index_, Keys(), cursor_);
  std::vector<uint8_t> key(kTextIndexKeyLength);
  for (const std::string& w : words.Items()) {
    if (IsStopWord(w)) continue;
    Keys().BuildTextKey(fieldNo, w, recordID, key);
    // The text index is not exact (filters may have changed since the
    // words were indexed): remove only what is there.
    if (tree.FindKey(key.data())) tree.DeleteKey(key.data());
  }
}

// The record identifier read from the image goes into every key, while recordNo is what the tree
// stores with the key.
void TTextIndex::IndexTextFields(std::span<const uint8_t> image, uint32_t recordNo) {
  if (!Active()) return;
  const int32_t recordID = GetI32(image, record_layout::kRecordID);
  for (const TFieldDescriptor* f : TextFields()) {
    std::optional<std::string> text = FieldText(*f, image);
    if (!text) continue;
    InsertWords(f->FieldNo(), Words(f->FieldNo(), std::move(*text)), recordID, recordNo);
  }
}

void TTextIndex::ReindexTextFields(std::span<const uint8_t> oldImage,
                                   std::span<const uint8_t> newImage, uint32_t recordNo,
                                   int32_t oldRecordID, int32_t newRecordID) {
  if (!Active()) return;
  for (const TFieldDescriptor* f : TextFields()) {
    std::optional<std::string> oldText, newText;
    if (f->DataType() == kFieldTypeBlob) {
      if (f->SubType() != kSubTypeMemo) continue;
      // A memo's words change only through its value open in the cursor.
      // By the time the keys are due the value has been written back
      // (which clears its modified mark and stamps a new BlobID), so a
      // changed reference is what tells that it was modified.
      const size_t off = f->Offset();
      if (oldImage.size() < off + 1 + blob_reference::kSize ||
          newImage.size() < off + 1 + blob_reference::kSize)
        data_.RaiseCorrupt();
      const bool changed = oldImage[off] != newImage[off] ||
                           std::memcmp(oldImage.data() + off + 1, newImage.data() + off + 1,
                                       blob_reference::kSize) != 0;
      const TBlobBuffer* b = OpenMemo ? OpenMemo(f->FieldNo()) : nullptr;
      if (!changed || b == nullptr) continue;
      // The old words are known only from the copy kept when the value was
      // opened: its blocks have been rewritten.
      if (b->HasCopy) oldText = std::string(b->ReadCopy.begin(), b->ReadCopy.end());
      newText = std::string(b->Value.begin(), b->Value.end());
    } else {
      oldText = FieldText(*f, oldImage);
      newText = FieldText(*f, newImage);
    }
    // Both lists carry the table's locale even when a text is null and its list stays empty.
    TLocaleStringList oldWords, newWords;
    oldWords.LocaleID = newWords.LocaleID = data_.LocaleID();
    if (oldText) oldWords = Words(f->FieldNo(), std::move(*oldText));
    if (newText) newWords = Words(f->FieldNo(), std::move(*newText));
    // With an unchanged identifier, a shared word would be deleted and re-inserted as the
    // identical key, so it is dropped from both lists. For example, old {CAT, DOG} and new {DOG,
    // EMU} leave CAT to delete and EMU to insert. The loop runs backwards so a Delete does not
    // shift words not yet visited. When the identifiers differ, every key changes, so everything
    // is replaced.
    if (oldRecordID == newRecordID) {
      // Words in both lists keep their keys.
      for (size_t i = oldWords.Count(); i > 0; --i) {
        size_t at = 0;
        if (newWords.Find(oldWords[i - 1], at)) {
          newWords.Delete(at);
          oldWords.Delete(i - 1);
        }
      }
    }
    DeleteWords(f->FieldNo(), oldWords, oldRecordID);
    InsertWords(f->FieldNo(), newWords, newRecordID, recordNo);
  }
}

// The old text of an open memo is its kept copy, because its blocks may already have been
// rewritten. Without a copy the memo is read from the file.
void TTextIndex::UnindexTextFields(std::span<const uint8_t> image) {
  if (!Active()) return;
  const int32_t recordID = GetI32(image, record_layout::kRecordID);
  for (const TFieldDescriptor* f : TextFields()) {
    std::optional<std::string> text;
    if (f->DataType() == kFieldTypeBlob) {
      if (f->SubType() != kSubTypeMemo) continue;
      const TBlobBuffer* b = OpenMemo ? OpenMemo(f->FieldNo()) : nullptr;
      if (b != nullptr && b->HasCopy)
        text = std::string(b->ReadCopy.begin(), b->ReadCopy.end());
      else
        text = MemoFromFile(*f, image);
    } else {
      text = FieldText(*f, image);
    }
    if (!text) continue;
    DeleteWords(f->FieldNo(), Words(f->FieldNo(), std::move(*text)), recordID);
  }
}

}  // namespace zeprim
