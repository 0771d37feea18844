#pragma once
// Fixed texts of the shell, written once and used the same everywhere.
#include <string_view>

namespace tavrin::platform::names {

// Local pages are served under their own scheme. WebKitGTK has no http form of custom schemes:
// an http "*.localhost" address is an ordinary network address, never a local one.
inline constexpr std::string_view kAppScheme = "pages";
inline constexpr std::string_view kAppOrigin = "pages://localhost";

// The endpoint the page bridge posts its calls to.
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

// The page bridge: a global object with `invoke(name, args)`.
inline constexpr std::string_view kBridgeGlobal = "__TAVRIN_BRIDGE__";
inline constexpr std::string_view kCallbackHeader = "Tavrin-Callback";
inline constexpr std::string_view kErrorHeader = "Tavrin-Error";
inline constexpr std::string_view kBridgeKeyHeader = "Tavrin-Bridge-Key";
inline constexpr std::string_view kResponseStatusHeader = "Tavrin-Response";
inline constexpr std::string_view kMessageHandler = "tavrinBridge";

// Always admitted: the channel transport of the shell's own script.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__SHELL_CHANNEL__|fetch";

// The app service's command that answers the shell's own version ("plugin:app|shell_version").
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// Placeholders in local pages that each load replaces with fresh nonces.
inline constexpr std::string_view kScriptNoncePlaceholder = "__TAVRIN_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TAVRIN_STYLE_NONCE__";

}  // namespace tavrin::platform::names
