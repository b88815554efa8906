// The key engine's timer and counters on the virtual clock: larval SAs and
// acquire records age out, acquires are rate-limited, soft lifetimes kill
// unused SAs silently and expire used ones with a notice, idle policies
// expire and are unlinked a tick later; the writers' refusals are counted.
#include "sys/sys/kernel.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/time.h"
#include "tests/sys/netkey/kt_pfkey.h"

namespace {

// Registers so for ESP; the supported list it answers is read.
void kt_register_esp(struct socket *so)
{
	kt_pfkey_msg m;
	kt_pfkey_hdr(m, SADB_REGISTER, SADB_SATYPE_ESP);
	KT_EXPECT_EQ(kt_pfkey_ask(so, m), 0);
}

int kt_get(struct socket *so, uint32_t spi)
{
	kt_pfkey_msg m;
	kt_pfkey_esp(m, SADB_GET, spi);
	m.len = sizeof(struct sadb_msg) + sizeof(struct sadb_sa) + 2 * 24;   // no keys
	return kt_pfkey_ask(so, m);
}

// A key manager's acquire for the index .1 -> .dst.
void kt_acquire(struct socket *so, uint8_t dst)
{
	kt_pfkey_msg m;
	kt_pfkey_hdr(m, SADB_ACQUIRE, SADB_SATYPE_ESP);
	kt_pfkey_addrs(m, 1, dst);
	struct sadb_prop *p = m.put<struct sadb_prop>(sizeof(struct sadb_prop) + sizeof(struct sadb_comb));
	p->sadb_prop_len = (uint16_t)((sizeof(*p) + sizeof(struct sadb_comb)) / PFKEY_UNIT);
	p->sadb_prop_exttype = SADB_EXT_PROPOSAL;
	KT_EXPECT_EQ(kt_pfkey_write(so, m), 0);
}

// The kernel's acquire notices waiting on so (the key manager's own
// messages, sequence 0, are not counted).
int kt_notices(struct socket *so, uint32_t *seq)
{
	kt_pfkey_msg m;
	int n = 0;
	while (kt_pfkey_read(so, m))
		if (m.hdr()->sadb_msg_type == SADB_ACQUIRE && m.hdr()->sadb_msg_seq != 0) {
			n++;
			*seq = m.hdr()->sadb_msg_seq;
		}
	return n;
}

} // namespace

KTEST(KeyTimer, LarvalSasGoAfterTheirLifetime)
{
	struct socket *so = kt_pfkey_socket();
	kt_pfkey_msg m;
	kt_pfkey_getspi(m, 2, 0x700);
	KT_ASSERT_EQ(kt_pfkey_ask(so, m), 0);
	KT_EXPECT_EQ(kt_get(so, 0x700), 0);
	pause("kt_key", 28 * hz);
	KT_EXPECT_EQ(kt_get(so, 0x700), 0);   // larval at 28 s
	pause("kt_key", 4 * hz);
	KT_EXPECT_EQ(kt_get(so, 0x700), ENOENT);   // gone after 30 s
	soclose(so);
}

KTEST(KeyTimer, AcquiresAreRateLimitedAndForgotten)
{
	struct socket *km = kt_pfkey_socket(), *so = kt_pfkey_socket();
	kt_register_esp(km);
	KT_ASSERT_EQ(key_blockacq_count, 10);
	uint32_t first = 0, seq = 0;
	int sent[13];
	for (int i = 0; i < 13; i++) {
		kt_acquire(so, 9);
		sent[i] = kt_notices(km, &seq);
		if (i == 0)
			first = seq;
	}
	KT_EXPECT_EQ(sent[0], 1);
	for (int i = 1; i < 12; i++)
		KT_EXPECT_EQ(sent[i], 0);
	KT_EXPECT_EQ(sent[12], 1);   // the 13th
	KT_EXPECT_EQ(seq, first);   // again with the record's number

	// Another index's record is forgotten after 20 s: its next acquire is
	// a notice with a new number.
	kt_acquire(so, 10);
	uint32_t other = 0;
	KT_EXPECT_EQ(kt_notices(km, &other), 1);
	pause("kt_key", 18 * hz);
	kt_acquire(so, 10);
	KT_EXPECT_EQ(kt_notices(km, &seq), 0);   // still blocked at 18 s
	pause("kt_key", 4 * hz);
	kt_acquire(so, 10);
	KT_EXPECT_EQ(kt_notices(km, &seq), 1);   // forgotten after 20 s
	KT_EXPECT_NE(seq, other);
	soclose(so);
	soclose(km);
}

