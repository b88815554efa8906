// /dev/pci as a program sees it: the listing of the simulated bus (the
// PCI-PCI bridge on bus 0, the two-function card behind it), resumed
// listings and patterns, register reads and writes with their errors, the
// BARs and interrupt line of the card, and a user who may only read.
// "pcidev: ok" at the end.
#include <string.h>

#include "checks.h"
#include "pciio.h"
#define PCI_IOCTL(name, value) enum { name = (int)value };
#include "pciio.def"
#undef PCI_IOCTL

int __sys_setuid(int uid);

static struct pci_conf_entry ents[8];

static int getconf(int fd, struct pci_getconf_req *r, uint32_t buflen, struct pci_match_conf *pats, int npats,
    uint32_t patlen)
{
	r->pat_buf_len = patlen;
	r->num_patterns = npats;
	r->patterns = (uint32_t)pats;
	r->match_buf_len = buflen;
	r->matches = (uint32_t)ents;
	return __sys_ioctl(fd, PCIOCGETCONF, r);
}

static int cfg_io(int fd, unsigned long cmd, int bus, int slot, int func, int reg, int width, uint32_t *v)
{
	struct pci_io_req io;
	memset(&io, 0, sizeof io);
	io.pi_sel.pc_bus = bus;
	io.pi_sel.pc_dev = slot;
	io.pi_sel.pc_func = func;
	io.pi_reg = reg;
	io.pi_width = width;
	io.pi_data = *v;
	int r = __sys_ioctl(fd, cmd, &io);
	*v = io.pi_data;
	return r;
}

static int fails(int r, int err) { return r == -1 && errno == err; }

