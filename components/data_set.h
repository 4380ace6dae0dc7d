// Stand-in for the platform's dataset base class beneath the table
// components: the open/closed state and the dataset error type whose texts
// the components raise. Used from the thread that owns the component.
#pragma once

#include <string>

#include "engine/errors/engine_error.h"

namespace zeprim {

// Dataset errors carry the component layer's own English texts; they share
// the platform database error base with the engine's errors.
class EDataSetError : public EDatabaseError {
 public:
  explicit EDataSetError(const std::string& message) : EDatabaseError(message) {}
};

[[noreturn]] void DatabaseError(const std::string& message);
// Replaces the first "%s" of a template with an argument.
std::string FormatMessage1(const std::string& tmpl, const std::string& arg);
// Replaces the first two "%s" with the arguments, in order.
std::string FormatMessage2(const std::string& tmpl, const std::string& a, const std::string& b);

// Texts of the dataset errors.
inline constexpr const char* SDataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* SInvalidSessionName = "Session name '%s' is not valid";
inline constexpr const char* SDatabaseNameMissing = "Database name is missing";
inline constexpr const char* SDatabaseOpen = "Cannot perform this operation on an open database";
inline constexpr const char* SSessionNameMissing = "Session name is missing";
inline constexpr const char* SRemoteSessionWithServer =
    "Cannot activate a remote session with the server engine";
inline constexpr const char* SEngineActive =
    "Cannot perform this operation when the engine is active";
inline constexpr const char* SEngineExists = "An engine component already exists";
// Texts of the open table component; the first "%s" is the table (or the
// field, then the table).
inline constexpr const char* SDataSetClosed =
    "Cannot perform this operation on a closed dataset (table '%s')";
inline constexpr const char* SNotEditing = "Dataset not in edit or insert mode (table '%s')";
inline constexpr const char* SDataSetEditing =
    "Dataset is editing or inserting a record: post or cancel it first (table '%s')";
inline constexpr const char* SDataSetReadOnly = "Cannot modify a read-only dataset (table '%s')";
inline constexpr const char* SFieldNotFound = "Field '%s' not found in the table '%s'";
inline constexpr const char* SValueOutOfRange =
    "Value out of range for field '%s' of the table '%s'";
inline constexpr const char* SInvalidFieldValue = "Invalid value for field '%s' of the table '%s'";
inline constexpr const char* STextNotInCodePage =
    "Text cannot be written in the code page of field '%s' of the table '%s'";
inline constexpr const char* STextTooLong = "Text too long for field '%s' of the table '%s'";
inline constexpr const char* SNotBlobField = "Field '%s' of the table '%s' is not a BLOB field";
inline constexpr const char* STooManyKeyValues =
    "More key values than index fields (index '%s' of the table '%s')";
inline constexpr const char* SNoIndexForFields = "No index for fields '%s' of the table '%s'";

class TDataSet {
 public:
  virtual ~TDataSet() = default;

  bool Active() const { return active_; }
  void CheckInactive() const {
    if (active_) DatabaseError(SDataSetOpen);
  }

 protected:
  // Set by the dataset once it has opened or closed.
  void SetActiveFlag(bool value) { active_ = value; }

 private:
  bool active_ = false;
};

}  // namespace zeprim
