/*
 * Implements the earlier-format byte sources and two helpers for the readers: LegacyReadExact
 * hands reads to storage's ReadSourceExact, and LegacyRaise adds the source's database and table
 * names to an error. Both sources return the number of bytes they could read at an offset, and
 * zero at or past the end.
 */
#include "engine/upgrade/legacy_source.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "engine/errors/engine_error.h"

namespace zeprim {

void LegacyReadExact(TLegacySource& source, uint64_t offset, std::span<uint8_t> dest) {
  ReadSourceExact(source, offset, dest);
}

void LegacyRaise(const TLegacySource& source, uint16_t code, const std::string& fieldName,
                 const std::string& detail) {
  RaiseTableError(code, source.DatabaseName(), source.TableName(), fieldName, std::string(),
                  detail);
}

size_t TLegacyMemorySource::ReadAt(uint64_t offset, std::span<uint8_t> dest) {
  if (offset >= bytes_.size()) return 0;
  // Clamped to the bytes left: with 100 bytes, offset 90 and a 16-byte dest, 10 bytes are copied.
  const size_t count = static_cast<size_t>(std::min<uint64_t>(dest.size(), bytes_.size() - offset));
  std::memcpy(dest.data(), bytes_.data() + offset, count);
  return count;
}

TLegacyFileSource::TLegacyFileSource(const std::string& path, std::string tableName)
    : in_(path, std::ios::binary), tableName_(std::move(tableName)) {
  std::error_code ec;
  size_ = std::filesystem::file_size(path, ec);
  if (ec) size_ = 0;
}

size_t TLegacyFileSource::ReadAt(uint64_t offset, std::span<uint8_t> dest) {
  if (offset >= size_) return 0;
  // Clears the eof or fail state left by an earlier short read; without this, the seek and the
  // read would do nothing.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset));
  in_.read(reinterpret_cast<char*>(dest.data()), static_cast<std::streamsize>(dest.size()));
  return static_cast<size_t>(in_.gcount());
}

}  // namespace zeprim
