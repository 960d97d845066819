#include "core/primitives/blake3_digest.hpp"

namespace velquarix {

namespace {

// The C library detects the CPU's features on its first compression and stores them in a plain
// global, so two threads hashing for the first time at once race on it. One hash of one byte, run
// once under a thread-safe static before any hasher exists, settles the global first.
bool settle_cpu_features() noexcept {
  blake3_hasher h;
  blake3_hasher_init(&h);
  const std::uint8_t byte = 0;
  blake3_hasher_update(&h, &byte, 1);
  std::uint8_t out[32];
  blake3_hasher_finalize(&h, out, sizeof out);
  return true;
}

}  // namespace

Blake3Hasher::Blake3Hasher() noexcept {
  static const bool settled = settle_cpu_features();
  (void)settled;
  blake3_hasher_init(&state_);
}

void Blake3Hasher::update(const void* data, std::size_t len) noexcept {
  blake3_hasher_update(&state_, data, len);
}

Digest32 Blake3Hasher::finalize() const noexcept {
  Digest32 out{};
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

Digest32 blake3_digest(std::string_view bytes) noexcept {
  Blake3Hasher h;
  h.update(bytes);
  return h.finalize();
}

std::string to_hex(const Digest32& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace velquarix
