// The IPv4 firewall glue against an engine of the test's own that gives
// the verdicts it is told: filters that do not exist, what each verdict
// does to the packet, the keys of the four formats, the marks, and the
// log line.
#include "sys/net/if/if_family.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/ip_var.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/net/dfw/kt_dfw.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

using arptest::W;

struct engine_state {
	int verdict;
	struct dfw_result r;
	struct dph program;
	uint8_t key[64];
	int key_len;
	int calls;
	bool log;   // the term logs
} E;

struct dfw_filter the_filter;

const struct dfw_filter *lookup(uint32_t index) { return index == 7 ? &the_filter : nullptr; }

int match(uint32_t, struct dph *, int key_len, const uint8_t *key, int, const struct dfw_summary *s, dfw_police_t,
    dfw_alert_t alert, dfw_dialer_t, struct iff_t *, void *, int, struct dfw_result *r)
{
	E.calls++;
	if (E.log)
		alert(s, E.verdict);
	E.key_len = key_len;
	memcpy(E.key, key, (size_t)key_len);
	*r = E.r;
	return E.verdict;
}

const struct dfw_engine_ops ops = { lookup, match };

void engine(int format, int verdict, uint8_t action)
{
	memset(&E, 0, sizeof(E));
	E.program.dph_version = (uint8_t)(format << 4);
	the_filter.image = &E.program;
	the_filter.index = 7;
	E.verdict = verdict;
	E.r = { action, 0, -1, -1 };
	dfw_engine = &ops;
}

// A TCP or UDP packet from 192.0.2.2:1234 to 192.0.2.1:22 as received on
// the test unit; off is the fragment field.
struct mbuf *packet(uint8_t proto, uint16_t off = 0)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 40;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, 40);
	p[0] = 0x45;
	p[1] = 0x10;
	be16enc(p + 2, 40);
	be16enc(p + 6, off);
	p[8] = 64;
	p[9] = proto;
	be32enc(p + 12, rttest::ip(192, 0, 2, 2));
	be32enc(p + 16, rttest::ip(192, 0, 2, 1));
	be16enc(p + 10, in_cksum_buf(p, 20));
	be16enc(p + 20, 1234);
	be16enc(p + 22, 22);
	p[33] = 0x12;   // TCP flags
	m->m_pkthdr.rcvidx = W.unit->ifl_index;
	return m;
}

bool log_has(u_int seq, const char *text)
{
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	return strstr(got, text) != nullptr;
}

} // namespace

KTEST(InDfw, VerdictsCarriedOut)
{
	arptest::make();
	// errors go out from the table's address
	in_rtb_state_get(0, true)->def_local = rttest::ip(192, 0, 2, 1);
	engine(0, 0, 0);
	struct mbuf *m = packet(17);
	KT_EXPECT_EQ(in_dfw_match(8, m, W.iff, nullptr, 0, 0, 0), DFW_ACCEPT);
	KT_EXPECT_EQ(E.calls, 0);   // a filter that does not exist accepts
	uint8_t redirect[8];
	struct {
		int verdict;
		uint8_t action;
		bool keep;
		int want;
		bool consumed;
	} cases[] = {
		{ DFW_ACCEPT, 0, false, DFW_ACCEPT, false },
		{ DFW_DISCARD, 0, false, DFW_DISCARD, false },
		{ DFW_REROUTE, 0, true, DFW_REROUTE, false },
		{ DFW_REROUTE, 0, false, DFW_DISCARD, false },
		{ DFW_POLICED, 0, false, DFW_POLICED, false },
		{ 9, 0, false, DFW_DISCARD, false },
		{ DFW_REJECT, 13, false, DFW_REJECT, true },
		// on UDP the reset action is an unreachable of that code
		{ DFW_REJECT, DFW_ACTION_TCP_RESET, false, DFW_REJECT, true },
	};
	for (auto &c : cases) {
		engine(0, c.verdict, c.action);
		uint32_t unreach = icmpstat.c[ICMPS_OUTHIST + ICMP_UNREACH];
		int got = in_dfw_match(7, m, W.iff, c.keep ? redirect : nullptr, 0, 0, 0);
		KT_EXPECT_EQ(got, c.want);
		KT_EXPECT_EQ(E.calls, 1);
		KT_EXPECT_EQ(icmpstat.c[ICMPS_OUTHIST + ICMP_UNREACH], unreach + (c.consumed ? 1u : 0u));
		if (c.consumed)
			m = packet(17);
	}
	m_freem(m);
}

