// RTKLIB's postpos loses one allocation per run: readpreceph allocates the SBAS ephemeris array of its
// navigation record, and readobsnav then sets the record's pointer to NULL before reading the RINEX
// files, so freepreceph never frees it (about 10 KB, given back with the process: the engine makes one
// run per process). Under LeakSanitizer every program that links RTKLIB ignores leaks allocated there,
// and only there; the source is Debian's and stays as it is. The checker matches the function by name,
// so it needs its symbolizer (llvm-symbolizer-16 for clang 16's sanitizers, installed by the set-up).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define KESTRIVON_LEAKS_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTRIVON_LEAKS_CHECKED 1
#endif

#ifdef KESTRIVON_LEAKS_CHECKED
extern "C" const char* __lsan_default_suppressions() { return "leak:readpreceph\n"; }
#endif
