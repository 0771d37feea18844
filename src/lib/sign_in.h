#pragma once
// The browser sign-in hand-off: a sign-in request in the web view is turned into a sign-in in
// the system browser, and the completion link that comes back through the application's own
// URL scheme loads the web application's redeem page in window "main".
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/window.h"
#include "support/url.h"

namespace tavrin {

enum class Provider { Microsoft, Google, Passkey };
std::string_view provider_name(Provider provider);

inline constexpr std::string_view kLinkScheme = "tavrin";
inline constexpr std::string_view kVerifierCookieName = "__Host-tavrin-app-verifier";
// A completion link is honoured while at most this long has passed since the latest start.
inline constexpr std::chrono::seconds kSignInLifetime{600};

// Identity providers' login hosts.
inline constexpr std::string_view kMicrosoftConsumerHost = "login.live.com";
inline constexpr std::string_view kMicrosoftWorkHost = "login.microsoftonline.com";
inline constexpr std::string_view kGoogleHost = "accounts.google.com";
inline constexpr std::string_view kMicrosoftHost = "login.microsoft.com";

// When the latest browser sign-in of the process began, on the monotonic clock that stands
// still while the computer sleeps (steady_clock is CLOCK_MONOTONIC on Linux). Kept by the
// shell as shared state; any thread may use it.
class PendingSignIn {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Runs a job on a short-lived thread of its own that nobody joins.
  using ThreadStarter = std::function<void(std::function<void()>)>;

  static std::chrono::steady_clock::time_point monotonic_now();
  static void start_detached_thread(std::function<void()> job);

  explicit PendingSignIn(Clock clock = monotonic_now, ThreadStarter start_thread = start_detached_thread);

  // Sets `started` to now, replacing any earlier start.
  void mark_started();
  std::optional<std::chrono::steady_clock::time_point> started() const;
  // True when a sign-in has started and at most kSignInLifetime has passed since.
  bool accepts_completion() const;
  void start_thread(std::function<void()> job) const { start_thread_(std::move(job)); }

 private:
  Clock clock_;
  ThreadStarter start_thread_;
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> started_;
};

// True when `path` contains "/oauth2/" anywhere.
bool has_oauth2_segment(std::string_view path);

// The provider a navigation heads for, if it is a sign-in request: the web application's own
// sign-in page with a "lancer" pair (on `origin`), or an identity provider's authorisation page.
std::optional<Provider> recognise_sign_in(const Url& url, std::string_view origin);

// "__Host-tavrin-app-verifier=<verifier>; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=600".
// Host-only: a "__Host-" cookie may not carry a Domain attribute.
std::string verifier_cookie_text(std::string_view verifier);
// base64url without padding of the SHA-256 of the verifier's characters (RFC 7636 S256).
std::string challenge_for(std::string_view verifier);

// Starts a sign-in in the system browser for `provider`: a fresh verifier, its cookie stored
// in window "main" (then the waiting page loaded there) from a short-lived thread, and the
// browser opened at the sign-in page with the challenge. Stops silently, before anything
// happens, when the random source fails or PendingSignIn or window "main" is missing.
void start_browser_sign_in(platform::App& app, Provider provider);

// The thread body: the cookie, then the waiting page once the cookie is in.
void sign_in_cookie_thread(const std::shared_ptr<platform::Window>& main, const platform::Cookie& cookie,
                           const Url& waiting);

// Listener of "deep-link://new-url": `payload` is a JSON array of URL strings. Each valid
// completion link ("tavrin://auth?code=<32 letters or digits>") arriving within the lifetime
// of the latest sign-in loads the redeem page in window "main" and brings it forward.
void handle_auth_deep_link(platform::App& app, const std::string& payload);

}  // namespace tavrin
