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
//   std::string comment = minisign::verify_file(key, signature, path);
//
// Every refusal is a halvane::Error whose text says what did not match.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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

// Checks, in this order, that the key ids match, that the signature covers
// the file's content, and that the global signature covers the signature and
// the trusted comment; returns the trusted comment.
std::string verify_file(const PublicKey& key, const Signature& signature,
                        const std::filesystem::path& file);

// The value of the "version:" field of a trusted comment (fields are
// separated by blanks or tabs), or an empty text when it has none.
std::string comment_version(std::string_view trusted_comment);

}  // namespace halvane::updater::minisign
