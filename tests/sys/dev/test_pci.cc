// The PCI bus over a configuration space of test functions: the scan, the
// records, BAR sizing and reservation, capabilities (and lists that loop),
// instance variables, interrupt routing and its override, MSI, power
// states, the PCI-PCI bridge's windows and swizzle, the listing and the
// hot detach, and everything given back at the end.
#include "sys/dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/dev/kt_pcispace.h"
#include "tests/sys/kern/kt_console.h"

namespace {

device_t kt_bridge_now;

struct kt_pci {
	device_t bridge = nullptr, bus = nullptr;
	uint32_t numdevs0 = pci_numdevs;
	bool up()
	{
		bus = kt_pci_attach(&bridge);
		kt_bridge_now = bridge;
		return bus != nullptr;
	}
	~kt_pci()
	{
		KT_EXPECT_EQ(kt_pci_teardown(bridge, bus), 0);
		KT_EXPECT_EQ(pci_numdevs, numdevs0);
	}
};

// A function of the test space (the board's own functions share its bus
// numbers).
device_t child_at(u_int b, u_int s, u_int f)
{
	struct pci_devrec *d;
	STAILQ_FOREACH(d, &pci_devq, pci_links) {
		if (d->cfg.bus != b || d->cfg.slot != s || d->cfg.func != f || d->cfg.dev == nullptr)
			continue;
		for (device_t p = d->cfg.dev; p != nullptr; p = device_get_parent(p))
			if (p == kt_bridge_now)
				return d->cfg.dev;
	}
	return nullptr;
}
struct pci_devrec *rec_of(device_t d) { return static_cast<struct pci_devrec *>(device_get_ivars(d)); }

void reset_space(void) { kt_pci_reset(); }

} // namespace

KTEST(Pci, ScanFollowsHeaderTypes)
{
	reset_space();
	kt_pci_add(0, 2, 0, 0x1111, 0x0001, 0x02, 0x00, 0x80);     // multi-function: 0 and 5 answer
	kt_pci_add(0, 2, 5, 0x1111, 0x0002, 0x02, 0x00, 0x00);
	kt_pci_add(0, 3, 0, 0x1111, 0x0003, 0x02, 0x00, 0x03);     // header type 3: skipped
	kt_pci_add(0, 4, 0, 0x1111, 0x0004, 0x02, 0x00, 0x00);     // single function: 4.1 never read
	kt_pci_add(0, 4, 1, 0x1111, 0x0005, 0x02, 0x00, 0x00);
	kt_pci_add(0, 6, 0, 0x1111, 0x0006, 0x06, 0x04, 0x00);     // a bridge with a type-0 header
	kt_pci_fn(0, 6, 0)->cfg[0x19] = 0;                          // no secondary bus: nothing behind
	uint32_t gen0 = pci_generation;
	kt_pci t;
	KT_ASSERT_TRUE(t.up());
	KT_EXPECT_TRUE(child_at(0, 2, 0) != nullptr);
	KT_EXPECT_TRUE(child_at(0, 2, 5) != nullptr);
	KT_EXPECT_TRUE(child_at(0, 3, 0) == nullptr);
	KT_EXPECT_TRUE(child_at(0, 4, 0) != nullptr);
	KT_EXPECT_TRUE(child_at(0, 4, 1) == nullptr);
	KT_EXPECT_EQ(pci_numdevs, t.numdevs0 + 4);
	KT_EXPECT_EQ(pci_generation, gen0 + 4);
	device_t br = child_at(0, 6, 0);
	KT_ASSERT_TRUE(br != nullptr);
	KT_EXPECT_EQ(rec_of(br)->cfg.hdrtype, 1u);
	KT_EXPECT_EQ(rec_of(br)->cfg.nummaps, 2u);
	KT_EXPECT_EQ(rec_of(child_at(0, 2, 0))->cfg.mfdev, 1u);
	KT_EXPECT_STREQ(device_get_name(br), "pcib");
	KT_EXPECT_EQ(pci_find_device(0x1111, 0x0004), child_at(0, 4, 0));
	KT_EXPECT_TRUE(pci_find_busdev(0) == nullptr);              // no host-PCI function listed
	struct pcisel sel = {0, 4, 1};
	KT_EXPECT_EQ(pci_confreinit(&sel), ENODEV);
	sel.pc_dev = 4;
	sel.pc_func = 0;
	KT_EXPECT_EQ(pci_confreinit(&sel), 0);
	KT_EXPECT_EQ(pci_confreinit(nullptr), EINVAL);
	KT_EXPECT_EQ(pci_detach_at_sf(t.bus, 9, 0), 0);             // an empty slot
	KT_EXPECT_EQ(pci_detach_at_sf(nullptr, 9, 0), -1);
	uint32_t gen1 = pci_generation;
	KT_EXPECT_EQ(pci_detach_at_sf(t.bus, 4, 0), 0);
	KT_EXPECT_TRUE(child_at(0, 4, 0) == nullptr);
	KT_EXPECT_EQ(pci_generation, gen1 + 1);
}

