// Demux units' packets: a packet on a demux unit reaches the underlying
// device's input or output with the underlying unit recorded in its stack
// tag; one whose unit has nothing below, or names no unit, is freed with
// the errno that says which.
#include "schema/demux.h"
#include "sys/mbuf.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe_demux.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"

using namespace ifreqtest;

namespace {

struct seen {
	int calls = 0;
	struct ifl_t *rcv = nullptr;
	uint32_t tag = 0;
} got;

int record(struct ifl_t *rcv, struct mbuf *m)
{
	got.calls++;
	got.rcv = rcv;
	struct ifl_t *t = ifl_get_stackifl_from_mbuf(m);
	got.tag = t != nullptr ? t->ifl_index : 0;
	m_freem(m);
	return 0;
}
int record_out(struct ifd_t *, struct mbuf *m) { return record(nullptr, m); }

struct demux_rig : ctx_fixture {
	struct ifd_t *ge = nullptr, *dx = nullptr;
	struct ifl_t *under = nullptr, *unit = nullptr;
	if_pfe_demux_options_rec opts = {};
	char uname[16] = "ge-0/0/4";

	bool ok = false;
	demux_rig()
	{
		got = {};
		ok = setup();
	}
	bool setup()
	{
		ge = add_dev("ge-0/0/4");
		if (ge == nullptr || (under = add_unit(ge, 0)) == nullptr)
			return false;
		struct ifd_attrs a = {};
		a.media.ifm_fpc_slot = 255;
		a.media.ifm_porttype = 107;
		struct ifd_req r = dev("demux0");
		r.attrs = &a;
		if (ifd_request(IFR_ADD, &r, &dx) != 0 || dx == nullptr)
			return false;
		opts.underlying_ifd.ptr.set(reinterpret_cast<uint8_t *>(uname));
		opts.underlying_ifd.len = (uint32_t)strlen(uname) + 1;
		opts.underlying_unit = 0;
		opts.inet_prefixes.count = 1;
		opts.inet_prefixes.prefixes[0].addr.s_addr = 0x0a010000;
		opts.inet_prefixes.prefixes[0].plen = 16;
		struct if_info_item it = {};
		it.type = IFLITEM_DEMUX_OPTIONS;
		it.data = &opts;
		it.rec_len = sizeof(opts);
		struct ifd_req ur = dev(nullptr, dx->ifd_index);
		ur.items = &it;
		ur.nitems = 1;
		struct ifl_req l = {};
		l.unit = 1;
		return ifl_request(IFR_ADD, &ur, &l, &unit) == 0 && unit != nullptr;
	}
	~demux_rig()
	{
		if (unit != nullptr) {
			struct ifd_req r = dev(nullptr, dx->ifd_index);
			struct ifl_req l = {};
			l.unit = 1;
			KT_EXPECT_EQ(ifl_request(IFR_DELETE, &r, &l, nullptr), 0);
		}
		if (dx != nullptr) {
			struct ifd_req r = dev("demux0");
			KT_EXPECT_EQ(ifd_request(IFR_DELETE, &r, nullptr), 0);
		}
	}
	struct mbuf *pkt(uint32_t fwdidx)
	{
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		m->m_pkthdr.fwdidx = fwdidx;
		return m;
	}
};

} // namespace

KTEST(DemuxPackets, InputAndOutputGoThroughTheUnderlyingDevice)
{
	demux_rig f;
	KT_ASSERT_TRUE(f.ok);
	struct ifd_t *ge = f.ge, *dx = f.dx;
	struct ifl_t *under = f.under, *unit = f.unit;
	auto pkt = [&](uint32_t i) { return f.pkt(i); };
	KT_EXPECT_EQ(unit->ifl_under, under->ifl_index);
	const struct demux_ifl *d = demux_ifl_of(unit);
	KT_ASSERT_NE(d, nullptr);
	KT_ASSERT_NE(d->inet, nullptr);
	KT_EXPECT_EQ(d->inet->count, 1);
	KT_EXPECT_EQ(d->inet6, nullptr);

	ge->ifd_input = record;
	ge->ifd_output = record_out;
	KT_ASSERT_NE(dx->ifd_input, nullptr);
	KT_EXPECT_EQ(dx->ifd_input(unit, pkt(0)), 0);
	KT_EXPECT_EQ(got.calls, 1);
	KT_EXPECT_EQ(got.rcv, unit);   // still received on the demux unit
	KT_EXPECT_EQ(got.tag, under->ifl_index);
	KT_ASSERT_NE(dx->ifd_output, nullptr);
	KT_EXPECT_EQ(dx->ifd_output(dx, pkt(unit->ifl_index)), 0);
	KT_EXPECT_EQ(got.calls, 2);
	KT_EXPECT_EQ(got.tag, under->ifl_index);

	// Below the underlying unit there is nothing more: a packet tagged
	// with it is freed with ENOENT, like one on a unit without a unit below.
	struct mbuf *m = pkt(unit->ifl_index);
	KT_ASSERT_EQ(ifl_store_stackifl_in_mbuf(m, under->ifl_index), 0);
	KT_EXPECT_EQ(dx->ifd_output(dx, m), ENOENT);
	// A unit the table does not hold, and none at all.
	KT_EXPECT_EQ(dx->ifd_output(dx, pkt(0x7ffffff0)), ENETDOWN);
	KT_EXPECT_EQ(dx->ifd_input(nullptr, pkt(0)), ENETDOWN);
	KT_EXPECT_EQ(got.calls, 2);
	ge->ifd_input = nullptr;
	ge->ifd_output = nullptr;
	// A device below with no routine of its own: freed.
	KT_EXPECT_EQ(dx->ifd_output(dx, pkt(unit->ifl_index)), EOPNOTSUPP);
}

// The underlying unit counts the demux unit: it cannot go first.
KTEST(DemuxPackets, TheUnderlyingUnitCountsTheDemuxUnit)
{
	demux_rig f;
	KT_ASSERT_TRUE(f.ok);
	struct ifd_t *ge = f.ge, *dx = f.dx;
	struct ifl_t *under = f.under;
	KT_EXPECT_EQ(ifl_get_uifl_count(under), 1u);
	struct ifd_req r = f.dev(nullptr, ge->ifd_index);
	struct ifl_req l = {};
	KT_EXPECT_EQ(ifl_request(IFR_DELETE, &r, &l, nullptr), EBUSY);
	struct ifd_req ur = f.dev(nullptr, dx->ifd_index);
	struct ifl_req ul = {};
	ul.unit = 1;
	KT_ASSERT_EQ(ifl_request(IFR_DELETE, &ur, &ul, nullptr), 0);
	f.unit = nullptr;
	KT_EXPECT_EQ(ifl_get_uifl_count(under), 0u);
}
