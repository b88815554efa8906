// PF_KEY replies of build/kernel read back byte by byte by a reader of the
// wire layout of its own: the ADD/UPDATE reply, the SA and policy
// descriptions of GET, DUMP, SPDGET and SPDDUMP, and GETSPI's answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/pfkey_client.h"
#include "tests/e2e/pfkey_rfc_reader.h"

namespace pfkey_replies_test {

using namespace pfkey;

// One kernel and two sockets on the same connection: fd asks, and other shows what the remaining
// sockets hear. The kernel is declared first, so it outlives the connection.
struct lab {
	kernel_session k;
	libsyscall::conn c;
	int fd = -1, other = -1;

	void start()
	{
		std::string err;
		ASSERT_TRUE(c.connect(k.sock, err)) << err;
		fd = open(c);
		ASSERT_GE(fd, 0) << -fd;
		other = open(c);
		ASSERT_GE(other, 0) << -other;
	}
	// Sends m on fd and reads the sender's answer through the reader.
	pfkey_rfc::message ask(msg &m)
	{
		// ASSERT cannot be used in a function that returns a value, so a failure is recorded and
		// the reader still runs on whatever r holds. Callers have to check the result before they
		// take it apart.
		reply r;
		EXPECT_EQ(send(c, fd, m), 0);
		EXPECT_TRUE(recv(c, fd, r)) << "no answer";
		return pfkey_rfc::read(r.raw);
	}
};

void sa2(msg &m, uint8_t mode, uint32_t reqid)
{
	sadb_x_sa2 *x = m.put<sadb_x_sa2>();
	// Lengths in PF_KEY headers count 8-byte units; this extension has 16 bytes and so says 2.
	x->sadb_x_sa2_len = sizeof(*x) / PFKEY_UNIT;
	x->sadb_x_sa2_exttype = SADB_X_EXT_SA2;
	x->sadb_x_sa2_mode = mode;
	x->sadb_x_sa2_reqid = reqid;
}

// A prefix identity (type 1) carrying a string.
void ident(msg &m, uint16_t type, const char *text)
{
	size_t len = sizeof(sadb_ident) + ((strlen(text) + 1 + 7) & ~size_t(7));
	sadb_ident *x = m.put<sadb_ident>(len);
	x->sadb_ident_len = (uint16_t)(len / PFKEY_UNIT);
	x->sadb_ident_exttype = type;
	x->sadb_ident_type = 1;
	// The ending zero is not copied, so it and the padding are the bytes that put() supplied.
	memcpy(x + 1, text, strlen(text));
}

// The sizes have to match the bit counts in full_add: 24 bytes for 192 bits and 20 bytes for 160.
const std::vector<uint8_t> esp_key_3des(24, 0x5a);
const std::vector<uint8_t> esp_key_sha1(20, 0xa5);

// An ESP SA with every part ADD takes: SA, SA2, addresses, keys,
// lifetimes and identities.
msg full_add(uint8_t type, uint32_t spi, const char *src, const char *dst, bool v6 = false,
    const char *name = "east-west")
{
	// The sequence 31 and process id 4242 are looked for again in the ADD and UPDATE answers, so
	// change them in both places.
	msg m = header(type, SADB_SATYPE_ESP, 31, 4242);
	sa(m, spi, 3, 3, name, 8, 0);
	sa2(m, IPSEC_MODE_TRANSPORT, 0x55);
	if (v6) {
		addr6(m, SADB_EXT_ADDRESS_SRC, src);
		addr6(m, SADB_EXT_ADDRESS_DST, dst);
	} else {
		addrs(m, src, dst);
	}
	key(m, SADB_EXT_KEY_AUTH, 160, esp_key_sha1);
	key(m, SADB_EXT_KEY_ENCRYPT, 192, esp_key_3des);
	// The hard and soft limits differ in both times, so a reply that swapped the two extensions or
	// the two fields would be noticed.
	lifetime(m, SADB_EXT_LIFETIME_HARD, 7200, 900);
	lifetime(m, SADB_EXT_LIFETIME_SOFT, 3600, 600);
	ident(m, SADB_EXT_IDENTITY_SRC, "192.0.2.0/24");
	ident(m, SADB_EXT_IDENTITY_DST, "198.51.100.0/24");
	return m;
}

// The request's extension of a type, as bytes.
std::vector<uint8_t> request_ext(const msg &m, uint16_t type)
{
	// The request goes through the same reader as the reply, so its lengths must be filled in by
	// then: call this after finish() or after the message was sent. A missing type gives an empty
	// vector, which cannot equal an extension that is present.
	pfkey_rfc::message r = pfkey_rfc::read(m.b);
	const pfkey_rfc::ext *e = r.find(type);
	return e != nullptr ? r.bytes(*e) : std::vector<uint8_t>{};
}

// Also true for n of 0, which happens for an IPv4 address that fills its extension and leaves no
// padding.
bool all_zero(const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != 0)
			return false;
	return true;
}


