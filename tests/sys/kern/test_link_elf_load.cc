// The ELF class's loader over images built here, behind a vnode whose
// reads come from memory: a small module of the host's records that links
// (its relative words moved, its symbols found by name and by address, its
// undefined one resolved against the kernel), and one fault a case in the
// headers, the segments, the dynamic tables and the relocations, each
// refused with its message and no file left behind. Then the module path's
// hints files on the tests' memory file system: which file a version
// range picks, and what a hints file too large, of another version or
// naming a missing file leaves to the search; the module-load check; and
// a module the loader placed in memory.
#include <type_traits>

#include "sys/elf64.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/priv.h"
#include "sys/sysctl.h"
#include "sys/veriexec.h"
#include "sys/vm/vm_kern.h"
#include "sys/abi/veriexec.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_console.h"
#include "tests/sys/kern/kt_memfile.h"
#include "tests/sys/kern/kt_testfs.h"

namespace {

constexpr bool wide = ELF_TARG_CLASS == ELFCLASS64;
using Ehdr = std::conditional_t<wide, Elf64_Ehdr, Elf32_Ehdr>;
using Phdr = std::conditional_t<wide, Elf64_Phdr, Elf32_Phdr>;
using Sym = std::conditional_t<wide, Elf64_Sym, Elf32_Sym>;
using Dyn = std::conditional_t<wide, Elf64_Dyn, Elf32_Dyn>;
using Rela = std::conditional_t<wide, Elf64_Rela, Elf32_Rela>;
using Shdr = std::conditional_t<wide, Elf64_Shdr, Elf32_Shdr>;
constexpr uint32_t R_RELATIVE = wide ? R_X86_64_RELATIVE : R_ARM_RELATIVE;
constexpr uint32_t R_WORD = wide ? R_X86_64_64 : R_ARM_ABS32;

uint64_t r_info(uint32_t sym, uint32_t type)
{
	return wide ? ELF64_R_INFO(sym, type) : ELF32_R_INFO(sym, type);
}

// The image: page 0 the headers and code, page 1 the data: the dynamic
// section, hash table, symbols, strings, relocations and two words.
constexpr size_t IMG = 0x2000;
constexpr uint64_t DATA = 0x1000;
constexpr uint64_t DYN_OFF = DATA, HASH_OFF = DATA + 0x100, SYM_OFF = DATA + 0x200, STR_OFF = DATA + 0x300,
		   RELA_OFF = DATA + 0x400, WORDS_OFF = DATA + 0x600;
constexpr uint64_t FN_OFF = 0x800, LOCAL_OFF = 0x900;
// The section headers and the full symbol table they name: a local
// function the dynamic table does not have, and the global one again (the
// full table stands for the dynamic one in searches by address).
constexpr uint64_t SH_OFF = DATA + 0x800, FULLSYM_OFF = DATA + 0x900, FULLSTR_OFF = DATA + 0xa00;
const char fullstr[] = "\0kt_mod_local\0kt_mod_fn";
// Strings: 1 "kt_mod_fn", 11 "kt_mod_undef" (an undefined symbol, resolved
// against the kernel as linker_kernel_file), 35 "nosuch_kernel_symbol".
const char strtab[] = "\0kt_mod_fn\0linker_kernel_file\0nosuch_kernel_symbol";
constexpr uint32_t STR_FN = 1, STR_KERNEL = 11, STR_NOSUCH = 30;

struct image {
	uint8_t b[IMG];
	template <typename T> T *at(uint64_t off) { return reinterpret_cast<T *>(b + off); }
	Ehdr *eh() { return at<Ehdr>(0); }
	Phdr *ph(int i) { return at<Phdr>(sizeof(Ehdr) + (size_t)i * sizeof(Phdr)); }
	Dyn *dyn(int i) { return at<Dyn>(DYN_OFF) + i; }
	Rela *rela(int i) { return at<Rela>(RELA_OFF) + i; }
	uint32_t *hash() { return at<uint32_t>(HASH_OFF); }
	Sym *sym(int i) { return at<Sym>(SYM_OFF) + i; }
};

void build(image &im)
{
	memset(&im, 0, sizeof(im));
	Ehdr *e = im.eh();
	memcpy(e->e_ident, "\177ELF", 4);
	e->e_ident[4] = ELF_TARG_CLASS;
	e->e_ident[5] = ELFDATA2LSB;
	e->e_ident[6] = EV_CURRENT;
	e->e_type = ET_DYN;
	e->e_machine = ELF_TARG_MACH;
	e->e_version = EV_CURRENT;
	e->e_phoff = sizeof(Ehdr);
	e->e_phentsize = sizeof(Phdr);
	e->e_phnum = 3;
	*im.ph(0) = Phdr{};
	im.ph(0)->p_type = PT_LOAD;
	im.ph(0)->p_filesz = im.ph(0)->p_memsz = DATA;
	im.ph(1)->p_type = PT_LOAD;
	im.ph(1)->p_offset = im.ph(1)->p_vaddr = DATA;
	im.ph(1)->p_filesz = IMG - DATA;
	im.ph(1)->p_memsz = IMG - DATA + 0x100;     // a little zeroed memory past the file
	im.ph(2)->p_type = PT_DYNAMIC;
	im.ph(2)->p_offset = im.ph(2)->p_vaddr = DYN_OFF;
	im.ph(2)->p_filesz = im.ph(2)->p_memsz = 0x100;
	// Symbols: 0 null, 1 the function, 2 the kernel's object (undefined).
	im.sym(1)->st_name = STR_FN;
	im.sym(1)->st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
	im.sym(1)->st_shndx = 7;
	im.sym(1)->st_value = FN_OFF;
	im.sym(1)->st_size = 16;
	im.sym(2)->st_name = STR_KERNEL;
	im.sym(2)->st_info = ELF32_ST_INFO(STB_GLOBAL, STT_OBJECT);
	uint32_t *h = im.hash();
	h[0] = 1;               // one bucket
	h[1] = 3;               // three chain entries
	h[2] = 2;               // bucket 0: symbol 2, then 1
	h[3 + 2] = 1;
	memcpy(im.b + STR_OFF, strtab, sizeof(strtab));
	// A relative word, and a word of the kernel's symbol plus 8.
	im.rela(0)->r_offset = WORDS_OFF;
	im.rela(0)->r_info = r_info(0, R_RELATIVE);
	im.rela(0)->r_addend = (int32_t)FN_OFF;
	im.rela(1)->r_offset = WORDS_OFF + 8;
	im.rela(1)->r_info = r_info(2, R_WORD);
	im.rela(1)->r_addend = wide ? 8 : 0;
	if (!wide)
		*im.at<uint32_t>(WORDS_OFF + 8) = 8;     // ARM's ABS32 adds the word there
	const Dyn dyn[] = {
		{DT_HASH, HASH_OFF}, {DT_STRTAB, STR_OFF}, {DT_SYMTAB, SYM_OFF}, {DT_STRSZ, sizeof(strtab)},
		{DT_SYMENT, sizeof(Sym)}, {DT_RELA, RELA_OFF}, {DT_RELASZ, 2 * sizeof(Rela)},
		{DT_RELAENT, sizeof(Rela)}, {DT_NULL, 0},
	};
	memcpy(im.dyn(0), dyn, sizeof(dyn));
	e->e_shoff = SH_OFF;
	e->e_shentsize = sizeof(Shdr);
	e->e_shnum = 3;
	Shdr *sh = im.at<Shdr>(SH_OFF);
	sh[1].sh_type = SHT_SYMTAB;
	sh[1].sh_offset = FULLSYM_OFF;
	sh[1].sh_size = 3 * sizeof(Sym);
	sh[1].sh_link = 2;
	sh[2].sh_type = 3;              // strings
	sh[2].sh_offset = FULLSTR_OFF;
	sh[2].sh_size = sizeof(fullstr);
	Sym *local = im.at<Sym>(FULLSYM_OFF) + 1;
	local->st_name = 1;
	local->st_info = ELF32_ST_INFO(STB_LOCAL, STT_FUNC);
	local->st_shndx = 7;
	local->st_value = LOCAL_OFF;
	local->st_size = 8;
	Sym *global = local + 1;
	*global = *im.sym(1);
	global->st_name = 14;
	memcpy(im.b + FULLSTR_OFF, fullstr, sizeof(fullstr));
}

int count_files(linker_file_t, void *ctx)
{
	++*static_cast<int *>(ctx);
	return 0;
}

int files(void)
{
	int n = 0;
	linker_file_foreach(count_files, &n);
	return n;
}

int load(const void *data, size_t size, linker_file_t *lfp)
{
	struct vnode *vp = kt_memfile_vnode(data, size);
	struct thread *td = curthread;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	int error = link_elf_load_vnode(&link_elf_class, "/kt/ktmod.ko", vp, lfp, td);
	VOP_UNLOCK(vp, 0, td);
	return error;
}

} // namespace

