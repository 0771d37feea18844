#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "platform/names.h"
#include "support/url.h"
#include "support/utf8.h"

namespace tavrin {
namespace {

namespace names = platform::names;

std::optional<std::string> brotli_decompress(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::string out(std::max<std::size_t>(stored.size(), 1), '\0');
  std::size_t produced = 0;
  std::size_t available_in = stored.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  for (;;) {
    std::size_t available_out = out.size() - produced;
    auto next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
    const auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                                      &next_out, nullptr);
    produced = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
      out.resize(produced);
      return out;
    }
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;  // corrupt or truncated
    out.resize(out.size() * 2);
  }
}


std::string clean_path(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string cleaned = to_utf8_lossy(percent_decode(path));
  if (cleaned.empty()) return "index.html";
  if (cleaned.front() == '/') cleaned.erase(0, 1);
  return cleaned;
}

std::string asset_key(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string key = "/";
  key += path;
  return key;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string_view> media_type_of_extension(std::string_view extension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
  }};
  const std::string lower = ascii_lowercase(extension);
  for (const auto& [name, type] : kTypes) {
    if (name == lower) return type;
  }
  return std::nullopt;
}

std::optional<std::string_view> media_type_of_content(std::string_view body) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSignatures{{
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"%PDF-", "application/pdf"},
      {std::string_view("\0asm", 4), "application/wasm"},
  }};
  for (const auto& [signature, type] : kSignatures) {
    if (body.starts_with(signature)) return type;
  }
  return std::nullopt;
}

// The type named by the last dot-separated part of the cleaned path, else one recognised from
// the content, else HTML (the fallback page).
std::string_view media_type(std::string_view cleaned_path, std::string_view body) {
  if (const auto dot = cleaned_path.rfind('.'); dot != std::string_view::npos) {
    if (auto type = media_type_of_extension(cleaned_path.substr(dot + 1))) return *type;
  }
  if (auto type = media_type_of_content(body)) return *type;
  return "text/html";
}

// Field values may hold visible ASCII, spaces and tabs; anything else (CR, LF, NUL, other
// controls, raw non-ASCII) could split or corrupt the response.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

platform::SchemeResponse error_response(std::string_view webview_origin, std::string text) {
  platform::SchemeResponse response;
  response.status = 500;
  response.headers.emplace_back("Content-Type", "text/plain");
  // An origin that cannot be a header value is left out rather than sent broken.
  if (valid_header_value(webview_origin)) response.headers.emplace_back("Access-Control-Allow-Origin", webview_origin);
  response.body = std::move(text);
  return response;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view text) {
  std::vector<Directive> directives;
  while (true) {
    const auto end = text.find(';');
    std::string_view part = text.substr(0, end);
    const auto first = part.find_first_not_of(" \t\r\n\f");
    if (first != std::string_view::npos) {
      part = part.substr(first, part.find_last_not_of(" \t\r\n\f") - first + 1);
      // Split at every single space: the first piece names the directive, the rest are its
      // sources in order.
      Directive directive;
      const auto name_end = part.find(' ');
      directive.name = part.substr(0, name_end);
      for (auto start = name_end; start != std::string_view::npos;) {
        const auto next = part.find(' ', start + 1);
        directive.sources.emplace_back(part.substr(start + 1, next == std::string_view::npos ? next : next - start - 1));
        start = next;
      }
      // A later directive of the same name replaces the earlier one.
      auto same = std::find_if(directives.begin(), directives.end(),
                               [&](const Directive& d) { return d.name == directive.name; });
      if (same != directives.end()) {
        *same = std::move(directive);
      } else {
        directives.push_back(std::move(directive));
      }
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return directives;
}

bool modification_disabled(const CspModificationDisabled& keep_as_written, std::string_view directive) {
  if (const bool* all = std::get_if<bool>(&keep_as_written)) return *all;
  const auto& listed = std::get<std::vector<std::string>>(keep_as_written);
  return std::find(listed.begin(), listed.end(), directive) != listed.end();
}

// Replaces each occurrence of `placeholder`, left to right, by a fresh nonce, then adds the
// nonces and the digests to the directive.
Result<void> add_sources(std::vector<Directive>& policy, std::string& page, std::string_view directive_name,
                         std::string_view placeholder, const std::vector<std::string>& digests,
                         const RandomSource& random) {
  std::vector<std::string> nonces;
  for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
    std::array<std::uint8_t, 8> bytes{};
    if (!random(bytes)) return fail("failed to get random bytes");
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);  // the machine's byte order
    std::string nonce = std::to_string(value);
    page.replace(at, placeholder.size(), nonce);
    at += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  if (nonces.empty() && digests.empty()) return {};

  auto directive = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == directive_name; });
  if (directive == policy.end()) {
    policy.push_back({std::string(directive_name), {}});
    directive = std::prev(policy.end());
  }
  auto& sources = directive->sources;
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
  for (const auto& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
  sources.insert(sources.end(), digests.begin(), digests.end());
  return {};
}