// ADD and UPDATE answer every socket with the request's header and its
// SA, SA2, addresses, lifetimes and identities in that order, byte for
// byte, and never its keys.
TEST(PfkeyReplies, AddAndUpdateAnswerWithTheRequestWithoutItsKeys)
{
	lab l;
	ASSERT_NO_FATAL_FAILURE(l.start());

	msg getspi = header(SADB_GETSPI, SADB_SATYPE_ESP, 30);
	// Mode and request id are the ones full_add uses, so the UPDATE below describes the same SA
	// that is reserved here.
	sa2(getspi, IPSEC_MODE_TRANSPORT, 0x55);
	addrs(getspi, "192.0.2.1", "192.0.2.2");
	spirange(getspi, 0x7000, 0x7000);
	pfkey_rfc::message g = l.ask(getspi);
	ASSERT_TRUE(g.ok);
	EXPECT_EQ(g.h.error, 0);
	reply drop;
	// Clears the second socket, so that its next message is the one caused by the UPDATE.
	while (recv(l.c, l.other, drop, 200)) {
	}

	// UPDATE completes the SA that GETSPI reserved at 0x7000, while ADD needs an SPI not yet in
	// use and takes 0x7001.
	for (uint8_t type : { (uint8_t)SADB_UPDATE, (uint8_t)SADB_ADD }) {
		SCOPED_TRACE(type == SADB_ADD ? "ADD" : "UPDATE");
		// GETSPI names no SA: the larval SA's head has no name.
		msg m = full_add(type, type == SADB_ADD ? 0x7001 : 0x7000, "192.0.2.1", "192.0.2.2", false, "");
		m.finish();
		pfkey_rfc::message r = l.ask(m);
		ASSERT_TRUE(r.ok) << "the lengths add up";
		EXPECT_EQ(r.h.version, PF_KEY_V2);
		EXPECT_EQ(r.h.type, type);
		EXPECT_EQ(r.h.error, 0);
		EXPECT_EQ(r.h.satype, SADB_SATYPE_ESP);
		EXPECT_EQ(r.h.seq, 31u);
		EXPECT_EQ(r.h.pid, 4242u);
		EXPECT_EQ(r.h.msg_class, KEY_CLASS_PFKEY);
		// The request has its keys between the addresses and the lifetimes. Comparing the whole
		// list therefore proves both the order and that the keys are gone.
		const std::vector<uint16_t> order = { SADB_EXT_SA, SADB_X_EXT_SA2, SADB_EXT_ADDRESS_SRC,
			SADB_EXT_ADDRESS_DST, SADB_EXT_LIFETIME_HARD, SADB_EXT_LIFETIME_SOFT, SADB_EXT_IDENTITY_SRC,
			SADB_EXT_IDENTITY_DST };
		EXPECT_EQ(r.order(), order);
		for (uint16_t t : order)
			EXPECT_EQ(r.bytes(*r.find(t)), request_ext(m, t)) << "extension " << t;
		// Every other socket hears the same message.
		reply o;
		// Reading it here also leaves the socket empty for the next round.
		ASSERT_TRUE(recv(l.c, l.other, o));
		EXPECT_EQ(o.raw, r.raw);
	}
}

