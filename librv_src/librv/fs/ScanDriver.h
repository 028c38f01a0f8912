// What the scan-mode drivers share: the result list they append to, the
// result trees they make and the way they report a failure of their own.
#ifndef RV_SCANDRIVER_H
#define RV_SCANDRIVER_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDirTree.h"

// A new, empty result tree whose own name and root name are both name.
boost::shared_ptr<RVDirTree> NewResultTree(const std::string &name);

// A driver's own failure exit: "<driver> Failed!请联系软件开发者" as an error,
// to the console and to the report.
void ReportScanFailure(const std::string &driver);

#endif
