// Writes a replay test's seeds as files for the matching libFuzzer target (scripts/fuzz.sh sets
// VQ_WRITE_FUZZ_SEEDS to the seed directory and runs the replay test once).
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace velquarix::test_support {

// Each seed i becomes <dir>/<prefix><i><suffix>, its bytes written unchanged. A seed is any
// contiguous range of chars or bytes (std::string, std::string_view, std::vector<std::uint8_t>).
template <class Corpus>
void write_fuzz_seeds(const char* dir, const Corpus& corpus, std::string_view prefix,
                      std::string_view suffix) {
  std::filesystem::create_directories(dir);
  std::size_t i = 0;
  for (const auto& seed : corpus) {
    const std::string name = std::string(prefix) + std::to_string(i++) + std::string(suffix);
    const std::string_view bytes(reinterpret_cast<const char*>(std::data(seed)), std::size(seed));
    std::ofstream(std::filesystem::path(dir) / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace velquarix::test_support
