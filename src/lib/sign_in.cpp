/*
 * Turns sign-in requests into a system-browser sign-in and accepts the completion link that comes
 * back. recognise_sign_in classifies a navigation. start_browser_sign_in makes a random verifier
 * and records the start in the shared PendingSignIn. A detached thread then stores the verifier
 * cookie in window "main", and the browser opens with the S256 challenge. handle_auth_deep_link
 * checks each incoming completion code against the time since that start and loads the redeem
 * page. PendingSignIn guards its start time with a mutex, so these paths may run on different
 * threads.
 */
#include "lib/sign_in.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "lib/addresses.h"
#include "lib/cookie.h"
#include "support/base64.h"
#include "support/crypto.h"
#include "support/form_urlencoded.h"

namespace tavrin {
namespace {

constexpr std::string_view kSignInPath = "/connexion-app";
constexpr std::string_view kRedeemPath = "/api/auth/app-handoff/redeem";
// A completion code must be exactly this many ASCII letters or digits.
constexpr std::size_t kCodeLength = 32;

// Appends form pairs to the URL's query, as a query builder would.
void append_query(Url& url, const FormPairs& pairs) {
  const std::string added = form_serialize(pairs);
  // An absent or empty query is replaced outright; otherwise the new pairs are joined on with "&",
  // so "x=1" becomes "x=1&" followed by the serialized pairs.
  if (!url.query || url.query->empty()) url.query = added;
  else *url.query += "&" + added;
}

bool is_completion_code(const std::string& code) {
  if (code.size() != kCodeLength) return false;
  for (unsigned char c : code)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

std::string_view provider_name(Provider provider) {
  switch (provider) {
    case Provider::Microsoft: return "microsoft";
    case Provider::Google: return "google";
    case Provider::Passkey: return "passkey";
  }
  // Reached only for a value outside the three enumerators, such as one produced by a cast.
  return "";
}

std::chrono::steady_clock::time_point PendingSignIn::monotonic_now() { return std::chrono::steady_clock::now(); }

void PendingSignIn::start_detached_thread(std::function<void()> job) {
  // A thread that cannot be started leaves the sign-in without its cookie and waiting page;
  // the browser still opens.
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error&) {
  }
}

PendingSignIn::PendingSignIn(Clock clock, ThreadStarter start_thread)
    : clock_(std::move(clock)), start_thread_(std::move(start_thread)) {}

void PendingSignIn::mark_started() {
  // The clock is read before locking, so a slow clock never holds the mutex.
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  started_ = now;
}

std::optional<std::chrono::steady_clock::time_point> PendingSignIn::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool PendingSignIn::accepts_completion() const {
  const auto start = started();
  if (!start) return false;
  // The bound is inclusive: with a start at time t, a link at t+600 s is accepted and one at t+601
  // s is refused.
  return clock_() - *start <= kSignInLifetime;
}

bool has_oauth2_segment(std::string_view path) { return path.find("/oauth2/") != std::string_view::npos; }

std::optional<Provider> recognise_sign_in(const Url& url, std::string_view origin) {
  if (url.origin() == origin && url.pathname() == kSignInPath) {
    const FormPairs pairs = form_parse(url.query.value_or(""));
    // A "lancer" value that is not one of the three names ends the search right here, without
    // checking provider hosts. A sign-in page with no "lancer" pair falls through to those checks.
    if (const std::string* lancer = form_first(pairs, "lancer")) {
      if (*lancer == "microsoft") return Provider::Microsoft;
      if (*lancer == "google") return Provider::Google;
      if (*lancer == "passkey") return Provider::Passkey;
      return std::nullopt;
    }
  }
  if (!url.host) return std::nullopt;
  const std::string& host = *url.host;
  const std::string path = url.pathname();
  if (host == kMicrosoftConsumerHost && path.starts_with("/oauth20_authorize")) return Provider::Microsoft;
  if (host == kMicrosoftWorkHost && has_oauth2_segment(path) && path.ends_with("/authorize"))
    return Provider::Microsoft;
  if (host == kGoogleHost && path.starts_with("/o/oauth2/")) return Provider::Google;
  // This host needs only one of the two tests, unlike kMicrosoftWorkHost, which needs both
  // "/oauth2/" and a trailing "/authorize".
  if (host == kMicrosoftHost && (has_oauth2_segment(path) || path.ends_with("/authorize"))) return Provider::Microsoft;
  return std::nullopt;
}

std::string verifier_cookie_text(std::string_view verifier) {
  std::string text(kVerifierCookieName);
  text += '=';
  text += verifier;
  text += "; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=";
  // count() of std::chrono::seconds gives 600 here.
  text += std::to_string(kSignInLifetime.count());
  return text;
}

std::string challenge_for(std::string_view verifier) {
  // The hash covers the verifier's base64url text, not the raw random bytes.
  const auto digest = sha256(verifier);
  return base64url_encode_nopad(digest);
}

void start_browser_sign_in(platform::App& app, Provider provider) {
  std::array<std::uint8_t, 32> random{};
  const bool random_ok = random_bytes(random).has_value();
  // 32 bytes encode to 43 unpadded base64url characters. This text is discarded by the check below
  // when the random source failed.
  const std::string verifier = base64url_encode_nopad(random);

  const auto pending = app.state<PendingSignIn>();
  const auto main = app.window(kMainWindow);
  if (!random_ok || !pending || !main) return;

  const Url root = app_url("/");
  if (!root.host || root.host->empty()) return;
  const auto cookie = parse_set_cookie(verifier_cookie_text(verifier), *root.host);
  if (!cookie) return;

  // Recorded only after every precondition has passed. A new start restarts the 600 s window for
  // completion links.
  pending->mark_started();

  const std::string name(provider_name(provider));
  Url browser = app_url(kSignInPath);
  append_query(browser, {{"provider", name}, {"challenge", challenge_for(verifier)}});
  Url waiting = app_url(kSignInPath);
  append_query(waiting, {{"provider", name}, {"attente", "1"}});

  // Main, the cookie and the waiting URL are captured by value, so the detached thread keeps the
  // window alive and needs nothing from this frame. The browser opens whether or not the thread
  // started.
  pending->start_thread([main, cookie = *cookie, waiting] { sign_in_cookie_thread(main, cookie, waiting); });
  (void)app.opener().open_url(browser.href());
}

void sign_in_cookie_thread(const std::shared_ptr<platform::Window>& main, const platform::Cookie& cookie,
                           const Url& waiting) {
  // The waiting page loads only after the verifier cookie has been stored.
  if (!main->webview().set_cookie(cookie)) return;
  (void)main->webview().navigate(waiting);
}

void handle_auth_deep_link(platform::App& app, const std::string& payload) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an array, so the
  // listener returns.
  const auto json = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return;
  std::vector<Url> urls;
  for (const auto& element : json) {
    // One bad element rejects the whole payload before any navigation happens.
    if (!element.is_string()) return;
    auto url = Url::parse(element.get_ref<const std::string&>());
    if (!url) return;
    urls.push_back(*std::move(url));
  }

  for (const Url& url : urls) {
    if (url.scheme != kLinkScheme || url.host != "auth") continue;
    const FormPairs pairs = form_parse(url.query.value_or(""));
    const std::string* code = form_first(pairs, "code");
    // Only the first "code" pair is looked at.
    if (!code || !is_completion_code(*code)) continue;
    const auto pending = app.state<PendingSignIn>();
    // accepts_completion does not clear the start time, so several valid links within the lifetime
    // each navigate, and the last one wins.
    if (!pending || !pending->accepts_completion()) continue;

    Url redeem = app_url(kRedeemPath);
    append_query(redeem, {{"code", *code}, {"source", "desktop"}});
    const auto main = app.window(kMainWindow);
    if (!main) continue;
    (void)main->webview().navigate(redeem);
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
  }
}

}  // namespace tavrin
