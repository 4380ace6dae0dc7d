// Chief header of the engine core: errors, the engine object, sessions,
// databases, locks, shared tables, cursors.
#pragma once

#include "engine/base/data_engine.h"
#include "engine/core/data_cursor.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_directory_locks.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/data_table_locks.h"
#include "engine/errors/engine_error.h"
#include "engine/errors/error_codes.h"
