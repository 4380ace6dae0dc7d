// The table upgrade: records converted to the current form.
#include "engine/upgrade/table_upgrade_internal.h"

namespace zeprim::upgrade_detail {

void TTableUpgrade::ConvertRecords(TTableUnitWriter& out) {
  const std::string step = "Upgrading records for " + table_;
  PhaseStart();
  TLegacyRecordReader records(*reader_, header_, dataSeeds_);
  const uint32_t count = records.RecordCount();
  std::vector<uint8_t> old;
  std::vector<uint8_t> rec(newRecordSize_), hash(newRecordSize_);
  uint32_t blobFields = header_.BlobFieldCount;
  for (uint32_t r = 1; r <= count; ++r) {
    records.Read(r, old);
    std::fill(rec.begin(), rec.end(), 0);
    std::fill(hash.begin(), hash.end(), 0);
    std::memcpy(rec.data(), old.data(), kLegacyRecordHeaderSize);
    std::memcpy(hash.data(), old.data(), kLegacyRecordHeaderSize);
    LegacyRecord lr(old, fields_, header_.TableVersion);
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
        // The hash copy keeps the BLOB field zero.
      } else if (f.IsBcd() && header_.TableVersion < kLegacyVersion300) {
        rec[at] = hash[at] = src[0];
        if (src[0] != 0) {
          int64_t money = 0;
          if (!LegacyDecimalToMoney(lr.DecimalCode(i), money))
            throw EConvertError("The decimal value of the field '" + f.Name +
                                "' is outside the range of the money type");
          MoneyToDecimal(money, f.ConvertedBcdPlaces,
                         std::span<uint8_t>(rec).subspan(at + 1, kDecimalValueWidth));
          std::memcpy(hash.data() + at + 1, rec.data() + at + 1, kDecimalValueWidth);
        }
        // A null value keeps an all-zero value area, the current null.
      } else if (f.IsAutoInc()) {
        rec[at] = hash[at] = 1;
        std::memcpy(rec.data() + at + 1, src.data(), std::min(src.size(), p));
        std::memcpy(hash.data() + at + 1, src.data(), std::min(src.size(), p));
      } else {
        size_t n = std::min(src.size(), p + 1);
        std::memcpy(rec.data() + at, src.data(), n);
        std::memcpy(hash.data() + at, src.data(), n);
      }
    }
    TDigest digest = DigestBuffer(hash.data() + record_layout::kFirstField,
                                  hash.size() - record_layout::kFirstField);
    std::memcpy(rec.data() + record_layout::kRecordHash, digest.data(), digest.size());
    out.Append(rec);
    PhaseItem(step, r, count);
  }
  out.Flush();
  PhaseEnd(step);
  Log(std::to_string(count) + " records of " + table_ + " upgraded to latest table version " +
      kCurrentRelease);
}

}  // namespace zeprim::upgrade_detail