int main(void)
{
	int fd = __sys_open("/dev/pci", O_RDWR);
	check(fd >= 0, "/dev/pci open for writing");
	struct pci_getconf_req r;
	memset(&r, 0, sizeof r);
	int n = getconf(fd, &r, sizeof ents, 0, 0, 0);
	check(n == 0 && r.num_matches == 3 && r.status == PCI_GETCONF_LAST_DEVICE, "three functions, the last reached");
	check(ents[0].pc_sel.pc_bus == 0 && ents[0].pc_sel.pc_dev == 1 && ents[0].pc_class == 6 &&
		ents[0].pc_subclass == 4 && ents[0].pc_hdr == 1 && strcmp(ents[0].pd_name, "pcib") == 0 &&
		ents[0].pd_unit == 1, "0:1:0 the PCI-PCI bridge, driven by pcib1");
	check(ents[1].pc_sel.pc_bus == 1 && ents[1].pc_sel.pc_func == 0 && ents[1].pc_vendor == 0x7a57 &&
		ents[1].pc_device == 2 && ents[1].pc_class == 2 && ents[1].pc_subdevice == 0x1002 &&
		ents[1].pd_name[0] == '\0', "1:0:0 the network function, no driver");
	check(ents[2].pc_sel.pc_func == 1 && ents[2].pc_class == 0x0c && ents[2].pc_subclass == 5,
		"1:0:1 the SMBus function");

	// A buffer of 100 bytes holds two entries; the rest follows from the offset.
	memset(&r, 0, sizeof r);
	n = getconf(fd, &r, 100, 0, 0, 0);
	check(n == 0 && r.num_matches == 2 && r.status == PCI_GETCONF_MORE_DEVS && r.offset == 2,
		"100 bytes: two entries, more to come");
	n = getconf(fd, &r, 100, 0, 0, 0);
	check(n == 0 && r.num_matches == 1 && ents[0].pc_sel.pc_func == 1 && r.status == PCI_GETCONF_LAST_DEVICE,
		"resumed: the third, then the end");
	r.offset = 1;
	r.generation += 1;
	n = getconf(fd, &r, 100, 0, 0, 0);
	check(n == 0 && r.num_matches == 0 && r.status == PCI_GETCONF_LIST_CHANGED, "another generation: list changed");

	struct pci_match_conf pats[2];
	memset(pats, 0, sizeof pats);
	pats[0].flags = PCI_GETCONF_MATCH_CLASS;
	pats[0].pc_class = 0x0c;
	memset(&r, 0, sizeof r);
	n = getconf(fd, &r, sizeof ents, pats, 1, sizeof pats[0]);
	check(n == 0 && r.num_matches == 1 && ents[0].pc_class == 0x0c, "a class pattern: one match");
	pats[0].flags = PCI_GETCONF_MATCH_VENDOR;
	pats[0].pc_vendor = 0x7a57;
	memset(&r, 0, sizeof r);
	n = getconf(fd, &r, sizeof ents, pats, 1, sizeof pats[0]);
	check(n == 0 && r.num_matches == 3, "a vendor pattern: all three");
	pats[0].flags = 0;
	memset(&r, 0, sizeof r);
	n = getconf(fd, &r, sizeof ents, pats, 1, sizeof pats[0]);
	check(n == 0 && r.num_matches == 0, "a pattern without flags: none");
	memset(&r, 0, sizeof r);
	check(fails(getconf(fd, &r, sizeof ents, pats, 2, 70), EINVAL), "2 patterns in 70 bytes: EINVAL");
	memset(&r, 0, sizeof r);
	check(fails(getconf(fd, &r, sizeof ents, (void *)4, 1, sizeof pats[0]), EINVAL), "patterns at a bad address: EINVAL");
	memset(&r, 0, sizeof r);
	r.matches = 4;
	r.match_buf_len = sizeof ents;
	check(fails(__sys_ioctl(fd, PCIOCGETCONF, &r), EFAULT), "entries to a bad address: EFAULT");

	uint32_t v = 0;
	check(cfg_io(fd, PCIOCREAD, 1, 0, 0, 0, 4, &v) == 0 && v == 0x00027a57, "the id word of 1:0:0");
	v = 0;
	check(cfg_io(fd, PCIOCREAD, 1, 0, 0, 0x0b, 1, &v) == 0 && v == 2, "its class byte");
	v = 0;
	check(cfg_io(fd, PCIOCREAD, 1, 0, 0, 0x40, 1, &v) == 0 && v == 1, "its first capability: power management");
	v = 0x5a;
	check(cfg_io(fd, PCIOCWRITE, 1, 0, 0, 0x0c, 1, &v) == 0, "a write of its cache line size");
	v = 0;
	check(cfg_io(fd, PCIOCREAD, 1, 0, 0, 0x0c, 1, &v) == 0 && v == 0x5a, "reads back");
	v = 0;
	check(fails(cfg_io(fd, PCIOCREAD, 1, 0, 0, 0, 3, &v), EINVAL), "width 3: EINVAL");
	check(fails(cfg_io(fd, PCIOCREAD, 1, 0, 0, 0x100, 4, &v), EINVAL), "offset 256: EINVAL");
	check(fails(cfg_io(fd, PCIOCREAD, 1, 0, 0, -4, 4, &v), EINVAL), "offset -4: EINVAL");
	check(fails(cfg_io(fd, PCIOCREAD, 1, 0, 0, 0xfe, 4, &v), EINVAL), "a word across the end: EINVAL");
	check(fails(cfg_io(fd, PCIOCREAD, 1, 0, 0, 0x0d, 2, &v), EINVAL), "a halfword off its boundary: EINVAL");
	check(fails(cfg_io(fd, PCIOCREAD, 2, 0, 0, 0, 4, &v), ENODEV), "bus 2: ENODEV");
	check(fails(cfg_io(fd, PCIOCWRITE, 1, 5, 0, 0, 4, &v), ENODEV), "a write to an empty slot: ENODEV");

	struct pcisel sel = {1, 0, 1};
	check(__sys_ioctl(fd, PCIOCATTACHED, &sel) == 0, "1:0:1 is listed");
	sel.pc_func = 2;
	check(fails(__sys_ioctl(fd, PCIOCATTACHED, &sel), ENODEV), "1:0:2 is not: ENODEV");

	struct pci_devres_req dr;
	memset(&dr, 0xff, sizeof dr);
	dr.pd_sel.pc_bus = 1;
	dr.pd_sel.pc_dev = 0;
	dr.pd_sel.pc_func = 0;
	int got = __sys_ioctl(fd, PCIOCGETDEVRES, &dr);
	check(got == 0 && dr.pd_nbars == 6 && dr.pd_irq == 78, "1:0:0: six BARs, interrupt line 78");
	check(dr.pd_bar[0] == 0xe8000000 && dr.pd_bar[1] == 0xf2000000 && dr.pd_bar[2] == 0xe8100000 &&
		dr.pd_bar[3] == 0 && dr.pd_bar[4] == 0xe8200000 && dr.pd_bar[5] == 0,
		"memory, I/O, 64-bit (two words) and prefetchable BARs");
	dr.pd_sel.pc_func = 3;
	check(fails(__sys_ioctl(fd, PCIOCGETDEVRES, &dr), ENODEV), "resources of 1:0:3: ENODEV");
	char rec[28];
	check(fails(__sys_ioctl(fd, PCIOCREADMASK, rec), EINVAL), "command 7: EINVAL");
	check(fails(__sys_ioctl(fd, 0xc0047009, rec), ENOTTY), "an unknown command: ENOTTY");
	__sys_close(fd);

	// A read-only descriptor lists but touches no register.
	int ro = __sys_open("/dev/pci", O_RDONLY);
	memset(&r, 0, sizeof r);
	check(ro >= 0 && getconf(ro, &r, sizeof ents, 0, 0, 0) == 0 && r.num_matches == 3, "read-only: GETCONF");
	v = 0;
	check(fails(cfg_io(ro, PCIOCREAD, 1, 0, 0, 0, 4, &v), EPERM), "read-only: a read of a register: EPERM");
	check(fails(cfg_io(ro, PCIOCWRITE, 1, 0, 0, 0x0c, 1, &v), EPERM), "read-only: a write: EPERM");
	__sys_close(ro);

	// An unprivileged user may not open it for writing at all.
	int pid = __sys_fork();
	if (pid == 0) {
		int ok = __sys_setuid(1000) == 0 && fails(__sys_open("/dev/pci", O_RDWR), EACCES);
		int fd2 = __sys_open("/dev/pci", O_RDONLY);
		ok = ok && fd2 >= 0 && fails(cfg_io(fd2, PCIOCWRITE, 1, 0, 0, 0x0c, 1, &v), EPERM);
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	__sys_wait4(pid, &status, 0, 0);
	check(status == 0, "user 1000: no write open (EACCES), and EPERM on a read-only one");
	v = 0;
	fd = __sys_open("/dev/pci", O_RDWR);
	check(cfg_io(fd, PCIOCREAD, 1, 0, 0, 0x0c, 1, &v) == 0 && v == 0x5a, "the register kept its value");
	__sys_close(fd);
	return checks_done("pcidev");
}
