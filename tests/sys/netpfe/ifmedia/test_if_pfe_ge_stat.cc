// An Ethernet port's statistics replies: each fills its part of the port's
// record only for a request its sender still owes, bodies shorter than
// their layout are refused before anything is read, and the optics
// decoders keep to their blocks.
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_stat.h"
#include "sys/netpfe/stats/if_pfe_macstats.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netrtsock/if/rtsock_ifsm.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ge_fixture.h"

using namespace getest;

namespace {

const struct pfestat_ops no_ops = {};

// A request engine slot 0 owes one reply of the subtype to.
struct pfestat_req *owed(uint16_t subtype)
{
	struct pfestat_info info = { 0, 0, 15, subtype };
	struct pfestat_req *r = pfestat_req_create(sizeof(struct pfestat_req), &info, &no_ops);
	if (r == nullptr)
		return nullptr;
	struct pfestat_mask m = pfestat_mask_for_peers();
	pfestat_mask_set(&m, 0);
	if (pfestat_req_expect(r, IPC_MSG_TYPE_IFM, subtype, 0, m) != 0) {
		pfestat_req_destroy(r);
		return nullptr;
	}
	return r;
}

// A message of the subtype: host-order header, the body as given.
struct message {
	uint8_t bytes[PFE_IPC_HDR_LEN + 2048] = {};
	uint8_t *body = bytes + PFE_IPC_HDR_LEN;
	message(uint16_t subtype, uint32_t len, uint32_t ifd_index)
	{
		struct pfe_ipc_hdr h = { IPC_MSG_TYPE_IFM, subtype, (uint16_t)len, 0, 0 };
		memcpy(bytes, &h, sizeof(h));
		be32enc(body, ifd_index);
	}
};

// A port and its record, read under Giant as the engines' replies are.
struct stat_port {
	port_fixture p;
	struct if_pfe_ge_stats *rec;
	explicit stat_port(const char *name) : p(name)
	{
		mtx_lock(&Giant);
		rec = p.error == 0 ? if_pfe_ge_stats_of(p.d) : nullptr;
	}
	~stat_port() { mtx_unlock(&Giant); }
};

bool zero(const void *p, uint32_t n)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	for (uint32_t i = 0; i < n; i++)
		if (b[i] != 0)
			return false;
	return true;
}

} // namespace

