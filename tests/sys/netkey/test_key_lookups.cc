// The key engine's lookups for a packet path that does not call them yet:
// an outbound request bound to its head's best SA (the older SAs a newer
// one supersedes killed and announced) or acquired, the inbound policy of
// a tunnelled packet, policy acquires rate-limited, the current lifetime
// of an SA counting its traffic; and every reference they take given back.
#include "sys/netinet6/in6.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mbuf.h"
#include "tests/sys/netkey/kt_pfkey.h"

namespace {

struct kt_in4 {
	uint8_t a, b, c, d;
};

struct sockaddr_in kt_sin(kt_in4 a)
{
	struct sockaddr_in s;
	memset(&s, 0, sizeof(s));
	s.sin_len = sizeof(s);
	s.sin_family = AF_INET;
	uint8_t *p = reinterpret_cast<uint8_t *>(&s.sin_addr);
	p[0] = a.a, p[1] = a.b, p[2] = a.c, p[3] = a.d;
	return s;
}

const struct sockaddr *kt_sa(const struct sockaddr_in &s) { return reinterpret_cast<const struct sockaddr *>(&s); }

void kt_addr4(kt_pfkey_msg &m, uint16_t type, kt_in4 a, uint8_t prefix)
{
	struct sadb_address *x = m.put<struct sadb_address>(sizeof(struct sadb_address) + 16);
	x->sadb_address_len = 3;
	x->sadb_address_exttype = type;
	x->sadb_address_proto = 255;
	x->sadb_address_prefixlen = prefix;
	struct sockaddr_in s = kt_sin(a);
	memcpy(x + 1, &s, sizeof(s));
}

struct kt_tunnel_req {
	uint16_t proto;
	kt_in4 src, dst;
};

// An inbound IPsec policy over src/ps -> dst/pd whose requests are the
// tunnels given, in order.
int kt_spdadd_tunnels(struct socket *so, kt_in4 src, uint8_t ps, kt_in4 dst, uint8_t pd, const kt_tunnel_req *reqs,
    int n)
{
	kt_pfkey_msg m;
	kt_pfkey_hdr(m, SADB_X_SPDADD, SADB_SATYPE_UNSPEC);
	kt_addr4(m, SADB_EXT_ADDRESS_SRC, src, ps);
	kt_addr4(m, SADB_EXT_ADDRESS_DST, dst, pd);
	const size_t rlen = sizeof(struct sadb_x_ipsecrequest) + 2 * sizeof(struct sockaddr_in);
	struct sadb_x_policy *p = m.put<struct sadb_x_policy>(sizeof(struct sadb_x_policy) + (size_t)n * rlen);
	p->sadb_x_policy_len = (uint16_t)((sizeof(*p) + (size_t)n * rlen) / PFKEY_UNIT);
	p->sadb_x_policy_exttype = SADB_X_EXT_POLICY;
	p->sadb_x_policy_type = IPSEC_POLICY_IPSEC;
	p->sadb_x_policy_dir = IPSEC_DIR_INBOUND;
	uint8_t *q = reinterpret_cast<uint8_t *>(p + 1);
	for (int i = 0; i < n; i++, q += rlen) {
		struct sadb_x_ipsecrequest *r = reinterpret_cast<struct sadb_x_ipsecrequest *>(q);
		r->sadb_x_ipsecrequest_len = (uint16_t)rlen;
		r->sadb_x_ipsecrequest_proto = reqs[i].proto;
		r->sadb_x_ipsecrequest_mode = IPSEC_MODE_TUNNEL;
		r->sadb_x_ipsecrequest_level = IPSEC_LEVEL_REQUIRE;
		struct sockaddr_in s = kt_sin(reqs[i].src), d = kt_sin(reqs[i].dst);
		memcpy(r + 1, &s, sizeof(s));
		memcpy(q + sizeof(*r) + sizeof(s), &d, sizeof(d));
	}
	return kt_pfkey_ask(so, m);
}

void kt_flush_all(struct socket *so)
{
	kt_pfkey_msg m;
	kt_pfkey_hdr(m, SADB_FLUSH, SADB_SATYPE_UNSPEC);
	KT_EXPECT_EQ(kt_pfkey_ask(so, m), 0);
	kt_pfkey_hdr(m, SADB_X_SPDFLUSH, SADB_SATYPE_UNSPEC);
	KT_EXPECT_EQ(kt_pfkey_ask(so, m), 0);
}

// Flushed, and the timer given time to release dead heads and forget
// acquire records: what the engine then holds is its resting state.
uint64_t kt_key_settled(struct socket *so)
{
	kt_flush_all(so);
	pause("kt_key", (key_blockacq_lifetime + 3) * hz);
	return malloc_type_inuse(M_SECA);
}

// A PF_KEY socket on a settled engine, and what the engine then holds.
struct socket *kt_key_start(uint64_t *before)
{
	struct socket *so = kt_pfkey_socket();
	*before = kt_key_settled(so);
	return so;
}

// Closes the key manager km (if any), then checks through so that the
// engine settles back to what it held, and closes so.
void kt_key_done(struct socket *so, struct socket *km, uint64_t before)
{
	if (km != nullptr)
		soclose(km);
	KT_EXPECT_EQ(kt_key_settled(so), before);
	soclose(so);
}

void kt_register(struct socket *so, uint8_t satype)
{
	kt_pfkey_msg m;
	kt_pfkey_hdr(m, SADB_REGISTER, satype);
	KT_EXPECT_EQ(kt_pfkey_ask(so, m), 0);
}

// The SPI (host order) of each message of type waiting on so, by the SA
// extension it carries; how many there were.
int kt_spis_of(struct socket *so, uint8_t type, uint32_t *spis, int room)
{
	kt_pfkey_msg m;
	int n = 0;
	while (kt_pfkey_read(so, m)) {
		if (m.hdr()->sadb_msg_type != type)
			continue;
		uint32_t spi = 0;
		for (size_t off = sizeof(struct sadb_msg); off + sizeof(struct sadb_ext) <= m.len;) {
			const struct sadb_ext *e = reinterpret_cast<const struct sadb_ext *>(m.b + off);
			if (e->sadb_ext_len == 0)
				break;
			if (e->sadb_ext_type == SADB_EXT_SA)
				spi = be32toh_k(reinterpret_cast<const struct sadb_sa *>(e)->sadb_sa_spi);
			off += (size_t)e->sadb_ext_len * PFKEY_UNIT;
		}
		if (n < room)
			spis[n] = spi;
		n++;
	}
	return n;
}

// The transport-mode ESP index .1 -> .2 that kt_pfkey_esp's SAs have.
struct secasindex kt_esp_index(void)
{
	struct secasindex idx;
	memset(&idx, 0, sizeof(idx));
	struct sockaddr_in s = kt_sin({ 192, 0, 2, 1 }), d = kt_sin({ 192, 0, 2, 2 });
	memcpy(&idx.src, &s, sizeof(s));
	memcpy(&idx.dst, &d, sizeof(d));
	idx.proto = IPPROTO_ESP;
	idx.mode = IPSEC_MODE_TRANSPORT;
	return idx;
}

} // namespace

