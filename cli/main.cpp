#include <cstdio>

#include "core/Optimize.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) OptimizeFile(argv[i]);
  return 0;
}