// MAC statistics, MAC database and optics PM replies, each for a request
// slot 0 owes: the record takes the reply's fields in host order; the same
// reply again (nothing owed any more) changes nothing. A database reply
// of 13 entries leaves the record as it was and the request unanswered; a
// PM reply counting no block stores both unconverted.
KTEST(EtherStats, RepliesFillTheRecordOnlyForARequestOwed)
{
	stat_port s("ge-0/0/7");
	KT_ASSERT_TRUE(s.rec != nullptr);
	struct port_fixture &p = s.p;
	struct if_pfe_ge_stats *rec = s.rec;
	const uint32_t ix = p.d->ifd_index;

	// MAC statistics: a u64, two bytes as they are, a u16.
	struct pfestat_req *r = owed(IF_MSG_GE_MAC_STATS);
	KT_ASSERT_TRUE(r != nullptr);
	message ms(IF_MSG_GE_MAC_STATS, sizeof(struct if_msg_ge_macstats_reply), ix);
	be16enc(ms.body + 4, r->id);
	be64enc(ms.body + 8, 0x0102030405060708ull);
	ms.body[16] = 0xaa;
	ms.body[17] = 0xbb;
	be16enc(ms.body + 18, 0x1234);
	KT_EXPECT_EQ(if_pfe_driver_ifdstat_ipc(p.d, ms.bytes, 0), 0);
	uint64_t v64;
	uint16_t v16;
	memcpy(&v64, rec->macstats, 8);
	memcpy(&v16, rec->macstats + 10, 2);
	KT_EXPECT_EQ(v64, 0x0102030405060708ull);
	KT_EXPECT_EQ(rec->macstats[8], 0xaa);
	KT_EXPECT_EQ(rec->macstats[9], 0xbb);
	KT_EXPECT_EQ(v16, 0x1234);
	be64enc(ms.body + 8, 0x99);
	KT_EXPECT_EQ(if_pfe_driver_ifdstat_ipc(p.d, ms.bytes, 0), 0);
	memcpy(&v64, rec->macstats, 8);
	KT_EXPECT_EQ(v64, 0x0102030405060708ull);
	pfestat_req_destroy(r);

	// MAC database: 13 entries are more than the record holds.
	r = owed(IF_MSG_GE_MAC_DB);
	KT_ASSERT_TRUE(r != nullptr);
	message db(IF_MSG_GE_MAC_DB, sizeof(struct if_msg_ge_macdb_reply), ix);
	be16enc(db.body + 4, r->id);
	be16enc(db.body + 10, 13);
	be16enc(db.body + 12, 0x4321);
	be16enc(db.body + 16 + 44, 0x0abc);
	KT_EXPECT_EQ(if_pfe_driver_ifdstat_ipc(p.d, db.bytes, 0), 0);
	KT_EXPECT_EQ(rec->macdb_count, 0);
	KT_EXPECT_EQ(rec->macdb_word, 0);
	KT_EXPECT_TRUE(pfestat_req_owes(r, IPC_MSG_TYPE_IFM, IF_MSG_GE_MAC_DB, 0, 0));
	// Two entries: both tables' first two, nothing after them.
	be16enc(db.body + 10, 2);
	be64enc(db.body + 592 + 48, 0x55);
	be64enc(db.body + 16 + 2 * 48, 0x66);
	KT_EXPECT_EQ(if_pfe_driver_ifdstat_ipc(p.d, db.bytes, 0), 0);
	KT_EXPECT_EQ(rec->macdb_count, 2);
	KT_EXPECT_EQ(rec->macdb_word, 0x4321);
	KT_EXPECT_EQ(rec->macdb_ifd, (uint16_t)ix);
	memcpy(&v16, rec->macdb[0] + 44, 2);
	KT_EXPECT_EQ(v16, 0x0abc);
	memcpy(&v64, rec->macdb[1] + 48, 8);
	KT_EXPECT_EQ(v64, 0x55u);
	KT_EXPECT_TRUE(zero(rec->macdb[0] + 2 * 48, 48));
	KT_EXPECT_FALSE(pfestat_req_owes(r, IPC_MSG_TYPE_IFM, IF_MSG_GE_MAC_DB, 0, 0));
	pfestat_req_destroy(r);

	// Optics PM: count 0 stores both blocks as they came; count 1 converts
	// the first.
	for (uint16_t count = 0; count < 2; count++) {
		r = owed(IF_MSG_GE_OPTICS_PM);
		KT_ASSERT_TRUE(r != nullptr);
		message pm(IF_MSG_GE_OPTICS_PM, sizeof(struct if_msg_ge_optics_pm_reply), ix);
		be16enc(pm.body + 4, r->id);
		be16enc(pm.body + 8, count);
		be32enc(pm.body + 16, 0x11223344);
		be32enc(pm.body + 152, 0x55667788);
		KT_EXPECT_EQ(if_pfe_driver_ifdstat_ipc(p.d, pm.bytes, 0), 0);
		uint32_t first, second, raw1, raw2;
		memcpy(&first, &rec->optics_pm[0][0], 4);
		memcpy(&second, &rec->optics_pm[1][0], 4);
		memcpy(&raw1, pm.body + 16, 4);
		memcpy(&raw2, pm.body + 152, 4);
		KT_EXPECT_EQ(first, count ? 0x11223344u : raw1);
		KT_EXPECT_EQ(second, raw2);
		pfestat_req_destroy(r);
	}
}

// Every reply's body is checked against its layout before it is read: one
// byte short is refused and the record stays as it was; the extension
// information is taken only with lengths of 1 to 20.
KTEST(EtherStats, ShortRepliesAreRefusedBeforeTheyAreRead)
{
	stat_port s("ge-0/0/6");
	KT_ASSERT_TRUE(s.rec != nullptr);
	struct port_fixture &p = s.p;
	struct if_pfe_ge_stats *rec = s.rec;
	const struct {
		uint16_t subtype;
		uint32_t len;
	} cases[] = {
		{ IF_MSG_GE_GET_INFO, sizeof(struct if_msg_ge_info_reply) },
		{ IF_MSG_GE_MAC_STATS, sizeof(struct if_msg_ge_macstats_reply) },
		{ IF_MSG_GE_MAC_DB, sizeof(struct if_msg_ge_macdb_reply) },
		{ IF_MSG_GE_OPTICS_PM, sizeof(struct if_msg_ge_optics_pm_reply) },
		{ IF_MSG_GE_OPTICS_EXT, sizeof(struct if_msg_ge_optics_ext) },
	};
	for (const auto &k : cases) {
		struct pfestat_req *r = owed(k.subtype);
		message m(k.subtype, k.len - 1, p.d->ifd_index);
		memset(m.body + 4, 0x7f, k.len - 5);
		if (r != nullptr)
			be16enc(m.body + (k.subtype == IF_MSG_GE_GET_INFO ? 1116 : 4), r->id);
		if (k.subtype == IF_MSG_GE_OPTICS_EXT)
			m.body[4] = 3;   // an extension length
		KT_EXPECT_EQ(if_pfe_driver_ifdstat_ipc(p.d, m.bytes, 0), EINVAL);
		KT_EXPECT_TRUE(zero(rec, sizeof(*rec)));
		if (r != nullptr) {
			KT_EXPECT_TRUE(pfestat_req_owes(r, IPC_MSG_TYPE_IFM, k.subtype, 0, 0));
			pfestat_req_destroy(r);
		}
	}
	// Extension information: the two texts by their lengths, none past 20.
	message ext(IF_MSG_GE_OPTICS_EXT, sizeof(struct if_msg_ge_optics_ext), p.d->ifd_index);
	ext.body[4] = 21;
	memset(ext.body + 5, 'a', 20);
	ext.body[25] = 3;
	memcpy(ext.body + 26, "xyz", 3);
	KT_EXPECT_EQ(if_pfe_driver_ifdstat_ipc(p.d, ext.bytes, 0), 0);
	KT_EXPECT_TRUE(zero(rec->optics + GE_OPTICS_EXT_AT, 20));
	KT_EXPECT_EQ(memcmp(rec->optics + GE_OPTICS_EXT_AT + 20, "xyz", 3), 0);
	KT_EXPECT_TRUE(zero(rec->optics + GE_OPTICS_EXT_AT + 23, GE_OPTICS_LEN - GE_OPTICS_EXT_AT - 23));
}

