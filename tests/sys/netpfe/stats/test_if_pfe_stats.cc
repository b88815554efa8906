// Interface statistics a daemon reads on the routing socket while four
// forwarding engines (a thread of their own) answer the kernel's IFD and
// IFL stats requests: the totals are the engines' sum, device totals are
// cached for the ageing time, a silent engine times a device read out,
// what a departed engine counted stays in the totals, and bad replies are
// dropped without touching a sum; a port record's STP counters are the
// sum of one read, published at its end.
#include <initializer_list>
#include <new>

#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/if/if_family.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/proc.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/netpfe/ifm_wait.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

using namespace pfet;

namespace {

constexpr int N = 4;

// How engine 0 spoils its answer before it sends the good one.
enum bad { NONE, SHORT, TLV_PAST_END, TLV_TOO_SHORT, STALE_ID, OTHER_DEVICE, TWICE };

struct engines {
	fe f[N];
	uint64_t cnt[N] = {};          // what engine i counted
	uint64_t stp[N][4] = {};       // its four STP traffic counters
	bool silent[N] = {};
	bool leave[N] = {};
	int asked[N] = {};             // stats requests each engine got
	uint8_t held[N][16] = {};      // a silent engine's last request
	bool answer_held = false;
	bad spoil = NONE;
	bool mcast_tlv = false;        // answers carry multicast counters (TLV 296)
	uint64_t mcast_add = 0;        // added to each of them
	// Device answers carry pre-classifier and MACsec counters (TLVs 334
	// and 347) made from this base; short_precl cuts 334 to 100 bytes.
	uint64_t precl_macsec = 0;
	bool short_precl = false;
	uint16_t other_dev = 0;
	// Deletes the object of the next request of this subtype (its daemon's
	// request on a socket of its own) instead of answering it.
	uint16_t delete_on = 0;
	struct socket *del_so = nullptr;
	bool stop = false, stopped = false;
};
engines *E;

void send_reply(fe &f, uint16_t subtype, const void *body, uint32_t len)
{
	static uint8_t out[1536];
	f.send_raw(out, frame(out, subtype, static_cast<const uint8_t *>(body), len, 1, IPC_MSG_TYPE_IFM));
}

// Engine i's answer to one request (its body's head in req).
void answer(int i, uint16_t subtype, const uint8_t *req)
{
	fe &f = E->f[i];
	uint64_t c = E->cnt[i];
	uint8_t body[1200] = {};
	uint32_t len;
	if (subtype == IF_MSG_IFD_STATS) {
		auto *m = reinterpret_cast<struct if_msg_ifd_stats_reply *>(body);
		memcpy(&m->ifd_index, req, 4);
		memcpy(&m->req_id, req + 4, 2);
		be64enc(&m->r[0], c);
		be64enc(&m->ipackets, c);
		be64enc(&m->opackets, 2 * c);
		be64enc(&m->ibytes, 100 * c);
		be64enc(&m->obytes, 200 * c);
		be64enc(&m->imcast, 3 * c);
		for (int k = 0; k < 4; k++)
			be64enc(&m->stp[k], E->stp[i][k]);
		len = sizeof(*m);
	} else {
		auto *m = reinterpret_cast<struct if_msg_ifl_stats_reply *>(body);
		memcpy(&m->ifl_index, req, 4);
		memcpy(&m->req_id, req + 6, 2);
		be64enc(&m->ipackets, c);
		be64enc(&m->opackets, 2 * c);
		be64enc(&m->ibytes, 100 * c);
		be64enc(&m->obytes, 200 * c);
		len = sizeof(*m);
	}
	if (E->mcast_tlv) {
		// Counter k of engine i is 1000 (i + 1) + k + mcast_add.
		uint8_t *t = body + len;
		be16enc(t, 296);
		be16enc(t + 2, 4 + IFS_MCAST_COUNTERS_LEN);
		for (uint32_t k = 0; k < IFS_MCAST_COUNTERS_LEN / 8; k++)
			be64enc(t + 4 + 8 * k, 1000 * (i + 1) + k + E->mcast_add);
		uint16_t tl = 4 + IFS_MCAST_COUNTERS_LEN;
		if (subtype == IF_MSG_IFD_STATS)
			be16enc(&reinterpret_cast<struct if_msg_ifd_stats_reply *>(body)->tlv_len, tl);
		else
			be16enc(&reinterpret_cast<struct if_msg_ifl_stats_reply *>(body)->tlv_len, tl);
		len += tl;
	}
	if (E->precl_macsec != 0 && subtype == IF_MSG_IFD_STATS) {
		// Slot s of array a counts base + 100a + s, class 10 + s; slot 7
		// is not in use (class 255) and its counters are noise.
		uint8_t *t = body + len;
		uint16_t pl = E->short_precl ? 100 : PRECL_TLV_VALUE_LEN;
		be16enc(t, IFTLV_TYPE_PRECL_STATS_T);
		be16enc(t + 2, 4 + pl);
		for (uint32_t a = 0; a < 3; a++)
			for (uint32_t sl = 0; sl < PRECL_SLOTS && 8 * (a * 8 + sl) < pl; sl++)
				be64enc(t + 4 + 8 * (a * 8 + sl), sl == 7 ? 0xdeadu : E->precl_macsec + 100 * a + sl);
		for (uint32_t sl = 0; sl < PRECL_SLOTS && 192 + sl < pl; sl++)
			t[4 + 192 + sl] = sl == 7 ? 255 : (uint8_t)(10 + sl);
		uint32_t n = (4 + pl + 3u) & ~3u;
		// Counter k of the MACsec TLV is base + k.
		uint8_t *m = t + n;
		be16enc(m, IFTLV_TYPE_MACSEC_STATS_T);
		be16enc(m + 2, 4 + 328);
		for (uint32_t k = 0; k < MACSEC_COUNTERS; k++)
			be64enc(m + 4 + 8 * k, E->precl_macsec + k);
		be16enc(m + 4 + 320, 0x1234);
		be16enc(m + 4 + 322, 0x5678);
		be32enc(m + 4 + 324, 0x9abcdef0);
		n += 4 + 328;
		auto *h = reinterpret_cast<struct if_msg_ifd_stats_reply *>(body);
		be16enc(&h->tlv_len, (uint16_t)(be16dec(&h->tlv_len) + n));
		len += n;
	}
	if (i == 0 && E->spoil != NONE && subtype == IF_MSG_IFD_STATS) {
		uint8_t bad[1200];
		memcpy(bad, body, sizeof(bad));
		auto *m = reinterpret_cast<struct if_msg_ifd_stats_reply *>(bad);
		uint32_t blen = len;
		switch (E->spoil) {
		case SHORT: blen = len - 4; break;
		case TLV_PAST_END: be16enc(&m->tlv_len, 8); break;
		case TLV_TOO_SHORT:
			be16enc(&m->tlv_len, 4);
			be16enc(bad + len, 296);
			be16enc(bad + len + 2, 2);
			blen = len + 4;
			break;
		case STALE_ID: be16enc(&m->req_id, (uint16_t)(be16dec(&m->req_id) + 1000)); break;
		case OTHER_DEVICE: be32enc(&m->ifd_index, E->other_dev); break;
		default: break;
		}
		if (E->spoil != TWICE)
			send_reply(f, subtype, bad, blen);
	}
	send_reply(f, subtype, body, len);
	if (i == 0 && E->spoil == TWICE && subtype == IF_MSG_IFD_STATS)
		send_reply(f, subtype, body, len);
}

void engines_run(void *)
{
	while (!E->stop) {
		for (int i = 0; i < N; i++) {
			fe &f = E->f[i];
			if (E->leave[i] && f.so != nullptr)
				f.disconnect();
			if (f.so == nullptr)
				continue;
			if (E->answer_held && E->held[i][0] != 0) {
				answer(i, E->held[i][0], E->held[i] + 1);
				E->held[i][0] = 0;
			}
			f.poll();
			for (int k = 0; k < f.ngot; k++) {
				const msg &g = f.got[k];
				if (g.type != IPC_MSG_TYPE_IFM || (g.subtype != IF_MSG_IFD_STATS && g.subtype != IF_MSG_IFL_STATS))
					continue;
				E->asked[i]++;
				if (E->delete_on == g.subtype) {
					E->delete_on = 0;
					mtx_lock(&Giant);
					if (g.subtype == IF_MSG_IFD_STATS)
						ifmsgtest::send(E->del_so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, "ge-0/0/2"));
					else
						ifmsgtest::send(E->del_so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "ge-0/0/2", 0));
					mtx_unlock(&Giant);
					continue;
				}
				if (!E->silent[i])
					answer(i, g.subtype, g.body);
				else {
					E->held[i][0] = (uint8_t)g.subtype;
					memcpy(E->held[i] + 1, g.body, 8);
				}
			}
			f.ngot = 0;
		}
		pause("engines", 1);
	}
	E->stopped = true;
	kthread_exit(0);
}

