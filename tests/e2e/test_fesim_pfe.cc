// fesim against the kernel's forwarding-engine peer manager: engines that
// identify themselves, resynchronise, go Online and acknowledge; one that
// reconnects with its last sequence and resumes; connections that say the
// wrong things, refused one by one while the engines go on being served.
#include <gtest/gtest.h>

#include <cstdio>
#include <syslog.h>

#include "sys/sys/endian.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"
#include "tools/fesim/fesim_peer.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;
using libsyscall::arg;
using namespace sysabi;

// One engine's part of a text dump ("== engine N" sections with several).
std::string section(const std::string &dump, int index)
{
	std::string head = "== engine " + std::to_string(index) + "\n";
	size_t at = dump.find(head);
	if (at == std::string::npos)
		return dump;
	size_t end = dump.find("== engine ", at + head.size());
	return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

long value(const std::string &s, const std::string &name)
{
	size_t at = s.find("  " + name + ": ");
	if (at == std::string::npos)
		return -1;
	return std::strtol(s.c_str() + at + name.size() + 4, nullptr, 0);
}

bool online(const std::string &s) { return s.find("  peer_state: Online\n") != std::string::npos; }

struct FesimPeers : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	void start(const std::vector<std::string> &extra) { start_fesim(extra); }
	// A connection of the kernel's own to its peer listener, as a peer
	// that is not an engine on the wire; -1 when it cannot be made.
	int own_connection()
	{
		int fd = rdp_socket();
		uint8_t to[8] = {8, sysabi::SYS_AF_TNP, 0x03, 0xfc, 4, 0, 0, 0};
		if (fd < 0 || c.call(CALL_connect, {arg::value_of((uint32_t)fd), arg::in(to, 8), arg::value_of(8)}).error != 0)
			return -1;
		return fd;
	}
	// True once the kernel has closed the connection (end of data or an
	// error other than "try again").
	bool closed_by_kernel(int fd, int ms)
	{
		std::vector<uint8_t> buf(8192);
		return wait_until(ms, [&] {
			libsyscall::result r = read_nowait(fd, buf);
			return (r.error == 0 && r.rv0 == 0) || (r.error != 0 && r.error != SYS_EAGAIN);
		});
	}
};

std::vector<uint8_t> peer_info_frame(uint32_t type, uint32_t index, size_t body = fesim::PEER_INFO_BODY)
{
	fesim::peer_info pi;
	pi.type = type;
	pi.index = index;
	pi.flags = 1;
	pi.want_everything();
	std::vector<uint8_t> b = fesim::peer_info_encode(pi);
	b.resize(body);
	return fesim::ipc_frame({fesim::ipc_make(fesim::IPC_TYPE_PEER, fesim::PEER_INFO, b)});
}

TEST_F(FesimPeers, TwoEnginesAreIdentifiedResyncedOnlineAndAcknowledge)
{
	start({"--engines", "2", "--index", "0"});
	std::string d;
	ASSERT_TRUE(wait_until(15000, [&] {
		d = fe.state();
		return online(section(d, 0)) && online(section(d, 1)) && value(section(d, 0), "acks_sent") >= 1 &&
		    value(section(d, 1), "acks_sent") >= 1;
	})) << d << slurp(fe.log);
	for (int i = 0; i < 2; i++) {
		std::string s = section(d, i);
		EXPECT_EQ(value(s, "resync_requests"), 1) << s;
		EXPECT_EQ(value(s, "resync_acks"), 1) << s;
		EXPECT_EQ(value(s, "resync_naks"), 0) << s;
		EXPECT_EQ(value(s, "bracket_errors"), 0) << s;
		EXPECT_EQ(value(s, "brackets_open"), value(s, "brackets_close")) << s;
		EXPECT_EQ(value(s, "frames_refused"), 0) << s;
		EXPECT_NE(s.find("\"resync acknowledgement\" len 12 peer_type=5 peer_index=" + std::to_string(i) +
		              " value=0"),
		    std::string::npos)
		    << s;
	}
}

// Engines that speak the encoded peer-control forms: the same connection,
// resynchronisation and acknowledgements as with the plain ones.
void engines_go_online(FesimPeers &t, const char *form)
{
	t.start({"--engines", "2", "--index", "0", "--encoded", form});
	std::string d;
	ASSERT_TRUE(wait_until(15000, [&] {
		d = t.fe.state();
		return online(section(d, 0)) && online(section(d, 1)) && value(section(d, 0), "acks_sent") >= 1 &&
		    value(section(d, 1), "acks_sent") >= 1;
	})) << d << slurp(t.fe.log);
	for (int i = 0; i < 2; i++) {
		std::string s = section(d, i);
		EXPECT_EQ(value(s, "resync_acks"), 1) << s;
		EXPECT_EQ(value(s, "resync_naks"), 0) << s;
	}
}

