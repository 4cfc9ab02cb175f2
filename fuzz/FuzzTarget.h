// What every fuzz target provides: the libFuzzer entry and a small set of
// valid inputs built in code, to seed the corpus and to replay as a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
std::vector<std::vector<std::uint8_t>> FuzzSeeds();
