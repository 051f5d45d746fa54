// One fuzz target per reader of outside input. Each harness file says
//
//   VESK_FUZZ_TARGET(name) { ...feed data/size to the reader...; return 0; }
//
// Built with clang and libFuzzer (VESK_LIBFUZZER defined, by the VESK_FUZZ build), the body is
// the fuzzer's entry. Built by the ordinary compiler into the regression test, the body is
// enrolled under its name, and the test feeds it every saved input of fuzz/regressions/<name>/
// and fuzz/corpus/<name>/: a crash found once stays checked without clang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fuzz {

using Entry = int (*)(const uint8_t* data, std::size_t size);

// Enrols a harness for the regression test; returns true. Defined by the test.
bool enrol(const char* name, Entry entry);

// The input as text.
inline std::string_view text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each byte sep, at most most pieces (the last keeps the rest).
inline std::vector<std::string> pieces(std::string_view s, char sep, std::size_t most) {
  std::vector<std::string> out;
  while (out.size() + 1 < most) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.emplace_back(s);
  return out;
}

}  // namespace vesk::fuzz

#ifdef VESK_LIBFUZZER
#define VESK_FUZZ_TARGET(name)                                                   \
  static int vesk_fuzz_##name(const uint8_t* data, std::size_t size);            \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) { \
    return vesk_fuzz_##name(data, size);                                         \
  }                                                                              \
  static int vesk_fuzz_##name(const uint8_t* data, std::size_t size)
#else
#define VESK_FUZZ_TARGET(name)                                                                                  \
  static int vesk_fuzz_##name(const uint8_t* data, std::size_t size);                                           \
  [[maybe_unused]] static const bool vesk_fuzz_enrolled_##name = ::vesk::fuzz::enrol(#name, &vesk_fuzz_##name); \
  static int vesk_fuzz_##name(const uint8_t* data, std::size_t size)
#endif
