/*
 * Serves the opener's page commands and supplies the external-link click script. open_url reads
 * the URL and refuses any "with" program. It then checks the URL against the authority's "opener"
 * global scope through check_open_scope and only then asks the desktop opener. reveal_item_in_dir
 * gathers one path or many, checks each, turns them into file URIs and hands them all to the file
 * manager in one call. The authority comes from the constructor or from the App at setup; while it
 * is null, every open_url is refused.
 */
#include "lib/opener_service.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/core_services.h"
#include "support/json_describe.h"

namespace tavrin {

namespace {

using nlohmann::json;
using platform::App;
using platform::PageCall;

// The member of the scope's entries whose strings are matched against the URL.
constexpr std::string_view kScopeField = "url";

// Refuses bytes 0x00 to 0x20 and DEL; bytes from 0x80 up pass, so non-ASCII UTF-8 is not refused
// here.
bool has_control_or_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

Result<json> open_url(App& app, const platform::CommandAuthority* authority, const PageCall& call,
                      std::string_view command) {
  auto url_value = required_argument(call, command, "url");
  if (!url_value) return fail(url_value.error());
  auto url = read_string(**url_value);
  if (!url) return fail(invalid_args("url", command, url.error()));
  auto with = optional_argument(call, command, "with");
  if (!with) return fail(with.error());
  // A null "with" counts as absent. Any string is refused before the scope is consulted, even one
  // that names the default handler.
  if (*with && !(*with)->is_null()) {
    auto program = read_string(**with);
    if (!program) return fail(invalid_args("with", command, program.error()));
    return fail("Opening with `" + *program + "` is not supported; leave out `with` to use the default handler");
  }
  // With no authority the scope is null, and check_open_scope refuses.
  if (auto allowed = check_open_scope(authority ? authority->global_scope("opener") : nullptr, *url); !allowed)
    return fail(allowed.error());
  if (auto opened = app.opener().open_url(*url); !opened) return fail(opened.error());
  return json(nullptr);
}

// "paths", when present and not null, wins and "path" is never read. An empty array is refused.
// Errors name the argument the bad value came from: {"paths":["/a",3]} fails under "paths".
Result<std::vector<std::string>> read_paths(const PageCall& call, std::string_view command) {
  auto many = optional_argument(call, command, "paths");
  if (!many) return fail(many.error());
  std::vector<std::pair<std::string_view, const json*>> given;  // argument name, value
  if (*many && !(*many)->is_null()) {
    if (!(*many)->is_array()) return fail(invalid_args("paths", command, invalid_type(**many, "a sequence")));
    if ((*many)->empty()) return fail(invalid_args("paths", command, invalid_length(0, "at least one path")));
    // These pointers point into the call's own JSON, so `given` is only valid while `call` is.
    for (const json& item : **many) given.emplace_back("paths", &item);
  } else {
    auto one = required_argument(call, command, "path");
    if (!one) return fail(one.error());
    given.emplace_back("path", *one);
  }

  std::vector<std::string> uris;
  for (const auto& [key, value] : given) {
    auto path = read_string(*value);
    if (!path) return fail(invalid_args(key, command, path.error()));
    if (path->find('\0') != std::string::npos) return fail("Path holds a NUL byte: " + *path);
    if (!path->starts_with('/')) return fail("Path is not absolute: " + *path);
    // A dangling symbolic link is still an item the file manager can show.
    std::error_code error;
    // symlink_status does not follow a final link. Any lookup error, such as no permission, is
    // reported as "does not exist".
    const auto status = std::filesystem::symlink_status(*path, error);
    if (error || status.type() == std::filesystem::file_type::not_found)
      return fail("Path does not exist: " + *path);
    // Every path is checked before any is shown, so one bad path fails the whole call and nothing
    // is revealed.
    uris.push_back(file_uri(*path));
  }
  return uris;
}

Result<json> reveal_item_in_dir(App& app, const PageCall& call, std::string_view command) {
  auto uris = read_paths(call, command);
  if (!uris) return fail(uris.error());
  if (auto shown = app.file_manager().show_items(*uris); !shown) return fail(shown.error());
  return json(nullptr);
}

}  // namespace

Result<void> check_open_scope(const platform::Scope* scope, std::string_view url) {
  const auto refused = [&] { return fail("Not allowed to open url " + std::string(url)); };
  // No glob of the scope admits a space or a control character, but "*" would let one through.
  if (!scope || url.find('\0') != std::string_view::npos || has_control_or_space(url)) return refused();
  const auto matches = [&](const std::vector<std::string>& globs) {
    return std::any_of(globs.begin(), globs.end(),
                       [&](const std::string& glob) { return platform::glob_matches(glob, url); });
  };
  if (matches(scope->denied_strings(kScopeField)) || !matches(scope->allowed_strings(kScopeField))) return refused();
  return {};
}

std::string file_uri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : absolute_path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
    if (plain) {
      uri += c;
    } else {
      uri += '%';
      // High nibble first, then low, in uppercase: a space (0x20) becomes "%20".
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0x0f];
    }
  }
  return uri;
}

