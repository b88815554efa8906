// Key chains through key-chain requests on a PF_KEY socket: lookups by
// time and id, the requests' refusals and replies, and the references the
// key engine's SAs hold on the chains they name.
#include "sys/netkey/keychain.h"
#include "sys/netinet/tcp/tcp_sig.h"
#include "sys/sys/kernel.h"
#include "tests/sys/netkey/kt_pfkey.h"

namespace {

int kt_chain_add(struct socket *so, const char *name)
{
	kt_pfkey_msg m;
	kt_keychain_hdr(m, KEYCHAIN_OP_ADD, name, 30);
	return kt_keychain_ask(so, m);
}

int kt_chain_del(struct socket *so, const char *name)
{
	kt_pfkey_msg m;
	kt_keychain_hdr(m, KEYCHAIN_OP_DELETE, name);
	return kt_keychain_ask(so, m);
}

// A TCP signature SA naming the chain, for 192.0.2.9 port spi, without
// an SA name (a delete of all SAs between two addresses takes unnamed
// ones only).
int kt_chain_sa(struct socket *so, uint8_t type, uint16_t spi, const char *chain, uint64_t soft = 0)
{
	const uint8_t dst[4] = { 192, 0, 2, 9 };
	return kt_tcpsig_sa(so, AF_INET, dst, spi, chain, SADB_KEY_KIND_KEYCHAIN, SADB_AALG_AES_CMAC, "", type,
	    soft);
}

} // namespace

KTEST(Keychain, TheElementInForceAtATime)
{
	struct socket *so = kt_pfkey_socket();
	KT_ASSERT_EQ(kt_keychain_key(so, "bgp", 1, 100, "first-key"), 0);
	KT_ASSERT_EQ(kt_keychain_key(so, "bgp", 2, 200, "second-key"), 0);
	struct {
		uint32_t time;
		int result;
		uint16_t id;
	} cases[] = { { 99, -1, 0 }, { 100, 0, 1 }, { 150, 0, 1 }, { 200, 0, 2 }, { 10000, 0, 2 } };
	for (auto &c : cases) {
		struct keychain_elem *e = nullptr;
		struct keychain *chain = nullptr;
		KT_EXPECT_EQ(keychain_elem_get_bytime("bgp", 3, c.time, &e, &chain), c.result);
		if (c.result == 0 && e != nullptr) {
			KT_EXPECT_EQ(e->keyid, c.id);
			KT_EXPECT_EQ(chain->tolerance, 30u);
		}
	}
	struct keychain_elem *e = nullptr;
	KT_EXPECT_EQ(keychain_elem_get_byid("bgp", 3, 2, &e, nullptr), 0);
	KT_EXPECT_EQ(keychain_elem_get_byid("bgp", 3, 3, &e, nullptr), ENOENT);
	KT_EXPECT_EQ(keychain_elem_get_byid("nope", 4, 1, &e, nullptr), ENOENT);
	soclose(so);
}

KTEST(Keychain, RequestsAndTheirAnswers)
{
	struct socket *so = kt_pfkey_socket();
	kt_pfkey_msg m, r;
	kt_keychain_hdr(m, KEYCHAIN_OP_ADD, "c");
	m.hdr()->sadb_msg_version = 3;
	KT_EXPECT_EQ(kt_keychain_ask(so, m, &r), EPROTONOSUPPORT);
	KT_EXPECT_EQ(r.hdr()->sadb_msg_errno, EPROTONOSUPPORT);
	KT_EXPECT_EQ(kt_chain_add(so, "c"), 0);
	KT_EXPECT_EQ(kt_chain_add(so, "c"), EEXIST);
	kt_keychain_hdr(m, 5, "c");
	KT_EXPECT_EQ(kt_keychain_ask(so, m), EOPNOTSUPP);
	// A chain without elements answers its dump with the request.
	kt_keychain_hdr(m, KEYCHAIN_OP_GET_ENTRIES, "c");
	m.put<uint8_t>(8);
	KT_EXPECT_EQ(kt_keychain_ask(so, m, &r), 0);
	KT_EXPECT_EQ(r.len, 88u);
	KT_EXPECT_EQ(reinterpret_cast<struct keychain_msghdr *>(r.b)->kc_count, 0);

	// Two ids with one start time: the second refused, its id named.
	kt_keychain_hdr(m, KEYCHAIN_OP_ELEM_ADD, "c");
	kt_keychain_rec(m, 7, 500, "k7", 2);
	kt_keychain_rec(m, 8, 500, "k8", 2);
	KT_EXPECT_EQ(kt_keychain_ask(so, m, &r), EEXIST);
	KT_EXPECT_EQ(reinterpret_cast<struct keychain_msghdr *>(r.b)->kc_errorid, 8);
	KT_EXPECT_EQ(keychain_elem_get_byid("c", 1, 7, nullptr, nullptr), 0);

	// A longer key keeps the dump size the sum of the records.
	kt_keychain_hdr(m, KEYCHAIN_OP_ELEM_ADD, "c");
	kt_keychain_rec(m, 7, 500, "a-much-longer-key-than-before", 29);
	kt_keychain_rec(m, 9, 600, "", 0);
	KT_ASSERT_EQ(kt_keychain_ask(so, m), 0);
	kt_keychain_hdr(m, KEYCHAIN_OP_GET_ENTRIES, "c");
	KT_ASSERT_EQ(kt_keychain_ask(so, m, &r), 0);
	KT_EXPECT_EQ(r.len, 80u + keychain_elem_rec_size(29) + keychain_elem_rec_size(0));
	KT_EXPECT_EQ(reinterpret_cast<struct keychain_msghdr *>(r.b)->kc_count, 2);

	// A get-element reply for a 10-byte key: 128 bytes, the key at 105.
	kt_keychain_hdr(m, KEYCHAIN_OP_ELEM_ADD, "c");
	kt_keychain_rec(m, 10, 700, "0123456789", 10);
	KT_ASSERT_EQ(kt_keychain_ask(so, m), 0);
	kt_keychain_hdr(m, KEYCHAIN_OP_ELEM_GET, "c");
	reinterpret_cast<struct keychain_msghdr *>(m.b)->kc_keyid = 10;
	m.put<uint8_t>(8);
	KT_ASSERT_EQ(kt_keychain_ask(so, m, &r), 0);
	KT_EXPECT_EQ(r.len, 128u);
	KT_EXPECT_EQ(r.hdr()->sadb_msg_len, 16);
	KT_EXPECT_EQ(memcmp(r.b + 105, "0123456789", 10), 0);

	// Deleting ids stops at the first missing one.
	kt_keychain_hdr(m, KEYCHAIN_OP_ELEM_DELETE, "c");
	struct keychain_msghdr *h = reinterpret_cast<struct keychain_msghdr *>(m.b);
	h->kc_count = 2;
	h->kc_keyid = 9;
	h->kc_keyids_more = 42;
	m.put<uint8_t>(8);   // the length covers 80 + count
	KT_EXPECT_EQ(kt_keychain_ask(so, m, &r), ENOENT);
	KT_EXPECT_EQ(reinterpret_cast<struct keychain_msghdr *>(r.b)->kc_errorid, 42);
	KT_EXPECT_EQ(keychain_elem_get_byid("c", 1, 9, nullptr, nullptr), ENOENT);

	// A request shorter than its 80-byte header comes back refused.
	kt_keychain_hdr(m, KEYCHAIN_OP_ADD, "short");
	m.len = 24;
	KT_EXPECT_EQ(kt_keychain_ask(so, m, &r), EINVAL);
	KT_EXPECT_EQ(r.len, 24u);
	struct keychain *c = nullptr;
	keychain_get("short", 5, &c);
	KT_EXPECT_TRUE(c == nullptr);
	soclose(so);
}