int total_asked()
{
	int n = 0;
	for (int i = 0; i < N; i++)
		n += E->asked[i];
	return n;
}

// Four engines online, a daemon's socket, a port and its unit; the engines
// answer from their thread until the rig goes.
struct rig {
	struct socket *so = nullptr;
	struct ifd_t *ifd = nullptr;
	uint16_t dev = 0;
	uint32_t unit = 0;
	bool ok = false;

	rig()
	{
		E = new (malloc(sizeof(engines), M_TEMP, M_WAITOK | M_ZERO)) engines();
		if (!listen())
			return;
		ifmsgtest::setup();
		so = kt_rts_socket();
		for (int i = 0; i < N; i++)
			if (!bring_up(E->f[i], (uint32_t)i))
				return;
		ifd = ifm_port(so, E->f[0], "ge-0/0/2");
		struct ifd_t *other = ifm_port(so, E->f[0], "ge-0/0/3");
		if (ifd == nullptr || other == nullptr)
			return;
		dev = ifd->ifd_index;
		E->other_dev = other->ifd_index;
		// The port's media hands its statistics to the engines.
		ifd->ifd_statsop = if_pfe_ifd_statsop;
		if (ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_ADDGET, "ge-0/0/2", 0)) != 0)
			return;
		ifmsgtest::msg r;
		if (!ifmsgtest::recv(so, &r) || r.type != RTS_TYPE_IFL)
			return;
		unit = ((ifl_msg_rec *)r.member)->ifl_index.index;
		// Every engine holds both ports and the unit before it is asked.
		for (int i = 0; i < N; i++) {
			if (ifm_wait(E->f[i], IF_MSG_IFD_MUP, dev) < 0 || ifm_wait(E->f[i], IF_MSG_IFD_MUP, E->other_dev) < 0 ||
			    E->f[i].wait_for(IPC_MSG_TYPE_IFM, IF_MSG_IFL_ADD) < 0)
				return;
			E->f[i].ngot = 0;
		}
		E->del_so = kt_rts_socket();
		kt_spawn(engines_run, nullptr, curthread->td_priority, "engines");
		ok = true;
	}
	~rig()
	{
		E->stop = true;
		for (int i = 0; i < 100 && !E->stopped && ok; i++)
			run(1);
		if (so != nullptr)
			soclose(so);
		if (E->del_so != nullptr)
			soclose(E->del_so);
		E->~engines();
		free(E, M_TEMP);
		E = nullptr;
	}
	void count(uint64_t a, uint64_t b, uint64_t c, uint64_t d)
	{
		uint64_t v[N] = { a, b, c, d };
		for (int i = 0; i < N; i++)
			E->cnt[i] = v[i];
	}
};

uint8_t reply[2048];
int reply_got;   // bytes of the last device read's reply
uint32_t seqno = 100;

// A daemon's device statistics request of this operation.
struct mbuf *dev_msg(uint8_t op, const char *name)
{
	uint8_t b[RTS_IFDSM_HDRLEN + 64] = {};
	uint32_t n = (uint32_t)strlen(name);
	uint32_t len = RTS_IFDSM_HDRLEN + ((n + 4) & ~3u);
	kt_rts_plain_hdr(b, RTS_TYPE_IFDS, RTS_IFDSM_VERSION, op, len, RTS_IFDSM_HDRLEN, ++seqno);
	b[RTS_IFDSM_NAMELEN] = (uint8_t)(n + 1);
	memcpy(b + RTS_IFDSM_HDRLEN, name, n);
	return kt_rts_mbuf(b, len);
}

