#pragma once
// One call of the page bridge as the shell hands it to a command handler.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "platform/acl.h"

namespace tavrin::platform {

class Window;

// What a call is answered with. Objects keep their members in the order they were written, as
// some answers state it (a plain json value would sort them).
using AnswerValue = nlohmann::ordered_json;

// The answer slot of a call: exactly one success or one error value reaches the page;
// later answers are ignored. Safe to answer from any thread.
class CallReply {
 public:
  using Sink = std::function<void(bool ok, const AnswerValue& value)>;
  explicit CallReply(Sink sink) : sink_(std::move(sink)) {}
  void resolve(const AnswerValue& value) { deliver(true, value); }
  void reject(const AnswerValue& value) { deliver(false, value); }
  bool answered() const { return answered_.load(); }

 private:
  void deliver(bool ok, const AnswerValue& value) {
    if (answered_.exchange(true)) return;
    sink_(ok, value);
  }
  Sink sink_;
  std::atomic<bool> answered_{false};
};

using Bytes = std::vector<std::uint8_t>;

struct PageCall {
  std::string command;
  // Raw bytes (an ArrayBuffer, typed array or plain array in the page) or a parsed JSON value.
  std::variant<nlohmann::json, Bytes> arguments = nlohmann::json::object();
  std::shared_ptr<Window> window;  // the caller's window
  std::string webview_label;
  std::shared_ptr<CallReply> reply;
  // The rules that admitted the call; they live in the shell's authority for the whole process.
  std::vector<const AccessRule*> grants;
};

}  // namespace tavrin::platform
