/*
 * Checks for, downloads and installs updates. read_updater_settings checks the JSON settings.
 * UpdateService::setup stores them with the running version and an HTTP client in an UpdaterConfig
 * that the app manages, and on_exit aborts that client. Updater::check tries the expanded
 * endpoints in order until one returns a readable manifest, then offers an AvailableUpdate when
 * the version qualifies. That update carries the settings, client and bundle path, so download and
 * install need nothing else. Both download and install run the minisign check and the
 * signed-version match in verify.
 */
#include "updater/update_service.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <tuple>

#include "platform/app.h"
#include "platform/curl_http_client.h"
#include "support/json_describe.h"
#include "support/minisign.h"
#include "support/url.h"
#include "updater/bundle.h"
#include "updater/install_ready.h"
#include "updater/manifest.h"

namespace tavrin {
namespace {

constexpr const char* kInsecureEndpoint = "The configured updater endpoint must use a secure protocol like `https`.";
// Upper bound passed to the HTTP client for a manifest body.
constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;

// The value of a key given in camelCase or dashed lower case; both at once is a repeat.
Result<const nlohmann::json*> setting(const nlohmann::json& settings, const char* camel, const char* dashed) {
  // When both spellings are the same word, as with "endpoints", both finds hit the same key. The
  // string compare keeps that from counting as a repeat. A null result means neither spelling is
  // set.
  const auto a = settings.find(camel);
  const auto b = settings.find(dashed);
  if (a != settings.end() && b != settings.end() && std::string_view(camel) != dashed) {
    return fail("duplicate field `" + std::string(camel) + "`");
  }
  if (a != settings.end()) return &*a;
  if (b != settings.end()) return &*b;
  return static_cast<const nlohmann::json*>(nullptr);
}

// An absent flag leaves `out` at its default. A present flag that is not a boolean fails and names
// the camelCase spelling.
Result<void> read_flag(const nlohmann::json& settings, const char* camel, const char* dashed, bool& out) {
  auto value = setting(settings, camel, dashed);
  if (!value) return fail(value.error());
  if (!*value) return {};
  if (!(*value)->is_boolean()) return fail(invalid_type(**value, "a boolean") + " for `" + camel + "`");
  out = (*value)->get<bool>();
  return {};
}

// Compares names without regard to letter case, so "accept" matches "Accept" and no second Accept
// header is added.
bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return true;
  }
  return false;
}

// Copies the bytes as they are, with no decoding. A NUL byte in the body stays in the text.
std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. A value that itself contains the placeholder is
  // therefore not expanded again, and the loop cannot run forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Endpoints are optional here, and Updater::create refuses an empty list. Every endpoint must be a
// string that parses as a URL, and the first bad one fails the whole settings object.
Result<UpdaterSettings> read_updater_settings(const nlohmann::json& json) {
  if (!json.is_object()) return fail(invalid_type(json, "the updater settings"));
  UpdaterSettings settings;
  auto endpoints = setting(json, "endpoints", "endpoints");
  if (!endpoints) return fail(endpoints.error());
  if (*endpoints) {
    if (!(*endpoints)->is_array()) return fail(invalid_type(**endpoints, "a sequence") + " for `endpoints`");
    for (const auto& endpoint : **endpoints) {
      if (!endpoint.is_string()) return fail(invalid_type(endpoint, "a URL") + " for `endpoints`");
      const auto& text = endpoint.get_ref<const std::string&>();
      if (!Url::parse(text)) return fail("invalid URL `" + text + "` for `endpoints`");
      settings.endpoints.push_back(text);
    }
  }
  auto pubkey = setting(json, "pubkey", "pubkey");
  if (!pubkey) return fail(pubkey.error());
  // pubkey is the only required field. Its content is decoded only when verify runs.
  if (!*pubkey) return fail(missing_field("pubkey"));
  if (!(*pubkey)->is_string()) return fail(invalid_type(**pubkey, "a string") + " for `pubkey`");
  settings.pubkey = (*pubkey)->get<std::string>();

  // Each flag is read under both spellings. A flag left unset keeps the default that
  // UpdaterSettings gives it.
  const std::tuple<const char*, const char*, bool*> flags[] = {
      {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
       &settings.dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs", &settings.dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
       &settings.dangerous_accept_invalid_hostnames},
      {"requireSignedVersion", "require-signed-version", &settings.require_signed_version},
      {"allowDowngrades", "allow-downgrades", &settings.allow_downgrades},
  };
  for (const auto& [camel, dashed, out] : flags) {
    if (auto read = read_flag(json, camel, dashed, *out); !read) return fail(read.error());
  }

  // Runs after the flags because it depends on one of them. The dereference holds because each
  // endpoint parsed in the loop above. Every endpoint must be https unless the insecure-transport
  // flag is true.
  if (!settings.dangerous_insecure_transport_protocol) {
    for (const auto& endpoint : settings.endpoints) {
      if (Url::parse(endpoint)->scheme != "https") return fail(kInsecureEndpoint);
    }
  }
  return settings;
}

