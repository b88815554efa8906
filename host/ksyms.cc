// The kernel's symbols as the board's loader hands them over. The kernel
// file is the running executable: its full symbol table is read from it
// and written into the window in the system's 32-bit format, as a symbol
// block (size, symbols, size, strings) and a dynamic section with a hash
// table over the global symbols, which stand for the kernel image's own.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/machine.h"
#include "sys/sys/elf32.h"

namespace {

// The executable's own 64-bit records.
struct Elf64_Ehdr {
	unsigned char e_ident[16];
	uint16_t e_type, e_machine;
	uint32_t e_version;
	uint64_t e_entry, e_phoff, e_shoff;
	uint32_t e_flags;
	uint16_t e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(Elf64_Ehdr) == 64);

struct Elf64_Shdr {
	uint32_t sh_name, sh_type;
	uint64_t sh_flags, sh_addr, sh_offset, sh_size;
	uint32_t sh_link, sh_info;
	uint64_t sh_addralign, sh_entsize;
};
static_assert(sizeof(Elf64_Shdr) == 64);

struct Elf64_Sym {
	uint32_t st_name;
	uint8_t st_info, st_other;
	uint16_t st_shndx;
	uint64_t st_value, st_size;
};
static_assert(sizeof(Elf64_Sym) == 24);

constexpr uint32_t SHT_SYMTAB = 2;
constexpr unsigned EI_CLASS = 4, ELFCLASS64 = 2;

bool read_at(int fd, uint64_t off, void *buf, size_t len)
{
	size_t done = 0;
	while (done < len) {
		ssize_t n = pread(fd, (char *)buf + done, len - done, (off_t)(off + done));
		if (n <= 0)
			return false;
		done += (size_t)n;
	}
	return true;
}

// The kernel's functions have C++ linkage; the system's tables hold plain
// names. A name at global scope, "_Z" [ "L" ] <length> <identifier>
// <parameters>, or in a file's anonymous namespace, "_ZN12_GLOBAL__N_1"
// [ "L" ] <length> <identifier> "E" <parameters>, becomes the identifier.
// Clones (".cold", ".isra.0") and every other form keep their name.
std::string plain_name(const char *name)
{
	static const char anon[] = "N12_GLOBAL__N_1";
	if (strncmp(name, "_Z", 2) != 0 || strchr(name, '.') != nullptr)
		return name;
	const char *p = name + 2;
	bool nested = strncmp(p, anon, sizeof(anon) - 1) == 0;
	if (nested)
		p += sizeof(anon) - 1;
	if (*p == 'L')
		p++;
	if (*p < '1' || *p > '9')
		return name;
	size_t len = 0;
	while (*p >= '0' && *p <= '9' && len < 4096)
		len = len * 10 + (size_t)(*p++ - '0');
	if (strnlen(p, len) < len || p[len] == '\0' || (nested && p[len] != 'E'))
		return name;
	return std::string(p, len);
}

struct ksym {
	uint32_t name;
	Elf32_Sym sym;
};

template <typename T> void put(std::vector<unsigned char> &out, const T &v)
{
	const unsigned char *b = (const unsigned char *)&v;
	out.insert(out.end(), b, b + sizeof(v));
}

void put_word(std::vector<unsigned char> &out, uint32_t v) { put(out, v); }

void align4(std::vector<unsigned char> &out)
{
	while (out.size() % 4 != 0)
		out.push_back(0);
}

} // namespace

