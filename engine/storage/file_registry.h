// The engine-wide registry of open files: one file object per distinct
// name, in two sorted lists (disk and in-memory) with a lock each. Owned by
// the engine object; safe from any thread.
#pragma once

namespace zeprim {

class TFileRegistry {
 public:
  TFileRegistry();
  ~TFileRegistry();
  TFileRegistry(const TFileRegistry&) = delete;
  TFileRegistry& operator=(const TFileRegistry&) = delete;
};

}  // namespace zeprim