KTEST(KeyTimer, SoftAddTimeKillsUnusedSasAndExpiresUsedOnes)
{
	struct socket *km = kt_pfkey_socket(), *so = kt_pfkey_socket();
	kt_register_esp(km);
	const uint32_t spis[] = { 0x800, 0x801 };
	for (uint32_t spi : spis) {
		kt_pfkey_msg m;
		kt_pfkey_esp(m, SADB_ADD, spi);
		kt_pfkey_lifetime(m, SADB_EXT_LIFETIME_HARD, 100);
		kt_pfkey_lifetime(m, SADB_EXT_LIFETIME_SOFT, 10);
		KT_ASSERT_EQ(kt_pfkey_ask(so, m), 0);
	}
	struct secasvar *used = kt_sav_of(0x801);
	KT_ASSERT_TRUE(used != nullptr);
	struct mbuf *pkt = m_gethdr(M_WAITOK, MT_DATA);
	pkt->m_pkthdr.len = 100;
	key_sa_recordxfer(used, pkt);
	m_freem(pkt);
	kt_pfkey_count(km, SADB_ADD);

	pause("kt_key", 9 * hz);
	KT_EXPECT_EQ(kt_pfkey_count(km, SADB_EXPIRE), 0);
	KT_EXPECT_EQ(kt_get(so, 0x800), 0);
	pause("kt_key", 3 * hz);
	uint32_t seq = 0;
	KT_EXPECT_EQ(kt_pfkey_count(km, SADB_EXPIRE, &seq), 1);   // one notice, for the used SA
	KT_EXPECT_EQ(kt_get(so, 0x800), ENOENT);   // the unused one died
	KT_ASSERT_EQ(kt_get(so, 0x801), 0);
	KT_EXPECT_EQ(used->state, SADB_SASTATE_DYING);
	soclose(so);
	soclose(km);
}

KTEST(KeyTimer, IdlePoliciesExpireAndGoATickLater)
{
	struct socket *km = kt_pfkey_socket(), *so = kt_pfkey_socket();
	kt_register_esp(km);
	kt_pfkey_msg m;
	kt_pfkey_hdr(m, SADB_X_SPDADD, SADB_SATYPE_UNSPEC);
	kt_pfkey_addrs(m, 1, 2);
	struct sadb_x_policy *p = m.put<struct sadb_x_policy>();
	p->sadb_x_policy_len = sizeof(*p) / PFKEY_UNIT;
	p->sadb_x_policy_exttype = SADB_X_EXT_POLICY;
	p->sadb_x_policy_type = IPSEC_POLICY_DISCARD;
	p->sadb_x_policy_dir = IPSEC_DIR_OUTBOUND;
	kt_pfkey_lifetime(m, SADB_EXT_LIFETIME_HARD, 0, 60);
	KT_ASSERT_EQ(kt_pfkey_ask(so, m), 0);
	kt_pfkey_count(km, SADB_X_SPDADD);

	kt_pfkey_msg dump;
	pause("kt_key", 59 * hz);
	KT_EXPECT_EQ(kt_pfkey_count(km, SADB_X_SPDEXPIRE), 0);
	// Tick by tick: the notice, then the unlink one tick later.
	int notice_at = -1, dumped_after = -1;
	for (int s = 0; s < 5 && dumped_after < 0; s++) {
		pause("kt_key", hz);
		if (notice_at < 0 && kt_pfkey_count(km, SADB_X_SPDEXPIRE) == 1) {
			notice_at = s;
			kt_pfkey_hdr(dump, SADB_X_SPDDUMP, SADB_SATYPE_UNSPEC);
			KT_EXPECT_EQ(kt_pfkey_ask(so, dump), 0);   // still linked, dead
			continue;
		}
		if (notice_at >= 0) {
			kt_pfkey_hdr(dump, SADB_X_SPDDUMP, SADB_SATYPE_UNSPEC);
			int error = kt_pfkey_ask(so, dump);
			if (error == ENOENT)
				dumped_after = s - notice_at;
		}
	}
	KT_EXPECT_GE(notice_at, 0);
	KT_EXPECT_EQ(dumped_after, 1);
	soclose(so);
	soclose(km);
}

