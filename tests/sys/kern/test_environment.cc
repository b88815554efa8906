// The kernel environment: tunables from the loader, the dynamic table, the
// kenv call, device hints, preload metadata and boot parameters.
#include "sys/bus_hints.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"

namespace {

// Every variable starts at a different default, so the value alone tells whether a loader string
// was applied or the default survived.
int tun_k = 1, tun_hex = 2, tun_bad_suffix = 3, tun_two_chars = 4, tun_absent = 5;
long tun_neg = 6;
unsigned long tun_g = 7;
// The buffer holds seven characters and a NUL, so a longer loader text is cut to fit:
// "a-long-text" arrives as "a-long-".
char tun_str[8] = "dflt";
TUNABLE_INT("ktest.k", &tun_k);
TUNABLE_INT("ktest.hex", &tun_hex);
TUNABLE_INT("ktest.badsuffix", &tun_bad_suffix);
TUNABLE_INT("ktest.twochars", &tun_two_chars);
TUNABLE_INT("ktest.absent", &tun_absent);
TUNABLE_LONG("ktest.neg", &tun_neg);
TUNABLE_ULONG("ktest.g", &tun_g);
TUNABLE_STR("ktest.str", tun_str, sizeof(tun_str));

KTEST_BOOT(Tunable, LoaderValuesOverrideDefaults, { nullptr, { "ktest.k=4k", "ktest.hex=0x10m",
    "ktest.badsuffix=4x", "ktest.twochars=4kb", "ktest.neg=-2", "ktest.g=3G", "ktest.str=a-long-text" } })
{
	KT_EXPECT_EQ(tun_k, 4096);
	// The hex prefix and the size suffix combine: 0x10 is 16, and m multiplies it by 2^20.
	KT_EXPECT_EQ(tun_hex, 16 << 20);
	// A malformed number is ignored as a whole, not read up to the bad character. Both an unknown
	// suffix (4x) and text after a valid one (4kb) leave the default, where a lenient parser would
	// give 4 or 4096.
	KT_EXPECT_EQ(tun_bad_suffix, 3);
	KT_EXPECT_EQ(tun_two_chars, 4);
	KT_EXPECT_EQ(tun_absent, 5);
	KT_EXPECT_EQ(tun_neg, -2l);
	KT_EXPECT_EQ(tun_g, 3ul << 30);
	KT_EXPECT_STREQ(tun_str, "a-long-");
}

KTEST_BOOT(Tunable, BootParameters, { nullptr, { "kern.maxproc=100000", "kern.hz=0", "kern.ncallout=77" }, nullptr, 32 })
{
	// 32 MiB: 8192 pages, so maxusers takes its floor and maxproc its cap.
	KT_EXPECT_EQ(maxusers, 32);
	// Integer division gives 682, so the requested 100000 is cut down. The next two limits follow
	// from the capped value: 1364 files and 682 * 9 / 10 = 613 processes per user.
	KT_EXPECT_EQ(maxproc, 8192 / 12);
	KT_EXPECT_EQ(maxfiles, 2 * maxproc);
	KT_EXPECT_EQ(maxprocperuid, maxproc * 9 / 10);
	// A value given by the loader replaces the computed one.
	KT_EXPECT_EQ(ncallout, 77);
	KT_EXPECT_EQ(hz, 1000);         // a rate of 0 keeps the default
	// The tick is the clock period in microseconds: 1000000 / 1000 Hz.
	KT_EXPECT_EQ(tick, 1000);
	KT_EXPECT_EQ(maxdsiz, 0x4000000ul);
	KT_EXPECT_GE(maxpipekva, 512l * 1024);
}

KTEST_BOOT(Tunable, AutomaticMaxusers, { nullptr, { "kern.maxusers=0" }, nullptr, 1024 })
{
	KT_EXPECT_EQ(maxusers, 384);    // 262144 pages: the ceiling
	// This is 6164, well below the memory cap of 262144 / 12 = 21845, so here the formula on
	// maxusers decides, unlike in the 32 MiB boot.
	KT_EXPECT_EQ(maxproc, 20 + 16 * 384);
}

KTEST_BOOT(Kenv, DynamicTable, { nullptr, { "alpha=1", "novalue", "beta=two", "gamma=3" } })
{
	KT_ASSERT_EQ(dynamic_kenv, 1);
	char *v = getenv("beta");
	KT_ASSERT_TRUE(v != nullptr);
	KT_EXPECT_STREQ(v, "two");
	// Each string from getenv is given back with freeenv before the variable is reused for the
	// next lookup.
	freeenv(v);
	// An entry without an equals sign is not a variable, although it keeps its place in the table.
	KT_EXPECT_FALSE(testenv("novalue"));
	// The whole name must match; a prefix of "beta" finds nothing.
	KT_EXPECT_FALSE(testenv("bet"));
	KT_EXPECT_EQ(setenv("beta", "changed"), 0);
	v = getenv("beta");
	KT_EXPECT_STREQ(v, "changed");
	freeenv(v);
	KT_EXPECT_EQ(setenv("delta", "4"), 0);
	KT_EXPECT_EQ(unsetenv("alpha"), 0);
	KT_EXPECT_EQ(unsetenv("alpha"), -1);
	// Unsetting keeps the order of the rest; the bare entry is kept too.
	int i0 = -1, ibeta = -1, igamma = -1, idelta = -1, ibare = -1;
	// The table ends at a null pointer. The loop notes the index of each entry of interest so the
	// order can be checked afterwards.
	for (int i = 0; kenvp[i] != nullptr; i++) {
		// The 14 characters include the equals sign, so the name must match in full while its
		// value may be anything.
		if (strncmp(kenvp[i], "hw.board.type=", 14) == 0)
			i0 = i;
		if (strcmp(kenvp[i], "beta=changed") == 0)
			ibeta = i;
		if (strcmp(kenvp[i], "gamma=3") == 0)
			igamma = i;
		if (strcmp(kenvp[i], "delta=4") == 0)
			idelta = i;
		if (strcmp(kenvp[i], "novalue") == 0)
			ibare = i;
	}
	KT_EXPECT_EQ(i0, 0);
	KT_EXPECT_LT(ibare, ibeta);
	// Changing beta kept it in front of gamma, and delta, added last, comes after both.
	KT_EXPECT_LT(ibeta, igamma);
	KT_EXPECT_LT(igamma, idelta);
	char name[200];
	memset(name, 'n', sizeof(name));
	name[128] = '\0';
	KT_EXPECT_EQ(setenv(name, "x"), -1);          // 129 bytes with its NUL
	name[127] = '\0';
	KT_EXPECT_EQ(setenv(name, "x"), 0);
}

// Runs the call as thread0 with kernel buffers, so no user memory is needed. The error is the
// return value; the byte count arrives through ret.
int kenv_call(int what, const char *name, char *value, int len, int *ret)
{
	return kern_kenv(&thread0, what, name, value, len, UIO_SYSSPACE, ret);
}

KTEST_BOOT(Kenv, SystemCall, { nullptr, { "k1=v1", "k2=value2" } })
{
	int ret;
	char buf[64];
	KT_ASSERT_EQ(kenv_call(KENV_GET, "k2", buf, sizeof(buf), &ret), 0);
	// The count includes the NUL: six characters and one more.
	KT_EXPECT_EQ(ret, 7);
	KT_EXPECT_STREQ(buf, "value2");
	// A short buffer gets a prefix without its NUL.
	memset(buf, 'x', sizeof(buf));
	KT_ASSERT_EQ(kenv_call(KENV_GET, "k2", buf, 3, &ret), 0);
	KT_EXPECT_EQ(ret, 3);
	// The fourth byte is still the filler, so nothing was written past the given length of 3.
	KT_EXPECT_EQ(memcmp(buf, "valx", 4), 0);
	KT_EXPECT_EQ(kenv_call(KENV_GET, "nosuch", buf, sizeof(buf), &ret), ENOENT);

	KT_EXPECT_EQ(kenv_call(KENV_SET, "k3", (char *)"v3", 3, &ret), 0);
	KT_EXPECT_TRUE(testenv("k3"));
	// The length of a new value counts its NUL, so "v3" is passed as 3 and a length of 0 can never
	// be valid.
	KT_EXPECT_EQ(kenv_call(KENV_SET, "k4", (char *)"v4", 0, &ret), EINVAL);
	KT_EXPECT_EQ(kenv_call(KENV_UNSET, "k3", nullptr, 0, &ret), 0);
	KT_EXPECT_EQ(kenv_call(KENV_UNSET, "k3", nullptr, 0, &ret), ENOENT);
	KT_EXPECT_EQ(kenv_call(9, "k1", nullptr, 0, &ret), EINVAL);

	// Dump: the needed total without a buffer, a truncated prefix with a small one.
	size_t total = 0;
	// Every string counts with its NUL, so "k1=v1" adds 6.
	for (int i = 0; kenvp[i] != nullptr; i++)
		total += strlen(kenvp[i]) + 1;
	KT_ASSERT_EQ(kenv_call(KENV_DUMP, nullptr, nullptr, 0, &ret), 0);
	KT_EXPECT_EQ((size_t)ret, total);
	memset(buf, 'x', sizeof(buf));
	KT_ASSERT_EQ(kenv_call(KENV_DUMP, nullptr, buf, 5, &ret), 0);
	// The result is still the full size, not the 5 bytes copied, which lets a caller see that its
	// buffer was too small.
	KT_EXPECT_EQ((size_t)ret, total);
	KT_EXPECT_EQ(memcmp(buf, kenvp[0], 5), 0);
	KT_EXPECT_EQ(buf[5], 'x');
	static char all[65536];
	KT_ASSERT_EQ(kenv_call(KENV_DUMP, nullptr, all, sizeof(all), &ret), 0);
	// When everything fits, the result is 0 and not the number of bytes copied.
	KT_EXPECT_EQ(ret, 0);
}

// A full table is an error, not a silent success.
KTEST(Kenv, SetOnFullTableFails)
{
	int count = 0;
	while (kenvp[count] != nullptr)
		count++;
	char name[32], value[8] = "v";
	int ret, i;
	// Filling starts after the entries already present, and each name carries its slot index, so
	// the last one added is numbered KENV_SIZE - 1.
	for (i = count; i < KENV_SIZE; i++) {
		snprintf(name, sizeof(name), "fill%d", i);
		KT_ASSERT_EQ(kenv_call(KENV_SET, name, value, 2, &ret), 0);
	}
	// The same failure shows as -1 from setenv and as ENOMEM from the call.
	KT_EXPECT_EQ(setenv("onemore", "v"), -1);
	KT_EXPECT_EQ(kenv_call(KENV_SET, "onemore", value, 2, &ret), ENOMEM);
	KT_EXPECT_FALSE(testenv("onemore"));
	// Replacing an existing name still works.
	KT_EXPECT_EQ(kenv_call(KENV_SET, "fill600", value, 2, &ret), i > 600 ? 0 : ENOMEM);
	snprintf(name, sizeof(name), "fill%d", KENV_SIZE - 1);
	KT_EXPECT_EQ(kenv_call(KENV_SET, name, (char *)"w", 2, &ret), 0);
}

// Reading the environment from user space is privileged by default.
KTEST(Kenv, UserReadsNeedPrivilege)
{
	int ret;
	KT_EXPECT_EQ(unprivileged_read_kenv, 0);
	// The superuser gets past the check (user memory is not there yet, so
	// a name copy faults).
	KT_EXPECT_EQ(sys_kenv(curthread, KENV_DUMP, 0, 0, 0, &ret), 0);
	// EFAULT instead of EPERM proves that the privilege check was passed and the copy of the name
	// was tried.
	KT_EXPECT_EQ(sys_kenv(curthread, KENV_GET, 0x1000, 0x2000, 10, &ret), EFAULT);
	kt_as_cred user(1000);
	KT_EXPECT_EQ(sys_kenv(curthread, KENV_DUMP, 0, 0, 0, &ret), EPERM);
	// The addresses are the same as above, so EPERM shows that the check comes before any copy.
	KT_EXPECT_EQ(sys_kenv(curthread, KENV_GET, 0x1000, 0x2000, 10, &ret), EPERM);
	KT_EXPECT_EQ(sys_kenv(curthread, KENV_SET, 0x1000, 0x2000, 10, &ret), EPERM);
	// Turned off, a dump with no buffer reports the size.
	int one = 1;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "security.bsd.unprivileged_read_kenv", nullptr, nullptr,
	    &one, sizeof(one), nullptr, 0), 0);
	KT_EXPECT_EQ(sys_kenv(curthread, KENV_DUMP, 0, 0, 0, &ret), 0);
	KT_EXPECT_GT(ret, 0);
	KT_EXPECT_EQ(sys_kenv(curthread, KENV_GET, 0x1000, 0x2000, 10, &ret), EFAULT);
	// The setting opens reads only; changing a variable still needs privilege.
	KT_EXPECT_EQ(sys_kenv(curthread, KENV_SET, 0x1000, 0x2000, 10, &ret), EPERM);
}

