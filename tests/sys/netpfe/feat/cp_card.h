#ifndef _TESTS_SYS_NETPFE_FEAT_CP_CARD_H_
#define _TESTS_SYS_NETPFE_FEAT_CP_CARD_H_

// An interface card of FPC fpc, PIC pic (its index fpc x 4 + pic) on the
// capturing transport, taking every message of type 25 that names its slot
// or none, and of type 19 too when maps is set.
#include "sys/netpfe/feat/cp_pfe_wire.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "tests/sys/netpfe/pfe_capture.h"

inline struct pfe_peer_t *cp_card(uint32_t fpc, uint32_t pic, bool maps)
{
	pfe_listener_init();
	pfe_peer_init();
	const uint32_t index = fpc * 4 + pic;
	struct pfe_peer_t *p = pfe_listener_find_by_type(5, index, 0);
	if (p == nullptr)
		p = pfe_peer_alloc(nullptr, 5, index, 0x300 + index, 1, 0, 0, 0);
	p->pfe_type = 5;
	p->pfe_index = index;
	p->pfe_class = PFE_PEER_CLASS_PIC;
	p->pfe_xmit = pfecap::cap_xmit;
	for (uint32_t s = 0; s < PFE_RCV_NSUBTYPES; s++) {
		p->pfe_rcv.pfe_rcv_modes[CP_IPC_TYPE][s] = 2;
		if (maps)
			p->pfe_rcv.pfe_rcv_modes[CP_IPC_ICPMAP_TYPE][s] = 2;
	}
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	pfecap::cap.n = 0;
	return p;
}

#endif
