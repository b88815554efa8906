// /dev/pci: the functions of every bus listed with their ids and drivers,
// filtered by patterns, their configuration registers read and written,
// and their BAR addresses. The records are the user-visible layout of
// sys/sys/abi/pciio.h.
#include "sys/conf.h"
#include "sys/dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"

// Each PCI_IOCTL entry of the .def list expands to a typed u_long constant, which lets the command
// names serve as case labels in pci_ioctl; the macro is undefined again right after the list.
#define PCI_IOCTL(name, value) inline constexpr u_long name = value;
#include "sys/sys/abi/pciio.def"
#undef PCI_IOCTL

// Null while no node exists; pci_user_init and pci_user_fini test it, so calling either of them
// twice in a row does no harm.
static struct cdev *pci_cdev;

static int pci_open(struct cdev *, int oflags, int, struct thread *td)
{
	// Only an open for writing is restricted: once the securelevel is above 1 it gets EPERM, while
	// read-only opens, which can do nothing but list, still succeed.
	if (oflags & FWRITE) {
		if (securelevel_gt(td->td_ucred, 1) != 0)
			return EPERM;
	}
	return 0;
}

static int pci_close(struct cdev *, int, int, struct thread *) { return 0; }

// Whether an entry matches one of the patterns (flags 0 matches nothing).
static int pci_conf_match(const struct pci_match_conf *matches, int num_matches, const struct pci_conf_entry *c)
{
	// The conditions flagged within one pattern must all hold, while the patterns are
	// alternatives: the first one that fits ends the loop. With the bus and vendor flags set, an
	// entry must agree on both, and its slot, function, class and the rest are ignored.
	for (int i = 0; i < num_matches; i++) {
		const struct pci_match_conf *m = &matches[i];
		if (m->flags == 0)
			continue;
		if ((m->flags & PCI_GETCONF_MATCH_BUS) && c->pc_sel.pc_bus != m->pc_sel.pc_bus)
			continue;
		if ((m->flags & PCI_GETCONF_MATCH_DEV) && c->pc_sel.pc_dev != m->pc_sel.pc_dev)
			continue;
		if ((m->flags & PCI_GETCONF_MATCH_FUNC) && c->pc_sel.pc_func != m->pc_sel.pc_func)
			continue;
		if ((m->flags & PCI_GETCONF_MATCH_VENDOR) && c->pc_vendor != m->pc_vendor)
			continue;
		if ((m->flags & PCI_GETCONF_MATCH_DEVICE) && c->pc_device != m->pc_device)
			continue;
		if ((m->flags & PCI_GETCONF_MATCH_CLASS) && c->pc_class != m->pc_class)
			continue;
		if ((m->flags & PCI_GETCONF_MATCH_UNIT) && c->pd_unit != m->pd_unit)
			continue;
		if ((m->flags & PCI_GETCONF_MATCH_NAME) &&
		    strncmp(c->pd_name, m->pd_name, sizeof(m->pd_name)) != 0)
			continue;
		return 1;
	}
	return 0;
}

// The driver's name and unit, filled once a device has one.
static void pci_fill_name(struct pci_devrec *d)
{
	struct pci_conf_entry *c = &d->conf;
	// Filled lazily by the listing walk, since a function can be on the list before a driver
	// claims it. Once a name is present both name and unit are left as they are.
	if (d->cfg.dev == nullptr || c->pd_name[0] != '\0')
		return;
	const char *name = device_get_name(d->cfg.dev);
	if (name == nullptr)
		return;
	strncpy(c->pd_name, name, sizeof(c->pd_name));
	// strncpy leaves no terminator when the name fills the field, so one is forced at the end.
	c->pd_name[PCI_MAXNAMELEN] = '\0';
	c->pd_unit = device_get_unit(d->cfg.dev);
}

// The listing walk; out copies entry n and returns its error.
template <typename Out>
static int pci_getconf_walk(struct pci_getconf_req *cio, const struct pci_match_conf *patterns, uint32_t ionum,
    Out out)
{
	cio->num_matches = 0;
	if (pci_numdevs == 0 || STAILQ_EMPTY(&pci_devq)) {
		cio->offset = 0;
		cio->generation = pci_generation;
		cio->status = PCI_GETCONF_LAST_DEVICE;
		return 0;
	}
	// Whole records only: a buffer of two and a half entries counts as two. The cap at the number
	// of functions keeps the figure no larger than the walk could use.
	uint32_t capacity = cio->match_buf_len / sizeof(struct pci_conf_entry);
	if (capacity > pci_numdevs)
		capacity = pci_numdevs;
	// A buffer too small for a single record is not an error; the caller gets no matches, offset 0
	// and the more-devices status, and can return with a larger one.
	if (capacity == 0) {
		cio->offset = 0;
		cio->generation = pci_generation;
		cio->status = PCI_GETCONF_MORE_DEVS;
		return 0;
	}
	int error = 0;
	uint32_t i = 0;
	struct pci_devrec *d = STAILQ_FIRST(&pci_devq);
	for (; d != nullptr && i < pci_numdevs; d = STAILQ_NEXT(d, pci_links), i++) {
		// The offset counts positions on the list, not matches, so entries seen by earlier calls
		// are stepped over whether or not they matched.
		if (i < cio->offset)
			continue;
		pci_fill_name(d);
		if (ionum != 0 && pci_conf_match(patterns, (int)ionum, &d->conf) == 0)
			continue;
		// Tested after the pattern match, so a full buffer ends the walk only when another
		// matching entry is really waiting. If the rest of the list does not match, the walk runs
		// to the end and reports the last device.
		if (cio->num_matches >= capacity)
			break;
		error = out(cio->num_matches, &d->conf);
		if (error != 0)
			break;
		cio->num_matches++;
	}
	// The break leaves i at the entry not yet delivered, where the next call resumes. With 5
	// functions, no patterns and room for 2, the calls copy entries 0-1, 2-3 and 4, leave offsets
	// 2, 4 and 5, and only the third reports the last device.
	cio->status = d == nullptr ? PCI_GETCONF_LAST_DEVICE : PCI_GETCONF_MORE_DEVS;
	cio->offset = i;
	cio->generation = pci_generation;
	return error;
}

