#pragma once
// Internal: brings a store's schema up to date, one numbered step at a time, recording each in
// the table schema_migrations. Concurrent starts on one store apply each step once.
#include "base/error.h"
#include "storage/conn.h"

namespace corvantis::storage {

[[nodiscard]] base::Error Migrate(Conn& c);

}  // namespace corvantis::storage
