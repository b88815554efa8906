// PF_KEY on build/kernel: a key manager's sockets through the system-call
// bridge, the engine's refusals, the SA and policy messages, delivery to
// one, every or the registered sockets, promiscuous copies, and who may
// open the family.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/pfkey_client.h"

using namespace pfkey;

namespace {

// The connection half of pfkey_lab, kept apart from the kernel that it talks to. One conn carries
// each PF_KEY socket that a test opens, so a change of user id made through it applies to later
// calls on those sockets too.
struct pfkey_session {
	libsyscall::conn c;
	// A failed ASSERT returns from this function alone, which is also why it must be void. Callers
	// wrap the call in ASSERT_NO_FATAL_FAILURE so that they stop too.
	void connect(const std::string &sock)
	{
		std::string err;
		ASSERT_TRUE(c.connect(sock, err)) << err;
	}
};

// A kernel, a bridge session on it and one PF_KEY socket; debug_log puts
// the engine's debug lines on the console.
struct pfkey_lab {
	// Declared before the session, so the kernel is started before anything connects to it and is
	// destroyed after the connection.
	kernel_session k;
	pfkey_session s;
	// Stays -1 until start() has opened the socket. A failed open gives a negative errno, which is
	// why the assertion prints -fd.
	int fd = -1;

	void start(bool debug_log = false)
	{
		ASSERT_NO_FATAL_FAILURE(s.connect(k.sock));
		fd = open(s.c);
		ASSERT_GE(fd, 0) << -fd;
		if (!debug_log)
			return;
		// Tests that look for engine lines on the console must pass true to start(), since these
		// settings have to be in force before the messages that are meant to log.
		ASSERT_EQ(bridge_sysctl_set(s.c, "net.inet.ipsec.debug", 1), 0);
		ASSERT_EQ(bridge_sysctl_set(s.c, "net.inet.ipsec.debug_level", 7), 0);
		ASSERT_EQ(bridge_sysctl_set(s.c, "kern.configured_log_level", 7), 0);
	}
	// Waits for a line on the console.
	bool logged(const char *line)
	{
		// Polls the whole console text so far, so a line logged before this call also counts. Wait
		// for a line that just one step of the test can cause.
		return wait_until(10000, [&] { return k.console().find(line) != std::string::npos; });
	}
};

// 24 bytes are the 192 key bits and 20 bytes the 160 that esp_add declares. Each key repeats one
// byte, so four bytes from any offset print as the same hex, which the console search in
// SaMessagesAndTheirRefusals relies on.
const std::vector<uint8_t> key_3des(24, 0x5a);
const std::vector<uint8_t> key_sha1(20, 0xa5);

// An ESP SA with 3DES and HMAC-SHA1 between the two documentation hosts.
msg esp_add(uint32_t spi, uint8_t type = SADB_ADD, const char *src = "192.0.2.1", const char *dst = "192.0.2.2")
{
	// The message is returned without finish(), so a caller can still change header fields such as
	// key_kind or append extensions.
	msg m = header(type, SADB_SATYPE_ESP);
	sa(m, spi, 3, 3);
	addrs(m, src, dst);
	key(m, SADB_EXT_KEY_AUTH, 160, key_sha1);
	key(m, SADB_EXT_KEY_ENCRYPT, 192, key_3des);
	return m;
}

// Names an SA by type, SPI and addresses, with no algorithms or keys. The addresses are esp_add's
// defaults, so an SA added between other hosts cannot be reached through it.
msg sa_ref(uint8_t type, uint32_t spi)
{
	msg m = header(type, SADB_SATYPE_ESP);
	sa(m, spi, 0, 0);
	addrs(m, "192.0.2.1", "192.0.2.2");
	return m;
}

// A policy between two single IPv4 hosts (prefix 32) for any protocol (255). An id of 0 leaves the
// choice to the kernel; another value asks for that id.
msg spd(uint8_t type, const char *src, const char *dst, uint8_t dir, uint32_t id = 0,
    uint16_t action = IPSEC_POLICY_IPSEC)
{
	msg m = header(type, SADB_SATYPE_UNSPEC);
	addr(m, SADB_EXT_ADDRESS_SRC, src, 32, 255);
	addr(m, SADB_EXT_ADDRESS_DST, dst, 32, 255);
	// An IPsec policy needs at least one request, here for protocol 50, which is ESP. Other
	// actions pass 0 and carry none.
	policy(m, action, dir, id, action == IPSEC_POLICY_IPSEC ? 50 : 0);
	return m;
}

// Gives the SPI in host byte order, or 0 when the reply has no SA extension. A test for a nonzero
// result therefore also proves that the extension is there.
uint32_t spi_of(const reply &r)
{
	const sadb_sa *s = r.ext<sadb_sa>(SADB_EXT_SA);
	return s != nullptr ? be32(s->sadb_sa_spi) : 0;
}

} // namespace

