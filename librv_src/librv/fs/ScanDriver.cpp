#include "librv_src/librv/fs/ScanDriver.h"

#include "librv_src/librv/services/RVError.h"

boost::shared_ptr<RVDirTree> NewResultTree(const std::string &name)
{
    boost::shared_ptr<RVDirTree> tree(new RVDirTree());
    tree->mName = name;
    tree->mRoot->Name = name;
    return tree;
}

std::string ScanFailureText(const std::string &driver)
{
    return driver + " Failed!请联系软件开发者";
}

int ReportScanFailure(const std::string &driver)
{
    RVError::Error(ScanFailureText(driver), true, true, RV_REPORT_ERROR);
    return SCAN_FAILED;
}
