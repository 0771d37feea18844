/*
 * Formats invalid-argument errors and answers page calls through their reply slot.
 */
#include "lib/command_args.h"

namespace tavrin {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

void answer(const platform::PageCall& call, const Result<nlohmann::json>& outcome) {
  // A call that carries no reply slot is left unanswered.
  if (!call.reply) return;
  if (outcome)
    call.reply->resolve(*outcome);
  else
    call.reply->reject(nlohmann::json(outcome.error()));
}

}  // namespace tavrin