KTEST(InDfw, KeysOfTheFormats)
{
	arptest::make();
	struct {
		int format, len;
		int dst_at, proto_at, ports_at, flags_at, tos_at, ttl_at, len_at;
		uint16_t len_value;
	} cases[] = { { 0, 29, 8, 16, 17, 28, 25, -1, 2, 40 }, { 1, 31, 12, 20, 21, 28, 25, 30, 2, 52 },
		{ 2, 35, 12, 20, 21, 32, 29, 34, 8, 40 }, { 3, 64, 16, 24, 25, 36, 33, 38, 11, 40 } };
	for (auto &c : cases) {
		engine(c.format, 0, 0);
		struct mbuf *m = packet(6);
		KT_EXPECT_EQ(in_dfw_match(7, m, W.iff, nullptr, 0, 0, 0), DFW_ACCEPT);
		KT_ASSERT_EQ(E.key_len, c.len);
		KT_EXPECT_EQ(be32dec(E.key + c.dst_at), rttest::ip(192, 0, 2, 1));
		KT_EXPECT_EQ(be32dec(E.key + c.dst_at + 4), rttest::ip(192, 0, 2, 2));
		KT_EXPECT_EQ(E.key[c.proto_at], 6);
		KT_EXPECT_EQ(be16dec(E.key + c.ports_at), 1234);
		KT_EXPECT_EQ(E.key[c.flags_at], 0x12);
		KT_EXPECT_EQ(E.key[c.tos_at], 0x10);
		if (c.ttl_at >= 0)
			KT_EXPECT_EQ(E.key[c.ttl_at], 64);
		KT_EXPECT_EQ(be16dec(E.key + c.len_at), c.len_value);
		KT_EXPECT_EQ(E.key[c.format == 2 || c.format == 3 ? 1 : 0], 0);
		m_freem(m);
		// a second fragment has no ports and no flags
		m = packet(6, 0x0010);
		in_dfw_match(7, m, W.iff, nullptr, 0, 0, 0);
		KT_EXPECT_EQ(be32dec(E.key + c.ports_at), 0u);
		KT_EXPECT_EQ(E.key[c.flags_at], 0);
		m_freem(m);
	}
	// another format matches nothing and never reaches the engine
	engine(4, DFW_DISCARD, 0);
	struct mbuf *m = packet(6);
	KT_EXPECT_EQ(in_dfw_match(7, m, W.iff, nullptr, 0, 0, 0), DFW_ACCEPT);
	KT_EXPECT_EQ(E.calls, 0);
	m_freem(m);
}

KTEST(InDfw, MarksAndDscpRewrite)
{
	arptest::make();
	engine(0, DFW_ACCEPT, 0);
	E.r.fc = 3;
	E.r.dscp = 46;
	struct mbuf *m = packet(17);
	KT_EXPECT_EQ(in_dfw_match(7, m, W.iff, nullptr, 0, 1, 1), DFW_ACCEPT);
	struct m_tag *fc = m_tag_locate(m, MTAG_ABI_COMPAT, 62, nullptr);
	KT_ASSERT_TRUE(fc != nullptr);
	KT_EXPECT_EQ(*reinterpret_cast<uint8_t *>(fc + 1), 3);
	struct ip *ip = mtod(m, struct ip *);
	KT_EXPECT_EQ(ip->ip_tos, 46 << 2);
	KT_EXPECT_EQ(in_cksum_mbuf(m, 0, 20), 0);   // the header checksum follows
	m_freem(m);
}

