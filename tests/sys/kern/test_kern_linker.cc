// The kernel linker on the booted kernel: the kernel file the loader's
// symbols describe, lookups by name and by address, linker sets, and the
// kernel-file calls through the real system-call entry whose answers are
// the kernel's records. (Finding and walking the files as a program does
// is usr/tests/kld's.)
#include "sys/abi/kld.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_console.h"
#include "tests/sys/kern/kt_user.h"

// A function only the full symbol table names (it is local).
static __attribute__((noinline, used)) int kt_linker_local_probe(int x) { return x * 3 + 1; }

namespace {

// Context for find_function: want goes in, while val and seen come back. Counting the hits also
// exposes a name that is listed twice.
struct walk_hit {
	const char *want;
	linker_symval_t val;
	int seen;
};

// Returns 0 even after a hit, so the walk covers the whole table and seen is a true total.
int find_function(linker_file_t, int, linker_symval_t *val, void *ctx)
{
	auto *h = static_cast<walk_hit *>(ctx);
	if (strcmp(val->name, h->want) == 0) {
		h->val = *val;
		h->seen++;
	}
	return 0;
}

// Gives 0 on the first call and 77 on the second. The caller can then check both that the walk
// stopped there and that the value came back unchanged.
int stop_at_second(const char *, void *ctx)
{
	int *n = static_cast<int *>(ctx);
	return ++*n == 2 ? 77 : 0;
}

int count_files(linker_file_t, void *ctx)
{
	++*static_cast<int *>(ctx);
	return 0;
}

} // namespace

KTEST(KernelLinker, TheKernelIsTheFirstFileNamedByTheLoader)
{
	KT_ASSERT_NE(linker_kernel_file, nullptr);
	KT_EXPECT_STREQ(linker_kernel_file->filename, "kernel");
	KT_EXPECT_STREQ(linker_kernel_file->pathname, "/kernel");
	KT_EXPECT_EQ(linker_kernel_file->id, 1);
	KT_EXPECT_EQ(linker_kernel_file->refs, 1);
	KT_EXPECT_EQ(linker_kernel_file->userrefs, 0);
	KT_EXPECT_EQ(linker_find_file_by_id(1), linker_kernel_file);
	KT_EXPECT_EQ(linker_find_file_by_id(2), nullptr);
	KT_EXPECT_EQ(linker_find_file_by_name("kernel"), linker_kernel_file);
	// A leading part of a file name is not a match.
	KT_EXPECT_EQ(linker_find_file_by_name("kern"), nullptr);
	int files = 0;
	KT_EXPECT_EQ(linker_file_foreach(count_files, &files), 0);
	KT_EXPECT_EQ(files, 1);
	// The class list closed with the last start-up step of its level.
	struct linker_class late = {{"late", link_elf_class.cls.methods, link_elf_class.cls.instance_size, nullptr, 0,
	    nullptr}, {}};
	KT_EXPECT_EQ(linker_add_class(&late), EPERM);
	// The refusal must come before the class is compiled, and a table pointer that is still null
	// shows that it did.
	KT_EXPECT_EQ(late.cls.ops_table, nullptr);
}