// A daemon's device read: the result, and the counters it carried.
int read_dev(struct socket *so, const char *name, struct if_traffic_rec *out, struct if_error_rec *err = nullptr)
{
	int error = kt_rts_send(so, dev_msg(RTM_GET, name));
	if (error != 0)
		return error;
	int got = kt_rts_recv(so, reply, sizeof(reply));
	reply_got = got;
	uint32_t n = (uint32_t)strlen(name);
	uint32_t at = RTS_IFDSM_HDRLEN + ((n + 4) & ~3u);
	if (got < (int)(at + sizeof(*out)) || reply[RTS_IFDSM_FIXLEN] != sizeof(*out) || reply[RTS_IFDSM_SBYTE0] != 0)
		return -1;
	memcpy(out, reply + at, sizeof(*out));
	if (err != nullptr && reply[RTS_IFDSM_FIXLEN + 2] == sizeof(*err))
		memcpy(err, reply + at + sizeof(*out) + (reply[RTS_IFDSM_FIXLEN + 1] != 0 ? 124 : 0), sizeof(*err));
	return 0;
}

// A daemon's clear of a device's statistics: the result.
int clear_dev(struct socket *so, const char *name) { return kt_rts_send(so, dev_msg(RTM_CLEAR, name)); }

struct mbuf *unit_msg(const char *dev, uint32_t unit, uint16_t cflags, uint32_t seq, uint32_t w0)
{
	uint8_t b[RTS_IFLSM_HDRLEN + 64] = {};
	uint32_t n = (uint32_t)strlen(dev);
	uint32_t len = RTS_IFLSM_HDRLEN + ((n + 4) & ~3u);
	kt_rts_plain_hdr(b, RTS_TYPE_IFLS, RTS_IFLSM_VERSION, RTM_GET, len, RTS_IFLSM_HDRLEN, seq);
	le32enc(b + RTS_IFLSM_UNIT, unit);
	b[RTS_IFLSM_KIND] = IFSTAT_PFE;
	b[RTS_IFLSM_NAMELEN] = (uint8_t)(n + 1);
	le16enc(b + RTS_IFLSM_RELAY_FLAGS, cflags);
	le32enc(b + RTS_IFLSM_WORDS, w0);
	memcpy(b + RTS_IFLSM_HDRLEN, dev, n);
	return kt_rts_mbuf(b, len);
}

// The counters of a unit reply in `reply` (n bytes).
bool unit_counters(int n, struct if_traffic_rec *out)
{
	uint32_t at = RTS_IFLSM_HDRLEN + 12;   // "ge-0/0/2" and its zero, padded
	if (n < (int)(at + sizeof(*out)) || reply[RTS_IFLSM_CNTLEN] != sizeof(*out))
		return false;
	memcpy(out, reply + at, sizeof(*out));
	return true;
}

// A device read and a unit read while the engines count 1, 2, 3 and 4:
// whether both came back with their sum.
bool first_reads(rig &r)
{
	r.count(1, 2, 3, 4);
	struct if_traffic_rec d, u;
	return read_dev(r.so, "ge-0/0/2", &d) == 0 && d.ipackets == 10 &&
	    kt_rts_send(r.so, unit_msg("ge-0/0/2", 0, 0, 1, 0)) == 0 &&
	    unit_counters(kt_rts_recv(r.so, reply, sizeof(reply)), &u) && u.ipackets == 10;
}

void past_ageing() { run(hz * (stats_agging_delta_time + 2) / 10); }

} // namespace

KTEST(IfPfeStats, DeviceAndUnitReadsSumTheFourEngines)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	r.count(1, 2, 3, 4);
	struct if_traffic_rec t;
	struct if_error_rec e;
	KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &t, &e), 0);
	KT_EXPECT_EQ(t.ipackets, 10u);
	KT_EXPECT_EQ(t.opackets, 20u);
	KT_EXPECT_EQ(t.ibytes, 1000u);
	KT_EXPECT_EQ(t.obytes, 2000u);
	KT_EXPECT_EQ(t.imcast, 30u);
	KT_EXPECT_EQ(t.flags & 0x83u, 0x83u);
	KT_EXPECT_EQ(e.e[0], 10u);   // error counter 1 takes R1
	for (int i = 0; i < N; i++)
		KT_EXPECT_EQ(E->asked[i], 1);

	// A unit read asks every engine again; its totals are theirs.
	r.count(5, 6, 7, 8);
	KT_ASSERT_EQ(kt_rts_send(r.so, unit_msg("ge-0/0/2", 0, 0, 7, 0)), 0);
	int n = kt_rts_recv(r.so, reply, sizeof(reply));
	KT_ASSERT_TRUE(unit_counters(n, &t));
	KT_EXPECT_EQ(t.ipackets, 26u);
	KT_EXPECT_EQ(t.obytes, 5200u);
	KT_EXPECT_EQ(total_asked(), 2 * N);

	// Asked for later, a unit read comes back on its socket once the
	// engines answered, with the daemon's sequence and words.
	r.count(1, 1, 1, 1);
	KT_ASSERT_EQ(kt_rts_send(r.so, unit_msg("ge-0/0/2", 0, PFESTAT_CF_ASYNC, 0x55, 0xabc)), 0);
	for (int i = 0; i < 200 && kt_rts_records(r.so) == 0; i++)
		run(1);
	n = kt_rts_recv(r.so, reply, sizeof(reply));
	KT_ASSERT_TRUE(unit_counters(n, &t));
	KT_EXPECT_EQ(le32dec(reply + RTS_HDR_SEQ), 0x55u);
	KT_EXPECT_EQ(le32dec(reply + RTS_IFLSM_WORDS), 0xabcu);
	KT_EXPECT_EQ(t.ipackets, 4u);
}

KTEST(IfPfeStats, DeviceTotalsAreCachedForTheAgeingTime)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	struct {
		int tenths;       // wait after a fresh read
		bool fresh;
	} cases[] = { { 0, false }, { 9, false }, { 11, true }, { 30, true } };
	for (const auto &c : cases) {
		past_ageing();
		r.count(1, 1, 1, 1);
		struct if_traffic_rec t;
		KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &t), 0);
		KT_EXPECT_EQ(t.ipackets, 4u);
		int asked = total_asked();
		r.count(2, 2, 2, 2);
		run(hz * c.tenths / 10);
		KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &t), 0);
		KT_EXPECT_EQ(t.ipackets, c.fresh ? 8u : 4u);
		KT_EXPECT_EQ(total_asked(), asked + (c.fresh ? N : 0));
	}
}

