#ifndef _TESTS_SYS_NET_MEDIA_PPPOE_FIXTURE_H_
#define _TESTS_SYS_NET_MEDIA_PPPOE_FIXTURE_H_
// A PPPoE device "pp0" with one session unit over the ARP world's
// ge-0/0/1.0, its families made through the device's own family hook, and
// the module's report of an established session.
#include <initializer_list>

#include "schema/info.h"
#include "schema/pppoe.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_uppp.h"
#include "sys/sys/mutex.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace pppoe_fixture {

using namespace arptest;

const uint8_t PEER_MAC[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x99 };

// A PPPoE device with one session unit over ge-0/0/1.0 (the ARP world's).
struct pppoe_session_world {
	struct ifd_t *pp = nullptr;
	struct ifl_t *unit = nullptr;
	if_pfe_pppoe_options_rec opts = {};
	char uname[16] = "ge-0/0/1";
	struct if_info_item item = {};
	struct ifd_req req = {};
	struct ifl_req lreq = {};
	struct ifl_config_arg arg = {};
	int fd;
	u_int seq;
	pppoe_session_world()
	{
		mtx_lock(&Giant);
		fd = kt_klog_open();
		seq = msgbufp->write_seq;
		make();
		W.dev->ifd_media.ifm_mtu = 1500;
		pp = iftest::new_ifd("pp0");
		pp->ifd_media.ifm_type = PPPOE_MEDIA_TYPE;
		pp->ifd_media.ifm_mtu = 1500;
		pp->ifd_iflconfig = pppoe_iflconfig;
		pp->ifd_iffconfig = pppoe_iffconfig;
		pp->ifd_iffinfo = pppoe_iffinfo;
		ifd_attach(pp);
		opts.underlying_ifd_name.ptr.set(reinterpret_cast<uint8_t *>(uname));
		opts.underlying_ifd_name.len = (uint32_t)strlen(uname) + 1;
		item = { 132, &opts, sizeof(opts), sizeof(opts) };
		req.items = &item;
		req.nitems = 1;
		lreq.unit = 1;
		arg = { &req, &lreq, nullptr };
		if (pppoe_iflconfig(pp, nullptr, IFR_ADD, &arg) == 0)
			unit = arg.result;
	}
	~pppoe_session_world()
	{
		if (unit != nullptr)
			for (int af : { 37, 28, 2 })
				if (struct iff_t *f = iff_find(unit, (uint8_t)af))
					(void)pppoe_iffconfig(pp, f, IFR_DELETE, nullptr);
		for (struct ifl_t *l = ifl_findnext(pp, nullptr); l != nullptr; l = ifl_findnext(pp, nullptr))
			if (pppoe_iflconfig(pp, l, IFR_DELETE, nullptr) != 0)
				break;
		ifd_detach(pp);
		kt_klog_close(fd);
		mtx_unlock(&Giant);
	}
	bool logged(const char *text)
	{
		static char buf[8192];
		kt_msgbuf_since(seq, buf, sizeof(buf));
		return strstr(buf, text) != nullptr;
	}
	// A family request through the device's hook: the record, or null
	// with *err.
	struct iff_t *family(uint8_t af, int op = IFR_ADD, struct iff_t *f = nullptr, uint32_t mtu = 0,
	    uint64_t flags = 0, int labels = -1, int *err = nullptr)
	{
		static uint8_t ml;
		static struct if_info_item it;
		struct iff_req r = {};
		r.af = af;
		r.mtu = mtu;
		r.iff_flags = flags;
		if (labels >= 0) {
			ml = (uint8_t)labels;
			it = { 293, &ml, 1, 1 };
			r.items = &it;
			r.nitems = 1;
		}
		struct iff_config_arg a = { &r, unit, nullptr, nullptr };
		const int e = pppoe_iffconfig(pp, f, op, &a);
		if (err != nullptr)
			*err = e;
		return e == 0 ? a.result : nullptr;
	}
	// Discovery done and the PPP session running with the NCPs given open.
	void establish(uint16_t sid, bool mpls_open = true, bool inet6_open = false)
	{
		struct pppoe_ifl *p = pppoe_ifl_of(unit);
		p->sess->session_id = sid;
		memcpy(p->sess->peer_mac, PEER_MAC, 6);
		p->sess->established = 1;
		p->sess->active = 1;
		p->sess->l2hdr_len = pppoe_ifl_l2hdr_len(unit);
		unit->ifl_flags &= ~0x1u;
		unit->ifl_uppp->lcp_state = UPPP_STATE_OPENED;
		unit->ifl_uppp->ncp_inet = UPPP_STATE_OPENED;
		unit->ifl_uppp->ncp_mpls = mpls_open ? UPPP_STATE_OPENED : 0;
		unit->ifl_uppp->ncp_inet6 = inet6_open ? UPPP_STATE_OPENED : 0;
	}
};

} // namespace pppoe_fixture

#endif