// A class that gives no methods: every call through the class interface
// answers ENXIO, and its file still unloads.
KTEST(KernelLinker, MissingMethodsAnswerThroughTheErrorMethod)
{
	// Just the end marker, so every method lookup falls through to the default that answers ENXIO.
	static struct kobj_method_entry none[] = {KOBJMETHOD_END};
	static struct linker_class bare = {{"bare", none, sizeof(struct linker_file), nullptr, 0, nullptr}, {}};
	linker_file_t lf = linker_make_file("/boot/bare.ko", &bare);
	KT_ASSERT_NE(lf, nullptr);
	KT_EXPECT_EQ(lf->ops->cls, &bare.cls);
	// The file was made as "/boot/bare.ko", so a lookup matches without the directory and without
	// the suffix.
	KT_EXPECT_EQ(linker_find_file_by_name("bare"), lf);
	void **start = nullptr, **stop = nullptr;
	// A value no real set can have; finding it unchanged below shows that the failed lookup did
	// not write its result.
	int count = -1;
	KT_EXPECT_EQ(linker_file_lookup_set(lf, "modmetadata_set", &start, &stop, &count), ENXIO);
	KT_EXPECT_EQ(count, -1);
	linker_ctf_t ctf;
	KT_EXPECT_EQ(linker_ctf_get(lf, &ctf), ENXIO);
	KT_EXPECT_EQ(linker_file_function_listall(lf, nullptr, nullptr), ENXIO);
	// This call returns an address, not an error number, so the missing method shows up as null.
	KT_EXPECT_EQ(linker_file_lookup_symbol(lf, "anything", 0), nullptr);
	c_linker_sym_t sym = nullptr;
	// lf is passed as the result slot and is used again below, so the failing call must leave it
	// as it was.
	KT_EXPECT_EQ(LINKER_LINK_PRELOAD(&bare, "bare.ko", &lf), ENXIO);
	KT_EXPECT_EQ(LINKER_LOOKUP_SYMBOL(lf, "anything", &sym), ENXIO);
	KT_EXPECT_EQ(LINKER_LINK_PRELOAD_FINISH(lf), ENXIO);
	KT_EXPECT_EQ(linker_file_unload(lf, LINKER_UNLOAD_FORCE), 0);
	KT_EXPECT_EQ(linker_find_file_by_name("bare"), nullptr);
	// The last file of the class gave its compiled table back.
	KT_EXPECT_EQ(bare.cls.ref_count, 0u);
	KT_EXPECT_EQ(bare.cls.ops_table, nullptr);
}

// AddressSanitizer pads each global with a red zone and counts it in the symbol's size.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kt_globals_padded = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the sanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__. The
// feature test has its own nested #if because a preprocessor without that macro could not parse
// the call in the same condition as defined().
constexpr bool kt_globals_padded = true;
#else
constexpr bool kt_globals_padded = false;
#endif
#else
constexpr bool kt_globals_padded = false;
#endif

KTEST(KernelLinker, NamesResolveToTheirAddressAndSize)
{
	struct sym_case {
		const char *name;
		caddr_t address;
		size_t size;            // 0: any non-zero size
	};
	const sym_case cases[] = {
		{"if_initname", (caddr_t)&if_initname, 0},                       // global function
		{"linker_kernel_file", (caddr_t)&linker_kernel_file, sizeof(linker_kernel_file)},  // object
		{"kt_linker_local_probe", (caddr_t)&kt_linker_local_probe, 0},   // local: full table only
	};
	for (const sym_case &c : cases) {
		c_linker_sym_t sym = nullptr;
		// An assertion, since sym means nothing to the calls below if the lookup failed.
		KT_ASSERT_EQ(linker_ddb_lookup(c.name, &sym), 0);
		linker_symval_t val;
		KT_ASSERT_EQ(linker_ddb_symbol_values(sym, &val), 0);
		KT_EXPECT_STREQ(val.name, c.name);
		KT_EXPECT_EQ(val.value, c.address);
		if (c.size != 0 && !kt_globals_padded)
			KT_EXPECT_EQ(val.size, c.size);
		else if (c.size != 0)
			KT_EXPECT_GE(val.size, c.size);
		else
			KT_EXPECT_GT(val.size, 0u);
		KT_EXPECT_EQ(linker_file_lookup_symbol(linker_kernel_file, c.name, 1), c.address);
		// And back from an address inside it.
		char buf[64];
		long off = -1;
		// One byte past the start is still inside each of the three symbols, so the search must
		// give the same name with an offset of 1.
		KT_EXPECT_EQ(linker_search_symbol_name(c.address + 1, buf, sizeof(buf), &off), 0);
		KT_EXPECT_STREQ(buf, c.name);
		KT_EXPECT_EQ(off, 1);
	}
	KT_EXPECT_EQ(kt_linker_local_probe(1), 4);
	c_linker_sym_t sym = nullptr;
	KT_EXPECT_EQ(linker_ddb_lookup("no_such_kernel_symbol", &sym), ENOENT);
	KT_EXPECT_EQ(linker_file_lookup_symbol(linker_kernel_file, "no_such_kernel_symbol", 1), nullptr);
	// A name cut to the buffer.
	char small[5];
	long off;
	// Five bytes hold four letters and the terminator, so "if_initname" comes back as "if_i", and
	// the call still succeeds.
	KT_EXPECT_EQ(linker_ddb_search_symbol_name((caddr_t)&if_initname, small, sizeof(small), &off), 0);
	KT_EXPECT_STREQ(small, "if_i");
	KT_EXPECT_EQ(off, 0);
}

