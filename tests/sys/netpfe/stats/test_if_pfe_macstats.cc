// MAC statistics and MAC database requests reach the engine of the port's
// slot byte for byte; the gets wait for its reply, the clears do not; a
// port absent from the forwarding side sends and expects nothing.
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/stats/if_pfe_macstats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ifm_wait.h"

using namespace pfet;

namespace {

const struct pfestat_ops no_ops = {};

struct pfestat_req *new_req()
{
	struct pfestat_info info = { 0, 0, IPC_MSG_TYPE_IFM, 0 };
	return pfestat_req_create(96, &info, &no_ops);
}

} // namespace

KTEST(IfPfeMacStats, RequestsReachTheSlotsEngineByteForByte)
{
	KT_ASSERT_TRUE(listen());
	ifmsgtest::setup();
	struct socket *so = kt_rts_socket();
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 0));
	struct ifd_t *ifd = ifm_port(so, f, "ge-0/0/2");
	KT_ASSERT_TRUE(ifd != nullptr);
	uint16_t dev = ifd->ifd_index;
	struct ifl_t unit = {};
	unit.ifl_index = 777;
	int slot = peer_index(peer_of(FPC, 0));
	KT_ASSERT_TRUE(slot >= 0);

	struct if_pfe_macstats_rec rec = {};
	rec.first = 0x0102030405060708ull;
	rec.channel = 0xe123;                    // only the low 13 bits are the channel
	struct if_pfe_macdb_query q = { 0x0a0b, 0xe00c };
	enum { STATS, DB, CLEAR_STATS_DEV, CLEAR_STATS_UNIT, CLEAR_DB };
	struct {
		int which;
		uint16_t subtype, len;
		bool waits;
		uint8_t want[32];   // the body's first bytes, the id at 4 aside
	} cases[] = {
		{ STATS, IF_MSG_GE_MAC_STATS, 312, true,
		    { 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0x01, 0x23 } },
		{ DB, IF_MSG_GE_MAC_DB, 1168, true, { 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0x0b, 0, 0, 0xe0, 0x0c } },
		{ CLEAR_STATS_DEV, IF_MSG_GE_CLEAR_MAC_STATS, 16, false, { 0, 0, 0, 0, 0, 0, 0, 0, 1 } },
		{ CLEAR_STATS_UNIT, IF_MSG_GE_CLEAR_MAC_STATS, 16, false, { 0, 0, 0x03, 0x09, 0, 0, 0, 0, 0 } },
		{ CLEAR_DB, IF_MSG_GE_CLEAR_MAC_DB, 24, false,
		    { 0, 0, 0x03, 0x09, 0, 0, 0, 0, 0x5, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 } },
	};
	for (auto &c : cases) {
		if (c.which == STATS || c.which == DB || c.which == CLEAR_STATS_DEV)
			be32enc(c.want, dev);
		struct pfestat_req *req = new_req();
		KT_ASSERT_TRUE(req != nullptr);
		be16enc(c.want + 4, req->id);
		int from = f.ngot;
		mtx_lock(&Giant);
		int e = c.which == STATS ? if_msg_get_ifdmacstats(ifd, &rec, req)
		    : c.which == DB	 ? if_msg_get_ifdmacdb(ifd, &q, req)
		    : c.which == CLEAR_STATS_DEV ? if_msg_clear_ifdmacstats(ifd, &unit, 1, req)
		    : c.which == CLEAR_STATS_UNIT ? if_msg_clear_ifdmacstats(ifd, &unit, 0, req)
						  : if_msg_clear_ifdmacdb(ifd, &unit, 0x55667788, 0x11223344, 5, 0, req);
		mtx_unlock(&Giant);
		KT_EXPECT_EQ(e, 0);
		uint32_t key = c.which == CLEAR_STATS_UNIT || c.which == CLEAR_DB ? 777u : dev;
		int k = ifm_wait(f, c.subtype, key, from);
		KT_ASSERT_TRUE(k >= 0);
		KT_EXPECT_EQ(f.got[k].length, c.len);
		KT_EXPECT_EQ(memcmp(f.got[k].body, c.want, sizeof(c.want)), 0);
		// Everything else of a request is zero, as far as it is seen.
		for (uint32_t i = sizeof(c.want); i < sizeof(f.got[k].body) && i < c.len; i++)
			KT_EXPECT_EQ(f.got[k].body[i], 0);
		KT_EXPECT_EQ(pfestat_req_owes(req, IPC_MSG_TYPE_IFM, c.subtype, 0, (uint32_t)slot), c.waits);
		pfestat_req_destroy(req);
	}

	// An absent port: nothing sent, nothing owed.
	struct pfestat_req *req = new_req();
	int from = f.ngot;
	mtx_lock(&Giant);
	int assume = if_pfe_assume_present;
	uint16_t devflags = ifd->ifd_devflags;
	if_pfe_assume_present = 0;
	ifd->ifd_devflags &= (uint16_t)~0x1;
	KT_EXPECT_EQ(if_msg_get_ifdmacstats(ifd, &rec, req), 0);
	KT_EXPECT_EQ(if_msg_get_ifdmacstats(nullptr, &rec, req), EINVAL);
	ifd->ifd_devflags = devflags;
	if_pfe_assume_present = assume;
	mtx_unlock(&Giant);
	KT_EXPECT_FALSE(pfestat_req_owes(req, IPC_MSG_TYPE_IFM, IF_MSG_GE_MAC_STATS, 0, (uint32_t)slot));
	KT_EXPECT_EQ(ifm_wait(f, IF_MSG_GE_MAC_STATS, dev, from), -1);
	pfestat_req_destroy(req);
	ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, "ge-0/0/2"));
}
