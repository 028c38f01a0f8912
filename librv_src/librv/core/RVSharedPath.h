// Path texts that the nodes of one folder share: the tree writes a folder's
// path once and every child holds the same immutable text, where a string
// per node would copy it (and allocate) once per file.
#ifndef RV_RVSHAREDPATH_H
#define RV_RVSHAREDPATH_H

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

// A shared text; reads as a const std::string.
class RVSharedPath {
public:
    RVSharedPath() = default;
    explicit RVSharedPath(const std::string &text) { assign(text); }
    RVSharedPath &operator=(const std::string &text) { return assign(text); }
    // The text must not be null, since a std::string is built from it directly.
    RVSharedPath &operator=(const char *text) { return assign(std::string(text)); }

    // A text of its own, shared with nobody yet.
    RVSharedPath &assign(const std::string &text)
    {
        // An empty text is stored as a null pointer and costs no allocation. Otherwise the copy is
        // made once here, and later holders only add a reference.
        mText = text.empty() ? boost::shared_ptr<const std::string>() : boost::shared_ptr<const std::string>(
                                                                            new std::string(text));
        return *this;
    }
    // The text other holds, shared.
    RVSharedPath &assign(const RVSharedPath &other)
    {
        // Only the pointer is copied. Assigning a new text to either object later replaces its own
        // pointer and leaves the other's text as it was.
        mText = other.mText;
        return *this;
    }

    // Both branches are lvalues of the same type, so no temporary is made. The reference stays
    // valid until this object is reassigned or destroyed, or longer while another holder keeps the
    // text.
    const std::string &str() const { return mText ? *mText : Empty(); }
    operator const std::string &() const { return str(); }

    const char *c_str() const { return str().c_str(); }
    const char *data() const { return str().data(); }
    size_t size() const { return str().size(); }
    size_t length() const { return str().size(); }
    bool empty() const { return str().empty(); }
    char operator[](size_t i) const { return str()[i]; }
    std::string::const_iterator begin() const { return str().begin(); }
    std::string::const_iterator end() const { return str().end(); }
    template <typename... Args> int compare(Args &&...args) const { return str().compare(std::forward<Args>(args)...); }
    template <typename... Args> size_t find(Args &&...args) const { return str().find(std::forward<Args>(args)...); }
    template <typename... Args> size_t rfind(Args &&...args) const { return str().rfind(std::forward<Args>(args)...); }
    // Unlike the accessors above, this returns a separate copy; a pos beyond the size throws
    // std::out_of_range.
    std::string substr(size_t pos = 0, size_t n = std::string::npos) const { return str().substr(pos, n); }

private:
    static const std::string &Empty()
    {
        // Built on first use, so paths read during static initialisation elsewhere also get a live
        // object.
        static const std::string empty;
        return empty;
    }

    boost::shared_ptr<const std::string> mText; // null for ""
};

// The standard string operators are templates and do not apply the conversion to std::string, so
// the pairings are spelled out. Texts are compared, not pointers: two separately assigned copies
// of one path are equal.
inline bool operator==(const RVSharedPath &a, const RVSharedPath &b) { return a.str() == b.str(); }
inline bool operator==(const RVSharedPath &a, const std::string &b) { return a.str() == b; }
inline bool operator==(const std::string &a, const RVSharedPath &b) { return a == b.str(); }
inline bool operator==(const RVSharedPath &a, const char *b) { return a.str() == b; }
inline bool operator==(const char *a, const RVSharedPath &b) { return a == b.str(); }
inline bool operator!=(const RVSharedPath &a, const RVSharedPath &b) { return !(a == b); }
inline bool operator!=(const RVSharedPath &a, const std::string &b) { return !(a == b); }
inline bool operator!=(const std::string &a, const RVSharedPath &b) { return !(a == b); }
inline bool operator!=(const RVSharedPath &a, const char *b) { return !(a == b); }
inline bool operator!=(const char *a, const RVSharedPath &b) { return !(a == b); }

