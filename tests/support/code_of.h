// CodeOf: the engine code of the EZEPRIMEngineError that a piece of test
// work raised, 0 when it raised none. Other exceptions pass through.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/errors/engine_error.h"

namespace zeprim::testing {

inline uint16_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EZEPRIMEngineError& e) {
    return e.EngineCode;
  }
  return 0;
}

}  // namespace zeprim::testing
