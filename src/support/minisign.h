#pragma once
// minisign public keys and signatures: reading both file formats and verifying a signature,
// on OpenSSL 3 (Ed25519, BLAKE2b-512).
//
// Public-key file: an "untrusted comment: " line, then base64 of "Ed", the 8-byte key id and
// the 32-byte Ed25519 public key. Signature file: an "untrusted comment: " line, base64 of the
// algorithm ("ED": the signature covers the BLAKE2b-512 digest of the data; "Ed": the legacy
// form, over the data itself), the key id and the 64-byte signature; a "trusted comment: "
// line; base64 of the 64-byte global signature over the signature and the trusted comment.
// Both files come from the network, so every deviation is refused with a reason.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tavrin::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: ", without the line end
  std::array<std::uint8_t, 64> global_signature{};
};

Result<PublicKey> read_public_key(std::string_view file);
Result<Signature> read_signature(std::string_view file);

// The key ids must match, the signature must cover `data` and the global signature must cover
// the signature and the trusted comment.
Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

// The key id as minisign prints it: upper-case hex of the little-endian number, without
// leading zeros.
std::string key_id_text(const KeyId& id);

// Standard base64 that must decode to UTF-8 text: how update settings and manifests carry
// these files.
Result<std::string> decode_base64_text(std::string_view base64);

}  // namespace tavrin::minisign
