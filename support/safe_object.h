// Base class of the engine's handle-like objects (open databases, cursors,
// BLOB buffers). Creation stores a mark text in the object and destruction
// clears it, so that a handle passed back by an application can be checked
// before use. The check guards against handles of the wrong kind and
// against most freed ones; it cannot make a dangling pointer safe to use.
// Owned by whoever created the object; IsValid may be called from any thread.
#pragma once

#include <cstddef>

namespace zeprim {

class TSafeObject {
 public:
  TSafeObject();
  virtual ~TSafeObject();
  TSafeObject(const TSafeObject&);
  TSafeObject& operator=(const TSafeObject&) { return *this; }

  // True only for a non-null object whose mark is intact.
  static bool IsValid(const TSafeObject* object);

 private:
  static constexpr size_t kMarkSize = 10;
  char mark_[kMarkSize];
};

}  // namespace zeprim
