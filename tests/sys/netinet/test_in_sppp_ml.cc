// The multilink PPP family (43) of a PPP member link through the PPP
// media's family configuration: the link-level address of type 108 names
// the bundle; the family takes a link bit in the bundle and the device's
// MTU less 4; malformed requests, a bundle that is not a multilink PPP
// bundle and MTUs below 64 are refused before anything is made; the
// delete gives the link bit back. ATM container units take no such
// family.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/netinet/in_sppp_ml.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/media/fr_fixture.h"
#include "sys/net/media/if_frame.h"

namespace {

const struct if_pfe_driver no_tlv_driver = { nullptr, nullptr, nullptr };
const struct ml_driver_hooks no_hooks = {};

struct ml_lab {
	struct ifd_t *ppp, *ls;
	struct ifl_t *link = nullptr, *bundle;
	int fd;
	u_int seq;
	ml_lab()
	{
		mtx_lock(&Giant);
		ppp = iftest::new_ifd("so-0/1/0", 2, 0);
		ppp->ifd_media.ifm_mtu = 4474;
		ppp->ifd_media.ifm_link = IFML_PPP;
		KT_EXPECT_EQ(ifd_attach(ppp), 0);
		if_pfe_ifd_attach(ppp, &no_tlv_driver);
		KT_EXPECT_EQ(sppp_alloc_ifd_state(ppp), 0);
		ppp->ifd_iflconfig = sppp_iflconfig;
		struct ifd_req req = {};
		struct ifl_req lr = {};
		struct ifl_config_arg arg = { &req, &lr, nullptr };
		KT_EXPECT_EQ(sppp_iflconfig(ppp, nullptr, IFR_ADD, &arg), 0);
		link = arg.result;
		ls = iftest::new_ifd("ls-0/0/0");
		ls->ifd_media.ifm_mtu = 1500;
		KT_EXPECT_EQ(ifd_attach(ls), 0);
		KT_EXPECT_EQ(ml_ifd_attach(ls, &no_hooks, 8), 0);
		bundle = iftest::new_ifl(0);
		bundle->ifl_encaps = ML_ENCAPS_MLPPP;
		KT_EXPECT_EQ(ifl_attach(ls, bundle, IFL_PFE_ID_UNKNOWN, 0), 0);
		KT_EXPECT_EQ(ml_bundle_attach(bundle), 0);
		fd = kt_klog_open();
		seq = msgbufp->write_seq;
	}
	~ml_lab()
	{
		ml_bundle_detach(bundle);
		ifl_detach(bundle, IFL_PFE_ID_UNKNOWN, 0);
		free(bundle, M_TEMP);
		ml_ifd_detach(ls);
		ifd_detach(ls);
		free(ls, M_TEMP);
		if (struct ifl_t *l = ifl_find(ppp, 0))
			KT_EXPECT_EQ(sppp_iflconfig(ppp, l, IFR_DELETE, nullptr), 0);
		(void)if_pfe_free_ifc(ppp);
		sppp_free_ifd_state(ppp);
		ifd_detach(ppp);
		kt_klog_close(fd);
		mtx_unlock(&Giant);
	}
	bool logged(const char *text)
	{
		static char buf[32768];
		kt_msgbuf_since(seq, buf, sizeof(buf));
		return strstr(buf, text) != nullptr;
	}
};

// A link-level address of type 108 naming the bundle (len: its length
// byte).
void ml_sdl(uint8_t *b, const char *bundle, uint8_t len = 12 + 95, uint8_t type = 108)
{
	memset(b, 0, 128);
	b[0] = len;
	b[1] = 18;
	b[8] = type;
	b[10] = 95;
	const size_t n = strlen(bundle);
	memcpy(b + 12, bundle, n);
	b[12 + 30] = (uint8_t)n;
}

int family(struct ifl_t *ifl, struct iff_t *iff, int op, const uint8_t *sdl, uint32_t mtu, struct iff_t **out)
{
	struct iff_req r = {};
	r.af = 43;
	r.mtu = mtu;
	r.lladdr = sdl;
	struct iff_config_arg a = { &r, ifl, nullptr, nullptr };
	const int e = sppp_iffconfig(ifl->ifl_dev, iff, op, &a);
	if (out != nullptr)
		*out = a.result;
	return e;
}

} // namespace