inline std::string operator+(const RVSharedPath &a, const std::string &b) { return a.str() + b; }
inline std::string operator+(const RVSharedPath &a, const char *b) { return a.str() + b; }
inline std::string operator+(const std::string &a, const RVSharedPath &b) { return a + b.str(); }
// Appends into the temporary's own buffer, so a chain such as text + name + path need not copy the
// part already built.
inline std::string operator+(std::string &&a, const RVSharedPath &b) { return std::move(a.append(b.str())); }
inline std::string operator+(const char *a, const RVSharedPath &b) { return a + b.str(); }

inline std::ostream &operator<<(std::ostream &out, const RVSharedPath &path) { return out << path.str(); }

// A node's ID path: the shared text of its folder's followed by the node's
// own ID, put together when read.
class RVIDPath {
public:
    RVIDPath() = default;
    RVIDPath &operator=(const std::string &text)
    {
        // The whole text goes into the prefix; an ID set earlier stays in mID but is ignored while
        // mHasID is false.
        mPrefix.assign(text);
        mHasID = false;
        return *this;
    }
    // No separator is inserted, so prefix must already end with one where it is wanted: prefix
    // "5/12/" and id 34 read as "5/12/34".
    RVIDPath &assign(const RVSharedPath &prefix, int64_t id)
    {
        mPrefix.assign(prefix);
        mID = id;
        mHasID = true;
        return *this;
    }

    std::string str() const
    {
        if (!mHasID)
            return mPrefix.str();
        // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run
        // out of room. It writes no terminating zero, hence the length taken from the end pointer.
        char text[24];
        const size_t length = static_cast<size_t>(std::to_chars(text, text + sizeof(text), mID).ptr - text);
        std::string path;
        path.reserve(mPrefix.size() + length);
        path.append(mPrefix.str()).append(text, length);
        return path;
    }
    operator std::string() const { return str(); }
    size_t size() const { return str().size(); }
    // An ID gives at least one digit, so this is answered without building the text, which size()
    // and compare() have to do.
    bool empty() const { return !mHasID && mPrefix.empty(); }
    template <typename... Args> int compare(Args &&...args) const { return str().compare(std::forward<Args>(args)...); }

private:
    RVSharedPath mPrefix;
    int64_t mID = 0;
    // A separate flag, because 0 and negative numbers are usable as IDs.
    bool mHasID = false;
};

// Equality goes by the finished text: prefix "1/" with ID 2 equals an object assigned "1/2" as a
// whole.
inline bool operator==(const RVIDPath &a, const RVIDPath &b) { return a.str() == b.str(); }
inline bool operator==(const RVIDPath &a, const std::string &b) { return a.str() == b; }
inline bool operator==(const std::string &a, const RVIDPath &b) { return a == b.str(); }
inline bool operator==(const RVIDPath &a, const char *b) { return a.str() == b; }
inline bool operator==(const char *a, const RVIDPath &b) { return a == b.str(); }
inline bool operator!=(const RVIDPath &a, const RVIDPath &b) { return !(a == b); }
inline bool operator!=(const RVIDPath &a, const std::string &b) { return !(a == b); }
inline bool operator!=(const std::string &a, const RVIDPath &b) { return !(a == b); }
inline bool operator!=(const RVIDPath &a, const char *b) { return !(a == b); }
inline bool operator!=(const char *a, const RVIDPath &b) { return !(a == b); }

inline std::string operator+(const RVIDPath &a, const std::string &b) { return a.str() + b; }
inline std::string operator+(const RVIDPath &a, const char *b) { return a.str() + b; }
inline std::string operator+(const std::string &a, const RVIDPath &b) { return a + b.str(); }
inline std::string operator+(const char *a, const RVIDPath &b) { return a + b.str(); }

inline std::ostream &operator<<(std::ostream &out, const RVIDPath &path) { return out << path.str(); }

#endif