KTEST(LinkElfLoad, AModuleLinksAgainstTheKernel)
{
	static image im;
	build(im);
	int before = files();
	linker_file_t lf = nullptr;
	KT_ASSERT_EQ(load(&im, sizeof(im), &lf), 0);
	KT_ASSERT_NE(lf, nullptr);
	KT_EXPECT_EQ(files(), before + 1);
	KT_EXPECT_STREQ(lf->filename, "ktmod.ko");
	KT_EXPECT_EQ(lf->size, (size_t)IMG + PAGE_SIZE);     // the zeroed tail takes a page
	// Its relative word moved with the image; the kernel's symbol resolved.
	uintptr_t w0, w1;
	memcpy(&w0, lf->address + WORDS_OFF, sizeof(w0));
	KT_EXPECT_EQ(w0, (uintptr_t)lf->address + FN_OFF);
	if (wide) {
		memcpy(&w1, lf->address + WORDS_OFF + 8, sizeof(w1));
		KT_EXPECT_EQ(w1, (uintptr_t)&linker_kernel_file + 8);
	}
	// The memory past the file's bytes is zero; the kernel is a dependency.
	KT_EXPECT_EQ(*(lf->address + IMG + 0xff), 0);
	KT_ASSERT_EQ(lf->ndeps, 1);
	KT_EXPECT_EQ(lf->deps[0], linker_kernel_file);
	KT_EXPECT_EQ(linker_file_lookup_symbol(lf, "kt_mod_fn", 0), lf->address + FN_OFF);
	// A name only the full table has, by name and by address.
	KT_EXPECT_EQ(linker_file_lookup_symbol(lf, "kt_mod_local", 0), lf->address + LOCAL_OFF);
	char name[32];
	long off = -1;
	KT_EXPECT_EQ(linker_search_symbol_name(lf->address + LOCAL_OFF + 2, name, sizeof(name), &off), 0);
	KT_EXPECT_STREQ(name, "kt_mod_local");
	KT_EXPECT_EQ(off, 2);
	KT_EXPECT_EQ(linker_search_symbol_name(lf->address + FN_OFF + 3, name, sizeof(name), &off), 0);
	KT_EXPECT_STREQ(name, "kt_mod_fn");
	KT_EXPECT_EQ(off, 3);
	// The image's code may run: a return instruction at the function's start.
#if defined(__x86_64__)
	*(lf->address + FN_OFF) = (char)0xc3;
	reinterpret_cast<void (*)(void)>(lf->address + FN_OFF)();
#endif
	int refs = linker_kernel_file->refs;
	KT_EXPECT_EQ(linker_file_unload(lf, LINKER_UNLOAD_FORCE), 0);
	KT_EXPECT_EQ(files(), before);
	KT_EXPECT_EQ(linker_kernel_file->refs, refs - 1);
}

