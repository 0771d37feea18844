#pragma once
// The local pages carried inside the program, and how the app-local scheme serves them.
//
// Pages are stored Brotli-compressed with the digests of their inline scripts; each request
// decompresses its page, stamps fresh nonces into it and sends it with a content security
// policy that admits exactly that script and that style element. Everything here is
// read-only after start-up and safe to use from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/shell.h"
#include "support/result.h"

namespace tavrin {

// One source a page adds to its policy.
struct PageHash {
  enum class Kind { Script, Style };  // joins "script-src" or "style-src"
  Kind kind = Kind::Script;
  std::string expression;  // "'sha256-<standard base64>'"

  friend bool operator==(const PageHash&, const PageHash&) = default;
};

struct AssetRegistry {
  std::map<std::string, std::string, std::less<>> pages;  // asset path ("/index.html") -> Brotli stream
  std::vector<PageHash> global_hashes;                     // apply to every page
  std::map<std::string, std::vector<PageHash>, std::less<>> page_hashes;

  // The plain bytes of the asset whose path equals `key` (byte for byte); nullopt when there
  // is none or its stored stream does not decode.
  std::optional<std::string> fetch_asset(std::string_view key) const;
  // The global entries, then the asset's own.
  std::vector<PageHash> asset_hashes(std::string_view key) const;

  friend bool operator==(const AssetRegistry&, const AssetRegistry&) = default;
};

// One page as the build step embeds it (the table is generated from dist/).
struct EmbeddedPage {
  std::string_view path;
  std::string_view stored;       // Brotli stream
  std::string_view script_hash;  // digest of its one inline script
};
std::span<const EmbeddedPage> embedded_pages();

// The registry of the pages built into this program.
AssetRegistry embedded_assets();

// Fills its argument with secure random bytes; `random_bytes` in production, replaceable so
// that a failing source can be tested.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

// Which directives keep the policy text exactly as written: all (true), none (false), or the
// listed ones.
using CspModificationDisabled = std::variant<bool, std::vector<std::string>>;

// Answers one request of the app-local scheme: `uri` as the engine gives it, `webview_origin`
// the origin of the requesting web view. `csp` is the configured policy text (absent: pages
// are sent as stored, without a policy). Never fails: errors are answered with status 500
// and their text.
platform::SchemeResponse serve_app_local(const AssetRegistry& registry, std::optional<std::string_view> csp,
                                         std::string_view uri, std::string_view webview_origin,
                                         const RandomSource& random,
                                         const CspModificationDisabled& keep_as_written = false);

}  // namespace tavrin