std::string write_policy(const std::vector<Directive>& policy) {
  std::string text;
  for (const auto& directive : policy) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    text += ' ';
    for (std::size_t i = 0; i < directive.sources.size(); ++i) {
      if (i > 0) text += ' ';
      text += directive.sources[i];
    }
  }
  return text;
}

}  // namespace

std::optional<std::string> AssetRegistry::fetch_asset(std::string_view key) const {
  const auto it = pages.find(key);
  if (it == pages.end()) return std::nullopt;
  return brotli_decompress(it->second);
}

std::vector<PageHash> AssetRegistry::asset_hashes(std::string_view key) const {
  std::vector<PageHash> hashes = global_hashes;
  if (const auto it = page_hashes.find(key); it != page_hashes.end()) {
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  }
  return hashes;
}

AssetRegistry embedded_assets() {
  AssetRegistry registry;
  for (const auto& page : embedded_pages()) {
    registry.pages.emplace(std::string(page.path), std::string(page.stored));
    registry.page_hashes[std::string(page.path)].push_back({PageHash::Kind::Script, std::string(page.script_hash)});
  }
  return registry;
}

platform::SchemeResponse serve_app_local(const AssetRegistry& registry, std::optional<std::string_view> csp,
                                         std::string_view uri, std::string_view webview_origin,
                                         const RandomSource& random, const CspModificationDisabled& keep_as_written) {
  uri = uri.substr(0, uri.find_first_of("?#"));

  // Only the app-local scheme: WebKitGTK has no http form of it, and an http address is
  // served by whoever answers on the network.
  std::string_view path;
  if (uri.starts_with(names::kAppOrigin)) path = uri.substr(names::kAppOrigin.size());

  const std::string cleaned = clean_path(path);

  std::string key;
  std::optional<std::string> body;
  for (const std::string& candidate : {cleaned, cleaned + ".html", cleaned + "/index.html", std::string("index.html")}) {
    key = asset_key(candidate);
    body = registry.fetch_asset(key);
    if (body) break;
  }
  if (!body) return error_response(webview_origin, "asset not found: " + cleaned);

  platform::SchemeResponse response;
  response.status = 200;
  response.headers.emplace_back("Access-Control-Allow-Origin", webview_origin);

  std::optional<std::string> policy_text;
  if (key.ends_with(".html") && csp) {
    // Shipped pages are valid UTF-8; checking first spares the copy on every request.
    std::string page = is_valid_utf8(*body) ? std::move(*body) : to_utf8_lossy(*body);
    std::vector<Directive> policy = parse_policy(*csp);
    std::vector<std::string> script_digests;
    std::vector<std::string> style_digests;
    for (auto& hash : registry.asset_hashes(key)) {
      (hash.kind == PageHash::Kind::Script ? script_digests : style_digests).push_back(std::move(hash.expression));
    }
    if (!modification_disabled(keep_as_written, "script-src")) {
      if (auto added = add_sources(policy, page, "script-src", names::kScriptNoncePlaceholder, script_digests, random);
          !added) {
        return error_response(webview_origin, added.error());
      }
    }
    if (!modification_disabled(keep_as_written, "style-src")) {
      if (auto added = add_sources(policy, page, "style-src", names::kStyleNoncePlaceholder, style_digests, random);
          !added) {
        return error_response(webview_origin, added.error());
      }
    }
    policy_text = write_policy(policy);
    body = std::move(page);
  }

  response.headers.emplace_back("Content-Type", media_type(cleaned, *body));
  if (policy_text) response.headers.emplace_back("Content-Security-Policy", std::move(*policy_text));
  response.body = std::move(*body);

  for (const auto& [name, value] : response.headers) {
    if (!valid_header_value(value)) return error_response(webview_origin, "invalid header value for " + name);
  }
  return response;
}

}  // namespace tavrin