KTEST(SpppMlLink, AMemberLinkTakesItsBitInTheBundleAndGivesItBack)
{
	ml_lab l;
	KT_ASSERT_TRUE(l.link != nullptr);
	uint8_t sdl[128];
	struct iff_t *f = nullptr;
	struct row {
		const char *what;
		const char *bundle;
		uint8_t len, type;
		uint32_t mtu;
		bool no_sdl;
		const char *log;
	};
	const row refused[] = {
		{ "no address", "ls-0/0/0.0", 107, 108, 0, true, nullptr },
		{ "short address", "ls-0/0/0.0", 94, 108, 0, false, "so-0/1/0: sdl address length 95 is invalid" },
		{ "another type", "ls-0/0/0.0", 107, 6, 0, false, "sdl address length 95 is invalid" },
		{ "the link's own unit", "so-0/1/0.0", 107, 108, 0, false, "so-0/1/0.0 is not an MLPPP bundle" },
		{ "a small MTU", "ls-0/0/0.0", 107, 108, 63, false, nullptr },
	};
	for (const row &r : refused) {
		ml_sdl(sdl, r.bundle, r.len, r.type);
		const int e = family(l.link, nullptr, IFR_ADD, r.no_sdl ? nullptr : sdl, r.mtu, &f);
		if (!KT__CMP(==, e, EINVAL) || !KT__CMP(==, f == nullptr, true))
			printf("    in row: %s\n", r.what);
		if (r.log != nullptr && !l.logged(r.log))
			KT_EXPECT_TRUE(l.logged(r.log) && r.what != nullptr);
		KT_EXPECT_TRUE(iff_find(l.link, 43) == nullptr);
	}

	ml_sdl(sdl, "ls-0/0/0.0");
	KT_ASSERT_EQ(family(l.link, nullptr, IFR_ADD, sdl, 0, &f), 0);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_TRUE(iff_find(l.link, 43) == f);
	KT_EXPECT_TRUE(f->iff_procs == ml_sppp_procs);
	KT_EXPECT_EQ(f->iff_mtu, 4474u - 4);
	KT_EXPECT_EQ(uppp_ifl_of(l.link)->ml_link_index, 0);
	KT_EXPECT_TRUE(l.logged("ml_sppp_common_iffconfig: so-0/1/0.0 alloc link=0"));
	KT_ASSERT_TRUE(f->iff_lladdr != nullptr);
	KT_EXPECT_EQ(memcmp(f->iff_lladdr, sdl, 107), 0);
	// a change on a master changes nothing
	KT_EXPECT_EQ(family(l.link, f, IFR_CHANGE, sdl, 1000, nullptr), 0);
	KT_EXPECT_EQ(f->iff_mtu, 4474u - 4);
	KT_EXPECT_EQ(family(l.link, f, 9, sdl, 0, nullptr), EINVAL);
	KT_EXPECT_EQ(family(l.link, f, IFR_DELETE, nullptr, 0, nullptr), 0);
	KT_EXPECT_TRUE(iff_find(l.link, 43) == nullptr);
	KT_EXPECT_EQ(uppp_ifl_of(l.link)->ml_link_index, -1);
	// the bit came back: the next link takes it again
	KT_ASSERT_EQ(family(l.link, nullptr, IFR_ADD, sdl, 1000, &f), 0);
	KT_EXPECT_EQ(uppp_ifl_of(l.link)->ml_link_index, 0);
	KT_EXPECT_EQ(f->iff_mtu, 1000u);
	KT_EXPECT_EQ(family(l.link, f, IFR_DELETE, nullptr, 0, nullptr), 0);
}

