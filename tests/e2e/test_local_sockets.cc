// Local-domain sockets on build/kernel from a host program through the
// system-call bridge: pairs and named sockets of both types, their errors,
// passed descriptors and credentials, flow control, the collector and the
// listing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/bridge_fs.h"
#include "tests/e2e/bridge_msg.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

// Level that setopt and getopt pass for the socket's own options; control messages carry
// SYS_SOL_SOCKET instead.
constexpr uint32_t LOCAL_LEVEL = 0;

// Builds a local address: length byte, family byte, path from offset 2, closing zero. Without len
// the length is worked out, so "/tmp/r" gives 2 + 6 + 1 = 9. A nonzero len overrides it and cuts
// the result, so sun("", 2) is a bare header with no path. The path must fit the 104 bytes behind
// the header.
std::vector<uint8_t> sun(const std::string &path, uint32_t len = 0)
{
	std::vector<uint8_t> a(106, 0);
	a[0] = (uint8_t)(len ? len : 2 + path.size() + 1);
	a[1] = SYS_AF_LOCAL;
	memcpy(a.data() + 2, path.data(), path.size());
	a.resize(a[0]);
	return a;
}

// One control message: header, body padded to four bytes.
std::vector<uint8_t> cmsg(uint32_t type, const std::vector<uint8_t> &body)
{
	std::vector<uint8_t> m(12 + ((body.size() + 3) & ~3u), 0);
	// The length field leaves out the padding, while the vector includes it: a 5-byte body gives
	// length 17 in 20 bytes. The padding lets another message be appended directly behind this
	// one.
	le32enc(m.data(), (uint32_t)(12 + body.size()));
	le32enc(m.data() + 4, (uint32_t)SYS_SOL_SOCKET);
	le32enc(m.data() + 8, type);
	// An empty body may have a null data pointer, which memcpy must not be given even for zero
	// bytes.
	if (!body.empty())
		memcpy(m.data() + 12, body.data(), body.size());
	return m;
}

// What one receive yields. Tests reuse a single message across receives and compare it exactly, so
// recv has to replace both fields, not append to them.
struct message {
	std::string data;
	std::vector<uint8_t> control;
};

