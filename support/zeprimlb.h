// Chief header of the support library: digests and ciphers, compression
// over zlib, the shared helpers, and (added by their owners) locales,
// collation and field types. Include the single headers where only one
// part is needed.
#pragma once

// Byte order, memory blocks and small helpers.
#include "support/byte_order.h"
#include "support/engine_memory.h"
#include "support/small_helpers.h"

// Digests, ciphers and the earlier-format scrambler.
#include "support/blowfish.h"
#include "support/cipher_operations.h"
#include "support/data_password.h"
#include "support/legacy_scramble.h"
#include "support/md5.h"
#include "support/signature.h"

// Compression.
#include "support/zcompression.h"

// Shared engine helpers.
#include "support/file_names.h"
#include "support/records_bitmap.h"
#include "support/safe_object.h"
#include "support/stepped_progress.h"

// Locales, collation and field types.