// GET describes the SA in a fixed order with its keys; the SA and SA2
// parts are the engine's own record, the addresses full-length with any
// protocol, the padding zero.
TEST(PfkeyReplies, GetAndDumpDescribeAnSaByteForByte)
{
	lab l;
	ASSERT_NO_FATAL_FAILURE(l.start());
	struct sa_case {
		const char *what;
		bool v6;
		const char *src, *dst;
		uint8_t prefix;
		// An 8-byte header and a 16-byte IPv4 socket address make 24. The IPv6 one has 28 bytes,
		// and 36 is rounded up to 40.
		size_t addr_ext_len;
	};
	const sa_case cases[] = {
		{ "IPv4", false, "192.0.2.1", "192.0.2.2", 32, 24 },
		{ "IPv6", true, "2001:db8::1", "2001:db8::2", 128, 40 },
	};
	// Each case gets an SPI of its own, because the first SA still exists during the second case
	// and the dump is searched by SPI.
	uint32_t spi = 0x8000;
	for (const sa_case &sc : cases) {
		SCOPED_TRACE(sc.what);
		msg add = full_add(SADB_ADD, spi, sc.src, sc.dst, sc.v6);
		ASSERT_EQ(l.ask(add).h.error, 0);

		// Sequence and process id differ from those of the ADD, so the reply shows whether its
		// header comes from this request or from the stored SA.
		msg get = header(SADB_GET, SADB_SATYPE_ESP, 99, 77);
		sa(get, spi, 0, 0, "east-west");
		if (sc.v6) {
			addr6(get, SADB_EXT_ADDRESS_SRC, sc.src);
			addr6(get, SADB_EXT_ADDRESS_DST, sc.dst);
		} else {
			addrs(get, sc.src, sc.dst);
		}
		pfkey_rfc::message r = l.ask(get);
		ASSERT_TRUE(r.ok);
		EXPECT_EQ(r.h.type, SADB_GET);
		EXPECT_EQ(r.h.error, 0);
		EXPECT_EQ(r.h.seq, 99u);
		EXPECT_EQ(r.h.pid, 77u);
		EXPECT_EQ(r.h.msg_class, KEY_CLASS_PFKEY);
		EXPECT_GE(r.h.reserved, 1) << "the SA's reference count";
		EXPECT_EQ(r.h.key_kind, 0u);
		// The lifetimes come before the addresses here, unlike in the ADD reply. The identities
		// given to ADD are not part of the description, and the keys are.
		const std::vector<uint16_t> order = { SADB_EXT_SA, SADB_X_EXT_SA2, SADB_EXT_LIFETIME_HARD,
			SADB_EXT_LIFETIME_SOFT, SADB_EXT_LIFETIME_CURRENT, SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST,
			SADB_EXT_KEY_AUTH, SADB_EXT_KEY_ENCRYPT };
		// Has to stop the test on a mismatch, because the lines below use the result of find()
		// without a check.
		ASSERT_EQ(r.order(), order);

		const pfkey_rfc::ext *e = r.find(SADB_EXT_SA);
		// 16 bytes of fixed fields and a 128-byte name field.
		ASSERT_EQ(e->len, 144u);
		pfkey_rfc::sa_ext s = pfkey_rfc::read_sa(r.at(*e));
		EXPECT_EQ(s.spi, spi);
		EXPECT_EQ(s.replay, 8);
		EXPECT_EQ(s.state, SADB_SASTATE_MATURE);
		EXPECT_EQ(s.auth, 3);
		EXPECT_EQ(s.encrypt, 3);
		EXPECT_EQ(s.name, "east-west");
		// "east-west" has 9 characters, so the 119 bytes from offset 25 to the end must be zero.
		EXPECT_TRUE(all_zero(r.at(*e) + 16 + s.name.size(), 128 - s.name.size())) << "the name's tail is zero";

		e = r.find(SADB_X_EXT_SA2);
		ASSERT_EQ(e->len, 16u);
		pfkey_rfc::sa2_ext s2 = pfkey_rfc::read_sa2(r.at(*e));
		EXPECT_EQ(s2.mode, IPSEC_MODE_TRANSPORT);
		EXPECT_EQ(s2.sequence, 0u) << "no packet counted yet";
		EXPECT_EQ(s2.reqid, 0x55u);
		// The three bytes between the mode at offset 4 and the next field at offset 8.
		EXPECT_TRUE(all_zero(r.at(*e) + 5, 3));

		const struct {
			uint16_t type;
			uint64_t add, use;
		} lifetimes[] = { { SADB_EXT_LIFETIME_HARD, 7200, 900 }, { SADB_EXT_LIFETIME_SOFT, 3600, 600 } };
		for (const auto &lt : lifetimes) {
			e = r.find(lt.type);
			ASSERT_EQ(e->len, 32u);
			pfkey_rfc::lifetime_ext x = pfkey_rfc::read_lifetime(r.at(*e));
			EXPECT_EQ(x.addtime, lt.add);
			EXPECT_EQ(x.usetime, lt.use);
			// full_add sets no byte limit, so both extensions report 0.
			EXPECT_EQ(x.bytes, 0u);
		}
		e = r.find(SADB_EXT_LIFETIME_CURRENT);
		EXPECT_NE(pfkey_rfc::read_lifetime(r.at(*e)).addtime, 0u) << "the SA's creation time";

		for (uint16_t t : { (uint16_t)SADB_EXT_ADDRESS_SRC, (uint16_t)SADB_EXT_ADDRESS_DST }) {
			e = r.find(t);
			ASSERT_EQ(e->len, sc.addr_ext_len);
			pfkey_rfc::addr_ext a = pfkey_rfc::read_addr(r.at(*e));
			EXPECT_EQ(a.proto, 255) << "any protocol";
			EXPECT_EQ(a.prefixlen, sc.prefix) << "the whole address";
			EXPECT_EQ(a.reserved, 0);
			EXPECT_EQ(a.family, sc.v6 ? SYS_AF_INET6 : SYS_AF_INET);
			// The socket address as the request gave it, then zero padding.
			std::vector<uint8_t> req = request_ext(get, t);
			// The first 8 bytes are the extension's own header, whose fields are checked above.
			// The comparison covers just the socket address that follows.
			EXPECT_EQ(memcmp(a.sa, req.data() + 8, a.sa_len), 0);
			// Nothing is left over for IPv4 (24 - 8 - 16), and 4 bytes for IPv6 (40 - 8 - 28).
			EXPECT_TRUE(all_zero(a.sa + a.sa_len, e->len - 8 - a.sa_len));
		}

		const struct {
			uint16_t type, bits;
			const std::vector<uint8_t> &bytes;
		} keys[] = { { SADB_EXT_KEY_AUTH, 160, esp_key_sha1 }, { SADB_EXT_KEY_ENCRYPT, 192, esp_key_3des } };
		for (const auto &k : keys) {
			e = r.find(k.type);
			pfkey_rfc::key_ext x = pfkey_rfc::read_key(r.at(*e));
			EXPECT_EQ(x.bits, k.bits);
			// The 20-byte key is padded to 24 and the 24-byte key needs no padding, so both
			// extensions take 32 bytes.
			EXPECT_EQ(e->len, 8 + ((k.bytes.size() + 7) & ~size_t(7)));
			EXPECT_EQ(memcmp(x.key, k.bytes.data(), k.bytes.size()), 0);
		}

		// A dump's record of the same SA is the same description.
		msg dump = header(SADB_DUMP, SADB_SATYPE_ESP, 0, 77);
		ASSERT_EQ(send(l.c, l.fd, dump), 0);
		bool found = false;
		reply d;
		// Reads until the socket falls silent, even after the SA was found, so that no record is
		// left to be taken for the answer to the next case's ADD.
		while (recv(l.c, l.fd, d, 1000)) {
			pfkey_rfc::message dm = pfkey_rfc::read(d.raw);
			ASSERT_TRUE(dm.ok);
			EXPECT_EQ(dm.h.type, SADB_DUMP);
			if (pfkey_rfc::read_sa(dm.at(*dm.find(SADB_EXT_SA))).spi != spi)
				continue;
			found = true;
			EXPECT_EQ(dm.order(), order);
			for (uint16_t t : order) {
				// The current lifetime is the SA's running state and not part of its setup, so it
				// is not required to be equal in two replies made at different times.
				if (t == SADB_EXT_LIFETIME_CURRENT)
					continue;
				EXPECT_EQ(dm.bytes(*dm.find(t)), r.bytes(*r.find(t))) << "extension " << t;
			}
		}
		EXPECT_TRUE(found);
		spi++;
	}
}

