// Topics of devices, units, families and addresses: the listener tables
// the interface model reports every change to, and the socket reporters
// that turn one report into one message broadcast to the subscribed
// routing sockets. Tables are filled at subscription time, under Giant.
#include "sys/net/if/if.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/if/rtsock_ifsm.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"

struct rts_listener rts_ifdreporters[RTS_MAX_LISTENERS];
struct rts_listener rts_iflreporters[RTS_MAX_LISTENERS];
struct rts_listener rts_iffreporters[RTS_MAX_LISTENERS];
struct rts_listener rts_ifflreporters[RTS_MAX_LISTENERS];
struct rts_listener rts_ifareporters[RTS_MAX_LISTENERS];
struct rts_listener rts_ifalreporters[RTS_MAX_LISTENERS];
struct rts_listener rts_ifdalmreporters[RTS_MAX_LISTENERS];
int rts_ifdalmlisteners;
struct rts_listener rts_ifdestreporters[RTS_MAX_LISTENERS];
struct rts_listener rts_ifvpreporters[RTS_MAX_LISTENERS];
struct rts_listener rts_ifvcreporters[RTS_MAX_LISTENERS];
int rts_ifdestlisteners;

namespace {

int listener_register(struct rts_listener *table, int *count, int flag, void *callback, void *arg)
{
	if (flag == 0) {
		if (*count < 0 || (uint32_t)*count >= RTS_MAX_LISTENERS)
			return 0;
		table[*count] = { callback, arg };
		(*count)++;
		return 1;
	}
	for (int i = 0; i < *count; i++) {
		if (table[i].callback != callback || table[i].arg != arg)
			continue;
		for (int j = i + 1; j < *count; j++)
			table[j - 1] = table[j];
		(*count)--;
		table[*count] = {};
		return 1;
	}
	return 0;
}

// Whether anyone but the requesting process would take a message of this
// type: the reporter builds nothing when no one would.
bool anyone_else(struct rts_topic_list *list, uint8_t type, uint8_t af)
{
	routecb_t *req = current_rtcb;
	rtcb_listen_t *rl;
	LIST_FOREACH(rl, list, rl_topic) {
		if (af != 0 && rl->rl_proto != 0 && rl->rl_proto != af)
			continue;
		routecb_t *to = rl->rl_rtcb_p;
		if (req == nullptr || to->rtcb_pid != req->rtcb_pid || (to->rtcb_flags & RTCB_FLAG_OWN_ALL) ||
		    (to->rtcb_own_types & (1ull << type)))
			return true;
	}
	return false;
}

} // namespace

int rts_ifdregister(int flag, void *cb, void *arg)
{
	return listener_register(rts_ifdreporters, &rts_ifdlisteners, flag, cb, arg);
}
int rts_iflregister(int flag, void *cb, void *arg)
{
	return listener_register(rts_iflreporters, &rts_ifllisteners, flag, cb, arg);
}
int rts_iffregister(int flag, void *cb, void *arg)
{
	return listener_register(rts_iffreporters, &rts_ifflisteners, flag, cb, arg);
}
int rts_ifflocalregister(int flag, void *cb, void *arg)
{
	return listener_register(rts_ifflreporters, &rts_iffllisteners, flag, cb, arg);
}
int rts_ifaregister(int flag, void *cb, void *arg)
{
	return listener_register(rts_ifareporters, &rts_ifalisteners, flag, cb, arg);
}
int rts_ifalocalregister(int flag, void *cb, void *arg)
{
	return listener_register(rts_ifalreporters, &rts_ifallisteners, flag, cb, arg);
}

int rts_ifdest_register(int flag, void *cb, void *arg)
{
	return listener_register(rts_ifdestreporters, &rts_ifdestlisteners, flag, cb, arg);
}

void rts_ifdest_report(int op, struct iff_t *, struct ifa_t *ifa)
{
	if (ifa == nullptr)
		return;
	for (int i = 0; i < rts_ifdestlisteners; i++)
		((rts_ifa_listener_t)rts_ifdestreporters[i].callback)(rts_ifdestreporters[i].arg, op, ifa);
}

int rts_ifdalmregister(int flag, void *cb, void *arg)
{
	return listener_register(rts_ifdalmreporters, &rts_ifdalmlisteners, flag, cb, arg);
}

