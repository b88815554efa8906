// Sleeping for the engines' statistics, exported to the media drivers: a
// reader sleeps on a channel for a while and then finds its device, unit,
// family or circuit again by index and generation, since any of them may
// have been deleted, or its index reused, while it slept. The wake-ups
// wake every sleeper of the channel.
#include "sys/net/if/if.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr int IF_PFE_STATS_PRI = 88;
constexpr int IF_PFE_STATS_SLEEP_TICKS = 100;

int nap(const void *chan, const char *wmesg)
{
	return tsleep(chan, IF_PFE_STATS_PRI, wmesg, IF_PFE_STATS_SLEEP_TICKS);
}

// The device of the index after the sleep: the same record of the same
// generation, else ENOENT with the reason logged.
int ifd_same(const char *who, uint16_t index, const struct ifd_t *was, uint32_t gen, const char *wmesg)
{
	struct ifd_t *now = ifd_get_by_index(index);
	if (now != was) {
		log(LOG_DEBUG, "%s: index %d reused: ifd was %p now %p for %s\n", who, (int)index, was, now, wmesg);
		return ENOENT;
	}
	if (now->ifd_gen != gen) {
		log(LOG_DEBUG, "%s: index %d reused: generation was %u now %u for %s\n", who, (int)index, gen, now->ifd_gen,
		    wmesg);
		return ENOENT;
	}
	return 0;
}

int ifd_sleep(const char *who, const void *chan, struct ifd_t *ifd, const char *wmesg)
{
	if (ifd == nullptr || chan == nullptr)
		return EINVAL;
	const uint16_t index = ifd->ifd_index;
	const uint32_t gen = ifd->ifd_gen;
	int error = nap(chan, wmesg);
	if (int e = ifd_same(who, index, ifd, gen, wmesg))
		return e;
	return error;
}

bool ifl_same(const struct ifl_t *was, uint32_t index, uint32_t gen)
{
	return ifl_again(index, gen) == was;
}

} // namespace

int if_pfe_ifd_tsleep(struct ifd_t *ifd, const char *wmesg)
{
	return ifd_sleep("if_pfe_ifd_tsleep", ifd, ifd, wmesg);
}

int if_pfe_ifd_qs_tsleep(const void *chan, struct ifd_t *ifd, const char *wmesg)
{
	return ifd_sleep("if_pfe_ifd_qs_tsleep", chan, ifd, wmesg);
}

int if_pfe_ifd_generic_tsleep(struct ifd_t *ifd, const void *chan, const char *wmesg)
{
	return ifd_sleep("if_pfe_ifd_generic_tsleep", chan, ifd, wmesg);
}

int if_pfe_ifl_tsleep(struct ifl_t *ifl, const char *wmesg)
{
	if (ifl == nullptr)
		return EINVAL;
	const uint32_t index = ifl->ifl_index, gen = ifl->ifl_gen;
	int error = nap(ifl, wmesg);
	return ifl_same(ifl, index, gen) ? error : ENOENT;
}

int if_pfe_iff_tsleep(struct iff_t *iff, const char *wmesg)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return EINVAL;
	struct ifl_t *ifl = iff->iff_ifl;
	const uint32_t index = ifl->ifl_index, gen = ifl->ifl_gen, fgen = iff->iff_gen;
	const uint8_t af = iff->iff_af;
	int error = nap(iff, wmesg);
	if (!ifl_same(ifl, index, gen))
		return ENOENT;
	// The family of that number on the unit must still be this one.
	struct iff_t *now = iff_find(ifl, af);
	return now == iff && now->iff_gen == fgen ? error : ENOENT;
}

int if_pfe_ifvc_tsleep(struct ifl_t *ifl, struct ifvc_t *ifvc, const char *wmesg)
{
	if (ifl == nullptr || ifvc == nullptr)
		return EINVAL;
	const uint32_t index = ifl->ifl_index, gen = ifl->ifl_gen, ident = ifvc->ifvc_num;
	int error = nap(ifvc, wmesg);
	if (!ifl_same(ifl, index, gen))
		return ENOENT;
	return ifvc_find(ifl, ident) == ifvc ? error : ENOENT;
}

void if_pfe_ifd_wakeup(struct ifd_t *ifd) { wakeup(ifd); }
void if_pfe_ifd_qs_wakeup(const void *chan) { wakeup(chan); }
void if_pfe_ifd_generic_wakeup(const void *chan) { wakeup(chan); }
void if_pfe_ifl_wakeup(struct ifl_t *ifl) { wakeup(ifl); }
void if_pfe_iff_wakeup(struct iff_t *iff) { wakeup(iff); }
void if_pfe_ifvc_wakeup(struct ifvc_t *ifvc) { wakeup(ifvc); }
