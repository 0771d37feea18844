#pragma once
// The update service: its settings, the check for a newer release on the update host, the
// download of the package into memory and its minisign verification.
//
// Threading: check(), download() and verify() block on the network or on hashing, so they run
// on the runtime's blocking pool, never on the main thread. The service keeps no state
// between checks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "platform/service.h"
#include "support/result.h"
#include "support/semver.h"
#include "updater/install.h"

namespace tavrin {

// The package exactly as downloaded, held once: the ready update, the install and the
// verification share these bytes without copying them.
using PackageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A package larger than this is refused while it downloads. The package is held whole in
// memory from the check to the install, and an endless body costs up to this much at every
// check, so the limit follows the real bundle rather than the address space: the program, its
// swap step, icons and the .desktop file pack to about 2 MB, and a bundle that carried its own
// copy of WebKitGTK and its libraries would pack to about 40 MB; 128 MiB leaves room for that
// three times over.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{128} << 20;

// The manifest is a few hundred bytes: a host that has not sent it whole in this time (one
// trickling it, say) is given up, so that it cannot hold the check, and every later one, for
// good.
inline constexpr std::chrono::milliseconds kManifestDeadline = std::chrono::seconds(60);
// The package may take longer on a slow line, but not slower than this: a host that trickles
// it is given up within a minute, and the largest package allowed holds a check at most
// 128 MiB / 8 KiB/s ≈ 4.5 h. A 2 MB package still comes through a 64 kbit/s line.
inline constexpr platform::MinimumRate kPackageMinRate{8 * 1024, std::chrono::seconds(60)};

// The member "updater" of the services' settings. Each key is also accepted dashed in lower
// case ("allow-downgrades").
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool require_signed_version = false;
  bool allow_downgrades = false;
};

// Refuses an endpoint that is not https (unless the insecure transport is allowed) with
// "The configured updater endpoint must use a secure protocol like `https`.".
Result<UpdaterSettings> read_updater_settings(const nlohmann::json& settings);

// "tavrin-updater/<version>": the User-Agent of every request of the service.
std::string updater_user_agent(std::string_view version);

// "404 Not Found"; "<unknown status code>" stands for the phrase of an unregistered code.
std::string status_with_reason(long status);

// What the service was set up with at start-up; the shell keeps it, found by type.
struct UpdaterConfig {
  UpdaterSettings settings;
  SemVer current_version;
  std::shared_ptr<platform::HttpClient> http;
  std::function<Result<std::string>()> executable_path;
  std::chrono::milliseconds manifest_deadline = kManifestDeadline;
  platform::MinimumRate package_min_rate = kPackageMinRate;
};

// An offered update: able to download and verify its package.
struct AvailableUpdate {
  std::string version;          // as the version parser writes it, without a leading "v"
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string target;           // the target key that was chosen
  std::string download_url;
  std::string signature;        // base64 of the minisign signature file
  nlohmann::json raw_json;      // the whole manifest
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers: none
  UpdaterSettings settings;
  std::string bundle_path;      // the installed bundle that the install would replace
  std::shared_ptr<platform::HttpClient> http;
  platform::MinimumRate min_rate = kPackageMinRate;  // of the package's download

  // The package, verified. Fails with "`Download request failed with status: {}`" for a
  // status outside 200–299, with the client's text, or with the verification's.
  Result<PackageBytes> download() const;
  // The signature against the configured key, then the version named in the trusted comment.
  Result<void> verify(std::span<const std::uint8_t> bytes) const;
  // Verifies the package once more, then replaces the bundle at `bundle_path` with it. A
  // failed verification changes nothing on disk.
  Result<void> install(std::span<const std::uint8_t> bytes, const InstallEnv& env) const;
};

class Updater {
 public:
  // Fails with "Updater does not have any endpoints set." or "Failed to determine updater
  // package extract path.".
  static Result<Updater> create(const UpdaterConfig& config);

  // nullopt: no newer release.
  Result<std::optional<AvailableUpdate>> check() const;

  const std::string& bundle_path() const { return bundle_path_; }

 private:
  UpdaterConfig config_;
  std::string bundle_path_;
};

// The endpoint with its variables replaced, plain or percent-encoded: "{{current_version}}"
// (percent-encoded), "{{target}}" ("linux"), "{{arch}}" ("x86_64"), "{{bundle_type}}" ("app").
std::string expand_endpoint(std::string_view endpoint, const SemVer& current_version);

// The platform service: reads the settings at start-up (a refusal ends the start) and hands
// the shell an UpdaterConfig.
class UpdateService : public platform::Service {
 public:
  UpdateService(nlohmann::json settings, std::string version);
  std::string_view name() const override { return "updater"; }
  Result<void> setup(platform::App& app) override;
  // What an install killed in an earlier run left is removed once the program runs.
  void on_ready(platform::App& app) override;
  void on_window_created(platform::App&, const std::shared_ptr<platform::Window>&) override {}
  // Ends the update transfers in progress, so that the program's end does not wait for them.
  void on_exit(platform::App& app) override;
  // Pages call none of the service's commands; the program's own commands serve the pill.
  bool handle_command(platform::App&, platform::PageCall&) override { return false; }

 private:
  nlohmann::json settings_;
  std::string version_;
};

}  // namespace tavrin