// A get-info reply whose validity flags say it carries nothing completes
// its request and changes no field of the record; the port kind it names
// is the device's all the same.
KTEST(EtherStats, GetInfoWithNothingValidOnlyCompletes)
{
	stat_port s("ge-0/0/5");
	KT_ASSERT_TRUE(s.rec != nullptr);
	struct port_fixture &p = s.p;
	struct if_pfe_ge_stats *rec = s.rec;
	struct pfestat_req *r = owed(IF_MSG_GE_GET_INFO);
	KT_ASSERT_TRUE(r != nullptr);
	message m(IF_MSG_GE_GET_INFO, sizeof(struct if_msg_ge_info_reply), p.d->ifd_index);
	memset(m.body + 8, 0x5a, sizeof(struct if_msg_ge_info_reply) - 8);
	be32enc(m.body + 4, GE_INFO_NO_OPTICS | GE_INFO_NO_LINK | GE_INFO_NO_MAC);
	be16enc(m.body + 1116, r->id);
	m.body[offsetof(struct if_msg_ge_info_reply, port_kind)] = 2;
	KT_EXPECT_EQ(if_pfe_driver_ifdstat_ipc(p.d, m.bytes, 0), 0);
	KT_EXPECT_TRUE(zero(rec, sizeof(*rec)));
	KT_EXPECT_EQ(p.d->ifd_port_kind, 2);
	KT_EXPECT_FALSE(pfestat_req_owes(r, IPC_MSG_TYPE_IFM, IF_MSG_GE_GET_INFO, 0, 0));
	pfestat_req_destroy(r);
}

// The optics link decoder: a block counting 12 lanes decodes 10, and
// either block missing is refused.
KTEST(EtherStats, OpticsLinkDecoderKeepsToTenLanes)
{
	struct if_msg_ge_optics_link src = {};
	src.lane_count = 12;
	for (uint32_t l = 0; l < GE_OPTICS_LANES; l++)
		src.lane[l].w[0] = l + 1;
	src.w[164 / 4] = 0x10002;
	uint8_t dst[GE_OPTICS_LEN] = {};
	KT_EXPECT_EQ(if_pfe_optics_link_info_ipc(&src, dst), 0);
	uint32_t w;
	uint16_t h;
	memcpy(&w, dst + 172, 4);
	KT_EXPECT_EQ(w, 12u);
	memcpy(&w, dst + 176 + 24 * 9, 4);
	KT_EXPECT_EQ(w, 10u);
	KT_EXPECT_TRUE(zero(dst + 176 + 24 * 10, 560 - 176 - 24 * 10));
	memcpy(&h, dst + 2, 2);
	KT_EXPECT_EQ(h, 2);
	KT_EXPECT_EQ(if_pfe_optics_link_info_ipc(nullptr, dst), EINVAL);
	KT_EXPECT_EQ(if_pfe_optics_link_info_ipc(&src, nullptr), EINVAL);
}