bool host_kernel_symbols(uint32_t base_kva, std::vector<unsigned char> &out, host_kernel_symtab &where)
{
	int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	Elf64_Ehdr eh;
	std::vector<Elf64_Shdr> sh;
	std::vector<Elf64_Sym> syms;
	std::vector<char> strs;
	bool ok = read_at(fd, 0, &eh, sizeof(eh)) && memcmp(eh.e_ident, "\x7f" "ELF", 4) == 0 &&
	    eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shnum > 0;
	if (ok) {
		sh.resize(eh.e_shnum);
		ok = read_at(fd, eh.e_shoff, sh.data(), sh.size() * sizeof(Elf64_Shdr));
	}
	const Elf64_Shdr *symsec = nullptr;
	if (ok)
		for (const Elf64_Shdr &s : sh)
			if (s.sh_type == SHT_SYMTAB)
				symsec = &s;
	ok = ok && symsec != nullptr && symsec->sh_link < sh.size() && symsec->sh_entsize == sizeof(Elf64_Sym);
	if (ok) {
		const Elf64_Shdr &strsec = sh[symsec->sh_link];
		syms.resize(symsec->sh_size / sizeof(Elf64_Sym));
		strs.resize(strsec.sh_size + 1);
		ok = read_at(fd, symsec->sh_offset, syms.data(), syms.size() * sizeof(Elf64_Sym)) &&
		    read_at(fd, strsec.sh_offset, strs.data(), strsec.sh_size);
		strs.back() = '\0';
	}
	close(fd);
	if (!ok)
		return false;

	// Symbols of code and data that the 32-bit tables can hold; locals first,
	// as in the executable.
	std::string strtab(1, '\0');
	std::vector<Elf32_Sym> all(1, Elf32_Sym{}), globals(1, Elf32_Sym{});
	for (size_t i = 1; i < syms.size(); i++) {
		const Elf64_Sym &s = syms[i];
		uint8_t type = ELF32_ST_TYPE(s.st_info), bind = ELF32_ST_BIND(s.st_info);   // same packing
		if (s.st_name == 0 || s.st_name >= strs.size() - 1 || s.st_shndx == SHN_UNDEF ||
		    (type != STT_NOTYPE && type != STT_OBJECT && type != STT_FUNC) || s.st_value > UINT32_MAX ||
		    s.st_size > UINT32_MAX)
			continue;
		std::string name = plain_name(&strs[s.st_name]);
		Elf32_Sym e{};
		e.st_name = (uint32_t)strtab.size();
		e.st_value = (uint32_t)s.st_value;
		e.st_size = (uint32_t)s.st_size;
		e.st_info = ELF32_ST_INFO(bind, type);
		e.st_shndx = s.st_shndx;
		strtab += name;
		strtab += '\0';
		all.push_back(e);
		if (bind != STB_LOCAL)
			globals.push_back(e);
	}

	// The dynamic section, the hash table and the global symbols, then the
	// symbol block; the strings are shared.
	uint32_t nchain = (uint32_t)globals.size();
	uint32_t nbucket = nchain / 2 + 1;
	std::vector<uint32_t> buckets(nbucket, 0), chains(nchain, 0);
	for (uint32_t i = nchain; i-- > 1;) {
		uint32_t h = elf_hash(strtab.c_str() + globals[i].st_name) % nbucket;
		chains[i] = buckets[h];
		buckets[h] = i;
	}
	constexpr size_t NDYN = 6;
	size_t hash_off = NDYN * sizeof(Elf32_Dyn);
	size_t dynsym_off = hash_off + (2 + nbucket + nchain) * 4;
	size_t block_off = dynsym_off + nchain * sizeof(Elf32_Sym);
	size_t strs_off = block_off + 4 + all.size() * sizeof(Elf32_Sym) + 4;   // 16-byte symbols keep 4-alignment
	size_t total = strs_off + strtab.size();
	if (total > 0x40000000)
		return false;
	const Elf32_Dyn dyn[NDYN] = {
		{DT_HASH, base_kva + (uint32_t)hash_off},
		{DT_STRTAB, base_kva + (uint32_t)strs_off},
		{DT_SYMTAB, base_kva + (uint32_t)dynsym_off},
		{DT_STRSZ, (uint32_t)strtab.size()},
		{DT_SYMENT, (uint32_t)sizeof(Elf32_Sym)},
		{DT_NULL, 0},
	};
	out.clear();
	out.reserve(total + 4);
	for (const Elf32_Dyn &d : dyn)
		put(out, d);
	put_word(out, nbucket);
	put_word(out, nchain);
	for (uint32_t b : buckets)
		put_word(out, b);
	for (uint32_t c : chains)
		put_word(out, c);
	for (const Elf32_Sym &s : globals)
		put(out, s);
	put_word(out, (uint32_t)(all.size() * sizeof(Elf32_Sym)));
	for (const Elf32_Sym &s : all)
		put(out, s);
	align4(out);
	put_word(out, (uint32_t)strtab.size());
	out.insert(out.end(), strtab.begin(), strtab.end());
	align4(out);
	where.dynamic = base_kva;
	where.ssym = base_kva + (uint32_t)block_off;
	where.esym = base_kva + (uint32_t)(strs_off + strtab.size());
	return true;
}
