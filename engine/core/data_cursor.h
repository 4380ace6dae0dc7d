// An engine cursor: one user's handle on one table of one open database,
// with its names, flags and four callback slots. Made on a TDataDirectory
// and registered there; used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zeprim {

class TDataDirectory;

// (user object, step text, percentage) -> go on.
using TProgressCallback = std::function<bool(void* user, const std::string& step, uint16_t percent)>;
// (user object, message) -> go on.
using TLogCallback = std::function<bool(void* user, const std::string& message)>;
using TPercentCallback = std::function<bool(void* user, uint16_t percent)>;

class TDataCursor {
 public:
  explicit TDataCursor(TDataDirectory* database);
  virtual ~TDataCursor();
  TDataCursor(const TDataCursor&) = delete;
  TDataCursor& operator=(const TDataCursor&) = delete;

  TDataDirectory* Database() const { return database_; }

  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& value);
  const std::string& DisplayName() const { return displayName_; }
  void SetDisplayName(const std::string& value);
  // The name shown in error messages.
  const std::string& ErrorTableName() const {
    return displayName_.empty() ? tableName_ : displayName_;
  }

  bool IsOpen() const { return open_; }
  bool Exclusive = false;
  bool ReadOnly = false;
  bool RepairMode = false;
  bool CopyMode = false;

  void SetProgressCallback(TProgressCallback callback, void* user);
  void SetLogCallback(TLogCallback callback, void* user);
  void SetPercentCallback(TPercentCallback callback, void* user);

  // Calls the callbacks when set; true means go on.
  bool Progress(const std::string& step, uint16_t percent);
  bool Log(const std::string& message);
  bool HasProgressCallback() const { return static_cast<bool>(progress_); }
  bool HasLogCallback() const { return static_cast<bool>(log_); }
  void ClearCallbacks();

  void OpenCursor();
  void CloseCursor(bool freeFiles);

  // Converts the closed table in place to the current table version.
  void UpgradeTable(bool progressWanted, bool logWanted);

  // Tests of the layers above replace the upgrade with a hook of their own
  // (nullptr restores it). Not for use by the program.
  using TUpgradeHook = std::function<void(TDataCursor&, bool progressWanted, bool logWanted)>;
  static void SetUpgradeHookForTesting(TUpgradeHook hook);

 private:
  TDataDirectory* database_;
  std::string tableName_;
  std::string displayName_;
  bool open_ = false;
  TProgressCallback progress_;
  void* progressUser_ = nullptr;
  TLogCallback log_;
  void* logUser_ = nullptr;
  TPercentCallback percent_;
  void* percentUser_ = nullptr;
};

}  // namespace zeprim
