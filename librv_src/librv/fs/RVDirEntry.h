// One 32-byte FAT directory entry as the recovery reads it: the plausibility
// tests of short (8.3) and long-name entries, their parsed fields, and the
// grouping of a name's long-name entries with its short entry. Reads bytes
// only, never the disk. The byte layout is documented in
// disklayer/partition/fat_dirent.h.
#ifndef RV_RVDIRENTRY_H
#define RV_RVDIRENTRY_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

class RVDirEntry;

typedef boost::shared_ptr<RVDirEntry> RVDirEntryPtr;
// The long-name entries of one name in disk order (highest sequence number
// first), then its short entry.
typedef std::vector<RVDirEntryPtr> RVDirEntryGroup;
typedef boost::shared_ptr<RVDirEntryGroup> RVDirEntryGroupPtr;
// The groups of a directory buffer in disk order.
typedef std::vector<RVDirEntryGroupPtr> RVDirEntriesTable;
typedef boost::shared_ptr<RVDirEntriesTable> RVDirEntriesTablePtr;

// A FAT date and time that a directory entry can hold: month 1 to 12, day
// not 0, hour to 23, minute to 59, two-second count to 29. The year is free.
bool IsValidFATDateTime(unsigned int date, unsigned int time);

// Seconds since 1970 of FAT fields broken down as local time (tm_isdst 0),
// as mktime gives them, out-of-range fields carried over the same way. The
// zone's offset is looked up once per day met, not per call.
int64_t FATLocalSeconds(const struct tm &broken);
// FATLocalSeconds of a directory entry's date and time words, broken down as
// the entry classes break them down.
int64_t FATEntrySeconds(unsigned int date, unsigned int time);

// Bytes as "0x1f 0x0 ..." (lower-case hex, no leading zeros), a line break
// after every 16th.
std::string HexBytesText(const uint8_t *bytes, size_t count);

class RVDirEntry {
public:
    enum Kind { KIND_SHORT = 0, KIND_LONG = 1 };

    virtual ~RVDirEntry() = default;
    RVDirEntry(const RVDirEntry &) = delete;
    RVDirEntry &operator=(const RVDirEntry &) = delete;

    // The entry of the 32 bytes at raw, or null when they are no plausible
    // entry (logged at level 4 with the bytes). raw must outlive GetRaw.
    static RVDirEntryPtr Create(const uint8_t *raw);
    // count entries from raw as one name: every live entry but the last must
    // carry the sequence number of its place (count - 1 - i). Null, with
    // level-3 messages, when an entry is refused or out of place.
    static RVDirEntryGroupPtr InitEntriesGroup(const uint8_t *raw, int count);

    // Parses the bytes; throws std::exception on bytes it cannot take.
    virtual void Init() = 0;
    // The getters a kind does not have report an error and give the empty
    // value (empty text, 0, false, null).
    virtual const std::string &GetExtension() const;
    virtual uint32_t GetFirstCluster() const;
    virtual uint32_t GetFileSize() const;
    virtual bool IsDirectory() const;
    virtual struct tm *GetModifyTime();
    virtual struct tm *GetCreateTime();
    virtual struct tm *GetAccessDate();
    virtual bool IsLastLFN() const;
    virtual int GetSequenceNumber() const;

    const uint8_t *GetRaw() const { return mpRaw; }
    // Short entry: the base name; long-name entry: its part of the name, in
    // the local code page.
    const std::string &GetName() const { return mName; }
    bool IsDeleted() const { return mDeleted; }
    int GetKind() const { return mKind; }

protected:
    explicit RVDirEntry(const uint8_t *raw) : mpRaw(raw), mDeleted(false), mKind(KIND_LONG) {}
    // The error of a getter the kind does not have.
    void ReportUnsupported() const;

    const uint8_t *mpRaw; // not owned
    std::string mName;
    bool mDeleted;
    int mKind;
};

class RVDirEntryShort : public RVDirEntry {
public:
    explicit RVDirEntryShort(const uint8_t *raw);
    // Attribute 0x01 to 0x08 or 0x10 to 0x2F, a known case byte, dates and
    // times a FAT can hold (creation fields all 0: not recorded), a volume
    // label without clusters, and no size on a folder or label unless the
    // entry is deleted.
    static bool IsValidEntry(const uint8_t *raw);
    // GetName and GetExtension of the entry at raw, without the object:
    // copied to out (room for 8 and 3 bytes), their size returned.
    static size_t CopyBaseName(const uint8_t *raw, char *out);
    static size_t CopyExtension(const uint8_t *raw, char *out);
    // GetFirstCluster and IsDirectory of the entry at raw.
    static uint32_t FirstClusterOf(const uint8_t *raw);
    static bool IsDirectoryEntry(const uint8_t *raw);

    void Init() override;
    const std::string &GetExtension() const override { return mExtension; }
    uint32_t GetFirstCluster() const override { return mFirstCluster; }
    uint32_t GetFileSize() const override { return mFileSize; }
    bool IsDirectory() const override { return mIsDirectory; }
    struct tm *GetModifyTime() override { return &mModifyTime; }
    struct tm *GetCreateTime() override { return &mCreateTime; }
    struct tm *GetAccessDate() override { return &mAccessDate; }

private:
    std::string mExtension;
    uint32_t mFirstCluster;
    uint32_t mFileSize;
    bool mIsDirectory;
    struct tm mModifyTime;
    struct tm mCreateTime;
    struct tm mAccessDate;
};

class RVDirEntryLong : public RVDirEntry {
public:
    explicit RVDirEntryLong(const uint8_t *raw);
    // Attribute 0x0F, type 0, cluster 0, and a sequence byte that is 0xE5 or
    // has bit 0x20 clear.
    static bool IsValidEntry(const uint8_t *raw);

    void Init() override;
    bool IsLastLFN() const override { return mIsLast; }
    int GetSequenceNumber() const override { return mSequenceNumber; }
    // This entry's characters as stored, up to the first 0 character. A name
    // is converted from the joined characters of its entries, so that a
    // character split over two entries is kept.
    const std::u16string &GetCharacters() const { return mCharacters; }
    // Appends the characters of the entry at raw, as GetCharacters has them.
    static void AppendCharacters(const uint8_t *raw, std::u16string &characters);

private:
    bool mIsLast;
    int mSequenceNumber;
    std::u16string mCharacters;
};

// The groups of a buffer of directory entries that ReadEntriesTable makes,
// found from the bytes alone, in disk order and with the same messages.
class RVDirEntryGroups {
public:
    // size bytes at buffer, a multiple of 32; they must outlive the object.
    RVDirEntryGroups(const uint8_t *buffer, uint64_t size);
    // The next group: count entries from raw, its long-name entries (all
    // plausible and in sequence, or none) and then its short entry. false
    // after the last group, at the first all-zero entry or the buffer's end.
    bool Next(const uint8_t *&raw, int &count);

private:
    // Whether the long-name entries from start carry the sequence numbers of
    // their places before the short entry at end (deleted ones excepted).
    bool InSequence(size_t start, size_t end) const;

    const uint8_t *mBuffer;
    size_t mCount;
    size_t mNext = 0;
    size_t mStart = 0; // first entry of the group being collected
    bool mNewGroup = true;
};

// UTF-16 characters as text in the local code page (UTF-8), every character
// kept: an unpaired surrogate keeps its own three-byte form.
std::string LongNameToLocal(const std::u16string &characters);

#endif
