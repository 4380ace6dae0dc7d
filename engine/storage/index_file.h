// TIndexFile: the index file of a table (current format) as a buffered file
// whose units are index pages (TPage). Holds the header (free chain head,
// next page, secondary index count, the 32 root and data-root pages) and
// the 32 index definitions in memory with their modified marks, checks them
// at open, maintains the definitions (primary, secondary, text index) and
// the chain of free pages, and reads and writes the text-index settings
// chain. The trees themselves are maintained by the index code above it.
//
// Owned by the shared table, beside its data file (which holds the page
// size); used only under that table's locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/buffered_file.h"
#include "engine/storage/index_file_layout.h"
#include "engine/storage/page.h"
#include "engine/storage/table_file_header.h"
#include "engine/storage/text_index_settings.h"

namespace zeprim {

class TDataFile;

// Slot numbers for pages that belong to no index (free and settings pages).
constexpr uint8_t kNoIndexSlot = 255;

class TIndexFile : public TBufferedFile {
 public:
  TIndexFile(TFileRegistry& registry, TBufferedFileOwner* table, TDataFile& dataFile);
  ~TIndexFile() override;

  std::string GetName() const override;
  // Opens, reads the header, checks version, signature and the secondary
  // index count, reads the definitions, sets up the cache.
  void Open() override;
  // Creates the file; the header is zero but for version, signature and
  // NextPageNo 1; slot 0 starts as the record-identifier index and slot 31
  // as the empty text index.
  void Create() override;

  // --- kind operations ---
  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseCorrupt() override;
  void CheckCanGrow() override;
  void BufferAppended() override;
  uint32_t CacheCapacity() override;
  uint32_t ReadAheadMaxOf() override { return 1; }
  uint32_t BufferSize() const override;
  uint32_t BufferDataSize() const override;
  int64_t HeaderSize() const override { return kIndexFileHeaderSize; }
  uint32_t BufferCount() const override;
  uint32_t ChangeCount() const override { return header_.ChangeCount(); }
  uint32_t RecentScanCount() const override { return 2; }
  uint32_t CapacityIncrement() const override { return 4; }
  void ReadHeader() override;
  bool WriteHeader(bool force) override;
  void MarkHeaderChanged() override;
  void Empty() override;
  void CheckHeader() override;
  bool VerifyStructure(TBufferCursor* cursor, bool verifyOnly) override;
  bool ReloadHeaderIfChanged() override;
  bool WriteDescriptorsIfChanged() override { return WriteDefinitions(false); }

  // --- header and definitions ---
  TIndexHeader& Header() { return header_; }
  bool HeaderModified() const { return headerState_.Modified(); }
  void ReadDefinitions();
  // Writes the whole area when forced or marked modified; true when it wrote.
  bool WriteDefinitions(bool force);
  const TIndexDefinition& Definition(size_t slot) const { return definitions_[slot]; }
  uint8_t SecondaryIndexCount() const { return header_.SecondaryIndexCount(); }
  int32_t RootPage(size_t slot) const { return header_.RootPage(slot); }
  void SetRootPage(size_t slot, int32_t page);
  int32_t DataRootPage(size_t slot) const { return header_.DataRootPage(slot); }
  void SetDataRootPage(size_t slot, int32_t page);
  int32_t FirstFreePage() const { return header_.FirstFreePage(); }
  void SetFirstFreePage(int32_t page);
  // Slot 0 holds the record-identifier index (first field 65535).
  bool IsRecordIDIndex() const { return definitions_[0].FieldNumber(0) == 65535; }
  // Slot (1..count) of the secondary index with this name; -1 when none.
  int FindSecondaryIndex(const std::string& name) const;

  // 9993 when slot 0 already holds a primary key; 9487 for more than 128
  // fields; 12292 for a BLOB field.
  void SetPrimaryIndex(const TIndexDefinition& definition);
  // 9487 (30 exist, or more than 128 fields), 10010 (no name), 10022
  // (invalid first character), 10027 (name in use), 12292 (BLOB field).
  // Returns the slot.
  size_t AddSecondaryIndex(const TIndexDefinition& definition);
  void SetIndexDefinition(size_t slot, const TIndexDefinition& definition);
  void RenameIndexDefinition(size_t slot, const std::string& name,
                             const std::vector<uint16_t>& fields,
                             const std::vector<bool>& descending);
  // remove: a secondary slot is taken out and the later ones move down;
  // otherwise the root becomes 0 (slot 0: the record-identifier index).
  // The dropped tree's pages are the caller's to free.
  void DropIndex(size_t slot, bool remove);

  // --- pages ---
  // Page n pinned (release with ReleaseBuffer), with the key layout of
  // slot; retries a bounded number of times on stale caches.
  TPage* FetchPage(TBufferCursor* cursor, uint8_t slot, uint32_t n);
  // Takes the head of the free chain or appends; cleared, of slot, pinned.
  TPage* AllocatePage(TBufferCursor* cursor, uint8_t slot);
  // Counts one more page at the end of the file and returns its number, for
  // a writer that builds the page itself and writes it with WriteUnits (the
  // file's size limit is checked as for a page appended through the cache).
  uint32_t AppendPage();
  // Puts the page at the head of the free chain with no entries.
  void FreePage(TPage* page);

  // --- text-index settings (slot 31's data root) ---
  // The defaults when there is no chain; 8965 for a page of another type,
  // a page met twice or a stream that cannot be read.
  TTextIndexSettings ReadTextIndexSettings(TBufferCursor* cursor);
  // Frees the old chain and writes a new one (none for the defaults when
  // asked): DataRootPage[31] points at its first page.
  void WriteTextIndexSettings(TBufferCursor* cursor, const TTextIndexSettings& settings);

 private:
  [[noreturn]] void RaiseCode(uint16_t code) const;
  // As RaiseCode, naming the index (and the field) at fault.
  [[noreturn]] void RaiseIndexCode(uint16_t code, const std::string& indexName,
                                   const std::string& fieldName = std::string()) const;
  void CheckNewDefinition(const TIndexDefinition& d, const std::string& indexName) const;
  bool ValidPage(int32_t page) const;
  size_t SummedKeySize(const TIndexDefinition& d, bool& valid) const;

  TDataFile& data_;
  TIndexHeader header_;
  TTableFileHeader headerState_;
  std::array<TIndexDefinition, kIndexSlots> definitions_;
  bool definitionsModified_ = false;
};

}  // namespace zeprim