// Malformed messages are refused at the write, with no reply; the
// socket stays usable.
TEST(PfkeyBridge, MalformedMessagesAreRefusedWithoutReply)
{
	pfkey_lab lab;
	ASSERT_NO_FATAL_FAILURE(lab.start(true));
	libsyscall::conn &c = lab.s.c;
	int fd = lab.fd;

	// The write length is kept apart from the message so that a case can make the two disagree.
	struct bad_case {
		const char *what;
		msg m;
		size_t write_len;   // 0: the message's own length
		int error;
	};
	std::vector<bad_case> cases;
	{
		msg m = header(SADB_FLUSH, SADB_SATYPE_UNSPEC).finish();
		// Changed after finish() so that this is the length written: 2 units are 16 bytes, against
		// a write of 24.
		m.hdr()->sadb_msg_len = 2;
		cases.push_back({"length 2 units in a 24-byte write", m, 24, SYS_EINVAL});
	}
	{
		msg m = header(SADB_FLUSH, SADB_SATYPE_UNSPEC).finish();
		// Here the header and the write agree on 16 bytes, so a comparison of the two passes and
		// the refusal has to come from the 24-byte header being cut short.
		m.hdr()->sadb_msg_len = 2;
		cases.push_back({"16-byte write", m, 16, SYS_EINVAL});
	}
	cases.push_back({"23-byte write", header(SADB_FLUSH, SADB_SATYPE_UNSPEC).finish(), 23, SYS_EINVAL});
	{
		msg m = header(SADB_FLUSH, SADB_SATYPE_UNSPEC).finish();
		// The lengths are right in this case, which leaves the class field as the reason for the
		// refusal.
		m.hdr()->keytype = 3;
		cases.push_back({"message class 3", m, 0, SYS_EINVAL});
	}
	{
		msg m = header(SADB_GET, SADB_SATYPE_ESP);
		sa(m, 0x1000, 0, 0);
		addrs(m, "192.0.2.1", "192.0.2.2");
		// addrs has already put a source address, so this is the second extension of type 5, the
		// number in the console line awaited below.
		addr(m, SADB_EXT_ADDRESS_SRC, "192.0.2.3");
		cases.push_back({"two source extensions", m.finish(), 0, SYS_EINVAL});
	}
	{
		// The standard's 16-byte SA extension is too short here.
		msg m = header(SADB_GET, SADB_SATYPE_ESP);
		sadb_sa *x = m.put<sadb_sa>(16);
		x->sadb_sa_len = 2;
		x->sadb_sa_exttype = SADB_EXT_SA;
		addrs(m, "192.0.2.1", "192.0.2.2");
		cases.push_back({"16-byte SA extension", m.finish(), 0, SYS_EINVAL});
	}
	{
		msg m = header(SADB_FLUSH, SADB_SATYPE_UNSPEC);
		// The extension takes 2032 bytes, or 254 units, which with the 24-byte header makes 2056:
		// the first multiple of 8 above 2048. Its length field is right, so the total size is what
		// gets refused.
		sadb_ext *e = m.put<sadb_ext>(2056 - 24);
		e->sadb_ext_len = (2056 - 24) / 8;
		e->sadb_ext_type = SADB_EXT_SENSITIVITY;
		cases.push_back({"a message over 2048 bytes", m.finish(), 0, SYS_ENOBUFS});
		// 2,049 bytes cannot match a length counted in 8-byte units, and
		// the socket checks that before the parser's size limit.
		cases.push_back({"a 2049-byte write", m, 2049, SYS_EINVAL});
	}
	for (bad_case &bc : cases) {
		size_t n = bc.write_len != 0 ? bc.write_len : bc.m.b.size();
		// The buffer grows when the write is longer than the message and never shrinks, so
		// write_raw always has n bytes to read. A 16-byte write leaves the 24-byte buffer as it
		// is.
		bc.m.b.resize(std::max(n, bc.m.b.size()));
		// write_raw gives the error of the write itself, while exchange, used further down, gives
		// the error carried by the answer.
		EXPECT_EQ(write_raw(c, fd, bc.m.b.data(), n), bc.error) << bc.what;
		EXPECT_TRUE(quiet(c, fd)) << bc.what << ": no reply";
	}
	EXPECT_TRUE(lab.logged("key_align: duplicate ext_type 5 is passed.")) << tail_of(lab.k.console(), 20);

	// Refusals after validation answer with the request and its errno.
	msg expire = header(SADB_EXPIRE, SADB_SATYPE_ESP);
	EXPECT_EQ(exchange(c, fd, expire), SYS_EINVAL);
	msg badprefix = header(SADB_GETSPI, SADB_SATYPE_ESP);
	// 33 is one more than an IPv4 prefix can be. The destination keeps a valid 32, so the source
	// is what is refused.
	addr(badprefix, SADB_EXT_ADDRESS_SRC, "192.0.2.1", 33);
	addr(badprefix, SADB_EXT_ADDRESS_DST, "192.0.2.2", 32);
	EXPECT_EQ(exchange(c, fd, badprefix), SYS_EINVAL);
	msg spd_esp = header(SADB_X_SPDFLUSH, SADB_SATYPE_ESP);
	EXPECT_EQ(exchange(c, fd, spd_esp), SYS_EINVAL);

	// Still answering.
	msg flush = header(SADB_FLUSH, SADB_SATYPE_UNSPEC);
	reply r;
	EXPECT_EQ(exchange(c, fd, flush, &r), 0);
	// A flush is answered with the bare 24-byte header.
	EXPECT_EQ(r.raw.size(), 24u);
}

