// System statistics for daemons (type 101): a request joins its family's
// collection from the forwarding engines (the peer manager asks them and
// calls rts_sysstats_reply when the collection ends); the answer carries
// the sums, the result and the request's cookie.
#include "sys/netrtsock/cfg/rtsock_sysstats.h"

#include "schema/sysstats.h"
#include "sys/netrtsock/if/rtsock_if_mput.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_IFSTAT);
SYSCTL_DECL(_net);

struct sysst_data_t *sysst_data;
uint32_t sysstats_last_close[2];

namespace {

u_int sysstats_enable;

// The answer to one waiter: the family's totals (zero without any).
int sysstats_mput(uint8_t kind, int result, const struct sysstats_waiter *w, struct mbuf **out)
{
	struct mbuf *chain;
	auto *m = static_cast<sysstats_msg_rec *>(
	    rts_if_msg_new(&chain, RTS_TYPE_SYSSTATS, tlv_rtti_sizeof_sysstats_msg_0));
	if (m == nullptr) {
		log(LOG_ERR, "Could not allocate memory for sysstats\n");
		return ENOBUFS;
	}
	rts_if_msg_hdr(&m->hdr, RTS_SYSSTATS_VERSION, RTS_TYPE_SYSSTATS, RTM_GET, w->seq, 0,
	    (uint16_t)tlv_rtti_sizeof_sysstats_msg_0);
	m->result = (uint32_t)result;
	m->af = kind;
	m->kind = SYSSTATS_REQ_STATS;
	const uint64_t *t = sysst_data != nullptr ? sysst_data->kind[kind].totals : nullptr;
	// The counters sit at 4-byte boundaries in the record.
	idl_u64 *c[SYSSTATS_COUNTERS] = { &m->c1, &m->c2, &m->c3, &m->c4, &m->c5, &m->c6, &m->c7, &m->c8, &m->c9,
		&m->c10, &m->c11, &m->c12, &m->c13, &m->c14, &m->c15, &m->c16, &m->c17, &m->c18, &m->c19, &m->c20, &m->c21,
		&m->c22, &m->c23, &m->c24, &m->c25, &m->c26, &m->c27 };
	for (uint32_t i = 0; i < SYSSTATS_COUNTERS; i++)
		*c[i] = t != nullptr ? t[i] : 0;
	m->last_close.tv_sec = sysstats_last_close[0];
	m->last_close.tv_usec = sysstats_last_close[1];
	m->cookie = (uint64_t)w->val << 32 | w->value;
	*out = chain;
	return 0;
}

void data_free(void)
{
	if (sysst_data == nullptr)
		return;
	for (uint8_t k = 0; k < SYSSTATS_KINDS; k++) {
		rts_sysstats_reply(k, ETIMEDOUT);
		free(sysst_data->kind[k].totals, M_IFSTAT);
		if (sysst_data->kind[k].acc != nullptr)
			free(sysst_data->kind[k].acc, M_IFSTAT);
	}
	free(sysst_data, M_IFSTAT);
	sysst_data = nullptr;
}

int sysstats_alloc(void)
{
	if (sysst_data != nullptr)
		return 0;
	auto *d = static_cast<struct sysst_data_t *>(malloc(sizeof(struct sysst_data_t), M_IFSTAT, M_WAITOK | M_ZERO));
	if (d == nullptr)
		return ENOMEM;
	for (uint8_t k = 0; k < SYSSTATS_KINDS; k++) {
		LIST_INIT(&d->kind[k].waiters);
		d->kind[k].totals = static_cast<uint64_t *>(malloc(SYSSTATS_BLOCK, M_IFSTAT, M_WAITOK | M_ZERO));
	}
	sysst_data = d;
	return 0;
}

int sysctl_sysstats_enable(SYSCTL_HANDLER_ARGS)
{
	u_int v = sysstats_enable;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v > 1)
		return EINVAL;
	if (v != 0 && (error = sysstats_alloc()) != 0)
		return error;
	if (v == 0)
		data_free();
	sysstats_enable = v != 0;
	return 0;
}

// A socket that closes takes its waits along.
void sysstats_unlink(routecb_t *rtcb)
{
	if (sysst_data == nullptr)
		return;
	for (uint8_t k = 0; k < SYSSTATS_KINDS; k++) {
		struct sysstats_waiter *w, *next;
		for (w = LIST_FIRST(&sysst_data->kind[k].waiters); w != nullptr; w = next) {
			next = LIST_NEXT(w, link);
			if (w->rtcb == rtcb) {
				LIST_REMOVE(w, link);
				free(w, M_IFSTAT);
			}
		}
	}
}

} // namespace

SYSCTL_PROC(_net, OID_AUTO, sysstats_enable, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_sysstats_enable, "IU",
    "Tunable to enable/disable sysstem statistics");

void rts_sysstats_reply(uint8_t kind, int result)
{
	if (sysst_data == nullptr || kind >= SYSSTATS_KINDS)
		return;
	struct sysstats_waiters *list = &sysst_data->kind[kind].waiters;
	struct sysstats_waiter *w;
	while ((w = LIST_FIRST(list)) != nullptr) {
		LIST_REMOVE(w, link);
		struct mbuf *chain = nullptr;
		if (w->rtcb == nullptr || w->rtcb->rtcb_socket == nullptr) {
			free(w, M_IFSTAT);   // nobody to answer
			continue;
		}
		if (sysstats_mput(kind, result, w, &chain) != 0) {
			log(LOG_ERR, "rts_sysstats_reply: No socket buffer\n");
		} else {
			if (int e = rts_sockappendmsg(chain, 0, w->rtcb))
				log(LOG_ERR, "rts_sockappendmsg Failed err = %d\n", e);
			m_freem(chain);
		}
		free(w, M_IFSTAT);
	}
}

int rts_sysstatsmproc(void *member, struct mbuf **, routecb_t *rtcb)
{
	auto *m = static_cast<const sysstats_msg_rec *>(member);
	if (m->kind & SYSSTATS_REQ_ACCOUNTING)
		return EOPNOTSUPP;   // interface accounting is not kept here
	if (m->kind != SYSSTATS_REQ_STATS)
		return EINVAL;
	if (m->hdr.op != RTM_GET)
		return EOPNOTSUPP;
	if (m->af >= SYSSTATS_KINDS)
		return EINVAL;
	if (sysst_data == nullptr || rts_services.sysstats_get_remotestats == nullptr) {
		log(LOG_ERR, "could not process sysstats request, sysstats disabled\n");
		return EOPNOTSUPP;
	}
	struct pfestat_info info = { PFESTAT_CF_ASYNC, 0, RTS_TYPE_SYSSTATS, m->af };
	rts_plain::req_scope scope(rtcb, RTS_TYPE_SYSSTATS, m->hdr.op, &info);
	return rts_services.sysstats_get_remotestats(m->hdr.op, m->af, (uint32_t)m->cookie, (uint32_t)(m->cookie >> 32),
	    m->hdr.seq);
}

namespace {

void rts_sysstats_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_SYSSTATS, rts_sysstatsmproc);
	rts_services.sysstats_unlink = sysstats_unlink;
}

} // namespace

SYSINIT(rts_sysstats, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_sysstats_init, nullptr);
