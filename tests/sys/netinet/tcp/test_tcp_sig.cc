// The MACs of the TCP signature options against published vectors
// (RFC 4493 AES-CMAC, RFC 4615 keys of other lengths, RFC 2202
// HMAC-SHA1), and which header parts the MD5 signature covers.
#include "sys/net/ipsec_sadb.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "tests/ktest.h"
#include "tests/sys/netkey/kt_pfkey.h"

namespace {

// Checks MAC routines against known results, then TCP signing and acceptance on segments laid out
// by hand as byte arrays. The vector tests decode hex and drive an init, loop and result trio
// through one helper. The coverage test changes a byte or the key and compares the digest with a
// baseline. The acceptance tests build a segment, sign it and then check it, in that order,
// because signing also parses the options and turns header fields to host order. The key chain
// test first installs its keys through a key socket.
size_t unhex(const char *h, uint8_t *out)
{
	size_t n = 0;
	// Stops at the terminator or at a last unpaired digit, so an empty string gives length 0; out
	// is not bounded here, so callers size it.
	for (; h[0] && h[1]; h += 2) {
		// OR with 0x20 folds capitals to lower case: "4a" becomes 4 << 4 | 10, that is 0x4a.
		auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
		out[n++] = (uint8_t)(v(h[0]) << 4 | v(h[1]));
	}
	return n;
}

bool mac_is(int (*init)(struct ah_algorithm_state *, struct ipsec_sadb_entry *),
    void (*loop)(struct ah_algorithm_state *, const uint8_t *, size_t),
    void (*result)(struct ah_algorithm_state *, uint8_t *, size_t), const char *key, const char *msg, const char *want)
{
	// The key bytes sit right behind the header in one object, as only the header's address goes
	// into the entry. Keys are limited to 64 bytes, messages to 128 and MACs to 32.
	struct {
		struct ipsec_sadb_key head;
		uint8_t bytes[64];
	} k = {};
	k.head.sadbk_bits = (uint16_t)(unhex(key, k.bytes) * 8);
	struct ipsec_sadb_entry sa = {};
	sa.sadbe_auth_key = &k.head;
	uint8_t m[128], w[32], got[32] = {};
	size_t mlen = unhex(msg, m), wlen = unhex(want, w);
	struct ah_algorithm_state st = {};
	if (init(&st, &sa) != 0)
		return false;
	// Fed in two pieces: block boundaries must not matter.
	loop(&st, m, mlen / 3);
	// A 40-byte message is split 13 and 27, off the 16-byte block boundary; an empty one makes two
	// calls of length 0.
	loop(&st, m + mlen / 3, mlen - mlen / 3);
	// The expected string sets how much of the MAC is asked for and compared: 24 digits mean 12
	// bytes.
	result(&st, got, wlen);
	return memcmp(got, w, wlen) == 0;
}

constexpr const char *RFC4493_KEY = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr const char *RFC4493_MSG = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
				    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

} // namespace

KTEST(TcpSig, AesCmacVectors)
{
	struct {
		const char *key;
		size_t msg_bytes;
		const char *mac;
	} cases[] = {
		{ RFC4493_KEY, 0, "bb1d6929e95937287fa37d12" },
		{ RFC4493_KEY, 16, "070a16b46b4d4144f79bdd9d" },
		{ RFC4493_KEY, 40, "dfa66747de9ae63030ca3261" },
		{ RFC4493_KEY, 64, "51f0bebf7e3b9d92fc497417" },
		// Keys of other lengths are first reduced under the zero key.
		{ "000102030405060708090a0b0c0d0e0fedcb", 20, "84a348a4a45d235babfffc0d" },
		{ "000102030405060708090a0b0c0d0e0f", 20, "980ae87b5f4c9c5214f5b6a8" },
		{ "00010203040506070809", 20, "290d9e112edb09ee141fcf64" },
	};
	for (auto &c : cases) {
		// Holds the 128 digits of the longest message, 64 bytes, plus a terminator. The zero fill
		// ends shorter copies, and a length of 0 leaves an empty string.
		char msg[129] = {};
		// One row of the second group also has a 16-byte key (32 digits), so the key length alone
		// can't pick the message; the length of 20 tells the groups apart.
		if (strlen(c.key) == 32 && c.msg_bytes != 20)
			memcpy(msg, RFC4493_MSG, c.msg_bytes * 2);
		else
			memcpy(msg, "000102030405060708090a0b0c0d0e0f10111213", 40);
		KT_EXPECT_TRUE(mac_is(ah_aes_cmac_init, ah_aes_cmac_loop, ah_aes_cmac_result, c.key, msg, c.mac));
	}
}