KTEST(LinkElfLoad, EveryFaultIsRefusedWithItsMessage)
{
	struct fault {
		const char *what;
		void (*spoil)(image &);
		int error;
		const char *message;           // the console's text, or null for none
	};
	static const fault cases[] = {
		{"magic", [](image &im) { im.b[1] = 'X'; }, ENOEXEC, ""},
		{"class", [](image &im) { im.b[4] = wide ? ELFCLASS32 : ELFCLASS64; }, ENOEXEC,
			"kldload: Unsupported file layout\n"},
		{"version", [](image &im) { im.eh()->e_version = 2; }, ENOEXEC, "kldload: Unsupported file version\n"},
		{"type", [](image &im) { im.eh()->e_type = ET_CORE; }, ENOEXEC, "kldload: Unsupported file type\n"},
		{"machine", [](image &im) { im.eh()->e_machine = 3; }, ENOEXEC, "kldload: Unsupported machine\n"},
		{"phdrs past the page", [](image &im) { im.eh()->e_phoff = 4096 - sizeof(Phdr); }, ENOEXEC,
			"kldload: Unreadable program headers\n"},
		{"one load", [](image &im) { im.ph(1)->p_type = 0x6474e551; }, ENOEXEC, "kldload: Too few sections\n"},
		{"three loads",
			[](image &im) {
				im.eh()->e_phnum = 4;
				*im.ph(3) = *im.ph(1);
			},
			ENOEXEC, "kldload: Too many sections\n"},
		{"no dynamic", [](image &im) { im.ph(2)->p_type = 0x6474e551; }, ENOEXEC,
			"kldload: Object is not dynamically-linked\n"},
		{"interpreter", [](image &im) { im.ph(2)->p_type = PT_INTERP; }, ENOEXEC,
			"kldload: Unsupported file type\n"},
		{"segments out of order", [](image &im) { im.ph(0)->p_memsz = DATA + 1; }, ENOEXEC,
			"kldload: Unsupported segment layout\n"},
		{"file bytes past memory", [](image &im) { im.ph(1)->p_filesz = im.ph(1)->p_memsz + 1; }, ENOEXEC,
			"kldload: Unsupported segment layout\n"},
		{"segment past the file", [](image &im) { im.ph(1)->p_offset = IMG - 0x100; }, ENOEXEC,
			"kldload: Unreadable segment\n"},
		{"symbol entry size", [](image &im) { im.dyn(4)->d_val = 12; }, ENOEXEC,
			"kldload: Corrupt dynamic section\n"},
		{"hash table past the image", [](image &im) { im.hash()[1] = 0x10000000; }, ENOEXEC,
			"kldload: Corrupt dynamic section\n"},
		{"strings without their end", [](image &im) { im.dyn(3)->d_val = 5; }, ENOEXEC,
			"kldload: Corrupt dynamic section\n"},
		{"a name past the strings", [](image &im) { im.sym(1)->st_name = 0x1000; }, ENOEXEC,
			"kldload: Corrupt dynamic section\n"},
		{"relocations past the image", [](image &im) { im.dyn(6)->d_val = 0x10000 * sizeof(Rela); }, ENOEXEC,
			"kldload: Corrupt dynamic section\n"},
		{"a relocation outside the image", [](image &im) { im.rela(0)->r_offset = IMG + PAGE_SIZE - 2; }, ENOEXEC,
			"kldload: relocation outside the image\n"},
		{"a full table whose strings do not end", [](image &im) { im.b[FULLSTR_OFF + sizeof(fullstr) - 1] = 'x'; },
			0, ""},
		{"an undefined symbol", [](image &im) { im.sym(2)->st_name = STR_NOSUCH; }, ENOENT,
			"link_elf: symbol nosuch_kernel_symbol undefined\n"},
		{"a symbol index past the table", [](image &im) { im.rela(1)->r_info = r_info(9, R_WORD); }, ENOENT,
			"link_elf: symbol  undefined\n"},
	};
	static image im;
	kt_memfile_vnode(nullptr, 0);        // its first making has a message of its own
	for (const fault &c : cases) {
		build(im);
		c.spoil(im);
		int before = files();
		u_int seq = msgbufp->write_seq;
		linker_file_t lf = nullptr;
		int error = load(&im, sizeof(im), &lf);
		KT_EXPECT_EQ(error, c.error);
		if (error == 0)
			linker_file_unload(lf, LINKER_UNLOAD_FORCE);
		char out[256];
		console_since(seq, out, sizeof out);
		bool ok = error == c.error && strcmp(out, c.message) == 0 && files() == before;
		if (!ok)
			printf("case %s: error %d, \"%s\"\n", c.what, error, out);
		KT_EXPECT_TRUE(ok);
	}
}

