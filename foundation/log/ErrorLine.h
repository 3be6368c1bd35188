#pragma once
// The player's error line for a failing COM or graph call:
//   "Error AT <function>: <expression> (hr=0x<code>) ... (<source file> line <n>).\n"
// written at level 0 in the caller's category. `function` is the qualified operation name,
// `expression` the failing call as written, `source` the source file's name without extension.
#include "foundation/log/LogClient.h"

#define LOG_ERROR_AT(category, function, expression, hr, source)                                                 \
    g_log.PrintA(0, (category), "Error AT %s: %s (hr=0x%x) ... (%s line %d).\n", (function), (expression),     \
                 static_cast<unsigned>(hr), (source), __LINE__)
