/*
 * Checks that open_shared_library and symbol resolution report failures as readable messages. It
 * covers a library that cannot be found, and a symbol missing from the C library when resolved
 * through TAVRIN_RESOLVE_SYMBOL into a table of function pointers.
 */
#include "support/shared_library.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

struct Table {
  int (*function)() = nullptr;
};

// The test expects this function to return an error, so the macro must leave it early when the
// symbol is absent.
Result<Table> load_missing_symbol(void* library) {
  Table table;
  TAVRIN_RESOLVE_SYMBOL(library, table, function, "no_such_function_in_libc", "C library");
  return table;
}

TEST(SharedLibrary, a_missing_library_or_symbol_is_a_clear_error) {
  const auto missing = open_shared_library("libno-such-library.so.7", "the test library");
  ASSERT_FALSE(missing);
  // rfind at position 0 tests for a prefix, so the message may continue with the loader's own
  // text.
  EXPECT_EQ(missing.error().rfind("the test library could not be loaded: libno-such-library.so.7", 0), 0u)
      << missing.error();

  const auto libc = open_shared_library("libc.so.6", "the C library");
  ASSERT_TRUE(libc) << libc.error();
  EXPECT_TRUE(find_symbol(*libc, "strlen", "C library"));
  const auto table = load_missing_symbol(*libc);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error(), "this C library lacks no_such_function_in_libc");
}

}  // namespace
}  // namespace tavrin