TEST_F(FesimPeers, EncodedTlvPeerControlIsReadAsThePlainForm) { engines_go_online(*this, "tlv"); }
TEST_F(FesimPeers, EncodedIdrPeerControlIsReadAsThePlainForm) { engines_go_online(*this, "idr"); }

std::vector<uint8_t> encoded_info_frame(uint32_t type, uint32_t index, bool tlv, bool mark)
{
	fesim::peer_info pi;
	pi.type = type;
	pi.index = index;
	pi.flags = 1;
	pi.want_everything();
	fesim::ipc_msg m = fesim::ipc_make(fesim::IPC_TYPE_PEER, fesim::PEER_INFO_IDL, fesim::peer_info_encode_idl(pi, tlv));
	if (mark)
		m.flags |= fesim::IPC_FLAGS_TLV;
	return fesim::ipc_frame({m});
}

TEST_F(FesimPeers, EncodedPeerInformationIsTakenInTheFormItsMarkSays)
{
	std::vector<uint8_t> garbage = encoded_info_frame(5, 9, false, false);
	for (size_t i = 16; i < garbage.size(); i++)
		garbage[i] = 0xff;
	struct {
		const char *what;
		std::vector<uint8_t> first;
		bool taken;
	} cases[] = {
		{"TLV, marked", encoded_info_frame(5, 9, true, true), true},
		{"IDR, unmarked", encoded_info_frame(5, 10, false, false), true},
		{"IDR marked as TLV", encoded_info_frame(5, 11, false, true), false},
		{"TLV without its mark", encoded_info_frame(5, 12, true, false), false},
		{"an image of 0xff bytes", garbage, false},
	};
	for (auto &cs : cases) {
		int fd = own_connection();
		ASSERT_GE(fd, 0) << cs.what;
		ASSERT_EQ(write_record(fd, cs.first), 0) << cs.what;
		if (cs.taken)
			EXPECT_FALSE(closed_by_kernel(fd, 1500)) << cs.what;
		else
			EXPECT_TRUE(closed_by_kernel(fd, 5000)) << cs.what;
		close_fd(fd);
	}
}

TEST_F(FesimPeers, ReconnectWithTheLastSequenceResumesWithoutAReplay)
{
	start({"--reconnect"});
	std::string s;
	ASSERT_TRUE(wait_until(15000, [&] {
		s = fe.state();
		return online(s) && value(s, "acks_sent") >= 1;
	})) << s << slurp(fe.log);
	long before = value(s, "last_seq");
	ASSERT_GT(before, 0);
	auto t0 = std::chrono::steady_clock::now();
	kill(fe.pid, SIGHUP);
	ASSERT_TRUE(wait_until(15000, [&] {
		s = fe.state();
		return value(s, "opens") == 2 && online(s);
	})) << s << slurp(fe.log);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
	char seq[32];
	snprintf(seq, sizeof(seq), "reconnect sequence 0x%lx", before);
	EXPECT_NE(slurp(fe.log).find(seq), std::string::npos) << slurp(fe.log);
	EXPECT_EQ(value(s, "resync_acks"), 2) << "the kernel took the sequence back: " << s;
	EXPECT_EQ(value(s, "resync_naks"), 0) << s;
	EXPECT_EQ(value(s, "resync_requests"), 1) << "no second resynchronisation: " << s;
}

// An engine that resets its connection (and will not come back) is done
// with at once: its peer goes with the end of the stream the reset makes,
// not with the keep-alive expiry that an unheard reset would leave it to.
TEST_F(FesimPeers, AnEnginesResetEndsItsPeer)
{
	start({});
	std::string s;
	ASSERT_TRUE(wait_until(15000, [&] { return online(s = fe.state()); })) << s << slurp(fe.log);
	auto clients = [&] {
		std::vector<char> buf(65536);
		uint32_t len = (uint32_t)buf.size();
		return sysctl_io(c, "net.ifstate_clients", buf.data(), &len, nullptr, 0) == 0
		    ? std::string(buf.data(), strnlen(buf.data(), len))
		    : std::string("unreadable");
	};
	ASSERT_NE(clients().find(" type 2 "), std::string::npos) << clients();
	// The peer's close is logged at this level, on the console.
	int info = LOG_INFO;
	ASSERT_EQ(sysctl_io(c, "kern.configured_log_level", nullptr, nullptr, &info, sizeof(info)), 0);
	kill(fe.pid, SIGHUP);   // the engine's reset
	EXPECT_TRUE(wait_until(30000, [&] { return clients().find(" type 2 ") == std::string::npos; })) << clients();
	char eos[64];
	snprintf(eos, sizeof(eos), "closing connection peer type 5 indx 0 err %d\n", SYS_EPIPE);
	EXPECT_NE(k.console().find(eos), std::string::npos) << tail_of(k.console(), 20) << slurp(fe.log);
}