KTEST_BOOT(Hints, ResolveAsSpecified, { nullptr, { "hint.uart.0.at=mainbus", "hint.uart.-1.flags=0x10",
    "hint.uart.1.flags=0x20", "hint.uart.0.disabled=1", "hint.uart.0.bad=12x", "hint.broken=1",
    "hint.bge.2.at=mainbus" }, nullptr, 0, "CONFIG: invalid hint 'hint.broken=1'" })
{
	int v = -1;
	// The hint for the exact unit wins although the wildcard, unit -1, stands earlier in the
	// environment.
	KT_EXPECT_EQ(resource_int_value("uart", 1, "flags", &v), 0);
	KT_EXPECT_EQ(v, 0x20);
	KT_EXPECT_EQ(resource_int_value("uart", 0, "flags", &v), 0);     // the wildcard
	KT_EXPECT_EQ(v, 0x10);
	KT_EXPECT_EQ(resource_int_value("uart", 7, "flags", &v), 0);
	KT_EXPECT_EQ(v, 0x10);
	// The hint exists but is not a number, which is reported differently from a missing hint.
	KT_EXPECT_EQ(resource_int_value("uart", 0, "bad", &v), EFTYPE);
	KT_EXPECT_EQ(resource_int_value("uart", 0, "nosuch", &v), ENOENT);
	long lv;
	KT_EXPECT_EQ(resource_long_value("uart", 1, "flags", &lv), 0);
	KT_EXPECT_EQ(lv, 0x20l);
	const char *s = nullptr;
	KT_EXPECT_EQ(resource_string_value("uart", 0, "at", &s), 0);
	KT_EXPECT_STREQ(s, "mainbus");
	KT_EXPECT_EQ(resource_disabled("uart", 0), 1);
	KT_EXPECT_EQ(resource_disabled("uart", 1), 0);
	// The broken hint was disabled in place.
	KT_EXPECT_FALSE(testenv("hint.broken"));
	// Only the case of the first letter changed, which is enough to hide the entry from lookups of
	// "hint.".
	KT_EXPECT_TRUE(testenv("Hint.broken"));

	// Walk every hint "at=mainbus" in order.
	int anchor = 0, unit = -1;
	const char *name = nullptr;
	// The anchor keeps the position between calls: 0 starts at the beginning, and passing it back
	// unchanged continues after the last match. It must be set to 0 again before a new search.
	KT_ASSERT_EQ(resource_find_match(&anchor, &name, &unit, "at", "mainbus"), 0);
	KT_EXPECT_STREQ(name, "uart");
	KT_EXPECT_EQ(unit, 0);
	KT_ASSERT_EQ(resource_find_match(&anchor, &name, &unit, "at", "mainbus"), 0);
	KT_EXPECT_STREQ(name, "bge");
	KT_EXPECT_EQ(unit, 2);
	KT_EXPECT_EQ(resource_find_match(&anchor, &name, &unit, "at", "mainbus"), ENOENT);
	anchor = 0;
	KT_ASSERT_EQ(resource_find_dev(&anchor, "bge", &unit, "at", "mainbus"), 0);
	KT_EXPECT_EQ(unit, 2);
}

KTEST(Preload, FoundByNameAndType)
{
	caddr_t kmdp = preload_search_by_type("elf kernel");
	KT_ASSERT_TRUE(kmdp != nullptr);
	KT_EXPECT_EQ(preload_search_by_name("/kernel"), kmdp);
	KT_EXPECT_STREQ(preload_search_info(kmdp, MODINFO_NAME), "/kernel");
	KT_EXPECT_STREQ(preload_search_info(kmdp, MODINFO_TYPE), "elf kernel");
	KT_EXPECT_TRUE(preload_search_info(kmdp, MODINFO_METADATA_ENVP) != nullptr);
	KT_EXPECT_TRUE(preload_search_by_name("/boot/none.ko") == nullptr);
	KT_EXPECT_TRUE(preload_search_by_type("elf module") == nullptr);
	// A null argument starts the walk. The kernel is the only preloaded item, so the step after it
	// returns null.
	KT_EXPECT_EQ(preload_search_next_name(nullptr), kmdp);
	KT_EXPECT_TRUE(preload_search_next_name(kmdp) == nullptr);
}

} // namespace