void rts_ifdalmreport(int op, struct ifd_t *ifd, uint32_t kind, uint32_t value, uint32_t value2)
{
	using fn = void (*)(void *, int, struct ifd_t *, uint32_t, uint32_t, uint32_t);
	for (int i = 0; i < rts_ifdalmlisteners; i++)
		((fn)rts_ifdalmreporters[i].callback)(rts_ifdalmreporters[i].arg, op, ifd, kind, value, value2);
}

// Device alarms go out as plain messages.
void rts_ifdalmreporter(void *arg, int op, struct ifd_t *ifd, uint32_t kind, uint32_t value, uint32_t value2)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (LIST_EMPTY(list) || !anyone_else(list, RTS_TYPE_IFDALM, 0))
		return;
	uint32_t size = rts_ifdalmlen(ifd);
	struct mbuf *m = rts_getbuf((int)size, nullptr, 0);
	if (m == nullptr) {
		rts_bumpseq(list, 0, RTS_TYPE_IFDALM);
		return;
	}
	uint8_t buf[RTS_IFDALM_HDRLEN + IFD_NAMELEN + 4 + RTS_IFDALM_MEDIA];
	if ((uint32_t)rts_ifdalmput((uint8_t)op, 0, ifd, (uint16_t)kind, value, value2, buf) != size)
		panic("rts_ifdalmreporter length mismatch");
	m_copyback(m, 0, (int)size, buf);
	rts_input(m, 0, list, LOGICAL_ROUTER_ID_UNSPEC, RTS_TOPIC_IFDALM, ifd);
}

void rts_ifdreport(int op, struct ifd_t *ifd, uint32_t mask)
{
	for (int i = 0; i < rts_ifdlisteners; i++)
		((rts_ifd_listener_t)rts_ifdreporters[i].callback)(rts_ifdreporters[i].arg, op, ifd, mask);
}
void rts_iflreport(int op, struct ifl_t *ifl, uint32_t mask)
{
	for (int i = 0; i < rts_ifllisteners; i++)
		((rts_ifl_listener_t)rts_iflreporters[i].callback)(rts_iflreporters[i].arg, op, ifl, mask);
}
void rts_iffreport(int op, struct iff_t *iff)
{
	for (int i = 0; i < rts_ifflisteners; i++)
		((rts_iff_listener_t)rts_iffreporters[i].callback)(rts_iffreporters[i].arg, op, iff);
}
void rts_ifflreport(int op, struct iff_t *iff)
{
	for (int i = 0; i < rts_iffllisteners; i++)
		((rts_iff_listener_t)rts_ifflreporters[i].callback)(rts_ifflreporters[i].arg, op, iff);
}
void rts_ifareport(int op, struct ifa_t *ifa)
{
	for (int i = 0; i < rts_ifalisteners; i++)
		((rts_ifa_listener_t)rts_ifareporters[i].callback)(rts_ifareporters[i].arg, op, ifa);
}
void rts_ifalreport(int op, struct ifa_t *ifa)
{
	for (int i = 0; i < rts_ifallisteners; i++)
		((rts_ifa_listener_t)rts_ifalreporters[i].callback)(rts_ifalreporters[i].arg, op, ifa);
}

// A change the kernel made by itself while a request may be current:
// other sockets see it with origin 1 (kernel), not as the request's.
void rts_ifl_kern_report(int op, struct ifl_t *ifl, uint32_t mask)
{
	routecb_t *rtcb = current_rtcb;
	uint8_t saved = rtcb ? rtcb->rtcb_sender_id : 0;
	if (rtcb != nullptr)
		rtcb->rtcb_sender_id = 1;
	rts_iflreport(op, ifl, mask);
	if (current_rtcb != nullptr)
		current_rtcb->rtcb_sender_id = saved;
}

void rts_iff_kern_report(int op, struct iff_t *iff)
{
	routecb_t *rtcb = current_rtcb;
	uint8_t saved = rtcb ? rtcb->rtcb_sender_id : 0;
	if (rtcb != nullptr)
		rtcb->rtcb_sender_id = 1;
	rts_iffreport(op, iff);
	if (current_rtcb != nullptr)
		current_rtcb->rtcb_sender_id = saved;
}