KTEST(TcpSig, HmacSha1Vectors)
{
	struct {
		const char *key, *msg, *mac;
	} cases[] = {
		{ "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265", "b617318655057264e28bc0b6fb378c8ef146be00" },
		{ "4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
		    "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79" },
	};
	for (auto &c : cases)
		KT_EXPECT_TRUE(mac_is(ah_hmac_sha1_init, ah_hmac_sha1_loop, ah_hmac_sha1_result, c.key, c.msg, c.mac));
}

namespace {

// A segment with a timestamp option and 8 bytes of data; its MD5 digest
// under key.
struct sig_segment {
	// IP header at 0, TCP header at 20, options at 40 and data at 52; the tests below change bytes
	// by these offsets.
	uint8_t b[20 + 20 + 12 + 8];
	struct ip *ip() { return reinterpret_cast<struct ip *>(b); }
	struct tcphdr *th() { return reinterpret_cast<struct tcphdr *>(b + 20); }
	sig_segment()
	{
		memset(b, 0, sizeof(b));
		b[0] = 0x45;
		uint32_t s = htobe32_k(0xc0000202), d = htobe32_k(0xc0000201);
		memcpy(&ip()->ip_src, &s, 4);
		memcpy(&ip()->ip_dst, &d, 4);
		ip()->ip_p = IPPROTO_TCP;
		th()->th_sport = htobe16_k(40000);
		th()->th_dport = htobe16_k(179);
		be32enc(&th()->th_seq, 1000);
		// 20 bytes of fixed header and 12 of options: two NOPs and the 10-byte timestamp.
		th_set_off(th(), 32);
		th()->th_flags = TH_ACK;
		uint8_t *o = b + 40;
		o[0] = o[1] = TCPOPT_NOP;
		o[2] = TCPOPT_TIMESTAMP;
		o[3] = TCPOLEN_TIMESTAMP;
		memcpy(b + 52, "payload!", 8);
	}
	void digest(const char *key, uint8_t out[16])
	{
		// The digest goes to the caller's buffer, not into the segment. Of the two numbers passed
		// below, 40 is the TCP header, options and data (32 + 8), and 52 is where the data begins
		// (20 + 32).
		struct tcp_sigsa sa = {};
		sa.key_bits = (uint16_t)(strlen(key) * 8);
		memcpy(sa.key, key, strlen(key));
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		memcpy(mtod(m, uint8_t *), b, sizeof(b));
		m->m_len = m->m_pkthdr.len = (int)sizeof(b);
		(void)tcp_compute_digest(m, mtod(m, uint8_t *), reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + 20),
		    40, 52, out, &sa, nullptr);
		m_freem(m);
	}
};

} // namespace

KTEST(TcpSig, Md5CoversFixedHeaderAndDataNotOptions)
{
	uint8_t base[16];
	sig_segment().digest("k", base);
	// Offsets count from the IP header: 47 is the last byte of the first timestamp value, 36 the
	// checksum's first byte (20 + 16), 35 the window's low byte and 59 the last data byte.
	struct {
		const char *what;
		void (*change)(sig_segment &);
		const char *key;
		bool same;
	} cases[] = {
		{ "a timestamp", [](sig_segment &s) { s.b[47] = 9; }, "k", true },
		{ "the checksum", [](sig_segment &s) { s.b[36] = 0x12; }, "k", true },
		{ "the window", [](sig_segment &s) { s.b[35] = 1; }, "k", false },
		{ "the payload", [](sig_segment &s) { s.b[59] = '?'; }, "k", false },
		{ "the key", [](sig_segment &) {}, "K", false },
	};
	for (auto &c : cases) {
		// A new segment for each row, so that a digest reflects one change only.
		sig_segment s;
		c.change(s);
		uint8_t d[16];
		s.digest(c.key, d);
		if ((memcmp(d, base, 16) == 0) != c.same)
			printf("digest after a change of %s\n", c.what);
		KT_EXPECT_EQ(memcmp(d, base, 16) == 0, c.same);
	}
}

