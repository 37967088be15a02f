#pragma once
// Small helpers shared by the store's tables.

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/status.h"

#include "storage/database.h"

namespace vireon::models {

// The process clock's current local time, "YYYY-MM-DD hh:mm:ss".
std::string NowText();
// The default database, or an error before start-up opened it.
Result<storage::Database*> Db();
// A connection of the default database for a transaction.
Result<storage::Session> BorrowDefault();
// "?,?,?" for n values.
std::string InPlaceholders(size_t n);
// A LIKE pattern matching texts that contain the text, lowered, with "!" as the escape
// character (write ESCAPE '!'): "%" and "_" are ordinary characters.
std::string LikeContains(std::string_view text);

}  // namespace vireon::models
