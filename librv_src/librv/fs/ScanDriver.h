// What the scan-mode drivers share: the result list they append to, the
// result trees they make, what they return and the way they report a failure
// of their own.
#ifndef RV_SCANDRIVER_H
#define RV_SCANDRIVER_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDirTree.h"

// Result of a driver. SCAN_DONE: the scan ran (an empty list then means that
// nothing was found, or that a stop request ended it). Any negative value:
// the scan failed and the failure was reported; the list may hold what was
// found before the failure.
enum ScanDriverResult : int { SCAN_DONE = 0, SCAN_FAILED = -1 };

inline bool ScanFailed(int result)
{
    return result < 0;
}

// A new, empty result tree whose own name and root name are both name.
boost::shared_ptr<RVDirTree> NewResultTree(const std::string &name);

// The text a failed driver reports: "<driver> Failed!请联系软件开发者".
std::string ScanFailureText(const std::string &driver);

// A driver's failure exit: ScanFailureText as an error, to the console and to
// the report. Returns SCAN_FAILED for the driver to hand back.
int ReportScanFailure(const std::string &driver);

#endif