KTEST(Pci, CapabilityWalksEnd)
{
	struct ccase {
		uint8_t list[6][2];   // offset, next (0 ends)
		uint8_t first;
		bool pm, msi;
		const char *what;
	};
	static const ccase cases[] = {
		{{{0, 0}}, 0, false, false, "a pointer of 0 ends at once"},
		{{{0x40, 0x50}, {0x50, 0x40}}, 0x40, true, true, "a list that loops back ends"},
		{{{0x40, 0x40}}, 0x40, true, false, "a capability that names itself ends"},
		{{{0xfe, 0}}, 0xfe, false, false, "an offset past the space is refused"},
		{{{0x40, 0xf8}, {0xf8, 0}}, 0x40, true, false, "an MSI capability cut off by the end is not used"},
	};
	for (const ccase &c : cases) {
		reset_space();
		kt_pcifn &fn = kt_pci_add(0, 1, 0, 0x2222, 0x0001, 0x02, 0x00, 0x00);
		le16enc(fn.cfg + 0x06, PCIM_STATUS_CAPPRESENT);
		fn.cfg[0x34] = c.first;
		for (const auto &cap : c.list) {
			if (cap[0] == 0)
				break;
			if (cap[0] > 0xfc)
				continue;
			fn.cfg[cap[0]] = cap[0] == 0x40 ? PCIY_PMG : PCIY_MSI;
			fn.cfg[cap[0] + 1] = cap[1];
			le16enc(fn.cfg + cap[0] + 2, cap[0] == 0x40 ? 0x0202 : 0x0080);   // 64-bit MSI
		}
		kt_pci t;
		KT_ASSERT_TRUE(t.up());
		device_t d = child_at(0, 1, 0);
		KT_ASSERT_TRUE(d != nullptr);
		KT_EXPECT_EQ(rec_of(d)->cfg.pm_cap != 0, c.pm);
		KT_EXPECT_EQ(rec_of(d)->cfg.msi_cap_offset != 0, c.msi);
		int reg = 0;
		int want = c.first == 0 || c.first > 0xfc ? ENOENT : 0;
		KT_EXPECT_EQ(pci_find_extcap(d, 0x33, &reg), ENOENT);            // the walk ends for every list
		KT_EXPECT_EQ(pci_find_extcap(d, PCIY_PMG, &reg), want);
		(void)c.what;
	}
}

