// The table upgrade: the new index file.
#include "engine/upgrade/table_upgrade_internal.h"
#include "support/scope_guard.h"

namespace zeprim::upgrade_detail {

void TTableUpgrade::ConvertIndexFile() {
  // 11. Index file, when there is one.
  std::string name = FileName(engine_.TableIndexExtension);
  // With no legacy index file, only hadIndexFile_ is cleared and nothing is written.
  if (!engine_.Files().FileExists(name, db_->IsMemory())) {
    hadIndexFile_ = false;
    return;
  }
  std::unique_ptr<TEngineFile> src = OpenSource(name);
  std::unique_ptr<TEngineFile> out;
  // Closes both files if any step throws. It is dismissed only after FinishTarget and the explicit
  // source close have run.
  TScopeGuard closeFiles([&] {
    if (out) out->Close();
    src->Close();
  });
  {
    TEngineFileSource reader(*src, db_->GetErrorDatabaseName(), table_);
    LegacyIndexHeader ih =
        ReadLegacyIndexHeader(reader, header_.TableVersion, header_.IsEncrypted(), dataSeeds_);
    CheckLegacyIndexFields(reader, ih, header_.TableVersion, fields_.size());
    std::vector<std::vector<uint8_t>> settings;
    // The settings chain is read only for version 3.00 tables whose header names a first settings
    // page.
    if (header_.TableVersion == kLegacyVersion300 && ih.SettingsFirstPage != 0)
      settings =
          ReadLegacySettingsChain(reader, ih.SettingsFirstPage, header_.IsEncrypted(), dataSeeds_);
    out = CreateTarget(engine_.TableIndexTempExtension, indexTarget_);

    TIndexHeader target;
    target.SetChangeCount(ih.ChangeCount);
    target.SetTableVersion(kCurrentTableVersion);
    target.SetSignature(engine_.SignatureDigest());
    target.SetFirstFreePage(0);
    // The new file has no free pages, and numbering starts at 1, so the copied settings pages
    // occupy pages 1, 2 and so on.
    target.SetNextPageNo(1);
    target.SetSecondaryIndexCount(ih.SecondaryIndexCount);

    const std::string step = "Upgrading index definitions for " + table_;
    PhaseStart();
    std::vector<TIndexDefinition> slots(kIndexSlots);
    // Only definitions below the text index slot are copied, and any beyond it are dropped. The
    // index's single descending flag is applied to every field position.
    for (size_t j = 0; j < ih.Definitions.size() && j < kTextIndexSlot; ++j) {
      const LegacyIndexDefinition& def = ih.Definitions[j];
      TIndexDefinition& s = slots[j];
      s.SetName(def.Name);
      s.SetKeyLength(def.KeyLength);
      s.SetDescending(def.Descending != 0);
      s.SetCaseInsensitive(def.CaseInsensitive != 0);
      s.SetUnique(def.Unique != 0);
      s.SetCompression(def.Compression);
      s.SetFieldCount(def.FieldCount);
      for (size_t f = 0; f < kMaxIndexFields; ++f) s.SetFieldDescending(f, def.Descending != 0);
      for (size_t f = 0; f < LegacyIndexDefinition::kMaxFields; ++f)
        s.SetFieldNumber(f, def.FieldNumbers[f]);
      // Slot 0 is the primary index, so progress counts only the secondary indexes, from 1 up to
      // SecondaryIndexCount.
      if (j >= 1) PhaseItem(step, static_cast<int64_t>(j), ih.SecondaryIndexCount);
    }
    // For family B tables, slot 0 becomes the record ID index when the table had no primary index,
    // and the text index slot is always filled. For a 3.00 table the slot takes its fields from
    // the legacy header, and its data root is page 1 when settings were copied.
    if (LegacyFamilyOf(header_.TableVersion) == TLegacyFamily::lfB) {
      if (ih.NoPrimaryIndex != 0) slots[0] = TIndexDefinition::RecordIDIndex();
      TIndexDefinition text = TIndexDefinition::TextIndexDefinition();
      if (header_.TableVersion == kLegacyVersion300) {
        text.SetFieldCount(ih.TextFieldCount);
        for (size_t f = 0; f < LegacyIndexHeader::kMaxTextFields; ++f)
          text.SetFieldNumber(f, ih.TextFieldNumbers[f]);
        if (ih.SettingsFirstPage != 0) target.SetDataRootPage(kTextIndexSlot, 1);
      }
      slots[kTextIndexSlot] = text;
    }
    // The header, the definitions and the copied settings pages follow one
    // another, each in a write of its own.
    const TTableUnitWriter::TWrite write = [&](int64_t at, const void* bytes, size_t count) {
      WriteAt(*out, at, bytes, count);
    };
    TTableUnitWriter units(write, 0, password_, 0);
    std::vector<uint8_t> head(target.Image().begin(), target.Image().end());
    units.Append(head);
    std::vector<uint8_t> area(kIndexDefinitionAreaSize);
    for (size_t j = 0; j < kIndexSlots; ++j)
      std::memcpy(area.data() + j * index_definition::kSize, slots[j].Image().data(),
                  index_definition::kSize);
    units.Append(area);
    PhaseEnd(step);
    Log("Index definitions of " + table_ + " upgraded to latest table version " + kCurrentRelease);

    if (!settings.empty()) {
      // The copied chain lies on pages 1, 2, ...: each page's link names
      // the page that follows it there, 0 on the last.
      for (size_t k = 0; k < settings.size(); ++k) {
        std::vector<uint8_t>& page = settings[k];
        // With three pages the links become 2, 3 and 0.
        uint32_t next = k + 1 < settings.size() ? static_cast<uint32_t>(k + 2) : 0;
        PutU32(page, kLegacySettingsPageNextLink, next);
        units.Append(page);
      }
      // The header again, now that it knows the next free page.
      target.SetNextPageNo(static_cast<int32_t>(settings.size() + 1));
      head.assign(target.Image().begin(), target.Image().end());
      TTableUnitWriter(write, 0, password_, 0).Append(head);
    }
    FinishTarget(out);
    // Closed here on the success path before the guard is dismissed.
    src->Close();
  }
  closeFiles.Dismiss();
}

}  // namespace zeprim::upgrade_detail