// A chain an SA names is kept, dead, while the SA lives; it goes with
// the SA's last reference however the SA goes.
KTEST(Keychain, SasHoldTheirChainUntilTheyGo)
{
	struct socket *so = kt_pfkey_socket();
	KT_ASSERT_EQ(kt_chain_sa(so, SADB_ADD, 179, "missing"), ENOENT);
	struct {
		const char *how;
		uint16_t spi;
	} cases[] = { { "delete", 1000 }, { "delete all", 1001 }, { "flush", 1002 }, { "update", 1003 },
		{ "expiry", 1004 } };
	for (auto &c : cases) {
		KT_ASSERT_EQ(kt_chain_add(so, "held"), 0);
		KT_ASSERT_EQ(kt_chain_add(so, "other"), 0);
		KT_ASSERT_EQ(kt_chain_sa(so, SADB_ADD, c.spi, "held", strcmp(c.how, "expiry") == 0 ? 5 : 0), 0);
		KT_EXPECT_EQ(kt_chain_del(so, "held"), 0);
		KT_EXPECT_EQ(kt_chain_add(so, "held"), KEYCHAIN_STATE_DEAD);
		KT_EXPECT_EQ(kt_chain_sa(so, SADB_ADD, (uint16_t)(c.spi + 100), "held"), ENOENT);
		kt_pfkey_msg m;
		if (strcmp(c.how, "delete") == 0) {
			KT_EXPECT_EQ(kt_chain_sa(so, SADB_DELETE, c.spi, "held"), 0);
		} else if (strcmp(c.how, "delete all") == 0) {
			kt_pfkey_hdr(m, SADB_DELETE, SADB_X_SATYPE_TCPSIGNATURE);
			kt_pfkey_addrs(m, 0, 9);
			KT_EXPECT_EQ(kt_pfkey_ask(so, m), 0);
		} else if (strcmp(c.how, "flush") == 0) {
			kt_pfkey_hdr(m, SADB_FLUSH, SADB_SATYPE_UNSPEC);
			KT_EXPECT_EQ(kt_pfkey_ask(so, m), 0);
		} else if (strcmp(c.how, "update") == 0) {
			KT_EXPECT_EQ(kt_chain_sa(so, SADB_UPDATE, c.spi, "other"), 0);
		} else {
			pause("kt_kc", 7 * hz);
		}
		struct keychain *chain = nullptr;
		keychain_get("held", 4, &chain);
		KT_EXPECT_TRUE(chain == nullptr);
		KT_EXPECT_EQ(kt_chain_add(so, "held"), 0);
		// Clean for the next case.
		kt_pfkey_hdr(m, SADB_FLUSH, SADB_SATYPE_UNSPEC);
		kt_pfkey_ask(so, m);
		kt_chain_del(so, "held");
		kt_chain_del(so, "other");
		keychain_get("other", 5, &chain);
		KT_EXPECT_TRUE(chain == nullptr);
	}
	soclose(so);
}