void rts_ifdreporter(void *arg, int op, struct ifd_t *ifd, uint32_t mask)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (LIST_EMPTY(list) || !anyone_else(list, RTS_TYPE_IFD, 0))
		return;
	struct mbuf *chain = nullptr;
	if (rts_ifdmput(op, 0, ifd, mask, &chain) != 0) {
		rts_bumpseq(list, 0, RTS_TYPE_IFD);
		return;
	}
	rts_input_idl(chain, 0, list, LOGICAL_ROUTER_ID_UNSPEC, RTS_TOPIC_IFD, ifd);
}

void rts_iflreporter(void *arg, int op, struct ifl_t *ifl, uint32_t mask)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	// Units of the kernel's local pseudo-device stay in the kernel.
	if (LIST_EMPTY(list) || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_index == 0 ||
	    !anyone_else(list, RTS_TYPE_IFL, 0))
		return;
	struct mbuf *chain = nullptr;
	if (rts_iflmput(op, 0, ifl, mask, &chain, nullptr) != 0) {
		rts_bumpseq(list, 0, RTS_TYPE_IFL);
		return;
	}
	rts_input_idl(chain, 0, list, LOGICAL_ROUTER_ID_UNSPEC, RTS_TOPIC_IFL, ifl);
}

void rts_iffreporter(void *arg, int op, struct iff_t *iff)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (rts_iff_ignore(iff->iff_af, 1) || !anyone_else(list, RTS_TYPE_IFF, iff->iff_af))
		return;
	struct ifl_t *ifl = iff->iff_ifl;
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_index == 0)
		return;
	struct mbuf *chain = nullptr;
	int err = rts_iffmput(op, 0, iff, 1, 0, &chain, nullptr);
	if (err != 0) {
		log(LOG_ERR, "%s : rts_iffmput returned error code %d\n", "rts_iffreporter", err);
		rts_bumpseq(list, iff->iff_af, RTS_TYPE_IFF);
		return;
	}
	rts_input_idl(chain, iff->iff_af, list, LOGICAL_ROUTER_ID_UNSPEC, RTS_TOPIC_IFF, iff);
}

void rts_ifareporter(void *arg, int op, struct ifa_t *ifa)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	struct iff_t *iff = ifa->ifa_iff;
	if (iff == nullptr || !anyone_else(list, RTS_TYPE_IFA, iff->iff_af))
		return;
	struct ifl_t *ifl = iff->iff_ifl;
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_index == 0)
		return;
	struct mbuf *chain = nullptr;
	int err = rts_ifamput(op, 0, ifa, 0, &chain, nullptr);
	if (err != 0) {
		log(LOG_ERR, "%s: Couldn't build message err = %d\n", "rts_ifareporter", err);
		rts_bumpseq(list, iff->iff_af, RTS_TYPE_IFA);
		return;
	}
	rts_input_idl(chain, iff->iff_af, list, LOGICAL_ROUTER_ID_UNSPEC, RTS_TOPIC_IFA, ifa);
}

void rts_ifdest_reporter(void *arg, int op, struct ifa_t *ifa)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	struct iff_t *iff = ifa->ifa_iff;
	if (iff == nullptr || !anyone_else(list, RTS_TYPE_IFDEST, iff->iff_af))
		return;
	struct mbuf *chain = nullptr;
	int err = rts_ifdstmput(op, 0, ifa, &chain);
	if (err != 0) {
		log(LOG_ERR, "%s(): error %u from rts_ifdstmput()\n", "rts_ifdest_reporter", (unsigned)err);
		rts_bumpseq(list, iff->iff_af, RTS_TYPE_IFDEST);
		return;
	}
	rts_input_idl(chain, iff->iff_af, list, LOGICAL_ROUTER_ID_UNSPEC, RTS_TOPIC_IFDEST, ifa);
}

int rts_ifvpregister(int flag, void *callback, void *arg)
{
	return listener_register(rts_ifvpreporters, &rts_ifvplisteners, flag, callback, arg);
}

void rts_ifvpreport(int op, struct ifvp_t *vp, int)
{
	if (vp == nullptr)
		return;
	for (int i = 0; i < rts_ifvplisteners; i++)
		((rts_ifvp_listener_t)rts_ifvpreporters[i].callback)(rts_ifvpreporters[i].arg, op, vp);
}