// GETSPI, UPDATE, ADD, GET, DELETE and their refusals; keys never reach
// the console.
TEST(PfkeyBridge, SaMessagesAndTheirRefusals)
{
	pfkey_lab lab;
	ASSERT_NO_FATAL_FAILURE(lab.start(true));
	libsyscall::conn &c = lab.s.c;
	int fd = lab.fd;
	reply r;

	// A range of one value gives that SPI; UPDATE matures the larval SA.
	msg getspi = header(SADB_GETSPI, SADB_SATYPE_ESP, 7);
	addrs(getspi, "192.0.2.1", "192.0.2.2");
	spirange(getspi, 0x4242, 0x4242);
	ASSERT_EQ(exchange(c, fd, getspi, &r), 0);
	EXPECT_EQ(spi_of(r), 0x4242u);
	EXPECT_EQ(r.hdr().sadb_msg_seq, 7u);
	// A range of every 32-bit value (the draw has no modulus) gives some SPI.
	msg whole = header(SADB_GETSPI, SADB_SATYPE_AH);
	addrs(whole, "192.0.2.1", "192.0.2.2");
	// The number of values, 0xffffffff - 0 + 1, wraps to 0 in 32 bits, so this is the range where
	// a remainder by the count would divide by zero.
	spirange(whole, 0, 0xffffffff);
	ASSERT_EQ(exchange(c, fd, whole, &r), 0);
	EXPECT_NE(spi_of(r), 0u);
	msg update = esp_add(0x4242, SADB_UPDATE);
	ASSERT_EQ(exchange(c, fd, update, &r), 0);
	EXPECT_FALSE(r.has(SADB_EXT_KEY_AUTH)) << "ADD and UPDATE replies carry no keys";
	EXPECT_FALSE(r.has(SADB_EXT_KEY_ENCRYPT));

	struct add_case {
		const char *what;
		msg m;
		int error;
	};
	// The cases run in this order on one kernel and build on each other: SPI 256 has to be
	// accepted before it can be refused as a duplicate.
	std::vector<add_case> adds;
	adds.push_back({"SPI 255", esp_add(255), SYS_EINVAL});
	adds.push_back({"SPI 256", esp_add(256), 0});
	adds.push_back({"SPI 256 again", esp_add(256), SYS_EEXIST});
	{
		msg m = esp_add(256);
		// Type, SPI and addresses are those of the SA just added, so success shows that the key
		// kind is part of an SA's identity. The GET and DELETE further down leave the kind alone
		// and so mean the first SA.
		m.hdr()->key_kind = 1;
		adds.push_back({"SPI 256 under another key kind", m, 0});
	}
	{
		// 160 key bits claimed, 8 bytes carried.
		msg m = header(SADB_ADD, SADB_SATYPE_ESP);
		sa(m, 0x5000, 3, 3);
		addrs(m, "192.0.2.1", "192.0.2.2");
		key(m, SADB_EXT_KEY_AUTH, 160, std::vector<uint8_t>(8, 0x11));
		key(m, SADB_EXT_KEY_ENCRYPT, 192, key_3des);
		adds.push_back({"a key longer than its extension", m, SYS_EINVAL});
	}
	{
		msg m = esp_add(0x5001);
		lifetime(m, SADB_EXT_LIFETIME_HARD, 100, 0, 1000);
		// The soft limit of 50 is below the hard limit of 100, so the order of the two is not what
		// is refused.
		lifetime(m, SADB_EXT_LIFETIME_SOFT, 50);
		adds.push_back({"a hard lifetime with a byte count", m, SYS_EINVAL});
	}
	{
		msg m = header(SADB_ADD, SADB_SATYPE_ESP);
		sa(m, 0x5002, 3, 3);
		addrs(m, "192.0.2.1", "192.0.2.2");
		adds.push_back({"ESP without its encryption key", m, SYS_EINVAL});
	}
	{
		msg m = header(SADB_ADD, SADB_X_SATYPE_TCPSIGNATURE);
		sa(m, 179, SADB_X_AALG_TCP_MD5, 0, "bgp");
		addrs(m, "192.0.2.1", "192.0.2.2");
		key(m, SADB_EXT_KEY_AUTH, 64, std::vector<uint8_t>(8, 0x77));
		// Apart from this field the message is the same as in the next case, which succeeds, so
		// the kind alone makes the engine look for a key chain named bgp.
		m.hdr()->key_kind = SADB_KEY_KIND_KEYCHAIN;
		adds.push_back({"a TCP signature SA naming a missing key chain", m, SYS_ENOENT});
	}
	{
		msg m = header(SADB_ADD, SADB_X_SATYPE_TCPSIGNATURE);
		// SPI 179 is accepted although ESP refuses 255: the lower limit of 256 does not hold for
		// TCP signature SAs.
		sa(m, 179, SADB_X_AALG_TCP_MD5, 0, "bgp");
		addrs(m, "192.0.2.1", "192.0.2.2");
		key(m, SADB_EXT_KEY_AUTH, 64, std::vector<uint8_t>(8, 0x77));
		adds.push_back({"a TCP-MD5 SA", m, 0});
	}
	for (add_case &ac : adds)
		EXPECT_EQ(exchange(c, fd, ac.m), ac.error) << ac.what;

	// GET gives the SA with its keys to the asker.
	msg get = sa_ref(SADB_GET, 256);
	ASSERT_EQ(exchange(c, fd, get, &r), 0);
	ASSERT_TRUE(r.parsed);
	EXPECT_EQ(spi_of(r), 256u);
	EXPECT_EQ(r.ext<sadb_sa>(SADB_EXT_SA)->sadb_sa_state, SADB_SASTATE_MATURE);
	const sadb_key *ka = r.ext<sadb_key>(SADB_EXT_KEY_AUTH);
	ASSERT_NE(ka, nullptr);
	EXPECT_EQ(ka->sadb_key_bits, 160);
	// The key bytes follow the extension's header directly, and 160 bits are the 20 bytes compared
	// here.
	EXPECT_EQ(memcmp(ka + 1, key_sha1.data(), key_sha1.size()), 0);
	ASSERT_TRUE(r.has(SADB_EXT_LIFETIME_CURRENT));

	msg del = sa_ref(SADB_DELETE, 256);
	EXPECT_EQ(exchange(c, fd, del), 0);
	msg del2 = sa_ref(SADB_DELETE, 256);
	// The second delete finds nothing, which shows that the first one took effect at once and did
	// not reach the SA of the other key kind.
	EXPECT_EQ(exchange(c, fd, del2), SYS_ENOENT);
	msg get2 = sa_ref(SADB_GET, 256);
	EXPECT_EQ(exchange(c, fd, get2), SYS_ENOENT);

	// No key byte in the console (the messages above logged their refusals).
	EXPECT_TRUE(lab.logged("key_mature: illegal range of SPI 255.")) << tail_of(lab.k.console(), 20);
	// Copied after the refusal line has been seen, so the search below runs over a console that
	// does hold the engine's debug output.
	std::string console = lab.k.console();
	for (const char *hex : { "a5a5a5a5", "5a5a5a5a", "77777777" })
		EXPECT_EQ(console.find(hex), std::string::npos) << hex;
}

