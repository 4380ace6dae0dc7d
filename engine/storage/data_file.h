// TDataFile: the data file of a table (current format) as a buffered file
// whose units are records (TRecord). Holds the 512-byte header and the field
// descriptors in memory with their modified marks, checks them at open,
// allocates and frees record numbers through the chain of deleted records,
// and does the storage steps of inserting, updating and deleting a record
// (identifiers, automatic increments, record hash, change detection through
// the hash). Index maintenance is not done here: the steps call a
// TRecordMaintenance supplied by the caller at the points where keys are
// checked, inserted, replaced and deleted, and BLOB values are written back
// through a TBlobBufferList.
//
// Owned by the shared table; used only under that table's locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/storage/buffered_file.h"
#include "engine/storage/data_file_layout.h"
#include "engine/storage/table_file_header.h"
#include "support/small_helpers.h"

namespace zeprim {

class TBlobBufferList;

// A record of the data file: no unit header, the whole record is data.
class TRecord : public TBuffer {
 public:
  explicit TRecord(TBufferedFile* owner) : TBuffer(owner) {}
};

// What a record operation needs of the indexes (and, later, of the text
// index); the shared table or cursor implements it. Every call happens at
// the point of the storage steps where the keys are due.
class TRecordMaintenance {
 public:
  virtual ~TRecordMaintenance() = default;
  // Raises 9729 when a unique index already holds the new record's key.
  // oldImage is empty on insert; on update only changed keys need checking.
  virtual void CheckUniqueKeys(std::span<const uint8_t> newImage,
                               std::span<const uint8_t> oldImage) = 0;
  virtual void InsertKeys(std::span<const uint8_t> image, uint32_t recordNo) = 0;
  virtual void ReplaceKeys(std::span<const uint8_t> oldImage, std::span<const uint8_t> newImage,
                           uint32_t recordNo) = 0;
  virtual void DeleteKeys(std::span<const uint8_t> image, uint32_t recordNo) = 0;
};

struct TRecordWriteOptions {
  bool KeepRecordID = false;  // the cursor was told to keep the identifier it carries
  bool CopyMode = false;      // internal copy mode: status 3, free chain left alone
};

class TDataFile : public TBufferedFile {
 public:
  TDataFile(TFileRegistry& registry, TBufferedFileOwner* table);
  ~TDataFile() override;

  std::string GetName() const override;
  // Opens (when not open), reads and checks the header, unlocks an
  // encrypted table, reads the descriptors and sets up the cache.
  void Open() override;
  // Creates the file with an all-zero header of version 6 and the engine's
  // signature; the caller sets properties and descriptors.
  void Create() override;

  // --- kind operations ---
  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseCorrupt() override;
  void CheckCanGrow() override;
  void BufferAppended() override;
  uint32_t CacheCapacity() override;
  uint32_t ReadAheadMaxOf() override;
  uint32_t BufferSize() const override;
  uint32_t BufferDataSize() const override;
  int64_t HeaderSize() const override;
  uint32_t BufferCount() const override;
  uint32_t ChangeCount() const override;
  uint32_t RecentScanCount() const override { return 4; }
  uint32_t CapacityIncrement() const override { return 64; }
  uint32_t ReadAheadCount(TBufferCursor* cursor, uint8_t direction) override;
  void ReadHeader() override;
  bool WriteHeader(bool force) override;
  void MarkHeaderChanged() override;
  void Empty() override;
  void CheckHeader() override;
  bool VerifyStructure(TBufferCursor* cursor, bool verifyOnly) override;
  bool ReloadHeaderIfChanged() override;
  bool WriteDescriptorsIfChanged() override { return WriteFieldDescriptors(); }

