// Logical tunnel devices: the device-change path. The families of each
// unit hear a state change of the device through their ifchange slot.
//
// Locks: Giant (the message dispatcher).
#include "sys/net/if_lt.h"

#include "sys/net/if.h"

namespace {

// Every family of the unit that has the ifchange slot, with (a, b).
void lt_iff_walk(struct ifl_t *ifl, uint32_t dev_bits, uint32_t unit_bits)
{
	struct iffp_ifchange_args a = { dev_bits };
	for (struct iff_t *f = ifl->ifl_family; f != nullptr; f = f->iff_next)
		if (f->iff_procs != nullptr && f->iff_procs->slot[IFFP_IFCHANGE] != nullptr)
			f->iff_procs->slot[IFFP_IFCHANGE](f, &a, unit_bits);
}

} // namespace

void lt_do_ifchange(struct ifl_t *ifl, uint32_t changes)
{
	if (ifl != nullptr)
		lt_iff_walk(ifl, changes, 0);
}

void lt_ifchange(struct ifd_t *ifd, uint32_t changes)
{
	if (ifd == nullptr || (changes & 0x2) == 0)
		return;
	for (struct ifl_t *l = ifl_findnext(ifd, nullptr); l != nullptr; l = ifl_findnext(ifd, l))
		lt_do_ifchange(l, changes);
}