KTEST(KernelLinker, DdiLookupPrintsTheSymbolOrGivesNull)
{
	// Marks the place in the message buffer. Everything printed after it is compared as one
	// string, so the lookup that fails must print nothing.
	u_int seq = msgbufp->write_seq;
	void *a = ddi_get_symbol_address("if_initname");
	KT_EXPECT_EQ(a, (void *)&if_initname);
	KT_EXPECT_EQ(ddi_get_symbol_address("no_such_kernel_symbol"), nullptr);
	linker_symval_t val;
	c_linker_sym_t sym;
	KT_ASSERT_EQ(linker_ddb_lookup("if_initname", &sym), 0);
	linker_ddb_symbol_values(sym, &val);
	char want[96], text[512];
	// The size comes from a separate debugger lookup, so the printed line is checked against the
	// symbol table and not against itself.
	snprintf(want, sizeof(want), "symbol: if_initname %p %zu\n", a, val.size);
	console_since(seq, text, sizeof(text));
	KT_EXPECT_STREQ(text, want);
}

KTEST(KernelLinker, SetsFunctionWalksAndTypeData)
{
	void **start = nullptr, **stop = nullptr;
	int count = -1;
	KT_ASSERT_EQ(linker_file_lookup_set(linker_kernel_file, "sysinit_set", &start, &stop, &count), 0);
	// The bounds found by name at run time must equal those the linker gave this very kernel, and
	// count is in entries, not bytes.
	KT_EXPECT_EQ((void *)start, (void *)SET_BEGIN(sysinit_set));
	KT_EXPECT_EQ((void *)stop, (void *)SET_LIMIT(sysinit_set));
	KT_EXPECT_EQ(count, SET_COUNT(sysinit_set));
	KT_EXPECT_EQ(linker_file_lookup_set(linker_kernel_file, "no_such_set", &start, &stop, &count), ENOENT);

	walk_hit h = {"if_initname", {}, 0};
	KT_EXPECT_EQ(linker_file_function_listall(linker_kernel_file, find_function, &h), 0);
	// Exactly one hit: the function is listed, and not listed twice.
	KT_EXPECT_EQ(h.seen, 1);
	KT_EXPECT_EQ(h.val.value, (caddr_t)&if_initname);
	// Objects are not functions.
	walk_hit obj = {"linker_kernel_file", {}, 0};
	linker_file_function_listall(linker_kernel_file, find_function, &obj);
	KT_EXPECT_EQ(obj.seen, 0);
	// The first non-zero answer of a callback ends the walk.
	int n = 0;
	KT_EXPECT_EQ(LINKER_EACH_FUNCTION_NAME(linker_kernel_file, stop_at_second, &n), 77);
	// Two calls were made: the first returned 0 and the walk went on, the second returned 77 and
	// ended it.
	KT_EXPECT_EQ(n, 2);

	linker_ctf_t ctf;
	// Filled with junk so that a null ctftab afterwards proves the call cleared the structure,
	// even though it answers EOPNOTSUPP.
	memset(&ctf, 0xa5, sizeof(ctf));
	KT_EXPECT_EQ(linker_ctf_get(linker_kernel_file, &ctf), EOPNOTSUPP);
	KT_EXPECT_EQ(ctf.ctftab, nullptr);
	KT_EXPECT_EQ(linker_ctf_get(linker_kernel_file, nullptr), EINVAL);
}

namespace {

// System calls take user addresses, so the string is copied to user memory together with its
// terminator.
uvaddr_t ustr(const char *s)
{
	uvaddr_t u = kt_umem(strlen(s) + 1);
	copyout(s, u, strlen(s) + 1);
	return u;
}

} // namespace

