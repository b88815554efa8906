// Hop counts of this routing engine's own entries: the counts a unit's
// local entries advertise (by unit on a sub-domain routing engine, by
// internal device on the product line's chassis), and the exchange that
// lets a primary unit and its alternate swap their counts and back.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/sys/platform_hooks.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint64_t IFF_TNP_PRIMARY = 1;
constexpr uint32_t QVX_UNIT_A = 32763;
constexpr uint32_t QVX_UNIT_B = 32764;

bool primary(const struct iff_t *iff) { return (iff->iff_flags & IFF_TNP_PRIMARY) != 0; }

} // namespace

uint8_t get_hopcount_for_qvx(struct ifl_t *ifl, struct iff_t *iff)
{
	if (!(qzv_sd_qvx_id >= 1 && qzv_sd_qvx_id <= 30))
		panic("Non QVX RE cannot call this function");
	bool p = primary(iff);
	if (ifl->ifl_index == QVX_UNIT_A)
		return p ? 2 : 3;
	if (ifl->ifl_index == QVX_UNIT_B)
		return p ? 0 : 1;
	// Other units advertise as on any routing engine.
	return p ? 0 : 1;
}

uint8_t get_hopcount_for_zt_chassis(struct ifl_t *ifl)
{
	const char *name = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
	bool three_ports = qzv_re_type == 41 || qzv_re_type == 42 || qzv_re_type == 90;
	if (strcmp(name, "bme0") == 0)
		return 0;
	if (strcmp(name, "bme1") == 0)
		return 1;
	if (three_ports)
		return 2;
	return strcmp(name, "bme2") == 0 ? 2 : 3;
}

bool tnp_chassis_hopcount(struct ifl_t *ifl, uint8_t *hop)
{
	if (wpf == nullptr || wpf->props == nullptr || wpf->props->chassis_hopcount_hook == nullptr)
		return false;
	*hop = wpf->props->chassis_hopcount_hook(ifl);
	return true;
}

void tnp_neighbor_change_hopcount(struct ifl_t *ifl, struct iff_t *iff, int op)
{
	static const char fn[] = "tnp_neighbor_change_hopcount";
	if (iff == nullptr || !primary(iff))
		return;
	if (op == 3) {
		bool sent = false;
		for (int i = 0; i < tnp_neighbor_max; i++) {
			struct tnp_neighbor *n = &tnp_neighbor_table[i];
			if (n->address == 0 || !n->local || n->ifl != ifl)
				continue;
			if (n->hopcount != 0 || n->swap_hopcount != 0) {
				log(LOG_ERR,
				    "%s: Primary interface does not haveexpected hopcount values - hopcount %d,tnp_swap_hopcount %d\n",
				    fn, n->hopcount, n->swap_hopcount);
				continue;
			}
			struct tnp_neighbor *alt = tnp_neighbor_lookup_alternate(n->address, ifl);
			if (alt == nullptr || !alt->local) {
				log(LOG_ERR, "%s:No alternate local entry foundfor addr %x, intf name %s\n", fn, n->address,
				    ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "");
				continue;
			}
			uint8_t mine = n->hopcount;
			n->swap_hopcount = (uint8_t)(mine + 1);
			n->hopcount = alt->hopcount;
			alt->swap_hopcount = (uint8_t)(alt->hopcount + 1);
			alt->hopcount = mine;
			sent = true;
		}
		// One round of hellos carries every swapped count.
		if (sent)
			tnp_hello_send_synchronous(ifl);
		return;
	}
	if (op == 1) {
		for (int i = 0; i < tnp_neighbor_max; i++) {
			struct tnp_neighbor *n = &tnp_neighbor_table[i];
			if (n->address == 0 || !n->local || n->swap_hopcount == 0)
				continue;
			n->hopcount = (uint8_t)(n->swap_hopcount - 1);
			n->swap_hopcount = 0;
		}
		return;
	}
	log(LOG_ERR, "%s: Called with unsupported operation %d\n", fn, op);
}

void tnptable_change_hopcount(struct ifd_t *ifd, int op)
{
	static const char fn[] = "tnptable_change_hopcount";
	if (ifd == nullptr) {
		log(LOG_ERR, "%s %d Bad ifp \n", fn, 1299);
		return;
	}
	struct ifl_t *ifl = ifl_findnext(ifd, nullptr);
	if (ifl == nullptr) {
		log(LOG_ERR, "%s %d Bad ifl \n", fn, 1305);
		return;
	}
	for (struct iff_t *f = ifl->ifl_family; f != nullptr; f = f->iff_next)
		if (f->iff_af == AF_TNP)
			tnp_neighbor_change_hopcount(ifl, f, op);
}