namespace {

// The segment above with its options replaced by a MAC option, and the
// parsed options input would hand on (fields in host order).
struct signed_segment {
	// Options now take 40 to 59, which moves the data from 52 to 60.
	uint8_t b[20 + 20 + 20 + 8] = {};
	struct tcp_rcvd_opts to = {};
	struct tcphdr *th() { return reinterpret_cast<struct tcphdr *>(b + 20); }
	explicit signed_segment(uint8_t kind)
	{
		sig_segment base;
		memcpy(b, base.b, 40);
		memcpy(b + 60, "payload!", 8);
		th_set_off(th(), 40);
		uint8_t *o = b + 40;
		// Either layout fills exactly 20 bytes; any other kind, such as the 0 used below, gives
		// NOPs only and so an unsigned segment.
		if (kind == TCPOPT_SIGNATURE) {
			o[0] = o[1] = TCPOPT_NOP;
			o[2] = TCPOPT_SIGNATURE;
			o[3] = TCPOLEN_SIGNATURE;
		} else if (kind == TCPOPT_AUTH) {
			o[0] = TCPOPT_NOP;
			o[1] = TCPOPT_AUTH;
			// Kind, length, key id and a 12-byte MAC. Starting at o[1] the option ends at o[15],
			// and four NOPs pad the rest.
			o[2] = 15;
			// Must match the id of the key that the key chain test adds and looks up.
			o[3] = 5;                         // key id
			memset(o + 16, TCPOPT_NOP, 4);
		} else {
			memset(o, TCPOPT_NOP, 20);
		}
	}
	// Signs with sa (and elem), then parses as input does.
	void sign(struct tcp_sigsa *sa, struct keychain_elem *elem, bool corrupt)
	{
		uint8_t *o = b + 40;
		// The MAC starts at o + 4 in both layouts: after two NOPs, kind and length for MD5, or
		// after one NOP, kind, length and key id for AUTH.
		uint8_t *mac = o[2] == TCPOPT_SIGNATURE ? o + 4 : o + 4;
		if (o[1] == TCPOPT_AUTH || o[2] == TCPOPT_SIGNATURE) {
			// Signs a copy whose MAC field is still zero. mac - b carries the field's offset over
			// to the mbuf, and the whole copy then comes back with the MAC in place.
			struct mbuf *m = wrap();
			(void)tcp_compute_digest(m, mtod(m, uint8_t *), reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + 20),
			    48, 60, mtod(m, uint8_t *) + (mac - b), sa, elem);
			memcpy(b, mtod(m, uint8_t *), sizeof(b));
			m_freem(m);
			// One flipped bit is enough to make the MAC wrong; a segment without a MAC option
			// never gets here, so corrupt has no effect on it.
			if (corrupt)
				mac[0] ^= 1;
		}
		tcp_dooptions(&to, o, 20, 0);
		// Only after signing, which works on the fields in wire order. A second call on the same
		// segment would swap them again.
		th()->th_seq = be32dec(&th()->th_seq);
		th()->th_ack = be32dec(&th()->th_ack);
		th()->th_win = be16dec(&th()->th_win);
		th()->th_urp = be16dec(&th()->th_urp);
	}
	// The caller owns the mbuf and frees it.
	struct mbuf *wrap()
	{
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		memcpy(mtod(m, uint8_t *), b, sizeof(b));
		m->m_len = m->m_pkthdr.len = (int)sizeof(b);
		return m;
	}
	int check(uint32_t flags, struct tcp_sigsa *sa)
	{
		// Passes the options parsed by sign, so sign has to run first; 48 and 60 are the same
		// lengths it signed with (40 + 8 and 20 + 40).
		struct mbuf *m = wrap();
		int ok = tcp_auth_ok(m, mtod(m, uint8_t *), reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + 20), &to, 48,
		    60, flags, sa);
		m_freem(m);
		return ok;
	}
};

