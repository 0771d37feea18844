/*
 * Gives the update pill what it shows, copied from the ready update held in UpdaterState, and
 * refuses pill commands from any window other than the pill.
 */
#include "updater/pill_info.h"

#include "updater/updater_state.h"

namespace tavrin {

std::optional<std::pair<UpdatePillInfo, bool>> current_pill_info(platform::App& app) {
  const auto state = app.state<UpdaterState>();
  if (!state) return std::nullopt;
  // Both values are copied inside with_pending so that the lock is released before the caller uses
  // them.
  return state->with_pending([](const std::optional<ReadyUpdate>& pending) -> std::optional<std::pair<UpdatePillInfo, bool>> {
    if (!pending) return std::nullopt;
    return std::make_pair(UpdatePillInfo{pending->version, pending->notes}, pending->dismissed);
  });
}

platform::AnswerValue pill_info_json(const UpdatePillInfo& info) {
  return platform::AnswerValue{{"version", info.version}, {"notes", info.notes}};
}

Result<void> ensure_pill_caller(const platform::Window& caller) {
  // The label must match exactly, so a prefix or a different case is refused.
  if (caller.label() != kPillWindow) return fail("Commande réservée à la pastille locale de mise à jour.");
  return {};
}

}  // namespace tavrin
