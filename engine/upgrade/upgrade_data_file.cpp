// The table upgrade: the new data file (header, field definitions, records).
#include "engine/upgrade/table_upgrade_internal.h"
#include "support/scope_guard.h"

namespace zeprim::upgrade_detail {

void TTableUpgrade::ConvertDataFile() {
  // 7. Target header.
  if (header_.FieldCount > kLegacyMaxFields) Fail(ZEPRIM_FLDLIMIT);
  TDataHeader target;
  target.SetChangeCount(header_.ChangeCount);
  target.SetTableVersion(kCurrentTableVersion);
  target.SetSignature(engine_.SignatureDigest());
  target.SetFirstFreeRecord(static_cast<int32_t>(header_.FirstFreeRecord));
  target.SetNextRecordNo(static_cast<int32_t>(header_.NextRecordNo));
  target.SetLastRecordID(static_cast<int32_t>(header_.LastAutoInc));
  target.SetLastAutoInc(static_cast<int32_t>(header_.LastAutoInc));
  target.SetRecordCount(0);
  target.SetFieldCount(header_.FieldCount);
  target.SetBlobFieldCount(header_.BlobFieldCount);
  // The block size is kept as it was: every block is copied at that size.
  target.SetBlobBlockSize(header_.BlobBlockSize);
  if (header_.TableVersion >= kLegacyVersion200) {
    target.SetLastBlobID(static_cast<int32_t>(header_.LastBlobID));
  } else {
    target.SetLastBlobID(static_cast<int32_t>(static_cast<uint32_t>(header_.BlobFieldCount) *
                                              (header_.NextRecordNo - 1)));
  }
  target.SetIndexPageSize(kTargetIndexPageSize);
  std::memcpy(target.Image().data() + data_header::kLastUpdated, header_.LastUpdated.data(), 8);
  target.SetDescription(header_.Description);
  target.SetEncrypted(header_.IsEncrypted());
  if (password_ != nullptr) {
    TDigest check = password_->MakeCheckValue();
    target.SetPasswordCheck(check);
  }
  target.SetLocaleID(header_.LocaleID());
  target.SetUserMajorVersion(header_.UserMajorVersion);
  target.SetUserMinorVersion(header_.UserMinorVersion);

  // Everything the record pass needs is checked before the first write:
  // definitions that fit the record, a record area that is all there.
  fields_ = ReadLegacyFieldDefinitions(*reader_, header_, dataSeeds_);
  TLegacyRecordReader records(*reader_, header_, dataSeeds_);
  records.CheckRecordArea();
  // Record references to BLOB blocks are byte offsets before 3.00, turned
  // into block numbers by dividing by the block size: a table with BLOB
  // fields needs a size the BLOB file can have before any record is read.
  const bool hasBlobFields =
      header_.BlobFieldCount > 0 ||
      std::any_of(fields_.begin(), fields_.end(), [](const auto& f) { return f.IsBlob(); });
  if (hasBlobFields && (header_.BlobBlockSize < kLegacyMinBlobBlockSize ||
                        header_.BlobBlockSize > kLegacyMaxBlobBlockSize))
    Fail(ZEPRIM_BLOBLIMIT);

  std::unique_ptr<TEngineFile> out = CreateTarget(engine_.TableDataTempExtension, dataTarget_);
  TScopeGuard closeTarget([&] {
    if (out) out->Close();
  });
  {
    // 8. Field definitions.
    ConvertFieldDefinitions(*out);
    target.SetRecordSize(newRecordSize_);
    // Records go out in runs of whole records of about 1 MiB, to keep the
    // writes large; the header and the descriptors each in one write.
    const size_t runRecords = std::max<size_t>(1, (1u << 20) / newRecordSize_);
    TTableUnitWriter units(
        [&](int64_t at, const void* bytes, size_t count) { WriteAt(*out, at, bytes, count); }, 0,
        password_, runRecords * newRecordSize_);
    units.Append(target.Image(), false);
    units.Flush();
    std::vector<uint8_t> area(descriptors_.size() * field_descriptor::kSize);
    for (size_t i = 0; i < descriptors_.size(); ++i)
      std::memcpy(area.data() + i * field_descriptor::kSize, descriptors_[i].Image().data(),
                  field_descriptor::kSize);
    units.Append(area);
    units.Flush();
    PhaseEnd("Upgrading field definitions for " + table_);
    Log("Field definitions of " + table_ + " upgraded to latest table version " + kCurrentRelease);
    // 9. Records.
    ConvertRecords(units);
    FinishTarget(out);
  }
  closeTarget.Dismiss();
}

}  // namespace zeprim::upgrade_detail