KTEST(Pci, BarsSizedAndReserved)
{
	reset_space();
	kt_pcifn &fn = kt_pci_add(0, 1, 0, 0x3333, 0x0001, 0x02, 0x00, 0x00);
	kt_pci_bar(fn, 0, 0xfffff004, 0x80100000);             // 64-bit memory, 4 KB: BARs 0 and 1
	fn.probe[1] = 0xffffffff;
	kt_pci_bar(fn, 2, 0xffffff01, 0x2000);                 // I/O, 256 ports
	kt_pci_bar(fn, 3, 0xffff0000, 0);                      // memory at 0: not mapped
	kt_pci_bar(fn, 4, 0xfffffff0, 0x80200000);             // 16 bytes of memory
	kt_pci_bar(fn, 5, 0xffffff03, 0x3000);                 // both low bits set: ignored
	fn.cfg[0x3d] = 1;                                      // INTA, line 9
	fn.cfg[0x3c] = 9;
	kt_pci t;
	KT_ASSERT_TRUE(t.up());
	device_t d = child_at(0, 1, 0);
	KT_ASSERT_TRUE(d != nullptr);
	struct resource_list *rl = &rec_of(d)->resources;
	struct resource_list_entry *m0 = resource_list_find(rl, SYS_RES_MEMORY, 0x10);
	KT_ASSERT_TRUE(m0 != nullptr && m0->res != nullptr);
	KT_EXPECT_EQ(rman_get_start(m0->res), 0x80100000u);
	KT_EXPECT_EQ(m0->count, 4096u);
	KT_EXPECT_TRUE(resource_list_find(rl, SYS_RES_MEMORY, 0x14) == nullptr);   // the upper word
	struct resource_list_entry *io = resource_list_find(rl, SYS_RES_IOPORT, 0x18);
	KT_ASSERT_TRUE(io != nullptr && io->res != nullptr);
	KT_EXPECT_EQ(rman_get_start(io->res), 0x2000u);
	KT_EXPECT_TRUE(resource_list_find(rl, SYS_RES_MEMORY, 0x1c) == nullptr);
	KT_EXPECT_TRUE(resource_list_find(rl, SYS_RES_MEMORY, 0x20) != nullptr);
	KT_EXPECT_TRUE(resource_list_find(rl, SYS_RES_IOPORT, 0x24) == nullptr);
	KT_EXPECT_EQ(le16dec(fn.cfg + 0x04) & 3, 3);         // both decodings switched on
	struct resource_list_entry *irq = resource_list_find(rl, SYS_RES_IRQ, 0);
	KT_ASSERT_TRUE(irq != nullptr);
	KT_EXPECT_EQ(irq->start, 9u);                         // the bridge routed nothing: the line stands

	// The BAR at 0 is allocated lazily, at its size's alignment, and written.
	int rid = 0x1c;
	struct resource *r = bus_alloc_resource(d, SYS_RES_MEMORY, &rid, 0, ~0u, 1, 0);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(rman_get_start(r) % 0x10000, 0u);
	KT_EXPECT_EQ(le32dec(fn.cfg + 0x1c), rman_get_start(r));
	rid = 0x18;
	KT_EXPECT_TRUE(bus_alloc_resource(d, SYS_RES_MEMORY, &rid, 0, ~0u, 1, 0) == nullptr);   // an I/O BAR
	rid = 0x10;
	KT_EXPECT_EQ(bus_alloc_resource(d, SYS_RES_MEMORY, &rid, 0, ~0u, 1, 0), m0->res);      // the reserved one
	rid = 0x1c;
	KT_EXPECT_EQ(bus_release_resource(d, SYS_RES_MEMORY, rid, r), 0);

	// Deleting a reserved BAR gives its range back and clears the BAR;
	// deleting the interrupt touches no register.
	bus_delete_resource(d, SYS_RES_MEMORY, 0x20);
	KT_EXPECT_TRUE(resource_list_find(rl, SYS_RES_MEMORY, 0x20) == nullptr);
	KT_EXPECT_EQ(le32dec(fn.cfg + 0x20), 0u);
	bus_delete_resource(d, SYS_RES_IRQ, 0);
	KT_EXPECT_TRUE(resource_list_find(rl, SYS_RES_IRQ, 0) == nullptr);
	KT_EXPECT_EQ(le16dec(fn.cfg + 0x00), 0x3333);
	KT_EXPECT_EQ(le16dec(fn.cfg + 0x04) & 3, 3);
}

KTEST_BOOT(Pci, InterruptOverrideAndRouting, {nullptr, {"hw.pci0.3.INTA.irq=0", "hw.pci0.4.INTB.irq=11"}})
{
	reset_space();
	kt_space.route_irq = 33;
	kt_pcifn &a = kt_pci_add(0, 3, 0, 0x4444, 0x0001, 0x02, 0x00, 0x00);
	a.cfg[0x3d] = 1;
	a.cfg[0x3c] = 5;
	kt_pcifn &b = kt_pci_add(0, 4, 0, 0x4444, 0x0002, 0x02, 0x00, 0x00);
	b.cfg[0x3d] = 2;
	b.cfg[0x3c] = 5;
	kt_pci t;
	KT_ASSERT_TRUE(t.up());
	// An override of 0 counts as unset: the bridge's route wins.
	KT_EXPECT_EQ(kt_pci_fn(0, 3, 0)->cfg[0x3c], 33);
	KT_EXPECT_EQ(pci_get_irq(child_at(0, 3, 0)), 33);
	// One of 11 is taken and written to the line register.
	KT_EXPECT_EQ(kt_pci_fn(0, 4, 0)->cfg[0x3c], 11);
	struct resource_list_entry *rle =
	    resource_list_find(&rec_of(child_at(0, 4, 0))->resources, SYS_RES_IRQ, 0);
	KT_EXPECT_TRUE(rle != nullptr && rle->start == 11);
}