KTEST(IfPfeStats, SilentEngineTimesTheDeviceReadOut)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	struct if_traffic_rec t;
	KT_ASSERT_TRUE(first_reads(r));

	past_ageing();
	E->silent[3] = true;
	r.count(5, 5, 5, 5);
	uint32_t timeouts = pfestat_num_blocking_timeo;
	// Nothing is published without every answer: the device read fails...
	KT_EXPECT_EQ(read_dev(r.so, "ge-0/0/2", &t), ETIMEDOUT);
	KT_EXPECT_EQ(pfestat_num_blocking_timeo, timeouts + 1);
	// ... and a unit read goes on with what was published before.
	KT_ASSERT_EQ(kt_rts_send(r.so, unit_msg("ge-0/0/2", 0, 0, 2, 0)), 0);
	KT_ASSERT_TRUE(unit_counters(kt_rts_recv(r.so, reply, sizeof(reply)), &t));
	KT_EXPECT_EQ(t.ipackets, 10u);

	// Asked for later, the read is answered when its time is up, with the
	// same counters.
	KT_ASSERT_EQ(kt_rts_send(r.so, unit_msg("ge-0/0/2", 0, PFESTAT_CF_ASYNC, 0x66, 0)), 0);
	KT_EXPECT_EQ(kt_rts_records(r.so), 0);
	uint32_t async_timeouts = pfestat_num_nonblocking_timeo;
	for (int i = 0; i < 15 * hz && kt_rts_records(r.so) == 0; i += hz / 10)
		run(hz / 10);
	KT_ASSERT_TRUE(unit_counters(kt_rts_recv(r.so, reply, sizeof(reply)), &t));
	KT_EXPECT_EQ(le32dec(reply + RTS_HDR_SEQ), 0x66u);
	KT_EXPECT_EQ(t.ipackets, 10u);
	KT_EXPECT_EQ(pfestat_num_nonblocking_timeo, async_timeouts + 1);

	// The silent engine's late answers find no read and are dropped.
	uint32_t dropped = if_pfe_stats_dropped;
	E->silent[3] = false;
	E->answer_held = true;
	for (int i = 0; i < 50 && if_pfe_stats_dropped == dropped; i++)
		run(1);
	KT_EXPECT_EQ(if_pfe_stats_dropped, dropped + 1);   // it holds the last request only
	past_ageing();
	KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &t), 0);
	KT_EXPECT_EQ(t.ipackets, 20u);
}

KTEST(IfPfeStats, DepartedEngineStaysInTheTotals)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	struct if_traffic_rec t;
	KT_ASSERT_TRUE(first_reads(r));

	// Gone for good once its reconnect time has passed.
	E->leave[3] = true;
	KT_ASSERT_TRUE(wait_state(FPC, 3, PFE_MGMT_CLOSED, 30 * hz));
	past_ageing();
	r.count(10, 20, 30, 0);
	KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &t), 0);
	KT_EXPECT_EQ(t.ipackets, 64u);      // 60 now, and the 4 engine 3 had counted
	KT_EXPECT_EQ(t.obytes, 12800u);
	KT_ASSERT_EQ(kt_rts_send(r.so, unit_msg("ge-0/0/2", 0, 0, 2, 0)), 0);
	KT_ASSERT_TRUE(unit_counters(kt_rts_recv(r.so, reply, sizeof(reply)), &t));
	KT_EXPECT_EQ(t.ipackets, 64u);
	KT_EXPECT_EQ(E->asked[3], 2);
}

namespace {

// The port record's two counter items as a reader gets them: the
// cleared snapshot, then the published counters.
bool stp_items(struct ifd_t *ifd, uint64_t cleared[4], uint64_t published[4])
{
	uint8_t buf[2 * STP_STATS_TLV_LEN + 8];
	uint8_t *at = buf;
	uint32_t len = 0;
	if (get_stp_traffic_stats(ifd, &at, &len) != 2 * STP_STATS_TLV_LEN || len != 2 * STP_STATS_TLV_LEN ||
	    at != buf + len)
		return false;
	uint16_t h[4];
	memcpy(h, buf, 4);
	memcpy(h + 2, buf + STP_STATS_TLV_LEN, 4);
	if (h[0] != STP_TLV_STATS_CLEARED || h[1] != STP_STATS_TLV_LEN || h[2] != STP_TLV_STATS ||
	    h[3] != STP_STATS_TLV_LEN)
		return false;
	memcpy(cleared, buf + 4, STP_STATS_BYTES);
	memcpy(published, buf + STP_STATS_TLV_LEN + 4, STP_STATS_BYTES);
	return true;
}

void stp_count(uint64_t m)
{
	for (int i = 0; i < N; i++)
		for (int k = 0; k < 4; k++)
			E->stp[i][k] = m * (uint64_t)(i + 1);
	for (int i = 0; i < N; i++)
		E->stp[i][1] *= 10, E->stp[i][2] *= 100, E->stp[i][3] *= 1000;
}

// Whether four counters are the sum of a round of stp_count(m), in the
// record's order: the engines' first, third, second and fourth counter.
bool is_round(const uint64_t v[4], uint64_t m)
{
	return v[0] == 10 * m && v[1] == 1000 * m && v[2] == 100 * m && v[3] == 10000 * m;
}

} // namespace

// Every engine's STP traffic counters of a port are summed over one read
// and published when the read completes, in the record's order (the
// engine's second and third counters swap places); the next read
// publishes its own sum, and a clear keeps what was published.
KTEST(IfPfeStats, StpCountersArePublishedPerReadAndKeptByAClear)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	KT_ASSERT_EQ(if_pfe_ifd_stp_alloc(r.ifd, "ge-0/0/2", 8, false), 0);
	KT_ASSERT_NE(r.ifd->ifd_stp_index, 0);
	uint64_t cleared[4], pub[4];
	KT_ASSERT_TRUE(stp_items(r.ifd, cleared, pub));
	for (int k = 0; k < 4; k++)
		KT_EXPECT_EQ(cleared[k] | pub[k], 0u);

	stp_count(1);   // engines 1..4: {i, 10i, 100i, 1000i}, summed x10
	struct if_traffic_rec t;
	KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &t), 0);
	KT_ASSERT_TRUE(stp_items(r.ifd, cleared, pub));
	KT_EXPECT_TRUE(is_round(pub, 1));
	KT_EXPECT_EQ(cleared[0], 0u);

	// A later read publishes its own round, not the two added up.
	past_ageing();
	stp_count(2);
	KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &t), 0);
	KT_ASSERT_TRUE(stp_items(r.ifd, cleared, pub));
	KT_EXPECT_TRUE(is_round(pub, 2));

	// Clearing the port's statistics keeps the published counters as the
	// cleared snapshot; the published ones stay.
	KT_ASSERT_EQ(clear_dev(r.so, "ge-0/0/2"), 0);
	KT_ASSERT_TRUE(stp_items(r.ifd, cleared, pub));
	KT_EXPECT_TRUE(is_round(cleared, 2));
	KT_EXPECT_TRUE(is_round(pub, 2));
	if_pfe_ifd_stp_release(r.ifd);
	KT_EXPECT_EQ(r.ifd->ifd_stp_index, 0);
}

