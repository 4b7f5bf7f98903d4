// A vector whose resize leaves new elements of a trivial type unwritten:
// for the large work arrays that every use writes before it reads, so that
// growing one neither spends a pass writing zeros nor touches its pages
// before the threads that fill it do.
#ifndef QZ_COMMON_UNINIT_VECTOR_H
#define QZ_COMMON_UNINIT_VECTOR_H

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

template <class T>
struct default_init_allocator : std::allocator<T> {
    static_assert(std::is_trivial<T>::value, "only trivial elements are left unwritten");
    template <class U>
    struct rebind {
        using other = default_init_allocator<U>;
    };
    default_init_allocator() = default;
    template <class U>
    default_init_allocator(const default_init_allocator<U>&) noexcept {}
    // An element made without a value is left as it is.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using uninit_vector = std::vector<T, default_init_allocator<T>>;

#endif
