// Structures of the shared area found by offsets that the area itself holds: another process
// writes them, so each is checked before use.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ccr::ext {

// Whether `bytes` bytes at offset `off` lie whole inside a view of `size` bytes, at a multiple of
// `align` and not at offset 0 (which means "none" wherever the area names a structure).
inline bool fits_in_view(uint64_t off, uint64_t bytes, uint64_t align, uint64_t size) {
    return off != 0 && off % align == 0 && bytes <= size && off <= size - bytes;
}

// The T at offset off of the view at base (size bytes), or null when it does not fit whole or is
// not aligned for T.
template <typename T, typename B>
T* view_at(B* base, uint64_t size, uint64_t off) {
    if (!fits_in_view(off, sizeof(T), alignof(T), size)) return nullptr;
    return reinterpret_cast<T*>(base + off);
}

}  // namespace ccr::ext
