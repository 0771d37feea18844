#pragma once
// The page commands: the one handler the shell calls for every admitted page call that is
// not a platform service's own command.
//
// Threading: called on the main thread. Every command answers before the handler returns,
// except install_pending_update, whose answer comes later from a task of the runtime.
#include "platform/app.h"
#include "platform/page_call.h"

namespace tavrin {

// true: the command is ours and the call has been answered (or will be, from a task).
// false: not one of ours; the call is left unanswered for the shell to refuse.
bool dispatch_command(platform::App& app, platform::PageCall& call);

// Reserves a command to window "main"; the error is the text the page receives.
Result<void> ensure_main_caller(const platform::Window& caller);

}  // namespace tavrin
