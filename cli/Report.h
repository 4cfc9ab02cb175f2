// What quelvan-cli prints about each file and about the whole run. The line
// for one file is built in optimize/OutcomeText, which the window shares.
#pragma once

#include <string>

#include "optimize/OutcomeText.h"

// "3 files: 1 rewritten, 1 untouched, 1 failed; 1984 bytes saved", and
// "; 2 skipped" after it when files were passed over.
std::string DescribeTally(const RunTally& tally, bool dryRun);

// 0 when every file was rewritten or left untouched, 1 when any failed.
int ExitStatus(const RunTally& tally);
