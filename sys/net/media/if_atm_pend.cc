// ATM circuits whose open the forwarding engine has not answered yet,
// retried from a timer.
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atm_var.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int atm_issu_state;

namespace {

constexpr uint32_t FIRST_WAIT = 50;       // five seconds
constexpr uint32_t AGAIN_WAIT = 20;       // two seconds
constexpr int PER_RUN = 25;
constexpr uint8_t MAX_RETRIES = 72;

struct {
	struct vpci_node *first;
	struct vpci_node **last;
} pend_op_q_head = { nullptr, &pend_op_q_head.first };

uint32_t pending_op_queue_size, pending_op_queue_high_water_mark, pending_op_queue_retry_count,
    pending_op_queue_retry_giveup, pend_op_timer_expiry;
struct callout pending_op_thandle;
bool pending_op_ready;

void arm(uint32_t expiry, uint32_t now)
{
	pend_op_timer_expiry = expiry;
	callout_reset(&pending_op_thandle, (int)((hz / 10) * (expiry - now)), atm_pending_ops_timer, nullptr);
}

void unlink_head(struct atm_pending *p)
{
	*p->prevp = p->next;
	if (p->next != nullptr)
		p->next->dn_pending->prevp = p->prevp;
	else
		pend_op_q_head.last = p->prevp;
	p->next = nullptr;
	p->prevp = nullptr;
	pending_op_queue_size--;
}

const char *dev_name(const struct vpci_node *vc)
{
	return vc->dn_ifl != nullptr && vc->dn_ifl->ifl_dev != nullptr ? vc->dn_ifl->ifl_dev->ifd_name : "";
}

int retry_action(const struct atm_ifl *u)
{
	if (u->ifl.ifl_encaps != ATM_ENCAPS_VLAN_CCC && u->ifl.ifl_encaps != ATM_ENCAPS_CCC_CELL)
		return VPCI_RETRY_VC;
	switch (u->vc_kind) {
	case 1:
		return VPCI_RETRY_PATH;
	case 4:
		return VPCI_RETRY_PORT;
	case 6:
		return VPCI_RETRY_RANGE;
	default:
		return VPCI_RETRY_VC;
	}
}

void retry(struct vpci_node *vc)
{
	struct atm_pending *p = vc->dn_pending;
	struct ifl_t *ifl = vc->dn_ifl;
	const uint32_t vpci = vc->dn_vc.ifvc_vcdlci;
	if (p->retries >= MAX_RETRIES) {
		pending_op_queue_retry_giveup++;
		log(LOG_ERR, "%s: %s.%d, vci %d.%d, VC open no reply rcvd., max retrys exhausted, giving up...\n",
		    "atm_pending_open_retry", dev_name(vc), ifl != nullptr ? (int)ifl->ifl_subunit : -1, (int)atm_vpi(vpci),
		    (int)atm_vci(vpci));
		free(p, M_DEVBUF);
		vc->dn_pending = nullptr;
		return;
	}
	p->retries++;
	pending_op_queue_retry_count++;
	log(LOG_DEBUG, "%s: %s.%d,  vci %d.%d, size %d, hi mark %d, retry count %d, giveup count %d\n",
	    "atm_pending_open_retry", dev_name(vc), ifl != nullptr ? (int)ifl->ifl_subunit : -1, (int)atm_vpi(vpci),
	    (int)atm_vci(vpci), (int)pending_op_queue_size, (int)pending_op_queue_high_water_mark,
	    (int)pending_op_queue_retry_count, (int)pending_op_queue_retry_giveup);
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || ifd->ifd_atm == nullptr || ifd->ifd_atm->ops->vpci_action == nullptr)
		return;
	struct atm_ifl *u = atm_unit(ifl);
	const int action = retry_action(u);
	if (int e = ifd->ifd_atm->ops->vpci_action(ifl, ifd, htobe32_k(vpci), &u->cookie, vc->dn_info, vc, action))
		log(LOG_DEBUG, "%s: %s.%d vci %d.%d VC open retry, action = %d, error = %d\n", "atm_pending_open_retry",
		    ifd->ifd_name, (int)ifl->ifl_subunit, (int)atm_vpi(vpci), (int)atm_vci(vpci), action, e);
}