TEST_F(FesimPeers, RefusedConnectionsLeaveTheEnginesServed)
{
	start({"--index", "0"});
	std::string s;
	ASSERT_TRUE(wait_until(15000, [&] { return online(s = fe.state()); })) << s << slurp(fe.log);
	std::vector<uint8_t> outer_type = peer_info_frame(5, 9);
	be16enc(&outer_type[0], 2);
	std::vector<uint8_t> wrong_subtype = peer_info_frame(5, 9);
	be16enc(&wrong_subtype[8 + 2], 5);
	struct {
		const char *what;
		std::vector<uint8_t> first;
	} cases[] = {
		{"the same type and index as an online engine", peer_info_frame(5, 0)},
		{"an outer header of type 2", outer_type},
		{"a peer-control message that is not the peer information", wrong_subtype},
		{"a peer information of the wrong size", peer_info_frame(5, 9, 100)},
		{"an unknown peer type", peer_info_frame(34, 0)},
		{"a type beyond the table", peer_info_frame(4000, 0)},
		{"an index at the type's maximum and beyond", peer_info_frame(5, 0xffff)},
	};
	for (auto &cs : cases) {
		int fd = own_connection();
		ASSERT_GE(fd, 0) << cs.what;
		ASSERT_EQ(write_record(fd, cs.first), 0) << cs.what;
		EXPECT_TRUE(closed_by_kernel(fd, 5000)) << cs.what;
		close_fd(fd);
	}
	// A connection that says the right things stays.
	int good = own_connection();
	ASSERT_GE(good, 0);
	ASSERT_EQ(write_record(good, peer_info_frame(5, 9)), 0);
	EXPECT_FALSE(closed_by_kernel(good, 1500)) << "a fresh peer of another index is taken";
	close_fd(good);
	s = fe.state();
	EXPECT_TRUE(online(s)) << s;
	EXPECT_EQ(value(s, "losses"), 0) << s;
	EXPECT_EQ(value(s, "opens"), 1) << s;
}

// The outer header of a record and what follows it, as given.
std::vector<uint8_t> raw_frame(uint16_t outer_type, uint16_t outer_len, std::vector<uint8_t> rest)
{
	std::vector<uint8_t> f(8, 0);
	be16enc(&f[0], outer_type);
	be16enc(&f[4], outer_len);
	f.insert(f.end(), rest.begin(), rest.end());
	return f;
}