KTEST(Pci, InstanceVariables)
{
	reset_space();
	kt_pcifn &fn = kt_pci_add(0, 1, 2, 0x5555, 0x0007, 0x0c, 0x03, 0x00);
	fn.cfg[0x09] = 0x20;
	le16enc(fn.cfg + 0x2c, 0x1234);
	le16enc(fn.cfg + 0x2e, 0x5678);
	kt_pci_add(0, 1, 0, 0x5555, 0x0008, 0x0c, 0x03, 0x80);
	kt_pci t;
	KT_ASSERT_TRUE(t.up());
	device_t d = child_at(0, 1, 2);
	KT_ASSERT_TRUE(d != nullptr);
	struct icase {
		int ivar;
		uintptr_t value;
	};
	static const icase cases[] = {{0, 0x1234}, {1, 0x5678}, {2, 0x5555}, {3, 7}, {4, 0x00075555}, {5, 0x0c},
		{6, 3}, {7, 0x20}, {11, 0}, {12, 1}, {13, 2}};
	for (const icase &c : cases) {
		uintptr_t v = 0xdead;
		KT_EXPECT_EQ(BUS_READ_IVAR(t.bus, d, c.ivar, &v), 0);
		KT_EXPECT_EQ(v, c.value);
	}
	uintptr_t v = 0xdead;
	KT_EXPECT_EQ(BUS_READ_IVAR(t.bus, d, 14, &v), EINVAL);
	KT_EXPECT_EQ(v, 0u);
	KT_EXPECT_EQ(BUS_READ_IVAR(t.bus, d, 20, &v), ENOENT);
	KT_EXPECT_EQ(BUS_WRITE_IVAR(t.bus, d, 2, 1), EINVAL);
	KT_EXPECT_EQ(BUS_WRITE_IVAR(t.bus, d, 15, 1), ENOENT);
	KT_EXPECT_EQ(BUS_WRITE_IVAR(t.bus, d, 13, 3), 0);
	KT_EXPECT_EQ(pci_get_function(d), 3);
	KT_EXPECT_EQ(BUS_WRITE_IVAR(t.bus, d, 13, 2), 0);
	char buf[128];
	bus_child_pnpinfo_str(d, buf, sizeof buf);
	KT_EXPECT_STREQ(buf, "vendor=0x5555 device=0x0007 subvendor=0x1234 subdevice=0x5678 class=0x0c0320");
	bus_child_location_str(d, buf, sizeof buf);
	KT_EXPECT_STREQ(buf, "slot=1 function=2");
}

