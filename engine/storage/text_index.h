// TTextIndex: maintenance of a table's text index (slot 31): splits the
// values of the text-indexed fields (strings, and memos through their BLOB
// values) into words with the table's settings (space and include
// characters, stop words), and adds, replaces and removes the keys of a
// record's words (field number, upper-cased word of at most 61 characters,
// record identifier). The settings are read from the index file once, on
// first use.
//
// Owned by the cursor (or by TIndexMaintenance on its behalf) and used
// under the table's write lock; one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/storage/text_index_settings.h"
#include "support/locale_string_list.h"

namespace zeprim {

class TBlobBuffer;
class TBlobFile;
class TBufferCursor;
class TDataFile;
class TFieldDescriptor;
class TIndexFile;
class TIndexKeys;

class TTextIndex {
 public:
  // blobs may be null for a table without BLOB fields.
  TTextIndex(TDataFile& data, TIndexFile& index, TBufferCursor* cursor, TBlobFile* blobs);
  ~TTextIndex();

  // The engine's text filter (OnTextIndexFilter): may replace a field's
  // text before it is split.
  std::function<void(uint16_t fieldNo, std::string& text)> TextFilter;
  // The engine's token filter (OnTextIndexTokenFilter): false rejects a word.
  std::function<bool(uint16_t fieldNo, const std::string& word)> TokenFilter;
  // The cursor's open value of a memo field, or null when it is not open
  // (the cursor's TBlobBufferList::Buffer over its record image, with the
  // 10030 of a field without a handle turned into null). Inserts take a
  // memo's words from it (else from the BLOB file), updates only from it
  // (the old words from its kept copy), deletes from its kept copy (else
  // from the BLOB file).
  std::function<const TBlobBuffer*(uint16_t fieldNo)> OpenMemo;

  // Slot 31 names at least one field.
  bool Active() const;
  const TTextIndexSettings& Settings();
  // Splits words by these settings from now on instead of those in the
  // file (until Reset): for a rebuild whose settings chain is still to be
  // written.
  void UseSettings(const TTextIndexSettings& settings);
  // Forgets the settings and the key layout (after a restructure).
  void Reset();

  // The words of a text: a space character ends a word, an include
  // character is appended while the word is shorter than 61 characters,
  // any other character is skipped; accepted words are kept once each,
  // sorted in the table's locale without regard to case.
  TLocaleStringList Words(uint16_t fieldNo, std::string text);
  bool IsStopWord(const std::string& word);

  // Keys of a new record's words (image: the record as written).
  void IndexTextFields(std::span<const uint8_t> image, uint32_t recordNo);
  // Replaces the keys of an updated record's changed words.
  void ReindexTextFields(std::span<const uint8_t> oldImage, std::span<const uint8_t> newImage,
                         uint32_t recordNo, int32_t oldRecordID, int32_t newRecordID);
  // Removes the keys of a deleted record's words (those that are there).
  void UnindexTextFields(std::span<const uint8_t> image);

 private:
  const TIndexKeys& Keys();
  std::vector<const TFieldDescriptor*> TextFields() const;
  // The text of a field in a record image; nullopt when it is null.
  std::optional<std::string> FieldText(const TFieldDescriptor& f, std::span<const uint8_t> image);
  std::optional<std::string> MemoFromFile(const TFieldDescriptor& f,
                                          std::span<const uint8_t> image);
  void InsertWords(uint16_t fieldNo, const TLocaleStringList& words, int32_t recordID,
                   uint32_t recordNo);
  void DeleteWords(uint16_t fieldNo, const TLocaleStringList& words, int32_t recordID);

  TDataFile& data_;
  TIndexFile& index_;
  TBufferCursor* cursor_;
  TBlobFile* blobs_;
  std::optional<TTextIndexSettings> settings_;
  std::unique_ptr<TLocaleStringList> stopWords_;
  std::unique_ptr<TIndexKeys> keys_;
};

}  // namespace zeprim
