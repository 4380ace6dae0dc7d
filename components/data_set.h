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

class TDataSet {
 public:
  virtual ~TDataSet() = default;

  bool Active() const { return active_; }
  // Opening as a dataset is not on the conversion's road; the state alone
  // is kept so that the maintenance operations can check it.
  void SetActive(bool value) { active_ = value; }
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  void CheckInactive() const {
    if (active_) DatabaseError(SDataSetOpen);
  }

 private:
  bool active_ = false;
};

}  // namespace zeprim
