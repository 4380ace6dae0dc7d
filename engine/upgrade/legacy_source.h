// Source of bytes for the readers of earlier table formats.
//
// The readers of earlier data, index and BLOB files take their bytes through
// this small interface so that the upgrade can feed them from an engine file
// and tests and fuzzers from memory. A source is owned by whoever created it;
// the readers only use it. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "engine/storage/table_file_reader.h"

namespace zeprim {

// The byte source of storage's table file readers, so that one file source
// serves the readers of both formats.
class TLegacySource : public TTableByteSource {};

// Reads exactly dest.size() bytes at offset; a short read fails with
// ZEPRIM_READERR (9217) naming the source's database and table.
void LegacyReadExact(TLegacySource& source, uint64_t offset, std::span<uint8_t> dest);

// Raises code with the source's database and table names (and a field name).
[[noreturn]] void LegacyRaise(const TLegacySource& source, uint16_t code,
                              const std::string& fieldName = std::string(),
                              const std::string& detail = std::string());

// A source over bytes held in memory (a copy).
class TLegacyMemorySource : public TLegacySource {
 public:
  explicit TLegacyMemorySource(std::vector<uint8_t> bytes, std::string tableName = std::string())
      : bytes_(std::move(bytes)), tableName_(std::move(tableName)) {}
  TLegacyMemorySource(std::span<const uint8_t> bytes, std::string tableName = std::string())
      : bytes_(bytes.begin(), bytes.end()), tableName_(std::move(tableName)) {}

  uint64_t Size() override { return bytes_.size(); }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> dest) override;
  std::string TableName() const override { return tableName_; }

 private:
  std::vector<uint8_t> bytes_;
  std::string tableName_;
};

// A file read with the C++ library only: no engine file, no lock, never
// written. A file that cannot be opened reads as empty (IsOpen tells).
class TLegacyFileSource : public TLegacySource {
 public:
  TLegacyFileSource(const std::string& path, std::string tableName);

  bool IsOpen() const { return in_.is_open(); }
  uint64_t Size() override { return size_; }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> dest) override;
  std::string TableName() const override { return tableName_; }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
  std::string tableName_;
};

}  // namespace zeprim
