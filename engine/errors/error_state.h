// The state of the error being raised: one per process, shared by every
// thread. The context (codes, texts) is guarded by Lock from clearing it
// until the exception is built. The pending values are the calling
// thread's own: set by TranslateOSError (and the remote layer) and cleared
// by a raise on the same thread, so that two threads failing at once each
// report their own operating-system error.
//
// The engine object hands it out as its ErrorState() and clears it when it
// is freed, so a new engine object starts with no error pending.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zeprim {

// The context of the error being raised (codes, pending values, texts).
struct TErrorContext {
  uint16_t Code = 0;
  int32_t OSCode = 0;
  int32_t RemoteCode = 0;
  std::string ServerAddress, UserName, DatabaseName, TableName, FieldName, IndexName, DetailText,
      ProcedureName, EventName;
  int32_t Line = 0;
  int32_t Column = 0;
};

struct TEngineErrorState {
  std::recursive_mutex Lock;
  static thread_local int32_t PendingOSError;
  static thread_local int32_t PendingRemoteError;
  TErrorContext Context;
};

// The process's error state. Never freed: it must outlive every static that
// might still raise an error while the process ends.
TEngineErrorState& EngineErrorState();
// Back to no error pending and an empty context (under the lock).
void ResetEngineErrorState();

}  // namespace zeprim
