#pragma once
// The URL opener's page commands ("plugin:opener|…") and the external-link click handler that
// pages get at document start.
//
//   open_url {"url": string, "with"?: null}: opens the URL with the desktop's default handler
//     when it passes the opener's global scope of the command authority (allowed values are
//     globs matched against the whole URL; a denied match wins). Choosing another program
//     ("with") is not supported and is refused.
//   reveal_item_in_dir {"path": string} or {"paths": [string, …]}: shows the items in the
//     desktop's file manager; each path must be absolute and exist.
//   open_path is granted to no page and not served.
//
// Threading: commands run on the main thread and answer before returning.
#include <memory>
#include <string>
#include <string_view>

#include "platform/acl.h"
#include "platform/app.h"
#include "platform/page_call.h"
#include "platform/service.h"
#include "support/result.h"

namespace tavrin {

// Whether `scope` lets the opener open `url`; the error is the text the page receives.
Result<void> check_open_scope(const platform::Scope* scope, std::string_view url);

// The file:// URI of an absolute path, every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(std::string_view absolute_path);

class OpenerService final : public platform::Service {
 public:
  // Without an authority here, the shell's is taken at set-up: services are registered before
  // the authority is built.
  explicit OpenerService(std::shared_ptr<const platform::CommandAuthority> authority = nullptr);

  std::string_view name() const override { return "opener"; }
  Result<void> setup(platform::App& app) override;
  void on_ready(platform::App&) override {}
  void on_window_created(platform::App&, const std::shared_ptr<platform::Window>&) override {}
  void on_exit(platform::App&) override {}
  bool handle_command(platform::App& app, platform::PageCall& call) override;

 private:
  std::shared_ptr<const platform::CommandAuthority> authority_;
};

// The external-link click handler: a script for document start. A click that the page has not
// cancelled, on a link to an http, https, mailto or tel address, is taken over when it is a
// left click without Meta or Alt on a link aimed at a new window, or a click with Ctrl or Shift
// held: the script cancels it and asks the opener's `open_url` for the address (a refusal is
// ignored).
std::string external_link_script();

}  // namespace tavrin
