#pragma once
// What every page command, the program's and the services', answers with.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/page_call.h"
#include "support/result.h"

namespace tavrin {

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// Gives the call its one answer: the value, or the error text as a JSON string.
void answer(const platform::PageCall& call, const Result<nlohmann::json>& outcome);

}  // namespace tavrin
