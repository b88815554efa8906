#ifndef _SYS_KERNELDUMP_H_
#define _SYS_KERNELDUMP_H_

// The dump device and the 512-byte header framing every crash dump. The
// header is a wire format: every integer big-endian, encoded field by field.
#include "sys/types.h"

// Writes len bytes at the device offset from a kernel virtual or a physical
// address; a call with every argument 0 ends the dump. Returns an errno.
typedef int dumper_t(void *priv, void *virtual_addr, vm_paddr_t physical, off_t offset, size_t length);

struct dumperinfo {
	dumper_t *dumper;          // null: no dump device
	void *priv;
	uint32_t blocksize;
	off_t mediaoffset;         // bytes
	off_t mediasize;           // bytes
};

inline constexpr size_t KERNELDUMPHEADER_SIZE = 512;
inline constexpr uint32_t KERNELDUMPVERSION = 1;
inline constexpr uint32_t KERNELDUMP_ARM_VERSION = 1;
inline constexpr const char *KERNELDUMPMAGIC = "Velmora Kernel Dump";

// Field offsets and sizes.
inline constexpr size_t KDH_MAGIC = 0, KDH_MAGIC_LEN = 20;
inline constexpr size_t KDH_ARCH = 20, KDH_ARCH_LEN = 12;
inline constexpr size_t KDH_VERSION = 32;
inline constexpr size_t KDH_ARCHVER = 36;
inline constexpr size_t KDH_DUMPLEN = 40;
inline constexpr size_t KDH_DUMPTIME = 48;
inline constexpr size_t KDH_BLOCKSIZE = 56;
inline constexpr size_t KDH_HOSTNAME = 60, KDH_HOSTNAME_LEN = 64;
inline constexpr size_t KDH_VERSIONSTR = 124, KDH_VERSIONSTR_LEN = 192;
inline constexpr size_t KDH_PANICSTR = 316, KDH_PANICSTR_LEN = 192;
inline constexpr size_t KDH_PARITY = 508;

struct kerneldumpheader {
	uint8_t kdh_bytes[KERNELDUMPHEADER_SIZE];
};

void mkdumpheader(struct kerneldumpheader *kdh, uint32_t archver, uint64_t dumplen, uint32_t blksz,
    const char *magic, int live);
// XOR of the header's 128 big-endian words: 0 for a sound header.
uint32_t kerneldump_parity(const struct kerneldumpheader *kdh);

int set_dumper(struct dumperinfo *di);
struct dumperinfo *get_dumper(void);
int pre_dump_checks(void);
void doadump(struct dumperinfo *di, int live);
int dump_write(struct dumperinfo *di, void *virtual_addr, vm_paddr_t physical, off_t offset, size_t length);

// The machine layer's writers: dumpsys writes a minidump or, without
// do_minidump, a full dump.
void dumpsys(struct dumperinfo *di, int live);
void minidumpsys(struct dumperinfo *di, int live);
bool is_dumpable(vm_paddr_t pa);
// Marks the dumpable pages a second-level page table maps.
void minidump_mark_l2(const uint32_t *l2);
void mark_shutdown(struct dumperinfo *di);

extern int dumping;
extern int32_t dumptid;
extern int do_dump;
extern int do_minidump;

#endif