  // --- header and descriptors ---
  TDataHeader& Header() { return header_; }
  const TDataHeader& Header() const { return header_; }
  bool HeaderModified() const { return headerState_.Modified(); }
  void SetHeaderModified() { headerState_.SetModified(); }
  // Stores the table's properties; a page size outside 1024-16384 fails with
  // 9487, a BLOB block size outside 64-65536 (when given or needed) with 9498.
  void SetTableProperties(uint32_t localeId, uint16_t userMajorVersion, int32_t lastAutoInc,
                          uint32_t blobBlockSize, uint32_t indexPageSize,
                          const std::string& description, std::span<const uint8_t> passwordCheck,
                          bool encrypted, uint16_t userMinorVersion);
  // The password of an encrypted table has 1 to 128 characters after
  // trimming; 10015 otherwise. For whoever sets a table's password.
  static void CheckTablePassword(const std::string& text,
                                 const std::string& databaseName = std::string(),
                                 const std::string& tableName = std::string());
  // Replaces the descriptors with copies (numbered 1..n), lays out the
  // record and counts the BLOB fields. 9492 for 0 or more than 1024 fields,
  // 9498 for more than 128 BLOB fields, 9477 for a record of 65535 bytes or more.
  void SetFieldDescriptors(const std::vector<TFieldDefinition>& definitions);
  // Replaces number, name, subtype, description, required flag and the three
  // value texts of descriptor `number` (1-based).
  void SetFieldDescriptor(uint16_t number, const TFieldDefinition& definition);
  void ReadFieldDescriptors();
  // Writes when marked modified; true when it wrote.
  bool WriteFieldDescriptors();
  uint16_t FieldCount() const { return static_cast<uint16_t>(fields_.size()); }
  const std::vector<TFieldDescriptor>& Fields() const { return fields_; }
  std::vector<TFieldDefinition> FieldDefinitions() const;
  // By number: 1..FieldCount, 65535 and 65534 the pseudo fields; null when none.
  const TFieldDescriptor* FieldByNumber(uint16_t number) const;
  // By name (letter case ignored); "RecordID" and "RecordHash" come first.
  const TFieldDescriptor* FieldByName(const std::string& name) const;

  // Header values; setters mark the header modified only on a change.
  int32_t FirstFreeRecord() const { return header_.FirstFreeRecord(); }
  void SetFirstFreeRecord(int32_t v);
  int32_t RecordCount() const { return header_.RecordCount(); }
  void SetRecordCount(int32_t v);
  void IncRecordCount() { SetRecordCount(RecordCount() + 1); }
  void DecRecordCount() { SetRecordCount(RecordCount() - 1); }
  int32_t LastRecordID() const { return header_.LastRecordID(); }
  void SetLastRecordID(int32_t v);
  int32_t LastAutoInc() const { return header_.LastAutoInc(); }
  void SetLastAutoInc(int32_t v);
  int32_t LastBlobID() const { return header_.LastBlobID(); }
  void SetLastBlobID(int32_t v);
  // LastBlobID := NextID(LastBlobID); returns the new value.
  int32_t IncLastBlobID();
  uint32_t BlobBlockSize() const { return header_.BlobBlockSize(); }
  void SetBlobBlockSize(uint32_t v);
  uint32_t IndexPageSize() const { return header_.IndexPageSize(); }
  void SetIndexPageSize(uint32_t v);
  uint32_t LocaleID() const { return header_.LocaleID(); }
  void SetLocaleID(uint32_t v);
  uint16_t UserMajorVersion() const { return header_.UserMajorVersion(); }
  void SetUserMajorVersion(uint16_t v);
  uint16_t UserMinorVersion() const { return header_.UserMinorVersion(); }
  void SetUserMinorVersion(uint16_t v);
  std::string Description() const { return header_.Description(); }
  void SetDescription(const std::string& v);
  double LastUpdated() const { return header_.LastUpdated(); }
  bool Encrypted() const { return header_.Encrypted(); }
  void SetEncrypted(bool v);
  uint16_t BlobFieldCount() const { return header_.BlobFieldCount(); }
  uint16_t RecordSize() const { return header_.RecordSize(); }

