// The table upgrade: records converted to the current form.
//
// Records go in batches: the batch is read with one read, converted and
// hashed on every core (each record on its own: it depends only on its
// image and its number), then appended and reported one by one in record
// order. A record that cannot be read or converted ends the batch there:
// the records before it are appended and reported first, then its error
// passes, as when the records went one at a time.
#include "engine/repair/index_key_sort.h"
#include "engine/upgrade/table_upgrade_internal.h"

namespace zeprim::upgrade_detail {

namespace {

// Records of a batch: a few thousand, about 2 MB of earlier or new records
// at most, and records of a batch are converted in chunks that the threads
// share out.
constexpr size_t kBatchBytes = 2u << 20;
constexpr uint32_t kBatchRecords = 4096;
constexpr uint32_t kChunkRecords = 256;

}  // namespace

void TTableUpgrade::ConvertRecord(std::span<const uint8_t> old, uint32_t r,
                                  std::span<uint8_t> rec) const {
  // Every byte no field sets is zero.
  std::fill(rec.begin(), rec.end(), 0);
  std::memcpy(rec.data(), old.data(), kLegacyRecordHeaderSize);
  LegacyRecord lr(old, fields_, header_.TableVersion);
  const uint32_t blobFields = header_.BlobFieldCount;
  uint32_t k = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const LegacyFieldDefinition& f = fields_[i];
    const TFieldDescriptor& d = descriptors_[i];
    const size_t at = d.Offset();
    const size_t p = d.PhysicalSize();
    std::span<const uint8_t> src = lr.FieldBytes(i);
    if (f.IsBlob()) {
      ++k;
      if (header_.TableVersion >= kLegacyVersion300) {
        std::memcpy(rec.data() + at, src.data(), std::min(src.size(), p + 1));
      } else {
        LegacyBlobReference ref = lr.BlobReference(i);
        rec[at] = ref.Flag;
        // Converted when greater than 0, as stored otherwise; one that
        // names no block is mended by the repair pass (the field becomes
        // null). An int32 offset over 64 bytes or more stays in range.
        int32_t block = ref.FirstBlock;
        if (block > 0)
          block = static_cast<int32_t>(LegacyBlobOffsetToBlockNo(block, header_.BlobBlockSize));
        PutI32(rec, at + 1, block);
        uint32_t id = ref.HasBlobID ? ref.BlobID : (r - 1) * blobFields + k;
        PutU32(rec, at + 5, id);
      }
    } else if (f.IsBcd() && header_.TableVersion < kLegacyVersion300) {
      rec[at] = src[0];
      if (src[0] != 0) {
        int64_t money = 0;
        if (!LegacyDecimalToMoney(lr.DecimalCode(i), money))
          throw EConvertError("The decimal value of the field '" + f.Name +
                              "' is outside the range of the money type");
        MoneyToDecimal(money, f.ConvertedBcdPlaces, rec.subspan(at + 1, kDecimalValueWidth));
      }
      // A null value keeps an all-zero value area, the current null.
    } else if (f.IsAutoInc()) {
      rec[at] = 1;
      std::memcpy(rec.data() + at + 1, src.data(), std::min(src.size(), p));
    } else {
      std::memcpy(rec.data() + at, src.data(), std::min(src.size(), p + 1));
    }
  }
}

void TTableUpgrade::HashRecord(std::span<uint8_t> rec, std::vector<uint8_t>& scratch) const {
  // The hash is taken over the record from its first field with every BLOB
  // field's area zero (a BLOB field writes nothing outside its area).
  std::span<const uint8_t> hashed = rec;
  if (!blobAreas_.empty()) {
    scratch.assign(rec.begin(), rec.end());
    for (const auto& [at, width] : blobAreas_) std::fill_n(scratch.begin() + at, width, 0);
    hashed = scratch;
  }
  TDigest digest = DigestBuffer(hashed.data() + record_layout::kFirstField,
                                hashed.size() - record_layout::kFirstField);
  std::memcpy(rec.data() + record_layout::kRecordHash, digest.data(), digest.size());
}

void TTableUpgrade::ConvertRecords(TTableUnitWriter& out) {
  const std::string step = "Upgrading records for " + table_;
  PhaseStart();
  TLegacyRecordReader records(*reader_, header_, dataSeeds_);
  const uint32_t count = records.RecordCount();
  const size_t oldSize = records.RecordSize(), newSize = newRecordSize_;

  blobAreas_.clear();
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].IsBlob())
      blobAreas_.emplace_back(descriptors_[i].Offset(), descriptors_[i].PhysicalSize() + 1u);

  const uint32_t batch = static_cast<uint32_t>(std::clamp<size_t>(
      kBatchBytes / std::max(oldSize, newSize), 1, std::min(kBatchRecords, std::max(count, 1u))));
  std::vector<uint8_t> old(batch * oldSize), rec(batch * newSize);
  const uint32_t chunks = (batch + kChunkRecords - 1) / kChunkRecords;
  // Per chunk: the first record that failed (its index in the batch) and
  // its error; a BLOB table's hash copy.
  std::vector<uint32_t> failedAt(chunks);
  std::vector<std::exception_ptr> failure(chunks);
  std::vector<std::vector<uint8_t>> scratch(chunks);

  for (uint32_t first = 1; first <= count;) {
    const uint32_t want = std::min(batch, count - first + 1);
    std::exception_ptr readFailure;
    const uint32_t got = records.ReadRun(first, want, old, readFailure);
    const uint32_t used = (got + kChunkRecords - 1) / kChunkRecords;
    RunInParallel(used, [&](size_t c) {
      const uint32_t from = static_cast<uint32_t>(c) * kChunkRecords;
      const uint32_t to = std::min(got, from + kChunkRecords);
      failedAt[c] = to;
      failure[c] = nullptr;
      for (uint32_t i = from; i < to; ++i) {
        std::span<uint8_t> image(old.data() + i * oldSize, oldSize);
        std::span<uint8_t> converted(rec.data() + i * newSize, newSize);
        try {
          records.Unscramble(image);
          ConvertRecord(image, first + i, converted);
          HashRecord(converted, scratch[c]);
        } catch (...) {
          failedAt[c] = i;
          failure[c] = std::current_exception();
          return;
        }
      }
    });
    uint32_t end = got;
    std::exception_ptr error = readFailure;
    for (uint32_t c = 0; c < used; ++c) {
      if (failure[c]) {
        end = failedAt[c];
        error = failure[c];
        break;
      }
    }
    for (uint32_t i = 0; i < end; ++i) {
      out.Append(std::span<uint8_t>(rec.data() + i * newSize, newSize));
      PhaseItem(step, first + i, count);
    }
    if (error) std::rethrow_exception(error);
    first += got;
  }
  out.Flush();
  PhaseEnd(step);
  Log(std::to_string(count) + " records of " + table_ + " upgraded to latest table version " +
      kCurrentRelease);
}

}  // namespace zeprim::upgrade_detail
