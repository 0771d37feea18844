// Reads arbitrary bytes as a minisign public key and as a signature file (plain and carried in
// base64), and verifies what reads against a fixed key: refusals are fine, crashes are not, and
// no signature may verify against data it was not made for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/base64.h"
#include "support/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavrin::minisign::read_public_key(text);
  auto signature = tavrin::minisign::read_signature(text);
  if (auto decoded = tavrin::minisign::decode_base64_text(text)) {
    (void)tavrin::minisign::read_public_key(*decoded);
    if (!signature) signature = tavrin::minisign::read_signature(*decoded);
  }
  if (signature) {
    // A real key (made with minisign -G); only its id is taken from the input.
    static const auto real = tavrin::minisign::read_public_key(
        "untrusted comment: minisign public key 6569241A362F9A00\n"
        "RWQAmi82GiRpZa2vttnv5NE+5Wd3oYeMbm+cd5SuzIqYQAs8jZMfEPrp\n");
    if (!real) std::abort();
    tavrin::minisign::PublicKey fixed = *real;
    fixed.key_id = signature->key_id;
    // Random bytes never form a valid Ed25519 signature of this data.
    const std::uint8_t payload[] = {'t', 'a', 'v', 'r', 'i', 'n'};
    if (tavrin::minisign::verify(fixed, *signature, payload).has_value()) std::abort();
  }
  return 0;
}