// A port's MAC reads: a kind it keeps no MAC counters for, or a counter
// read without a unit, is -1; a port no engine holds is answered from its
// record; a second read while one is being asked is EBUSY.
KTEST(EtherStats, MacReadsNeedAUnitAndAskOneAtATime)
{
	port_fixture p("ge-0/0/6");
	KT_ASSERT_EQ(p.error, 0);
	struct ifd_req dr = {};
	dr.index = p.d->ifd_index;
	struct ifl_req lr = {};
	lr.unit = 3;
	const struct ether_vtag v = one_tag(30);
	lr.vtag = reinterpret_cast<const uint8_t *>(&v);
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(ifl_request(IFR_ADD, &dr, &lr, &u), 0);
	mtx_lock(&Giant);
	struct if_pfe_ge_stats *rec = if_pfe_ge_stats_of(p.d);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
	KT_ASSERT_TRUE(rec != nullptr && sc != nullptr);
	memset(rec->macstats, 0x5a, sizeof(rec->macstats));
	rec->macdb_count = 2;
	memset(rec->macdb[1], 0x33, 2 * GE_MACDB_ENTRY_LEN);
	uint8_t buf[GE_MACSTATS_LEN] = {};
	KT_EXPECT_EQ(if_pfe_ge_mac_stats(p.d, IFR_GET, u, IFSTAT_TYPE1, buf), -1);
	KT_EXPECT_EQ(if_pfe_ge_mac_stats(p.d, IFR_GET, nullptr, IFSTAT_PFE, buf), -1);
	KT_EXPECT_EQ(if_pfe_ge_mac_stats(p.d, IFR_GET, u, IFSTAT_PFE, buf), 0);
	KT_EXPECT_EQ(buf[GE_MACSTATS_LEN - 1], 0x5a);
	struct ifd_macdb_holder h = {};
	KT_EXPECT_EQ(if_pfe_ge_mac_db(p.d, IFR_GET, nullptr, IFSTAT_ALL, &h), 0);
	KT_EXPECT_EQ(h.count, 2u);
	KT_EXPECT_EQ(h.second[1][GE_MACDB_ENTRY_LEN - 1], 0x33);
	KT_EXPECT_EQ(h.second[2][0], 0);
	// A read being asked: the next one waits for nobody.
	sc->mac_pending = reinterpret_cast<struct pfestat_req *>(sc);
	KT_EXPECT_EQ(if_pfe_ge_mac_stats(p.d, IFR_GET, u, IFSTAT_PFE, buf), EBUSY);
	KT_EXPECT_EQ(if_pfe_ge_mac_db(p.d, IFR_GET, nullptr, IFSTAT_ALL, &h), EBUSY);
	sc->mac_pending = nullptr;
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(ifl_request(IFR_DELETE, &dr, &lr, nullptr), 0);
}

namespace {

// A read of the port's statistics into a buffer sized as the kernel sizes
// it: the result, and the TLVs as "type:length,...".
struct port_read {
	int error = 0;
	char tlvs[512] = {};
	uint8_t buf[65536] = {};
	uint32_t len = 0;
	const uint8_t *value(uint16_t type) const
	{
		for (uint32_t off = 0; off + 4 <= len;) {
			uint16_t t, l;
			memcpy(&t, buf + off, 2);
			memcpy(&l, buf + off + 2, 2);
			if (l < 4 || l > len - off)
				break;
			if (t == type)
				return buf + off + 4;
			off += l;
		}
		return nullptr;
	}
};

// One read at a time (the buffer is large for a stack).
port_read *read_port(struct ifd_t *d)
{
	static port_read r;
	r.error = 0;
	r.tlvs[0] = '\0';
	bzero(r.buf, sizeof(r.buf));
	struct ifallstats st = {};
	st.tlv = r.buf;
	st.tlv_len = if_pfe_ge_stat_buffer_len(d);
	r.error = st.tlv_len <= sizeof(r.buf) ? if_pfe_ge_stat(d, IFR_GET, nullptr, IFSTAT_ALL, &st) : E2BIG;
	r.len = st.tlv_len;
	size_t n = 0;
	for (uint32_t off = 0; off + 4 <= r.len;) {
		uint16_t t, l;
		memcpy(&t, r.buf + off, 2);
		memcpy(&l, r.buf + off + 2, 2);
		if (l < 4 || l > r.len - off)
			break;
		n += snprintf(r.tlvs + n, sizeof(r.tlvs) - n, "%s%u:%u", n ? "," : "", t, l);
		off += l;
	}
	return &r;
}

} // namespace

// A port with every queue-level block: each goes out beside its baseline
// in the daemons' order, the class blocks as long as their class count;
// a clear copies the queue, class and output-queue counters into the
// baselines.
KTEST(EtherStats, QueueBlocksGoOutWithTheirBaselines)
{
	stat_port s("ge-0/0/5");
	KT_ASSERT_TRUE(s.rec != nullptr);
	struct ifd_t *d = s.p.d;
	KT_ASSERT_EQ(if_pfe_ifd_qstats_setup(d, 2, 3, IF_QS_INGRESS | IF_QS_REMAINING | IF_QS_VOQ), 0);
	struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(d);
	KT_ASSERT_TRUE(q != nullptr);
	port_read *r = read_port(d);
	KT_EXPECT_EQ(r->error, 0);
	// Two queues (16 + 2 x 248), two output queues (8 + 2 x 2,112), three
	// classes (8 + 3 x 480), each behind its 4-byte head.
	KT_EXPECT_STREQ(r->tlvs, "35:668,6:96,36:668,7:96,110:516,111:516,204:516,205:516,171:516,172:516,211:516,212:516,"
				 "381:4236,382:4236,372:1452,373:1452,154:32,155:32,5:12,34:780");
	uint64_t v;
	memcpy(&v, r->value(111) + 16 + 248, 8);
	KT_EXPECT_EQ(v, 0u);
	uint16_t classes;
	memcpy(&classes, r->value(372), 2);
	KT_EXPECT_EQ(classes, 3);

	// What the engines counted since (a read asks them again first).
	q->egress->q[1].q[0] = 11;
	q->fc->cls[2].row[0][0] = 22;
	q->voq->q[1].a[0][0] = 33;
	q->lsi.c[0] = 44;
	KT_EXPECT_EQ(if_pfe_ge_stat(d, IFR_CLEAR, nullptr, IFSTAT_ALL, nullptr), 0);
	q->egress->q[1].q[0] = 12;
	r = read_port(d);
	KT_EXPECT_EQ(r->error, 0);
	struct {
		uint16_t type;
		uint32_t at;
		uint64_t want;
	} cases[] = {
		{ 110, 16 + 248, 12 }, { 111, 16 + 248, 11 }, { 373, 8 + 2 * 480, 22 }, { 382, 8 + 2112, 33 },
		{ 155, 0, 44 },
	};
	for (const auto &c : cases) {
		KT_ASSERT_TRUE(r->value(c.type) != nullptr);
		memcpy(&v, r->value(c.type) + c.at, 8);
		KT_EXPECT_EQ(v, c.want);
	}
}