KTEST(IfPfeStats, BadRepliesAreDroppedAndNeverCounted)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	const bad cases[] = { SHORT, TLV_PAST_END, TLV_TOO_SHORT, STALE_ID, OTHER_DEVICE, TWICE };
	for (bad c : cases) {
		past_ageing();
		E->spoil = c;
		r.count(1, 2, 3, 4);
		uint32_t dropped = if_pfe_stats_dropped;
		struct if_traffic_rec t;
		KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &t), 0);
		// The bad one came before engine 0's good answer, but TWICE's
		// second copy after it: wait for it to be seen.
		for (int i = 0; i < 20 && if_pfe_stats_dropped == dropped; i++)
			run(1);
		KT_EXPECT_EQ(t.ipackets, 10u);
		KT_EXPECT_EQ(t.obytes, 2000u);
		KT_EXPECT_EQ(if_pfe_stats_dropped, dropped + 1);
	}
}

// Replies that carry multicast counters (TLV 296) leave the four
// engines' sums, in host order, in the multicast blocks of the device and
// of the unit that keep one, read after read; the traffic sums are as
// without them.
KTEST(IfPfeStats, MulticastCountersOfTheRepliesAreKept)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	struct ifl_t *ifl = ifl_get_by_index(r.unit);
	KT_ASSERT_TRUE(ifl != nullptr);
	// The rig's port and unit have no forwarding-engine records of their
	// own: a port record with no hooks, and a unit record.
	static const struct if_pfe_driver no_hooks = {};
	mtx_lock(&Giant);
	int e1 = if_pfe_ifd_attach(r.ifd, &no_hooks);
	int e2 = ifl->ifl_pfe == nullptr ? if_pfe_ifl_add(ifl) : 0;
	int e3 = e1 == 0 ? if_pfe_ifs_mcast_stats_alloc_dealloc(r.ifd->ifd_pfe, true) : e1;
	if (e2 == 0)
		ifl->ifl_pfe->mcast_stats = malloc(132, M_IFSTAT, M_WAITOK | M_ZERO);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(e1, 0);
	KT_ASSERT_EQ(e2, 0);
	KT_ASSERT_EQ(e3, 0);
	E->mcast_tlv = true;
	r.count(1, 2, 3, 4);
	struct if_traffic_rec d, u;
	KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &d), 0);
	KT_EXPECT_EQ(d.ipackets, 10u);
	KT_ASSERT_EQ(kt_rts_send(r.so, unit_msg("ge-0/0/2", 0, 0, 1, 0)), 0);
	KT_ASSERT_TRUE(unit_counters(kt_rts_recv(r.so, reply, sizeof(reply)), &u));
	KT_EXPECT_EQ(u.ipackets, 10u);
	auto sums = [&] {
		for (void *block : { r.ifd->ifd_pfe->mcast_stats, ifl->ifl_pfe->mcast_stats }) {
			uint64_t c[IFS_MCAST_COUNTERS_LEN / 8];
			memcpy(c, block, sizeof(c));
			for (uint32_t k = 0; k < IFS_MCAST_COUNTERS_LEN / 8; k++)
				KT_EXPECT_EQ(c[k], 10000u + 4 * k);
		}
	};
	sums();
	// The next read's sums replace the last ones.
	KT_ASSERT_EQ(kt_rts_send(r.so, unit_msg("ge-0/0/2", 0, 0, 1, 0)), 0);
	KT_ASSERT_TRUE(unit_counters(kt_rts_recv(r.so, reply, sizeof(reply)), &u));
	sums();
	E->mcast_tlv = false;
}

namespace {

// The statistics TLV of this type in the device reply of n bytes in
// `reply` (its value and value length), or null.
const uint8_t *reply_tlv(int n, const char *name, uint16_t type, uint32_t *vlen)
{
	uint32_t at = RTS_IFDSM_HDRLEN + (((uint32_t)strlen(name) + 4) & ~3u);
	for (int i = 0; i < RTS_IFDSM_NFIX; i++)
		at += (reply[RTS_IFDSM_FIXLEN + i] + 3u) & ~3u;
	uint32_t end = at + le16dec(reply + RTS_IFDSM_VARLEN);
	if (n < 0 || end > (uint32_t)n)
		return nullptr;
	while (at + 4 <= end) {
		uint16_t t, l;
		memcpy(&t, reply + at, 2);
		memcpy(&l, reply + at + 2, 2);
		if (l < 4 || at + l > end)
			return nullptr;
		if (t == type) {
			*vlen = l - 4u;
			return reply + at + 4;
		}
		at += l;
	}
	return nullptr;
}

// Whether the current pre-classifier and MACsec TLVs of the reply hold
// the counters the engines sent from `base`, in the record's order.
bool precl_macsec_are(int n, uint64_t base)
{
	uint32_t pl = 0, ml = 0, cl = 0;
	const uint8_t *p = reply_tlv(n, "ge-0/0/2", IFTLV_TYPE_PRECL_STATS_T, &pl);
	const uint8_t *m = reply_tlv(n, "ge-0/0/2", IFTLV_TYPE_MACSEC_STATS_T, &ml);
	const uint8_t *c = reply_tlv(n, "ge-0/0/2", IFTLV_TYPE_PRECL_MAP_T, &cl);
	if (p == nullptr || m == nullptr || c == nullptr || pl != 192 || ml != 328 || cl != 8)
		return false;
	struct if_pfe_precl_counters pc;
	struct if_pfe_macsec_counters mc;
	memcpy(&pc, p, sizeof(pc));
	memcpy(&mc, m, sizeof(mc));
	bool ok = true;
	for (uint32_t a = 0; a < 3; a++)
		for (uint32_t sl = 0; sl < PRECL_SLOTS; sl++)
			ok = ok && pc.c[a][sl] == (sl == 7 ? 0 : base + 100 * a + sl);
	for (uint32_t sl = 0; sl < PRECL_SLOTS; sl++)
		ok = ok && c[sl] == (sl == 7 ? 255 : 10 + sl);
	// Record counters 25-36 are the engines' 28-39, and 37-39 their 25-27.
	for (uint32_t k = 0; k < MACSEC_COUNTERS; k++)
		ok = ok && mc.c[k] == base + (k <= 24 ? k : k <= 36 ? k + 3 : k - 12);
	return ok && mc.w16[0] == 0x1234 && mc.w16[1] == 0x5678 && mc.w32 == 0x9abcdef0u;
}

} // namespace