int add_chain_key(struct socket *so, uint8_t id, uint32_t start)
{
	return kt_keychain_key(so, "kt-chain", id, start, "0123456789abcdef");
}

} // namespace

KTEST(TcpSig, ReceivedSegmentsCheckedAgainstWhatTheConnectionExpects)
{
	struct tcp_sigsa md5 = {};
	md5.key_bits = 8 * 6;
	memcpy(md5.key, "secret", 6);
	// Signing and checking share one key, so a refusal comes from the option not fitting the flags
	// or, in the last row, from the flipped bit.
	struct {
		uint32_t flags;
		uint8_t option;
		bool corrupt;
		int ok;
	} cases[] = {
		{ 0, 0, false, 1 },
		{ 0, TCPOPT_SIGNATURE, false, 0 },       // unexpected MD5
		{ 0, TCPOPT_AUTH, false, 0 },            // unexpected AUTH
		{ TF_AUTH, TCPOPT_SIGNATURE, false, 0 }, // MD5 where AUTH is expected
		{ TF_AUTH, 0, false, 0 },                // missing AUTH
		{ TF_SIGNATURE, 0, false, 0 },           // missing MD5
		{ TF_SIGNATURE, TCPOPT_AUTH, false, 0 }, // AUTH instead of MD5
		{ TF_SIGNATURE, TCPOPT_SIGNATURE, false, 1 },
		{ TF_SIGNATURE, TCPOPT_SIGNATURE, true, 0 },
	};
	for (auto &c : cases) {
		signed_segment s(c.option);
		s.sign(&md5, nullptr, c.corrupt);
		KT_EXPECT_EQ(s.check(c.flags, &md5), c.ok);
	}
}

KTEST(TcpSig, KeyChainKeysValidWithinTheTolerance)
{
	struct timeval tv;
	getmicrotime(&tv);
	uint32_t now = (uint32_t)tv.tv_sec;
	struct tcp_sigsa sa = {};
	sa.kind = SADB_KIND_KEYCHAIN;
	sa.alg = SADB_AALG_AES_CMAC;
	sa.key_bits = 8 * 8;
	// For a key chain the key field holds the chain's name, not a secret; the secret is set in
	// add_chain_key.
	memcpy(sa.key, "kt-chain", 8);
	// Starts lie one second either side of the 30 s tolerance. They count from a time read once,
	// so the rows near the limit rely on the loop running quickly.
	struct {
		uint32_t start, next_start;    // next_start 0: no successor
		int ok;
	} cases[] = {
		{ now + 31, 0, 0 },            // not started, beyond the tolerance
		{ now + 29, 0, 1 },            // within it
		{ now - 100, 0, 1 },           // the newest key never expires
		{ now - 100, now - 29, 1 },    // its successor started under 30 s ago
		{ now - 100, now - 31, 0 },    // and over 30 s ago
	};
	struct socket *so = kt_pfkey_socket();
	for (auto &c : cases) {
		// Drops the keys of the previous row, which would otherwise act as successors here; the
		// result is ignored since the first round may find no chain.
		kt_pfkey_msg del;
		kt_keychain_hdr(del, KEYCHAIN_OP_DELETE, "kt-chain");
		(void)kt_keychain_ask(so, del);
		KT_ASSERT_EQ(add_chain_key(so, 5, c.start), 0);
		if (c.next_start != 0)
			KT_ASSERT_EQ(add_chain_key(so, 6, c.next_start), 0);
		// Fetched by id, so even a key that is not yet valid or already superseded can sign, and
		// the verdict is left to the check.
		struct keychain_elem *elem = nullptr;
		KT_ASSERT_EQ(tcp_sig_key_ops.elem_get_byid("kt-chain", 8, 5, &elem, nullptr), 0);
		signed_segment s(TCPOPT_AUTH);
		s.sign(&sa, elem, false);
		KT_EXPECT_EQ(s.check(TF_AUTH, &sa), c.ok);
	}
	soclose(so);
}
