#include "desktop/framework/updater/minisign.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <vector>

#include <sodium.h>

#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halvane::updater::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw Error("libsodium could not be initialised");
}

// The lines of a text, without their line endings (a final empty line
// dropped).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string decode_field(std::string_view text, std::size_t size, std::string_view what) {
  std::string bytes;
  try {
    bytes = base64::decode(text::trim_ascii(text));
  } catch (...) {
    rethrow_with_context(std::string(what) + " is not valid Base64");
  }
  if (bytes.size() != size) {
    throw Error(std::string(what) + " has " + std::to_string(bytes.size()) + " bytes, expected " +
                std::to_string(size));
  }
  return bytes;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::copy_n(bytes.begin(), N, out.begin());
}

PublicKey key_from_line(std::string_view line) {
  auto bytes = decode_field(line, 42, "the public key");
  if (bytes.compare(0, 2, "Ed") != 0) throw Error("the public key is not an Ed25519 minisign key");
  PublicKey key;
  copy_into(key.key_id, std::string_view(bytes).substr(2, 8));
  copy_into(key.key, std::string_view(bytes).substr(10, 32));
  return key;
}

}  // namespace

PublicKey parse_public_key(std::string_view text) {
  text = text::trim_ascii(text);
  // The configured form is the whole key file in Base64; a bare key line
  // (which starts with "RW", the Base64 of "Ed") is taken as it is.
  if (text.size() == 56 && text.substr(0, 2) == "RW") return key_from_line(text);
  std::string file;
  try {
    file = base64::decode(text);
  } catch (...) {
    rethrow_with_context("the public key is not valid Base64");
  }
  for (auto line : lines_of(file)) {
    if (line.substr(0, untrusted_prefix.size()) == untrusted_prefix) continue;
    if (text::trim_ascii(line).empty()) continue;
    return key_from_line(line);
  }
  throw Error("the public key file holds no key line");
}

Signature parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 4 || lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix ||
      lines[2].substr(0, trusted_prefix.size()) != trusted_prefix) {
    throw Error("the signature is not a minisign signature file");
  }
  Signature signature;
  auto bytes = decode_field(lines[1], 74, "the signature");
  if (bytes.compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (bytes.compare(0, 2, "Ed") == 0) {
    signature.prehashed = false;
  } else {
    throw Error("the signature uses an unknown algorithm");
  }
  copy_into(signature.key_id, std::string_view(bytes).substr(2, 8));
  copy_into(signature.signature, std::string_view(bytes).substr(10, 64));
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  copy_into(signature.global_signature, decode_field(lines[3], 64, "the global signature"));
  return signature;
}

std::string key_id_text(const KeyId& id) {
  std::string out;
  char digits[3];
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    std::snprintf(digits, sizeof digits, "%02X", *it);
    out += digits;
  }
  return out;
}

Verifier::Verifier(const PublicKey& key, const Signature& signature) : key_(key), signature_(signature) {
  ensure_sodium();
  if (signature.key_id != key.key_id) {
    throw Error("the update is signed with key " + key_id_text(signature.key_id) +
                ", not with the trusted key " + key_id_text(key.key_id));
  }
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Verifier::update(std::string_view bytes) {
  if (!signature_.prehashed) return;  // checked over the written file
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<unsigned long long>(bytes.size()));
}

namespace {

// Ed25519 over the whole file, which libsodium takes only in one piece: the
// file is mapped, so its pages come from the page cache, not our memory.
bool legacy_signature_holds(const std::filesystem::path& file, const unsigned char* signature,
                            const unsigned char* key) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("reading the update file for its check failed: " + std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    throw Error("reading the update file for its check failed: " + std::string(std::strerror(error)));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  int error = errno;
  ::close(fd);
  if (mapped == MAP_FAILED)
    throw Error("reading the update file for its check failed: " + std::string(std::strerror(error)));
  static const unsigned char nothing = 0;
  const auto* bytes = mapped ? static_cast<const unsigned char*>(mapped) : &nothing;
  bool holds = crypto_sign_verify_detached(signature, bytes, size, key) == 0;
  if (mapped) ::munmap(mapped, size);
  return holds;
}

}  // namespace

std::string Verifier::finish(const std::filesystem::path& written) {
  bool holds;
  if (signature_.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state_, hash.data(), hash.size());
    holds = crypto_sign_verify_detached(signature_.signature.data(), hash.data(), hash.size(), key_.key.data()) == 0;
  } else {
    holds = legacy_signature_holds(written, signature_.signature.data(), key_.key.data());
  }
  if (!holds) throw Error("the update's signature does not match its content");

  std::string global(signature_.signature.begin(), signature_.signature.end());
  global += signature_.trusted_comment;
  if (crypto_sign_verify_detached(signature_.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key_.key.data()) != 0) {
    throw Error("the update's trusted comment does not match its signature");
  }
  return signature_.trusted_comment;
}

std::string comment_version(std::string_view trusted_comment) {
  constexpr std::string_view field = "version:";
  while (!trusted_comment.empty()) {
    auto start = trusted_comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    trusted_comment.remove_prefix(start);
    auto end = trusted_comment.find_first_of(" \t");
    auto word = trusted_comment.substr(0, end);
    if (word.substr(0, field.size()) == field) return std::string(word.substr(field.size()));
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end);
  }
  return {};
}

}  // namespace halvane::updater::minisign
