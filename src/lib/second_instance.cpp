/*
 * Answers a repeat launch by calling focus_main; the arguments go unused.
 */
#include "lib/second_instance.h"

#include "lib/addresses.h"

namespace tavrin {

void on_second_instance(platform::App& app, const std::vector<std::string>&, const std::string&) {
  focus_main(app);
}

}  // namespace tavrin