KTEST(InDfw, LogLineAndDump)
{
	arptest::make();
	int fd = kt_klog_open();
	struct dfw_summary s;
	struct mbuf *m = packet(6);
	in_dfw_summarize(m, W.iff, 0, &s);
	u_int seq = msgbufp->write_seq;
	in_dfw_alert(&s, DFW_DISCARD);
	KT_EXPECT_TRUE(log_has(seq, "FW: ge-0/0/1.0   D  tcp 192.0.2.2 192.0.2.1  1234    22\n"));
	// an index without a family is shown as such
	be32enc(s.rcv_ifl, 0xfffff);
	seq = msgbufp->write_seq;
	in_dfw_alert(&s, 4);
	KT_EXPECT_TRUE(log_has(seq, "FW: iif 1048575     tcp 192.0.2.2 192.0.2.1  1234    22\n"));
	engine(0, DFW_DISCARD, DFW_ACTION_DUMP);
	seq = msgbufp->write_seq;
	KT_EXPECT_EQ(in_dfw_match(7, m, W.iff, nullptr, 0, 0, 0), DFW_DISCARD);
	KT_EXPECT_TRUE(log_has(seq, " Packet in FW : 451000280000000040"));
	KT_EXPECT_TRUE(log_has(seq, " Filter idx: 7 ifl index "));
	m_freem(m);
	if (fd >= 0)
		kt_klog_close(fd);
}

namespace {

struct fent {
	uint8_t kind;
	uint32_t value;
};

// A family filter list of (kind, value) entries.
struct filter_list {
	uint8_t bytes[IFF_FILTERS_HDR + 4 * sizeof(struct iff_filter_entry)];
	void set(struct iff_t *iff, const fent *entries, uint16_t n)
	{
		memset(bytes, 0, sizeof(bytes));
		for (uint16_t i = 0; i < n; i++) {
			auto *x = reinterpret_cast<struct iff_filter_entry *>(bytes + IFF_FILTERS_HDR) + i;
			x->kind = entries[i].kind;
			x->value = entries[i].value;
		}
		memcpy(bytes, &n, 2);
		iff->iff_filters = bytes;
	}
};

} // namespace

// The output filter is found past leading input filters and interface
// groups and nowhere else.
KTEST(InDfw, OutputFilterSearch)
{
	arptest::make();
	static filter_list fl;
	struct {
		fent entries[3];
		uint16_t n;
		int found;
		uint32_t filter;
		int pos;
	} cases[] = {
		{ { { 129, 9 } }, 1, 1, 9, 0 },
		{ { { 1, 5 }, { 7, 3 }, { 129, 9 } }, 3, 1, 9, 2 },
		{ { { 7, 3 }, { 10, 4 }, { 129, 9 } }, 3, 0, 0, 1 },
		{ { { 1, 5 } }, 1, 0, 0, 1 },
	};
	for (auto &c : cases) {
		fl.set(W.iff, c.entries, c.n);
		uint32_t f = 0;
		int pos = -1;
		KT_EXPECT_EQ(in_dfw_output_filter(W.iff, &f, &pos), c.found);
		KT_EXPECT_EQ(f, c.filter);
		KT_EXPECT_EQ(pos, c.pos);
	}
	W.iff->iff_filters = nullptr;
	uint32_t f = 0;
	int pos = -1;
	KT_EXPECT_EQ(in_dfw_output_filter(W.iff, &f, &pos), 0);
}

