// The kernel's symbols as the board's loader hands them over. The kernel
// file is the running executable (with the shared library holding the
// kernel, where there is one): its full symbol table is read from it
// and written into the window in the system's 32-bit format, as a symbol
// block (size, symbols, size, strings) and a dynamic section with a hash
// table over the global symbols, which stand for the kernel image's own.
#include <fcntl.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "host/machine.h"
#include "sys/sys/elf32.h"

namespace {

// The executable's own records: 64-bit on the x86-64 host, 32-bit on ARM
// (the same fields, addresses and sizes of the class's width).
template <typename Addr> struct elf_ehdr {
	unsigned char e_ident[16];
	uint16_t e_type, e_machine;
	uint32_t e_version;
	Addr e_entry, e_phoff, e_shoff;
	uint32_t e_flags;
	uint16_t e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(elf_ehdr<uint64_t>) == 64 && sizeof(elf_ehdr<uint32_t>) == 52);

template <typename Addr> struct elf_shdr {
	uint32_t sh_name, sh_type;
	Addr sh_flags, sh_addr, sh_offset, sh_size;
	uint32_t sh_link, sh_info;
	Addr sh_addralign, sh_entsize;
};
static_assert(sizeof(elf_shdr<uint64_t>) == 64 && sizeof(elf_shdr<uint32_t>) == 40);

struct Elf64_Sym {
	uint32_t st_name;
	uint8_t st_info, st_other;
	uint16_t st_shndx;
	uint64_t st_value, st_size;
};
static_assert(sizeof(Elf64_Sym) == 24);

struct Elf64_Phdr {
	uint32_t p_type, p_flags;
	uint64_t p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align;
};
static_assert(sizeof(Elf64_Phdr) == 56);

struct elf64_class {
	using ehdr = elf_ehdr<uint64_t>;
	using shdr = elf_shdr<uint64_t>;
	using phdr = Elf64_Phdr;
	using sym = Elf64_Sym;
};
struct elf32_class {
	using ehdr = elf_ehdr<uint32_t>;
	using shdr = elf_shdr<uint32_t>;
	using phdr = Elf32_Phdr;
	using sym = Elf32_Sym;
};
#if defined(__LP64__)
using own_class = elf64_class;
constexpr uint8_t own_elf_class = 2;
#else
using own_class = elf32_class;
constexpr uint8_t own_elf_class = ELFCLASS32;
#endif

constexpr uint32_t SHT_SYMTAB = 2;
constexpr unsigned EI_CLASS = 4;

// The executable mapped read-only: its tables are read where they lie, and
// only the pages of the symbol and string tables are touched.
struct mapped_file {
	const unsigned char *p = nullptr;
	size_t size = 0;
	~mapped_file()
	{
		if (p != nullptr)
			munmap((void *)p, size);
	}
	bool holds(uint64_t off, uint64_t len) const { return off <= size && len <= size - off; }
};

bool map_file(const char *path, mapped_file &m)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat st;
	void *p = MAP_FAILED;
	if (fstat(fd, &st) == 0 && st.st_size > 0)
		p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
	close(fd);
	if (p == MAP_FAILED)
		return false;
	m.p = (const unsigned char *)p;
	m.size = (size_t)st.st_size;
	return true;
}

// The kernel's functions have C++ linkage; the system's tables hold plain
// names. A name at global scope, "_Z" [ "L" ] <length> <identifier>
// <parameters>, or in a file's anonymous namespace, "_ZN12_GLOBAL__N_1"
// [ "L" ] <length> <identifier> "E" <parameters>, becomes the identifier.
// Clones (".cold", ".isra.0") and every other form keep their name.
// The result points into the name itself: no copy a symbol.
struct name_view {
	const char *p;
	size_t len;
};

name_view plain_name(const char *name)
{
	static const char anon[] = "N12_GLOBAL__N_1";
	name_view whole{name, strlen(name)};
	if (strncmp(name, "_Z", 2) != 0 || memchr(name, '.', whole.len) != nullptr)
		return whole;
	const char *p = name + 2;
	bool nested = strncmp(p, anon, sizeof(anon) - 1) == 0;
	if (nested)
		p += sizeof(anon) - 1;
	if (*p == 'L')
		p++;
	if (*p < '1' || *p > '9')
		return whole;
	size_t len = 0;
	while (*p >= '0' && *p <= '9' && len < 4096)
		len = len * 10 + (size_t)(*p++ - '0');
	if (strnlen(p, len) < len || p[len] == '\0' || (nested && p[len] != 'E'))
		return whole;
	return name_view{p, len};
}