KTEST(LinkElfLoad, AnExecutableLoadsLikeASharedObjectAndACycleEndsALookup)
{
	static image im;
	build(im);
	im.eh()->e_type = ET_EXEC;
	linker_file_t lf = nullptr;
	KT_ASSERT_EQ(load(&im, sizeof(im), &lf), 0);
	linker_file_unload(lf, LINKER_UNLOAD_FORCE);
	// A chain that comes back to itself: the walk stops, the name is not found.
	build(im);
	im.hash()[3 + 1] = 2;
	im.hash()[3 + 2] = 1;
	KT_ASSERT_EQ(load(&im, sizeof(im), &lf), 0);
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(linker_file_lookup_symbol(lf, "kt_other", 0), nullptr);
	char out[128];
	console_since(seq, out, sizeof out);
	KT_EXPECT_STREQ(out, "link_elf_lookup_symbol: corrupt symbol table\n");
	linker_file_unload(lf, LINKER_UNLOAD_FORCE);
}

namespace {

// A directory of the memory root with the files given, and the module path
// pointed at it for the test.
struct hints_dir {
	struct mount *mp;
	struct ktfs_node *dir;
	char saved[1024];
	hints_dir()
	{
		ktfs_make_root(&mp);
		dir = ktfs_add(mp, ktfs_root_node(mp), "mods", VDIR);
		size_t len = sizeof(saved);
		kernel_sysctlbyname(curthread, "kern.module_path", saved, &len, nullptr, 0, nullptr, 0);
		set_path("/nosuchdir;/mods");
	}
	~hints_dir() { set_path(saved); }
	static void set_path(const char *p)
	{
		kernel_sysctlbyname(curthread, "kern.module_path", nullptr, nullptr, p, strlen(p) + 1, nullptr, 0);
	}
	void file(const char *name, const void *data, size_t size)
	{
		struct ktfs_node *np = ktfs_add(mp, dir, name, VREG);
		np->data = static_cast<char *>(malloc(size, M_TEMP, M_WAITOK));
		memcpy(np->data, data, size);
		np->size = size;
	}
};

// A hints file: the version, then a module-version record an entry.
struct hint {
	const char *name;
	int32_t version;
	const char *file;
};

size_t make_hints(uint8_t *out, int32_t format, std::initializer_list<hint> hints)
{
	size_t n = 0;
	auto word = [&](int32_t w) {
		memcpy(out + n, &w, 4);
		n += 4;
	};
	word(format);
	for (const hint &h : hints) {
		size_t lenat = n;
		word(0);
		word(3);
		out[n++] = (uint8_t)strlen(h.name);
		memcpy(out + n, h.name, strlen(h.name));
		n += strlen(h.name);
		while (n % 4 != 0)
			out[n++] = 0;
		word(h.version);
		out[n++] = (uint8_t)strlen(h.file);
		memcpy(out + n, h.file, strlen(h.file));
		n += strlen(h.file);
		int32_t len = (int32_t)(n - lenat - 4);
		memcpy(out + lenat, &len, 4);
	}
	return n;
}

} // namespace

