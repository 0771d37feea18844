#include "updater/pill_info.h"

namespace tavrin {

std::optional<std::pair<UpdatePillInfo, bool>> current_pill_info(platform::App&) {
  // No update state is kept yet, so no update can be ready.
  return std::nullopt;
}

Result<void> ensure_pill_caller(const platform::Window& caller) {
  if (caller.label() != kPillWindow) return fail("Commande réservée à la pastille locale de mise à jour.");
  return {};
}

}  // namespace tavrin
