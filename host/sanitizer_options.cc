// Sanitizer defaults of the kernel's executables (the kernel, the test
// runners, the benchmarks and fuzz targets that boot it). The kernel's
// memory is its own window, which the host's leak checker does not look
// into, so its scan at each exit of a kernel or of a forked test only costs
// time; ASAN_OPTIONS still overrides it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HOST_ASAN 1
#endif

#ifdef HOST_ASAN
extern "C" const char *__asan_default_options()
{
	return "detect_leaks=0";
}
#endif
