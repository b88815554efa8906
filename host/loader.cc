// The boot loader of the hosted machine: builds the hand-off (memory
// regions, boot flags, environment, kernel metadata) in the window, as the
// board's loader leaves it, and jumps into the kernel on its start-up stack.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/hostif.h"
#include "host/machine.h"
#include "sys/sys/endian.h"

namespace {
#define RB_CONST(name, value) constexpr uint32_t LOADER_##name = (value);
#include "sys/sys/abi/reboot.def"
#undef RB_CONST
} // namespace

namespace {

// Physical layout of what the loader places at the image address.
constexpr uint32_t IMAGE_PA = 0x01400000;
constexpr uint32_t SVCSTK_PA = IMAGE_PA + 0x1000;
constexpr uint32_t SVCSTK_SIZE = 0x40000;
constexpr uint32_t ENV_PA = SVCSTK_PA + SVCSTK_SIZE;
constexpr uint32_t ENV_SIZE = 0x10000;
constexpr uint32_t META_PA = ENV_PA + ENV_SIZE;
constexpr uint32_t META_SIZE = 0x1000;

uint32_t kva(uint32_t pa) { return (uint32_t)(HOST_WINDOW_BASE + pa); }
unsigned char *hva(uint32_t pa) { return (unsigned char *)(HOST_WINDOW_BASE + pa); }

struct meta_writer {
	unsigned char *base;
	size_t off = 0;
	void record(uint32_t type, const void *data, uint32_t len)
	{
		le32enc(base + off, type);
		le32enc(base + off + 4, len);
		memcpy(base + off + 8, data, len);
		off += 8 + ((len + 3) & ~3u);
	}
	void word(uint32_t type, uint32_t v)
	{
		unsigned char b[4];
		le32enc(b, v);
		record(type, b, 4);
	}
	void str(uint32_t type, const char *s) { record(type, s, (uint32_t)strlen(s) + 1); }
};

uint32_t boot_r0;
void *host_ctx_sp;

void enter_kernel(void *) { btext(boot_r0, 0); }

} // namespace