std::string updater_user_agent(std::string_view version) { return "tavrin-updater/" + std::string(version); }

// A linear search of the table: 404 gives "404 Not Found", and a code missing from the table, such
// as 299, gives "299 <unknown status code>".
std::string status_with_reason(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " <unknown status code>";
}

std::string expand_endpoint(std::string_view endpoint, const SemVer& current_version) {
  // Control characters, "+" and non-ASCII bytes are encoded: "1.2.3+b" must not read as a space.
  std::string version;
  // Percent-encodes each byte with two upper-case hex digits. "1.2.3+b" becomes "1.2.3%2Bb", and a
  // byte such as 0xC3 becomes "%C3".
  for (const unsigned char c : current_version.to_string()) {
    if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      version += '%';
      version += kHex[c >> 4];
      version += kHex[c & 0xF];
    } else {
      version += static_cast<char>(c);
    }
  }
  std::string url(endpoint);
  // The target, arch and bundle type are fixed for this build. Each variable is replaced both as
  // written, "{{target}}", and in its percent-encoded form, "%7B%7Btarget%7D%7D", so the
  // placeholders work whether the configured URL kept its braces or had them encoded.
  const std::pair<std::string_view, std::string_view> variables[] = {
      {"current_version", version}, {"target", "linux"}, {"arch", "x86_64"}, {"bundle_type", "app"}};
  for (const auto& [name, value] : variables) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return url;
}

