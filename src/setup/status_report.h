// The status report: which program this is, whether Windows lists it among the
// installed programs, for which browsers the helper is registered and with which
// manifest, whether the executable each manifest names exists, and which extensions
// each manifest lets in. Reads only; never fails: every problem it meets becomes a
// line of the report.
//
// Thread-safety: setup side only, one thread.
#pragma once

#include <string>

namespace tavik {

// The report, every line ending in a line feed.
std::string statusReport();

}  // namespace tavik