// Fixture that gives each test its own kernel and connection. The wrappers that return a
// descriptor or an address check the error themselves; those returning int hand the error number
// back, so a test can demand a particular failure.
class LocalSockets : public ::testing::Test {
public:
	// Declared before the connection, so it is destroyed after it: the connection closes while the
	// kernel session still exists.
	kernel_session k;
	libsyscall::conn c;
	void SetUp() override
	{
		std::string err;
		ASSERT_TRUE(c.connect(k.sock, err)) << err;
		// Names are made on the root, read-only as booted.
		std::vector<const char *> pairs = {"fstype", "ufs", "fspath", "/", "from", "/dev/md0", "update", "", "rw", ""};
		std::vector<uint8_t> b = bridge_nmount_iov(pairs);
		// The count is that of the strings, not of the pairs: ten entries for five names with
		// their values. If the remount fails, the tests that bind names under /tmp cannot work, so
		// setup stops here.
		ASSERT_EQ(c.call(CALL_nmount, {arg::in(b.data(), (uint32_t)b.size()), arg::value_of((uint32_t)pairs.size()),
						  arg::value_of(0)})
			      .error,
		    0);
	}
	void TearDown() override
	{
		if (HasFailure())
			std::cerr << k.console();
	}
	// A failure is recorded but does not stop the test; the caller still gets rv0 and goes on with
	// it.
	uint32_t sock(int type)
	{
		libsyscall::result r = c.call(CALL_socket, {arg::value_of(SYS_AF_LOCAL), arg::value_of(type), arg::value_of(0)});
		EXPECT_EQ(r.error, 0);
		return r.rv0;
	}
	// The kernel writes the two descriptors as little-endian 32-bit words, decoded here so that
	// the host's byte order does not matter.
	std::pair<uint32_t, uint32_t> pair(int type)
	{
		uint8_t sv[8] = {};
		libsyscall::result r = c.call(CALL_socketpair,
		    {arg::value_of(SYS_AF_LOCAL), arg::value_of(type), arg::value_of(0), arg::out(sv, 8)});
		EXPECT_EQ(r.error, 0);
		return {le32dec(sv), le32dec(sv + 4)};
	}
	// Shares its signature with connect so that the error table can call either through one member
	// pointer type.
	int bind(uint32_t s, const std::vector<uint8_t> &a)
	{
		return c.call(CALL_bind, {arg::value_of(s), arg::in(a.data(), (uint32_t)a.size()), arg::value_of((uint32_t)a.size())})
		    .error;
	}
	int connect(uint32_t s, const std::vector<uint8_t> &a)
	{
		return c.call(CALL_connect, {arg::value_of(s), arg::in(a.data(), (uint32_t)a.size()),
					     arg::value_of((uint32_t)a.size())})
		    .error;
	}
	int listen(uint32_t s) { return c.call(CALL_listen, {arg::value_of(s), arg::value_of(5)}).error; }
	// Passes zero for both the address and its length, as the peer's name is not wanted here;
	// peername asks for it separately.
	uint32_t accept(uint32_t s)
	{
		libsyscall::result r = c.call(CALL_accept, {arg::value_of(s), arg::value_of(0), arg::value_of(0)});
		EXPECT_EQ(r.error, 0);
		return r.rv0;
	}
	int send(uint32_t s, const std::string &data, const std::vector<uint8_t> &control = {}, int flags = 0)
	{
		return bridge_msg::sendmsg(c, s, data, control, flags);
	}
	int recv(uint32_t s, message *m, int flags = 0) { return bridge_msg::recvmsg(c, s, &m->data, &m->control, flags); }
	int close(uint32_t s) { return c.call(CALL_close, {arg::value_of(s)}).error; }
	int setopt(uint32_t s, uint32_t name, uint32_t v) { return bridge_msg::setsockopt_int(c, s, LOCAL_LEVEL, name, v); }
	int getopt(uint32_t s, uint32_t name, std::vector<uint8_t> *out)
	{
		return bridge_msg::getsockopt(c, s, LOCAL_LEVEL, name, out);
	}
	// The length word goes in as the buffer's 128 bytes and comes back as the size of the address,
	// which then bounds the returned vector.
	std::vector<uint8_t> peername(uint32_t s)
	{
		uint8_t a[128] = {}, len[4];
		le32enc(len, sizeof(a));
		EXPECT_EQ(c.call(CALL_getpeername, {arg::value_of(s), arg::out(a, sizeof(a)), arg::inout(len, 4)}).error, 0);
		return std::vector<uint8_t>(a, a + le32dec(len));
	}
};

TEST_F(LocalSockets, PairsCarryDataBothWays)
{
	auto [a, b] = pair(SYS_SOCK_STREAM);
	message m;
	ASSERT_EQ(send(a, "hello"), 0);
	ASSERT_EQ(send(a, " world"), 0);
	ASSERT_EQ(recv(b, &m), 0);
	EXPECT_EQ(m.data, "hello world");   // a stream keeps no record bounds
	ASSERT_EQ(send(b, "back"), 0);
	ASSERT_EQ(recv(a, &m), 0);
	EXPECT_EQ(m.data, "back");
	// The shut side reads the end of the stream; the other cannot send.
	ASSERT_EQ(c.call(CALL_shutdown, {arg::value_of(a), arg::value_of(SYS_SHUT_WR)}).error, 0);
	// End of stream is a successful receive of no bytes, so the empty data shows it, not an error.
	ASSERT_EQ(recv(b, &m), 0);
	EXPECT_EQ(m.data, "");
	// SYS_MSG_NOSIGNAL keeps the broken pipe to an error number, without a signal to the sending
	// process.
	EXPECT_EQ(send(a, "late", {}, SYS_MSG_NOSIGNAL), SYS_EPIPE);

	auto [d1, d2] = pair(SYS_SOCK_DGRAM);
	ASSERT_EQ(send(d1, "one"), 0);
	ASSERT_EQ(send(d1, "two"), 0);
	ASSERT_EQ(recv(d2, &m), 0);
	EXPECT_EQ(m.data, "one");            // a datagram is a record
	ASSERT_EQ(recv(d2, &m), 0);
	EXPECT_EQ(m.data, "two");
	ASSERT_EQ(send(d2, "three"), 0);
	ASSERT_EQ(recv(d1, &m), 0);
	EXPECT_EQ(m.data, "three");
	// An unnamed sender shows as the 16-byte unnamed address.
	uint8_t from[32] = {}, fromlen[4] = {32, 0, 0, 0};
	char buf[16];
	ASSERT_EQ(send(d1, "x"), 0);
	ASSERT_EQ(c.call(CALL_recvfrom, {arg::value_of(d2), arg::out(buf, 16), arg::value_of(16), arg::value_of(0),
			     arg::out(from, 32), arg::inout(fromlen, 4)})
		      .error,
	    0);
	// The length went in as 32, the room offered, and must come back as the size of the address
	// itself.
	EXPECT_EQ(le32dec(fromlen), 16u);
	EXPECT_EQ(from[0], 16);
	EXPECT_EQ(from[1], SYS_AF_LOCAL);
}