// The block is written in place: the sizes are known before a byte is.
struct writer {
	unsigned char *at;
	template <typename T> void put(const T &v)
	{
		memcpy(at, &v, sizeof(v));
		at += sizeof(v);
	}
	void bytes(const void *b, size_t n)
	{
		memcpy(at, b, n);
		at += n;
	}
};

size_t round4(size_t n) { return (n + 3) & ~(size_t)3; }

constexpr uint32_t SHT_NOTE = 7;

// The executable's header, when its section table is whole.
template <typename Ehdr, typename Shdr> bool read_ehdr(const mapped_file &f, Ehdr &eh)
{
	if (!f.holds(0, sizeof(eh)))
		return false;
	memcpy(&eh, f.p, sizeof(eh));
	return memcmp(eh.e_ident, "\x7f" "ELF", 4) == 0 && eh.e_ident[EI_CLASS] == own_elf_class &&
	    eh.e_shentsize == sizeof(Shdr) && eh.e_shnum != 0 &&
	    f.holds(eh.e_shoff, (uint64_t)eh.e_shnum * sizeof(Shdr));
}

// The linker's identity of the file (its notes, the build id among them):
// what a saved block is checked against. Empty when there is none.
std::vector<unsigned char> file_identity(const mapped_file &f)
{
	using Ehdr = own_class::ehdr;
	using Shdr = own_class::shdr;
	std::vector<unsigned char> id;
	Ehdr eh;
	if (!read_ehdr<Ehdr, Shdr>(f, eh))
		return id;
	for (size_t i = 0; i < eh.e_shnum; i++) {
		Shdr s;
		memcpy(&s, f.p + eh.e_shoff + i * sizeof(Shdr), sizeof(s));
		if (s.sh_type == SHT_NOTE && s.sh_size <= 4096 && f.holds(s.sh_offset, s.sh_size))
			id.insert(id.end(), f.p + s.sh_offset, f.p + s.sh_offset + s.sh_size);
	}
	return id;
}

// Symbols of code and data that the 32-bit tables can hold, appended in the
// file's order (locals first, as the linker writes them).
bool collect_symbols(const mapped_file &f, std::vector<name_view> &names, std::vector<Elf32_Sym> &all, size_t &strsz,
    uint32_t &nglobal)
{
	using Ehdr = own_class::ehdr;
	using Shdr = own_class::shdr;
	using Sym = own_class::sym;
	Ehdr eh;
	if (!read_ehdr<Ehdr, Shdr>(f, eh))
		return false;
	auto section = [&](size_t i) {
		Shdr s;
		memcpy(&s, f.p + eh.e_shoff + i * sizeof(Shdr), sizeof(s));
		return s;
	};
	Shdr symsec{};
	bool found = false;
	for (size_t i = 0; i < eh.e_shnum; i++) {
		Shdr s = section(i);
		if (s.sh_type == SHT_SYMTAB) {
			symsec = s;
			found = true;
		}
	}
	if (!found || symsec.sh_link >= eh.e_shnum || symsec.sh_entsize != sizeof(Sym) ||
	    !f.holds(symsec.sh_offset, symsec.sh_size))
		return false;
	const Shdr strsec = section(symsec.sh_link);
	// Names are read up to their terminator: the table must end in one.
	if (strsec.sh_size == 0 || !f.holds(strsec.sh_offset, strsec.sh_size) ||
	    f.p[strsec.sh_offset + strsec.sh_size - 1] != '\0')
		return false;
	const char *const strs = (const char *)f.p + strsec.sh_offset;
	const size_t nstrs = strsec.sh_size;
	const size_t nsyms = symsec.sh_size / sizeof(Sym);
	const unsigned char *const symp = f.p + symsec.sh_offset;
	all.reserve(all.size() + nsyms);
	names.reserve(names.size() + nsyms);
	// A sanitizer runtime's wrappers ("__interceptor_printf" and the libc
	// name aliased to it) are the host's, not the kernel's: leave them out,
	// or the kernel's own printf would have a twin.
	std::unordered_set<uint64_t> wrapped;
	for (size_t i = 1; i < nsyms; i++) {
		Sym s;
		memcpy(&s, symp + i * sizeof(Sym), sizeof(s));
		if (s.st_name != 0 && s.st_name < nstrs - 1 && strncmp(&strs[s.st_name], "__interceptor_", 14) == 0)
			wrapped.insert((uint64_t)s.st_value);
	}
	for (size_t i = 1; i < nsyms; i++) {
		Sym s;
		memcpy(&s, symp + i * sizeof(Sym), sizeof(s));
		if (!wrapped.empty() && wrapped.count((uint64_t)s.st_value) != 0)
			continue;
		uint8_t type = ELF32_ST_TYPE(s.st_info), bind = ELF32_ST_BIND(s.st_info);   // same packing
		// ARM's mapping symbols ($a, $d) mark code and data, and name nothing.
		if (s.st_name == 0 || s.st_name >= nstrs - 1 || s.st_shndx == SHN_UNDEF || strs[s.st_name] == '$' ||
		    (type != STT_NOTYPE && type != STT_OBJECT && type != STT_FUNC) || (uint64_t)s.st_value > UINT32_MAX ||
		    (uint64_t)s.st_size > UINT32_MAX)
			continue;
		name_view name = plain_name(&strs[s.st_name]);
		Elf32_Sym e{};
		e.st_name = (uint32_t)strsz;
		e.st_value = (uint32_t)s.st_value;
		e.st_size = (uint32_t)s.st_size;
		e.st_info = ELF32_ST_INFO(bind, type);
		e.st_shndx = s.st_shndx;
		strsz += name.len + 1;
		all.push_back(e);
		names.push_back(name);
		if (bind != STB_LOCAL)
			nglobal++;
	}
	return true;
}