void pending_op_init(void *)
{
	wcallout_init(&pending_op_thandle);
	pending_op_ready = true;
}

} // namespace

SYSINIT(atm_pending_op, 0xed00000, 0x1000000, pending_op_init, nullptr);

int atm_add_to_pending_op_queue(struct vpci_node *vc)
{
	if (!pending_op_ready)
		panic("atm_add_to_pending_op_queue: pending-operation callout not initialised");
	const uint32_t now = atm_timestamp();
	if (atm_issu_state >= 49 && atm_issu_state <= 191)
		return 0;
	if (vc->dn_pending == nullptr) {
		vc->dn_pending = static_cast<struct atm_pending *>(malloc(sizeof(struct atm_pending), M_DEVBUF, M_WAITOK | M_ZERO));
		if (vc->dn_pending == nullptr)
			return ENOMEM;
	}
	struct atm_pending *p = vc->dn_pending;
	if (p->prevp != nullptr)
		return 0;   // already queued
	p->expiry = now + FIRST_WAIT;
	p->next = nullptr;
	p->prevp = pend_op_q_head.last;
	*pend_op_q_head.last = vc;
	pend_op_q_head.last = &p->next;
	if (++pending_op_queue_size > pending_op_queue_high_water_mark)
		pending_op_queue_high_water_mark = pending_op_queue_size;
	if (pend_op_timer_expiry == 0)
		arm(p->expiry, now);
	return 0;
}

void atm_rem_from_pending_op_queue(struct vpci_node *vc)
{
	struct atm_pending *p = vc->dn_pending;
	if (p == nullptr) {
		log(LOG_DEBUG, "%s: vci %d.%d (before) q size %d, hi mark %d, retry count %d, giveup count %d \n", __func__,
		    (int)atm_vpi(vc->dn_vc.ifvc_vcdlci), (int)atm_vci(vc->dn_vc.ifvc_vcdlci), (int)pending_op_queue_size,
		    (int)pending_op_queue_high_water_mark, (int)pending_op_queue_retry_count,
		    (int)pending_op_queue_retry_giveup);
		return;
	}
	if (p->prevp != nullptr) {
		unlink_head(p);
		if (pend_op_q_head.first == nullptr && pend_op_timer_expiry != 0) {
			callout_stop(&pending_op_thandle);
			pend_op_timer_expiry = 0;
		}
	}
	free(p, M_DEVBUF);
	vc->dn_pending = nullptr;
}

void atm_pending_ops_timer(void *)
{
	const uint32_t now = atm_timestamp();
	int count = 0;
	pend_op_timer_expiry = 0;
	for (;;) {
		struct vpci_node *vc = pend_op_q_head.first;
		if (vc == nullptr)
			break;
		struct atm_pending *p = vc->dn_pending;
		if (++count > PER_RUN || (int32_t)(p->expiry - now) > 0) {
			const uint32_t exp = (int32_t)(p->expiry - now) > 0 ? p->expiry : now + AGAIN_WAIT;
			arm(exp, now);
			log(LOG_DEBUG, "%s: rescheduling timeout, curr_t %u, exp_t %u, ops_tried %d\n", "atm_pending_ops_timer",
			    now, exp, count);
			return;
		}
		unlink_head(p);
		retry(vc);
	}
	pend_op_timer_expiry = 0;
}

struct atm_pending_stats atm_pending_op_stats(void)
{
	return { pending_op_queue_size, pending_op_queue_high_water_mark, pending_op_queue_retry_count,
		pending_op_queue_retry_giveup, pend_op_timer_expiry };
}
