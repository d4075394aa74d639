#pragma once
// Checking minisign signatures with libsodium.
//
// A public key is configured as the Base64 of a minisign public-key file (a
// comment line, then the key line); the key line alone is accepted as well.
// A signature file holds four lines: an untrusted comment, the signature
// ("ED": Ed25519 over the BLAKE2b-512 hash of the file, or the legacy "Ed":
// Ed25519 over the file itself), "trusted comment: " with the signed comment,
// and the global signature over the signature and that comment.
//
//   auto key = minisign::parse_public_key(configured_text);
//   auto signature = minisign::parse_signature(minisig_text);
//   minisign::Verifier verifier(key, signature);
//   verifier.update(bytes);  // as many times as there are pieces
//   std::string comment = verifier.finish();
//
// Every refusal is a halvane::Error whose text says what did not match.
#include <array>
#include <filesystem>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium/crypto_generichash.h>

namespace halvane::updater::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

PublicKey parse_public_key(std::string_view text);
Signature parse_signature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hexadecimal digits, the
// bytes in reverse order.
std::string key_id_text(const KeyId& id);

// Checks a signature over bytes as they stream by, without holding them. A
// signature made with another key than `key` is refused on creation.
// finish() checks that the signature covers the bytes given to update() (the
// prehashed form "ED"), or, for the legacy form "Ed" that signs the whole
// file at once, the file `written` holds, mapped rather than read into
// memory; then that the global signature covers the signature and the
// trusted comment, and returns the trusted comment.
class Verifier {
 public:
  Verifier(const PublicKey& key, const Signature& signature);
  void update(std::string_view bytes);
  std::string finish(const std::filesystem::path& written);

 private:
  PublicKey key_;
  Signature signature_;
  crypto_generichash_state state_{};
};

// The value of the "version:" field of a trusted comment (fields are
// separated by blanks or tabs), or an empty text when it has none.
std::string comment_version(std::string_view trusted_comment);

}  // namespace halvane::updater::minisign