TEST_F(LocalSockets, NamedStreamsConnectThroughAListener)
{
	uint32_t l = sock(SYS_SOCK_STREAM), s = sock(SYS_SOCK_STREAM);
	ASSERT_EQ(bind(l, sun("/tmp/daemon.sock")), 0);
	ASSERT_EQ(listen(l), 0);
	// Runs before accept in the same thread, so connect has to succeed with the connection merely
	// queued at the listener. The other order would leave accept waiting for a client that never
	// comes.
	ASSERT_EQ(connect(s, sun("/tmp/daemon.sock")), 0);
	uint32_t n = accept(l);
	message m;
	ASSERT_EQ(send(s, "request"), 0);
	ASSERT_EQ(recv(n, &m), 0);
	EXPECT_EQ(m.data, "request");
	ASSERT_EQ(send(n, "reply"), 0);
	ASSERT_EQ(recv(s, &m), 0);
	EXPECT_EQ(m.data, "reply");
	// The connecting side sees the listener's name as its peer.
	std::vector<uint8_t> p = peername(s);
	// Guards the read at offset 2 below, which needs at least one byte behind the two-byte header.
	ASSERT_GE(p.size(), 3u);
	EXPECT_EQ(std::string((const char *)p.data() + 2), "/tmp/daemon.sock");

	// Both ends know the other's credentials (the bridge session's).
	std::vector<uint8_t> cred;
	ASSERT_EQ(getopt(s, SYS_LOCAL_PEERCRED, &cred), 0);
	EXPECT_EQ(cred.size(), 80u);
	ASSERT_EQ(getopt(n, SYS_LOCAL_PEERCRED, &cred), 0);
	EXPECT_EQ(cred.size(), 80u);
	auto [a, b] = pair(SYS_SOCK_STREAM);
	// The ends of a socketpair are connected, yet hold no peer credentials, because neither went
	// through connect and accept.
	EXPECT_EQ(getopt(a, SYS_LOCAL_PEERCRED, &cred), SYS_ENOTCONN);
	// Datagram sockets take no options of their own.
	auto [d1, d2] = pair(SYS_SOCK_DGRAM);
	EXPECT_EQ(getopt(d1, SYS_LOCAL_PEERCRED, &cred), SYS_ENOPROTOOPT);
	(void)b;
	(void)d2;
}

