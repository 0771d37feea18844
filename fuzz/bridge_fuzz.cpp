// Page calls come from pages: any method, URI, headers and body must be read without a crash,
// and whatever the reader answers must be sendable (valid UTF-8, one header line per value).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/capabilities.h"
#include "platform/bridge.h"
#include "platform/names.h"
#include "support/utf8.h"

namespace {

using tavrin::platform::BridgeRequest;

const tavrin::platform::CommandAuthority& authority() {
  static const auto built = tavrin::build_command_authority();
  if (!built) std::abort();
  return **built;
}

void must_be_sendable(bool ok, const nlohmann::json& value, const std::string& origin) {
  const auto response = tavrin::platform::bridge_response(ok, value, origin);
  if (!tavrin::is_valid_utf8(response.body)) std::abort();
  for (const auto& [name, text] : response.headers)
    if (text.find_first_of("\r\n") != std::string::npos) std::abort();
}

void read(const BridgeRequest& request) {
  const auto call = tavrin::platform::parse_bridge_request(request);
  if (!call) {
    must_be_sendable(false, call.error(), request.origin);
    return;
  }
  if (call->command.empty() || !tavrin::is_valid_utf8(call->command)) std::abort();
  const auto origin = tavrin::platform::classify_origin(request.origin);
  const auto verdict = tavrin::platform::admit_call(authority(), call->command, "main", "main", origin);
  if (!verdict.admitted) must_be_sendable(false, verdict.error, request.origin);
  if (const auto* arguments = std::get_if<nlohmann::json>(&call->arguments)) must_be_sendable(true, *arguments, request.origin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  BridgeRequest request;
  request.method = input.ConsumeBool() ? "POST" : input.ConsumeRandomLengthString(8);
  // Mostly the real endpoint, so the fuzzer spends its time past it.
  static constexpr const char* kPrefixes[] = {"ipc://localhost/", "http://ipc.localhost/", "IPC://LOCALHOST/", ""};
  request.uri = kPrefixes[input.ConsumeIntegralInRange<int>(0, 3)] + input.ConsumeRandomLengthString(64);
  static constexpr std::string_view kNames[] = {tavrin::platform::names::kCallbackHeader,
                                                tavrin::platform::names::kErrorHeader, "Content-Type",
                                                tavrin::platform::names::kBridgeKeyHeader};
  const int headers = input.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < headers; ++i) {
    const bool known = input.ConsumeBool();
    std::string name = known ? std::string(kNames[input.ConsumeIntegralInRange<int>(0, 3)])
                             : input.ConsumeRandomLengthString(16);
    std::string value;
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: value = "application/json"; break;
      case 1: value = "application/octet-stream"; break;
      default: value = input.ConsumeRandomLengthString(24);
    }
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  request.origin = input.ConsumeBool() ? std::string(tavrin::platform::names::kAppOrigin)
                                       : input.ConsumeRandomLengthString(32);
  request.body = input.ConsumeRemainingBytesAsString();
  read(request);

  // The message form of the same call: its arguments as text or as a string of bytes.
  tavrin::platform::BridgeMessage message;
  message.is_object = true;
  message.top = true;
  message.cmd = request.uri;
  if (const auto key = tavrin::platform::find_header(request, tavrin::platform::names::kBridgeKeyHeader))
    message.key = std::string(*key);
  message.callback = size;
  message.binary = size % 2 == 1;
  if (message.binary) {
    auto bytes = tavrin::platform::bytes_from_code_points(request.body);
    if (!bytes) return 0;
    message.arguments = std::move(*bytes);
  } else {
    message.arguments = request.body;
  }
  const auto converted = tavrin::platform::message_request(std::move(message), request.origin, nullptr, "main");
  if (converted) read(*converted);
  return 0;
}