// A replica's member link takes the link id, failover next hop and bundle
// parameters its master gave it from the family request's information
// (kind 5: ids 8, 9, 20, 21), its bit in the bundle that id; without them
// it has no id and says so; a change carries the master's next hop anew.
KTEST(SpppMlLink, AReplicaTakesTheMastersLinkIdAndNextHop)
{
	ml_lab l;
	KT_ASSERT_TRUE(l.link != nullptr);
	const uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	uint8_t sdl[128];
	ml_sdl(sdl, "ls-0/0/0.0");
	struct if_obj_entry info[IFF_ADDI_N] = {};
	info[8] = { 5, 8, 5 };
	info[9] = { 5, 9, 41 };
	info[20] = { 5, 20, l.bundle->ifl_index };
	info[21] = { 5, 21, 2 };
	struct if_req_ctx ctx = {};
	ctx.addi = info;
	ctx.addi_count = IFF_ADDI_N;
	ctx.addi_valid = 1;
	ctx.addi_type = IF_OBJ_IFF;
	struct iff_t *f = nullptr;
	if_req_enter(&ctx);
	KT_ASSERT_EQ(family(l.link, nullptr, IFR_ADD, sdl, 0, &f), 0);
	if_req_leave();
	const struct uppp_ifl *u = uppp_ifl_of(l.link);
	KT_EXPECT_EQ(u->ml_link_index, 5);
	KT_EXPECT_EQ(u->ml_nh_idx, 41u);
	KT_EXPECT_EQ(u->ml_bundle_idx, l.bundle->ifl_index);
	KT_EXPECT_EQ(u->ml_bundle_gen, 2u);
	KT_EXPECT_EQ(ml_bundle_of(l.bundle)->link_bits[0], 1u << 5);
	info[9] = { 5, 9, 42 };
	if_req_enter(&ctx);
	KT_EXPECT_EQ(family(l.link, f, IFR_CHANGE, sdl, 0, nullptr), 0);
	if_req_leave();
	KT_EXPECT_EQ(u->ml_link_index, 5);
	KT_EXPECT_EQ(u->ml_nh_idx, 42u);
	KT_EXPECT_EQ(ml_bundle_of(l.bundle)->link_bits[0], 1u << 5);
	KT_EXPECT_EQ(family(l.link, f, IFR_DELETE, nullptr, 0, nullptr), 0);
	KT_EXPECT_EQ(ml_bundle_of(l.bundle)->link_bits[0], 0u);

	// a request without them: no id, no bit
	KT_ASSERT_EQ(family(l.link, nullptr, IFR_ADD, sdl, 0, &f), 0);
	KT_EXPECT_EQ(uppp_ifl_of(l.link)->ml_link_index, -1);
	KT_EXPECT_EQ(ml_bundle_of(l.bundle)->link_bits[0], 0u);
	KT_EXPECT_TRUE(l.logged("No link idx or nh params from rtcb"));
	KT_EXPECT_EQ(family(l.link, f, IFR_DELETE, nullptr, 0, nullptr), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
}

KTEST(SpppMlLink, AnAtmContainerUnitTakesNoMemberLinkFamily)
{
	mtx_lock(&Giant);
	struct ifd_t *ci = iftest::new_ifd("at-1/0/0");
	ci->ifd_kflags |= IFD_KF_AGGREGATE;
	struct ifl_t *u = iftest::new_ifl(0);
	u->ifl_dev = ci;
	u->ifl_encaps = ATM_ENCAPS_MLPPP;
	uint8_t sdl[128];
	ml_sdl(sdl, "ls-0/0/0.0");
	struct iff_req r = {};
	r.af = 43;
	r.lladdr = sdl;
	struct iff_config_arg a = { &r, u, nullptr, nullptr };
	KT_EXPECT_EQ(ml_atm_iffconfig(u, nullptr, IFR_ADD, &a), EINVAL);
	KT_EXPECT_TRUE(a.result == nullptr);
	free(u, M_TEMP);
	free(ci, M_TEMP);
	mtx_unlock(&Giant);
}

namespace {

int fr_drop(struct ifd_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

} // namespace

// A plain Frame Relay unit is no PPP member link: the family is refused
// before anything is made (units running PPP over Frame Relay, which would
// take it, are not made by this board's Frame Relay media yet).
KTEST(SpppMlLink, APlainFrameRelayUnitIsNoMemberLink)
{
	struct ifd_t *ifd = frtest::make("t1-0/2/1", fr_drop);
	struct ifl_t *plain = frtest::unit(ifd, 1, 0x10, { 0x04, 0x01 });
	KT_ASSERT_TRUE(plain != nullptr);
	uint8_t sdl[128];
	ml_sdl(sdl, "ls-0/0/0.0");
	struct iff_req r = {};
	r.af = 43;
	r.lladdr = sdl;
	struct iff_config_arg a = { &r, plain, nullptr, nullptr };
	KT_EXPECT_EQ(fr_iffconfig(ifd, nullptr, IFR_ADD, &a), EINVAL);
	KT_EXPECT_TRUE(iff_find(plain, 43) == nullptr);
	frtest::destroy(ifd);
}