TEST_F(LocalSockets, ErrorsOfNamesAndConnections)
{
	// Two fixed targets for the table: a stream socket that has a name but never listens, and a
	// datagram socket for the type mismatch.
	uint32_t bound = sock(SYS_SOCK_STREAM), dg = sock(SYS_SOCK_DGRAM);
	ASSERT_EQ(bind(bound, sun("/tmp/bound")), 0);
	ASSERT_EQ(bind(dg, sun("/tmp/dgram")), 0);
	struct {
		const char *what;
		int type;
		int (LocalSockets::*op)(uint32_t, const std::vector<uint8_t> &);
		std::vector<uint8_t> addr;
		int error;
	} cases[] = {
		{ "bind to a name in use", SYS_SOCK_STREAM, &LocalSockets::bind, sun("/tmp/bound"), SYS_EADDRINUSE },
		{ "bind with a 2-byte address", SYS_SOCK_STREAM, &LocalSockets::bind, sun("", 2), SYS_EINVAL },
		{ "connect to a socket not listening", SYS_SOCK_STREAM, &LocalSockets::connect, sun("/tmp/bound"),
		  SYS_ECONNREFUSED },
		{ "connect to no name", SYS_SOCK_STREAM, &LocalSockets::connect, sun("/tmp/none"), SYS_ENOENT },
		{ "connect to the other type", SYS_SOCK_STREAM, &LocalSockets::connect, sun("/tmp/dgram"), SYS_EPROTOTYPE },
		{ "connect with a 2-byte address", SYS_SOCK_DGRAM, &LocalSockets::connect, sun("", 2), SYS_EINVAL },
	};
	for (auto &t : cases) {
		// A fresh socket for each case, so that no state left by one bind or connect can change
		// the answer of the next.
		uint32_t s = sock(t.type);
		EXPECT_EQ((this->*t.op)(s, t.addr), t.error) << t.what;
		close(s);
	}
	// The name is new but the socket already has one, hence EINVAL, where a second socket taking a
	// used name gets EADDRINUSE.
	EXPECT_EQ(bind(bound, sun("/tmp/again")), SYS_EINVAL);   // already bound
	uint32_t unbound = sock(SYS_SOCK_STREAM);
	EXPECT_EQ(listen(unbound), SYS_EINVAL);
	message m;
	// Without a peer the two types answer differently: a stream is not connected, a datagram lacks
	// a destination.
	EXPECT_EQ(send(unbound, "x", {}, SYS_MSG_NOSIGNAL), SYS_ENOTCONN);
	EXPECT_EQ(send(dg, "x"), SYS_EDESTADDRREQ);
	auto [a, b] = pair(SYS_SOCK_STREAM);
	EXPECT_EQ(send(a, "x", {}, SYS_MSG_OOB), SYS_EOPNOTSUPP);
	(void)b;
	std::vector<uint8_t> v;
	// The same unknown option gets different errors from get and set; both are pinned here.
	EXPECT_EQ(getopt(bound, 99, &v), SYS_EOPNOTSUPP);
	EXPECT_EQ(setopt(bound, 99, 1), SYS_ENOPROTOOPT);
	// The name outlives its socket until it is unlinked.
	ASSERT_EQ(close(bound), 0);
	uint32_t again = sock(SYS_SOCK_STREAM);
	// The refused bind must leave this socket unnamed, since the same socket takes the name once
	// it is unlinked.
	EXPECT_EQ(bind(again, sun("/tmp/bound")), SYS_EADDRINUSE);
	// The name still exists with no socket behind it, so the answer is a refusal and not ENOENT.
	EXPECT_EQ(connect(sock(SYS_SOCK_STREAM), sun("/tmp/bound")), SYS_ECONNREFUSED);
	// 11 bytes are the ten characters of the path and its closing zero.
	ASSERT_EQ(c.call(CALL_unlink, {arg::in("/tmp/bound", 11)}).error, 0);
	EXPECT_EQ(bind(again, sun("/tmp/bound")), 0);
}

TEST_F(LocalSockets, DatagramsToANameCarryTheSendersName)
{
	// The sender is bound too, because the receiver can report a source name only if the sender
	// has one.
	uint32_t r = sock(SYS_SOCK_DGRAM), s = sock(SYS_SOCK_DGRAM);
	ASSERT_EQ(bind(r, sun("/tmp/r")), 0);
	ASSERT_EQ(bind(s, sun("/tmp/s")), 0);
	auto to = sun("/tmp/r");
	ASSERT_EQ(c.call(CALL_sendto, {arg::value_of(s), arg::in("dgram", 5), arg::value_of(5), arg::value_of(0),
			     arg::in(to.data(), (uint32_t)to.size()), arg::value_of((uint32_t)to.size())})
		      .error,
	    0);
	uint8_t from[128] = {}, fromlen[4] = {128, 0, 0, 0};
	char buf[16] = {};
	libsyscall::result res = c.call(CALL_recvfrom, {arg::value_of(r), arg::out(buf, 16), arg::value_of(16),
		arg::value_of(0), arg::out(from, 128), arg::inout(fromlen, 4)});
	ASSERT_EQ(res.error, 0);
	// The data has no closing zero of its own, so the byte count in rv0 sets the string's length.
	EXPECT_EQ(std::string(buf, res.rv0), "dgram");
	EXPECT_EQ(std::string((const char *)from + 2), "/tmp/s");
	// The temporary connect was undone: a send without an address has none.
	EXPECT_EQ(send(s, "x"), SYS_EDESTADDRREQ);
	// A connected datagram socket refuses an address of its own.
	ASSERT_EQ(connect(s, sun("/tmp/r")), 0);
	EXPECT_EQ(c.call(CALL_sendto, {arg::value_of(s), arg::in("x", 1), arg::value_of(1), arg::value_of(0),
			     arg::in(to.data(), (uint32_t)to.size()), arg::value_of((uint32_t)to.size())})
		      .error,
	    SYS_EISCONN);
	// The receiver going away resets the connected sender.
	ASSERT_EQ(close(r), 0);
	// The connected sender learns of the close through the error of its next send.
	EXPECT_EQ(send(s, "x"), SYS_ECONNRESET);
}

