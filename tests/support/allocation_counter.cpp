/*
 * Routes the replaced global new operators through two helpers, one for plain and one for aligned
 * requests, which record the size before they take memory. The tallies are thread-local, so tests
 * read and reset figures of their own thread without locks. The delete operators only free and
 * leave the tallies as they are.
 */
#include "allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {

// Grows for the life of the thread and has no reset, so AllocationScope can subtract two readings
// and scopes can nest.
thread_local std::size_t allocations = 0;
thread_local std::size_t largest = 0;

void record(std::size_t size) {
    ++allocations;
    if (size > largest) largest = size;
}

void *allocate(std::size_t size) {
    // Recording comes first, so a request that then fails still counts, and one of zero bytes is
    // recorded as 0.
    record(size);
    // malloc(0) may return null, which the check below would take for exhausted memory.
    if (size == 0) size = 1;
    void *pointer = std::malloc(size);
    if (!pointer) throw std::bad_alloc();
    return pointer;
}

void *allocateAligned(std::size_t size, std::align_val_t alignment) {
    record(size);
    const std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a multiple of the alignment.
    const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
    void *pointer = std::aligned_alloc(align, rounded);
    if (!pointer) throw std::bad_alloc();
    return pointer;
}

} // namespace

namespace test {

std::size_t allocationCount() { return allocations; }

std::size_t largestAllocation() { return largest; }

void resetLargestAllocation() { largest = 0; }

} // namespace test

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    // An exception leaving a noexcept function would end the program, so failure becomes the null
    // that nothrow callers expect.
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void *operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t &) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

// Memory from malloc and from aligned_alloc both goes back through free, so the size and alignment
// arguments can be ignored.
void operator delete(void *pointer) noexcept { std::free(pointer); }
void operator delete[](void *pointer) noexcept { std::free(pointer); }
void operator delete(void *pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete[](void *pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete(void *pointer, const std::nothrow_t &) noexcept { std::free(pointer); }
void operator delete[](void *pointer, const std::nothrow_t &) noexcept { std::free(pointer); }
void operator delete(void *pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void *pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete(void *pointer, std::size_t, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void *pointer, std::size_t, std::align_val_t) noexcept {
    std::free(pointer);
}
void operator delete(void *pointer, std::align_val_t, const std::nothrow_t &) noexcept {
    std::free(pointer);
}
void operator delete[](void *pointer, std::align_val_t, const std::nothrow_t &) noexcept {
    std::free(pointer);
}
