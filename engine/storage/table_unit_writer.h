// Sequential writer of a new table file's units (headers, descriptor areas,
// records, BLOB blocks): each unit is enciphered with the table's password
// when it has one and goes at the offset after the one before. Units are
// gathered into runs of at least the given number of bytes, written with
// one call each, so that a long pass keeps its writes large. The writer
// uses its password and write function; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zeprim {

class TDataPassword;

class TTableUnitWriter {
 public:
  using TWrite = std::function<void(int64_t offset, const void* data, size_t count)>;

  // Units start at offset startAt; runBytes 0 writes every unit at once.
  TTableUnitWriter(TWrite write, int64_t startAt, TDataPassword* password, size_t runBytes);

  // Appends a unit, enciphered in place unless it is one the format keeps
  // plain (the data file's header).
  void Append(std::span<uint8_t> unit, bool encipher = true);
  // Writes what is gathered.
  void Flush();
  // Offset of the next unit.
  int64_t NextOffset() const { return runAt_ + static_cast<int64_t>(run_.size()); }

 private:
  TWrite write_;
  int64_t runAt_;
  TDataPassword* password_;
  size_t runBytes_;
  std::vector<uint8_t> run_;
};

}  // namespace zeprim