// A block whose baseline counts otherwise than it (the port's queues or
// classes were set up again since) has the read refused with its line,
// after the TLVs before it; a clear takes the baselines anew and the
// reads agree again.
KTEST(EtherStats, BlocksAndBaselinesOfOtherCountsRefuseTheRead)
{
	stat_port s("ge-0/0/4");
	KT_ASSERT_TRUE(s.rec != nullptr);
	struct ifd_t *d = s.p.d;
	struct {
		uint16_t flags;
		const char *line;
	} cases[] = {
		{ 0, "inconsistent number of queues in PFE statistics, 3, 2" },
		{ IF_QS_REMAINING, "inconsistent number of queues in PFE statistics, 3, 2" },
		{ IF_QS_VOQ, "inconsistent number of queues in PFE statistics, 3, 2" },
	};
	for (const auto &c : cases) {
		KT_ASSERT_EQ(if_pfe_ifd_qstats_setup(d, 2, 0, c.flags), 0);
		KT_ASSERT_EQ(if_pfe_ge_stat(d, IFR_CLEAR, nullptr, IFSTAT_ALL, nullptr), 0);
		KT_EXPECT_EQ(read_port(d)->error, 0);
		KT_ASSERT_EQ(if_pfe_ifd_qstats_setup(d, 3, 0, c.flags), 0);
		port_read *r = nullptr;
		const char *log = logged([&] { r = read_port(d); });
		KT_EXPECT_EQ(r->error, -1);
		KT_EXPECT_TRUE(strstr(log, c.line) != nullptr);
		// The MAC and fabric counters went out before the refusal.
		KT_EXPECT_TRUE(strcmp(r->tlvs, "35:668,6:96,36:668,7:96") == 0);
		KT_EXPECT_EQ(if_pfe_ge_stat(d, IFR_CLEAR, nullptr, IFSTAT_ALL, nullptr), 0);
		KT_EXPECT_EQ(read_port(d)->error, 0);
	}
	// One block alone counting otherwise: its own line, after the blocks
	// before it.
	KT_ASSERT_EQ(if_pfe_ifd_qstats_setup(d, 2, 3, IF_QS_INGRESS | IF_QS_REMAINING | IF_QS_VOQ), 0);
	KT_ASSERT_EQ(if_pfe_ge_stat(d, IFR_CLEAR, nullptr, IFSTAT_ALL, nullptr), 0);
	struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(d);
	struct {
		uint16_t *count;
		uint16_t was, now;
		const char *line, *before;
	} one[] = {
		{ &q->ingress->nqueues, 2, 1, "inconsistent number of queues in PFE statistics, 1, 2",
		    "35:668,6:96,36:668,7:96,110:516,111:516" },
		{ &q->ingress_remaining->nqueues, 2, 1,
		    "inconsistent number of ingress remaining queues in PFE statistics, 1, 2",
		    "35:668,6:96,36:668,7:96,110:516,111:516,204:516,205:516,171:516,172:516" },
		{ &q->voq->nqueues, 2, 1, "inconsistent number of VOQ queues in PFE statistics, 1, 2",
		    "35:668,6:96,36:668,7:96,110:516,111:516,204:516,205:516,171:516,172:516,211:516,212:516" },
		{ &q->fc_count, 0, 4, "inconsistent number of FC in PFE statistics, 4, 3",
		    "35:668,6:96,36:668,7:96,110:516,111:516,204:516,205:516,171:516,172:516,211:516,212:516,381:4236,382:4236" },
	};
	for (const auto &c : one) {
		*c.count = c.now;
		port_read *r = nullptr;
		const char *log = logged([&] { r = read_port(d); });
		KT_EXPECT_EQ(r->error, -1);
		KT_EXPECT_TRUE(strstr(log, c.line) != nullptr);
		KT_EXPECT_STREQ(r->tlvs, c.before);
		*c.count = c.was;
		KT_EXPECT_EQ(read_port(d)->error, 0);
	}
}