// Two mature SAs of one head added a second apart: with older SAs
// preferred the older is bound and both live; otherwise the newer is bound
// and the older dies with a delete notice to the registered key managers.
KTEST(KeyLookups, CheckrequestBindsThePreferredSaAndKillsWhatTheNewerSupersedes)
{
	uint64_t before;
	struct socket *so = kt_key_start(&before);
	struct socket *km = kt_pfkey_socket();
	kt_register(km, SADB_SATYPE_ESP);
	const int saved = key_preferred_oldsa;
	const struct {
		int prefer_old;
		uint32_t bound;
		int deletes;
	} cases[] = { { 1, 0x900, 0 }, { 0, 0x901, 1 } };
	for (const auto &c : cases) {
		kt_pfkey_msg m;
		kt_pfkey_esp(m, SADB_ADD, 0x900);
		KT_ASSERT_EQ(kt_pfkey_ask(so, m), 0);
		pause("kt_key", hz + 1);
		kt_pfkey_esp(m, SADB_ADD, 0x901);
		KT_ASSERT_EQ(kt_pfkey_ask(so, m), 0);
		kt_pfkey_count(km, SADB_ADD);
		struct secasvar *older = kt_sav_of(0x900), *newer = kt_sav_of(0x901);
		KT_ASSERT_TRUE(older != nullptr && newer != nullptr);

		key_preferred_oldsa = c.prefer_old;
		struct ipsecrequest isr;
		memset(&isr, 0, sizeof(isr));
		struct secasindex idx = kt_esp_index();
		KT_EXPECT_EQ(key_checkrequest(&isr, &idx), 0);
		KT_ASSERT_TRUE(isr.sav != nullptr);
		KT_EXPECT_EQ(be32toh_k(isr.sav->spi), c.bound);
		KT_EXPECT_EQ(isr.sav->refcnt, 2);   // its list's and the request's
		uint32_t spi = 0;
		KT_EXPECT_EQ(kt_spis_of(km, SADB_DELETE, &spi, 1), c.deletes);
		if (c.deletes != 0) {
			KT_EXPECT_EQ(spi, 0x900u);
			KT_EXPECT_TRUE(kt_sav_of(0x900) == nullptr);
		} else {
			KT_EXPECT_TRUE(kt_sav_of(0x900) == older);
		}
		// Asked again, the request gives its SA back before taking one.
		KT_EXPECT_EQ(key_checkrequest(&isr, &idx), 0);
		KT_EXPECT_EQ(isr.sav->refcnt, 2);
		key_freesav(isr.sav);
		kt_flush_all(so);
	}
	key_preferred_oldsa = saved;

	// No SA for the index: the request holds none and the key managers
	// are asked for one.
	struct ipsecrequest isr;
	memset(&isr, 0, sizeof(isr));
	struct secasindex idx = kt_esp_index();
	kt_pfkey_count(km, SADB_FLUSH);
	KT_EXPECT_EQ(key_checkrequest(&isr, &idx), ENOENT);
	KT_EXPECT_TRUE(isr.sav == nullptr);
	KT_EXPECT_EQ(kt_pfkey_count(km, SADB_ACQUIRE), 1);
	kt_key_done(so, km, before);
}

