// Chief header of the component layer: the engine, session, database and
// table components that applications use.
#pragma once

#include "components/data_set.h"
#include "components/zeprim_database.h"
#include "components/zeprim_dataset.h"
#include "components/zeprim_engine.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
