#ifndef _TESTS_SYS_NETRTSOCK_KT_IFMSG_H_
#define _TESTS_SYS_NETRTSOCK_KT_IFMSG_H_

// Interface messages for kernel tests: encoded device, unit and family
// requests written on routing sockets, the replies and notifications
// decoded again, topic subscriptions and ifstate clients made as the
// socket options would make them, and the media of the interface-request
// tests ("ge", "xe", "lc") to create real objects.
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/ifa.h"
#include "schema/ifd.h"
#include "schema/iff.h"
#include "schema/ifl.h"
#include "schema/rtsmsg.h"
#include "sys/netrtsock/rtsock_if_msg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace ifmsgtest {

// The interface-request tests' media types (ifmsg_media.cc).
void register_media();

// The chain started (as the kernel's ifstate start-up does), the
// interface types registered, the handlers and hooks installed.
inline void setup()
{
	if (rts_ifstate_registry == nullptr)
		rts_ifstate_init(55, 4);
	if (rts_ifstate_type_methods(IFS_TYPE_IFD) == nullptr)
		rts_if_ifstate_init(nullptr);
	if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
		rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON,
		    reinterpret_cast<const rts_ifstate_client_methods *>(&rtsock_client_methods));
	rts_if_msg_init(nullptr);
	register_media();
}

// Kernel memory for records and their parts (below 4 GiB, as the codecs
// want); released at the end of the test's kernel.
inline void *mem(uint32_t n) { return malloc(n, M_TEMP, M_WAITOK | M_ZERO); }

inline void set_name(idl_bytes *b, const char *name, int32_t len = -1)
{
	uint32_t n = len >= 0 ? (uint32_t)len : (uint32_t)strlen(name) + 1;
	uint8_t *p = (uint8_t *)mem(n + 1);
	memcpy(p, name, len >= 0 ? (uint32_t)len : n);
	b->ptr.set(p);
	b->len = n;
}

template <typename R> R *new_rec(uint8_t type, uint8_t op, uint8_t version)
{
	R *r = (R *)mem(sizeof(R));
	r->hdr.version = version;
	r->hdr.type = type;
	r->hdr.op = op;
	r->hdr.seq = 0x1234;
	r->hdr.msglen = sizeof(R);
	return r;
}

inline struct mbuf *envelope(uint32_t type, void *rec, bool tlv = false)
{
	rts_msg_rec msg = {};
	msg.rts_msg_type = type;
	msg.member.set(rec);
	static uint8_t buf[4096];
	uint32_t n = tlv ? tlv_encode_rts_msg_0(&msg, nullptr, buf, sizeof(buf))
			 : idr_encode_rts_msg_0(&msg, buf, sizeof(buf));
	if (n == 0 || n > sizeof(buf))
		panic("ifmsg envelope: %u", n);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, (int)n, buf);
	return m;
}

inline ifdev_msg_rec *ifd_rec(uint8_t op, const char *name, uint16_t index = 0)
{
	auto *r = new_rec<ifdev_msg_rec>(RTS_TYPE_IFD, op, RTS_IFD_VERSION);
	if (name != nullptr)
		set_name(&r->name, name);
	r->devidx = index;
	// The media block a device add needs (port type 0: no PIC).
	auto *media = (ifmedia_rec *)mem(sizeof(ifmedia_rec));
	r->media.ptr.set(media);
	r->media.count = 1;
	return r;
}

inline ifl_msg_rec *ifl_rec(uint8_t op, const char *dev, uint32_t unit, uint32_t index = 0)
{
	auto *r = new_rec<ifl_msg_rec>(RTS_TYPE_IFL, op, RTS_IFL_VERSION);
	if (dev != nullptr)
		set_name(&r->devname, dev);
	r->subunit = unit;
	r->ifl_index.index = index;
	r->v22 = 255;
	return r;
}

inline iff_msg_rec *iff_rec(uint8_t op, uint32_t ifl_index, uint8_t af)
{
	auto *r = new_rec<iff_msg_rec>(RTS_TYPE_IFF, op, RTS_IFF_VERSION);
	r->ifl_index.index = ifl_index;
	r->af = af;
	return r;
}