// SPDGET and SPDDUMP describe a policy: its selector's addresses with
// their prefixes and protocol, the policy with its request, and the
// current and hard lifetimes.
TEST(PfkeyReplies, PolicyDescriptionsCarryTheSelectorThePolicyAndItsTimes)
{
	lab l;
	ASSERT_NO_FATAL_FAILURE(l.start());
	msg add = header(SADB_X_SPDADD, SADB_SATYPE_UNSPEC, 5, 6);
	// The prefixes 24 and 25 differ on purpose: a description that mixed up source and destination
	// would fail. Protocol 6 is TCP, which sets the selector apart from one for any protocol.
	addr(add, SADB_EXT_ADDRESS_SRC, "192.0.2.0", 24, 6);
	addr(add, SADB_EXT_ADDRESS_DST, "198.51.100.0", 25, 6);
	policy(add, IPSEC_POLICY_IPSEC, IPSEC_DIR_OUTBOUND, 0, 50);
	lifetime(add, SADB_EXT_LIFETIME_HARD, 3600, 300);
	pfkey_rfc::message a = l.ask(add);
	ASSERT_TRUE(a.ok);
	ASSERT_EQ(a.h.error, 0);
	// The add's answer: the request with the id the policy was given.
	EXPECT_EQ(a.order(), (std::vector<uint16_t>{ SADB_X_EXT_POLICY, SADB_EXT_LIFETIME_HARD, SADB_EXT_ADDRESS_SRC,
	    SADB_EXT_ADDRESS_DST }));
	// The add asked for id 0, so this is the kernel's choice, and the SPDGET below can name the
	// policy by nothing else.
	uint32_t id = pfkey_rfc::read_policy(a.at(*a.find(SADB_X_EXT_POLICY)), a.find(SADB_X_EXT_POLICY)->len).id;
	EXPECT_NE(id, 0u);

	msg get = header(SADB_X_SPDGET, SADB_SATYPE_UNSPEC, 0, 6);
	// The action is given as none although the stored policy is an IPsec one: the id is what finds
	// it.
	policy(get, IPSEC_POLICY_NONE, IPSEC_DIR_OUTBOUND, id);
	pfkey_rfc::message r = l.ask(get);
	ASSERT_TRUE(r.ok);
	EXPECT_EQ(r.h.type, SADB_X_SPDGET);
	EXPECT_EQ(r.h.error, 0);
	EXPECT_EQ(r.h.satype, SADB_SATYPE_UNSPEC);
	EXPECT_EQ(r.h.pid, 6u);
	EXPECT_EQ(r.h.msg_class, KEY_CLASS_PFKEY);
	EXPECT_GE(r.h.reserved, 1) << "the policy's reference count";
	// The description puts the addresses first, whereas the answer to the add starts with the
	// policy.
	const std::vector<uint16_t> order = { SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST, SADB_X_EXT_POLICY,
		SADB_EXT_LIFETIME_CURRENT, SADB_EXT_LIFETIME_HARD };
	ASSERT_EQ(r.order(), order);

	const struct {
		uint16_t type;
		uint8_t prefix;
	} sides[] = { { SADB_EXT_ADDRESS_SRC, 24 }, { SADB_EXT_ADDRESS_DST, 25 } };
	for (const auto &sd : sides) {
		const pfkey_rfc::ext *e = r.find(sd.type);
		pfkey_rfc::addr_ext x = pfkey_rfc::read_addr(r.at(*e));
		EXPECT_EQ(x.prefixlen, sd.prefix);
		EXPECT_EQ(x.proto, 6);
		EXPECT_EQ(r.bytes(*e), request_ext(add, sd.type)) << "the selector as it was given";
	}

	const pfkey_rfc::ext *e = r.find(SADB_X_EXT_POLICY);
	pfkey_rfc::policy_ext p = pfkey_rfc::read_policy(r.at(*e), e->len);
	EXPECT_EQ(p.action, IPSEC_POLICY_IPSEC);
	EXPECT_EQ(p.dir, IPSEC_DIR_OUTBOUND);
	EXPECT_EQ(p.id, id);
	// One unused byte between the direction and the id at offset 8, then four more after the id.
	// The requests start at offset 16.
	EXPECT_TRUE(all_zero(r.at(*e) + 7, 1));
	EXPECT_TRUE(all_zero(r.at(*e) + 12, 4));
	ASSERT_TRUE(p.reqs_fill_it) << "the requests fill the extension";
	ASSERT_EQ(p.reqs.size(), 1u);
	EXPECT_EQ(p.reqs[0].proto, 50);
	EXPECT_EQ(p.reqs[0].mode, IPSEC_MODE_TRANSPORT);
	EXPECT_EQ(p.reqs[0].level, IPSEC_LEVEL_REQUIRE);
	EXPECT_EQ(p.reqs[0].len % 8, 0);

	pfkey_rfc::lifetime_ext cur = pfkey_rfc::read_lifetime(r.at(*r.find(SADB_EXT_LIFETIME_CURRENT)));
	EXPECT_NE(cur.addtime, 0u) << "created";
	// Nothing has matched the policy in this test, so its last use still equals its creation time.
	EXPECT_EQ(cur.usetime, cur.addtime) << "never used: last used is its creation";
	pfkey_rfc::lifetime_ext hard = pfkey_rfc::read_lifetime(r.at(*r.find(SADB_EXT_LIFETIME_HARD)));
	EXPECT_EQ(hard.addtime, 3600u);
	EXPECT_EQ(hard.usetime, 300u);

	// A dump's record of it says the same.
	msg dump = header(SADB_X_SPDDUMP, SADB_SATYPE_UNSPEC, 0, 6);
	ASSERT_EQ(send(l.c, l.fd, dump), 0);
	reply d;
	ASSERT_TRUE(recv(l.c, l.fd, d));
	pfkey_rfc::message dm = pfkey_rfc::read(d.raw);
	ASSERT_TRUE(dm.ok);
	EXPECT_EQ(dm.h.type, SADB_X_SPDDUMP);
	// Dump sequences count down to 0. This kernel has one added policy, so its first record is
	// also the last, and the defaults do not appear.
	EXPECT_EQ(dm.h.seq, 0u) << "the last record";
	ASSERT_EQ(dm.order(), order);
	// Unlike in the SA test, the current lifetime is compared too, since the policy stays unused
	// between the two replies.
	for (uint16_t t : order)
		EXPECT_EQ(dm.bytes(*dm.find(t)), r.bytes(*r.find(t))) << "extension " << t;
}

