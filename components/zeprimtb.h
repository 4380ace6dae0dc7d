// The one header an application includes: the session, database and table
// components with the table's fields, the dataset errors and the engine's
// error type with its codes. Everything it pulls in is installed beside it;
// the engine's insides are not. Link with pkg-config's "zeprim" or CMake's
// zeprim::zeprim.
//
//   #include <zeprimtb.h>
//   zeprim::TZEPRIMTable orders;
//   orders.SetTableName("/data/baza/ORDERS");
//   orders.Open();
//
// Errors: zeprim::EZEPRIMEngineError (EngineCode holds a ZEPRIM_* code) for
// what the engine refuses, zeprim::EDataSetError for misuse of a component;
// both derive from zeprim::EDatabaseError.
#pragma once

#include "components/data_set.h"
#include "components/zeprim_database.h"
#include "components/zeprim_dataset.h"
#include "components/zeprim_field.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/errors/engine_error.h"
