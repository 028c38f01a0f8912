/*
 * Keeps the registry of file types by extension, together with the checkers they put into the
 * index of RVFileTypeCheck. AddType and RemoveType change the list and the index together, so that
 * the two stay in step; AddEnabledTypes fills them from the format table and ClearTypeRegistry
 * empties both.
 */
#include "librv_src/librv/carving/RVFileCheck.h"


#include "base/RVError.h"
#include "carver/file_formats.h"
#include "librv_src/librv/carving/RVFileTypeCheck.h"

namespace {

bool has_extension(const boost::shared_ptr<RVFileType> &type, const std::string &extension)
{
    return type && type->file_type_ != nullptr && type->file_type_->extension != nullptr &&
           extension == type->file_type_->extension;
}

} // namespace

std::list<boost::shared_ptr<RVFileType>> &RVFileCheck::Types()
{
    // Made on first use, so it is ready even for calls during static initialisation.
    static std::list<boost::shared_ptr<RVFileType>> types;
    return types;
}

bool RVFileCheck::HasType(const std::string &extension)
{
    for (const boost::shared_ptr<RVFileType> &type : Types())
        if (has_extension(type, extension))
            return true;
    return false;
}

bool RVFileCheck::AddType(const std::string &extension)
{
    if (HasType(extension)) {
        LogAtLevel2(">>> RVFileCheck::AddType: type already exists");
        LogAtLevel2(extension);
        return false;
    }
    boost::shared_ptr<RVFileType> type(new RVFileType(extension));
    // A type whose Init fails is dropped before it reaches the list or the index.
    if (!type->Init())
        return false;
    Types().push_back(type);
    for (const boost::shared_ptr<RVTypeChecker> &checker : type->checkers_)
        RVFileTypeCheck::AddChecker(checker);
    return true;
}

bool RVFileCheck::RemoveType(const std::string &extension)
{
    if (!HasType(extension)) {
        LogAtLevel2(">>> RVFileCheck::RemoveType: type does not exist");
        LogAtLevel2(extension);
        return false;
    }
    Types().remove_if([&](const boost::shared_ptr<RVFileType> &type) { return has_extension(type, extension); });
    RVFileTypeCheck::RemoveCheckers(extension);
    if (HasType(extension)) {
        LogAtLevel3(">>> RVFileCheck::RemoveType: fail to remove type");
        LogAtLevel3(extension);
        return false;
    }
    return true;
}

void AddEnabledTypes()
{
    // The row without a format ends the table. When two enabled rows share an extension, the
    // second is refused as a duplicate and the walk goes on.
    for (const file_type_enable_t *row = file_type_enable_table; row->format != nullptr; row++)
        if (row->enabled != 0 && row->format->extension != nullptr)
            RVFileCheck::AddType(row->format->extension);
}

void ClearTypeRegistry()
{
    RVFileCheck::Types().clear();
    RVFileTypeCheck::Index().clear();
}
