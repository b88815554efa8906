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
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace ifmsgtest {

// The interface-request tests' media types (ifmsg_media.cc).
void register_media();

// The handlers, topics and ifstate types in place (the kernel's start-up
// installs them) and the media of the interface-request tests.
inline void setup()
{
	if (rts_ifstate_type_methods(IFS_TYPE_IFD) == nullptr)
		rts_if_ifstate_init(nullptr);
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
	// every message record opens with the common header, whatever its name
	auto *h = reinterpret_cast<rts_hdr_rec *>(r);
	h->version = version;
	h->type = type;
	h->op = op;
	h->seq = 0x1234;
	h->msglen = sizeof(R);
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
	int n = kt_rts_read(so, buf, sizeof(buf));
	if (n <= 0 || n > (int)sizeof(buf))
		return false;
	rts_msg_rec r = {};
	if (idr_decode_rts_msg_0(&r, buf, (uint32_t)n, rts_idl_alloc, &out->chain) <= 0)
		return false;
	out->type = r.rts_msg_type;
	out->member = r.member.get();
	return out->member != nullptr;
}

// Adds a unit with add-and-get; its index from the reply (0 on failure).
inline uint32_t add_unit(struct socket *so, const char *dev, uint32_t unit)
{
	if (send(so, RTS_TYPE_IFL, ifl_rec(RTM_ADDGET, dev, unit)) != 0)
		return 0;
	msg r;
	if (!recv(so, &r) || r.type != RTS_TYPE_IFL)
		return 0;
	return ((ifl_msg_rec *)r.member)->ifl_index.index;
}

// Subscribes a socket to a topic (the subtype is the socket's protocol).
inline void subscribe(struct socket *so, int topic)
{
	routecb_t *rtcb = sotortcb(so);
	if (kt_rts_setflags(so, (rtcb->rtcb_flags & ~RTCB_FLAG_PRIVILEGED) | (1ull << topic)) != 0)
		panic("ifmsg subscribe %d", topic);
}

// A socket reading the ifstate stream of devices, units, families and
// addresses, from what exists already (resync) or from now on.
inline struct socket *stream_socket(bool resync = false)
{
	struct socket *so = kt_rts_socket();
	uint32_t mode = RTS_ASYNC_IFSTATE | (resync ? RTS_ASYNC_NEED_RESYNC : 0);
	if (kt_rts_setopt32(so, ROUTE_ASYNC_MODE, mode) != 0 || kt_rts_setflags(so, 0xf) != 0)
		panic("ifmsg stream socket");
	return so;
}

// Reads and drops everything the socket has for now.
inline void drain(struct socket *so)
{
	msg m;
	while (recv(so, &m)) {
		m_freem(m.chain);
		m.chain = nullptr;
	}
}

} // namespace ifmsgtest

#endif
