/*
 * Reads minisign public-key and signature files and checks signatures through OpenSSL. split_lines
 * cuts a file into its fixed number of lines. decode_line turns a base64 line into bytes of an
 * exact size, and copy_into slices those bytes into the fixed arrays of PublicKey or Signature.
 * verify then checks three things in order: the key ids, the Ed25519 signature over the data or
 * over its BLAKE2b-512 digest, and the global signature over the signature and the trusted
 * comment.
 */
#include "support/minisign.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "support/base64.h"
#include "support/utf8.h"

namespace tavrin::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The lines of a file, each without its "\n" or "\r\n". A final line end is optional, and
// empty lines after the expected ones are tolerated (editors add them); anything else is not.
Result<std::vector<std::string_view>> split_lines(std::string_view file, std::size_t expected, std::string_view what) {
  std::vector<std::string_view> lines;
  while (!file.empty()) {
    // A final "\n" leaves `file` empty and ends the loop without adding a line; each further "\n"
    // adds an empty line. Example: "a\r\nb\n\n" with 2 expected gives "a", "b" and "", and the
    // surplus empty line is dropped below.
    const std::size_t end = file.find('\n');
    std::string_view line = file.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
  }
  while (lines.size() > expected && lines.back().empty()) lines.pop_back();
  if (lines.size() != expected) {
    return fail("invalid minisign " + std::string(what) + ": expected " + std::to_string(expected) + " lines, found " +
                std::to_string(lines.size()));
  }
  return lines;
}

// The sizes callers pass follow the layouts. 42 bytes is the 2-byte algorithm tag, the 8-byte key
// id and the 32-byte key; 74 bytes is the same with a 64-byte signature in place of the key.
Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size, std::string_view what) {
  auto bytes = base64_decode(line);
  if (!bytes) return fail("invalid minisign " + std::string(what) + ": not base64");
  if (bytes->size() != size) {
    return fail("invalid minisign " + std::string(what) + ": " + std::to_string(bytes->size()) + " bytes instead of " +
                std::to_string(size));
  }
  return std::move(*bytes);
}

// Copies N bytes starting at `at`. Callers only pass vectors whose exact size decode_line has
// checked, so the key id at offset 2 and the key or signature at offset 10 stay in range.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + N),
            out.begin());
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// True when `signature` is a valid Ed25519 signature of `message` under `key`. OpenSSL's
// verification also refuses non-canonical signatures (S not below the group order).
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 64>& signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 signs the message as a whole, so no digest is given to the init call and verification
  // is a single one-shot call. A null pkey or ctx short-circuits the chain to false.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();  // a refused signature leaves an entry in the thread's error queue
  return ok;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  // The digest is used only when OpenSSL wrote exactly 64 bytes.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  return digest;
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view file) {
  auto lines = split_lines(file, 2, "public key");
  if (!lines) return fail(lines.error());
  if (!(*lines)[0].starts_with(kUntrustedPrefix)) {
    return fail("invalid minisign public key: the first line is not an untrusted comment");
  }
  auto bytes = decode_line((*lines)[1], 42, "public key");
  if (!bytes) return fail(bytes.error());
  // Public keys must carry the tag "Ed"; verify does not compare it with a signature's algorithm.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("invalid minisign public key: unsupported algorithm");
  PublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

Result<Signature> read_signature(std::string_view file) {
  auto lines = split_lines(file, 4, "signature");
  if (!lines) return fail(lines.error());
  if (!(*lines)[0].starts_with(kUntrustedPrefix)) {
    return fail("invalid minisign signature: the first line is not an untrusted comment");
  }
  auto bytes = decode_line((*lines)[1], 74, "signature");
  if (!bytes) return fail(bytes.error());
  Signature signature;
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    signature.algorithm = Algorithm::Prehashed;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    signature.algorithm = Algorithm::Legacy;
  } else {
    return fail("invalid minisign signature: unsupported algorithm");
  }
  copy_into(signature.key_id, *bytes, 2);
  copy_into(signature.signature, *bytes, 10);
  if (!(*lines)[2].starts_with(kTrustedPrefix)) {
    return fail("invalid minisign signature: the third line is not a trusted comment");
  }
  // Only the prefix is removed; the rest, spaces included, is exactly the text the global
  // signature covers.
  signature.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
  auto global = decode_line((*lines)[3], 64, "global signature");
  if (!global) return fail(global.error());
  copy_into(signature.global_signature, *global, 0);
  return signature;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  // Key ids are compared first, so a signature from another key is reported as such rather than as
  // a data mismatch.
  if (signature.key_id != key.key_id) {
    return fail("the signature was made with key " + key_id_text(signature.key_id) + ", not with the public key " +
                key_id_text(key.key_id));
  }
  bool valid = false;
  // The prehashed form signs the 64-byte BLAKE2b-512 digest, so the data is hashed here and only
  // the digest reaches Ed25519.
  if (signature.algorithm == Algorithm::Prehashed) {
    const auto digest = blake2b512(data);
    if (!digest) return fail("BLAKE2b-512 is unavailable");
    valid = ed25519_verify(key.key, signature.signature, *digest);
  } else {
    valid = ed25519_verify(key.key, signature.signature, data);
  }
  if (!valid) return fail("the signature does not match the data");

  // The global signature covers the 64 signature bytes followed directly by the trusted comment's
  // bytes, with nothing between them.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, signed_comment)) {
    return fail("the global signature does not match the trusted comment");
  }
  return {};
}

std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Walking the bytes from last to first prints the little-endian number with its most significant
  // byte first. Example: an id whose first byte is 0x01 and whose other bytes are zero prints
  // "0000000000000001", which the trimming below shortens to "1".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0xF];
  }
  // minisign prints the number without leading zeros.
  const std::size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

// Text that is not base64 and bytes that are not UTF-8 are refused with different messages.
Result<std::string> decode_base64_text(std::string_view base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) return fail("invalid base64 text");
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return fail("the base64 text does not decode to UTF-8");
  return text;
}

}  // namespace tavrin::minisign