// A port of a card that counts pre-classifier and MACsec traffic, with
// multicast statistics on: the device information group ends with the
// multicast blocks (current, and after a clear the baseline), then the
// pre-classifier and the MACsec blocks; the buffer the kernel sizes for
// the port holds them all.
KTEST(EtherStats, DeviceInformationGroupEndsWithTheCardsBlocks)
{
	su_ctx su;
	const uint16_t PORTTYPE = 79;
	struct attrib_pic_ether_generic pa = { .max_mtu = 9216, .media_caps = GE_MEDIACAP_PRECL | GE_MEDIACAP_MACSEC };
	KT_ASSERT_EQ(card_add(0x7e8, 1, PORTTYPE, pa), 0);
	port_fixture p("ge-1/1/0", 0, { 1, PORTTYPE, 1 });
	KT_ASSERT_EQ(p.error, 0);
	mtx_lock(&Giant);
	struct ifd_pfe *rec = p.d->ifd_pfe;
	rec->mcast_flags |= 0x1;
	KT_ASSERT_EQ(if_pfe_ifs_mcast_stats_alloc_dealloc(rec, true), 0);
	port_read *r = read_port(p.d);
	KT_EXPECT_EQ(r->error, 0);
	KT_EXPECT_STREQ(r->tlvs, "35:668,6:96,36:668,7:96,5:12,34:780,296:132,334:196,335:196,333:12,347:332,348:332");
	KT_EXPECT_EQ(if_pfe_ge_stat(p.d, IFR_CLEAR, nullptr, IFSTAT_ALL, nullptr), 0);
	r = read_port(p.d);
	KT_EXPECT_EQ(r->error, 0);
	KT_EXPECT_STREQ(r->tlvs, "35:668,6:96,36:668,7:96,5:12,34:780,296:132,297:132,334:196,335:196,333:12,347:332,348:332");
	// A buffer one byte short of the port's TLVs is refused with its line.
	static uint8_t small[4096];
	struct ifallstats st = {};
	st.tlv = small;
	st.tlv_len = if_pfe_ge_stat_buffer_len(p.d) - 1;
	int e = 0;
	const char *log = logged([&] { e = if_pfe_ge_stat_pack(p.d, &st); });
	KT_EXPECT_EQ(e, -1);
	KT_EXPECT_TRUE(strstr(log, "Mismatch of allocated tlv_stat len") != nullptr);
	mtx_unlock(&Giant);
}

namespace {

// One field of a reply and where the port's record keeps it: the body
// offset and width on the wire, the record offset, and whether the record
// holds it in host order (else as the bytes came).
struct wire_field {
	uint16_t body_at;
	uint8_t width;
	uint16_t rec_at;
	bool converted = true;
};

// A value unique to the row, of the row's width.
uint64_t row_value(size_t row, uint8_t width)
{
	const uint64_t v = 0x8070605040302000ull + (row + 1) * 0x0101010101ull;
	return width == 8 ? v : width == 4 ? (uint32_t)v : width == 2 ? (uint16_t)v : (uint8_t)v;
}

void put_wire(uint8_t *body, const wire_field &f, uint64_t v)
{
	switch (f.width) {
	case 8: be64enc(body + f.body_at, v); break;
	case 4: be32enc(body + f.body_at, (uint32_t)v); break;
	case 2: be16enc(body + f.body_at, (uint16_t)v); break;
	default: body[f.body_at] = (uint8_t)v; break;
	}
}

// The record's bytes of a field: its value in host order, or as it came.
bool rec_holds(const uint8_t *rec, const uint8_t *body, const wire_field &f, uint64_t v)
{
	if (!f.converted)
		return memcmp(rec + f.rec_at, body + f.body_at, f.width) == 0;
	uint64_t got = 0;
	uint32_t g32;
	uint16_t g16;
	switch (f.width) {
	case 8: memcpy(&got, rec + f.rec_at, 8); break;
	case 4: memcpy(&g32, rec + f.rec_at, 4); got = g32; break;
	case 2: memcpy(&g16, rec + f.rec_at, 2); got = g16; break;
	default: got = rec[f.rec_at]; break;
	}
	return got == v;
}

// Every row of a reply, each with its own value; then, once the reply
// has been taken, each where the record table puts it.
template <size_t N>
void expect_fields(struct port_fixture &p, struct if_pfe_ge_stats *rec, uint16_t subtype, uint32_t len, uint32_t id_at,
    const wire_field (&rows)[N], void (*more)(uint8_t *body) = nullptr)
{
	struct pfestat_req *r = owed(subtype);
	KT_ASSERT_TRUE(r != nullptr);
	message m(subtype, len, p.d->ifd_index);
	for (size_t i = 0; i < N; i++)
		put_wire(m.body, rows[i], row_value(i, rows[i].width));
	if (id_at != 0)
		be16enc(m.body + id_at, r->id);
	if (more != nullptr)
		more(m.body);
	KT_EXPECT_EQ(if_pfe_driver_ifdstat_ipc(p.d, m.bytes, 0), 0);
	const uint8_t *bytes = reinterpret_cast<const uint8_t *>(rec);
	for (size_t i = 0; i < N; i++) {
		const bool ok = rec_holds(bytes, m.body, rows[i], row_value(i, rows[i].width));
		if (!ok)
			printf("subtype %u: body %u (%u bytes) not at record %u\n", subtype, rows[i].body_at, rows[i].width,
			    rows[i].rec_at);
		KT_EXPECT_TRUE(ok);
	}
	pfestat_req_destroy(r);
}

} // namespace