KTEST(Pci, MsiAndPowerStates)
{
	reset_space();
	kt_pcifn &fn = kt_pci_add(0, 1, 0, 0x6666, 0x0001, 0x02, 0x00, 0x00);
	le16enc(fn.cfg + 0x06, PCIM_STATUS_CAPPRESENT);
	fn.cfg[0x34] = 0x40;
	fn.cfg[0x40] = PCIY_PMG;
	fn.cfg[0x41] = 0x50;
	le16enc(fn.cfg + 0x42, 0x0202);                 // D1 only
	fn.cfg[0x50] = PCIY_MSI;
	le16enc(fn.cfg + 0x52, 0x0086);                 // 8 messages, 64-bit
	kt_space.msi_max = 2;
	kt_pci t;
	KT_ASSERT_TRUE(t.up());
	device_t d = child_at(0, 1, 0);
	KT_ASSERT_TRUE(d != nullptr);
	KT_EXPECT_EQ(pci_msi_count(d), 8);
	int n = 0;
	KT_EXPECT_EQ(pci_alloc_msi(d, &n), EINVAL);
	n = 3;
	KT_EXPECT_EQ(pci_alloc_msi(d, &n), EINVAL);     // not a power of 2
	n = 8;
	KT_EXPECT_EQ(pci_alloc_msi(d, &n), 0);          // halved until the bridge gives it
	KT_EXPECT_EQ(n, 2);
	KT_EXPECT_EQ((le16dec(fn.cfg + 0x52) >> 4) & 7, 1);
	n = 1;
	KT_EXPECT_EQ(pci_alloc_msi(d, &n), ENXIO);      // already allocated
	int rid = 0;
	KT_EXPECT_TRUE(bus_alloc_resource_any(d, SYS_RES_IRQ, &rid, 0) == nullptr);   // INTx while MSI is on
	KT_EXPECT_EQ(pci_release_msi(d), 0);
	KT_EXPECT_EQ(pci_release_msi(d), ENODEV);
	KT_EXPECT_EQ(kt_space.msi_releases, 1);
	KT_EXPECT_EQ((le16dec(fn.cfg + 0x52) >> 4) & 7, 0);

	KT_EXPECT_EQ(pci_get_powerstate(d), PCI_POWERSTATE_D0);
	KT_EXPECT_EQ(pci_set_powerstate(d, PCI_POWERSTATE_D2), EOPNOTSUPP);
	KT_EXPECT_EQ(pci_get_powerstate(d), PCI_POWERSTATE_D0);
	KT_EXPECT_EQ(pci_set_powerstate(d, PCI_POWERSTATE_D1), 0);
	KT_EXPECT_EQ(fn.cfg[0x44] & 3, 1);
	KT_EXPECT_EQ(pci_set_powerstate(d, 4), EINVAL);
	KT_EXPECT_EQ(pci_set_powerstate(d, PCI_POWERSTATE_D0), 0);
	KT_EXPECT_EQ(pci_enable_io(d, SYS_RES_IRQ), EINVAL);
}

KTEST(Pci, BridgeWindowsAndSwizzle)
{
	reset_space();
	kt_space.route_irq = 40;
	kt_pcifn &br = kt_pci_add(0, 2, 0, 0x7777, 0x0001, 0x06, 0x04, 0x01);
	le16enc(br.cfg + 0x04, PCIM_CMD_PORTEN | PCIM_CMD_MEMEN);
	br.cfg[0x19] = 5;                                // the board's buses are 0 and 1
	br.cfg[0x1a] = 5;
	br.cfg[0x1c] = 0x20;                             // I/O 0x2000-0x2fff
	br.cfg[0x1d] = 0x20;
	le16enc(br.cfg + 0x20, 0x8010);                  // memory 0x80100000-0x801fffff
	le16enc(br.cfg + 0x22, 0x8010);
	le16enc(br.cfg + 0x24, 0xfff0);                  // prefetchable closed
	le16enc(br.cfg + 0x26, 0x0000);
	kt_pcifn &ep = kt_pci_add(5, 3, 0, 0x7777, 0x0002, 0x02, 0x00, 0x00);
	kt_pci_bar(ep, 0, 0xfffff000, 0x80100000);        // inside the window
	kt_pci_bar(ep, 1, 0xfffff000, 0x80400000);        // outside: refused
	kt_pci_bar(ep, 2, 0xffffff01, 0x2100);
	ep.cfg[0x3d] = 2;                                // pin B of slot 3: the bridge's pin A
	ep.cfg[0x3c] = 7;
	kt_pci t;
	KT_ASSERT_TRUE(t.up());
	device_t pcib = child_at(0, 2, 0);
	KT_ASSERT_TRUE(pcib != nullptr && device_is_attached(pcib));
	auto sc = static_cast<struct pcib_state *>(device_get_softc(pcib));
	KT_EXPECT_EQ(sc->iobase, 0x2000u);
	KT_EXPECT_EQ(sc->iolimit, 0x2fffu);
	KT_EXPECT_EQ(sc->membase, 0x80100000u);
	KT_EXPECT_EQ(sc->memlimit, 0x801fffffu);
	KT_EXPECT_EQ(pci_find_busdev(5), device_find_child(pcib, "pci", 5));
	device_t d = child_at(5, 3, 0);
	KT_ASSERT_TRUE(d != nullptr);
	struct resource_list *rl = &rec_of(d)->resources;
	KT_EXPECT_TRUE(resource_list_find(rl, SYS_RES_MEMORY, 0x10)->res != nullptr);
	KT_EXPECT_TRUE(resource_list_find(rl, SYS_RES_MEMORY, 0x14)->res == nullptr);
	KT_EXPECT_TRUE(resource_list_find(rl, SYS_RES_IOPORT, 0x18)->res != nullptr);
	KT_EXPECT_EQ(PCIB_ROUTE_INTERRUPT(pcib, d, 2), 40);
	KT_EXPECT_EQ(pci_get_irq(d), 40);
	// A request across the whole memory window is narrowed to it.
	int rid = 0x30;
	resource_list_add(rl, SYS_RES_MEMORY, rid, 0x80000000, 0x8fffffff, 0x1000);
	struct resource *r = resource_list_alloc(rl, device_get_parent(d), d, SYS_RES_MEMORY, &rid, 0x80000000,
	    0x8fffffff, 0x1000, 0);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_GE(rman_get_start(r), 0x80100000u);
	KT_EXPECT_LE(rman_get_end(r), 0x801fffffu);
	KT_EXPECT_EQ(resource_list_release(rl, device_get_parent(d), d, SYS_RES_MEMORY, rid, r), 0);
	resource_list_delete(rl, SYS_RES_MEMORY, rid);
	// VGA ports outside the window only with the VGA bit.
	rid = 0x34;
	KT_EXPECT_TRUE(BUS_ALLOC_RESOURCE(pcib, d, SYS_RES_IOPORT, &rid, 0x3c0, 0x3df, 0x20, 0) == nullptr);
}