// Fails without endpoints, and when the executable or its bundle cannot be found.
// config.executable_path lets a caller choose the executable instead of the running one.
Result<Updater> Updater::create(const UpdaterConfig& config) {
  if (config.settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  auto executable = config.executable_path ? config.executable_path() : running_executable_path();
  if (!executable) return fail("Failed to determine updater package extract path.");
  auto bundle = bundle_path_for_executable(*executable);
  if (!bundle) return fail(bundle.error());
  Updater updater;
  updater.config_ = config;
  updater.bundle_path_ = std::move(*bundle);
  return updater;
}

Result<std::optional<AvailableUpdate>> Updater::check() const {
  std::vector<std::pair<std::string, std::string>> headers;  // the checker's extra headers: none
  // Only the Accept header is sent, because the extra-header list starts empty.
  if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/json");

  std::optional<std::string> last_failure;
  std::optional<ReleaseManifest> manifest;
  // Endpoints are tried in order. A transport error or an unreadable manifest is remembered and
  // the next endpoint is tried. The loop stops at the first manifest that reads. An endpoint whose
  // expanded text is not a URL ends the whole check at once.
  for (const auto& endpoint : config_.settings.endpoints) {
    const std::string expanded = expand_endpoint(endpoint, config_.current_version);
    const auto url = Url::parse(expanded);
    if (!url) return fail("invalid URL `" + expanded + "`");
    platform::HttpRequest request{url->href(), headers, config_.settings.dangerous_accept_invalid_certs,
                                  config_.settings.dangerous_accept_invalid_hostnames, kMaxManifestBytes,
                                  !config_.settings.dangerous_insecure_transport_protocol, config_.manifest_deadline};
    auto response = config_.http->get(request);
    if (!response) {
      last_failure = response.error();
      continue;
    }
    // A status outside 2xx moves on without changing last_failure. An earlier transport error
    // therefore stays the reported one, and if all endpoints answer this way the generic error
    // below is returned.
    if (response->status < 200 || response->status > 299) continue;
    // 204 means the host says there is no update. The check ends with nothing offered, even when
    // endpoints remain.
    if (response->status == 204) return std::optional<AvailableUpdate>();
    auto json = parse_manifest_json(text_of(response->body));
    // A body that is not JSON ends the check at once, unlike a manifest with bad fields, which
    // moves on to the next endpoint.
    if (!json) return fail(json.error());
    auto read = read_manifest(*json);
    if (!read) {
      last_failure = read.error();
      continue;
    }
    // A good manifest clears failures from earlier endpoints, so they are not reported.
    last_failure.reset();
    manifest = std::move(*read);
    break;
  }
  if (last_failure) return fail(*last_failure);
  if (!manifest) return fail("Could not fetch a valid release JSON from the remote");

  const auto order = compare_with_build(manifest->version, config_.current_version);
  // Normally only a newer version is offered. With allowDowngrades any different version is
  // offered, older included. Order 0, the same version, is never offered.
  const bool offered = config_.settings.allow_downgrades ? order != 0 : order > 0;
  if (!offered) return std::optional<AvailableUpdate>();

  // Runs only for an update that will be offered, so a manifest with no matching target fails only
  // when it announces a version that qualifies.
  auto target = choose_target(*manifest);
  if (!target) return fail(target.error());
  AvailableUpdate update;
  update.version = manifest->version.to_string();
  update.current_version = config_.current_version.to_string();
  update.notes = std::move(manifest->notes);
  update.pub_date = std::move(manifest->pub_date);
  update.target = std::move(target->key);
  update.download_url = std::move(target->url);
  update.signature = std::move(target->signature);
  update.raw_json = std::move(manifest->raw);
  // The settings, client and bundle path are copied into the update so that download, verify and
  // install can run without the Updater.
  update.settings = config_.settings;
  update.bundle_path = bundle_path_;
  update.http = config_.http;
  update.min_rate = config_.package_min_rate;
  return std::optional<AvailableUpdate>(std::move(update));
}

// Sends `headers` with Accept defaulting to application/octet-stream. The request has no deadline,
// only the minimum rate and the kMaxPackageBytes limit. A non-2xx status fails with its reason
// phrase.
Result<PackageBytes> AvailableUpdate::download() const {
  auto request_headers = headers;
  if (!has_header(request_headers, "Accept")) request_headers.emplace_back("Accept", "application/octet-stream");
  // https only, as for the manifest: an http package would still need a good signature, but
  // whoever is on the way would see what is being installed, and could hold it back.
  platform::HttpRequest request{download_url,
                                std::move(request_headers),
                                settings.dangerous_accept_invalid_certs,
                                settings.dangerous_accept_invalid_hostnames,
                                kMaxPackageBytes,
                                !settings.dangerous_insecure_transport_protocol,
                                std::nullopt,
                                min_rate};
  auto response = http->get(request);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return fail("`Download request failed with status: " + status_with_reason(response->status) + "`");
  }
  // Moved, not copied: the package is held once from here on.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(response->body));
  // The package is returned only after its signature and signed version check out.
  if (auto verified = verify(*bytes); !verified) return fail(verified.error());
  return PackageBytes(std::move(bytes));
}