// The engines' replies read against the layout tables alone: every field
// of a get-info reply, of a MAC statistics, MAC database and optics PM
// reply and of the optics extension lands at the record byte the tables
// name, in host order (or as it came, where nothing converts it); the
// optics link block through its decoder's table, the lanes the count
// names and no more, the fourth byte of a lane left alone.
KTEST(EtherStats, RepliesLandWhereTheLayoutTablesSay)
{
	stat_port s("ge-0/0/4");
	KT_ASSERT_TRUE(s.rec != nullptr);
	struct port_fixture &p = s.p;
	const uint8_t *bytes = reinterpret_cast<const uint8_t *>(s.rec);
	constexpr uint16_t OPT = 592, OREC = 56, CTR = 776;
	const wire_field info[] = {
		// The link and MAC groups.
		{ 8, 8, 36 }, { 16, 8, 44 }, { 552, 4, 8 }, { 556, 4, 12 }, { 568, 4, 16 }, { 1130, 1, 53 }, { 1131, 1, 20 },
		{ 1132, 1, 21 }, { 1133, 1, 22 }, { 1134, 1, 23 }, { 1135, 1, 24 }, { 1140, 1, 29 }, { 1141, 1, 30 },
		{ 1142, 1, 33 }, { 1143, 1, 52 }, { 1274, 1, 31 }, { 1275, 1, 32 },
		// The MAC counters, counter n at record 776 + 8n.
		{ 24, 8, CTR }, { 256, 8, CTR + 8 * 29 }, { 264, 8, CTR + 8 * 30 }, { 472, 8, CTR + 8 * 56 },
		{ 496, 8, CTR + 8 * 57 }, { 504, 8, CTR + 8 * 58 }, { 480, 8, CTR + 8 * 60 }, { 488, 8, CTR + 8 * 61 },
		{ 520, 8, CTR + 8 * 63 }, { 544, 8, CTR + 8 * 66 }, { 1144, 8, CTR + 8 * 67 }, { 1200, 8, CTR + 8 * 74 },
		{ 1208, 8, CTR + 8 * 75 }, { 1264, 8, CTR + 8 * 82 },
		// Counters 59 and 62: two words each, the low one first.
		{ 572, 4, CTR + 8 * 59 }, { 576, 4, CTR + 8 * 59 + 4 }, { 560, 4, CTR + 8 * 62 }, { 564, 4, CTR + 8 * 62 + 4 },
		// The optics link block (source and destination offsets).
		{ OPT + 412, 4, OREC + 4 }, { OPT + 416, 4, OREC + 8 }, { OPT + 4, 4, OREC + 12 }, { OPT + 8, 4, OREC + 16 },
		{ OPT + 12, 4, OREC + 20 }, { OPT + 16, 4, OREC + 24 }, { OPT + 28, 4, OREC + 28 }, { OPT + 20, 4, OREC + 32 },
		{ OPT + 24, 4, OREC + 36 }, { OPT + 32, 4, OREC + 40 }, { OPT + 80, 4, OREC + 88 }, { OPT + 100, 4, OREC + 92 },
		{ OPT + 112, 4, OREC + 104 }, { OPT + 84, 4, OREC + 108 }, { OPT + 96, 4, OREC + 120 },
		{ OPT + 116, 4, OREC + 124 }, { OPT + 124, 4, OREC + 132 }, { OPT + 128, 4, OREC + 136 },
		{ OPT + 160, 4, OREC + 168 }, { OPT + 420, 4, OREC + 560 }, { OPT + 492, 4, OREC + 564 },
		{ OPT + 516, 4, OREC + 568 }, { OPT + 424, 4, OREC + 588 }, { OPT + 488, 4, OREC + 652 },
		{ OPT + 496, 4, OREC + 696 }, { OPT + 512, 4, OREC + 712 }, { OPT + 520, 4, OREC + 716 },
		// Lane 0: its words and its first three bytes.
		{ OPT + 172, 4, OREC + 176 }, { OPT + 184, 4, OREC + 188 }, { OPT + 188, 1, OREC + 192 },
		{ OPT + 190, 1, OREC + 194 }, { OPT + 192, 4, OREC + 196 },
	};
	expect_fields(p, s.rec, IF_MSG_GE_GET_INFO, 1278, 1116, info, [](uint8_t *b) {
		be32enc(b + 4, 0);                       // every group valid
		be32enc(b + OPT + 168, 1);               // one lane
		be32enc(b + OPT, 0x0000beef);            // the 16-bit fields at 0 and 164
		be32enc(b + OPT + 164, 0x0000cafe);
		b[OPT + 191] = 0x77;                     // a lane's fourth byte
		be32enc(b + OPT + 196, 0x12345678);      // lane 1, past the count
	});
	uint16_t h;
	memcpy(&h, bytes + OREC, 2);
	KT_EXPECT_EQ(h, 0xbeef);
	memcpy(&h, bytes + OREC + 2, 2);
	KT_EXPECT_EQ(h, 0xcafe);
	uint32_t w;
	memcpy(&w, bytes + OREC + 172, 4);
	KT_EXPECT_EQ(w, 1u);
	KT_EXPECT_EQ(bytes[OREC + 195], 0);
	KT_EXPECT_TRUE(zero(bytes + OREC + 200, 24));

	constexpr uint16_t MS = 2104 - 8;
	const wire_field macstats[] = {
		{ 8, 8, MS + 8 }, { 16, 1, MS + 16 }, { 17, 1, MS + 17 }, { 18, 2, MS + 18 }, { 20, 4, MS + 20 },
		{ 24, 8, MS + 24 }, { 48, 8, MS + 48 }, { 56, 4, MS + 56 }, { 60, 4, MS + 60 }, { 64, 8, MS + 64 },
		{ 72, 8, MS + 72 }, { 80, 4, MS + 80 }, { 84, 4, MS + 84 }, { 88, 8, MS + 88 }, { 192, 8, MS + 192 },
		{ 200, 4, MS + 200 }, { 204, 4, MS + 204 }, { 208, 8, MS + 208 }, { 216, 8, MS + 216 }, { 224, 4, MS + 224 },
		{ 228, 4, MS + 228 }, { 232, 8, MS + 232 }, { 304, 8, MS + 304 },
	};
	expect_fields(p, s.rec, IF_MSG_GE_MAC_STATS, 312, 4, macstats);

	// Two entries of each table; the record's index is the port's own.
	const wire_field macdb[] = {
		{ 12, 2, 2412 }, { 16 + 48, 8, 2424 + 48 }, { 16 + 48 + 32, 8, 2424 + 48 + 32 },
		{ 16 + 48 + 40, 4, 2424 + 48 + 40 }, { 16 + 48 + 44, 2, 2424 + 48 + 44 }, { 16 + 48 + 46, 1, 2424 + 48 + 46 },
		{ 16 + 48 + 47, 1, 2424 + 48 + 47 }, { 592, 8, 3000 }, { 592 + 48 + 44, 2, 3000 + 48 + 44 },
	};
	expect_fields(p, s.rec, IF_MSG_GE_MAC_DB, 1168, 4, macdb, [](uint8_t *b) { be16enc(b + 10, 2); });
	memcpy(&h, bytes + 2416, 2);
	KT_EXPECT_EQ(h, 2);
	memcpy(&h, bytes + 2410, 2);
	KT_EXPECT_EQ(h, (uint16_t)p.d->ifd_index);

	// One PM block counted: the first converted, the second as it came.
	const wire_field pm[] = {
		{ 16, 4, 3584 }, { 16 + 4 * 33, 4, 3584 + 4 * 33 }, { 152, 4, 3720, false }, { 152 + 4 * 33, 4, 3720 + 4 * 33, false },
	};
	expect_fields(p, s.rec, IF_MSG_GE_OPTICS_PM, 288, 4, pm, [](uint8_t *b) { be16enc(b + 8, 1); });

	// The extension texts, by their length bytes at 4 and 25.
	message ext(IF_MSG_GE_OPTICS_EXT, 46, p.d->ifd_index);
	ext.body[4] = 3;
	memcpy(ext.body + 5, "abc", 3);
	ext.body[25] = 2;
	memcpy(ext.body + 26, "xy", 2);
	KT_EXPECT_EQ(if_pfe_driver_ifdstat_ipc(p.d, ext.bytes, 0), 0);
	KT_EXPECT_EQ(memcmp(bytes + 712, "abc", 3), 0);
	KT_EXPECT_EQ(memcmp(bytes + 732, "xy", 2), 0);

	// A daemon's read carries the record's pieces unchanged: bytes 0-775
	// as TLV 34, the current and the baseline MAC counters as 35 and 36.
	port_read *rd = read_port(p.d);
	KT_EXPECT_EQ(rd->error, 0);
	const struct {
		uint16_t type;
		uint32_t at, len;
	} pieces[] = { { 34, 0, 776 }, { 35, 776, 664 }, { 36, 1440, 664 } };
	for (const auto &pc : pieces) {
		const uint8_t *v = rd->value(pc.type);
		KT_ASSERT_TRUE(v != nullptr);
		uint16_t l;
		memcpy(&l, v - 2, 2);
		KT_EXPECT_EQ(l, pc.len + 4);
		KT_EXPECT_EQ(memcmp(v, bytes + pc.at, pc.len), 0);
	}
}