// A dump into a nearly full receive buffer stops with ENOSPC and sequence
// 0; a second dump from the next position gives the rest.
TEST(PfkeyBridge, DumpResumesAfterTheBufferFills)
{
	pfkey_lab lab;
	ASSERT_NO_FATAL_FAILURE(lab.start());
	libsyscall::conn &c = lab.s.c;
	int fd = lab.fd;
	msg empty = header(SADB_DUMP, SADB_SATYPE_UNSPEC);
	EXPECT_EQ(exchange(c, fd, empty), SYS_ENOENT);
	// Enough SAs that their records do not fit into the receive buffer. If the buffer grows, raise
	// this number, or the check that the dump stopped will fail.
	const uint32_t total = 40;
	for (uint32_t i = 0; i < total; i++) {
		msg m = esp_add(0x1000 + i);
		ASSERT_EQ(exchange(c, fd, m), 0) << i;
	}
	msg dump = header(SADB_DUMP, SADB_SATYPE_ESP);
	// Sent without exchange, because a dump answers with one message for each SA and the loop has
	// to read them one by one.
	ASSERT_EQ(send(c, fd, dump), 0);
	std::vector<uint32_t> spis;
	uint32_t last_seq = 0;
	reply r;
	bool stopped = false;
	while (recv(c, fd, r, 2000)) {
		// The stop notice is a bare header with an errno and sequence 0. It leaves the loop before
		// last_seq is touched, so last_seq still holds the number of the last record received.
		if (r.hdr().sadb_msg_errno != 0) {
			EXPECT_EQ(r.hdr().sadb_msg_errno, SYS_ENOSPC);
			EXPECT_EQ(r.hdr().sadb_msg_seq, 0u);
			EXPECT_EQ(r.raw.size(), 24u);
			stopped = true;
			break;
		}
		EXPECT_EQ(r.hdr().sadb_msg_seq, last_seq + 1);
		last_seq = r.hdr().sadb_msg_seq;
		spis.push_back(spi_of(r));
	}
	ASSERT_TRUE(stopped) << "the buffer holds all " << spis.size();
	ASSERT_GT(spis.size(), 0u);
	ASSERT_LT(spis.size(), total);

	// The request's sequence says how many records the reader already has. If the first dump ended
	// at 25, this one carries 25 and its first record is 26.
	msg resume = header(SADB_DUMP, SADB_SATYPE_ESP, last_seq);
	ASSERT_EQ(send(c, fd, resume), 0);
	while (recv(c, fd, r, 2000)) {
		ASSERT_EQ(r.hdr().sadb_msg_errno, 0);
		EXPECT_EQ(r.hdr().sadb_msg_seq, last_seq + 1);
		last_seq = r.hdr().sadb_msg_seq;
		spis.push_back(spi_of(r));
	}
	EXPECT_EQ(spis.size(), total);
	// The order in which SAs are dumped is not promised, so the SPIs are sorted first. Each must
	// then match its index, which catches a record repeated or lost where the two dumps meet.
	std::sort(spis.begin(), spis.end());
	for (uint32_t i = 0; i < spis.size(); i++)
		EXPECT_EQ(spis[i], 0x1000 + i);
}

