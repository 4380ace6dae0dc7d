// The table upgrade: field definitions converted to the current form.
#include "engine/upgrade/table_upgrade_internal.h"
#include "support/field_checks.h"

namespace zeprim::upgrade_detail {

namespace {

bool IsWord(const std::string& text, const char* word) { return IsFieldWord(text, word); }

std::string DateForm(TDateTime value) {
  int32_t day = 0, msec = 0;
  SplitDateTime(value, day, msec);
  return FormatFieldDate(day);
}

std::string TimeForm(TDateTime value) {
  int32_t day = 0, msec = 0;
  SplitDateTime(value, day, msec);
  return FormatFieldTime(msec);
}

// Rewrites a minimum, maximum or default text of a table before 3.00 into
// the engine's fixed text form, reading it in the process's (the table's
// locale's) regional format.
std::string FixedTextForm(uint8_t type, const std::string& text) {
  // An empty text is returned unchanged, so an unset minimum, maximum or default stays unset.
  if (text.empty()) return text;
  const TLocaleSettings& settings = CurrentFormatSettings();
  TDateTime value = 0;
  switch (type) {
    case kFieldTypeDate:
      // The word check comes first, so DATE becomes CURRENT_DATE rather than being read as a date;
      // a text that is neither the word nor a date in the locale's format is kept as written.
      if (IsWord(text, "DATE")) return "CURRENT_DATE";
      if (TryStrToDate(text, value, settings)) return DateForm(value);
      return text;
    case kFieldTypeFloat:
      // Float and decimal texts are parsed with the locale's settings and written back with '.' as
      // the decimal separator, whatever separator the locale uses.
      return FloatToStrGeneral(StrToFloat(text, settings), '.');
    case kFieldTypeDecimal:
      return CurrToStrGeneral(StrToCurr(text, settings), '.');
    case kFieldTypeTime:
      if (IsWord(text, "TIME")) return "CURRENT_TIME";
      if (TryStrToTime(text, value, settings)) return TimeForm(value);
      return text;
    case kFieldTypeTimestamp: {
      if (IsWord(text, "NOW")) return "CURRENT_TIMESTAMP";
      if (IsWord(text, "DATE")) return "CURRENT_DATE";
      if (IsWord(text, "TIME")) return "CURRENT_TIME";
      // A text with a date and a time: the time part is what follows the
      // date's last character.
      TDateTime date = 0, time = 0;
      // The combined form is chosen only when the text parses as a date-time but as neither a
      // plain date nor a plain time; otherwise a text that reads as a date alone or a time alone
      // keeps just that part.
      if (TryStrToDateTime(text, value, settings) && !TryStrToDate(text, date, settings) &&
          !TryStrToTime(text, time, settings))
        return DateForm(value) + " " + TimeForm(value);
      if (TryStrToDate(text, date, settings)) return DateForm(date);
      if (TryStrToTime(text, time, settings)) return TimeForm(time);
      return text;
    }
    default:
      return text;
  }
}

}  // namespace

void TTableUpgrade::ConvertFieldDefinitions(TEngineFile&) {
  const std::string step = "Upgrading field definitions for " + table_;
  PhaseStart();
  // Rebuilt with one descriptor per field, in the same order as fields_, so index i in one matches
  // index i in the other.
  descriptors_.assign(fields_.size(), TFieldDescriptor());
  uint32_t offset = record_layout::kFirstField;
  // Held for the whole loop, so every FixedTextForm call reads its texts in the table's locale.
  TLocaleFormatScope format(engine_, header_.LocaleID());
  for (size_t i = 0; i < fields_.size(); ++i) {
    const LegacyFieldDefinition& f = fields_[i];
    TFieldDescriptor& d = descriptors_[i];
    d.SetFieldNo(f.FieldNo);
    d.SetName(f.Name);
    d.SetDescription(f.Description);
    d.SetDataType(f.FieldType);
    uint8_t subType = f.SubType;
    // Any BLOB subtype other than none, memo or graphic is stored as none.
    if (f.FieldType == kFieldTypeBlob && subType != kSubTypeNone && subType != kSubTypeMemo &&
        subType != kSubTypeGraphic)
      subType = kSubTypeNone;
    d.SetSubType(subType);
    d.SetDeclaredSize(f.DeclaredSize);
    d.SetScale(f.Scale);
    d.SetRequired(f.Required != 0);
    d.SetCharCase(f.CharCase);
    std::string minText = f.MinText, maxText = f.MaxText, defText = f.DefaultText;
    if (header_.TableVersion < kLegacyVersion300) {
      // A number text that does not parse fails with the platform's
      // conversion error, which names the text.
      minText = FixedTextForm(f.FieldType, minText);
      maxText = FixedTextForm(f.FieldType, maxText);
      defText = FixedTextForm(f.FieldType, defText);
    }
    d.SetMinValue(minText);
    d.SetMaxValue(maxText);
    d.SetDefaultValue(defText);
    d.SetCompression(0);
    std::string name = f.Name;
    // The original name is kept so the log and cursor_.Outcome.Renamed report both the old and the
    // new name.
    if (IsReservedFieldName(name)) {
      const std::string renamed = ReservedFieldRename(name);
      d.SetName(renamed);
      Log("Field name '" + name + "' is a reserved field name and has been changed to '_" + name +
          "'");
      cursor_.Outcome.Renamed.push_back({name, renamed, TRenameReason::rrReserved});
    }
    uint16_t physical = StorageValueWidth(f.FieldType, subType, f.DeclaredSize);
    d.SetPhysicalSize(physical);
    d.SetScaleCopy(f.Scale);
    // Checked before narrowing to 16 bits. Each field takes its physical width plus one leading
    // byte, so a field at 10 with width 4 puts the next field at 15.
    if (offset > 0xFFFF) Fail(ZEPRIM_RECTOOBIG);
    d.SetOffset(static_cast<uint16_t>(offset));
    offset += physical + 1u;
    PhaseItem(step, static_cast<int64_t>(i + 1), static_cast<int64_t>(fields_.size()));
  }
  // Rounded up to a multiple of 8: an end offset of 37 gives 40, while 40 stays 40.
  uint32_t size = (offset + 7u) / 8u * 8u;
  if (size > 0xFFFF) Fail(ZEPRIM_RECTOOBIG);
  newRecordSize_ = static_cast<uint16_t>(size);
}

}  // namespace zeprim::upgrade_detail