KTEST(LinkElfLoad, HintsPickTheVersionTheRangeAsksFor)
{
	static image good;
	build(good);
	static const uint8_t junk[64] = {0x7f, 'E', 'L', 'F', 9};     // no class: "Unsupported file layout"
	hints_dir d;
	// Only v3.ko links; what the search picks shows in the answer: a file
	// that links but provides no version of modx is ENOENT, the others
	// ENOEXEC.
	d.file("v1.ko", junk, sizeof(junk));
	d.file("v2.ko", junk, sizeof(junk));
	d.file("v3.ko", &good, sizeof(good));
	static uint8_t hints[512];
	size_t n = make_hints(hints, 1, {{"modx", 1, "v1.ko"}, {"modx", 3, "v3"}, {"modx", 2, "v2.ko"}});
	d.file("linker.hints", hints, n);
	const struct mod_depend best = {1, 5, 3}, preferred = {1, 2, 3};
	int before = files();
	linker_file_t lf = nullptr;
	KT_EXPECT_EQ(linker_load_module(nullptr, "modx", nullptr, &best, &lf), ENOENT);
	KT_EXPECT_EQ(linker_load_module(nullptr, "modx", nullptr, &preferred, &lf), ENOEXEC);
	KT_EXPECT_EQ(files(), before);
	// No range: the first record of the name, v1.ko.
	KT_EXPECT_EQ(linker_load_module(nullptr, "modx", nullptr, nullptr, &lf), ENOEXEC);
	// A name no record has: the module's name as a file's, with ".ko".
	d.file("mody.ko", &good, sizeof(good));
	KT_ASSERT_EQ(linker_load_module(nullptr, "mody", nullptr, nullptr, &lf), 0);
	KT_EXPECT_STREQ(lf->pathname, "/mods/mody.ko");
	KT_EXPECT_EQ(linker_file_unload(lf, LINKER_UNLOAD_FORCE), 0);
	KT_EXPECT_EQ(files(), before);
}