TEST_F(LocalSockets, DescriptorsPassAndErrorsLoseNoReference)
{
	auto [a, b] = pair(SYS_SOCK_STREAM);
	auto [d1, d2] = pair(SYS_SOCK_DGRAM);
	std::vector<uint8_t> fds(4);
	le32enc(fds.data(), d1);
	ASSERT_EQ(send(a, "fd", cmsg(SYS_SCM_RIGHTS, fds)), 0);
	// Counts descriptors that sit in a queue between send and receive: one now, zero again once
	// the message is read.
	EXPECT_EQ(sysctl_int(c, "net.local.inflight"), 1);
	message m;
	ASSERT_EQ(recv(b, &m), 0);
	EXPECT_EQ(m.data, "fd");
	// 12 bytes of header and one 4-byte descriptor.
	ASSERT_EQ(m.control.size(), 16u);
	EXPECT_EQ(le32dec(m.control.data() + 8), (uint32_t)SYS_SCM_RIGHTS);
	uint32_t got = le32dec(m.control.data() + 12);
	// Sender and receiver share one descriptor table and d1 is still open, so the passed socket
	// must arrive under another number.
	EXPECT_NE(got, d1);
	EXPECT_EQ(sysctl_int(c, "net.local.inflight"), 0);
	// The new descriptor is the same socket.
	ASSERT_EQ(send(got, "via the copy"), 0);
	ASSERT_EQ(recv(d2, &m), 0);
	EXPECT_EQ(m.data, "via the copy");

	uint8_t open_fd = (uint8_t)d2;   // a plain copy: lambdas take no structured bindings
	// Bodies are raw little-endian words, so open_fd in the lowest byte works for descriptors
	// below 256, and 200 and 201 must not be open. The mixed cases put a valid descriptor before
	// the bad part: the send must fail as a whole and keep no reference to the valid one.
	struct {
		const char *what;
		std::vector<uint8_t> control;
		int error;
	} bad[] = {
		{ "a closed descriptor", cmsg(SYS_SCM_RIGHTS, { 200, 0, 0, 0 }), SYS_EBADF },
		{ "a good and a bad one", cmsg(SYS_SCM_RIGHTS, { open_fd, 0, 0, 0, 201, 0, 0, 0 }), SYS_EBADF },
		{ "an unknown type", cmsg(9, { 0, 0, 0, 0 }), SYS_EINVAL },
		{ "a short header", { 8, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 0, 0, 0 }, SYS_EINVAL },
		{ "another level", { 16, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0 }, SYS_EINVAL },
		{ "rights then garbage", [&] {
			 auto v = cmsg(SYS_SCM_RIGHTS, { open_fd, 0, 0, 0 });
			 auto g = cmsg(77, {});
			 v.insert(v.end(), g.begin(), g.end());
			 return v;
		 }(),
		  SYS_EINVAL },
	};
	for (auto &t : bad) {
		EXPECT_EQ(send(a, "x", t.control), t.error) << t.what;
		// Checked after each case, so that a leaked reference is reported with the case that
		// caused it.
		EXPECT_EQ(sysctl_int(c, "net.local.inflight"), 0) << t.what;
	}
	// Nothing was queued by the refused sends, and d2 is still open.
	EXPECT_EQ(recv(b, &m, SYS_MSG_DONTWAIT), SYS_EAGAIN);
	ASSERT_EQ(send(d1, "still"), 0);
	ASSERT_EQ(recv(d2, &m), 0);
}

