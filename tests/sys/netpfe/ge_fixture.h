#ifndef _TESTS_SYS_NETPFE_GE_FIXTURE_H_
#define _TESTS_SYS_NETPFE_GE_FIXTURE_H_

// Helpers of the Ethernet media driver's tests: a superuser request context
// and the requests of a port, and a port made for a test.
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"

namespace getest {

// A superuser's request context around the test.
struct su_ctx {
	struct if_req_ctx ctx = {};
	su_ctx()
	{
		ctx.cred = kt_cred(0);
		ctx.scope_mask = 7;
		if_req_enter(&ctx);
	}
	~su_ctx()
	{
		if_req_leave();
		crfree(ctx.cred);
	}
};

// A link-level address: name bytes, then the 6 address bytes.
inline void make_sdl(uint8_t *sa, uint8_t len, uint8_t family, uint8_t nlen, uint8_t alen)
{
	memset(sa, 0, 32);
	sa[0] = len;
	sa[1] = family;
	sa[8] = 6;
	sa[9] = nlen;
	sa[10] = alen;
	for (int i = 0; i < 6 && 12 + nlen + i < 32; i++)
		sa[12 + nlen + i] = (uint8_t)(0x10 + i);
}

inline struct ifd_req port_req(const char *name, const struct ifd_attrs *attrs)
{
	struct ifd_req r = {};
	strlcpy(r.name, name, sizeof(r.name));
	r.namelen = (uint32_t)strlen(name);
	r.attrs = attrs;
	return r;
}

// Where a port sits: the board (the defaults), a card's slot, or the
// bundle slot and type of an aggregated-Ethernet device.
struct port_shape {
	uint16_t fpc = 0;
	uint16_t porttype = 0;
	uint8_t pic = 0;
};
inline constexpr port_shape BUNDLE = { 255, 29, 0 };

// A port added for a test (its add's result in `error`) and deleted with
// the fixture unless the test removed it.
struct port_fixture {
	su_ctx su;
	uint8_t sa[32];
	struct ifd_attrs a = {};
	struct ifd_t *d = nullptr;
	const char *name;
	int error;
	explicit port_fixture(const char *n, uint32_t snmp = 0, port_shape shape = {}) : name(n)
	{
		make_sdl(sa, 18, 18, 0, 6);
		a.lladdr = sa;
		a.media.ifm_fpc_slot = shape.fpc;
		a.media.ifm_porttype = shape.porttype;
		a.pic_slot = shape.pic;
		struct ifd_req r = port_req(n, &a);
		r.snmp_id = snmp;
		error = ifd_request(IFR_ADD, &r, &d);
	}
	int remove()
	{
		if (d == nullptr)
			return 0;
		struct ifd_req del = port_req(name, nullptr);
		d = nullptr;
		return ifd_request(IFR_DELETE, &del, nullptr);
	}
	~port_fixture() { remove(); }
	int change(const struct ifd_attrs *attrs, uint32_t snmp = 0, const struct if_info_item *items = nullptr,
	    uint32_t nitems = 0)
	{
		struct ifd_req r = port_req(name, attrs);
		r.snmp_id = snmp;
		r.items = items;
		r.nitems = nitems;
		return ifd_request(IFR_CHANGE, &r, nullptr);
	}
};

// The VLAN tags of a unit with one tag, vid.
inline struct ether_vtag one_tag(uint16_t vid)
{
	struct ether_vtag v = {};
	v.len = sizeof(v);
	v.family = ETHER_SDL_FAMILY;
	v.info_type = ETHER_VTAG_INFO;
	be16enc(v.outer_vid, vid);
	be16enc(v.tag_count, 1);
	return v;
}

// A card of a test's own type in FPC 1 with the given Ethernet attribute
// and a gigabit port type: 0 or the first error.
inline int card_add(uint16_t type, uint8_t pic, uint16_t porttype, const struct attrib_pic_ether_generic &pa)
{
	struct attrib_port_ether_generic pt = { 0, 1000000000ull, 0, 0, {} };
	int e = attrib_pic_store(type, ATTRIB_PIC_ETHER_GENERIC, sizeof(pa), &pa);
	if (e == 0)
		e = attrib_port_store(type, porttype, ATTRIB_PORT_ETHER_GENERIC, sizeof(pt), &pt);
	struct pic_req req = {};
	req.fpc_slot = 1;
	req.pic_slot = pic;
	req.type = type;
	return e != 0 ? e : pic_pfe_add(&req, nullptr);
}

// What the kernel logs while run runs.
template <typename F> const char *logged(F run)
{
	static char buf[8192];
	int fd = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	run();
	kt_msgbuf_since(seq, buf, sizeof(buf));
	if (fd >= 0)
		kt_klog_close(fd);
	return buf;
}

} // namespace getest

#endif