static int pci_getconf(struct pci_getconf_req *cio)
{
	// An offset is meaningful only for the list it was taken from. If the generation moved between
	// calls, the caller is told to start over rather than being given skipped or repeated entries;
	// offset 0 is a fresh start and needs no check.
	if (cio->offset != 0 && cio->generation != pci_generation) {
		cio->num_matches = 0;
		cio->status = PCI_GETCONF_LIST_CHANGED;
		return 0;
	}
	if (cio->offset >= pci_numdevs) {
		cio->num_matches = 0;
		cio->status = PCI_GETCONF_LAST_DEVICE;
		return 0;
	}
	struct pci_match_conf *patterns = nullptr;
	uint32_t ionum = cio->num_patterns;
	if (ionum != 0) {
		// The byte length must agree exactly with the pattern count, and the count must be below
		// the number of functions, which also bounds the allocation made below from user-supplied
		// sizes.
		if (ionum >= pci_numdevs || cio->pat_buf_len == 0 ||
		    cio->pat_buf_len != ionum * sizeof(struct pci_match_conf))
			goto bad;
	} else if (cio->pat_buf_len != 0)
		goto bad;
	if (ionum != 0) {
		patterns = static_cast<struct pci_match_conf *>(malloc(cio->pat_buf_len, M_TEMP, M_WAITOK));
		if (copyin(cio->patterns, patterns, cio->pat_buf_len) != 0) {
			free(patterns, M_TEMP);
			return EINVAL;
		}
	}
	{
		uvaddr_t base = cio->matches;
		// The walk writes results through this callback, so user addresses are touched only by
		// copyout; a fault there stops the walk and becomes the return value. The in-kernel
		// variant passes a plain assignment instead.
		int error = pci_getconf_walk(cio, patterns, ionum, [base](uint32_t n, const struct pci_conf_entry *c) {
			return copyout(c, base + n * (uvaddr_t)sizeof(*c), sizeof(*c));
		});
		// Reached on success and on a copyout error alike, as the walk returns normally in both
		// cases; patterns is null here when none were given.
		free(patterns, M_TEMP);
		return error;
	}
bad:
	cio->status = PCI_GETCONF_ERROR;
	cio->num_matches = 0;
	return EINVAL;
}

// The in-kernel listing: kernel addresses in the request.
int pci_get_bulk_dev_info(struct pci_getconf_req *cio)
{
	if (cio == nullptr)
		return EINVAL;
	if (cio->offset != 0 && cio->generation != pci_generation) {
		cio->num_matches = 0;
		cio->status = PCI_GETCONF_LIST_CHANGED;
		return 0;
	}
	if (cio->offset >= pci_numdevs) {
		cio->num_matches = 0;
		cio->status = PCI_GETCONF_LAST_DEVICE;
		return 0;
	}
	// The count is not limited by the number of functions as in pci_getconf, because the caller's
	// patterns are used in place and nothing is allocated for them.
	uint32_t ionum = cio->num_patterns;
	if ((ionum != 0 && cio->pat_buf_len == 0) || (ionum == 0 && cio->pat_buf_len != 0)) {
		printf("pci_ioctl: invalid GETCONF arguments\n");
		cio->status = PCI_GETCONF_ERROR;
		cio->num_matches = 0;
		return EINVAL;
	}
	if (ionum != 0 && cio->pat_buf_len != ionum * sizeof(struct pci_match_conf)) {
		printf("pci_ioctl: pat_buf_len %d != num_patterns (%d) * sizeof(struct pci_match_conf) (%d)\n"
		       "pci_ioctl: pat_buf_len should be = %d\n",
		    (int)cio->pat_buf_len, (int)ionum, (int)sizeof(struct pci_match_conf),
		    (int)(ionum * sizeof(struct pci_match_conf)));
		printf("pci_ioctl: do your headers match your kernel?\n");
		cio->status = PCI_GETCONF_ERROR;
		cio->num_matches = 0;
		return EINVAL;
	}
	auto patterns = reinterpret_cast<const struct pci_match_conf *>((uintptr_t)cio->patterns);
	auto matches = reinterpret_cast<struct pci_conf_entry *>((uintptr_t)cio->matches);
	return pci_getconf_walk(cio, patterns, ionum, [matches](uint32_t n, const struct pci_conf_entry *c) {
		matches[n] = *c;
		return 0;
	});
}

