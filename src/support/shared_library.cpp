/*
 * Wraps dlopen and dlsym so that loading a library or finding a symbol yields either the handle or
 * address, or an error text naming what failed.
 */
#include "support/shared_library.h"

#include <dlfcn.h>

namespace tavrin {

Result<void*> open_shared_library(const char* soname, const std::string& what) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    return Failure(what + " could not be loaded: " + (why ? why : "unknown error"));
  }
  return library;
}

Result<void*> find_symbol(void* library, const char* symbol, const std::string& what) {
  ::dlerror();
  void* address = ::dlsym(library, symbol);
  if (!address) return Failure("this " + what + " lacks " + symbol);
  return address;
}

}  // namespace tavrin
