// The replacement of a file now lives in writers/replace/; this name is
// kept for the code that includes it from here.
#pragma once

#include "writers/replace/SafeReplace.h"