// Policies: add, the refusals, dump order, flush keeping the defaults.
TEST(PfkeyBridge, PolicyMessagesAndFlushes)
{
	pfkey_lab lab;
	ASSERT_NO_FATAL_FAILURE(lab.start());
	libsyscall::conn &c = lab.s.c;
	int fd = lab.fd, other = open(c);
	ASSERT_GE(other, 0) << -other;
	reply r;

	msg add = spd(SADB_X_SPDADD, "192.0.2.1", "192.0.2.2", IPSEC_DIR_OUTBOUND);
	ASSERT_EQ(exchange(c, fd, add, &r), 0);
	const sadb_x_policy *xpl = r.ext<sadb_x_policy>(SADB_X_EXT_POLICY);
	ASSERT_NE(xpl, nullptr);
	EXPECT_GE(xpl->sadb_x_policy_id, 0x4000u) << "a kernel id, past the two defaults'";
	// Taken out before r is used again: xpl points into the reply, and the next recv replaces its
	// contents.
	uint32_t id = xpl->sadb_x_policy_id;
	ASSERT_TRUE(recv(c, other, r)) << "an add is told to every socket";

	struct spd_case {
		const char *what;
		msg m;
		int error;
	};
	std::vector<spd_case> cases;
	cases.push_back({"the same selector again", spd(SADB_X_SPDADD, "192.0.2.1", "192.0.2.2", IPSEC_DIR_OUTBOUND),
	    SYS_EEXIST});
	// These cases use a new address pair, so they cannot be refused merely for repeating the first
	// policy's selector.
	cases.push_back({"the IPv4 default's id", spd(SADB_X_SPDADD, "192.0.2.5", "192.0.2.6", IPSEC_DIR_OUTBOUND,
	    0x4000), SYS_EPERM});
	cases.push_back({"direction 0", spd(SADB_X_SPDADD, "192.0.2.5", "192.0.2.6", IPSEC_DIR_ANY), SYS_EINVAL});
	{
		msg m = header(SADB_X_SPDADD, SADB_SATYPE_UNSPEC);
		addrs(m, "192.0.2.5", "192.0.2.6");
		policy(m, IPSEC_POLICY_IPSEC, IPSEC_DIR_INBOUND);
		cases.push_back({"IPsec without requests", m, SYS_EINVAL});
	}
	for (spd_case &sc : cases)
		EXPECT_EQ(exchange(c, fd, sc.m), sc.error) << sc.what;
	// Clears the second socket until it has been silent for a moment, so that old notices are not
	// taken for later ones.
	while (recv(c, other, r, 200)) {
	}

	msg add2 = spd(SADB_X_SPDADD, "192.0.2.3", "192.0.2.4", IPSEC_DIR_INBOUND, 0, IPSEC_POLICY_DISCARD);
	ASSERT_EQ(exchange(c, fd, add2), 0);
	msg add3 = spd(SADB_X_SPDADD, "192.0.2.7", "192.0.2.8", IPSEC_DIR_OUTBOUND, 77);
	ASSERT_EQ(exchange(c, fd, add3, &r), 0);
	EXPECT_EQ(r.ext<sadb_x_policy>(SADB_X_EXT_POLICY)->sadb_x_policy_id, 77u);

	msg dump = header(SADB_X_SPDDUMP, SADB_SATYPE_UNSPEC);
	ASSERT_EQ(send(c, fd, dump), 0);
	std::vector<uint32_t> seqs;
	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(recv(c, fd, r)) << i;
		EXPECT_EQ(r.hdr().sadb_msg_type, SADB_X_SPDDUMP);
		seqs.push_back(r.hdr().sadb_msg_seq);
	}
	// The sequence counts down to 0 at the last record. Three records for three successful adds
	// also show that the refused ones left nothing behind and that the default policies are not
	// listed.
	EXPECT_EQ(seqs, (std::vector<uint32_t>{ 2, 1, 0 }));
	EXPECT_TRUE(quiet(c, fd));

	msg get = header(SADB_X_SPDGET, SADB_SATYPE_UNSPEC);
	policy(get, IPSEC_POLICY_NONE, IPSEC_DIR_OUTBOUND, id);
	ASSERT_EQ(exchange(c, fd, get, &r), 0);
	EXPECT_TRUE(r.has(SADB_EXT_ADDRESS_SRC));

	// The two later adds were told to this socket as well. They have to be read first, or the recv
	// after the flush would return one of them.
	while (recv(c, other, r, 200)) {
	}
	msg flush = header(SADB_X_SPDFLUSH, SADB_SATYPE_UNSPEC);
	ASSERT_EQ(exchange(c, fd, flush, &r), 0);
	EXPECT_EQ(r.raw.size(), 24u);
	ASSERT_TRUE(recv(c, other, r));
	EXPECT_EQ(r.raw.size(), 24u);
	msg dump2 = header(SADB_X_SPDDUMP, SADB_SATYPE_UNSPEC);
	// The dump finds nothing although the loop below can still fetch both defaults by id.
	EXPECT_EQ(exchange(c, fd, dump2), SYS_ENOENT);
	for (uint32_t def : { 0x4000u, 0x4001u }) {
		msg g = header(SADB_X_SPDGET, SADB_SATYPE_UNSPEC);
		policy(g, IPSEC_POLICY_NONE, IPSEC_DIR_OUTBOUND, def);
		EXPECT_EQ(exchange(c, fd, g), 0) << "the default " << def << " stays";
		msg d = header(SADB_X_SPDDELETE2, SADB_SATYPE_UNSPEC);
		policy(d, IPSEC_POLICY_NONE, IPSEC_DIR_OUTBOUND, def);
		EXPECT_EQ(exchange(c, fd, d), SYS_EPERM);
	}

	msg sa_flush = header(SADB_FLUSH, SADB_SATYPE_UNSPEC);
	ASSERT_EQ(exchange(c, fd, sa_flush, &r), 0);
	EXPECT_EQ(r.raw.size(), 24u);
	ASSERT_TRUE(recv(c, other, r));
	EXPECT_EQ(r.raw.size(), 24u);
}

