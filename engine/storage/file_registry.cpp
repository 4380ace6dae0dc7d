/*
 * Both the registry's constructor and destructor are defaulted.
 */
#include "engine/storage/file_registry.h"

namespace zeprim {

TFileRegistry::TFileRegistry() = default;
TFileRegistry::~TFileRegistry() = default;

}  // namespace zeprim
