// The DSL ports' shared download: configuration TLVs against the PIC
// type's modes, the line information replies landing in the port's
// records only for a request owed, and the line alarms with their log
// lines and their report to the interface model.
#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_dsl.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netpfe/ifm_wait.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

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

struct port {
	struct ifd_t *d;
	port(const char *name, uint16_t pic_type, uint16_t porttype = 0)
	{
		d = iftest::new_ifd(name, porttype);
		d->ifd_media.ifm_card_id = pic_type;
		d->ifd_index = 77;
	}
	~port() { free(d, M_TEMP); }
};

// A TLV in host order: type, length with the header, the value.
struct tlv {
	uint8_t b[64] = {};
	uint32_t len = DSL_TLV_HDR;
	explicit tlv(uint16_t type) { le16enc(b, type); le16enc(b + 2, (uint16_t)len); }
	tlv &rec(uint16_t op, uint16_t v)
	{
		le16enc(b + len, op);
		le16enc(b + len + 2, v);
		len += 4;
		le16enc(b + 2, (uint16_t)len);
		return *this;
	}
	tlv &raw(const void *p, uint32_t n)
	{
		memcpy(b + len, p, n);
		len += n;
		le16enc(b + 2, (uint16_t)len);
		return *this;
	}
};

// What the interface model was told of alarms.
struct alarm_seen {
	int reports, changes;
	uint32_t kind, value, changed;
} seen;

struct alarm_hooks {
	struct if_rts_ops saved = if_rts_hooks;
	alarm_hooks()
	{
		memset(&seen, 0, sizeof(seen));
		if_rts_hooks.ifdalmreport = [](int, struct ifd_t *, uint32_t kind, uint32_t value, uint32_t changed) {
			seen.reports++;
			seen.kind = kind;
			seen.value = value;
			seen.changed = changed;
		};
		if_rts_hooks.ifd_ifstate_change = [](struct ifd_t *, uint32_t mask, const struct ifd_alarm_info *) {
			if (mask == IFD_CHANGE_ALARM)
				seen.changes++;
		};
	}
	~alarm_hooks() { if_rts_hooks = saved; }
};

const struct pfestat_ops no_ops = {};

