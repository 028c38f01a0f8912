// Process-wide set of RVFileType objects, one per extension, whose checkers
// are filed in the RVFileTypeCheck index.
#ifndef RV_RVFILECHECK_H
#define RV_RVFILECHECK_H

#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/carving/RVFileType.h"

class RVFileCheck {
public:
    // A new initialised type for the extension and its checkers in the index;
    // false when the extension is listed already or its type cannot be
    // initialised.
    static bool AddType(const std::string &extension);
    static bool HasType(const std::string &extension);
    // Every listed type of the extension and its checkers; false when none
    // was listed.
    static bool RemoveType(const std::string &extension);

    // Types in the order of adding.
    static std::list<boost::shared_ptr<RVFileType>> &Types();
};

// AddType for every enabled row of the format table, in table order.
void AddEnabledTypes();
// Empties the type list and the index.
void ClearTypeRegistry();

#endif