void rts_ifvpreporter(void *arg, int op, struct ifvp_t *vp)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (LIST_EMPTY(list) || !anyone_else(list, RTS_TYPE_IFVP, 0))
		return;
	struct mbuf *chain = nullptr;
	if (rts_ifvpmput(op, 0, 1, vp, &chain) != 0) {
		rts_bumpseq(list, 0, RTS_TYPE_IFVP);
		return;
	}
	rts_input_idl(chain, 0, list, LOGICAL_ROUTER_ID_UNSPEC, RTS_TOPIC_IFVP, vp);
}

int rts_ifvcregister(int flag, void *callback, void *arg)
{
	return listener_register(rts_ifvcreporters, &rts_ifvclisteners, flag, callback, arg);
}

void rts_ifvcreport(int op, struct ifvc_t *vc, int arg)
{
	if (vc == nullptr)
		return;
	for (int i = 0; i < rts_ifvclisteners; i++)
		((rts_ifvc_listener_t)rts_ifvcreporters[i].callback)(rts_ifvcreporters[i].arg, op, vc, arg);
}

void rts_ifvcreporter(void *arg, int op, struct ifvc_t *vc, int)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (LIST_EMPTY(list) || !anyone_else(list, RTS_TYPE_IFVC, 0))
		return;
	struct mbuf *chain = nullptr;
	if (rts_ifvcmput(op, 0, 1, vc, &chain) != 0) {
		rts_bumpseq(list, 0, RTS_TYPE_IFVC);
		return;
	}
	rts_input_idl(chain, 0, list, LOGICAL_ROUTER_ID_UNSPEC, RTS_TOPIC_IFVC, vc);
}

int rts_iff_ignore(uint8_t af, int all)
{
	return all ? 0 : iff_ignore(af);
}

// The topics' registration as the socket options call it on the first
// subscription (and the removal on the last), with the topic's list.
namespace {

int ifd_topic(int unregister, struct rts_topic_list *list)
{
	return rts_ifdregister(unregister, (void *)rts_ifdreporter, list);
}
int ifl_topic(int unregister, struct rts_topic_list *list)
{
	return rts_iflregister(unregister, (void *)rts_iflreporter, list);
}
int iff_topic(int unregister, struct rts_topic_list *list)
{
	return rts_iffregister(unregister, (void *)rts_iffreporter, list);
}
int ifa_topic(int unregister, struct rts_topic_list *list)
{
	return rts_ifaregister(unregister, (void *)rts_ifareporter, list);
}
int iff_local_topic(int unregister, struct rts_topic_list *list)
{
	return rts_ifflocalregister(unregister, (void *)rts_iffreporter, list);
}
int ifa_local_topic(int unregister, struct rts_topic_list *list)
{
	return rts_ifalocalregister(unregister, (void *)rts_ifareporter, list);
}
int ifdest_topic(int unregister, struct rts_topic_list *list)
{
	return rts_ifdest_register(unregister, (void *)rts_ifdest_reporter, list);
}
int ifvp_topic(int unregister, struct rts_topic_list *list)
{
	return rts_ifvpregister(unregister, (void *)rts_ifvpreporter, list);
}
int ifvc_topic(int unregister, struct rts_topic_list *list)
{
	return rts_ifvcregister(unregister, (void *)rts_ifvcreporter, list);
}
int ifdalm_topic(int unregister, struct rts_topic_list *list)
{
	return rts_ifdalmregister(unregister, (void *)rts_ifdalmreporter, list);
}

} // namespace

void rts_if_topics_init(void)
{
	rts_topic_register[RTS_TOPIC_IFD] = ifd_topic;
	rts_topic_register[RTS_TOPIC_IFL] = ifl_topic;
	rts_topic_register[RTS_TOPIC_IFF] = iff_topic;
	rts_topic_register[RTS_TOPIC_IFA] = ifa_topic;
	rts_topic_register[RTS_TOPIC_IFF_LOCAL] = iff_local_topic;
	rts_topic_register[RTS_TOPIC_IFA_LOCAL] = ifa_local_topic;
	rts_topic_register[RTS_TOPIC_IFDALM] = ifdalm_topic;
	rts_topic_register[RTS_TOPIC_IFDEST] = ifdest_topic;
	rts_topic_register[RTS_TOPIC_IFVP] = ifvp_topic;
	rts_topic_register[RTS_TOPIC_IFVC] = ifvc_topic;
}
