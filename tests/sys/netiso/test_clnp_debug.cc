// CLNP's traces and their formatting: addresses as "[len] hex" (a socket
// address with its selector in brackets), hex runs, buffer dumps in rows of
// eight, a trace printed only while its switch is on; the templates of the
// system's own datagrams; raw CLNP's protocol index; a source route never
// advances.
#include <initializer_list>

#include "sys/msgbuf.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_console.h"

namespace {

struct iso_nsap nsap(std::initializer_list<uint8_t> b)
{
	struct iso_nsap a = {};
	for (uint8_t v : b)
		a.isoa_genaddr[a.isoa_len++] = v;
	return a;
}

// A data datagram's header of the given lifetime, without options.
struct mbuf *datagram(uint8_t ttl)
{
	const uint8_t h[] = { 0x81, 17, 1, ttl, 0x1c, 0, 17, 0, 0, 3, 0x49, 0, 1, 3, 0x49, 0, 2 };
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m != nullptr) {
		memcpy(mtod(m, uint8_t *), h, sizeof(h));
		m->m_len = m->m_pkthdr.len = (int)sizeof(h);
	}
	return m;
}

} // namespace

KTEST(ClnpDebug, AddressesAndHexRuns)
{
	const struct iso_nsap a = nsap({ 0x49, 0x00, 0x01, 0xab });
	KT_EXPECT_STREQ(clnp_iso_addrp(&a), "[4] 490001ab");
	const struct iso_nsap empty = {};
	KT_EXPECT_STREQ(clnp_iso_addrp(&empty), "[0] ");
	struct iso_sockaddr s = blank_siso;
	s.siso_addr = a;
	s.siso_tlen = 2;
	s.siso_pad[0] = 0x0f;
	s.siso_pad[1] = 0xa0;
	KT_EXPECT_STREQ(clnp_saddr_isop(&s), "[4] 490001ab(0fa0)");
	// a selector length past the record is held to what it has
	s.siso_tlen = 200;
	KT_EXPECT_EQ(strlen(clnp_saddr_isop(&s)), strlen("[4] 490001ab()") + 2 * sizeof(s.siso_pad));
	char buf[16];
	const uint8_t b[] = { 0x00, 0x7f, 0xff };
	char *end = clnp_hexp(b, 3, buf);
	KT_EXPECT_EQ(end - buf, 6);
	KT_EXPECT_STREQ(buf, "007fff");
	KT_EXPECT_TRUE(clnp_hexp(b, 0, buf) == buf);
}

KTEST(ClnpDebug, DumpRowsOfEight)
{
	const uint8_t b[] = { 'A', 'b', 0x01, 0x7f, 0x80, '1', '2', '3', 'z' };
	u_int seq = msgbufp->write_seq;
	Dump_buf(b, (int)sizeof(b));
	char out[1024];
	console_since(seq, out, sizeof(out));
	KT_EXPECT_TRUE(strstr(out, " len 0x9\n") != nullptr);
	KT_EXPECT_TRUE(strstr(out, "+0:\t41/65\t62/98\t1/1\t7f/127\t80/128\t31/49\t32/50\t33/51\tAb.\x7f.123\n") != nullptr);
	KT_EXPECT_TRUE(strstr(out, "+8:\t7a/122\t\t\t\t\t\t\t\tz\n") != nullptr);
}

KTEST(ClnpDebug, TracesFollowTheirSwitch)
{
	const uint8_t saved = vexo_debug[VEXO_FORWARD];
	const char *want = "clnp_forward: discarding datagram because ttl is zero";
	for (uint8_t on : { 0, 1 }) {
		vexo_debug[VEXO_FORWARD] = on;
		struct mbuf *m = datagram(1);
		KT_ASSERT_TRUE(m != nullptr);
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(clnp_forward(nullptr, m), 0);
		char out[1024];
		console_since(seq, out, sizeof(out));
		KT_EXPECT_EQ(strstr(out, want) != nullptr, on != 0);
	}
	vexo_debug[VEXO_FORWARD] = saved;
}

KTEST(ClnpDebug, TemplatesAndRawIndex)
{
	const struct {
		const uint8_t *t;
		uint8_t type;
	} cases[] = { { raw_template, 0xbd }, { echo_template, 0xbe }, { echor_template, 0xbf }, { dt_template, 0xbc } };
	for (const auto &c : cases) {
		const uint8_t want[CLNP_FIXED_LEN] = { 0x81, 0, 1, 0x1e, c.type, 0, 0, 0, 0 };
		KT_EXPECT_EQ(memcmp(c.t, want, sizeof(want)), 0);
	}
	// raw CLNP's entry is the domain's fourth
	KT_EXPECT_EQ(clnp_protox[255], 3);
	KT_EXPECT_EQ(clnp_protox[0], 0);
}

KTEST(ClnpDebug, SourceRoutesNeverAdvance)
{
	// a source route of one 3-byte entry, its pointer at that entry
	const uint8_t opt[] = { 0xc8, 6, 0, 3, 3, 0x49, 0, 9 };
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	KT_ASSERT_TRUE(m != nullptr);
	memcpy(mtod(m, uint8_t *), opt, sizeof(opt));
	m->m_len = m->m_pkthdr.len = (int)sizeof(opt);
	struct clnp_optidx oidx = {};
	oidx.cni_srcrt_s = 2;
	oidx.cni_srcrt_len = 6;
	const struct iso_nsap a = nsap({ 0x49, 0, 9 });
	KT_EXPECT_EQ(clnp_ours(&a), 0);
	const uint8_t saved = vexo_debug[VEXO_OPTS];
	vexo_debug[VEXO_OPTS] = 1;
	u_int seq = msgbufp->write_seq;
	clnp_update_srcrt(m, &oidx);
	char out[1024];
	console_since(seq, out, sizeof(out));
	KT_EXPECT_TRUE(strstr(out, "clnp_update_srcrt: current src rt: [3] 490009") != nullptr);
	KT_EXPECT_EQ(memcmp(mtod(m, uint8_t *), opt, sizeof(opt)), 0);
	// the pointer past the option: terminated
	mtod(m, uint8_t *)[3] = 7;
	seq = msgbufp->write_seq;
	clnp_update_srcrt(m, &oidx);
	console_since(seq, out, sizeof(out));
	KT_EXPECT_TRUE(strstr(out, "clnp_update_srcrt: src rt terminated") != nullptr);
	vexo_debug[VEXO_OPTS] = saved;
	KT_EXPECT_EQ(clnp_ctloutput(), 0);
	m_freem(m);
}