// The Ethernet output slot runs the leaving family's output filter where
// the kernel applies it: a discard is EPERM, a policer's ECANCELED, and
// neither sends a frame; an accept sends it.
KTEST(InDfw, OutputSlotRunsTheOutputFilter)
{
	arptest::make();
	static filter_list fl;
	const fent list[] = { { 1, 3 }, { 129, 7 } };
	fl.set(W.iff, list, 2);
	struct {
		int verdict;
		bool kernel_filters;
		int error;
		int frames;
	} cases[] = {
		{ DFW_DISCARD, false, 0, 1 },   // not applied on this interface
		{ DFW_DISCARD, true, EPERM, 0 },
		{ DFW_POLICED, true, ECANCELED, 0 },
		{ DFW_ACCEPT, true, 0, 1 },
	};
	for (auto &c : cases) {
		engine(0, c.verdict, 0);
		W.iff->iff_flags = c.kernel_filters ? IFF_HI_KERNEL_OUTPUT_FILTER << 32 : 0;
		W.nframes = 0;
		struct mbuf *m = packet(17);
		m->m_pkthdr.rcvidx = 0;
		KT_EXPECT_EQ(in_ether_moutput(W.iff, m, nullptr), c.error);
		KT_EXPECT_EQ(W.nframes, c.frames);
		KT_EXPECT_EQ(E.calls, c.kernel_filters ? 1 : 0);
	}
	// output filters run in the output direction: no interface group
	engine(0, DFW_ACCEPT, 0);
	const fent grouped[] = { { 7, 3 }, { 129, 7 } };
	fl.set(W.iff, grouped, 2);
	KT_EXPECT_EQ(in_ether_moutput(W.iff, packet(17), nullptr), 0);
	KT_EXPECT_EQ(E.calls, 1);
	KT_EXPECT_EQ(E.key[1], 0);
	W.iff->iff_filters = nullptr;
	W.iff->iff_flags = 0;
}

// A locally sent packet meets the output filter of its table's loopback
// family first, on every interface.
KTEST(InDfw, LoopbackOutputFilterOnLocalPackets)
{
	arptest::make();
	// the test unit's family stands for the table's loopback family
	struct in_rtb_state *t = in_rtb_state_get(0, true);
	KT_ASSERT_TRUE(t != nullptr);
	struct iff_t *saved = t->loop_iff;
	t->loop_iff = W.iff;
	static filter_list fl;
	const fent list[] = { { 129, 7 } };
	fl.set(t->loop_iff, list, 1);
	struct {
		int verdict;
		int error;
	} cases[] = { { DFW_DISCARD, EPERM }, { DFW_POLICED, ECANCELED } };
	for (auto &c : cases) {
		engine(0, c.verdict, 0);
		struct mbuf *m = packet(17);
		m->m_pkthdr.rcvidx = 0;
		uint8_t *p = mtod(m, uint8_t *);
		be32enc(p + 12, rttest::ip(192, 0, 2, 1));
		be32enc(p + 16, rttest::ip(192, 0, 2, 2));
		KT_EXPECT_EQ(ip_output(m, W.rtb, nullptr, 0, nullptr), c.error);
		KT_EXPECT_EQ(E.calls, 1);
	}
	t->loop_iff->iff_filters = nullptr;
	t->loop_iff = saved;
}

