#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <new>

namespace qv::core {

namespace {

EVP_MD_CTX* as_context(void* context) { return static_cast<EVP_MD_CTX*>(context); }

// The algorithm, looked up once: named by EVP_sha256(), OpenSSL 3 looks it up
// again in its shared table on every digest, under a lock that every thread
// hashing at the same time (the trace writer's, the network threads) contends for.
const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const algorithm = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return algorithm;
}

void write_hex(const unsigned char* digest, std::size_t size, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
}

std::string to_hex(const unsigned char* digest, std::size_t size) {
  std::string hex(size * 2, '\0');
  write_hex(digest, size, hex.data());
  return hex;
}

}  // namespace

void Sha256::ContextFree::operator()(void* context) const { EVP_MD_CTX_free(as_context(context)); }

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, sha256_algorithm(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return to_hex(digest.data(), size);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(as_context(context_.get()), sha256_algorithm(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::Sha256(const Sha256& other) : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_MD_CTX_copy_ex(as_context(context_.get()), as_context(other.context_.get())) != 1) {
    throw std::bad_alloc();
  }
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) *this = Sha256(other);
  return *this;
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(as_context(context_.get()), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

std::string Sha256::hex() const {
  std::array<char, 64> digest;
  hex_into(digest);
  return std::string(digest.data(), digest.size());
}

void Sha256::hex_into(std::array<char, 64>& out) const {
  // The running context goes on taking bytes; the digest is read from a copy.
  std::unique_ptr<void, ContextFree> finished(EVP_MD_CTX_new());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (!finished || EVP_MD_CTX_copy_ex(as_context(finished.get()), as_context(context_.get())) != 1 ||
      EVP_DigestFinal_ex(as_context(finished.get()), digest.data(), &size) != 1 || size * 2 != out.size()) {
    throw std::bad_alloc();
  }
  write_hex(digest.data(), size, out.data());
}

}  // namespace qv::core
