// Kernel-world side of the logical-unit benchmark: up to 64 K units on 16
// devices, attached, looked up (by index and by device and unit number)
// and detached through the interface model, behind names of their own.
// The booted board's unit table holds fewer (16382 indexes on the
// standard board, some taken at boot), so the count is what it has room
// for.
#include "lib/libibitmap/ibitmap.h"
#include "sys/net/if/if.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/tree/itable.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t NDEV = 16;
struct ifd_t *devs[NDEV];
struct ifl_t *units;
uint32_t nunits;
uint32_t stride; // prime to nunits, so a scattered walk meets every unit

uint32_t gcd(uint32_t a, uint32_t b)
{
	while (b != 0) {
		uint32_t t = a % b;
		a = b;
		b = t;
	}
	return a;
}

uint64_t table_bytes()
{
	return M_ITABLE16->ks_memuse + M_ITABLE32->ks_memuse + M_IBITMAP->ks_memuse;
}

} // namespace

extern "C" {

uint32_t kbench_ifl_attach_all(void);
void kbench_ifl_detach_all(void);

// Devices and up to n units; the number of units the board has room for
// (attached once until the table refuses with ENOMEM, then detached),
// a multiple of the device count, or 0 on any other failure.
uint32_t kbench_ifl_setup(uint32_t n)
{
	units = static_cast<struct ifl_t *>(malloc(sizeof(struct ifl_t) * n, M_TEMP, M_WAITOK | M_ZERO));
	if (units == nullptr)
		return 0;
	for (uint32_t d = 0; d < NDEV; d++) {
		devs[d] = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
		snprintf(devs[d]->ifd_name, sizeof(devs[d]->ifd_name), "ge-%u/0/%u", d / 4, d % 4);
		devs[d]->ifd_media.ifm_fpc_slot = (uint8_t)(d / 4);
		if (ifd_attach(devs[d]) != 0)
			return 0;
	}
	uint32_t room = 0;
	int err = 0;
	for (; room < n; room++) {
		struct ifl_t *l = &units[room];
		memset(l, 0, sizeof(*l));
		l->ifl_subunit = room / NDEV;
		err = ifl_attach(devs[room % NDEV], l, IFL_PFE_ID_UNKNOWN, 0);
		if (err != 0)
			break;
	}
	if (err != 0 && err != ENOMEM)
		return 0;
	nunits = room;
	kbench_ifl_detach_all();
	nunits = room - room % NDEV;
	for (stride = 40503; nunits > 1 && gcd(stride, nunits) != 1; stride += 2)
		;
	return nunits;
}

uint32_t kbench_ifl_record_bytes(void) { return sizeof(struct ifl_t); }
uint64_t kbench_ifl_table_bytes(void) { return table_bytes(); }

// Attaches every unit; the number that failed.
uint32_t kbench_ifl_attach_all(void)
{
	uint32_t bad = 0;
	for (uint32_t i = 0; i < nunits; i++) {
		struct ifl_t *l = &units[i];
		memset(l, 0, sizeof(*l));
		l->ifl_subunit = i / NDEV;
		bad += ifl_attach(devs[i % NDEV], l, IFL_PFE_ID_UNKNOWN, 0) != 0;
	}
	return bad;
}

// Finds every unit by index, in a scattered order; the number found.
uint32_t kbench_ifl_lookup_index(void)
{
	uint32_t found = 0;
	for (uint32_t i = 0, j = 0; i < nunits; i++, j = (j + stride) % nunits)
		found += ifl_get_by_index(units[j].ifl_index) == &units[j];
	return found;
}

// Finds every unit by device and unit number; the number found.
uint32_t kbench_ifl_lookup_name(void)
{
	uint32_t found = 0;
	for (uint32_t i = 0, j = 0; i < nunits; i++, j = (j + stride) % nunits)
		found += ifl_find(devs[j % NDEV], j / NDEV) == &units[j];
	return found;
}

// Detaches every unit; with no ifstate layer holding them, the indexes
// are released at once.
void kbench_ifl_detach_all(void)
{
	for (uint32_t i = 0; i < nunits; i++)
		ifl_detach(&units[i], IFL_PFE_ID_UNKNOWN, 0);
}

} // extern "C"
