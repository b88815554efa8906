// The link-level address of a static ARP or neighbour entry on an IRB
// unit, as a daemon's route request brings it: every input is one address
// record, its length byte kept within the input as the routing socket's
// decoder keeps it, whose name is read as "device.unit" and looked up.
// A crash, a sanitizer report or a name longer than the record allows is a
// finding.
//
// Input: [record: length, family, 2 pad, 4 index, type, name length,
//         address length, selector length, name, address...]
#include "sys/netbridge/irb.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/systm.h"

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 255)
		return 0;
	// exactly the bytes the record claims, so a read past them is seen
	uint32_t n = data[0] < size ? data[0] : (uint32_t)size;
	if (n < 2)
		return 0;
	auto *rec = static_cast<uint8_t *>(malloc(n, M_TEMP, M_WAITOK));
	memcpy(rec, data, n);
	rec[0] = (uint8_t)n;
	char name[IRB_L2NAME_MAX + 1];
	memset(name, 'x', sizeof(name));
	uint32_t len = irb_get_l2name_from_sockaddr(rec, name);
	if (len > IRB_L2NAME_MAX || (len != 0 && (name[len] != '\0' || len + 12 > n)))
		panic("fuzz_irb_l2name: a name of %u bytes from a record of %u", len, n);
	mtx_lock(&Giant);
	(void)irb_get_l2idx_from_sockaddr(rec);
	mtx_unlock(&Giant);
	free(rec, M_TEMP);
	return 0;
}