OpenerService::OpenerService(std::shared_ptr<const platform::CommandAuthority> authority)
    : authority_(std::move(authority)) {}

Result<void> OpenerService::setup(platform::App& app) {
  // The authority is taken here only when none was given, so one passed to the constructor is
  // kept.
  if (!authority_) authority_ = app.authority();
  return {};
}

// Returns false for any other name so the caller can report it not found; the served ones answer
// before returning.
bool OpenerService::handle_command(App& app, PageCall& call) {
  const std::string_view command = service_command(call, name());
  if (command == "open_url")
    answer(call, open_url(app, authority_.get(), call, command));
  else if (command == "reveal_item_in_dir")
    answer(call, reveal_item_in_dir(app, call, command));
  else
    return false;
  return true;
}

// The listener runs in the capture phase on every click. It skips links whose resolved protocol is
// not external, and a broken href leaves the click alone. preventDefault is called only after the
// bridge is found, so without a bridge the browser handles the click as usual. The promise's
// rejection is swallowed.
std::string external_link_script() {
  return R"JS((function () {
'use strict';
var BRIDGE = '__TAVRIN_BRIDGE__';
var EXTERNAL = ['http:', 'https:', 'mailto:', 'tel:'];

// "_self", "_parent" and "_top" stay in this window; any other target opens a new one.
function opensNewWindow(link) {
  var target = link.getAttribute('target');
  if (target === null) {
    var base = document.querySelector('base[target]');
    target = base ? base.getAttribute('target') : '';
  }
  target = target.trim().toLowerCase();
  return target !== '' && target !== '_self' && target !== '_parent' && target !== '_top';
}

function linkOf(node) {
  while (node && node.nodeType !== 1) node = node.parentNode;
  return node && typeof node.closest === 'function' ? node.closest('a[href]') : null;
}

function onClick(event) {
  if (event.defaultPrevented) return;
  var link = linkOf(event.target);
  if (!link) return;
  var plainLeft = event.button === 0 && !event.metaKey && !event.altKey;
  var modified = event.ctrlKey || event.shiftKey;
  if (!(modified || (plainLeft && opensNewWindow(link)))) return;
  var url;
  try {
    var href = typeof link.href === 'string' ? link.href : link.getAttribute('href');
    url = new URL(href, document.baseURI);
  } catch (failure) {
    return;
  }
  if (EXTERNAL.indexOf(url.protocol) < 0) return;
  var bridge = window[BRIDGE];
  if (!bridge || typeof bridge.invoke !== 'function') return;
  event.preventDefault();
  try {
    Promise.resolve(bridge.invoke('plugin:opener|open_url', { url: url.href })).catch(function () {});
  } catch (failure) {}
}

window.addEventListener('click', onClick, true);
})();
)JS";
}

}  // namespace tavrin
