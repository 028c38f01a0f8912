#include "librv_src/librv/fs/ScanDriver.h"

#include "librv_src/librv/services/RVError.h"

boost::shared_ptr<RVDirTree> NewResultTree(const std::string &name)
{
    boost::shared_ptr<RVDirTree> tree(new RVDirTree());
    tree->mName = name;
    tree->mRoot->Name = name;
    return tree;
}

void ReportScanFailure(const std::string &driver)
{
    RVError::Error(driver + " Failed!请联系软件开发者", true, true, RV_REPORT_ERROR);
}