// A policy over 198.51.100.0/24 -> 203.0.113.0/24 with two tunnels,
// 198.51.100.10 -> 203.0.113.20 and then 192.0.2.30 -> .40.
KTEST(KeyLookups, GettunnelFollowsThePolicysTunnelsFromTheInnerAddresses)
{
	uint64_t before;
	struct socket *so = kt_key_start(&before);
	const kt_tunnel_req reqs[] = { { IPPROTO_ESP, { 198, 51, 100, 10 }, { 203, 0, 113, 20 } },
		{ IPPROTO_AH, { 192, 0, 2, 30 }, { 192, 0, 2, 40 } } };
	KT_ASSERT_EQ(kt_spdadd_tunnels(so, { 198, 51, 100, 0 }, 24, { 203, 0, 113, 0 }, 24, reqs, 2), 0);
	struct secpolicy *sp = nullptr;
	TAILQ_FOREACH(sp, &sptailq, tailq)
		if (sp->state == IPSEC_SPSTATE_ALIVE && sp->dir == IPSEC_DIR_INBOUND)
			break;
	KT_ASSERT_TRUE(sp != nullptr);
	const int refs = sp->refcnt;

	const kt_in4 t1s = { 198, 51, 100, 10 }, t1d = { 203, 0, 113, 20 }, t2s = { 192, 0, 2, 30 },
		     t2d = { 192, 0, 2, 40 }, in_s = { 198, 51, 100, 7 }, in_d = { 203, 0, 113, 9 };
	const struct {
		kt_in4 osrc, odst, isrc, idst;
		bool found;
	} cases[] = {
		// The first tunnel: the inner addresses inside the selector.
		{ t1s, t1d, in_s, in_d, true },
		// The second: the inner addresses are the first tunnel's ends.
		{ t2s, t2d, t1s, t1d, true },
		{ t2s, t2d, in_s, in_d, false },
		{ t1s, t1d, { 198, 51, 101, 7 }, in_d, false },
		{ t1s, { 203, 0, 113, 21 }, in_s, in_d, false },
		{ t2s, t2d, { 198, 51, 100, 10 }, { 203, 0, 113, 21 }, false },
	};
	for (const auto &c : cases) {
		struct sockaddr_in os = kt_sin(c.osrc), od = kt_sin(c.odst), is = kt_sin(c.isrc), id = kt_sin(c.idst);
		sp->lastused = 0;
		struct secpolicy *got = key_gettunnel(kt_sa(os), kt_sa(od), kt_sa(is), kt_sa(id));
		KT_EXPECT_EQ(got == sp, c.found);
		if (got == nullptr) {
			KT_EXPECT_EQ(sp->lastused, 0);
			continue;
		}
		KT_EXPECT_EQ(sp->refcnt, refs + 1);
		KT_EXPECT_NE(sp->lastused, 0);
		key_freesp(got);
	}
	// Inner ends of two families: no policy.
	struct sockaddr_in6 six;
	memset(&six, 0, sizeof(six));
	six.sin6_len = sizeof(six);
	six.sin6_family = AF_INET6;
	struct sockaddr_in os = kt_sin(t1s), od = kt_sin(t1d), is = kt_sin(in_s);
	KT_EXPECT_TRUE(key_gettunnel(kt_sa(os), kt_sa(od), kt_sa(is), reinterpret_cast<struct sockaddr *>(&six)) ==
	    nullptr);
	KT_EXPECT_EQ(sp->refcnt, refs);
	kt_key_done(so, nullptr, before);
}