// An inner header claiming `len` body bytes, then `body` bytes of zeros.
std::vector<uint8_t> inner(uint16_t len, size_t body = 0)
{
	std::vector<uint8_t> m(8 + body, 0);
	be16enc(&m[0], fesim::IPC_TYPE_PEER);
	be16enc(&m[2], 99);
	be16enc(&m[4], len);
	m[6] = fesim::IPC_FLAGS;
	return m;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

size_t count_of(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
		n++;
	return n;
}

TEST_F(FesimPeers, MalformedFramesAreDroppedAloneAndTheConnectionStays)
{
	int fd = own_connection();
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write_record(fd, peer_info_frame(5, 9)), 0);
	struct {
		const char *what;
		std::vector<uint8_t> frame;
		int error;      // 0: dropped without an error
	} cases[] = {
		{"inner length 200 in an outer frame of 12", raw_frame(1, 12, inner(200, 4)), 22},
		{"an outer length beyond the record", raw_frame(1, 40, inner(0)), 22},
		{"stray bytes after the last message", raw_frame(1, 20, cat(inner(0), {0, 0, 0, 0})), 22},
		{"an inner message above the largest", raw_frame(1, 16, inner(16380, 8)), 7},
		{"a record shorter than an outer header", {0, 1, 0, 0}, 55},
		{"an outer header of type 2", raw_frame(2, 8, inner(0)), 0},
	};
	size_t rejected = 0;
	for (auto &cs : cases) {
		ASSERT_EQ(write_record(fd, cs.frame), 0) << cs.what;
		rejected += cs.error != 0;
	}
	// The good one after them is taken: the resynchronisation runs and
	// ends in its acknowledgement.
	ASSERT_EQ(write_record(fd, fesim::ipc_frame({fesim::ipc_make(fesim::IPC_TYPE_PEER, fesim::PEER_RESYNC,
	                               fesim::resync_request(5, 9))})),
	    0);
	bool acked = false, closed = false;
	std::vector<uint8_t> buf(70000);
	wait_until(15000, [&] {
		libsyscall::result r = read_nowait(fd, buf);
		if ((r.error == 0 && r.rv0 == 0) || (r.error != 0 && r.error != SYS_EAGAIN)) {
			closed = true;
			return true;
		}
		if (r.error != 0)
			return false;
		std::vector<fesim::ipc_msg> m;
		if (fesim::ipc_parse(buf.data(), r.rv0, m) == 0)
			for (auto &x : m)
				acked = acked || (x.type == fesim::IPC_TYPE_PEER && x.subtype == fesim::PEER_RESYNC_ACK);
		return acked;
	});
	EXPECT_FALSE(closed) << "the kernel dropped the connection\n" << k.console();
	EXPECT_TRUE(acked) << k.console();
	EXPECT_FALSE(closed_by_kernel(fd, 500));
	// Each refused frame logged once with its reason.
	std::string con = k.console();
	EXPECT_EQ(count_of(con, "peer_inputs: if_pfe_msg_handler error: "), rejected) << con;
	EXPECT_EQ(count_of(con, "peer_inputs: if_pfe_msg_handler error: 22\n"), 3u) << con;
	EXPECT_EQ(count_of(con, "peer_inputs: if_pfe_msg_handler error: 7\n"), 1u) << con;
	EXPECT_EQ(count_of(con, "peer_inputs: if_pfe_msg_handler error: 55\n"), 1u) << con;
	EXPECT_NE(con.find("if_pfe_msg_handler: Reached the max size for pfe msg. Current size : 16384 bytes, Desired "
	                   "Size : 16388 bytes"),
	    std::string::npos)
	    << con;
	close_fd(fd);
}

// The engines' sessions across a change of this engine's internal
// address, on the product kernel: leaving mastership closes every engine's
// session, and the engines are served again once it is master again.
struct FesimPeersMastership : ::testing::Test, wired_kernel {
	FesimPeersMastership() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }
	int mastership()
	{
		int v = -9;
		EXPECT_EQ(get(c, "hw.re.mastership", v), 0);
		return v;
	}
};

TEST_F(FesimPeersMastership, LeavingMastershipClosesTheEnginesSessions)
{
	start_fesim({"--engines", "2", "--index", "0", "--reconnect"});
	ASSERT_TRUE(wait_until(15000, [&] { return fe.online() == 2; })) << fe.state() << slurp(fe.log);
	ASSERT_EQ(mastership(), 1);
	ASSERT_EQ(set_u32(c, "kern.configured_log_level", 7), 0);
	ASSERT_EQ(set_u32(c, "hw.re.mastership", 2), 0);
	ASSERT_TRUE(wait_until(15000, [&] { return fe.online() == 0; })) << fe.state() << k.console();
	std::string log = k.console();   // the log lines at level 7
	EXPECT_NE(log.find("pfe_peer_master_vks[0](1,0) cleanup_peers()"), std::string::npos) << log;
	EXPECT_NE(log.find("reason: transition to slave"), std::string::npos) << log;
	ASSERT_EQ(set_u32(c, "hw.re.mastership", 1), 0);
	EXPECT_TRUE(wait_until(30000, [&] { return fe.online() == 2; })) << fe.state() << k.console();
}

} // namespace

namespace {

// On the board's stacked product, an engine is a stack member by its index:
// once the members are known, an engine whose index is no valid member is
// closed ("invalid fpc"), and the members' engines are served.
TEST_F(FesimPeersMastership, AnEngineThatIsNoValidStackMemberIsClosed)
{
	ASSERT_EQ(set_u32(c, "hw.vc.member_valid_bitmap", 1), 0);   // member 0 alone
	start_fesim({"--engines", "2", "--index", "0"});
	ASSERT_TRUE(wait_until(15000, [&] { return k.console().find("invalid fpc 1, closing connection") != std::string::npos; }))
	    << k.console();
	EXPECT_TRUE(wait_until(15000, [&] { return fe.online() == 1; })) << fe.state() << k.console();
	EXPECT_EQ(k.console().find("invalid fpc 0,"), std::string::npos) << k.console();
}

} // namespace