// A reject with the reset action on a TCP segment answers it with a reset
// (from the destination, to the sender) and logs the firewall line.
KTEST(InDfw, TcpRejectSendsResetAndLogs)
{
	arptest::make();
	in_rtb_state_get(0, true)->def_local = rttest::ip(192, 0, 2, 1);
	struct arpnh *an = arptest::routed_entry(rttest::ip(192, 0, 2, 2));
	KT_ASSERT_TRUE(an != nullptr);
	int fd = kt_klog_open();
	engine(0, DFW_REJECT, DFW_ACTION_TCP_RESET);
	E.log = true;
	struct mbuf *m = packet(6);
	uint8_t *p = mtod(m, uint8_t *);
	be32enc(p + 24, 1000);     // sequence
	p[32] = 0x50;              // data offset 5
	p[33] = 0x02;              // SYN
	// the TCP checksum over the pseudo-header and the segment
	uint8_t ph[12 + 20];
	memcpy(ph, p + 12, 8);
	ph[8] = 0;
	ph[9] = 6;
	be16enc(ph + 10, 20);
	memcpy(ph + 12, p + 20, 20);
	be16enc(p + 36, in_cksum_buf(ph, sizeof(ph)));
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(in_dfw_match(7, m, W.iff, nullptr, 0, 0, 0), DFW_REJECT);
	KT_EXPECT_TRUE(log_has(seq, "FW: ge-0/0/1.0   R  tcp 192.0.2.2 192.0.2.1  1234    22\n"));
	// the reset waits on the sender's resolution
	KT_ASSERT_EQ(an->an_hold_count, 1u);
	const uint8_t *r = mtod(an->an_hold, const uint8_t *);
	KT_EXPECT_EQ(r[9], 6);
	KT_EXPECT_EQ(be32dec(r + 12), rttest::ip(192, 0, 2, 1));
	KT_EXPECT_EQ(be32dec(r + 16), rttest::ip(192, 0, 2, 2));
	KT_EXPECT_EQ(be16dec(r + 20), 22);
	KT_EXPECT_EQ(be16dec(r + 22), 1234);
	KT_EXPECT_EQ(r[33] & 0x04, 0x04);   // RST
	KT_EXPECT_EQ(be32dec(r + 28), 1001u);   // acknowledges the SYN
	if (fd >= 0)
		kt_klog_close(fd);
}

// The kernel's own engine behind the glue: a filter installed in the table
// discards, counts and rejects what its terms say, with the ICMP code of
// the term.
KTEST(InDfw, KernelEngineVerdicts)
{
	arptest::make();
	in_rtb_state_get(0, true)->def_local = rttest::ip(192, 0, 2, 1);
	dfw_engine = &dfw_kernel_engine;
	static dfwasm::program p;
	dfwasm::init(&p, DPH_PROTO_INET, 0, "glue");
	uint32_t c = dfwasm::counter(&p, "udp");
	dfwasm::action_spec reject = {};
	reject.kind = DPA_REJECT;
	reject.code = 13;
	reject.flags = DPA_COUNT | DPA_ALERT;
	reject.counter = c;
	dfwasm::action_spec accept = {};
	dfwasm::term_begin(&p);
	dfwasm::eq8(&p, dfwasm::V4_PROTO, 17);
	dfwasm::eq16(&p, dfwasm::V4_L4 + 2, 22);
	dfwasm::term_end(&p, (int)dfwasm::action(&p, reject));
	dfwasm::term_begin(&p);
	dfwasm::term_end(&p, (int)dfwasm::action(&p, accept));
	KT_ASSERT_EQ(ktdfw::install(21, p), 0);
	int fd = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	uint32_t unreach = icmpstat.c[ICMPS_OUTHIST + ICMP_UNREACH];
	KT_EXPECT_EQ(in_dfw_match(21, packet(17), W.iff, nullptr, 0, 0, 0), DFW_REJECT);
	KT_EXPECT_EQ(icmpstat.c[ICMPS_OUTHIST + ICMP_UNREACH], unreach + 1);
	KT_EXPECT_EQ(ktdfw::counter(21, "udp")->dpc_packets, 1u);
	KT_EXPECT_TRUE(log_has(seq, "FW: ge-0/0/1.0   R  udp 192.0.2.2 192.0.2.1  1234    22\n"));
	// TCP to the same port meets the accepting term
	struct mbuf *m = packet(6);
	KT_EXPECT_EQ(in_dfw_match(21, m, W.iff, nullptr, 0, 0, 0), DFW_ACCEPT);
	m_freem(m);
	KT_EXPECT_EQ(ktdfw::counter(21, "udp")->dpc_packets, 1u);
	if (fd >= 0)
		kt_klog_close(fd);
	ktdfw::remove_all();
}
