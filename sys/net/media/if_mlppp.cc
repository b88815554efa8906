// Multilink PPP bundles: the settings the bundle device's driver reads,
// the remote MRRU the daemon negotiated and the family MTUs it bounds, the
// count of up links, and the links that named the bundle before it existed.
#include "sys/net/if/if.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_uppp.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

const char *dname(const struct ifl_t *l)
{
	return l != nullptr && l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : "NONE";
}

// The family's largest label stack; the label layer's table knows it.
uint32_t max_labels(struct iff_t *iff)
{
	iff_proc_t p = iffp_slot(iff, IFFP_GET_MAX_LABELS);
	return p != nullptr ? uint32_t(p(iff, nullptr, 0)) : 0;
}

} // namespace

uint16_t mlppp_getmrru(struct ifl_t *bundle, uint16_t *mrru)
{
	struct ml_bundle *b = ml_bundle_of(bundle);
	if (b == nullptr || mrru == nullptr)
		return 0;
	*mrru = b->mrru;
	return b->mrru;
}

int mlppp_getsseq(struct ifl_t *bundle)
{
	struct ml_bundle *b = ml_bundle_of(bundle);
	return b != nullptr && b->short_seq != 0 ? 1 : 0;
}

uint8_t mlppp_get_supclasses(struct ifl_t *bundle)
{
	struct ml_bundle *b = ml_bundle_of(bundle);
	return b != nullptr ? b->sup_classes : 0;
}

void mlppp_apply_remote_mrru(struct ifl_t *bundle)
{
	struct ml_bundle *b = ml_bundle_of(bundle);
	if (b == nullptr)
		return;
	if (b->remote_mrru == 0) {
		if (bundle->ifl_family == nullptr)
			return;
		log(LOG_DEBUG, "[%s] reset %s.%d family MTUs to configured value", "mlppp", dname(bundle),
		    (int)bundle->ifl_subunit);
		for (struct iff_t *iff = bundle->ifl_family; iff != nullptr; iff = iff->iff_next) {
			iff->iff_mtu = ml_family_cfg_mtu(bundle, iff);
			iff->iff_flags &= ~IFF_MTU_CLAMPED;
		}
		return;
	}
	if (bundle->ifl_family == nullptr) {
		b->link_mtu = uint32_t(b->mrru) + 4;
		return;
	}
	for (struct iff_t *iff = bundle->ifl_family; iff != nullptr; iff = iff->iff_next) {
		const char *kind;
		uint32_t limit = b->remote_mrru;
		switch (iff->iff_af) {
		case UPPP_AF_INET: kind = "INET"; break;
		case UPPP_AF_ISO: kind = "ISO"; break;
		case UPPP_AF_INET6: kind = "INET6"; break;
		case UPPP_AF_MPLS:
			kind = "MPLS";
			limit = (limit - 4 * max_labels(iff)) & 0xffff;
			break;
		default: continue;
		}
		uint32_t cfg = ml_family_cfg_mtu(bundle, iff);
		if (cfg > limit) {
			iff->iff_mtu = limit;
			iff->iff_flags |= IFF_MTU_CLAMPED;
		} else {
			iff->iff_mtu = cfg;
			iff->iff_flags &= ~IFF_MTU_CLAMPED;
		}
		log(LOG_DEBUG, "[%s] %s.%d %s family iff_mtu=%d (iff_cfg_mtu=%d)", "mlppp", dname(bundle),
		    (int)bundle->ifl_subunit, kind, (int)iff->iff_mtu, (int)cfg);
	}
}

int mlppp_set_remote_mrru(struct ifl_t *bundle, uint16_t mrru)
{
	struct ml_bundle *b = ml_bundle_of(bundle);
	if (b == nullptr)
		return 0;
	if (b->remote_mrru != 0) {
		if (b->remote_mrru == mrru) {
			log(LOG_DEBUG, "[%s] remote MRRU (%d) unchanged for %s.%d", "mlppp", mrru, dname(bundle),
			    (int)bundle->ifl_subunit);
			return 0;
		}
		log(LOG_DEBUG, "[%s] remote MRRU mismatch for %s.%d, rcvd=%d, current=%d", "mlppp", dname(bundle),
		    (int)bundle->ifl_subunit, mrru, b->remote_mrru);
		return 1;
	}
	log(LOG_DEBUG, "[%s] receive remote MRRU(%d) for %s.%d", "mlppp", mrru, dname(bundle),
	    (int)bundle->ifl_subunit);
	b->remote_mrru = mrru;
	b->link_mtu = uint32_t(mrru) + 4;
	mlppp_apply_remote_mrru(bundle);
	return 0;
}

void mlppp_reset_remote_mrru(struct ifl_t *bundle)
{
	struct ml_bundle *b = ml_bundle_of(bundle);
	if (b == nullptr)
		return;
	b->remote_mrru = 0;
	log(LOG_DEBUG, "[%s] %s.%d reset remote MRRU to N/A", "mlppp", dname(bundle), (int)bundle->ifl_subunit);
}

int mlppp_update_remote_mrru(struct ifl_t *bundle)
{
	struct ml_bundle *b = ml_bundle_of(bundle);
	if (b == nullptr)
		return 0;
	for (const auto &s : b->slots) {
		struct ifl_t *l = s.ifl_index != 0 ? ifl_get_by_index(s.ifl_index) : nullptr;
		struct uppp_ifl *u = uppp_ifl_of(l);
		if (is_mlppp_link_ifl(l) && u != nullptr && u->remote_mrru != 0)
			return mlppp_set_remote_mrru(bundle, u->remote_mrru);
	}
	return 0;
}

int mlppp_linkup_count(struct ifl_t *bundle)
{
	struct ml_bundle *b = ml_bundle_of(bundle);
	if (b == nullptr)
		return 0;
	int n = 0;
	for (const auto &s : b->slots) {
		struct uppp_ifl *u = s.ifl_index != 0 ? uppp_ifl_of(ifl_get_by_index(s.ifl_index)) : nullptr;
		if (u != nullptr && (u->pp_lflags & PP_BUNDLE_ACTIVE))
			n++;
	}
	return n;
}

void mlppp_sympathetic_change(struct ifl_t *, int) {}

// A new bundle takes the links that named it; each gets its link id and,
// when the device binds statically (none here), its slot.
void mlppp_add_links_to_bundle(struct ifd_t *ifd, struct ifl_t *bundle, int op)
{
	if (ifd == nullptr || bundle == nullptr)
		return;
	char name[ML_NAME_LEN];
	snprintf(name, sizeof(name), "%s.%d", ifd->ifd_name, (int)bundle->ifl_subunit);
	struct ml_pending_node *p = ml_get_bundle_from_name(name);
	if (p == nullptr)
		return;
	for (struct ifl_t *l : p->ifls) {
		if (l == nullptr || l->ifl_index == 0 || !is_ppp_ifl(l))
			continue;
		struct uppp_ifl *u = uppp_ifl_of(l);
		if (u == nullptr || u->ml_bundle[0] == '\0')
			continue;
		uint32_t len = uint32_t(strnlen(u->ml_bundle, sizeof(u->ml_bundle)));
		if (ml_iff_link_bitstring_op(u->ml_bundle, len, l->ifl_index, op, &u->ml_link_index, 0) != 0)
			continue;
		ifl_change(l, 0x10);
		log(LOG_DEBUG, "%s: %s.%d alloc link=%d", __func__, dname(l), (int)l->ifl_subunit, u->ml_link_index);
	}
}