// The files' symbols in one block; a name two files define is found as the
// first file's.
bool build_symbols(const mapped_file *const *files, size_t nfiles, uint32_t base_kva, std::vector<unsigned char> &out,
    host_kernel_symtab &where)
{
	// A first pass sizes the string table.
	std::vector<name_view> names;
	std::vector<Elf32_Sym> all(1, Elf32_Sym{});
	size_t strsz = 1;
	uint32_t nglobal = 0;
	for (size_t i = 0; i < nfiles; i++)
		if (!collect_symbols(*files[i], names, all, strsz, nglobal))
			return false;

	// The dynamic section, the hash table and the global symbols, then the
	// symbol block; the strings are shared.
	uint32_t nchain = nglobal + 1;
	uint32_t nbucket = nchain / 2 + 1;
	constexpr size_t NDYN = 6;
	size_t hash_off = NDYN * sizeof(Elf32_Dyn);
	size_t dynsym_off = hash_off + (2 + nbucket + nchain) * 4;
	size_t block_off = dynsym_off + nchain * sizeof(Elf32_Sym);
	size_t strs_off = block_off + 4 + all.size() * sizeof(Elf32_Sym) + 4;   // 16-byte symbols keep 4-alignment
	size_t total = strs_off + strsz;
	if (total > 0x40000000)
		return false;
	const Elf32_Dyn dyn[NDYN] = {
		{DT_HASH, base_kva + (uint32_t)hash_off},
		{DT_STRTAB, base_kva + (uint32_t)strs_off},
		{DT_SYMTAB, base_kva + (uint32_t)dynsym_off},
		{DT_STRSZ, (uint32_t)strsz},
		{DT_SYMENT, (uint32_t)sizeof(Elf32_Sym)},
		{DT_NULL, 0},
	};
	out.assign(round4(total), 0);
	unsigned char *const base = out.data();
	char *const strtab = (char *)base + strs_off;
	for (size_t i = 0; i < names.size(); i++)
		memcpy(strtab + all[i + 1].st_name, names[i].p, names[i].len);   // the zeroes stay as terminators

	writer w{base};
	for (const Elf32_Dyn &d : dyn)
		w.put(d);
	w.put(nbucket);
	w.put(nchain);
	uint32_t *buckets = (uint32_t *)(void *)w.at;
	uint32_t *chains = buckets + nbucket;
	Elf32_Sym *globals = (Elf32_Sym *)(void *)(chains + nchain);
	uint32_t g = 1;
	for (size_t i = 1; i < all.size(); i++)
		if (ELF32_ST_BIND(all[i].st_info) != STB_LOCAL)
			memcpy(&globals[g++], &all[i], sizeof(Elf32_Sym));
	for (uint32_t i = nchain; i-- > 1;) {
		Elf32_Sym e;
		memcpy(&e, &globals[i], sizeof(e));
		uint32_t h = elf_hash(strtab + e.st_name) % nbucket;
		uint32_t head;
		memcpy(&head, &buckets[h], 4);
		memcpy(&chains[i], &head, 4);
		memcpy(&buckets[h], &i, 4);
	}
	w.at = base + block_off;
	w.put((uint32_t)(all.size() * sizeof(Elf32_Sym)));
	w.bytes(all.data(), all.size() * sizeof(Elf32_Sym));
	w.at = base + strs_off - 4;
	w.put((uint32_t)strsz);
	where.dynamic = base_kva;
	where.ssym = base_kva + (uint32_t)block_off;
	where.esym = base_kva + (uint32_t)(strs_off + strsz);
	return true;
}

