// The ARM exec's checks of an ELF image: what it refuses leaves the old
// space as it was; what it takes it lays out with the process strings
// record and the argument count where the program looks for them.
#include <cstddef>
#include "sys/elf32.h"
#include "sys/errno.h"
#include "tests/native/exec_image.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sys/endian.h"
#include "tests/native/syscall_hosted.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"

namespace {

// A header and one loadable segment at 0x10000 holding the entry, then a
// page of code.
struct image {
	uint8_t b[PAGE_SIZE + 64];
	size_t size = sizeof(b);
	image()
	{
		bzero(b, sizeof(b));
		const uint8_t id[8] = {0x7f, 'E', 'L', 'F', ELFCLASS32, ELFDATA2LSB, EV_CURRENT, 0};
		memcpy(b, id, sizeof(id));
		eh16(offsetof(Elf32_Ehdr, e_type), ET_EXEC);
		eh16(offsetof(Elf32_Ehdr, e_machine), EM_ARM);
		eh32(offsetof(Elf32_Ehdr, e_version), EV_CURRENT);
		eh32(offsetof(Elf32_Ehdr, e_entry), 0x10000 + PAGE_SIZE);
		eh32(offsetof(Elf32_Ehdr, e_phoff), sizeof(Elf32_Ehdr));
		eh16(offsetof(Elf32_Ehdr, e_phentsize), sizeof(Elf32_Phdr));
		eh16(offsetof(Elf32_Ehdr, e_phnum), 1);
		ph32(offsetof(Elf32_Phdr, p_type), PT_LOAD);
		ph32(offsetof(Elf32_Phdr, p_vaddr), 0x10000);
		ph32(offsetof(Elf32_Phdr, p_filesz), (uint32_t)sizeof(b));
		ph32(offsetof(Elf32_Phdr, p_memsz), (uint32_t)sizeof(b));
		ph32(offsetof(Elf32_Phdr, p_flags), PF_R | PF_X);
	}
	void eh16(size_t at, uint16_t v) { le16enc(b + at, v); }
	void eh32(size_t at, uint32_t v) { le32enc(b + at, v); }
	void ph32(size_t at, uint32_t v) { le32enc(b + sizeof(Elf32_Ehdr) + at, v); }
};

int exec(const image &im)
{
	static char arg0[] = "/t", env0[] = "A=1";
	char *argv[] = {arg0, nullptr}, *envv[] = {env0, nullptr};
	uint32_t entry, sp;
	return arm_exec_image(curthread, im.b, im.size, 1, argv, 1, envv, &entry, &sp);
}

} // namespace

KTEST(ArmExecImage, RefusedImagesLeaveTheOldSpace)
{
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	uvaddr_t mark;
	KT_ASSERT_EQ(hosted_user_alloc(PAGE_SIZE, &mark), 0);
	KT_ASSERT_EQ(suword(mark, 0x5a5a1234), 0);
	struct {
		const char *what;
		void (*spoil)(image &);
		int error;
	} rows[] = {
		{"magic", [](image &im) { im.b[1] = 'X'; }, ENOEXEC},
		{"identification version", [](image &im) { im.b[6] = 0; }, ENOEXEC},
		{"file version", [](image &im) { im.eh32(offsetof(Elf32_Ehdr, e_version), 2); }, ENOEXEC},
		{"shared object", [](image &im) { im.eh16(offsetof(Elf32_Ehdr, e_type), 3); }, ENOEXEC},
		{"entry size", [](image &im) { im.eh16(offsetof(Elf32_Ehdr, e_phentsize), 31); }, ENOEXEC},
		{"headers past the first page",
			[](image &im) { im.eh32(offsetof(Elf32_Ehdr, e_phoff), PAGE_SIZE - 16); }, ENOEXEC},
		{"headers past the file", [](image &im) { im.size = 60; }, ENOEXEC},
		{"file part past the file",
			[](image &im) { im.ph32(offsetof(Elf32_Phdr, p_filesz), (uint32_t)sizeof(im.b) + 1); }, ENOEXEC},
		{"segment into the stack",
			[](image &im) { im.ph32(offsetof(Elf32_Phdr, p_vaddr), USRSTACK - PAGE_SIZE); }, ENOEXEC},
		{"segment on page 0", [](image &im) { im.ph32(offsetof(Elf32_Phdr, p_vaddr), 0); }, ENOEXEC},
		// Its end wraps past 4 GiB to a small address.
		{"segment above user space",
			[](image &im) { im.ph32(offsetof(Elf32_Phdr, p_vaddr), 0xffffffffu); }, ENOEXEC},
		{"misaligned entry",
			[](image &im) { im.eh32(offsetof(Elf32_Ehdr, e_entry), 0x10000 + PAGE_SIZE + 2); }, ENOEXEC},
		// Pages are resident from the start: a segment past the data
		// limit would take the memory before failing.
		{"data past the limit", [](image &im) { im.ph32(offsetof(Elf32_Phdr, p_memsz), 0x60000000); }, ENOMEM},
	};
	for (const auto &r : rows) {
		image im;
		r.spoil(im);
		KT_EXPECT_EQ(exec(im), r.error);
		KT_EXPECT_EQ(fuword(mark), 0x5a5a1234);
		if (fuword(mark) != 0x5a5a1234) {
			printf("  after: %s\n", r.what);
			return;
		}
	}
}

