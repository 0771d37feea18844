/*
 * Wraps OpenSSL for SHA-256 digests, chunked secure random bytes and length-checked constant-time
 * comparison, turning OpenSSL's error queue into text for exceptions and Result errors.
 */
#include "support/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace tavrin {
namespace {

std::string openssl_error_text() {
  // Takes the oldest queued error and clears the rest, so a later failure does not report a stale
  // code.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // Only a broken OpenSSL installation (no default provider) can fail here; there is no
  // meaningful digest to return then.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-256 unavailable: " + openssl_error_text());
  }
  return digest;
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<void> random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int count, so a buffer over INT_MAX bytes is filled in several calls.
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      return fail("secure random source failed: " + openssl_error_text());
    }
    out = out.subspan(chunk);
  }
  return {};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty strings are equal without handing CRYPTO_memcmp a zero length.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavrin
