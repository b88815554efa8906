// Links that named a multilink Frame Relay bundle before it existed. For
// an MFR bundle device the waiting bundle links get their link ids, join
// and start their link integrity protocol. End-to-end multilink Frame
// Relay bundles (bundle type 16) have no DLCI that can name one here yet:
// a Frame Relay unit takes no bundle option, so their waiting list stays
// empty and is not walked.
#include "sys/net/if/if.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_ml.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

void mlfr_add_links_to_bundle(struct ifd_t *ifd, struct ifl_t *bundle, int op)
{
	if (ifd == nullptr)
		return;
	const struct ml_bundle *b = ml_bundle_of(bundle);
	if (b != nullptr && b->bundle_type == ML_BUNDLE_MLFR)
		return;
	struct ml_pending_node *p = ml_get_bundle_from_name(ifd->ifd_name);
	if (p == nullptr)
		return;
	for (struct ifl_t *l : p->ifls) {
		if (l == nullptr || l->ifl_index == 0 || l->ifl_dev == nullptr || mfr_bl_of(l) == nullptr)
			continue;
		(void)mfr_bl_link_get_lid(l, op);
		(void)mfr_bl_link_op(l, op, 1);
		mfrlip_ev_phy_act(l);
	}
}