KTEST(ArmExecImage, TakenImageHasItsStack)
{
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	image im;
	KT_ASSERT_EQ(exec(im), 0);
	uint8_t ps[16];
	KT_ASSERT_EQ(copyin(PS_STRINGS, ps, sizeof(ps)), 0);
	uint32_t argv = le32dec(ps), envv = le32dec(ps + 8);
	KT_EXPECT_EQ(le32dec(ps + 4), 1u);
	KT_EXPECT_EQ(le32dec(ps + 12), 1u);
	KT_EXPECT_EQ(fuword(argv - 4), 1);
	KT_EXPECT_EQ(envv, argv + 8);
	// The trampoline under the record, the code where the segment put it.
	KT_EXPECT_EQ((uint32_t)fuword(PS_STRINGS - szsigcode), sigcode[0]);
	KT_EXPECT_EQ(fuword(0x10000), (long)le32dec(im.b));
}

// Text and data packed into one page: both segments' bytes are there, the
// shared page stays writable, the text's own pages become read-only.
KTEST(ArmExecImage, SegmentsSharingAPage)
{
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	image im;
	im.eh16(offsetof(Elf32_Ehdr, e_phnum), 2);
	// Text: the header page and the next one; data: 64 bytes right after
	// it in the same page, then 8 KiB of zeroes.
	uint8_t *data = im.b + sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr);
	le32enc(data + offsetof(Elf32_Phdr, p_type), PT_LOAD);
	le32enc(data + offsetof(Elf32_Phdr, p_offset), PAGE_SIZE);
	le32enc(data + offsetof(Elf32_Phdr, p_vaddr), 0x10000 + 2 * PAGE_SIZE - 64);
	le32enc(data + offsetof(Elf32_Phdr, p_filesz), 64);
	le32enc(data + offsetof(Elf32_Phdr, p_memsz), 64 + 2 * PAGE_SIZE);
	le32enc(data + offsetof(Elf32_Phdr, p_flags), PF_R | PF_W);
	im.ph32(offsetof(Elf32_Phdr, p_filesz), PAGE_SIZE);
	im.ph32(offsetof(Elf32_Phdr, p_memsz), 2 * PAGE_SIZE - 64);
	le32enc(im.b + PAGE_SIZE, 0x11223344);
	KT_ASSERT_EQ(exec(im), 0);
	uvaddr_t d = 0x10000 + 2 * PAGE_SIZE - 64;
	KT_EXPECT_EQ(fuword(d), 0x11223344);
	KT_EXPECT_EQ(suword(d, 1), 0);
	KT_EXPECT_EQ(suword(d + 64 + PAGE_SIZE, 2), 0);
	KT_EXPECT_EQ(fuword(0x10000), (long)le32dec(im.b));
	KT_EXPECT_EQ(suword(0x10000, 0), -1);
}