// GETSPI answers with the request's header, an SA extension holding only
// the new SPI, then the request's addresses.
TEST(PfkeyReplies, GetspiAnswersWithABareSaAndTheRequestsAddresses)
{
	lab l;
	ASSERT_NO_FATAL_FAILURE(l.start());
	msg m = header(SADB_GETSPI, SADB_SATYPE_AH, 12, 34);
	addrs(m, "192.0.2.1", "192.0.2.9");
	spirange(m, 0x9000, 0x9000);
	// Finished before sending, so that the bytes read back by request_ext at the end are those of
	// a complete message.
	m.finish();
	pfkey_rfc::message r = l.ask(m);
	ASSERT_TRUE(r.ok);
	EXPECT_EQ(r.h.error, 0);
	EXPECT_EQ(r.h.type, SADB_GETSPI);
	EXPECT_EQ(r.h.satype, SADB_SATYPE_AH);
	EXPECT_EQ(r.h.seq, 12u);
	EXPECT_EQ(r.h.pid, 34u);
	ASSERT_EQ(r.order(), (std::vector<uint16_t>{ SADB_EXT_SA, SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST }));
	const pfkey_rfc::ext *e = r.find(SADB_EXT_SA);
	// The extension has its full size, name field included, even though it carries nothing but the
	// SPI.
	ASSERT_EQ(e->len, 144u);
	EXPECT_EQ(pfkey_rfc::read_sa(r.at(*e)).spi, 0x9000u);
	// The header and the SPI take the first 8 bytes, and the remaining 136 of the 144 must be
	// zero.
	EXPECT_TRUE(all_zero(r.at(*e) + 8, 136)) << "nothing but the SPI";
	for (uint16_t t : { (uint16_t)SADB_EXT_ADDRESS_SRC, (uint16_t)SADB_EXT_ADDRESS_DST })
		EXPECT_EQ(r.bytes(*r.find(t)), request_ext(m, t));
	EXPECT_TRUE(quiet(l.c, l.other)) << "the answer is the asker's only";
}