// A port whose card counts pre-classifier and MACsec traffic keeps what
// the engines' replies carry of them (TLVs 334 and 347, a pre-classifier
// slot not in use left alone), and a daemon's read reports them as the
// current blocks, with the blocks at the last clear and the class map; a
// TLV too short for its counters changes nothing.
KTEST(IfPfeStats, PreclassifierAndMacsecCountersReachTheDaemon)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	static const struct if_pfe_driver no_hooks = {};
	mtx_lock(&Giant);
	int e1 = if_pfe_ifd_attach(r.ifd, &no_hooks);
	int e2 = e1 == 0 ? if_pfe_ifd_precl_stats_alloc(r.ifd->ifd_pfe, true) : e1;
	int e3 = e1 == 0 ? if_pfe_ifd_macsec_stats_alloc(r.ifd->ifd_pfe, true) : e1;
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(e1, 0);
	KT_ASSERT_EQ(e2, 0);
	KT_ASSERT_EQ(e3, 0);
	E->precl_macsec = 1000;
	r.count(1, 2, 3, 4);
	struct if_traffic_rec d;
	KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &d), 0);
	KT_EXPECT_EQ(d.ipackets, 10u);
	int n = reply_got;
	KT_EXPECT_TRUE(precl_macsec_are(n, 1000));
	uint32_t l = 0;
	const uint8_t *b = reply_tlv(n, "ge-0/0/2", IFTLV_TYPE_PRECL_BASE_T, &l);
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_EQ(l, 192u);
	KT_EXPECT_EQ(b[0] | b[191], 0);

	// A clear makes them the blocks at the clear; the next read's current
	// blocks are the engines' new counters.
	KT_ASSERT_EQ(clear_dev(r.so, "ge-0/0/2"), 0);
	past_ageing();
	E->precl_macsec = 7000;
	KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &d), 0);
	n = reply_got;
	KT_EXPECT_TRUE(precl_macsec_are(n, 7000));
	const uint8_t *mb = reply_tlv(n, "ge-0/0/2", IFTLV_TYPE_MACSEC_BASE_T, &l);
	KT_ASSERT_TRUE(mb != nullptr);
	KT_EXPECT_EQ(l, 328u);
	uint64_t first;
	memcpy(&first, mb, 8);
	KT_EXPECT_EQ(first, 1000u);

	// A pre-classifier TLV cut short is passed over; the MACsec one after
	// it is still taken.
	past_ageing();
	E->short_precl = true;
	E->precl_macsec = 9000;
	KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &d), 0);
	n = reply_got;
	const uint8_t *p = reply_tlv(n, "ge-0/0/2", IFTLV_TYPE_PRECL_STATS_T, &l);
	KT_ASSERT_TRUE(p != nullptr);
	memcpy(&first, p, 8);
	KT_EXPECT_EQ(first, 7000u);
	mb = reply_tlv(n, "ge-0/0/2", IFTLV_TYPE_MACSEC_STATS_T, &l);
	KT_ASSERT_TRUE(mb != nullptr);
	memcpy(&first, mb, 8);
	KT_EXPECT_EQ(first, 9000u);
	E->precl_macsec = 0;
	E->short_precl = false;
}

// With its multicast statistics on, a device's read carries the engines'
// multicast sums as TLV 296; a clear keeps them, and later reads carry
// them as TLV 297 beside the new sums. Off (the flag clear), neither.
KTEST(IfPfeStats, DeviceMulticastCountersReachTheDaemon)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	static const struct if_pfe_driver no_hooks = {};
	mtx_lock(&Giant);
	int e1 = if_pfe_ifd_attach(r.ifd, &no_hooks);
	int e2 = e1 == 0 ? if_pfe_ifs_mcast_stats_alloc_dealloc(r.ifd->ifd_pfe, true) : e1;
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(e1, 0);
	KT_ASSERT_EQ(e2, 0);
	E->mcast_tlv = true;
	r.count(1, 2, 3, 4);
	auto sums_are = [&](int n, uint16_t type, uint64_t add) {
		uint32_t l = 0;
		const uint8_t *v = reply_tlv(n, "ge-0/0/2", type, &l);
		if (v == nullptr || l != IFS_MCAST_COUNTERS_LEN)
			return false;
		for (uint32_t k = 0; k < IFS_MCAST_COUNTERS_LEN / 8; k++) {
			uint64_t c;
			memcpy(&c, v + 8 * k, sizeof(c));
			if (c != 10000u + 4 * (k + add))
				return false;
		}
		return true;
	};
	struct if_traffic_rec d;
	uint32_t l = 0;
	// Off: the engines' counters are kept, not reported.
	KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &d), 0);
	KT_EXPECT_TRUE(reply_tlv(reply_got, "ge-0/0/2", IFTLV_TYPE_MCAST_STATS_T, &l) == nullptr);
	r.ifd->ifd_pfe->mcast_flags |= 0x1;
	past_ageing();
	KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &d), 0);
	KT_EXPECT_TRUE(sums_are(reply_got, IFTLV_TYPE_MCAST_STATS_T, 0));
	KT_EXPECT_TRUE(reply_tlv(reply_got, "ge-0/0/2", IFTLV_TYPE_MCAST_BASE_T, &l) == nullptr);
	KT_ASSERT_EQ(clear_dev(r.so, "ge-0/0/2"), 0);
	past_ageing();
	E->mcast_add = 5;
	KT_ASSERT_EQ(read_dev(r.so, "ge-0/0/2", &d), 0);
	KT_EXPECT_TRUE(sums_are(reply_got, IFTLV_TYPE_MCAST_STATS_T, 5));
	KT_EXPECT_TRUE(sums_are(reply_got, IFTLV_TYPE_MCAST_BASE_T, 0));
	r.ifd->ifd_pfe->mcast_flags &= ~0x1u;
	E->mcast_tlv = false;
	E->mcast_add = 0;
}

