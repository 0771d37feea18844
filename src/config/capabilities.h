#pragma once
// The permission manifests and capabilities of the program, resolved once at start-up into the
// command authority that admits or refuses every page call.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/acl.h"
#include "support/result.h"

namespace tavrin {

// Which pages in which windows get which permissions.
struct CapabilityDefinition {
  std::string identifier;
  // nullopt: pages of the app-local scheme; otherwise a URL pattern constructor string.
  std::optional<std::string> remote_pattern;
  std::vector<std::string> windows;   // label globs
  std::vector<std::string> webviews;  // label globs
  // References: "<id>" of the application's own manifest, "<manifest>:<id>" otherwise.
  std::vector<std::string> permissions;
};

using ManifestMap = std::map<std::string, platform::PermissionManifest, std::less<>>;

// The 17 manifests: the application's own, the shell's core services' and the services'.
ManifestMap permission_manifests();

// The capabilities in force ("default", "remote", "update-pill"), in the order their rules are
// listed for a command.
std::vector<CapabilityDefinition> capability_definitions();

// Compiles a capability's page pattern. A path left out, empty or "/" becomes "*", and so does
// a query or fragment left out or empty, so "https://host/*" admits every address on that host.
Result<std::shared_ptr<const UrlPattern>> compile_capability_pattern(const std::string& text);

// Resolves capabilities against manifests. Fails, naming the culprit, on an unknown permission
// reference, a glob or URL pattern that does not compile, or a scope this table cannot hold.
Result<std::shared_ptr<const platform::CommandAuthority>> build_command_authority(
    const ManifestMap& manifests, const std::vector<CapabilityDefinition>& capabilities);

// The program's authority: the definitions above with the built-in origin.
Result<std::shared_ptr<const platform::CommandAuthority>> build_command_authority();

}  // namespace tavrin
