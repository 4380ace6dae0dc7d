// The one exception type of the engine and the operations that raise it.
//
// Every failure the engine detects ends in RaiseEngineError: the context of
// the error (code, pending OS error, texts) is stored under the engine's
// error lock and an EZEPRIMEngineError is built from it. Any thread may
// raise; the lock makes concurrent raises build one after the other.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "engine/errors/error_codes.h"

namespace zeprim {

// Stand-in for the platform's database error class: carries the message.
class EDatabaseError : public std::runtime_error {
 public:
  explicit EDatabaseError(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

class EZEPRIMEngineError : public EDatabaseError {
 public:
  EZEPRIMEngineError(const std::string& message, uint16_t engineCode)
      : EDatabaseError(message), EngineCode(engineCode) {}

  uint16_t EngineCode = 0;
  int32_t OSCode = 0;
  int32_t RemoteCode = 0;
  std::string ServerAddress;
  std::string UserName;
  std::string DatabaseName;
  std::string TableName;
  std::string FieldName;
  std::string IndexName;
  std::string DetailText;
  std::string ProcedureName;
  std::string EventName;
  int32_t Line = 0;
  int32_t Column = 0;
};

// Raises EZEPRIMEngineError; never returns. Callers pass empty texts and
// zeros for what they do not know.
[[noreturn]] void RaiseEngineError(uint16_t code, const std::string& serverAddress,
                                   const std::string& userName, const std::string& databaseName,
                                   const std::string& tableName, const std::string& fieldName,
                                   const std::string& indexName, const std::string& detailText,
                                   const std::string& procedureName, const std::string& eventName,
                                   int32_t line, int32_t column);

// Short forms of RaiseEngineError for the local engine.
[[noreturn]] void RaiseEngineError(uint16_t code, const std::string& tableName = std::string());
[[noreturn]] void RaiseTableError(uint16_t code, const std::string& databaseName,
                                  const std::string& tableName,
                                  const std::string& fieldName = std::string(),
                                  const std::string& indexName = std::string(),
                                  const std::string& detailText = std::string());

// Reads errno, stores it as the pending OS error and returns its engine code.
uint16_t TranslateOSError();
// The engine code of an OS error number (errno), without touching the state.
uint16_t EngineCodeOfOSError(int osError);

// Catalogue text of a code with the context of the error being raised
// filled in, at most 254 characters.
std::string GetErrorText(uint16_t code);
// Symbolic name of a code ("ZEPRIM_KEYVIOL"), empty when it has none.
std::string GetErrorName(uint16_t code);
// EngineCode of an EZEPRIMEngineError, 11047 for any other exception.
uint16_t GetEngineCode(const std::exception& e);

}  // namespace zeprim