void host_boot(const host_boot_options &opts)
{
	uint32_t board_id = 0;
	if (opts.board_present)
		board_id = (uint32_t)strtoul(opts.board_text.c_str(), nullptr, 16);
	uint32_t memory_mb = opts.memory_mb;
	const host_board *b = opts.board_present ? host_board_find(board_id) : nullptr;
	if (memory_mb == 0)
		memory_mb = b != nullptr ? b->memory_mb : HOST_DEFAULT_MEMORY_MB;
	host_machine_config cfg{memory_mb, opts.virtual_clock, opts.halt_after_boot, opts.dump_path, opts.flash_path,
	    opts.eeprom_path, opts.entropy_seed};
	if (b != nullptr)
		cfg.asic_device = b->asic_device;
	std::string err;
	if (!opts.usb_disk.empty() && !host_ehci_set_disk(opts.usb_disk, err)) {
		fprintf(stderr, "kernel: %s\n", err.c_str());
		exit(HOSTIF_EXIT_USAGE);
	}
	if (opts.usb_loopback)
		host_ehci_set_loopback();
	if (!opts.usb_modem.empty() && !host_ehci_set_modem(opts.usb_modem, err)) {
		fprintf(stderr, "kernel: %s\n", err.c_str());
		exit(HOSTIF_EXIT_USAGE);
	}
	if (!host_machine_init(cfg, err)) {
		fprintf(stderr, "kernel: %s\n", err.c_str());
		exit(HOSTIF_EXIT_USAGE);
	}
	host_boardlogic_init(board_id);

	// Environment block: name=value strings, ended by an empty string.
	std::string env;
	if (opts.board_present)
		env += "hw.board.type=" + opts.board_text + '\0';
	for (const std::string &e : opts.env)
		env += e + '\0';
	env += '\0';
	if (env.size() > ENV_SIZE) {
		fprintf(stderr, "kernel: the loader environment exceeds %u bytes\n", ENV_SIZE);
		exit(HOSTIF_EXIT_USAGE);
	}
	memcpy(hva(ENV_PA), env.data(), env.size());

	// Kernel metadata.
	meta_writer m{hva(META_PA)};
	m.str(0x0001, "/kernel");
	m.str(0x0002, "elf kernel");
	m.word(0x0003, kva(IMAGE_PA));
	m.word(0x0004, META_PA + META_SIZE - IMAGE_PA);
	// The boot flags the loader takes from its variables, as "boot -v"
	// would set them.
	uint32_t howto = opts.howto;
	for (const std::string &e : opts.env)
		if (e.rfind("boot_verbose=", 0) == 0)
			howto |= LOADER_RB_VERBOSE;
	m.word(0x8007, howto);
	m.word(0x8006, kva(ENV_PA));
	unsigned char bootinfo[28] = {};
	bootinfo[16] = 1;                                   // one memory region
	le32enc(bootinfo + 20, 0);
	le32enc(bootinfo + 24, memory_mb << 20);
	m.record(0x9001, bootinfo, sizeof(bootinfo));
	// The kernel's symbols after the metadata, as the board's loader loads
	// them: the symbol block (0x8003, 0x8004) and the dynamic section, given
	// as an offset from the image (0x8005).
	uint32_t end_pa = META_PA + META_SIZE;
	host_kernel_symtab where{};
	const host_kernel_symblock *syms = host_kernel_symbols(kva(end_pa), where);
	// The kernel keeps 64 MB, or half of a smaller board (whose every boot
	// carries the root image), beside the disk images.
	uint64_t room = std::min<uint64_t>(64u << 20, (uint64_t)memory_mb << 19);
	uint64_t images_span = 0;
	for (const host_md_image &img : opts.md_images) {
		struct stat st;
		if (stat(img.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
			images_span += ((uint64_t)st.st_size + 0xfff) & ~(uint64_t)0xfff;
	}
	// Only where they leave the kernel room to start and run and the disk
	// images their place (a small board under a sanitizer's larger symbol
	// table goes without them).
	if (syms != nullptr && end_pa + syms->size + (16u << 20) <= (uint64_t)memory_mb << 20 &&
	    end_pa + syms->size + images_span + room <= (uint64_t)memory_mb << 20) {
		memcpy(hva(end_pa), syms->data, syms->size);
		m.word(0x8003, where.ssym);
		m.word(0x8004, where.esym);
		m.word(0x8005, where.dynamic - kva(IMAGE_PA));
		end_pa = (uint32_t)(end_pa + syms->size + 0xfff) & ~0xfffu;
	}
	// Disk images after the symbols, each on its own pages; a shared one is
	// the file mapped there, so what the kernel writes is in the file.
	struct placed {
		const host_md_image *img;
		uint32_t pa, size;
	};
	std::vector<placed> images;
	for (const host_md_image &img : opts.md_images) {
		int fd = open(img.path.c_str(), img.shared ? O_RDWR : O_RDONLY);
		struct stat st;
		if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
			fprintf(stderr, "kernel: --md-image %s: %s\n", img.path.c_str(), fd < 0 ? strerror(errno) : "not a file");
			exit(HOSTIF_EXIT_USAGE);
		}
		uint64_t span = ((uint64_t)st.st_size + 0xfff) & ~(uint64_t)0xfff;
		if (st.st_size == 0 || end_pa + span + room > (uint64_t)memory_mb << 20) {
			fprintf(stderr, "kernel: --md-image %s: %s\n", img.path.c_str(),
			    st.st_size == 0 ? "empty" : "does not fit the board's memory");
			exit(HOSTIF_EXIT_USAGE);
		}
		bool ok;
		if (img.shared) {
			ok = mmap(hva(end_pa), span, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
		} else {
			ok = true;
			for (off_t done = 0; ok && done < st.st_size;) {
				ssize_t n = pread(fd, hva(end_pa) + done, (size_t)(st.st_size - done), done);
				ok = n > 0;
				done += n > 0 ? n : 0;
			}
		}
		close(fd);
		if (!ok) {
			fprintf(stderr, "kernel: --md-image %s: cannot load it\n", img.path.c_str());
			exit(HOSTIF_EXIT_USAGE);
		}
		images.push_back({&img, end_pa, (uint32_t)st.st_size});
		end_pa += (uint32_t)span;
	}
	m.word(0x8008, kva(end_pa));                        // end of the loaded data
	for (const placed &p : images) {
		m.str(0x0001, p.img->path.c_str());
		m.str(0x0002, p.img->type.c_str());
		m.word(0x0003, kva(p.pa));
		m.word(0x0004, p.size);
	}
	memset(m.base + m.off, 0, 8);                       // the {0, 0} end record
	m.off += 8;

	// the image, its stack, environment, metadata, symbols and disk images
	host_window_loaded((uintptr_t)hva(IMAGE_PA), (uintptr_t)hva(end_pa));
	boot_r0 = kva(META_PA);
	void *sp = hostif_ctx_init(hva(SVCSTK_PA), SVCSTK_SIZE, enter_kernel, nullptr);
	hostif_ctx_switch(&host_ctx_sp, sp, hva(SVCSTK_PA), SVCSTK_SIZE);
	abort();
}

void host_loader_prepare()
{
	host_kernel_symtab where{};
	host_kernel_symbols(kva(META_PA + META_SIZE), where);
}