TEST_F(LocalSockets, CredentialsAndTimestamps)
{
	auto [a, b] = pair(SYS_SOCK_STREAM);
	// Set on the receiving end: the sender attaches nothing, yet a credentials record arrives with
	// the data.
	ASSERT_EQ(setopt(b, SYS_LOCAL_CREDS, 1), 0);
	std::vector<uint8_t> v;
	ASSERT_EQ(getopt(b, SYS_LOCAL_CREDS, &v), 0);
	EXPECT_EQ(le32dec(v.data()), 1u);
	message m;
	ASSERT_EQ(send(a, "first"), 0);
	ASSERT_EQ(recv(b, &m), 0);
	// The receiver's credentials record: 20 bytes and 4 a group.
	ASSERT_GE(m.control.size(), 12u + 20u);
	EXPECT_EQ(le32dec(m.control.data() + 8), (uint32_t)SYS_SCM_CREDS);
	// The group count is the fifth word of the body. With 3 groups the length is 12 + 20 + 12 =
	// 44.
	uint32_t ngroups = le32dec(m.control.data() + 12 + 16);
	EXPECT_EQ(le32dec(m.control.data()), 12 + 20 + 4 * ngroups);
	// Once a stream.
	ASSERT_EQ(send(a, "second"), 0);
	ASSERT_EQ(recv(b, &m), 0);
	EXPECT_TRUE(m.control.empty());
	// The option clears itself once the record has been delivered.
	ASSERT_EQ(getopt(b, SYS_LOCAL_CREDS, &v), 0);
	EXPECT_EQ(le32dec(v.data()), 0u);

	// A sender's own credentials message is filled in by the kernel.
	ASSERT_EQ(send(a, "creds", cmsg(SYS_SCM_CREDS, std::vector<uint8_t>(84, 0xee))), 0);
	ASSERT_EQ(recv(b, &m), 0);
	ASSERT_EQ(m.control.size(), 12u + 84u);
	EXPECT_EQ(le32dec(m.control.data()), 96u);
	EXPECT_NE(le32dec(m.control.data() + 12), 0xeeeeeeeeu);   // the process id
	// The time goes in as eight zero bytes; a nonzero first word on arrival shows that the kernel
	// filled it in.
	ASSERT_EQ(send(a, "time", cmsg(SYS_SCM_TIMESTAMP, std::vector<uint8_t>(8, 0))), 0);
	ASSERT_EQ(recv(b, &m), 0);
	ASSERT_EQ(m.control.size(), 20u);
	EXPECT_EQ(le32dec(m.control.data() + 8), (uint32_t)SYS_SCM_TIMESTAMP);
	EXPECT_GT(le32dec(m.control.data() + 12), 0u);
}

TEST_F(LocalSockets, AFullPeerStopsTheSenderUntilItReads)
{
	auto [a, b] = pair(SYS_SOCK_STREAM);
	std::string chunk(128, 'z');
	uint32_t sent = 0;
	int error = 0;
	// Nobody reads meanwhile, so the loop ends when the queue is full. Only accepted chunks are
	// counted: the bounds below allow 32 to 64 sends of 128 bytes.
	while ((error = send(a, chunk, {}, SYS_MSG_DONTWAIT)) == 0)
		sent += (uint32_t)chunk.size();
	EXPECT_EQ(error, SYS_EAGAIN);
	EXPECT_GE(sent, 4096u);
	EXPECT_LE(sent, 8192u);
	message m;
	uint32_t got = 0;
	// Stops at the amount sent, because a further receive on the empty queue would block. The
	// check after it catches surplus bytes.
	while (got < sent) {
		ASSERT_EQ(recv(b, &m), 0);
		got += (uint32_t)m.data.size();
	}
	EXPECT_EQ(got, sent);
	// Reading gave the sender its room back.
	EXPECT_EQ(send(a, chunk, {}, SYS_MSG_DONTWAIT), 0);
}