// A request engine slot 0 owes one reply of the subtype to.
struct pfestat_req *owed(uint16_t subtype, uint16_t cflags = 0)
{
	struct pfestat_info info = { cflags, 0, 15, subtype };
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

// A reply: host-order header, a big-endian body written at its offsets.
struct message {
	uint8_t bytes[PFE_IPC_HDR_LEN + 512] = {};
	uint8_t *body = bytes + PFE_IPC_HDR_LEN;
	message(uint16_t subtype, uint32_t len, uint32_t ifd_index, uint16_t id)
	{
		struct pfe_ipc_hdr h = { IPC_MSG_TYPE_IFM, subtype, (uint16_t)len, 0, 0 };
		memcpy(bytes, &h, sizeof(h));
		be32enc(body, ifd_index);
		be16enc(body + 4, id);
	}
	void w16(uint32_t at, uint16_t v) { be16enc(body + at, v); }
	void w32(uint32_t at, uint32_t v) { be32enc(body + at, v); }
	void w64(uint32_t at, uint64_t v) { be64enc(body + at, v); }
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

// A mode record is stored only where the table accepts the mode on the
// port's PIC type; a refusal leaves the stored mode and says why.
KTEST(DslConfig, ModeFollowsThePicTypesTable)
{
	struct mode_case {
		uint16_t mode, pic;
		bool ok;
	};
	const mode_case cases[] = {
		{ 8, 1617, true }, { 8, 1550, false }, { 8, 1646, true },
		{ 0, 4242, true }, { 2, 1551, true }, { 7, 0, true }, { 9, 1647, true },
		{ 1, 1615, true }, { 1, 1551, false }, { 3, 1551, true }, { 3, 1615, false },
		{ 4, 1618, true }, { 4, 1616, false }, { 5, 1616, true }, { 5, 1550, false },
		{ 6, 1647, true }, { 6, 1617, false }, { 10, 1615, true }, { 11, 1647, true },
		{ 11, 1550, false }, { 12, 1617, false }, { 0xffff, 1617, false },
	};
	for (const mode_case &c : cases) {
		port p("at-0/0/0", c.pic);
		struct dsl_config cfg = { 99, 0, 0 };
		tlv t(DSL_TLV_RECORDS);
		t.rec(DSL_OP_MODE, c.mode);
		int e = -1;
		const char *log = logged([&] { e = if_pfe_dsl_ifdconfig_tlv(DSL_TLV_RECORDS, p.d, &cfg, t.b); });
		KT_EXPECT_EQ(e, c.ok ? 0 : EINVAL);
		KT_EXPECT_EQ(cfg.mode, c.ok ? c.mode : 99);
		KT_EXPECT_EQ(strstr(log, "if_pfe_dsl_ifdconfig_tlv: ADSL mode and PIC annex mismatch (at-0/0/0)") != nullptr,
		    !c.ok);
	}
}

// The records are walked to the end: a failing one marks the result but
// the ones after it still apply; opcode 51 keeps its value's low byte.
KTEST(DslConfig, RecordsAreAllWalkedAndAnyFailureMarksTheResult)
{
	port p("at-0/0/1", 1617);
	struct dsl_config cfg = {};
	tlv t(DSL_TLV_RECORDS);
	t.rec(7, 1).rec(DSL_OP_MODE, 8).rec(DSL_OP_OPT51, 0x1ab);
	int e = -1;
	const char *log = logged([&] { e = if_pfe_dsl_ifdconfig_tlv(DSL_TLV_RECORDS, p.d, &cfg, t.b); });
	KT_EXPECT_EQ(e, EINVAL);
	KT_EXPECT_EQ(cfg.mode, 8);
	KT_EXPECT_EQ(cfg.opt51, 0xab);
	KT_EXPECT_EQ(cfg.spare, 0);
	KT_EXPECT_TRUE(strstr(log, "if_pfe_dsl_ifdconfig_tlv: Unknown DSL TLV opcode 7 (at-0/0/1)") != nullptr);

	// No records, and a part record shorter than four bytes: nothing done.
	tlv none(DSL_TLV_RECORDS);
	KT_EXPECT_EQ(if_pfe_dsl_ifdconfig_tlv(DSL_TLV_RECORDS, p.d, &cfg, none.b), 0);
	const uint8_t part[2] = { 0x2d, 0x01 };
	none.raw(part, sizeof(part));
	KT_EXPECT_EQ(if_pfe_dsl_ifdconfig_tlv(DSL_TLV_RECORDS, p.d, &cfg, none.b), 0);
	KT_EXPECT_EQ(cfg.mode, 8);
	// A length under the header is refused before anything is read.
	le16enc(none.b + 2, 3);
	KT_EXPECT_EQ(if_pfe_dsl_ifdconfig_tlv(DSL_TLV_RECORDS, p.d, &cfg, none.b), EINVAL);
}

// A whole configuration takes exactly four bytes; any other type is
// refused with its line.
KTEST(DslConfig, WholeConfigurationNeedsFourBytes)
{
	port p("at-0/0/2", 1550);
	struct dsl_config cfg = { 1, 2, 3 };
	const struct dsl_config in = { 11, 0x42, 0 };
	tlv ok(DSL_TLV_CONFIG);
	ok.raw(&in, sizeof(in));
	KT_EXPECT_EQ(if_pfe_dsl_ifdconfig_tlv(DSL_TLV_CONFIG, p.d, &cfg, ok.b), 0);
	KT_EXPECT_EQ(memcmp(&cfg, &in, sizeof(cfg)), 0);

	tlv twelve(DSL_TLV_CONFIG);
	const uint8_t eight[8] = { 5, 0, 5, 5, 5, 5, 5, 5 };
	twelve.raw(eight, sizeof(eight));
	KT_ASSERT_EQ(twelve.len, 12u);
	int e = -1;
	const char *log = logged([&] { e = if_pfe_dsl_ifdconfig_tlv(DSL_TLV_CONFIG, p.d, &cfg, twelve.b); });
	KT_EXPECT_EQ(e, EINVAL);
	KT_EXPECT_EQ(memcmp(&cfg, &in, sizeof(cfg)), 0);
	KT_EXPECT_TRUE(strstr(log, "if_pfe_dsl_ifdconfig_tlv: tlv type 122: invalid len 8, expected 4 (at-0/0/2)") !=
	    nullptr);

	tlv other(130);
	log = logged([&] { e = if_pfe_dsl_ifdconfig_tlv(130, p.d, &cfg, other.b); });
	KT_EXPECT_EQ(e, EINVAL);
	KT_EXPECT_TRUE(strstr(log, "if_pfe_dsl_ifdconfig_tlv: unknown DSL TLV type 130 (at-0/0/2)") != nullptr);
}

// Alarms: only the changeable bits move; a change names the alarms newly
// set and newly cleared and reaches the interface model with the new word
// and the changed bits; no change, no line and no report.
KTEST(DslAlarms, ChangesAreNamedAndReported)
{
	struct alarm_case {
		const char *what;
		bool shdsl;
		uint16_t porttype;
		uint32_t before, bits;
		bool assert;
		uint32_t after;
		const char *line;           // expected log text, or null for none
		bool reported;
	};
	const alarm_case cases[] = {
		{ "bits outside the mask", false, 0, 0, 0x0003, true, 0, nullptr, false },
		{ "named but never set", false, 0, 0, 0x2700, true, 0, nullptr, false },
		{ "clearing LOS", false, 0, 0x84, 0x80, false, 0x4, "at-0/0/3: Clearing DSL alarm(s) LOS \n", true },
		{ "asserting two", false, 0, 0x4, 0x8044, true, 0x8044, "at-0/0/3: Asserting DSL alarm(s) LOF FAR_LOS \n",
		    true },
		{ "asserting what is set", false, 0, 0x80, 0x80, true, 0x80, nullptr, false },
		{ "2-wire beyond its names", true, SHDSL_PORTTYPE_2WIRE, 0, 0xc, true, 0xc, nullptr, true },
		{ "2-wire LOSW", true, SHDSL_PORTTYPE_2WIRE, 0, 0x12, true, 0x2, "at-0/0/3: Asserting SHDSL alarm(s) LOSW \n",
		    true },
		{ "4-wire", true, 76, 0, 0x5, true, 0x5,
		    "at-0/0/3: Asserting SHDSL alarm(s) LINE0-LOSD LINE1_LOSD  \n", true },
		{ "4-wire clearing", true, 76, 0xf, 0x8, false, 0x7, "at-0/0/3: Clearing SHDSL alarm(s) LINE1_LOSW \n", true },
	};
	for (const alarm_case &c : cases) {
		port p("at-0/0/3", 1617, c.porttype);
		alarm_hooks h;
		uint32_t word = c.before;
		const char *log = logged([&] {
			if (c.shdsl)
				if_pfe_shdsl_adjust_alarms(p.d, &word, c.bits, c.assert, "test");
			else
				if_pfe_dsl_adjust_alarms(p.d, &word, c.bits, c.assert, "test");
		});
		KT_EXPECT_EQ(word, c.after);
		KT_EXPECT_EQ(strstr(log, "alarm(s)") != nullptr, c.line != nullptr);
		if (c.line != nullptr)
			KT_EXPECT_TRUE(strstr(log, c.line) != nullptr);
		KT_EXPECT_EQ(seen.reports, c.reported ? 1 : 0);
		KT_EXPECT_EQ(seen.changes, c.reported ? 1 : 0);
		if (c.reported) {
			KT_EXPECT_EQ(seen.kind, c.shdsl ? 9u : 7u);
			KT_EXPECT_EQ(seen.value, c.after);
			KT_EXPECT_EQ(seen.changed, c.before ^ c.after);
		}
	}
}

// An ADSL reply for a request slot 0 owes lands field by field where the
// records' lists say, in host order; the same reply again (nothing owed)
// changes nothing.
KTEST(DslStats, AdslReplyLandsWhereTheListsSay)
{
	mtx_lock(&Giant);
	port p("at-0/0/4", 1617);
	struct pfestat_req *r = owed(IF_MSG_DSL_GET_INFO);
	KT_ASSERT_TRUE(r != nullptr);
	message m(IF_MSG_DSL_GET_INFO, sizeof(struct dsl_info_reply), p.d->ifd_index, r->id);
	for (uint32_t i = 0; i < 22; i++)
		m.w32(8 + 4 * i, 0x1000 + i);
	for (uint32_t k = 0; k < 20; k++)
		m.w64(96 + 8 * k, 0x0a0b0c0d00000000ull | (0x100 + k));
	m.w16(256, 0x2561);
	m.w16(258, 0x2582);
	for (uint32_t i = 0; i < 8; i++)
		m.body[260 + i] = (uint8_t)(0x60 + i);
	for (uint32_t i = 0; i < 6; i++)
		m.w32(268 + 4 * i, 0x2680 + i);
	for (uint32_t i = 0; i < 10; i++)
		m.body[292 + i] = (uint8_t)(0x90 + i);
	for (uint32_t i = 0; i < 98; i++)
		m.body[302 + i] = (uint8_t)i;
	for (uint32_t i = 0; i < 7; i++)
		m.body[400 + i] = (uint8_t)(0xe0 + i);
	m.body[407] = 0xff;
	m.w16(408, 0x4080);
	struct dsl_line_counters c = {};
	struct dsl_line_status s = {};
	KT_EXPECT_EQ(if_pfe_dsl_ifdstat_ipc(p.d, &c, &s, m.bytes, 0), 0);
	for (uint32_t i = 0; i < 22; i++)
		KT_EXPECT_EQ(c.c32[i], 0x1000 + i);
	for (uint32_t i = 0; i < 4; i++) {
		KT_EXPECT_EQ(c.c64[i], 0x0a0b0c0d00000000ull | (0x100 + i));
		KT_EXPECT_EQ(c.c64_low[i], 0x104 + i);
	}
	for (uint32_t i = 0; i < 6; i++) {
		KT_EXPECT_EQ(c.even[i], 0x0a0b0c0d00000000ull | (0x108 + 2 * i));
		KT_EXPECT_EQ(c.odd[i], 0x0a0b0c0d00000000ull | (0x109 + 2 * i));
	}
	KT_EXPECT_EQ(c.last, 0x2684u);
	KT_EXPECT_EQ(s.w288, 0x2685u);
	for (uint32_t i = 0; i < 10; i++)
		KT_EXPECT_EQ(s.b292[i], 0x90 + i);
	KT_EXPECT_EQ(s.b260[0], 0x60);
	KT_EXPECT_EQ(s.b260[1], 0x61);
	KT_EXPECT_EQ(s.s256[0], 0x2561);
	KT_EXPECT_EQ(s.s256[1], 0x2582);
	for (uint32_t i = 0; i < 6; i++)
		KT_EXPECT_EQ(s.b262[i], 0x62 + i);
	for (uint32_t i = 0; i < 4; i++)
		KT_EXPECT_EQ(s.w268[i], 0x2680 + i);
	for (uint32_t i = 0; i < 98; i++)
		KT_EXPECT_EQ(s.b302[i], i);
	for (uint32_t i = 0; i < 7; i++)
		KT_EXPECT_EQ(s.b400[i], 0xe0 + i);
	KT_EXPECT_EQ(s.s408, 0x4080);
	KT_EXPECT_FALSE(pfestat_req_owes(r, IPC_MSG_TYPE_IFM, IF_MSG_DSL_GET_INFO, 0, 0));
	// Nothing owed any more: the record stays.
	m.w32(8, 0xdead);
	KT_EXPECT_EQ(if_pfe_dsl_ifdstat_ipc(p.d, &c, &s, m.bytes, 0), 0);
	KT_EXPECT_EQ(c.c32[0], 0x1000u);
	pfestat_req_destroy(r);
	mtx_unlock(&Giant);
}

KTEST(DslStats, ShdslReplyLandsWhereTheListsSay)
{
	mtx_lock(&Giant);
	port p("at-0/0/5", 1617, SHDSL_PORTTYPE_2WIRE);
	struct pfestat_req *r = owed(IF_MSG_SHDSL_GET_INFO);
	KT_ASSERT_TRUE(r != nullptr);
	message m(IF_MSG_SHDSL_GET_INFO, sizeof(struct shdsl_info_reply), p.d->ifd_index, r->id);
	for (uint32_t i = 0; i < 14; i++)
		m.w32(8 + 4 * i, 0x100 + i);        // counters 1 .. 14
	m.w32(64, 0x119);                         // 19
	m.w32(68, 0x120);                         // 20
	m.w64(72, 0x0115000000000115ull);         // 15
	m.w64(80, 0x0116000000000116ull);         // 16
	m.w32(88, 0x117);                         // 17
	m.w32(92, 0x118);                         // 18
	m.w32(232, 0x121);                        // 21
	m.w16(96, 0x0960);
	for (uint32_t i = 0; i < 31; i++)
		m.w16(98 + 2 * i, (uint16_t)(0x9800 + i));
	for (uint32_t i = 0; i < 6; i++)
		m.w16(160 + 2 * i, (uint16_t)(0x1600 + i));
	m.w16(172, 0x1720);
	m.w16(174, 0x1740);
	m.w16(176, 0x1760);
	for (uint32_t i = 0; i < 4; i++)
		m.w16(178 + 2 * i, (uint16_t)(0x1780 + i));
	for (uint32_t i = 0; i < 4; i++)
		m.body[186 + i] = (uint8_t)(0x86 + i);
	m.body[200] = 0xc8;
	m.body[201] = 0xc9;
	m.body[202] = 0xee;
	m.body[203] = 0xcb;
	for (uint32_t i = 0; i < 7; i++)
		m.body[204 + i] = (uint8_t)(0xd0 + i);
	m.body[211] = 0xd3;
	for (uint32_t i = 0; i < 4; i++)
		m.w16(212 + 2 * i, (uint16_t)(0x2120 + i));
	for (uint32_t i = 0; i < 3; i++)
		m.w16(220 + 2 * i, (uint16_t)(0x2200 + i));
	m.w16(226, 0x2260);
	struct shdsl_line_counters c = {};
	struct shdsl_line_status s = {};
	KT_EXPECT_EQ(if_pfe_shdsl_ifdstat_ipc(p.d, &c, &s, m.bytes, 0), 0);
	for (uint32_t i = 0; i < 14; i++)
		KT_EXPECT_EQ(c.c1_14[i], 0x100 + i);
	KT_EXPECT_EQ(c.c15_16[0], 0x0115000000000115ull);
	KT_EXPECT_EQ(c.c15_16[1], 0x0116000000000116ull);
	const uint32_t c17_21[5] = { 0x117, 0x118, 0x119, 0x120, 0x121 };
	for (uint32_t i = 0; i < 5; i++)
		KT_EXPECT_EQ(c.c17_21[i], c17_21[i]);
	for (uint32_t i = 0; i < 4; i++)
		KT_EXPECT_EQ(s.b186[i], 0x86 + i);
	for (uint32_t i = 0; i < 31; i++)
		KT_EXPECT_EQ(s.s98[i], 0x9800 + i);
	for (uint32_t i = 0; i < 6; i++)
		KT_EXPECT_EQ(s.s160[i / 2][i % 2], 0x1600 + i);
	KT_EXPECT_EQ(s.s172, 0x1720);
	KT_EXPECT_EQ(s.s174[0], 0x1740);
	KT_EXPECT_EQ(s.s174[1], 0x1760);
	for (uint32_t i = 0; i < 4; i++)
		KT_EXPECT_EQ(s.s178[i], 0x1780 + i);
	KT_EXPECT_EQ(s.s96, 0x0960);
	KT_EXPECT_EQ(s.b200[0], 0xc8);
	KT_EXPECT_EQ(s.b200[1], 0xc9);
	KT_EXPECT_EQ(s.b200[2], 0xcb);
	for (uint32_t i = 0; i < 7; i++)
		KT_EXPECT_EQ(s.b204[i], 0xd0 + i);
	KT_EXPECT_EQ(s.b211, 0xd3);
	for (uint32_t i = 0; i < 4; i++)
		KT_EXPECT_EQ(s.s212[i], 0x2120 + i);
	for (uint32_t i = 0; i < 3; i++)
		KT_EXPECT_EQ(s.s220[i], 0x2200 + i);
	KT_EXPECT_EQ(s.s226, 0x2260);
	pfestat_req_destroy(r);
	mtx_unlock(&Giant);
}

// Replies that must not touch the records: another subtype, a body one
// byte short of its layout, an id no request holds, a peer not asked;
// a relayed request is answered but keeps the records as they were.
KTEST(DslStats, RepliesThatMustNotTouchTheRecords)
{
	mtx_lock(&Giant);
	port p("at-0/0/6", 1617);
	struct dsl_line_counters c = {};
	struct dsl_line_status s = {};
	struct shdsl_line_counters sc = {};
	struct shdsl_line_status ss = {};
	struct pfestat_req *r = owed(IF_MSG_DSL_GET_INFO);
	struct pfestat_req *rs = owed(IF_MSG_SHDSL_GET_INFO);
	KT_ASSERT_TRUE(r != nullptr && rs != nullptr);
	const uint32_t full = sizeof(struct dsl_info_reply), sfull = sizeof(struct shdsl_info_reply);
	struct reply_case {
		const char *what;
		bool shdsl;
		uint16_t subtype;
		uint32_t len;
		bool own_id;
		int slot;
	};
	const reply_case cases[] = {
		{ "an SHDSL reply at the ADSL handler", false, IF_MSG_SHDSL_GET_INFO, full, true, 0 },
		{ "an ADSL reply at the SHDSL handler", true, IF_MSG_DSL_GET_INFO, sfull, true, 0 },
		{ "one byte short", false, IF_MSG_DSL_GET_INFO, full - 1, true, 0 },
		{ "one byte short, SHDSL", true, IF_MSG_SHDSL_GET_INFO, sfull - 1, true, 0 },
		{ "no request of the id", false, IF_MSG_DSL_GET_INFO, full, false, 0 },
		{ "a peer not asked", false, IF_MSG_DSL_GET_INFO, full, true, 1 },
		{ "a peer index out of range", true, IF_MSG_SHDSL_GET_INFO, sfull, true, -1 },
	};
	for (const reply_case &k : cases) {
		const uint16_t id = !k.own_id ? (uint16_t)(r->id + 1000) : k.shdsl ? rs->id : r->id;
		message m(k.subtype, k.len, p.d->ifd_index, id);
		memset(m.body + 8, 0x5a, 400);
		int e = k.shdsl ? if_pfe_shdsl_ifdstat_ipc(p.d, &sc, &ss, m.bytes, k.slot)
				: if_pfe_dsl_ifdstat_ipc(p.d, &c, &s, m.bytes, k.slot);
		KT_EXPECT_EQ(e, 0);
		KT_EXPECT_TRUE(zero(&c, sizeof(c)) && zero(&s, sizeof(s)) && zero(&sc, sizeof(sc)) && zero(&ss, sizeof(ss)));
	}
	KT_EXPECT_TRUE(pfestat_req_owes(r, IPC_MSG_TYPE_IFM, IF_MSG_DSL_GET_INFO, 0, 0));
	KT_EXPECT_TRUE(pfestat_req_owes(rs, IPC_MSG_TYPE_IFM, IF_MSG_SHDSL_GET_INFO, 0, 0));
	KT_EXPECT_EQ(if_pfe_dsl_ifdstat_ipc(nullptr, &c, &s, nullptr, 0), EINVAL);
	pfestat_req_destroy(r);
	pfestat_req_destroy(rs);

	struct pfestat_req *relayed = owed(IF_MSG_DSL_GET_INFO, PFESTAT_CF_RELAY);
	KT_ASSERT_TRUE(relayed != nullptr);
	message m(IF_MSG_DSL_GET_INFO, full, p.d->ifd_index, relayed->id);
	memset(m.body + 8, 0x5a, 400);
	KT_EXPECT_EQ(if_pfe_dsl_ifdstat_ipc(p.d, &c, &s, m.bytes, 0), 0);
	KT_EXPECT_TRUE(zero(&c, sizeof(c)) && zero(&s, sizeof(s)));
	KT_EXPECT_FALSE(pfestat_req_owes(relayed, IPC_MSG_TYPE_IFM, IF_MSG_DSL_GET_INFO, 0, 0));
	pfestat_req_destroy(relayed);
	mtx_unlock(&Giant);
}

// A device the engines do not hold is asked nothing: 0, and the request
// expects no reply.
KTEST(DslStats, AnAbsentDeviceIsAskedNothing)
{
	mtx_lock(&Giant);
	port p("at-0/0/7", 1617);
	const int assume = if_pfe_assume_present;
	if_pfe_assume_present = 0;
	struct pfestat_info info = { 0, 0, 15, IF_MSG_DSL_GET_INFO };
	struct pfestat_req *r = pfestat_req_create(sizeof(struct pfestat_req), &info, &no_ops);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(if_msg_dsl_get_info(p.d, r), 0);
	KT_EXPECT_EQ(if_msg_shdsl_get_info(p.d, r), 0);
	KT_EXPECT_TRUE(LIST_EMPTY(&r->sendmasks));
	KT_EXPECT_EQ(if_msg_dsl_get_info(p.d, nullptr), EINVAL);
	if_pfe_assume_present = assume;
	pfestat_req_destroy(r);
	mtx_unlock(&Giant);
}

// The line information request reaches every engine holding the port as
// the 12-byte body, the request then expects each one's reply, and only
// the last engine's reply ends it.
KTEST(DslStats, RequestReachesTheEnginesAndTheirRepliesEndIt)
{
	pfet::fe f[2];
	int slot[2];
	struct socket *so = nullptr;
	KT_ASSERT_TRUE(pfet::ifm_engines(f, slot, &so));
	struct ifd_t *d = pfet::ifm_port(so, f[0], "ge-0/0/2");
	KT_ASSERT_TRUE(d != nullptr);
	struct subtype_case {
		uint16_t subtype;
		int (*ask)(struct ifd_t *, struct pfestat_req *);
	};
	const subtype_case cases[] = { { IF_MSG_DSL_GET_INFO, if_msg_dsl_get_info },
		{ IF_MSG_SHDSL_GET_INFO, if_msg_shdsl_get_info } };
	for (const subtype_case &k : cases) {
		f[0].ngot = f[1].ngot = 0;
		struct pfestat_info info = { 0, 0, 15, k.subtype };
		mtx_lock(&Giant);
		struct pfestat_req *r = pfestat_req_create(sizeof(struct pfestat_req), &info, &no_ops);
		KT_ASSERT_TRUE(r != nullptr);
		KT_EXPECT_EQ(k.ask(d, r), 0);
		const uint16_t id = r->id;
		for (int i = 0; i < 2; i++)
			KT_EXPECT_TRUE(pfestat_req_owes(r, IPC_MSG_TYPE_IFM, k.subtype, 0, (uint32_t)slot[i]));
		mtx_unlock(&Giant);
		const uint8_t want[12] = { (uint8_t)(d->ifd_index >> 24), (uint8_t)(d->ifd_index >> 16),
			(uint8_t)(d->ifd_index >> 8), (uint8_t)d->ifd_index, (uint8_t)(id >> 8), (uint8_t)id };
		for (int i = 0; i < 2; i++) {
			const int at = pfet::ifm_wait(f[i], k.subtype, d->ifd_index);
			KT_ASSERT_TRUE(at >= 0);
			const pfet::msg &g = f[i].got[at];
			KT_EXPECT_EQ(g.length, sizeof(struct dsl_info_req));
			KT_EXPECT_EQ(memcmp(g.body, want, sizeof(want)), 0);
			KT_EXPECT_EQ(pfet::ifm_count(f[i], k.subtype, d->ifd_index), 1);
		}

		mtx_lock(&Giant);
		const bool adsl = k.subtype == IF_MSG_DSL_GET_INFO;
		message m(k.subtype, adsl ? sizeof(struct dsl_info_reply) : sizeof(struct shdsl_info_reply), d->ifd_index, id);
		struct dsl_line_counters c = {};
		struct dsl_line_status s = {};
		struct shdsl_line_counters sc = {};
		struct shdsl_line_status ss = {};
		for (int i = 0; i < 2; i++) {
			KT_EXPECT_EQ((r->flags & PFESTAT_F_DONE) != 0, i == 2);
			m.w32(8, 0x31 + i);
			KT_EXPECT_EQ(adsl ? if_pfe_dsl_ifdstat_ipc(d, &c, &s, m.bytes, slot[i])
					  : if_pfe_shdsl_ifdstat_ipc(d, &sc, &ss, m.bytes, slot[i]), 0);
			KT_EXPECT_EQ(adsl ? c.c32[0] : sc.c1_14[0], 0x31u + i);
		}
		KT_EXPECT_TRUE((r->flags & PFESTAT_F_DONE) != 0);
		pfestat_req_destroy(r);
		mtx_unlock(&Giant);
	}
	soclose(so);
}