KTEST(LinkElfLoad, HintsTheSearchPassesOver)
{
	static image good;
	build(good);
	struct hcase {
		const char *what;
		int32_t format;
		size_t pad_to;               // the file's size when larger
		const char *message;
		int error;                   // of loading "modz", whose file modz.ko links
	};
	static const hcase cases[] = {
		{"another version", 2, 0, "hints file version mismatch 2\n", 0},
		{"too large", 1, 102401, "hints file too large 102401\n", 0},
		{"just small enough", 1, 102400, "", ENOENT},
	};
	static uint8_t hints[102401];
	for (const hcase &c : cases) {
		hints_dir d;
		d.file("modz.ko", &good, sizeof(good));
		memset(hints, 0, sizeof(hints));
		// The hints name a file that is not there: no fallback in that case.
		size_t n = make_hints(hints, c.format, {{"modz", 1, "gone.ko"}});
		if (c.pad_to > n)
			n = c.pad_to;
		d.file("linker.hints", hints, n);
		u_int seq = msgbufp->write_seq;
		linker_file_t lf = nullptr;
		int error = linker_load_module(nullptr, "modz", nullptr, nullptr, &lf);
		char out[256];
		console_since(seq, out, sizeof out);
		bool ok = error == c.error && strncmp(out, c.message, strlen(c.message)) == 0;
		if (!ok)
			printf("case %s: error %d, \"%s\"\n", c.what, error, out);
		KT_EXPECT_TRUE(ok);
		if (error == 0)
			linker_file_unload(lf, LINKER_UNLOAD_FORCE);
	}
}

// The security policy's module-load check on the opened file: verified
// execution, once active, refuses a file without a valid fingerprint;
// before it is, a raised securelevel refuses. No file is made either way.
KTEST(LinkElfLoad, TheLoadCheckRefusesBeforeAFileIsMade)
{
	static image good;
	build(good);
	hints_dir d;
	d.file("m.ko", &good, sizeof(good));
	int state = mac_veriexec_state, level = securelevel;
	struct {
		int state, securelevel, error;
	} const cases[] = {
		{VERIEXEC_STATE_LOADED | VERIEXEC_STATE_ACTIVE, 0, EAUTH},
		{0, 1, EPERM},
		{0, 0, 0},
	};
	for (const auto &c : cases) {
		mac_veriexec_state = c.state;
		securelevel = c.securelevel;
		int before = files();
		linker_file_t lf = nullptr;
		int error = linker_load_module("/mods/m.ko", nullptr, nullptr, nullptr, &lf);
		mac_veriexec_state = state;
		securelevel = level;
		KT_EXPECT_EQ(error, c.error);
		KT_EXPECT_EQ(files(), before + (c.error == 0 ? 1 : 0));
		if (error == 0)
			linker_file_unload(lf, LINKER_UNLOAD_FORCE);
	}
}

