// Memory for the many small items a scan makes (found files, their data
// blocks, parsed records), cut from blocks shared by the items of a thread.
#ifndef RV_RVITEMBLOCKS_H
#define RV_RVITEMBLOCKS_H

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

#include <boost/shared_ptr.hpp>

namespace RVItems {

// Which blocks an item is cut from: a block is kept while any item cut from
// it lives, so items dropped soon (the records a walk parses before it turns
// them into found files) are cut apart from those that last.
enum Arena { kLasting = 0, kPassing = 1 };

// Memory for the items a walk makes, cut from blocks: a block is given back
// once no more is cut from it and the last object cut from it is destroyed,
// on whatever thread. Cutting bumps a pointer where malloc would search its
// bins, and a walk makes items by the ten thousand.
class ItemBlocks {
public:
    static void *Allocate(size_t size, Arena arena = kLasting)
    {
        const size_t need = (size + kHeader + kAlign - 1) / kAlign * kAlign;
        if (need > kBlockBytes / 4) {
            char *own = static_cast<char *>(::operator new(need));
            *reinterpret_cast<Block **>(own) = nullptr;
            return own + kHeader;
        }
        Cutter &cutter = CutterOfThread(arena);
        if (cutter.block == nullptr || cutter.block->used + need > kBlockBytes)
            cutter.Renew();
        Block *block = cutter.block;
        char *piece = reinterpret_cast<char *>(block) + block->used;
        block->used += need;
        cutter.cuts++;
        *reinterpret_cast<Block **>(piece) = block;
        return piece + kHeader;
    }

    // Objects cut from the blocks are aligned to this.
    static const size_t kAlign = 8;

    static void Release(void *p)
    {
        char *piece = static_cast<char *>(p) - kHeader;
        Block *block = *reinterpret_cast<Block **>(piece);
        if (block == nullptr)
            ::operator delete(piece);
        else
            Unref(block, 1);
    }

private:
    static const size_t kHeader = 8; // the owning block
    static const size_t kBlockBytes = 32768;
    // What a block's count starts at: more than can ever be cut from it, so
    // that releases never bring it to 0 while it is cut from. The cutter
    // counts its cuts without atomics and settles when it lets go.
    static const size_t kReserved = kBlockBytes;

    struct Block {
        std::atomic<size_t> users{kReserved};
        size_t used = (sizeof(Block) + kAlign - 1) / kAlign * kAlign;
    };
    // The block a thread cuts from, and how many objects were cut from it.
    struct Cutter {
        Block *block = nullptr;
        size_t cuts = 0;
        void Renew()
        {
            LetGo();
            block = new (::operator new(kBlockBytes)) Block();
        }
        void LetGo()
        {
            if (block != nullptr)
                Unref(block, kReserved - cuts);
            block = nullptr;
            cuts = 0;
        }
        ~Cutter() { LetGo(); }
    };

    static Cutter &CutterOfThread(Arena arena)
    {
        static thread_local Cutter cutters[2];
        return cutters[arena == kPassing ? 1 : 0];
    }
    static void Unref(Block *block, size_t count)
    {
        if (block->users.fetch_sub(count, std::memory_order_acq_rel) == count) {
            block->~Block();
            ::operator delete(block);
        }
    }
};

template <typename T, Arena A = kLasting>
struct ItemAllocator {
    typedef T value_type;
    template <typename U>
    struct rebind {
        typedef ItemAllocator<U, A> other;
    };
    ItemAllocator() = default;
    template <typename U>
    explicit ItemAllocator(const ItemAllocator<U, A> &) {}
    T *allocate(size_t n)
    {
        static_assert(alignof(T) <= ItemBlocks::kAlign, "items need no more than the blocks' alignment");
        return static_cast<T *>(ItemBlocks::Allocate(n * sizeof(T), A));
    }
    void deallocate(T *p, size_t) { ItemBlocks::Release(p); }
    template <typename U>
    bool operator==(const ItemAllocator<U, A> &) const { return true; }
    template <typename U>
    bool operator!=(const ItemAllocator<U, A> &) const { return false; }
};

template <typename T>
struct ItemDeleter {
    void operator()(T *item) const
    {
        item->~T();
        ItemBlocks::Release(item);
    }
};

// A new T cut from the blocks of arena A, owned by the caller until it is
// adopted (adopt_item) or destroyed (ItemDeleter).
template <typename T, Arena A = kLasting, typename... Args>
T *new_item(Args &&...args)
{
    static_assert(alignof(T) <= ItemBlocks::kAlign, "items need no more than the blocks' alignment");
    void *memory = ItemBlocks::Allocate(sizeof(T), A);
    try {
        return new (memory) T(std::forward<Args>(args)...);
    } catch (...) {
        ItemBlocks::Release(memory);
        throw;
    }
}

// A count for item (made by new_item), cut from the blocks of arena A; the
// item is destroyed when the count cannot be made. An item that may be given
// up before anyone shares it is made without a count and adopted later.
template <typename T, Arena A = kLasting>
boost::shared_ptr<T> adopt_item(T *item)
{
    return boost::shared_ptr<T>(item, ItemDeleter<T>(), ItemAllocator<T, A>());
}

// A new T and its count, both cut from the blocks of arena A. allocate_shared
// would copy its pointer once more, with two atomic count changes per item.
template <typename T, Arena A = kLasting, typename... Args>
boost::shared_ptr<T> make_item(Args &&...args)
{
    return adopt_item<T, A>(new_item<T, A>(std::forward<Args>(args)...));
}

} // namespace RVItems

#endif