KTEST(IfPfeStats, ObjectDeletedWhileItsReadSleepsIsNotFound)
{
	// The unit first: the device goes with it.
	const uint16_t cases[] = { IF_MSG_IFL_STATS, IF_MSG_IFD_STATS };
	rig r;
	KT_ASSERT_TRUE(r.ok);
	for (uint16_t c : cases) {
		past_ageing();
		E->delete_on = c;
		struct if_traffic_rec t;
		if (c == IF_MSG_IFD_STATS)
			KT_EXPECT_EQ(read_dev(r.so, "ge-0/0/2", &t), ENOENT);
		else
			KT_EXPECT_EQ(kt_rts_send(r.so, unit_msg("ge-0/0/2", 0, 0, 3, 0)), ENOENT);
		KT_EXPECT_EQ(E->delete_on, 0);
		KT_EXPECT_EQ(kt_rts_records(r.so), 0);
	}
}

namespace {

// A daemon reading the unit on a socket of its own, from a thread of its own.
struct unit_reader {
	struct socket *so;
	uint32_t seq;
	int error = -1;
	struct if_traffic_rec t = {};
	bool got = false, done = false;
	uint8_t buf[2048];
};

void unit_reader_run(void *arg)
{
	auto *u = static_cast<unit_reader *>(arg);
	mtx_lock(&Giant);
	u->error = kt_rts_send(u->so, unit_msg("ge-0/0/2", 0, 0, u->seq, 0));
	int n = u->error == 0 ? kt_rts_recv(u->so, u->buf, sizeof(u->buf)) : 0;
	uint32_t at = RTS_IFLSM_HDRLEN + 12;
	if (n >= (int)(at + sizeof(u->t)) && u->buf[RTS_IFLSM_CNTLEN] == sizeof(u->t)) {
		memcpy(&u->t, u->buf + at, sizeof(u->t));
		u->got = true;
	}
	mtx_unlock(&Giant);
	u->done = true;
	kthread_exit(0);
}

} // namespace

// A second daemon reading a unit while the first one's read waits on the
// engines joins it: the engines are asked once, and both get its sums.
KTEST(IfPfeStats, SecondUnitReadJoinsTheOneInFlight)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	KT_ASSERT_TRUE(first_reads(r));
	r.count(5, 6, 7, 8);
	E->silent[3] = true;
	const int asked = total_asked();
	unit_reader a, b;
	a.so = kt_rts_socket();
	b.so = kt_rts_socket();
	a.seq = 11;
	b.seq = 12;
	kt_spawn(unit_reader_run, &a, curthread->td_priority, "reader a");
	for (int i = 0; i < 200 && total_asked() < asked + N; i++)
		run(1);
	KT_EXPECT_EQ(total_asked(), asked + N);
	kt_spawn(unit_reader_run, &b, curthread->td_priority, "reader b");
	run(hz / 10);
	KT_EXPECT_FALSE(a.done || b.done);
	E->answer_held = true;
	E->silent[3] = false;
	for (int i = 0; i < 30 * hz && !(a.done && b.done); i++)
		run(1);
	KT_ASSERT_TRUE(a.done && b.done);
	KT_EXPECT_EQ(total_asked(), asked + N);
	for (const unit_reader *u : { &a, &b }) {
		KT_EXPECT_EQ(u->error, 0);
		KT_EXPECT_TRUE(u->got);
		KT_EXPECT_EQ(u->t.ipackets, 26u);
	}
	E->answer_held = false;
	soclose(a.so);
	soclose(b.so);
	// The read over, the next one asks the engines again.
	struct if_traffic_rec t;
	r.count(1, 1, 1, 1);
	KT_ASSERT_EQ(kt_rts_send(r.so, unit_msg("ge-0/0/2", 0, 0, 13, 0)), 0);
	KT_ASSERT_TRUE(unit_counters(kt_rts_recv(r.so, reply, sizeof(reply)), &t));
	KT_EXPECT_EQ(t.ipackets, 4u);
	KT_EXPECT_EQ(total_asked(), asked + 2 * N);
}

namespace {

// A unit read's totals (the engines counting a, b, c and d).
bool read_unit(rig &r, uint64_t a, uint64_t b, uint64_t c, uint64_t d, struct if_traffic_rec *t)
{
	r.count(a, b, c, d);
	return kt_rts_send(r.so, unit_msg("ge-0/0/2", 0, 0, ++seqno, 0)) == 0 &&
	    unit_counters(kt_rts_recv(r.so, reply, sizeof(reply)), t);
}

} // namespace

// When an engine whose type says its unit counters may run backwards
// answers, a read whose totals fall below the last published ones keeps
// the last ones; on device types 77, 88 and 89 only a fall of at most
// 1,024 packets (65,536 bytes) is taken back. Engines of other types
// publish whatever they count.
KTEST(IfPfeStats, UnitTotalsThatFallAreHeldForEnginesThatRunBackwards)
{
	struct {
		bool backwards;            // engine 0's type has the flag
		uint16_t porttype;         // 0: the port's own
		uint64_t first[4], then[4];
		uint64_t want_in;          // input packets of the second read
	} cases[] = {
		{ true, 0, { 1, 2, 3, 4 }, { 1, 2, 3, 3 }, 10 },
		{ true, 0, { 1, 2, 3, 4 }, { 2, 2, 3, 4 }, 11 },            // a rise is published
		{ false, 0, { 1, 2, 3, 4 }, { 1, 2, 3, 3 }, 9 },
		{ true, 88, { 1000, 1000, 1000, 1000 }, { 1000, 1000, 1000, 0 }, 4000 },     // a fall of 1,000
		{ true, 88, { 1000, 1000, 1000, 1000 }, { 1000, 1000, 500, 0 }, 2500 },      // one of 1,500
		{ true, 77, { 1000, 1000, 1000, 1000 }, { 1000, 1000, 975, 0 }, 2975 },      // a fall of 1,025 stays
		{ true, 89, { 1000, 1000, 1000, 1000 }, { 1000, 1000, 976, 0 }, 4000 },      // 1,024 is taken back
	};
	rig r;
	KT_ASSERT_TRUE(r.ok);
	const uint16_t port = r.ifd->ifd_media.ifm_porttype;
	KT_ASSERT_TRUE(first_reads(r));
	for (const auto &c : cases) {
		static struct peertype_ops ops;
		struct pfe_peer_t *p = peer_of(FPC, 0);
		KT_ASSERT_TRUE(p != nullptr && p->pfe_ops != nullptr);
		const struct peertype_ops *was = p->pfe_ops;
		ops = *was;
		ops.stats_flags |= PEER_STATS_HISTORY;
		mtx_lock(&Giant);
		if (c.backwards)
			p->pfe_ops = &ops;
		r.ifd->ifd_media.ifm_porttype = c.porttype != 0 ? c.porttype : port;
		mtx_unlock(&Giant);
		struct if_traffic_rec t;
		KT_ASSERT_TRUE(read_unit(r, c.first[0], c.first[1], c.first[2], c.first[3], &t));
		uint64_t sum = c.first[0] + c.first[1] + c.first[2] + c.first[3];
		KT_EXPECT_EQ(t.ipackets, sum);
		KT_ASSERT_TRUE(read_unit(r, c.then[0], c.then[1], c.then[2], c.then[3], &t));
		KT_EXPECT_EQ(t.ipackets, c.want_in);
		KT_EXPECT_EQ(t.ibytes, 100 * c.want_in);     // both input counters go together
		mtx_lock(&Giant);
		if (p->pfe_ops == &ops)
			p->pfe_ops = was;
		mtx_unlock(&Giant);
	}
}