// DELETE and SPDDELETE2 answer every socket with the request's header
// and the parts they name, byte for byte (the parts after the header
// share the request's buffer).
TEST(PfkeyReplies, DeletesAnswerWithTheRequestsParts)
{
	lab l;
	ASSERT_NO_FATAL_FAILURE(l.start());
	msg add = full_add(SADB_ADD, 0xa000, "192.0.2.1", "192.0.2.2");
	ASSERT_EQ(l.ask(add).h.error, 0);
	msg sp = header(SADB_X_SPDADD, SADB_SATYPE_UNSPEC);
	addrs(sp, "192.0.2.1", "192.0.2.2");
	policy(sp, IPSEC_POLICY_IPSEC, IPSEC_DIR_OUTBOUND, 0, 50);
	pfkey_rfc::message a = l.ask(sp);
	ASSERT_EQ(a.h.error, 0);
	const pfkey_rfc::ext *pe = a.find(SADB_X_EXT_POLICY);
	ASSERT_NE(pe, nullptr);
	uint32_t id = pfkey_rfc::read_policy(a.at(*pe), pe->len).id;
	reply drop;
	// Both adds were told to this socket as well. Without this loop the comparison at the end
	// would read one of them in place of the delete.
	while (recv(l.c, l.other, drop, 200)) {
	}

	// The two deletes have different sequences and process ids, so an answer cannot pass for the
	// other one's.
	msg del = header(SADB_DELETE, SADB_SATYPE_ESP, 41, 42);
	sa(del, 0xa000, 0, 0, "east-west");
	addrs(del, "192.0.2.1", "192.0.2.2");
	msg del2 = header(SADB_X_SPDDELETE2, SADB_SATYPE_UNSPEC, 43, 44);
	policy(del2, IPSEC_POLICY_NONE, IPSEC_DIR_OUTBOUND, id);
	struct del_case {
		const char *what;
		// A pointer and not a copy, so that what is compared after the call is the very message
		// that was sent.
		msg *m;
		std::vector<uint16_t> order;
	} cases[] = {
		{ "DELETE", &del, { SADB_EXT_SA, SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST } },
		{ "SPDDELETE2", &del2, { SADB_X_EXT_POLICY } },
	};
	for (del_case &dc : cases) {
		SCOPED_TRACE(dc.what);
		pfkey_rfc::message r = l.ask(*dc.m);
		ASSERT_TRUE(r.ok);
		EXPECT_EQ(r.h.error, 0);
		// Read after the message was sent, when its header is complete. Just the fields that an
		// answer has to repeat are compared, not the header as a whole.
		pfkey_rfc::header want = pfkey_rfc::read_header(dc.m->b.data());
		EXPECT_EQ(r.h.type, want.type);
		EXPECT_EQ(r.h.seq, want.seq);
		EXPECT_EQ(r.h.pid, want.pid);
		EXPECT_EQ(r.h.msg_class, KEY_CLASS_PFKEY);
		ASSERT_EQ(r.order(), dc.order);
		for (uint16_t t : dc.order)
			EXPECT_EQ(r.bytes(*r.find(t)), request_ext(*dc.m, t)) << "extension " << t;
		reply o;
		ASSERT_TRUE(recv(l.c, l.other, o));
		EXPECT_EQ(o.raw, r.raw) << "every socket hears it";
	}
}

} // namespace pfkey_replies_test
