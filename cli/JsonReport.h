// The report as JSON, for scripts: one object per line.
#pragma once

#include <string>

#include "cli/Report.h"
#include "cli/RunFiles.h"

// {"type":"file","path":...,"outcome":"rewritten"|"untouched"|"failed",
//  "reason":...,"check":...,"old_depth":...,"new_depth":...,"colours":...,"old_size":...,
//  "new_size":...,"output":...}, without a newline. A path that is not valid
// UTF-8 is given as an array of its byte values; "check" is the check that
// refused a file the reader could open; values that do not apply are null.
std::string DescribeFileJson(const std::string& path, const FileReport& report);

// {"type":"summary","files":...,"rewritten":...,"untouched":...,"failed":...,
//  "skipped":...,"bytes_saved":...,"dry_run":...}
std::string DescribeTallyJson(const RunTally& tally, bool dryRun);