// The kernel asks no engine for a virtual path's counters: a path
// statistics reply naming no read in flight is dropped quietly and counts
// nowhere.
KTEST(IfPfeStats, PathRepliesAnswerNoReadAndAreDropped)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	struct if_msg_ifvp_stats_reply m = {};
	be32enc(&m.ifd_index, r.dev);
	m.vpi = 1;
	be64enc(&m.ipackets, 7);
	be16enc(&m.req_id, 0x7777);
	uint32_t dropped = if_pfe_stats_dropped;
	send_reply(E->f[0], IF_MSG_IFVP_STATS, &m, sizeof(m));
	for (int i = 0; i < 200 && if_pfe_stats_dropped == dropped; i++)
		run(1);
	// Quietly: the engine's link stays up and its next read is whole.
	struct if_traffic_rec t;
	KT_ASSERT_TRUE(read_unit(r, 1, 2, 3, 4, &t));
	KT_EXPECT_EQ(t.ipackets, 10u);
	KT_EXPECT_EQ(if_pfe_stats_dropped, dropped + 1);
}

// A request the master routing engine relayed never joins a local read in
// flight, nor is it one to join: it asks the engines itself, even while the
// device's totals are fresh, and the local read stays pending.
KTEST(IfPfeStats, ARelayedDeviceReadAsksForItsOwn)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	KT_ASSERT_TRUE(first_reads(r));
	struct pfestat_req *req = nullptr;
	KT_EXPECT_EQ(ifd_pfestat_req_alloc(&req, IFD_PFESTAT_REQ_MIN - 1, r.ifd), EINVAL);
	KT_EXPECT_TRUE(req == nullptr);

	// A local read nobody answers, pending on the device.
	struct pfestat_req *local = nullptr;
	KT_ASSERT_EQ(ifd_pfestat_req_alloc(&local, sizeof(struct ifd_stats_req), r.ifd), 0);
	r.ifd->ifd_pfe_stats->pending = local;
	KT_EXPECT_EQ(ifd_pfestat_req_pending(r.ifd, &req), 1);
	KT_EXPECT_TRUE(req == local);

	struct pfestat_info relay = { PFESTAT_CF_RELAY, 9, RTS_TYPE_IFDS, IFSTAT_TRAFFIC };
	routecb_t cb = {};
	cb.rtcb_pfestati = &relay;
	routecb_t *held = curthread->td_rtcb;
	curthread->td_rtcb = &cb;
	KT_EXPECT_EQ(ifd_pfestat_req_pending(r.ifd, &req), 0);
	KT_EXPECT_TRUE(req == nullptr);
	r.count(2, 2, 2, 2);
	int asked = total_asked();
	KT_EXPECT_EQ(ifd_get_traffic_stats(r.ifd), 0);
	KT_EXPECT_EQ(total_asked(), asked + N);
	curthread->td_rtcb = held;
	KT_EXPECT_TRUE(r.ifd->ifd_pfe_stats->pending == local);
	struct if_traffic_rec t;
	memcpy(&t, r.ifd->ifd_counters, sizeof(t));
	KT_EXPECT_EQ(t.ipackets, 8u);
	r.ifd->ifd_pfe_stats->pending = nullptr;
	ifd_pfestat_req_free(local);
}

// A unit's layer-2 policers are the first of its families' filter lists of
// 1 to 32 entries that names an input (3) or output (131) policer; a longer
// list is never searched.
KTEST(IfPfeStats, Layer2PolicersComeFromShortFilterLists)
{
	struct list {
		uint16_t n;
		uint16_t pad;
		struct iff_filter_entry e[40];
	};
	static struct list lists[2];
	static struct iff_t fams[2];
	static struct ifl_t ifl;
	struct {
		uint16_t n0, n1;                // entries of the two families' lists
		uint32_t in0, out1;             // the policers they name (0 none)
		bool present;
		uint32_t in, out;
	} cases[] = {
		{ 1, 1, 5, 0, true, 5, 0 },
		{ 1, 1, 0, 7, true, 0, 7 },
		{ 32, 1, 5, 7, true, 5, 0 },      // the first family that names one
		{ 33, 1, 5, 7, true, 0, 7 },      // too long: the next family's
		{ 33, 33, 5, 7, false, 0, 0 },
		{ 0, 0, 5, 7, false, 0, 0 },
		{ 2, 0, 0, 0, false, 0, 0 },
	};
	for (const auto &c : cases) {
		memset(lists, 0, sizeof(lists));
		lists[0].n = c.n0;
		lists[1].n = c.n1;
		// Each policer sits last in its list, behind entries of other kinds.
		for (uint16_t i = 0; i < 40; i++)
			lists[0].e[i].kind = lists[1].e[i].kind = 9;
		if (c.n0 > 0) {
			lists[0].e[c.n0 - 1].kind = IFF_FILTER_IN_POLICER;
			lists[0].e[c.n0 - 1].value = c.in0;
		}
		if (c.n1 > 0) {
			lists[1].e[c.n1 - 1].kind = IFF_FILTER_OUT_POLICER;
			lists[1].e[c.n1 - 1].value = c.out1;
		}
		fams[0].iff_filters = &lists[0];
		fams[0].iff_next = &fams[1];
		fams[1].iff_filters = &lists[1];
		ifl.ifl_family = &fams[0];
		uint32_t in = 99, out = 99;
		KT_EXPECT_EQ(ifl_l2_policers(&ifl, &in, &out), c.present);
		if (c.present) {
			KT_EXPECT_EQ(in, c.in);
			KT_EXPECT_EQ(out, c.out);
		}
	}
}
