// The table upgrade: the new BLOB file.
#include "engine/upgrade/table_upgrade_internal.h"
#include "support/scope_guard.h"

namespace zeprim::upgrade_detail {

void TTableUpgrade::ConvertBlobFile() {
  // 12. BLOB file, when the table has BLOB fields.
  if (header_.BlobFieldCount == 0) return;
  std::unique_ptr<TEngineFile> src = OpenSource(FileName(engine_.TableBlobExtension));
  std::unique_ptr<TEngineFile> out;
  TScopeGuard closeFiles([&] {
    if (out) out->Close();
    src->Close();
  });
  {
    TEngineFileSource reader(*src, db_->GetErrorDatabaseName(), table_);
    TLegacyBlobFileReader blobs(reader, header_.TableVersion, header_.BlobBlockSize,
                                header_.IsEncrypted(), dataSeeds_);
    TBlobHeader target;
    target.SetChangeCount(blobs.Header().ChangeCount);
    target.SetTableVersion(kCurrentTableVersion);
    target.SetSignature(engine_.SignatureDigest());
    // A damaged free block pointer or link is carried over as converted;
    // the repair pass that ends the upgrade mends it.
    target.SetFirstFreeBlock(blobs.FirstFreeBlockNo());
    target.SetNextBlockNo(static_cast<int32_t>(blobs.BlockCount() + 1));
    Log("BLOB header of " + table_ + " upgraded to latest table version " + kCurrentRelease);
    out = CreateTarget(engine_.TableBlobTempExtension, blobTarget_);
    // The header in one write, then the blocks in runs of about 1 MiB.
    TTableUnitWriter units(
        [&](int64_t at, const void* bytes, size_t count) { WriteAt(*out, at, bytes, count); }, 0,
        password_, 1u << 20);
    std::vector<uint8_t> head(target.Image().begin(), target.Image().end());
    units.Append(head);
    units.Flush();

    const std::string step = "Upgrading BLOB blocks for " + table_;
    PhaseStart();
    const uint32_t n = blobs.BlockCount();
    const size_t blockSize = header_.BlobBlockSize;
    for (uint32_t b = 1; b <= n; ++b) {
      LegacyBlobBlock block = blobs.ReadBlock(b);
      std::vector<uint8_t>& bytes = block.Image;
      bytes.resize(blockSize, 0);
      PutI32(bytes, LegacyBlobBlock::kPrevBlock, block.PrevBlock);
      PutI32(bytes, LegacyBlobBlock::kNextBlock, block.NextBlock);
      units.Append(bytes);
      PhaseItem(step, b, n);
    }
    units.Flush();
    PhaseEnd(step);
    Log(std::to_string(n) + " BLOB blocks of " + table_ + " upgraded to latest table version " +
        kCurrentRelease);
    FinishTarget(out);
    src->Close();
  }
  closeFiles.Dismiss();
}

}  // namespace zeprim::upgrade_detail