static struct pci_devrec *pci_find_sel(const struct pcisel *sel)
{
	struct pci_devrec *d;
	STAILQ_FOREACH(d, &pci_devq, pci_links)
		if (d->cfg.bus == sel->pc_bus && d->cfg.slot == sel->pc_dev && d->cfg.func == sel->pc_func)
			return d;
	return nullptr;
}

// A register access stays inside the function's 256 bytes and on its
// width's boundary: the bridge would otherwise wrap it onto another
// register of the same function.
static bool pci_reg_ok(int32_t reg, int32_t width) { return reg >= 0 && reg + width <= 256 && reg % width == 0; }

static int pci_ioctl(struct cdev *, u_long cmd, void *data, int flag, struct thread *)
{
	// A read-only descriptor may list devices and nothing else; even the BAR query needs write
	// access.
	if (!(flag & FWRITE) && cmd != PCIOCGETCONF)
		return EPERM;
	switch (cmd) {
	case PCIOCGETCONF:
		return pci_getconf(static_cast<struct pci_getconf_req *>(data));
	case PCIOCREAD:
	case PCIOCWRITE: {
		auto io = static_cast<struct pci_io_req *>(data);
		if (io->pi_width != 1 && io->pi_width != 2 && io->pi_width != 4)
			return EINVAL;
		struct pci_devrec *d = pci_find_sel(&io->pi_sel);
		// A record without a device is refused too, because the bridge is reached through the
		// device's parents.
		if (d == nullptr || d->cfg.dev == nullptr)
			return ENODEV;
		// The width was checked first, so the remainder taken in pci_reg_ok cannot divide by zero.
		// For instance register 252 with width 4 ends exactly at 256 and passes, while 62 with
		// width 4 is refused because 62 % 4 is 2.
		if (!pci_reg_ok(io->pi_reg, io->pi_width))
			return EINVAL;
		// The function's parent is the PCI bus and the bus's parent is the bridge, which takes
		// explicit bus, slot and function numbers.
		device_t pcib = device_get_parent(device_get_parent(d->cfg.dev));
		if (cmd == PCIOCREAD)
			io->pi_data = PCIB_READ_CONFIG(pcib, io->pi_sel.pc_bus, io->pi_sel.pc_dev, io->pi_sel.pc_func,
			    (u_int)io->pi_reg, io->pi_width);
		else
			PCIB_WRITE_CONFIG(pcib, io->pi_sel.pc_bus, io->pi_sel.pc_dev, io->pi_sel.pc_func, (u_int)io->pi_reg,
			    io->pi_data, io->pi_width);
		return 0;
	}
	case PCIOCATTACHED:
		return pci_confreinit(static_cast<struct pcisel *>(data));
	case PCIOCGETDEVRES: {
		auto dr = static_cast<struct pci_devres_req *>(data);
		if (dr == nullptr)
			return EINVAL;
		struct pci_devrec *d = pci_find_sel(&dr->pd_sel);
		if (d == nullptr)
			return ENODEV;
		memset(dr->pd_bar, 0, sizeof dr->pd_bar);
		// Resources are keyed by the BAR's register offset, so BAR 2 is looked up at PCIR_BAR0 +
		// 8. Memory is tried first, then I/O ports; a BAR with no allocated resource keeps the
		// zero from the memset.
		for (int i = 0; i < d->cfg.nummaps && i < 6; i++) {
			int rid = (int)PCIR_BAR0 + 4 * i;
			struct resource_list_entry *rle = resource_list_find(&d->resources, SYS_RES_MEMORY, rid);
			if (rle == nullptr || rle->res == nullptr)
				rle = resource_list_find(&d->resources, SYS_RES_IOPORT, rid);
			if (rle != nullptr && rle->res != nullptr)
				dr->pd_bar[i] = rman_get_start(rle->res);
		}
		dr->pd_nbars = d->cfg.nummaps;
		dr->pd_irq = d->cfg.intline;
		return 0;
	}
	case PCIOCREADMASK:
		return EINVAL;
	}
	return ENOTTY;
}

static struct cdevsw pci_cdevsw = {D_VERSION, SW_NEEDGIANT, "pci", pci_open, pci_close, nullptr, nullptr, pci_ioctl,
	nullptr, nullptr, nullptr, nullptr, {}};

void pci_user_init(void)
{
	// Mode 0644 lets everyone open the node for reading, which pci_ioctl limits to the listing;
	// only the owner can open it for writing.
	if (pci_cdev == nullptr)
		pci_cdev = make_dev(&pci_cdevsw, 0, 0, 0, 0644, "%s", "pci");
}

void pci_user_fini(void)
{
	if (pci_cdev != nullptr)
		destroy_dev(pci_cdev);
	pci_cdev = nullptr;
}