// A policy that asks for IPsec but names no SAs yet: its first acquire and
// then one in every key_blockacq_count + 2 reach the key managers.
KTEST(KeyLookups, SpdacquireAsksForAPolicysSasAndIsRateLimited)
{
	uint64_t before;
	struct socket *so = kt_key_start(&before);
	struct socket *km = kt_pfkey_socket();
	kt_register(km, SADB_SATYPE_ESP);
	KT_ASSERT_EQ(key_blockacq_count, 10);
	struct secpolicy *sp = key_newsp(0);
	KT_ASSERT_TRUE(sp != nullptr);
	sp->policy = IPSEC_POLICY_IPSEC;
	sp->dir = IPSEC_DIR_OUTBOUND;
	KT_EXPECT_EQ(key_spdacquire(sp), EOPNOTSUPP);   // no selector
	struct secpolicyindex sel;
	memset(&sel, 0, sizeof(sel));
	struct sockaddr_in s = kt_sin({ 198, 51, 100, 0 }), d = kt_sin({ 203, 0, 113, 0 });
	memcpy(&sel.src, &s, sizeof(s));
	memcpy(&sel.dst, &d, sizeof(d));
	sel.prefs = sel.prefd = 24;
	sel.ul_proto = IPSEC_ULPROTO_ANY;
	KT_ASSERT_EQ(keydb_setsecpolicyindex(sp, &sel), 0);
	int sent[13];
	for (int &n : sent) {
		KT_EXPECT_EQ(key_spdacquire(sp), 0);
		n = kt_pfkey_count(km, SADB_X_SPDACQUIRE);
	}
	KT_EXPECT_EQ(sent[0], 1);
	for (int i = 1; i < 11; i++)
		KT_EXPECT_EQ(sent[i], 0);
	KT_EXPECT_EQ(sent[11], 1);
	KT_EXPECT_EQ(sent[12], 0);

	// Only an IPsec policy without requests is acquired.
	sp->policy = IPSEC_POLICY_DISCARD;
	KT_EXPECT_EQ(key_spdacquire(sp), EINVAL);
	KT_EXPECT_EQ(kt_pfkey_count(km, SADB_X_SPDACQUIRE), 0);
	key_freesp(sp);
	kt_key_done(so, km, before);
}

// The current lifetime counts each packet's bytes, the packets and the
// second of the last; an SA without one (a larval SA) is left alone.
KTEST(KeyLookups, RecordxferCountsTrafficInTheCurrentLifetime)
{
	uint64_t before;
	struct socket *so = kt_key_start(&before);
	kt_pfkey_msg m;
	kt_pfkey_esp(m, SADB_ADD, 0x910);
	KT_ASSERT_EQ(kt_pfkey_ask(so, m), 0);
	struct secasvar *sav = kt_sav_of(0x910);
	KT_ASSERT_TRUE(sav != nullptr && sav->lifetime_current != nullptr);
	KT_EXPECT_TRUE(key_checktunnelsanity(sav, AF_INET, nullptr, nullptr));
	struct mbuf *pkt = m_gethdr(M_WAITOK, MT_DATA);
	const int lens[] = { 1400, 60 };
	for (int len : lens) {
		pkt->m_pkthdr.len = len;
		key_sa_recordxfer(sav, pkt);
	}
	KT_EXPECT_EQ(sav->lifetime_current->sadb_lifetime_bytes, 1460u);
	KT_EXPECT_EQ(sav->lifetime_current->sadb_lifetime_allocations, 2u);
	KT_EXPECT_EQ(sav->lifetime_current->sadb_lifetime_usetime, (uint64_t)time_second);

	kt_pfkey_getspi(m, 3, 0x911);
	KT_ASSERT_EQ(kt_pfkey_ask(so, m), 0);
	struct secasvar *larval = kt_sav_of(0x911);
	KT_ASSERT_TRUE(larval != nullptr);
	KT_EXPECT_TRUE(larval->lifetime_current == nullptr);
	key_sa_recordxfer(larval, pkt);
	m_freem(pkt);
	kt_key_done(so, nullptr, before);
}