TEST_F(LocalSockets, TheCollectorClosesACycleOfPassedSockets)
{
	// The counter accumulates, so the test compares its growth and not its value.
	int32_t before = sysctl_int(c, "net.local.recycled");
	auto [a, b] = pair(SYS_SOCK_STREAM);
	// Each end travels inside its own peer's queue, then both are closed:
	// only the messages keep them alive.
	std::vector<uint8_t> fa(4), fb(4);
	le32enc(fa.data(), a);
	le32enc(fb.data(), b);
	ASSERT_EQ(send(a, "a", cmsg(SYS_SCM_RIGHTS, fa)), 0);
	ASSERT_EQ(send(b, "b", cmsg(SYS_SCM_RIGHTS, fb)), 0);
	// Both sockets are now held by a queue, in addition to the descriptors closed next.
	EXPECT_EQ(sysctl_int(c, "net.local.inflight"), 2);
	ASSERT_EQ(close(a), 0);
	ASSERT_EQ(close(b), 0);
	// A detach with rights in flight runs the collector; closing a third
	// socket is such a detach.
	auto [x, y] = pair(SYS_SOCK_DGRAM);
	ASSERT_EQ(close(x), 0);
	(void)y;
	// The collector need not have finished when close returns, so the count is polled. The check
	// after the loop turns a timeout into a failure.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (sysctl_int(c, "net.local.inflight") != 0 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(sysctl_int(c, "net.local.inflight"), 0);
	EXPECT_GE(sysctl_int(c, "net.local.recycled"), before + 2);
}

TEST_F(LocalSockets, ListingCountsBlocksBetweenGenerationRecords)
{
	std::vector<uint32_t> s;
	// Three sockets, of which the first alone gets a name: unnamed ones must be listed as well.
	for (int i = 0; i < 3; i++)
		s.push_back(sock(SYS_SOCK_STREAM));
	ASSERT_EQ(bind(s[0], sun("/tmp/listed")), 0);
	int error;
	// With no buffer the call reports the size needed, which then sizes the real read.
	uint32_t probe = bridge_sysctl_get(c, "net.local.stream.pcblist", nullptr, 0, &error);
	ASSERT_EQ(error, 0);
	// The listing is a 24-byte record, blocks of 780 bytes, and another 24-byte record. Three
	// blocks make 48 + 2340 = 2388, leaving 48.
	EXPECT_EQ(probe % 780, 48u);
	std::vector<uint8_t> buf(probe, 0);
	uint32_t len = bridge_sysctl_get(c, "net.local.stream.pcblist", buf.data(), probe, &error);
	ASSERT_EQ(error, 0);
	// Also keeps the unsigned len - 48 below from wrapping around.
	ASSERT_GE(len, 48u);
	EXPECT_EQ(le32dec(buf.data()), 24u);
	// The generation record counts the blocks of both kinds.
	EXPECT_GE(le32dec(buf.data() + 4), 3u);
	EXPECT_EQ((len - 48) % 780, 0u);
	uint32_t listed = (len - 48) / 780;
	EXPECT_GE(listed, 3u);
	bool found = false;
	for (uint32_t i = 0; i < listed; i++) {
		// Blocks start behind the leading record: block 0 at 24, block 1 at 804.
		const uint8_t *x = buf.data() + 24 + 780 * i;
		EXPECT_EQ(le32dec(x), 780u);
		// The address lies at offset 152 of a block, and 2 more bytes skip its length and family,
		// as laid out in sun.
		found |= std::string((const char *)x + 152 + 2) == "/tmp/listed";
	}
	EXPECT_TRUE(found);
	// The closing record takes the last 24 bytes of what was returned, so it is found from len and
	// not from probe.
	EXPECT_EQ(le32dec(buf.data() + len - 24), 24u);
	// The datagram list has none of them.
	uint32_t dlen = bridge_sysctl_get(c, "net.local.dgram.pcblist", buf.data(), probe, &error);
	ASSERT_EQ(error, 0);
	// An empty list is still the two generation records, 24 bytes each.
	EXPECT_EQ(dlen, 48u);
}

} // namespace
