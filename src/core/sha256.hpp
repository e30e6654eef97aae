#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace qv::core {

// Lowercase hexadecimal SHA-256 of the bytes (64 characters).
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes that arrive in chunks.
class Sha256 {
 public:
  Sha256();
  // A copy goes on from the same state, independently of the original.
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;
  ~Sha256() = default;
  void update(std::string_view bytes);
  // The digest of everything so far as sha256_hex writes it; more may follow.
  std::string hex() const;
  // The same 64 characters written into `out`.
  void hex_into(std::array<char, 64>& out) const;

 private:
  struct ContextFree {
    void operator()(void* context) const;
  };
  // OpenSSL's digest context, which uses the processor's SHA instructions where
  // they exist; request and trace bodies are hashed several times each.
  std::unique_ptr<void, ContextFree> context_;
};

}  // namespace qv::core
