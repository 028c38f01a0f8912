#include "librv_src/librv/core/RVRecycleNames.h"

#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "disklayer/image/le.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVNameCodec.h"

namespace {

// Index record layout.
const int64_t HEADER_BYTES = 24;         // version, file size, deletion time
const int64_t V1_MIN_BYTES = 534;        // 24 + 255 characters
const int64_t V1_MAX_BYTES = 2047;
const int V1_CHARS = 255;
const int64_t V2_COUNT_AT = 24;          // u32 character count
const int64_t V2_NAME_AT = 28;
const uint32_t V2_MAX_CHARS = 32768;     // longest Windows path, terminator included
const int NAME_CAPACITY = 4 * V2_MAX_CHARS;

enum RecycleRole { NOT_RECYCLED, RECYCLED_ITEM, INDEX_RECORD };

// Whether name is an 8.3 name as the FAT reader gives a deleted short entry
// standing alone: its first byte gone, lower case, first character c.
bool is_lost_short_name(const std::string &name, char c)
{
    const std::string::size_type dot = name.find('.');
    const std::string::size_type base = dot == std::string::npos ? name.size() : dot;
    const std::string::size_type extension = dot == std::string::npos ? 0 : name.size() - dot - 1;
    if (base != 7 || name[0] != c || (dot != std::string::npos && (extension == 0 || extension > 3)))
        return false;
    for (std::string::size_type i = 0; i < name.size(); i++)
        if ((name[i] >= 'A' && name[i] <= 'Z') || name[i] == ' ' || (name[i] == '.' && i != dot))
            return false;
    return true;
}

// What a node below a recycle folder is, and the key that pairs an item with
// its index record: "$R" or "$I" and the rest of the name. Emptying the bin
// overwrites the "$" of a short entry standing alone (Windows keeps such
// names when they fit 8.3), so a deleted "rab12cd.jpg" is taken for
// "$RAB12CD.jpg". The two kinds of key begin differently and never meet.
RecycleRole recycle_role(const RVFileDescriptor &node, std::string &key)
{
    const std::string &name = node.Name;
    if (name.size() >= 2 && name[0] == '$' && (name[1] == 'R' || name[1] == 'I')) {
        key = "=" + name.substr(2);
        return name[1] == 'R' ? RECYCLED_ITEM : INDEX_RECORD;
    }
    if (!node.IsDeleted)
        return NOT_RECYCLED;
    for (const char c : {'r', 'i'})
        if (is_lost_short_name(name, c)) {
            key = "." + name.substr(1);
            return c == 'r' ? RECYCLED_ITEM : INDEX_RECORD;
        }
    return NOT_RECYCLED;
}

bool is_recycle_folder_name(const std::string &name)
{
    std::string upper = name;
    for (char &c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper == "$RECYCLE.BIN" || upper == "RECYCLER";
}

bool convert(const uint16_t *chars, int count, int capacity, std::string &out)
{
    std::vector<char> text(static_cast<size_t>(capacity));
    char *at = text.data();
    const int length = ConvertNTFSName(chars, count, &at, capacity);
    if (length < 0 || length >= capacity - 1)
        return false;
    out.assign(text.data(), static_cast<size_t>(length));
    return true;
}

} // namespace

bool ReadRecycledPath(RVFileDescriptor &index, std::string &path)
{
    if (index.IsDirectory || index.Size < V2_NAME_AT)
        return false;
    unsigned char header[V2_NAME_AT];
    if (index.ReadData(reinterpret_cast<char *>(header), 0, V2_NAME_AT) != V2_NAME_AT)
        return false;
    if (le64(header) == 2) {
        const uint32_t count = le32(header + V2_COUNT_AT);
        if (count == 0 || count > V2_MAX_CHARS || V2_NAME_AT + 2 * static_cast<int64_t>(count) > index.Size)
            return false;
        std::vector<uint16_t> chars(count);
        const int64_t bytes = 2 * static_cast<int64_t>(count);
        if (index.ReadData(reinterpret_cast<char *>(chars.data()), V2_NAME_AT, bytes) != bytes)
            return false;
        for (uint16_t &c : chars)
            c = le16(&c);
        return convert(chars.data(), static_cast<int>(count), NAME_CAPACITY, path);
    }
    if (index.Size < V1_MIN_BYTES || index.Size > V1_MAX_BYTES)
        return false;
    unsigned char raw[V1_MIN_BYTES];
    if (index.ReadData(reinterpret_cast<char *>(raw), 0, V1_MIN_BYTES) != V1_MIN_BYTES)
        return false;
    uint16_t chars[V1_CHARS];
    for (int i = 0; i < V1_CHARS; i++)
        chars[i] = le16(raw + HEADER_BYTES + 2 * i);
    return convert(chars, V1_CHARS, 1024, path);
}

// Pairs "$R" items with the "$I" records of the same folder (recycle_role,
// which also knows short entries that lost the "$") inside a recycle
// folder ("$RECYCLE.BIN" or "RECYCLER" at the top level, renamed "回收站"):
// the item takes the name it had and moves up into that folder, the record
// leaves the tree. Nothing outside recycle folders changes; records without
// a partner, and items whose name the folder already holds, stay as they
// are.
void RVDirTree::RestoreRecycleBinNames()
{
    std::set<int64_t> recycleFolders;
    for (const auto &entry : mFilMap)
        if (entry.second && entry.second->ParentID == 0 && is_recycle_folder_name(entry.second->Name))
            recycleFolders.insert(entry.second->ID);
    if (recycleFolders.empty())
        return;

    // The recycle folder at or above a folder, or -1. The parent links are
    // not checked yet: chains may be long or loop. Every folder a walk
    // passes is remembered with the answer (-1 while the walk is on it, so a
    // loop ends where it closes), so each chain is walked once.
    std::unordered_map<int64_t, int64_t> topOf;
    std::vector<int64_t> passed;
    auto recycleFolderOf = [&](const RVFileDescriptor &node) -> int64_t {
        int64_t id = node.ParentID;
        int64_t top = -1;
        passed.clear();
        for (;;) {
            if (recycleFolders.count(id) != 0) {
                top = id;
                break;
            }
            auto known = topOf.find(id);
            if (known != topOf.end()) {
                top = known->second;
                break;
            }
            auto parent = mFilMap.find(id);
            if (id <= 0 || parent == mFilMap.end() || !parent->second || parent->second->ParentID == id)
                break;
            topOf[id] = -1;
            passed.push_back(id);
            id = parent->second->ParentID;
        }
        for (const int64_t folder : passed)
            topOf[folder] = top;
        return top;
    };

    typedef std::pair<int64_t, std::string> FolderAndName;
    std::map<FolderAndName, boost::shared_ptr<RVFileDescriptor>> recycled;
    std::map<FolderAndName, boost::shared_ptr<RVFileDescriptor>> indexes;
    std::map<int64_t, std::set<std::string>> namesIn;
    for (const auto &entry : mFilMap) {
        const boost::shared_ptr<RVFileDescriptor> &node = entry.second;
        if (!node)
            continue;
        const int64_t top = recycleFolderOf(*node);
        if (recycleFolders.count(node->ParentID) != 0)
            namesIn[node->ParentID].insert(node->Name);
        if (top < 0)
            continue;
        std::string key;
        const RecycleRole role = recycle_role(*node, key);
        if (role == RECYCLED_ITEM)
            recycled[FolderAndName(node->ParentID, key)] = node;
        else if (role == INDEX_RECORD)
            indexes[FolderAndName(node->ParentID, key)] = node;
    }

    for (const int64_t id : recycleFolders)
        mFilMap[id]->Name = "回收站";

    for (const auto &entry : recycled) {
        auto index = indexes.find(entry.first);
        if (index == indexes.end())
            continue;
        std::string original;
        if (!ReadRecycledPath(*index->second, original))
            continue;
        const std::string::size_type slash = original.rfind('\\');
        const std::string name = slash == std::string::npos ? original : original.substr(slash + 1);
        const int64_t top = recycleFolderOf(*entry.second);
        // An empty name, or one the folder holds already, would make two
        // items one file on copying.
        if (name.empty() || top < 0 || !namesIn[top].insert(name).second)
            continue;
        entry.second->Name = name;
        entry.second->ParentID = top;
        auto filed = mFilMap.find(index->second->ID);
        if (filed != mFilMap.end() && filed->second == index->second)
            mFilMap.erase(filed);
    }
}
