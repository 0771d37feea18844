// Libraries that only some paths need, opened by the first of them instead of at every start.
#pragma once

#include <string>

#include "support/result.h"

namespace tavrin {

// Opens the library named `soname` (found as the dynamic loader finds linked ones); it is never
// closed. `what` names it in the error.
Result<void*> open_shared_library(const char* soname, const std::string& what);

// The address of `symbol` in `library`, or the error naming what lacks it.
Result<void*> find_symbol(void* library, const char* symbol, const std::string& what);

// Fills a function pointer of `table` from the library, returning from the calling function with
// the error when the symbol is missing.
#define TAVRIN_RESOLVE_SYMBOL(library, table, member, symbol, what)                     \
  do {                                                                                  \
    auto found = ::tavrin::find_symbol(library, symbol, what);                          \
    if (!found) return ::tavrin::Failure(found.error());                                \
    (table).member = reinterpret_cast<decltype((table).member)>(*found);                \
  } while (false)

}  // namespace tavrin
