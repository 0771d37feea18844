// Verifying a 100 MB update package as a check does (key and signature decoded from base64,
// read, BLAKE2b-512 of the package, Ed25519 over the digest and over the trusted comment, the
// signed version compared), next to the floor: OpenSSL's bare BLAKE2b-512 over the same bytes.
// The package is held once; verification reads it in place.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/base64.h"
#include "updater/update_service.h"

namespace {

// Decimal megabytes: 100,000,000 bytes, also used for the throughput counters.
constexpr std::size_t kPackageSize = 100 * 1000 * 1000;

// One-shot EVP_DigestSign with no digest, as Ed25519 requires; the signature is always 64 bytes,
// and any failure aborts the run.
std::vector<std::uint8_t> ed25519_sign(EVP_PKEY* key, const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx, signature.data(), &length, data, size) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  return signature;
}

// The key and signature fields carry base64 of the whole minisign text, so that text is encoded
// once more here.
std::string text_b64(const std::string& text) {
  return tavrin::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A package, a key and a prehashed signature made here with OpenSSL, in minisign's formats.
struct Fixture {
  std::shared_ptr<const std::vector<std::uint8_t>> package;
  tavrin::AvailableUpdate update;

  Fixture() {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(kPackageSize);
    std::uint32_t x = 12345;
    // Linear congruential generator mod 2^32, keeping the top 8 bits of each state, so the 100 MB
    // package is the same on every run.
    for (auto& b : *bytes) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
    package = bytes;

    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (EVP_PKEY_keygen_init(kctx) != 1 || EVP_PKEY_keygen(kctx, &key) != 1) std::abort();
    EVP_PKEY_CTX_free(kctx);
    std::uint8_t raw[32];
    std::size_t raw_length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &raw_length);
    // The same eight id bytes go into both the key line and the signature line, because
    // verification matches the signature's key id against the key's.
    const std::uint8_t key_id[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    // Key line: "Ed", then the 8-byte id, then the 32-byte public key, 42 bytes in all.
    std::vector<std::uint8_t> key_line = {'E', 'd'};
    key_line.insert(key_line.end(), key_id, key_id + 8);
    key_line.insert(key_line.end(), raw, raw + 32);

    std::uint8_t digest[64];
    unsigned int digest_length = 0;
    // Prehashed signing: Ed25519 signs the BLAKE2b-512 digest, not the package, which the "ED"
    // marker of the signature line announces.
    EVP_Digest(package->data(), package->size(), digest, &digest_length, EVP_blake2b512(), nullptr);
    const auto signature = ed25519_sign(key, digest, sizeof digest);
    std::vector<std::uint8_t> signature_line = {'E', 'D'};
    signature_line.insert(signature_line.end(), key_id, key_id + 8);
    signature_line.insert(signature_line.end(), signature.begin(), signature.end());
    const std::string comment = "timestamp:1\tfile:tavrin.tar.gz\tversion:1.2.4";
    // The global signature covers the 64 signature bytes followed by the trusted comment text,
    // which verify checks as a second Ed25519 signature.
    std::vector<std::uint8_t> global_input = signature;
    global_input.insert(global_input.end(), comment.begin(), comment.end());
    const auto global = ed25519_sign(key, global_input.data(), global_input.size());
    EVP_PKEY_free(key);

    // Must equal the comment's version:1.2.4, since verify compares the signed version with this
    // field.
    update.version = "1.2.4";
    update.settings.pubkey = text_b64("untrusted comment: bench key\n" + tavrin::base64_encode(key_line) + "\n");
    update.signature = text_b64("untrusted comment: bench signature\n" + tavrin::base64_encode(signature_line) +
                                "\ntrusted comment: " + comment + "\n" + tavrin::base64_encode(global) + "\n");
    // Verifying once here makes a broken fixture abort before any timing, rather than timing the
    // failure path.
    if (!update.verify(*package)) std::abort();
  }
};

// Built on first use, so generating and hashing the package happens before the timed loop starts.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void verify_100mb_package(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto verified = f.update.verify(*f.package);
    if (!verified) state.SkipWithError(verified.error().c_str());
    benchmark::DoNotOptimize(verified);
  }
  // The product is taken in unsigned size arithmetic before the cast.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}
BENCHMARK(verify_100mb_package)->Unit(benchmark::kMillisecond)->UseRealTime();

void floor_blake2b512_100mb(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::uint8_t digest[64];
    unsigned int length = 0;
    // The same call the fixture used to sign, on the same bytes in place; this is the floor
    // verification is read against.
    EVP_Digest(f.package->data(), f.package->size(), digest, &length, EVP_blake2b512(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}
BENCHMARK(floor_blake2b512_100mb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
