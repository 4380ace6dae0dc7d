#include "support/safe_object.h"

#include <cstring>

#include "support/signature.h"

namespace zeprim {

static_assert(kDefaultSignatureText.size() == 10, "mark size");

TSafeObject::TSafeObject() { std::memcpy(mark_, kDefaultSignatureText.data(), kMarkSize); }

TSafeObject::TSafeObject(const TSafeObject&) : TSafeObject() {}

TSafeObject::~TSafeObject() {
  // Through a volatile pointer: a plain store into a dying object may be
  // dropped by the optimiser, and the cleared mark is the whole point.
  volatile char* mark = mark_;
  for (size_t i = 0; i < kMarkSize; ++i) mark[i] = 0;
}

bool TSafeObject::IsValid(const TSafeObject* object) {
  return object != nullptr &&
         std::memcmp(object->mark_, kDefaultSignatureText.data(), kMarkSize) == 0;
}

}  // namespace zeprim