namespace {

// Loader records {type, size, data padded to 4}, ended by {0, 0}.
struct md_block {
	alignas(4) uint8_t b[256];
	size_t n = 0;
	void rec(uint32_t type, const void *data, uint32_t len)
	{
		memcpy(b + n, &type, 4);
		memcpy(b + n + 4, &len, 4);
		memcpy(b + n + 8, data, len);
		n += 8 + ((len + 3) & ~3u);
	}
	void word(uint32_t type, uint32_t w) { rec(type, &w, 4); }
	void str(uint32_t type, const char *s) { rec(type, s, (uint32_t)strlen(s) + 1); }
	void end() { memset(b + n, 0, 8); }
};

} // namespace

// A module the loader placed in memory: the class takes it where it is,
// checks its tables against the loader's size, moves its relative words
// at once and resolves its symbols when it is finished; its unload hands
// the record back and leaves the bytes. A record of another type, one
// without its dynamic section and an unknown name are refused.
KTEST(LinkElfLoad, APreloadedModuleLinksInPlace)
{
	static image im;
	build(im);
	const vm_size_t size = IMG + PAGE_SIZE;
	vm_offset_t mem = kmem_alloc(kernel_map, size);
	KT_ASSERT_NE(mem, 0u);
	memcpy((void *)mem, &im, sizeof(im));
	static md_block md;
	md = md_block{};
	md.str(MODINFO_NAME, "ktpre.ko");
	md.str(MODINFO_TYPE, "elf module");
	md.word(MODINFO_ADDR, (uint32_t)mem);
	md.word(MODINFO_SIZE, (uint32_t)size);
	md.word(MODINFO_METADATA_DYNAMIC, (uint32_t)DYN_OFF);
	md.str(MODINFO_NAME, "disk0");
	md.str(MODINFO_TYPE, "md_image");
	md.str(MODINFO_NAME, "nodyn.ko");
	md.str(MODINFO_TYPE, "elf module");
	md.word(MODINFO_ADDR, (uint32_t)mem);
	md.word(MODINFO_SIZE, (uint32_t)size);
	md.end();
	caddr_t saved = preload_metadata;
	preload_metadata = (caddr_t)md.b;
	int before = files();
	linker_file_t lf = nullptr;
	KT_EXPECT_EQ(LINKER_LINK_PRELOAD(&link_elf_class, "disk0", &lf), EFTYPE);
	KT_EXPECT_EQ(LINKER_LINK_PRELOAD(&link_elf_class, "nodyn.ko", &lf), EINVAL);
	KT_EXPECT_EQ(LINKER_LINK_PRELOAD(&link_elf_class, "nosuch.ko", &lf), ENOENT);
	KT_EXPECT_EQ(files(), before);
	int error = LINKER_LINK_PRELOAD(&link_elf_class, "ktpre.ko", &lf);
	KT_EXPECT_EQ(error, 0);
	if (error == 0) {
		KT_EXPECT_EQ(lf->address, (caddr_t)mem);
		uintptr_t w0, w1;
		memcpy(&w0, (void *)(mem + WORDS_OFF), sizeof(w0));
		KT_EXPECT_EQ(w0, (uintptr_t)mem + FN_OFF);
		// The kernel linker's start-up makes the kernel its first dependency.
		linker_kernel_file->refs++;
		KT_EXPECT_EQ(linker_file_add_dependency(lf, linker_kernel_file), 0);
		KT_EXPECT_EQ(LINKER_LINK_PRELOAD_FINISH(lf), 0);
		if (wide) {
			memcpy(&w1, (void *)(mem + WORDS_OFF + 8), sizeof(w1));
			KT_EXPECT_EQ(w1, (uintptr_t)&linker_kernel_file + 8);
		}
		KT_EXPECT_EQ(linker_file_lookup_symbol(lf, "kt_mod_fn", 0), (caddr_t)mem + FN_OFF);
		KT_EXPECT_EQ(linker_file_unload(lf, LINKER_UNLOAD_FORCE), 0);
		KT_EXPECT_EQ(preload_search_by_name("ktpre.ko"), nullptr);
		// The bytes stay the loader's.
		memcpy(&w0, (void *)(mem + WORDS_OFF), sizeof(w0));
		KT_EXPECT_EQ(w0, (uintptr_t)mem + FN_OFF);
	}
	KT_EXPECT_EQ(files(), before);
	preload_metadata = saved;
	kmem_free(kernel_map, mem, size);
}