bool build_symbols(const mapped_file &f, uint32_t base_kva, std::vector<unsigned char> &out, host_kernel_symtab &where)
{
	const mapped_file *files[] = {&f};
	return build_symbols(files, 1, base_kva, out, where);
}

// A block saved beside the executable when it is linked ("<file>.ksyms"),
// made for base 0: the loader moves its three addresses to the window's.
// It stands for the file only while the file's notes are the same.
struct saved_header {
	char magic[8];
	uint32_t id_len;
	uint32_t dynamic, ssym, esym;
	uint64_t block_len;
};
static_assert(sizeof(saved_header) == 32);
constexpr char SAVED_MAGIC[8] = {'K', 'S', 'Y', 'M', 'S', '0', '0', '1'};

void rebase(unsigned char *block, size_t size, uint32_t base_kva, host_kernel_symtab &where)
{
	for (size_t off = 0; off + sizeof(Elf32_Dyn) <= size; off += sizeof(Elf32_Dyn)) {
		Elf32_Dyn d;
		memcpy(&d, block + off, sizeof(d));
		if (d.d_tag == DT_NULL)
			break;
		if (d.d_tag == DT_HASH || d.d_tag == DT_STRTAB || d.d_tag == DT_SYMTAB) {
			d.d_val += base_kva;
			memcpy(block + off, &d, sizeof(d));
		}
	}
	where.dynamic += base_kva;
	where.ssym += base_kva;
	where.esym += base_kva;
}

bool read_all(int fd, void *p, size_t n)
{
	for (size_t done = 0; done < n;) {
		ssize_t r = read(fd, (char *)p + done, n - done);
		if (r <= 0)
			return false;
		done += (size_t)r;
	}
	return true;
}

// The saved file is mapped, not read: every kernel test is a process of
// its own, and reading its 3 MB into zeroed memory was a sixth of the
// host system time of one. Only the page the rebase writes is copied.
struct saved_map {
	void *p = nullptr;
	size_t size = 0;
	~saved_map() { drop(); }
	void drop()
	{
		if (p != nullptr)
			munmap(p, size);
		p = nullptr;
		size = 0;
	}
};

bool load_saved(const mapped_file &self, uint32_t base_kva, saved_map &map, host_kernel_symblock &out,
    host_kernel_symtab &where)
{
	char path[4096];
	ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 8);
	if (n <= 0 || (size_t)n >= sizeof(path) - 8)
		return false;
	memcpy(path + n, ".ksyms", 7);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	std::vector<unsigned char> id = file_identity(self);
	saved_header h;
	struct stat st;
	bool ok = !id.empty() && fstat(fd, &st) == 0 && read_all(fd, &h, sizeof(h)) &&
	    memcmp(h.magic, SAVED_MAGIC, sizeof(h.magic)) == 0 && h.id_len == id.size() &&
	    h.block_len == (uint64_t)st.st_size - sizeof(h) - h.id_len && h.block_len < 0x40000000 &&
	    h.block_len >= sizeof(Elf32_Dyn) && h.esym <= h.block_len && h.ssym < h.esym && h.dynamic == 0;
	void *p = MAP_FAILED;
	if (ok)
		p = mmap(nullptr, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	close(fd);
	if (p == MAP_FAILED)
		return false;
	map.drop();
	map.p = p;
	map.size = (size_t)st.st_size;
	unsigned char *at = (unsigned char *)p + sizeof(h);
	if (memcmp(at, id.data(), id.size()) != 0) {
		map.drop();
		return false;
	}
	at += id.size();
	where = host_kernel_symtab{h.dynamic, h.ssym, h.esym};
	rebase(at, (size_t)h.block_len, base_kva, where);
	out = host_kernel_symblock{at, (size_t)h.block_len};
	return true;
}