KTEST(Pci, ListingInKernel)
{
	reset_space();
	for (uint8_t s = 1; s <= 4; s++)
		kt_pci_add(0, s, 0, s == 4 ? 0x11ab : 0x8888, s, 0x02, 0x00, 0x00);
	kt_pci t;
	KT_ASSERT_TRUE(t.up());
	struct pci_conf_entry ents[8];
	struct pci_getconf_req r = {};
	r.match_buf_len = 100;
	r.matches = (uint32_t)(uintptr_t)ents;
	// Kernel addresses of the hosted kernel fit the request's words only
	// where they lie in the low 4 GB; the in-kernel twin is for modules.
	if ((uintptr_t)ents > 0xffffffffu)
		return;
	KT_EXPECT_EQ(pci_get_bulk_dev_info(&r), 0);
	KT_EXPECT_EQ(r.num_matches, 2u);
	KT_EXPECT_EQ(r.status, (uint32_t)PCI_GETCONF_MORE_DEVS);
	struct pci_match_conf pats[2] = {};
	pats[0].flags = PCI_GETCONF_MATCH_VENDOR;
	pats[0].pc_vendor = 0x11ab;
	r = {};
	r.match_buf_len = sizeof ents;
	r.matches = (uint32_t)(uintptr_t)ents;
	r.patterns = (uint32_t)(uintptr_t)pats;
	r.num_patterns = 1;
	r.pat_buf_len = sizeof pats[0];
	KT_EXPECT_EQ(pci_get_bulk_dev_info(&r), 0);
	KT_EXPECT_EQ(r.num_matches, 1u);
	KT_EXPECT_EQ(ents[0].pc_sel.pc_dev, 4);
	r.offset = 0;
	r.num_patterns = 2;
	r.pat_buf_len = 70;
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(pci_get_bulk_dev_info(&r), EINVAL);
	KT_EXPECT_EQ(r.status, (uint32_t)PCI_GETCONF_ERROR);
	char out[512];
	console_since(seq, out, sizeof out);
	KT_EXPECT_TRUE(strstr(out, "pci_ioctl: pat_buf_len 70 != num_patterns (2) * sizeof(struct pci_match_conf) (36)") !=
	    nullptr);
	KT_EXPECT_EQ(pci_get_bulk_dev_info(nullptr), EINVAL);
}
