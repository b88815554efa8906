// Sub-interface devices: the one unit a device gets, its link words and
// flags, the change that only some senders may make, the delete, and the
// dialer lookup and hook around them.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_subifd.h"
#include "sys/sys/errno.h"
#include "tests/sys/net/if_fixture.h"

namespace {

struct hook_calls {
	int n;
	int op[4];
	struct ifd_t *dev[4];
};
hook_calls HC;
struct ifd_dialer_name dialer_rec;

const struct ifd_dialer_name *hook(struct ifd_t *, int op, struct ifd_t *dev)
{
	if (HC.n < 4) {
		HC.op[HC.n] = op;
		HC.dev[HC.n] = dev;
	}
	HC.n++;
	return &dialer_rec;
}

void name_dialer(const char *name) { dialer_rec.len = (uint32_t)strlcpy(dialer_rec.name, name, sizeof(dialer_rec.name)); }

// A modem-like device "umd7" (MTU 1500, 56000 bit/s) under a dialer "dl3"
// with unit 2.
struct rig {
	struct ifd_t *ifd, *dl;
	struct ifl_t *dunit;
	rig()
	{
		iftest::install_recorder();
		memset(&HC, 0, sizeof(HC));
		name_dialer("dl3.2");
		ifd = iftest::new_ifd("umd7");
		ifd->ifd_media.ifm_mtu = 1500;
		ifd->ifd_media.ifm_speed = 56000;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		ifd->ifd_iflconfig = subifd_iflconfig;
		ifd->ifd_dialer = hook;
		dl = iftest::new_ifd("dl3");
		KT_EXPECT_EQ(ifd_attach(dl), 0);
		dunit = iftest::new_ifl(2);
		dunit->ifl_dev = dl;
		KT_EXPECT_EQ(ifl_attach(dl, dunit, 0xffff, 0), 0);
	}
	~rig()
	{
		if (struct ifl_t *l = ifl_findnext(ifd, nullptr)) {
			while (l->ifl_family != nullptr) {
				struct iff_t *f = l->ifl_family;
				iff_remove(f);
				iff_detach(f);
			}
			(void)subifd_iflconfig(ifd, l, IFR_DELETE, nullptr);
		}
		ifd_detach(ifd);
		free(ifd, M_TEMP);
		ifl_detach(dunit, 0xffff, 0);
		free(dunit, M_TEMP);
		ifd_detach(dl);
		free(dl, M_TEMP);
	}
	struct ifl_t *unit() { return ifl_findnext(ifd, nullptr); }
	int add(uint32_t unit, const uint8_t *lp = nullptr, uint32_t lplen = 0, uint32_t flags = 0, uint64_t rate = 0)
	{
		struct ifd_req req = {};
		struct ifl_req lr = {};
		lr.unit = unit;
		lr.index = 0;
		lr.snmp_id = 77;
		lr.lrid = 5;
		lr.ifl_flags = flags;
		lr.rate = rate;
		lr.linkparams = lp;
		lr.linkparams_len = lplen;
		struct ifl_config_arg arg = { &req, &lr, nullptr };
		int e = subifd_iflconfig(ifd, nullptr, IFR_ADD, &arg);
		KT_EXPECT_TRUE(e != 0 || arg.result == unit_or_null());
		return e;
	}
	struct ifl_t *unit_or_null() { return ifl_findnext(ifd, nullptr); }
	int change(uint32_t sender, uint32_t snmp_id, uint32_t flags, uint64_t rate)
	{
		struct if_req_ctx ctx = {};
		ctx.sender = sender;
		struct ifd_req req = {};
		struct ifl_req lr = {};
		lr.snmp_id = snmp_id;
		lr.ifl_flags = flags;
		lr.rate = rate;
		struct ifl_config_arg arg = { &req, &lr, nullptr };
		if_req_enter(&ctx);
		int e = subifd_iflconfig(ifd, unit(), IFR_CHANGE, &arg);
		if_req_leave();
		return e;
	}
};

uint32_t linkmtu_of(struct ifl_t *l) { return subifd_linkmtu(l); }

KTEST(SubIfd, OneUnitZeroAndTheDialerToldOfIt)
{
	rig r;
	KT_EXPECT_EQ(r.add(1), EINVAL);
	KT_EXPECT_TRUE(r.unit() == nullptr);
	KT_EXPECT_EQ(HC.n, 0);
	KT_ASSERT_EQ(r.add(0), 0);
	struct ifl_t *u = r.unit();
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(u->ifl_subunit, 0u);
	KT_EXPECT_TRUE(u->ifl_dev == r.ifd);
	KT_EXPECT_EQ(u->ifl_snmp_id, 77u);
	KT_EXPECT_EQ(u->ifl_lrid, 5);
	KT_EXPECT_EQ(u->ifl_bandwidth, 56000u);   // the device's
	KT_EXPECT_EQ(linkmtu_of(u), 1500u);
	KT_EXPECT_EQ(subifd_linkbytes(u)[0], SUBIFD_LINKTYPE);
	KT_EXPECT_EQ(subifd_linkbytes(u)[1], SUBIFD_ENCAPS);
	KT_EXPECT_EQ(u->ifl_encaps, SUBIFD_ENCAPS);
	KT_ASSERT_EQ(HC.n, 1);
	KT_EXPECT_EQ(HC.op[0], 1);
	KT_EXPECT_TRUE(HC.dev[0] == r.ifd);
	// A second unit, whatever its number, is refused first.
	KT_EXPECT_EQ(r.add(0), EEXIST);
	KT_EXPECT_EQ(r.add(4), EEXIST);
	KT_EXPECT_EQ(HC.n, 1);

	// A unit with a family stays; without, it goes and the dialer hears.
	struct iff_t *f = iftest::new_iff(2);
	KT_ASSERT_EQ(iff_attach(u, f), 0);
	KT_EXPECT_EQ(subifd_iflconfig(r.ifd, u, IFR_DELETE, nullptr), EISCONN);
	KT_EXPECT_EQ(HC.n, 1);
	iff_remove(f);
	iff_detach(f);
	KT_EXPECT_EQ(subifd_iflconfig(r.ifd, u, IFR_DELETE, nullptr), 0);
	KT_EXPECT_TRUE(r.unit() == nullptr);
	KT_ASSERT_EQ(HC.n, 2);
	KT_EXPECT_EQ(HC.op[1], 3);
	KT_EXPECT_EQ(subifd_iflconfig(r.ifd, nullptr, 9, nullptr), EOPNOTSUPP);
	KT_EXPECT_EQ(subifd_iflconfig(r.ifd, nullptr, IFR_ADD, nullptr), EINVAL);
}

KTEST(SubIfd, LinkWordsAndFlagsOfTheRequest)
{
	struct {
		uint32_t mtu;
		uint8_t type, encaps;
		uint32_t len;   // bytes of link words given
		uint32_t want_mtu;
		uint8_t want_type, want_encaps;
	} cases[] = {
		{ 1400, 9, 65, 8, 1400, 43, 65 },
		{ 0, 9, 65, 6, 1500, 43, 65 },        // MTU 0: the device's
		{ 1200, 7, 12, 8, 1200, 42, 64 },     // any other encapsulation: 42, 64
		{ 1200, 7, 65, 5, 1500, 42, 64 },     // too short to name one: none given
	};
	for (const auto &c : cases) {
		rig r;
		uint8_t lp[8] = { 0, 0, 0, 0, c.type, c.encaps, 0xaa, 0xbb };
		memcpy(lp, &c.mtu, sizeof(c.mtu));
		KT_ASSERT_EQ(r.add(0, lp, c.len), 0);
		struct ifl_t *u = r.unit();
		KT_EXPECT_EQ(linkmtu_of(u), c.want_mtu);
		KT_EXPECT_EQ(subifd_linkbytes(u)[0], c.want_type);
		KT_EXPECT_EQ(subifd_linkbytes(u)[1], c.want_encaps);
		KT_EXPECT_EQ(u->ifl_encaps, c.want_encaps);
		if (c.len == 8)
			KT_EXPECT_EQ(subifd_linkbytes(u)[3], 0xbb);
	}
	// Flags the unit never takes, and those only a replica keeps.
	rig r;
	KT_ASSERT_EQ(r.add(0, nullptr, 0, 0xffffffffu, 64000), 0);
	const uint32_t never = (1u << 5) | (1u << 9) | (1u << 14) | (1u << 25) | (1u << 26);
	const uint32_t master = (1u << 0) | (1u << 3) | (1u << 12) | (1u << 21) | (1u << 22);
	KT_EXPECT_EQ(r.unit()->ifl_flags, ~(never | master));
	KT_EXPECT_EQ(r.unit()->ifl_bandwidth, 64000u);
}

KTEST(SubIfd, AChangeTakesOnlyWhatDiffersAndWhoMaySet)
{
	rig r;
	KT_ASSERT_EQ(r.add(0, nullptr, 0, 0x2, 0), 0);
	struct ifl_t *u = r.unit();
	struct {
		uint32_t sender, snmp_id, flags;
		uint64_t rate;
		int changes;           // ifl_change calls
		uint32_t want_snmp;
		uint64_t want_bw;
		uint32_t want_flags;
	} cases[] = {
		{ 7, 77, 0x2, 0, 0, 77, 56000, 0x2 },        // all equal: nothing
		{ 12, 77, 0x2, 56000, 0, 77, 56000, 0x2 },   // the device's rate given as such
		{ 3, 99, 0x2, 0, 0, 77, 56000, 0x2 },        // not a sender that sets it
		{ 12, 99, 0x2, 0, 1, 99, 56000, 0x2 },
		{ 7, 0, 0x2, 0, 1, 0, 56000, 0x2 },
		{ 7, 0, 0x2, 0, 1, 0, 56000, 0x2 },          // 0 from 7 always counts
		{ 12, 0, 0x2, 0, 0, 0, 56000, 0x2 },
		{ 3, 0, 0x2 | (1u << 5), 9600, 1, 0, 9600, 0x2 },
		{ 3, 0, 0x6, 9600, 1, 0, 9600, 0x6 },
	};
	for (const auto &c : cases) {
		const int before = iftest::rec.ifl_change;
		KT_EXPECT_EQ(r.change(c.sender, c.snmp_id, c.flags, c.rate), 0);
		KT_EXPECT_EQ(iftest::rec.ifl_change - before, c.changes);
		KT_EXPECT_EQ(u->ifl_snmp_id, c.want_snmp);
		KT_EXPECT_EQ(u->ifl_bandwidth, c.want_bw);
		KT_EXPECT_EQ(u->ifl_flags, c.want_flags);
	}
	KT_EXPECT_EQ(HC.n, 1);   // changes are not the dialer's business
}

KTEST(SubIfd, TheDialerANameFinds)
{
	rig r;
	struct ifl_t *sentinel = reinterpret_cast<struct ifl_t *>(&r);
	struct ifl_t *u = sentinel;
	KT_EXPECT_TRUE(if_sub_ifd_get_dialer(nullptr, &u) == nullptr);
	KT_EXPECT_TRUE(u == sentinel);
	KT_EXPECT_TRUE(if_sub_ifd_get_dialer(&dialer_rec, nullptr) == nullptr);
	struct {
		const char *name;
		int32_t len;   // -1: the name's
		bool dev;
		bool unit;
	} cases[] = {
		{ "dl3.2", -1, true, true },
		{ "dl3.2", 0, false, false },
		{ "dl3.2xx", 5, true, true },      // the length counts, not the text
		{ "dl3.7", -1, true, false },      // no such unit
		{ "dl3", -1, true, false },        // unit 0, which dl3 lacks
		{ "dl4.2", -1, false, false },
		{ ".2", -1, false, false },
		{ "dl3.x", -1, false, false },
		{ "dl3.2", 65, false, false },     // more than the record holds
	};
	for (const auto &c : cases) {
		struct ifd_dialer_name rec = {};
		strlcpy(rec.name, c.name, sizeof(rec.name));
		rec.len = c.len < 0 ? (uint32_t)strlen(c.name) : (uint32_t)c.len;
		u = sentinel;
		struct ifd_t *d = if_sub_ifd_get_dialer(&rec, &u);
		KT_EXPECT_TRUE(d == (c.dev ? r.dl : nullptr));
		KT_EXPECT_TRUE(u == (c.unit ? r.dunit : nullptr));
	}
	// The hook's record names the dialer; no device or no hook: nothing.
	KT_EXPECT_TRUE(if_check_config_dialer_state(r.ifd, 1) == r.dl);
	KT_EXPECT_EQ(HC.n, 1);
	KT_EXPECT_TRUE(if_check_config_dialer_state(nullptr, 1) == nullptr);
	KT_EXPECT_TRUE(if_check_config_dialer_state(r.dl, 1) == nullptr);
}

} // namespace