KTEST(KernelLinker, StatFillsTheLayoutTheVersionNames)
{
	struct stat_case {
		int32_t version;
		int id;
		int error;
	};
	// The version field selects the layout, and only the two known values are accepted: 4, 5000
	// and -1 give EINVAL. File 9 with a good version gets as far as the file lookup and gives
	// ENOENT.
	const stat_case cases[] = {
		{KLD_FILE_STAT_SHORT, 1, 0}, {(int32_t)sizeof(kld_file_stat), 1, 0}, {4, 1, EINVAL},
		{5000, 1, EINVAL}, {-1, 1, EINVAL}, {KLD_FILE_STAT_SHORT, 9, ENOENT},
	};
	for (const stat_case &c : cases) {
		static kld_file_stat st;
		// st is static and keeps its contents between rounds, so it is refilled each time. The
		// pattern lets the checks below tell bytes the kernel wrote from bytes it left alone.
		memset(&st, 0x5a, sizeof(st));
		st.version = c.version;
		uvaddr_t u = kt_umem(sizeof(st));
		copyout(&st, u, sizeof(st));
		KT_EXPECT_EQ(kt_sc(SYS_kldstat, {c.id, (register_t)u}), c.error);
		static kld_file_stat back;
		copyin(u, &back, sizeof(back));
		if (c.error != 0) {
			// A failed call must not have written any part of the caller's structure.
			KT_EXPECT_EQ(memcmp(&back, &st, sizeof(st)), 0);
			continue;
		}
		KT_EXPECT_EQ(back.version, c.version);
		KT_EXPECT_STREQ(back.name, "kernel");
		KT_EXPECT_EQ(back.refs, 1);
		KT_EXPECT_EQ(back.id, 1);
		// The user structure has 32-bit fields, so the kernel's address and size are compared
		// after the same narrowing.
		KT_EXPECT_EQ(back.address, (uint32_t)(uintptr_t)linker_kernel_file->address);
		KT_EXPECT_EQ(back.size, (uint32_t)linker_kernel_file->size);
		if (c.version == KLD_FILE_STAT_SHORT)
			KT_EXPECT_EQ(back.pathname[0], 0x5a);   // the caller's area stays as it was
		else
			KT_EXPECT_STREQ(back.pathname, "/kernel");
	}
	KT_EXPECT_EQ(kt_sc(SYS_kldstat, {1, (register_t)0xdead0000}), EFAULT);
}

KTEST(KernelLinker, SymLooksANameUpInOneFileOrAll)
{
	struct sym_case {
		int fileid;
		int cmd;
		int32_t version;
		const char *name;
		int error;
	};
	// File 0 searches all files, 1 only the kernel, and 2 names no file, which gives ENOENT.
	// Version 24 is accepted but 23 is refused, as is command 2.
	const sym_case cases[] = {
		{0, KLDSYM_LOOKUP, 24, "if_initname", 0},
		{1, KLDSYM_LOOKUP, 24, "kt_linker_local_probe", 0},
		{2, KLDSYM_LOOKUP, 24, "if_initname", ENOENT},
		{0, KLDSYM_LOOKUP, 24, "no_such_kernel_symbol", ENOENT},
		{0, KLDSYM_LOOKUP, 23, "if_initname", EINVAL},
		{0, 2, 24, "if_initname", EINVAL},
	};
	for (const sym_case &c : cases) {
		// Each result field starts with its own pattern, so a field that was skipped or written in
		// the wrong place shows up. The first one must survive even a successful call.
		kld_sym_lookup req = {c.version, ustr(c.name), 0x11111111, 0x22222222, 0x33333333, 0x44444444};
		uvaddr_t u = kt_umem(sizeof(req));
		copyout(&req, u, sizeof(req));
		KT_EXPECT_EQ(kt_sc(SYS_kldsym, {c.fileid, c.cmd, (register_t)u}), c.error);
		kld_sym_lookup back;
		copyin(u, &back, sizeof(back));
		KT_EXPECT_EQ(back.reserved, 0x11111111u);
		if (c.error != 0) {
			KT_EXPECT_EQ(memcmp(&back, &req, sizeof(req)), 0);
			continue;
		}
		linker_symval_t val;
		c_linker_sym_t sym;
		KT_ASSERT_EQ(linker_ddb_lookup(c.name, &sym), 0);
		linker_ddb_symbol_values(sym, &val);
		KT_EXPECT_EQ(back.symvalue, (uint32_t)(uintptr_t)val.value);
		KT_EXPECT_EQ(back.zero, 0u);
		KT_EXPECT_EQ(back.symsize, (uint32_t)val.size);
	}
	// The structure itself is readable here but the name pointer inside it is not, so the fault
	// comes from fetching the name.
	kld_sym_lookup bad = {24, 0xdead0000, 0, 0, 0, 0};
	uvaddr_t u = kt_umem(sizeof(bad));
	copyout(&bad, u, sizeof(bad));
	KT_EXPECT_EQ(kt_sc(SYS_kldsym, {0, KLDSYM_LOOKUP, (register_t)u}), EFAULT);
}
