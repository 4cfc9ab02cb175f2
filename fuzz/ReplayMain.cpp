// Runs a fuzz target without libFuzzer: its seeds, then every file in the
// folders given. With --write-seeds DIR it writes the seeds there instead,
// as the starting corpus for a fuzzing run.
//
// Saved inputs are small, so a large allocation while replaying them is a
// fault (a size the input's bytes do not back), as it is when fuzzing with
// -malloc_limit_mb: the replay's memory is capped so that such an input
// fails here instead of passing slowly.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/FuzzTarget.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUELVAN_REPLAY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUELVAN_REPLAY_ASAN 1
#endif
#endif

#ifdef QUELVAN_REPLAY_ASAN
// The shadow memory of AddressSanitizer rules out an address-space limit, so
// there each allocation is capped instead, and one beyond it is an error.
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=256:allocator_may_return_null=0";
}
#endif

namespace {

void CapMemory() {
#ifndef QUELVAN_REPLAY_ASAN
  constexpr rlim_t kAddressSpace = rlim_t{1} << 30;
  const rlimit limit{kAddressSpace, kAddressSpace};
  setrlimit(RLIMIT_AS, &limit);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  CapMemory();
  const auto seeds = FuzzSeeds();
  if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) {
    fs::create_directories(argv[2]);
    int n = 0;
    for (const auto& seed : seeds) {
      std::ofstream out(fs::path(argv[2]) / ("seed-" + std::to_string(n++)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
      if (!out) return 1;
    }
    return 0;
  }

  std::size_t replayed = 0;
  for (const auto& seed : seeds) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    ++replayed;
  }
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (!fs::is_directory(argv[i], ec)) continue;
    for (const auto& entry : fs::directory_iterator(argv[i])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(data.data(), data.size());
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return replayed > 0 ? 0 : 1;
}
