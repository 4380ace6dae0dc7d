// The earlier-file reader window of the table upgrade.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/engine_file.h"
#include "engine/upgrade/legacy_source.h"
#include "support/scope_guard.h"

namespace zeprim::upgrade_detail {

// Reads an earlier file through an engine file. Records and blocks are
// read one after the other, so reads are served from a window of the file
// that is refilled in large pieces.
class TEngineFileSource : public TLegacySource {
 public:
  TEngineFileSource(TEngineFile& file, std::string database, std::string table)
      : file_(file), database_(std::move(database)), table_(std::move(table)) {}
  uint64_t Size() override {
    if (size_ < 0) size_ = file_.GetSize();
    return static_cast<uint64_t>(size_);
  }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> dest) override {
    if (dest.size() >= kWindow) return ReadDirect(offset, dest);
    if (offset < windowAt_ || offset + dest.size() > windowAt_ + window_.size()) {
      window_.resize(kWindow);
      size_t n = ReadDirect(offset, window_);
      window_.resize(n);
      windowAt_ = offset;
    }
    size_t available = offset >= windowAt_ + window_.size()
                           ? 0
                           : static_cast<size_t>(windowAt_ + window_.size() - offset);
    size_t n = std::min(available, dest.size());
    if (n > 0) std::memcpy(dest.data(), window_.data() + (offset - windowAt_), n);
    return n;
  }
  std::string DatabaseName() const override { return database_; }
  std::string TableName() const override { return table_; }

 private:
  static constexpr size_t kWindow = 1 << 20;

  size_t ReadDirect(uint64_t offset, std::span<uint8_t> dest) {
    file_.Lock();
    TScopeGuard unlock([&] { file_.Unlock(); });
    file_.Seek(0, static_cast<int64_t>(offset));
    int64_t n = file_.Read(dest.data(), static_cast<int64_t>(dest.size()), true);
    unlock.Run();
    return n < 0 ? 0 : static_cast<size_t>(n);
  }

  TEngineFile& file_;
  std::string database_;
  std::string table_;
  int64_t size_ = -1;
  std::vector<uint8_t> window_;
  uint64_t windowAt_ = 0;
};

}  // namespace zeprim::upgrade_detail