  // --- records ---
  // Copies record n into image (RecordSize bytes) and puts n at offset 1.
  // False when the caches were stale and reloaded (the caller restarts).
  // A miss with readAhead above 1 reads up to that many records from n on.
  bool ReadRecord(TBufferCursor* cursor, uint32_t n, std::span<uint8_t> image,
                  uint32_t readAhead = 1);
  // Takes the head of the deleted chain or appends; returns the pinned
  // buffer (release with ReleaseBuffer) and its number.
  uint32_t AllocateRecord(TBufferCursor* cursor, TBuffer*& buffer);
  // Marks the record deleted and, unless in copy mode, puts it at the head
  // of the deleted chain.
  void FreeRecord(TBuffer* buffer, bool copyMode);
  // MD5 over bytes 25.. of the record, BLOB fields (flag and reference) zeroed.
  std::array<uint8_t, 16> RecordHash(std::span<const uint8_t> image) const;
  void StampRecordHash(std::span<uint8_t> image) const;
  // What FillAutoIncrements did to a record.
  struct TAutoIncrements {
    bool Any = false;       // the table has automatic-increment fields
    int32_t Largest = 0;    // largest value of the record (0 when none)
    bool Given = false;     // a null field received a new value
    int32_t LastGiven = 0;  // the last value given out
    bool Brought = false;   // a field carried a value of the caller's
    int32_t LargestBrought = 0;
  };
  // Null automatic-increment fields get NextID(LastAutoInc), one after the
  // other.
  TAutoIncrements FillAutoIncrements(std::span<uint8_t> image) const;

  // The storage steps of a record operation. image is the cursor's record
  // image (RecordSize bytes). Insert returns the record number.
  uint32_t InsertRecord(TBufferCursor* cursor, std::span<uint8_t> image,
                        const TRecordWriteOptions& options, TRecordMaintenance* maintenance,
                        TBlobBufferList* blobs);
  // readImage is the cursor's copy of the record as it read it; newImage the
  // changed record. 8708 when the record changed or went in the meantime.
  void UpdateRecord(TBufferCursor* cursor, uint32_t recordNo, std::span<const uint8_t> readImage,
                    std::span<uint8_t> newImage, TRecordMaintenance* maintenance,
                    TBlobBufferList* blobs);
  void DeleteRecord(TBufferCursor* cursor, uint32_t recordNo, std::span<const uint8_t> readImage,
                    const TRecordWriteOptions& options, TRecordMaintenance* maintenance,
                    TBlobBufferList* blobs);
  // The largest automatic-increment value of the last insert (for the
  // session's last automatic-increment value); 0 when the table has none.
  int32_t LastInsertAutoInc() const { return lastInsertAutoInc_; }

  // --- record locks (offsets beyond any data) ---
  bool LockRecord(uint32_t n, bool lock);
  bool LockAllRecords(bool lock);
  bool LockNumbered(uint32_t k, bool lock);  // 1..1024

  // Unlocks an encrypted table at open: given the header's check value,
  // finds (or asks for) the password and readies the owner's cipher state;
  // false when the user gives up (10498). Set by the shared table.
  std::function<bool(const std::array<uint8_t, 16>& check)> UnlockPassword;
  // Whether a locale identifier is installed (CheckHeader, 15878); unset,
  // the engine's locale list answers.
  std::function<bool(uint32_t localeId)> LocaleInstalled;

 private:
  [[noreturn]] void RaiseHeader() const;
  [[noreturn]] void RaiseCode(uint16_t code) const;
  TBuffer* FetchRecord(TBufferCursor* cursor, uint32_t n);
  // As FetchRecord, retrying a bounded number of times on stale caches;
  // 8708 when the record is no longer in the file.
  TBuffer* FetchRecordRetrying(TBufferCursor* cursor, uint32_t n);

  TDataHeader header_;
  TTableFileHeader headerState_;
  std::vector<TFieldDescriptor> fields_;
  bool descriptorsModified_ = false;
  int32_t lastInsertAutoInc_ = 0;
};

}  // namespace zeprim