// The shared library the kernel is linked in (the sanitizer tree's fuzz
// targets), found as the module that holds this code: its path and how far
// from its link address it was loaded. False when the executable holds it.
struct kernel_module {
	std::string path;
	uintptr_t bias = 0;
};

// The module this code is linked in, by the linker's mark of its own ELF
// header: a shared object's is where its first segment was loaded, and its
// link address is that segment's.
extern "C" char __ehdr_start[];

bool kernel_library(kernel_module &m)
{
	using Ehdr = own_class::ehdr;
	using Phdr = own_class::phdr;
	constexpr uint16_t ET_DYN = 3;
	constexpr uint32_t PT_LOAD = 1;
	Ehdr eh;
	memcpy(&eh, __ehdr_start, sizeof(eh));
	if (eh.e_type != ET_DYN)
		return false;
	Dl_info info{};
	if (dladdr(__ehdr_start, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0')
		return false;
	m.path = info.dli_fname;
	m.bias = (uintptr_t)__ehdr_start;
	for (size_t i = 0; i < eh.e_phnum; i++) {
		Phdr ph;
		memcpy(&ph, __ehdr_start + eh.e_phoff + i * sizeof(Phdr), sizeof(ph));
		if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
			m.bias -= (uintptr_t)ph.p_vaddr;
			break;
		}
	}
	return true;
}

} // namespace

bool host_kernel_symbols_save(const char *exe, const char *out_path)
{
	mapped_file f;
	if (!map_file(exe, f))
		return false;
	std::vector<unsigned char> block, id = file_identity(f);
	host_kernel_symtab where{};
	if (id.empty() || !build_symbols(f, 0, block, where))
		return false;
	saved_header h{};
	memcpy(h.magic, SAVED_MAGIC, sizeof(h.magic));
	h.id_len = (uint32_t)id.size();
	h.dynamic = where.dynamic;
	h.ssym = where.ssym;
	h.esym = where.esym;
	h.block_len = block.size();
	std::string tmp = std::string(out_path) + ".tmp";
	FILE *fp = fopen(tmp.c_str(), "wb");
	if (fp == nullptr)
		return false;
	bool ok = fwrite(&h, sizeof(h), 1, fp) == 1 && fwrite(id.data(), id.size(), 1, fp) == 1 &&
	    fwrite(block.data(), block.size(), 1, fp) == 1;
	ok = fclose(fp) == 0 && ok;
	if (!ok || rename(tmp.c_str(), out_path) != 0) {
		unlink(tmp.c_str());
		return false;
	}
	return true;
}

// A process that boots kernel after kernel (the kernel tests) reads its
// executable's table once: from the block saved when it was linked, else
// from the table itself.
const host_kernel_symblock *host_kernel_symbols(uint32_t base_kva, host_kernel_symtab &where)
{
	static std::mutex lock;
	static saved_map map;
	static std::vector<unsigned char> built;
	static host_kernel_symblock block;
	static host_kernel_symtab block_where;
	static uint32_t block_base;
	static bool have;
	std::lock_guard<std::mutex> g(lock);
	if (!have || block_base != base_kva) {
		have = false;
		mapped_file self, lib;
		if (!map_file("/proc/self/exe", self))
			return nullptr;
		kernel_module km;
		if (kernel_library(km)) {
			// Its symbols are its link addresses, and the kernel keeps
			// addresses of its image in 32-bit words: moved, nothing of it
			// would hold.
			if (km.bias != 0) {
				fprintf(stderr, "ksyms: %s was loaded at %#lx from its link address\n", km.path.c_str(),
				    (unsigned long)km.bias);
				abort();
			}
			if (!map_file(km.path.c_str(), lib))
				return nullptr;
			map.drop();
			const mapped_file *files[] = {&lib, &self};
			if (!build_symbols(files, 2, base_kva, built, block_where))
				return nullptr;
			block = host_kernel_symblock{built.data(), built.size()};
		} else if (load_saved(self, base_kva, map, block, block_where)) {
			built.clear();
		} else {
			map.drop();
			if (!build_symbols(self, base_kva, built, block_where))
				return nullptr;
			block = host_kernel_symblock{built.data(), built.size()};
		}
		block_base = base_kva;
		have = true;
	}
	where = block_where;
	return &block;
}
