/* QAL_FORMAT_ASSERT(cond, what): a compile-time check that reads the same in C11 and C++, for the
 * layout checks of the headers beside this one. */
#ifndef TESKFORMATS_FMTASSERT_H
#define TESKFORMATS_FMTASSERT_H

#ifdef __cplusplus
#define QAL_FORMAT_ASSERT(cond, what) static_assert(cond, what)
#else
#define QAL_FORMAT_ASSERT(cond, what) _Static_assert(cond, what)
#endif

/* Every stored and shared format is little-endian and is read and written with memcpy, so the
 * host must be little-endian too. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the stored and shared formats are little-endian"
#endif

#endif /* TESKFORMATS_FMTASSERT_H */
