// The index structure check of the verification and repair pass: walks the
// B-tree of one index slot from its root and answers whether it is sound:
// every page holds entries and has the type of its place, the first key of
// each child equals the key that leads to it, leaf record numbers lie in
// the data file, and the entries' key counts add up to what each page is
// expected to hold (the active records at the root). The walk stops at 64
// levels and at a page met twice. Reads only; runs on the pass's thread.
#pragma once

#include <cstdint>

namespace zeprim {

class TBufferCursor;
class TIndexFile;

// False for any fault, including a page that cannot be read (an engine
// error). Failures that are not the engine's (out of memory) pass on.
bool IndexStructureSound(TIndexFile& index, TBufferCursor* cursor, uint8_t slot,
                         uint32_t activeRecords, uint32_t physicalRecords);

}  // namespace zeprim
