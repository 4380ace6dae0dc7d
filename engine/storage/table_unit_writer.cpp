/*
 * Gathers table units into runs and passes each run to the write callback at consecutive offsets.
 * A run is written once it reaches runBytes, so runBytes 0 writes every unit at once. Flush writes
 * whatever remains.
 */
#include "engine/storage/table_unit_writer.h"

#include <utility>

#include "support/data_password.h"

namespace zeprim {

TTableUnitWriter::TTableUnitWriter(TWrite write, int64_t startAt, TDataPassword* password,
                                   size_t runBytes)
    : write_(std::move(write)), runAt_(startAt), password_(password), runBytes_(runBytes) {}

void TTableUnitWriter::Append(std::span<uint8_t> unit, bool encipher) {
  // Enciphers the caller's buffer in place, before it is copied into the run.
  if (encipher && password_ != nullptr) password_->EncryptBuffer(unit.data(), unit.size());
  // Room for a whole run at once, not grown unit by unit.
  if (run_.capacity() < runBytes_ + unit.size()) run_.reserve(runBytes_ + unit.size());
  run_.insert(run_.end(), unit.data(), unit.data() + unit.size());
  if (run_.size() >= runBytes_) Flush();
}

void TTableUnitWriter::Flush() {
  if (run_.empty()) return;
  write_(runAt_, run_.data(), run_.size());
  runAt_ += static_cast<int64_t>(run_.size());
  run_.clear();
}

}  // namespace zeprim
