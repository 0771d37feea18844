#pragma once
// What the update pill shows, and the guard that reserves the pill's commands to it.
#include <optional>
#include <string>
#include <utility>

#include "platform/app.h"
#include "platform/page_call.h"
#include "platform/window.h"
#include "support/result.h"

namespace tavrin {

inline constexpr std::string_view kPillWindow = "update-pill";

struct UpdatePillInfo {
  std::string version;
  std::string notes;
};

// The JSON object with the members "version", then "notes".
platform::AnswerValue pill_info_json(const UpdatePillInfo& info);

// The ready update as the pill shows it, with its dismissed flag; nullopt when no update is
// ready. Copies are made under the lock of `pending`; the caller holds no lock.
std::optional<std::pair<UpdatePillInfo, bool>> current_pill_info(platform::App& app);

// Succeeds only for the window labelled exactly "update-pill".
Result<void> ensure_pill_caller(const platform::Window& caller);

}  // namespace tavrin