// Delivery: every socket, the registered ones, the sender last; a
// promiscuous socket gets the wrapped copy first.
TEST(PfkeyBridge, DeliveryToOneEveryAndRegisteredSockets)
{
	pfkey_lab lab;
	ASSERT_NO_FATAL_FAILURE(lab.start());
	libsyscall::conn &c = lab.s.c;
	// Four roles: one socket writes, one registers for ESP, one listens promiscuously and one does
	// neither. The last shows what an ordinary socket hears.
	int sender = lab.fd, km = open(c), snoop = open(c), idle = open(c);
	ASSERT_GE(sender, 0);
	ASSERT_GE(km, 0);
	ASSERT_GE(snoop, 0);
	ASSERT_GE(idle, 0);
	reply r;

	msg reg = header(SADB_REGISTER, SADB_SATYPE_ESP);
	ASSERT_EQ(exchange(c, km, reg, &r), 0);
	EXPECT_TRUE(r.has(SADB_EXT_SUPPORTED_AUTH));
	EXPECT_TRUE(r.has(SADB_EXT_SUPPORTED_ENCRYPT));
	msg reg2 = header(SADB_REGISTER, SADB_SATYPE_ESP);
	EXPECT_EQ(exchange(c, km, reg2), SYS_EEXIST);
	msg reg0 = header(SADB_REGISTER, SADB_SATYPE_UNSPEC);
	EXPECT_EQ(exchange(c, idle, reg0, &r), 0) << "SA type 0 only lists";
	// Answers to REGISTER go to the asker alone.
	EXPECT_TRUE(quiet(c, sender));

	msg promisc = header(SADB_X_PROMISC, SADB_SATYPE_PROMISC_ON);
	ASSERT_EQ(exchange(c, snoop, promisc), 0);
	// Empties the four queues, so that from here on each message read belongs to the step under
	// test.
	for (int fd : { sender, km, idle, snoop })
		while (recv(c, fd, r, 200)) {
		}

	// To every socket.
	msg add = esp_add(0x3000);
	ASSERT_EQ(send(c, sender, add), 0);
	ASSERT_TRUE(recv(c, snoop, r));
	EXPECT_EQ(r.hdr().sadb_msg_type, SADB_X_PROMISC);
	EXPECT_EQ(r.hdr().sadb_msg_len * 8u, r.raw.size()) << "the wrapper's length covers both";
	// Two headers of 24 bytes make 48, and the wrapped ADD has extensions after its own header, so
	// the copy must be longer. The inner message starts at offset 24.
	ASSERT_GT(r.raw.size(), 48u);
	EXPECT_EQ(reinterpret_cast<const sadb_msg *>(r.raw.data() + 24)->sadb_msg_type, SADB_ADD);
	ASSERT_TRUE(recv(c, snoop, r));
	EXPECT_EQ(r.hdr().sadb_msg_type, SADB_ADD) << "then the plain copy";
	for (int fd : { km, idle, sender }) {
		ASSERT_TRUE(recv(c, fd, r)) << fd;
		EXPECT_EQ(r.hdr().sadb_msg_type, SADB_ADD);
		EXPECT_TRUE(quiet(c, fd)) << "one copy";
	}

	// To the registered sockets (and the writer): an acquire.
	msg acq = header(SADB_ACQUIRE, SADB_SATYPE_ESP);
	addrs(acq, "198.51.100.1", "198.51.100.2");
	proposal(acq);
	ASSERT_EQ(send(c, sender, acq), 0);
	// One written acquire reaches the registered socket twice, and the sequence tells the two
	// apart: nonzero for the kernel's own notice, 0 for the message as it was sent.
	ASSERT_TRUE(recv(c, km, r));
	EXPECT_EQ(r.hdr().sadb_msg_type, SADB_ACQUIRE);
	EXPECT_NE(r.hdr().sadb_msg_seq, 0u) << "the kernel's notice";
	ASSERT_TRUE(recv(c, km, r));
	EXPECT_EQ(r.hdr().sadb_msg_type, SADB_ACQUIRE);
	EXPECT_EQ(r.hdr().sadb_msg_seq, 0u) << "then the key manager's message";
	ASSERT_TRUE(recv(c, sender, r));
	EXPECT_EQ(r.hdr().sadb_msg_type, SADB_ACQUIRE);
	EXPECT_TRUE(quiet(c, sender));
	EXPECT_TRUE(quiet(c, idle)) << "not registered";
	// Two copies, one for each of the two acquires that the registered socket received.
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(recv(c, snoop, r)) << i;
		EXPECT_EQ(r.hdr().sadb_msg_type, SADB_X_PROMISC) << "only the wrapped copies: not registered";
	}
	EXPECT_TRUE(quiet(c, snoop));

	// A closed registered socket is no longer counted.
	inet_sockets::so_close(c, km);
	msg acq2 = header(SADB_ACQUIRE, SADB_SATYPE_ESP);
	addrs(acq2, "198.51.100.3", "198.51.100.4");
	proposal(acq2);
	ASSERT_EQ(send(c, sender, acq2), 0);
	// The sender still gets its answer when no registered socket is left.
	ASSERT_TRUE(recv(c, sender, r));
	EXPECT_TRUE(quiet(c, idle));
}

// Only the superuser opens PF_KEY sockets or listens to every message.
TEST(PfkeyBridge, OnlyTheSuperuserOpensOrListensPromiscuously)
{
	pfkey_lab lab;
	ASSERT_NO_FATAL_FAILURE(lab.start());
	libsyscall::conn &c = lab.s.c;
	int fd = lab.fd;
	// Must come after start(), which needs the superuser to open the socket. From here on the
	// session runs as user 1000.
	ASSERT_EQ(c.call(CALL_setuid, {arg::value_of(1000)}).error, 0);
	EXPECT_EQ(open(c), -SYS_EPERM);
	msg promisc = header(SADB_X_PROMISC, SADB_SATYPE_PROMISC_ON);
	// The right is checked at the request too, so a socket opened earlier as superuser does not
	// carry it along.
	EXPECT_EQ(exchange(c, fd, promisc), SYS_EPERM);
	// The socket it holds still works for other requests.
	msg flush = header(SADB_FLUSH, SADB_SATYPE_UNSPEC);
	EXPECT_EQ(exchange(c, fd, flush), 0);
}
