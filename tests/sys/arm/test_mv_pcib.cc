// The PCI Express bridge's address assignment, over a configuration space
// of test functions: BARs placed in the memory window in order, the
// bridge's own function left alone, and a BAR the window cannot hold.
#include "sys/arm/mv/mvvar.h"
#include "sys/bus.h"
#include "sys/pcib_if.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_console.h"

namespace {

// A function's registers: what each BAR reads after all ones were written
// (its size mask and type bits), and what was written since.
struct fake_fn {
	u_int bus, slot, func;
	uint16_t vendor, device;
	uint8_t hdrtype, klass, subclass, intpin;
	uint32_t bar_probe[6];
	uint32_t bar[6];
	uint8_t cmd, intline;
};

fake_fn fns[4];
int nfns;

fake_fn *find(u_int bus, u_int slot, u_int func)
{
	for (int i = 0; i < nfns; i++)
		if (fns[i].bus == bus && fns[i].slot == slot && fns[i].func == func)
			return &fns[i];
	return nullptr;
}

uint32_t fake_read(device_t, u_int bus, u_int slot, u_int func, u_int reg, int width)
{
	fake_fn *f = find(bus, slot, func);
	if (f == nullptr)
		return width == 1 ? 0xff : width == 2 ? 0xffff : 0xffffffff;
	if (reg >= PCIR_BAR0 && reg < PCIR_BAR0 + 24) {
		int i = (int)(reg - PCIR_BAR0) / 4;
		return f->bar[i] == 0xffffffff ? f->bar_probe[i] : f->bar[i] | (f->bar_probe[i] & 0xf & -(f->bar_probe[i] != 0));
	}
	switch (reg) {
	case PCIR_VENDOR: return f->vendor;
	case PCIR_DEVICE: return f->device;
	case PCIR_COMMAND: return f->cmd;
	case PCIR_HDRTYPE: return f->hdrtype;
	case PCIR_CLASS: return f->klass;
	case PCIR_SUBCLASS: return f->subclass;
	case PCIR_INTPIN: return f->intpin;
	case PCIR_INTLINE: return f->intline;
	}
	return 0;
}

void fake_write(device_t, u_int bus, u_int slot, u_int func, u_int reg, uint32_t value, int)
{
	fake_fn *f = find(bus, slot, func);
	if (f == nullptr)
		return;
	if (reg >= PCIR_BAR0 && reg < PCIR_BAR0 + 24)
		f->bar[(reg - PCIR_BAR0) / 4] = value;
	else if (reg == PCIR_COMMAND)
		f->cmd = (uint8_t)value;
	else if (reg == PCIR_INTLINE)
		f->intline = (uint8_t)value;
}

kobj_method_entry kt_pcib_methods[] = {
	KOBJMETHOD(pcib_read_config, fake_read), KOBJMETHOD(pcib_write_config, fake_write), KOBJMETHOD_END};
kobj_class *kt_pcib_bases[] = {&pcib_mbus_driver, nullptr};
driver_t kt_pcib_driver = {"ktpcib", kt_pcib_methods, sizeof(struct pcib_mbus_softc), kt_pcib_bases, 0, nullptr};

// A bridge over the board's 128 MB memory window and no I/O window.
device_t kt_bridge(void)
{
	device_t dev = device_add_child(root_bus, "ktpcib", -1);
	if (dev == nullptr || device_set_driver(dev, &kt_pcib_driver) != 0)
		return nullptr;
	auto sc = static_cast<struct pcib_mbus_softc *>(device_get_softc(dev));
	sc->sc_dev = dev;
	sc->sc_pcie = 1;
	sc->sc_mem_base = sc->sc_mem_alloc = 0xe8000000;
	sc->sc_mem_size = 0x08000000;
	return dev;
}

} // namespace

KTEST(Pcib, BarsPlacedInTheMemoryWindow)
{
	nfns = 2;
	// The bridge's own function seen from the link: its first BAR stays 0.
	fns[0] = {0, 0, 0, 0x11ab, 0xddb6, 0, 6, 0, 0, {0xfff00000, 0xfffff000, 0, 0, 0, 0}, {}, 0, 0};
	// An endpoint: 1 MB, a 64-bit 4 KB BAR, nothing more; interrupt pin A.
	fns[1] = {0, 1, 0, 0x1234, 0x5678, 0, 2, 0, 1, {0xfff00000, 0xfffff004, 0xffffffff, 0, 0, 0}, {}, 0, 0};
	device_t dev = kt_bridge();
	KT_ASSERT_TRUE(dev != nullptr);
	KT_EXPECT_EQ(PCIB_MAXSLOTS(dev), 1);
	KT_ASSERT_EQ(pcib_mbus_init(dev, 0, PCIB_MAXSLOTS(dev)), 0);
	KT_EXPECT_EQ(fns[0].bar[0], 0u);
	KT_EXPECT_EQ(fns[0].bar[1], 0xe8000000u);
	KT_EXPECT_EQ(fns[0].intline, 255u);
	KT_EXPECT_EQ(fns[1].bar[0], 0xe8100000u);     // aligned to its size
	KT_EXPECT_EQ(fns[1].bar[1], 0xe8200000u);
	KT_EXPECT_EQ(fns[1].bar[2], 0u);              // the 64-bit BAR's upper word
	KT_EXPECT_EQ(fns[1].bar[3], 0xffffffffu);     // probed, unimplemented: untouched since
	KT_EXPECT_EQ(fns[1].intline, 78u);
	KT_EXPECT_EQ(fns[1].cmd & 7u, 7u);
	auto sc = static_cast<struct pcib_mbus_softc *>(device_get_softc(dev));
	KT_EXPECT_EQ(sc->sc_mem_alloc, 0xe8201000u);
}

KTEST(Pcib, ABarPastTheWindowIsRefused)
{
	struct bcase {
		uint32_t probe;
		const char *what;
	};
	static const bcase cases[] = {
		{0xf0000000, "256 MB of memory"},
		{0xffffff01, "I/O ports, which the board's bridge has no window for"},
	};
	for (const bcase &c : cases) {
		nfns = 1;
		fns[0] = {0, 1, 0, 0x1234, 0x5678, 0, 2, 0, 0, {c.probe, 0, 0, 0, 0, 0}, {}, 0, 0};
		device_t dev = kt_bridge();
		KT_ASSERT_TRUE(dev != nullptr);
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(pcib_mbus_init(dev, 0, 1), ENOMEM);
		char out[256];
		console_since(seq, out, sizeof out);
		KT_EXPECT_STREQ(out, "PCI IO/Memory space exhausted\n");
		KT_EXPECT_EQ(fns[0].bar[0], 0xffffffffu);
		(void)c.what;
	}
}
