// The dataset classes beneath the table component: the base dataset, the
// engine dataset, and the dataset that names its database and session and
// holds the database for a set of reasons. Used from the owner thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <string>

#include "components/component.h"
#include "components/data_set.h"

namespace zeprim {

class TZEPRIMDatabase;
class TZEPRIMSession;

// (Sender, Step, PercentDone) for upgrade, verify and repair progress.
using TSteppedProgressEvent =
    std::function<void(TComponent* Sender, const std::string& Step, uint16_t PercentDone)>;
// (Sender, LogMessage) for one log line.
using TLogEvent = std::function<void(TComponent* Sender, const std::string& LogMessage)>;

class TZEPRIMBaseDataSet : public TDataSet, public TComponent {};

class TZEPRIMDataSet : public TZEPRIMBaseDataSet {};

// Reasons for which a dataset holds its database.
enum TDatabaseReason : uint8_t { drDataSet = 1, drMaintenance = 3 };

class TZEPRIMDBDataSet : public TZEPRIMDataSet {
 public:
  ~TZEPRIMDBDataSet() override;

  std::string GetDatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& value);
  std::string GetSessionName() const { return sessionName_; }
  void SetSessionName(const std::string& value);

  TZEPRIMDatabase* Database() const { return database_; }
  bool HoldsReason(TDatabaseReason reason) const { return reasons_.test(reason); }
  bool HoldsAnyReason() const { return reasons_.any(); }

 protected:
  // The first reason taken finds the session, opens (or finds) the
  // database and registers the dataset as its client.
  void OpenDatabaseFor(TDatabaseReason reason);
  // The last reason given back unregisters and closes the database.
  void CloseDatabaseFor(TDatabaseReason reason);
  // Set by the table when a table name that is a path is split.
  void SetDatabaseNameFromTable(const std::string& value) { databaseName_ = value; }

 private:
  std::string databaseName_;
  std::string sessionName_;
  std::bitset<16> reasons_;
  TZEPRIMDatabase* database_ = nullptr;
  TZEPRIMSession* session_ = nullptr;
};

}  // namespace zeprim
