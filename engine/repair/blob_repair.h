// The BLOB side of the verification and repair pass: the header check of
// the BLOB file (block alignment, block count, free chain head) and the
// check of one record's BLOB chain (owner stamps, used counts, links, a
// block met twice, the stored length). Findings are logged through the
// report; repair mode fixes the header and the blocks through the open
// BLOB file and hands a cut reference back to the caller. Runs on the
// pass's thread with the table held exclusively.
#pragma once

#include <cstdint>
#include <vector>

namespace zeprim {

class TRepairReport;

// True when nothing was found. blockCount receives the number of whole
// blocks in the file, which the record pass checks references against.
bool CheckBlobFileHeader(TRepairReport& report, uint32_t& blockCount);

// Where a chain starts and whose it is.
struct TBlobChainOwner {
  uint32_t RecordNo = 0;  // physical record number
  int32_t RecordID = 0;   // logical record identifier
  int32_t BlobID = 0;     // the record's BLOB identifier of the field
};

// The blocks that chains checked so far have kept (indexed by block
// number), so that no block ends up in two values.
using TClaimedBlocks = std::vector<bool>;

// Checks the chain that starts at firstBlock (1 .. blockCount, or 0). With
// stampBlobIds a block carrying another BLOB identifier is stamped with the
// record's (in repair mode) instead of being a finding. A block that claimed
// already holds belongs to an earlier value: the chain ends before it, as
// at an invalid link; so does a link out of a block that completes the
// stored length. The blocks the chain keeps are added to claimed. A repair
// may set firstBlock to 0 (the value is dropped, also when nothing of it is
// left). True when nothing was found.
bool CheckBlobChain(TRepairReport& report, int32_t& firstBlock, bool stampBlobIds,
                    const TBlobChainOwner& owner, uint32_t blockCount, TClaimedBlocks& claimed);

// Checks the chain of free blocks after every value's chain has been
// checked: each block on it must be one of the file's, met once, and kept
// by no value (taking such a block for a new value would overwrite the
// value that keeps it). The chain ends before the first that is not: the
// header's head becomes 0, or the link to it is cut. Each finding is
// logged as "Invalid free BLOB block pointer in header". True when nothing
// was found.
bool CheckFreeBlockChain(TRepairReport& report, uint32_t blockCount, const TClaimedBlocks& claimed);

}  // namespace zeprim