KTEST(KeyCounters, RefusedWritesAreCounted)
{
	struct socket *so = kt_pfkey_socket();
	kt_pfkey_msg m;
	kt_pfkey_hdr(m, SADB_FLUSH, SADB_SATYPE_UNSPEC);
	struct pfkeystat before = pfkeystat;
	KT_EXPECT_EQ(kt_pfkey_write(so, m, 23), EINVAL);
	KT_EXPECT_EQ(pfkeystat.out_tooshort, before.out_tooshort + 1);

	kt_pfkey_esp(m, SADB_GET, 0x900);
	kt_pfkey_addr(m, SADB_EXT_ADDRESS_SRC, 3);
	KT_EXPECT_EQ(kt_pfkey_write(so, m), EINVAL);
	KT_EXPECT_EQ(pfkeystat.out_dupext, before.out_dupext + 1);

	kt_pfkey_hdr(m, SADB_FLUSH, SADB_SATYPE_UNSPEC);
	m.hdr()->sadb_msg_version = 1;
	KT_EXPECT_EQ(kt_pfkey_ask(so, m), EINVAL);
	KT_EXPECT_EQ(pfkeystat.out_invver, before.out_invver + 1);

	kt_pfkey_hdr(m, SADB_X_SPDADD, SADB_SATYPE_ESP);
	KT_EXPECT_EQ(kt_pfkey_ask(so, m), EINVAL);
	KT_EXPECT_EQ(pfkeystat.out_invsatype, before.out_invsatype + 1);

	kt_pfkey_hdr(m, SADB_FLUSH, SADB_SATYPE_UNSPEC);
	m.hdr()->keytype = 3;
	before = pfkeystat;
	KT_EXPECT_EQ(kt_pfkey_write(so, m), EINVAL);
	// Class 3: no counter, no reply.
	KT_EXPECT_EQ(pfkeystat.out_invlen + pfkeystat.out_tooshort + pfkeystat.out_nomem,
	    before.out_invlen + before.out_tooshort + before.out_nomem);
	KT_EXPECT_EQ(pfkeystat.in_total, before.in_total);   // and no reply
	soclose(so);
}

// The id spaces: policy ids past the cursor skip held ones and wrap to
// 0x4000; SA ids fill the lowest gap.
KTEST(KeyDb, IdsSkipHeldOnesAndFillGaps)
{
	uint32_t saved = keydb_spid_cursor;
	keydb_spid_cursor = 0xffffffff;
	KT_EXPECT_EQ(keydb_newspid(), 0x4002u);   // 0x4000 and 0x4001 are the defaults'
	keydb_spid_cursor = saved;

	struct secasvar *s[5];
	for (int i = 0; i < 5; i++)
		s[i] = keydb_newsecasvar();
	KT_ASSERT_EQ(s[4]->id - s[0]->id, 4u);
	uint32_t base = s[0]->id;
	keydb_delsecasvar(s[2]);
	keydb_delsecasvar(s[3]);
	keydb_said_cursor = base + 4;
	struct secasvar *n = keydb_newsecasvar();
	KT_EXPECT_EQ(n->id, base + 2);
	KT_EXPECT_TRUE(TAILQ_PREV(n, satailq_head, tailq) == s[1]);
	KT_EXPECT_TRUE(TAILQ_NEXT(n, tailq) == s[4]);
	struct secasvar *left[] = { s[0], s[1], n, s[4] };
	for (struct secasvar *v : left)
		keydb_delsecasvar(v);

	struct secreplay *r = keydb_newsecreplay(0);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_TRUE(r->bitmap == nullptr);
	KT_EXPECT_EQ(r->wsize, 0u);
	keydb_delsecreplay(r);
}