inline int send(struct socket *so, uint32_t type, void *rec, bool tlv = false)
{
	return kt_rts_send(so, envelope(type, rec, tlv));
}

// One received message decoded; chain holds its memory.
struct msg {
	struct mbuf *chain = nullptr;
	uint32_t type = IDL_NO_MEMBER;
	void *member = nullptr;
	rts_hdr_rec *hdr() const { return (rts_hdr_rec *)member; }
	~msg() { m_freem(chain); }
};

inline bool recv(struct socket *so, msg *out)
{
	static uint8_t buf[8192];
	int n = kt_rts_recv(so, buf, sizeof(buf));
	if (n <= 0 || n > (int)sizeof(buf))
		return false;
	rts_msg_rec r = {};
	if (idr_decode_rts_msg_0(&r, buf, (uint32_t)n, rts_idl_alloc, &out->chain) <= 0)
		return false;
	out->type = r.rts_msg_type;
	out->member = r.member.get();
	return out->member != nullptr;
}

// Subscribes a socket to a topic as the socket option does: the listen
// entry, and the topic's reporter registered for the first subscriber.
inline void subscribe(struct socket *so, int topic, uint8_t proto = 0)
{
	routecb_t *rtcb = sotortcb(so);
	bool first = LIST_EMPTY(&rts_topics[topic]);
	auto *rl = static_cast<rtcb_listen_t *>(malloc(sizeof(rtcb_listen_t), M_PCB, M_WAITOK | M_ZERO));
	rl->rl_rtcb_p = rtcb;
	rl->rl_proto = proto;
	rl->rl_topicno = (uint8_t)topic;
	LIST_INSERT_HEAD(&rts_topics[topic], rl, rl_topic);
	LIST_INSERT_HEAD(&rtcb->rtcb_listen, rl, rl_rtcb);
	rtcb->rtcb_flags |= 1ull << topic;
	if (!first)
		return;
	void *list = &rts_topics[topic];
	switch (topic) {
	case RTS_TOPIC_IFD: rts_ifdregister(0, (void *)rts_ifdreporter, list); break;
	case RTS_TOPIC_IFL: rts_iflregister(0, (void *)rts_iflreporter, list); break;
	case RTS_TOPIC_IFF: rts_iffregister(0, (void *)rts_iffreporter, list); break;
	case RTS_TOPIC_IFA: rts_ifaregister(0, (void *)rts_ifareporter, list); break;
	}
}

// An ifstate client of the socket taking devices, units, families and
// addresses, and the receive path's pull of the chain into the socket.
inline struct rts_ifstate_client *open_client(struct socket *so)
{
	routecb_t *rtcb = sotortcb(so);
	if (rts_ifstate_client_open(&rtcb->rtcb_client, IFSTATE_CLIENT_USER_DAEMON, 0xf, 0, 0, 1, 0, 0, "kt", 0) != 0)
		return nullptr;
	return rtcb->rtcb_client;
}

inline int pull(struct rts_ifstate_client *client, int max = 1000)
{
	routecb_t *rtcb = __containerof(client->rts_ifcl_owner, routecb_t, rtcb_client);
	int n = 0;
	while (n < max) {
		struct rts_ifstate *ifs = rts_ifstate_get_next(client);
		if (ifs == nullptr)
			break;
		routecb_t *saved = current_rtcb;
		current_rtcb = rtcb;
		int r = rts_ifstate_asyncmsg(nullptr, ifs, client);
		current_rtcb = saved;
		if (r > 0)
			break;
		rts_ifstate_dispose(ifs, client);
		n++;
	}
	return n;
}

inline void close_client(struct socket *so)
{
	routecb_t *rtcb = sotortcb(so);
	if (rtcb->rtcb_client != nullptr)
		rts_ifstate_client_close(rtcb->rtcb_client);
	rtcb->rtcb_client = nullptr;
}

} // namespace ifmsgtest

#endif
