// The family procedure tables: slot look-up and the family flag masks
// shared by every (family, media) pair's configuration.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"

iff_proc_t iffp_slot(const struct iff_t *iff, int n)
{
	if (iff == nullptr || iff->iff_procs == nullptr || n <= 0 || n >= IFFP_L4_WORDS)
		return nullptr;
	// The link tail of a table without one is not the IPv4 tail.
	if (n >= IFFP_OUTPUT && !(iff->iff_procs->flags & IFFP_F_IPV4_LINK))
		return nullptr;
	return iff->iff_procs->slot[n];
}

iff_proc_t iffp6_slot(const struct iff_t *iff, int n)
{
	if (iff == nullptr || iff->iff_procs == nullptr || n <= 0 || n >= IFFP_L6_WORDS)
		return nullptr;
	if (n >= IFFP6_OUTPUT && (iff->iff_procs->flags & IFFP_F_IPV4_LINK))
		return nullptr;
	return iff->iff_procs->slot[n];
}

bool iffp_has_ipv4_link(const struct iff_t *iff)
{
	return iff != nullptr && iff->iff_procs != nullptr && (iff->iff_procs->flags & IFFP_F_IPV4_LINK) != 0;
}

uint64_t iff_flags_settable(uint64_t requested)
{
	uint32_t lo = qzv_kernel_caps[QZV_CAP_ISREP0] ? IFF_FLAGS_LO_SETTABLE_REP : IFF_FLAGS_LO_SETTABLE;
	return (requested & lo) | (requested & ((uint64_t)IFF_FLAGS_HI_SETTABLE << 32));
}

uint64_t iff_flags_kept(uint64_t current)
{
	uint32_t lo = qzv_kernel_caps[QZV_CAP_ISREP0] ? IFF_FLAGS_LO_KEPT_REP : IFF_FLAGS_LO_KEPT;
	return (current & lo) | (current & ((uint64_t)IFF_FLAGS_HI_KEPT << 32));
}