// Decodes the base64 public key and signature files, checks the minisign signature over `bytes`,
// then compares the version named in the signature's trusted comment with the announced one.
Result<void> AvailableUpdate::verify(std::span<const std::uint8_t> bytes) const {
  auto key_file = minisign::decode_base64_text(settings.pubkey);
  if (!key_file) return fail(key_file.error());
  auto key = minisign::read_public_key(*key_file);
  if (!key) return fail(key.error());
  auto signature_file = minisign::decode_base64_text(signature);
  if (!signature_file) return fail(signature_file.error());
  auto parsed = minisign::read_signature(*signature_file);
  if (!parsed) return fail(parsed.error());
  if (auto verified = minisign::verify(*key, *parsed, bytes); !verified) return fail(verified.error());

  std::optional<std::string_view> signed_version;
  std::string_view rest = parsed->trusted_comment;
  // The trusted comment is split on tabs, and the first piece beginning "version:" gives the
  // signed version. "timestamp:1\tversion:1.2.4" yields "1.2.4". With no such piece the loop ends
  // at the last tab-free piece.
  while (true) {
    const std::size_t tab = rest.find('\t');
    const std::string_view piece = rest.substr(0, tab);
    if (piece.starts_with("version:")) {
      signed_version = piece.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest = rest.substr(tab + 1);
  }
  if (!signed_version) {
    if (!settings.require_signed_version) return {};
    return fail(
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
        "Re-sign and re-publish this release, or disable `requireSignedVersion`.");
  }
  const auto signed_semver = SemVer::parse(strip_leading_v(*signed_version));
  const auto announced_semver = SemVer::parse(strip_leading_v(version));
  // When both versions parse as SemVer, "v1.2.4" and "1.2.4" match. If either fails to parse, the
  // two raw texts must be equal, without stripping the "v".
  const bool same = signed_semver && announced_semver ? compare_with_build(*signed_semver, *announced_semver) == 0
                                                      : *signed_version == version;
  if (!same) {
    return fail("The update was signed for version " + std::string(*signed_version) +
                " but the update endpoint announced version " + version +
                ". The endpoint response may have been tampered with to force installing a different release.");
  }
  return {};
}

Result<void> AvailableUpdate::install(std::span<const std::uint8_t> bytes, const InstallEnv& env) const {
  // The bytes were verified when downloaded; they are checked again right before they replace
  // the program, as nothing but the signature vouches for them.
  if (auto verified = verify(bytes); !verified) return fail(verified.error());
  // Hands the bytes just checked, the bundle path found by Updater::create and the environment to
  // install_bundle.
  return install_bundle(bundle_path, bytes, env);
}

// Cleans up after an install that was killed in an earlier run, before any new check.
void UpdateService::on_ready(platform::App& app) { remove_leftovers_of_killed_install(app); }

UpdateService::UpdateService(nlohmann::json settings, std::string version)
    : settings_(std::move(settings)), version_(std::move(version)) {}

// Must run before any check. It refuses bad settings or a running version that is not SemVer,
// builds the HTTP client with the "tavrin-updater/<version>" user agent, and leaves the
// UpdaterConfig with the app for later use.
Result<void> UpdateService::setup(platform::App& app) {
  auto settings = read_updater_settings(settings_);
  if (!settings) return fail(settings.error());
  auto version = SemVer::parse(version_);
  if (!version) return fail(version.error());
  platform::CurlHttpOptions options;
  options.user_agent = updater_user_agent(version_);
#ifdef TAVRIN_TEST_HOOKS
  // Test builds trust the loopback update host's certificate, as the web view does.
  if (const char* cert = std::getenv("TAVRIN_TEST_CERT")) options.ca_file = cert;
#endif
  // A shared config, so the client can be aborted from on_exit while a check still holds it.
  auto config = std::make_shared<UpdaterConfig>();
  config->settings = std::move(*settings);
  config->current_version = std::move(*version);
  config->http = std::make_shared<platform::CurlHttpClient>(std::move(options));
  config->executable_path = running_executable_path;
  app.manage(std::move(config));
  return {};
}

// Does nothing when setup never stored a config or the config has no client.
void UpdateService::on_exit(platform::App& app) {
  // A check or a download may be waiting on a slow host; the process would wait for it.
  if (const auto config = app.state<UpdaterConfig>(); config && config->http) config->http->abort();
}

}  // namespace tavrin
