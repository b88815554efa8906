// build/tools/rtsock: speaks the routing socket of a running kernel as a
// daemon does, through the system-call bridge. Requests go out as encoded
// (TLV) messages; replies and the monitor's stream are decoded with the
// kernel's own codecs and printed as text or JSON.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "sys/sys/endian.h"
#include "tools/libsyscall/libsyscall.h"
#include "schema/rtsmsg.h"
#include "tools/rtsock/rtsock_cmd.h"
#include "tools/rtsock/rtsock_msg.h"
#include "sys/netcos/cos_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfeinfo_wire.h"
#include "sys/netrtsock/cfg/rtsock_dwnmap_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfesm_wire.h"
#include "sys/netrtsock/rt/rtsock_dfw_wire.h"
#include "sys/netrtsock/rt/rtsock_rtsm_wire.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

// The ifstate stream, caught up on the current state first, in TLV.
// Topics the monitor follows: devices, units, families, addresses, next
// hops, routes, ATM paths, circuits, spanning-tree indexes, VLANs, mesh
// groups, bridge domains, bindings, analyzers, SAs, notifications and
// device alarms.
constexpr uint64_t MONITOR_TOPICS = 1ull << RTS_TOPIC_IFD | 1ull << RTS_TOPIC_IFL | 1ull << RTS_TOPIC_IFF |
    1ull << RTS_TOPIC_IFA | 1ull << RTS_TOPIC_IFVP | 1ull << RTS_TOPIC_IFVC | 1ull << RTS_TOPIC_NH | 1ull << RTS_TOPIC_RT | 1ull << RTS_TOPIC_STP | 1ull << RTS_TOPIC_VLAN |
    1ull << RTS_TOPIC_MESH_GROUP | 1ull << RTS_TOPIC_BD | 1ull << RTS_TOPIC_IFBD | 1ull << RTS_TOPIC_ANALYZER |
    1ull << RTS_TOPIC_SADB | 1ull << RTS_TOPIC_IFDALM |
    1ull << 54;
constexpr uint32_t READ_MAX = 128 * 1024;   // an engine's information is 108560 bytes

libsyscall::conn kernel;
bool jflag;
// The rights a daemon asks for to write on a backup routing engine (0: the
// socket's own).
uint32_t slave_perms;

// A failed call: the system's error name and text (and what the request
// shows of why), or what broke the bridge.
int report(const std::string &what, int error, const std::string &why = "")
{
	if (error == libsyscall::ETRANSPORT || error == libsyscall::EEXITED)
		fprintf(stderr, "rtsock: %s: %s\n", what.c_str(), kernel.transport_error().c_str());
	else
		fprintf(stderr, "rtsock: %s: %s%s\n", what.c_str(), libsyscall::error_text(error).c_str(),
		    why.empty() ? "" : (": " + why).c_str());
	return 1;
}

constexpr size_t DEFAULT_SEND_ROOM = 32768;

int set_option(uint32_t fd, uint32_t name, const void *val, uint32_t len)
{
	return kernel
	    .call(CALL_setsockopt,
		{ arg::value_of(fd), arg::value_of(SYS_AF_ROUTE), arg::value_of(name), arg::in(val, len),
		    arg::value_of(len) })
	    .error;
}

int route_socket(uint32_t &fd)
{
	libsyscall::result r =
	    kernel.call(CALL_socket, { arg::value_of(SYS_AF_ROUTE), arg::value_of(SYS_SOCK_SEQPACKET), arg::value_of(0) });
	fd = r.rv0;
	if (r.error == 0 && slave_perms != 0)
		return set_option(fd, ROUTE_SLAVE_PERMS, &slave_perms, 4);
	return r.error;
}

// One message from the socket into buf; 0 or the error (EAGAIN: none).
int read_message(uint32_t fd, bool wait, std::vector<uint8_t> &buf)
{
	// One buffer for every read: growing buf to the largest message at
	// each read zeroed 128 KB for every few bytes read.
	static std::vector<uint8_t> in(READ_MAX);
	libsyscall::result r = kernel.call(CALL_recvfrom,
	    { arg::value_of(fd), arg::out(in.data(), READ_MAX), arg::value_of(READ_MAX),
		arg::value_of(wait ? 0 : SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0) });
	if (r.error != 0)
		return r.error;
	buf.assign(in.begin(), in.begin() + (r.rv0 < READ_MAX ? r.rv0 : READ_MAX));
	return 0;
}

// Prints one message; a message the tool cannot read is said on stderr.
// show's JSON is one array, an object a line: the objects printed so far
// (-1 outside a show).
long shown = -1;

void print_line(const std::string &line)
{
	if (shown < 0)
		printf("%s\n", line.c_str());
	else
		printf("%s%s", shown++ == 0 ? "" : ",\n", line.c_str());
	fflush(stdout);
}

void show(const std::vector<uint8_t> &m, rts_arena &a)
{
	std::string line;
	if (rts_format_stats(m.data(), m.size(), jflag, line)) {
		print_line(line);
		return;
	}
	a.reset();
	rts_decoded d;
	if (const char *why = rts_decode(m.data(), m.size(), a, d)) {
		fprintf(stderr, "rtsock: %zu bytes: %s\n", m.size(), why);
		return;
	}
	print_line(jflag ? rts_format_json(d) : rts_format_text(d));
}

// A usage error: what is wrong and where help is, not the whole usage.
int usage_error(const std::string &what, const std::string &command)
{
	fprintf(stderr, "rtsock: %s\n", what.c_str());
	if (!command.empty() && !rts_usage_of(command).empty())
		fprintf(stderr, "try 'rtsock %s help'\n", command.c_str());
	else
		fprintf(stderr, "try 'rtsock help'\n");
	return 2;
}

std::string command_words(const std::vector<std::string> &w)
{
	return w.size() >= 2 ? w[0] + " " + w[1] : w.empty() ? "" : w[0];
}

// Apart from the bridge's own failures, which say what broke it.
constexpr int BUILD_FAILED = -1000;
static_assert(BUILD_FAILED != libsyscall::ETRANSPORT && BUILD_FAILED != libsyscall::EEXITED);

// One request on a fresh routing socket: 0 and the kernel's answers, the
// kernel's error, or BUILD_FAILED.
std::string dump_path;   // --dump: the request is written here, not sent

// Requests the kernel answers later, once the forwarding engines have:
// route statistics of the engines, engine statistics asked for later and
// asynchronous unit statistics (not relayed ones).
bool answered_later(const std::vector<uint8_t> &msg)
{
	// The engines' class-of-service capabilities, once every engine has told.
	if (msg.size() >= COS_INFO_LEN && msg[RTS_PLAIN_TYPE] == RTS_TYPE_COS_INFO && le32dec(msg.data()) == 0)
		return msg[RTS_PLAIN_OP] == RTM_GET;
	if (msg.size() < RTS_PFESM_HDRLEN)
		return false;
	// An encoded system-statistics request (the type after the magic).
	if (le32dec(msg.data()) == rts_msg_magic_tlv || le32dec(msg.data()) == rts_msg_magic_idr) {
		rts_arena a;
		rts_decoded d;
		return a.ok() && rts_decode(msg.data(), msg.size(), a, d) == nullptr && d.type == RTS_TYPE_SYSSTATS;
	}
	uint8_t type = msg[5];
	if (type == RTS_TYPE_DWNMAP)
		return true;
	// Firewall counters of the engines asked for later.
	if (type == RTS_TYPE_DFWSTATS && msg.size() >= sizeof(struct rts_dfws_msg)) {
		struct rts_dfws_msg h;
		memcpy(&h, msg.data(), sizeof(h));
		return (h.req_flags & 3) == RTS_DFWS_REQ_ASYNC && h.source == RTS_DFW_SRC_PFE && h.h.op != RTM_CLEAR;
	}
	if (type == RTS_TYPE_IFLS && msg.size() >= RTS_IFLSM_HDRLEN)
		return (le16dec(&msg[RTS_IFLSM_RELAY_FLAGS]) & 0x03) == 0x01;
	if (type == RTS_TYPE_RTSM && msg.size() >= RTS_RTSM_HDRLEN)
		return msg[RTS_RTSM_KIND] == 2 || msg[RTS_RTSM_KIND] == 3;
	return type == RTS_TYPE_PFESM && (le16dec(&msg[RTS_PFESM_CFLAGS]) & 0x01) != 0;
}

constexpr int LATER_WAIT_MS = 30000;

int send_on(uint32_t fd, const std::vector<uint8_t> &msg, std::vector<std::vector<uint8_t>> &answers)
{
	// A request longer than the socket's default send room (long member
	// lists) asks for the room it needs, as a daemon would.
	if (msg.size() > DEFAULT_SEND_ROOM) {
		uint32_t room = (uint32_t)msg.size();
		libsyscall::result o = kernel.call(CALL_setsockopt,
		    { arg::value_of(fd), arg::value_of(SYS_SOL_SOCKET), arg::value_of(SYS_SO_SNDBUF), arg::in(&room, 4),
			arg::value_of(4) });
		if (o.error != 0)
			return o.error;
	}
	// An engine's information, the statistics of a port with many queues,
	// and the firewall logs of many engines do not fit the default receive
	// room.
	if (msg.size() >= RTS_PFEI_HDRLEN && le32dec(msg.data()) != rts_msg_magic_tlv &&
	    le32dec(msg.data()) != rts_msg_magic_idr &&
	    (msg[5] == RTS_TYPE_PFEI || msg[5] == RTS_TYPE_IFDS || msg[5] == RTS_TYPE_DFWSTATS ||
		msg[5] == RTS_TYPE_DFWLOG)) {
		uint32_t room = READ_MAX;
		libsyscall::result o = kernel.call(CALL_setsockopt,
		    { arg::value_of(fd), arg::value_of(SYS_SOL_SOCKET), arg::value_of(SYS_SO_RCVBUF), arg::in(&room, 4),
			arg::value_of(4) });
		if (o.error != 0)
			return o.error;
	}
	libsyscall::result r = kernel.call(CALL_write,
	    { arg::value_of(fd), arg::in(msg.data(), (uint32_t)msg.size()), arg::value_of((uint32_t)msg.size()) });
	if (r.error != 0)
		return r.error;
	// The kernel appended its answers before the write returned.
	std::vector<uint8_t> reply;
	int e;
	while ((e = read_message(fd, false, reply)) == 0)
		answers.push_back(reply);
	if (e != SYS_EAGAIN)
		return e;
	// An answer that comes later: wait for it a while, as a daemon would.
	for (int ms = 0; answers.empty() && answered_later(msg) && ms < LATER_WAIT_MS; ms += 10) {
		if ((e = read_message(fd, false, reply)) == 0) {
			// an answer in pieces is queued all at once
			do
				answers.push_back(reply);
			while ((e = read_message(fd, false, reply)) == 0);
		} else if (e != SYS_EAGAIN)
			return e;
		else
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	if (answers.empty() && answered_later(msg))
		return SYS_ETIMEDOUT;
	return 0;
}

// The socket is closed after: a batch of requests holds one at a time.
int send_message(const std::vector<uint8_t> &msg, std::vector<std::vector<uint8_t>> &answers)
{
	uint32_t fd;
	if (int e = route_socket(fd))
		return e;
	int e = send_on(fd, msg, answers);
	kernel.call(CALL_close, { arg::value_of(fd) });
	return e;
}

int exchange(const rts_request &rq, std::vector<std::vector<uint8_t>> &answers)
{
	rts_arena a;
	std::vector<uint8_t> msg;
	if (!a.ok() || !rts_build(rq, a, msg))
		return BUILD_FAILED;
	return send_message(msg, answers);
}

// A filter program in chunks from its offset on, all on one socket (the
// kernel gathers them there).
int send_chunks(rts_request rq, std::vector<std::vector<uint8_t>> &answers)
{
	rts_dfw_req &r = std::get<rts_dfw_req>(rq.obj);
	uint32_t fd;
	if (int e = route_socket(fd))
		return e;
	int e = 0;
	do {
		rts_arena a;
		std::vector<uint8_t> msg;
		if (!a.ok() || !rts_build(rq, a, msg)) {
			e = BUILD_FAILED;
			break;
		}
		e = send_on(fd, msg, answers);
		r.offset += r.chunk;
	} while (e == 0 && r.offset < r.image.size());
	kernel.call(CALL_close, { arg::value_of(fd) });
	return e;
}

int failed(const std::string &what, int e)
{
	if (e != BUILD_FAILED)
		return report(what, e);
	fprintf(stderr, "rtsock: cannot build the message\n");
	return 1;
}

// The bytes of a file sent as one request, as a daemon could write them.
int raw_request(const std::string &path)
{
	FILE *fp = fopen(path.c_str(), "rb");
	if (fp == nullptr) {
		fprintf(stderr, "rtsock: cannot read %s\n", path.c_str());
		return 2;
	}
	std::vector<uint8_t> msg;
	for (int c; (c = fgetc(fp)) != EOF;)
		msg.push_back((uint8_t)c);
	fclose(fp);
	std::vector<std::vector<uint8_t>> answers;
	if (int e = send_message(msg, answers))
		return report("raw", e);
	rts_arena a;
	for (const std::vector<uint8_t> &m : answers)
		show(m, a);
	return 0;
}

// The request's bytes into the --dump file.
int write_dump(const std::vector<uint8_t> &msg)
{
	FILE *fp = fopen(dump_path.c_str(), "wb");
	bool ok = fp != nullptr && fwrite(msg.data(), 1, msg.size(), fp) == msg.size();
	if (fp != nullptr && fclose(fp) != 0)
		ok = false;
	if (!ok) {
		fprintf(stderr, "rtsock: cannot write %s\n", dump_path.c_str());
		return 1;
	}
	return 0;
}

int dump_request(const rts_request &rq)
{
	rts_arena a;
	std::vector<uint8_t> msg;
	if (!a.ok() || !rts_build(rq, a, msg))
		return failed("dump", BUILD_FAILED);
	return write_dump(msg);
}

// A plain statistics request and its answer, if any (a clear has none).
int stats_request(const std::vector<std::string> &words)
{
	std::vector<uint8_t> msg;
	std::string err;
	if (!rts_parse_stats(words, msg, err)) {
		fprintf(stderr, "rtsock: %s\n", err.c_str());
		return 2;
	}
	if (!dump_path.empty())
		return write_dump(msg);
	std::vector<std::vector<uint8_t>> answers;
	if (int e = send_message(msg, answers))
		return report(command_words(words), e);
	rts_arena a;
	for (const std::vector<uint8_t> &m : answers)
		show(m, a);
	return 0;
}

#define MMAN_CONST(name, value) constexpr int SYS_##name = value;
#include "sys/sys/abi/mman.def"
#undef MMAN_CONST

// Moves n bytes between the program and the session process's memory at
// `at` through a pipe, in pieces the pipe holds: the kernel's own copies
// put them there, as a daemon's writes would.
bool session_copy(uint32_t rfd, uint32_t wfd, uint32_t at, uint8_t *p, uint32_t n, bool in)
{
	for (uint32_t off = 0; off < n;) {
		uint32_t k = n - off < 4096 ? n - off : 4096;
		libsyscall::result w = in ? kernel.call(CALL_write, { arg::value_of(wfd), arg::in(p + off, k), arg::value_of(k) })
					  : kernel.call(CALL_write, { arg::value_of(wfd), arg::value_of(at + off), arg::value_of(k) });
		libsyscall::result r = in ? kernel.call(CALL_read, { arg::value_of(rfd), arg::value_of(at + off), arg::value_of(k) })
					  : kernel.call(CALL_read, { arg::value_of(rfd), arg::out(p + off, k), arg::value_of(k) });
		if (w.error != 0 || r.error != 0 || w.rv0 != k || r.rv0 != k)
			return false;
		off += k;
	}
	return true;
}

// "l2tp ..." and "asp ...": the configuration (or a get's buffer) in a
// page of the session process, named by the message; a get's bytes read
// back from it.
struct blob_kind {
	bool (*parse)(const std::vector<std::string> &, rts_l2tp_words &, std::string &);
	void (*set)(std::vector<uint8_t> &, uint32_t, uint32_t);
	std::string (*line)(const uint8_t *, size_t, uint32_t *);
};
const blob_kind L2TP_BLOB = { rts_parse_l2tp, rts_l2tp_set_config, rts_l2tp_line };
const blob_kind ASP_BLOB = { rts_parse_asp, rts_asp_set_blob, rts_asp_line };

int blob_request(const std::vector<std::string> &words, const blob_kind &kind)
{
	rts_l2tp_words l;
	std::string err;
	if (!kind.parse(words, l, err)) {
		fprintf(stderr, "rtsock: %s\n", err.c_str());
		return 2;
	}
	if (!dump_path.empty())
		return write_dump(l.msg);
	std::string what = command_words(words);
	uint32_t room = (uint32_t)std::max<size_t>(l.config.size(), l.buffer);
	uint32_t at = 0, fds[2] = { 0, 0 };
	bool piped = false;
	if (room != 0) {
		libsyscall::result m = kernel.call(CALL_mmap, { arg::value_of(0), arg::value_of(room),
		    arg::value_of(SYS_PROT_READ | SYS_PROT_WRITE), arg::value_of(SYS_MAP_ANON | SYS_MAP_PRIVATE),
		    arg::value_of(0xffffffffu), arg::value_of(0), arg::value_of(0), arg::value_of(0) });
		libsyscall::result p = m.error == 0 ? kernel.call(CALL_pipe, {}) : m;
		if (p.error != 0)
			return report(what, p.error);
		at = m.rv0, fds[0] = p.rv0, fds[1] = p.rv1, piped = true;
		std::vector<uint8_t> cfg(l.config.begin(), l.config.end());
		if (!cfg.empty() && !session_copy(fds[0], fds[1], at, cfg.data(), (uint32_t)cfg.size(), true)) {
			fprintf(stderr, "rtsock: %s: cannot place the configuration\n", what.c_str());
			return 1;
		}
		kind.set(l.msg, at, l.config.empty() ? l.buffer : (uint32_t)l.config.size());
	}
	std::vector<std::vector<uint8_t>> answers;
	int e = send_message(l.msg, answers);
	for (const std::vector<uint8_t> &m : answers) {
		uint32_t n = 0;
		std::string line = kind.line(m.data(), m.size(), &n);
		if (line.empty())
			continue;
		if (n != 0 && piped && n <= room) {
			std::vector<uint8_t> back(n);
			if (session_copy(fds[0], fds[1], at, back.data(), n, false))
				line += " config " + std::string(back.begin(), back.end());
		}
		printf("%s\n", line.c_str());
	}
	if (piped) {
		kernel.call(CALL_close, { arg::value_of(fds[0]) });
		kernel.call(CALL_close, { arg::value_of(fds[1]) });
	}
	return e != 0 ? report(what, e) : 0;
}

// The name of a device-type reply, empty for another answer.
std::string device_type_of(const std::vector<uint8_t> &m)
{
	if (m.size() < RTS_IFDA_HDRLEN || m[RTS_PLAIN_TYPE] != RTS_TYPE_IFDA)
		return "";
	uint32_t hdrlen = le16dec(&m[RTS_SM_HDRLEN_OFF]), len = m[RTS_IFDA_NAMELEN];
	if (len == 0 || hdrlen + len > m.size())
		return "";
	return std::string((const char *)&m[hdrlen], strnlen((const char *)&m[hdrlen], len));
}

// One device-type request ("stats devtype ..."): 0 and the type's name,
// or the kernel's error (-1 for an answer that is none).
int device_type(const std::vector<std::string> &words, std::string &name)
{
	std::vector<uint8_t> msg;
	std::string err;
	std::vector<std::vector<uint8_t>> answers;
	name.clear();
	if (!rts_parse_stats(words, msg, err))
		return -1;
	if (int e = send_message(msg, answers))
		return e;
	if (answers.size() == 1)
		name = device_type_of(answers[0]);
	return name.empty() ? -1 : 0;
}

// Why a device add was refused, when the kernel's device types show it:
// none takes the name. The types are the kernel's, by name.
std::string device_type_reason(const rts_request &rq, int error)
{
	const auto *d = std::get_if<rts_device_req>(&rq.obj);
	std::string t;
	if (d == nullptr || rq.op != RTM_ADD || error != SYS_EINVAL || d->device.empty() ||
	    device_type({ "stats", "devtype", d->device }, t) != SYS_ENOENT)
		return "";
	std::string types;
	std::set<std::string> seen;
	for (int e = device_type({ "stats", "devtype", "next" }, t); e == 0 && seen.insert(t).second;
	     e = device_type({ "stats", "devtype", t, "next" }, t))
		types += (types.empty() ? "" : ", ") + t;
	return "no device type takes the name '" + d->device + "'" + (types.empty() ? "" : " (the kernel's: " + types + ")");
}

// "async ...": the message as it stands; a waiting query's answer printed.
int async_request(const std::vector<std::string> &words)
{
	std::vector<uint8_t> msg;
	std::string err;
	if (!rts_parse_async(words, msg, err)) {
		fprintf(stderr, "rtsock: %s\n", err.c_str());
		return 2;
	}
	if (!dump_path.empty())
		return write_dump(msg);
	std::vector<std::vector<uint8_t>> answers;
	if (int e = send_message(msg, answers))
		return report(command_words(words), e);
	for (const std::vector<uint8_t> &m : answers) {
		std::string line = rts_async_line(m.data(), m.size());
		if (!line.empty())
			printf("%s\n", line.c_str());
	}
	return 0;
}

int request(const std::vector<std::string> &words)
{
	if (!words.empty() && words[0] == "l2tp")
		return blob_request(words, L2TP_BLOB);
	if (!words.empty() && words[0] == "asp")
		return blob_request(words, ASP_BLOB);
	if (!words.empty() && words[0] == "async")
		return async_request(words);
	if (rts_plain_words(words))
		return stats_request(words);
	rts_request rq;
	std::string err;
	if (!rts_parse_request(words, rq, err)) {
		fprintf(stderr, "rtsock: %s\n", err.c_str());
		return 2;
	}
	rq.seq = 1;
	if (!dump_path.empty())
		return dump_request(rq);
	std::string what = command_words(words);
	std::vector<std::vector<uint8_t>> answers;
	rts_arena a;
	// The kernel takes a next-hop delete for the kind the next hop is:
	// without a type, read it first.
	if (rq.type == RTS_TYPE_RNH && rq.op == RTM_DELETE && !rq.nh_type_set) {
		rts_request get = rq;
		get.op = RTM_GET;
		if (int e = exchange(get, answers))
			return failed(what, e);
		rts_decoded d;
		if (answers.size() != 1 || !a.ok() || rts_decode(answers[0].data(), answers[0].size(), a, d) != nullptr ||
		    !rts_nexthop_kind(d, rq.nh_type, rq.af)) {
			fprintf(stderr, "rtsock: %s: the kernel's answer names no next hop\n", what.c_str());
			return 1;
		}
		rq.nh_type_set = true;
		answers.clear();
	}
	if (rq.type == RTS_TYPE_DFW && std::get<rts_dfw_req>(rq.obj).chunk != 0) {
		if (int e = send_chunks(rq, answers))
			return e < 0 ? failed(what, e) : report(what, e);
		for (const std::vector<uint8_t> &m : answers)
			show(m, a);
		return 0;
	}
	if (int e = exchange(rq, answers)) {
		if (e <= 0)
			return failed(what, e);
		std::string why = rts_refusal_reason(rq, e);
		return report(what, e, why.empty() ? device_type_reason(rq, e) : why);
	}
	for (const std::vector<uint8_t> &m : answers)
		show(m, a);
	return 0;
}

// help [COMMAND], COMMAND help, COMMAND --help: the usage, or the
// command's lines of it.
int print_help(const std::vector<std::string> &words)
{
	std::string command = words.empty() ? "" : words[0] == "help" ? (words.size() > 1 ? words[1] : "") : words[0];
	if (command.empty()) {
		fputs(rts_usage_text(), stdout);
		return 0;
	}
	std::string lines = rts_usage_of(command);
	if (lines.empty())
		return usage_error("unknown command '" + command + "'", "");
	fputs(lines.c_str(), stdout);
	return 0;
}

// With --ddos the monitor follows the DDoS objects too (their protocol
// states are many: not by default).
bool monitor_ddos;
// With --cos, the class-of-service objects (plain messages) too.
bool monitor_cos;
// With --aggr, the flow-aggregation objects (plain messages) too.
bool monitor_aggr;
bool monitor_collector;
// With --filters, the kernel's firewall filters (their heads) too.
bool monitor_dfw;
// With --ksync, the kernel-synchronisation state's reports too: what its
// topic's subscribers (the mirroring daemon) are sent.
bool monitor_ksync;

// The monitor's words: -c COUNT, --dump, --ddos, --cos, --aggr, --filters, --ksync, or none (count -1). 0 or
// the usage error.
int monitor_words(const std::vector<std::string> &words, long &count, bool &caught_up)
{
	count = -1;
	caught_up = false;
	monitor_ddos = false;
	monitor_cos = false;
	monitor_aggr = false;
	monitor_collector = false;
	monitor_dfw = false;
	monitor_ksync = false;
	for (size_t i = 1; i < words.size(); i++) {
		if (words[i] == "-c" && i + 1 < words.size()) {
			uint32_t n = 0;
			if (!parse_u32(words[++i], 0x7FFFFFFF, n) || n < 1)
				return usage_error("bad count '" + words[i] + "'", "monitor");
			count = n;
		} else if (words[i] == "--dump") {
			caught_up = true;
		} else if (words[i] == "--ddos") {
			monitor_ddos = true;
		} else if (words[i] == "--cos") {
			monitor_cos = true;
		} else if (words[i] == "--aggr") {
			monitor_aggr = true;
		} else if (words[i] == "--collector") {
			monitor_collector = true;
		} else if (words[i] == "--filters") {
			monitor_dfw = true;
		} else if (words[i] == "--ksync") {
			monitor_ksync = true;
		} else {
			return usage_error("unknown word '" + words[i] + "' for monitor", "monitor");
		}
	}
	return 0;
}

// The kernel's word that a client has read the whole chain.
bool end_of_chain(const std::vector<uint8_t> &m)
{
	return m.size() > RTS_PLAIN_OP && le32dec(m.data()) == 0 && m[RTS_PLAIN_TYPE] == RTS_TYPE_IFSCLI &&
	    m[RTS_PLAIN_OP] == 2;
}

int set_topics(uint32_t fd, uint64_t followed)
{
	uint8_t topics[8];
	le32enc(topics, (uint32_t)followed);
	le32enc(topics + 4, (uint32_t)(followed >> 32));
	return set_option(fd, ROUTE_FLAGS, topics, 8);
}

// The next message of either socket (ksync none: only fd's); which one in
// *from.
int next_message(uint32_t fd, const uint32_t *ksync, std::vector<uint8_t> &m, uint32_t *from)
{
	*from = fd;
	if (ksync == nullptr)
		return read_message(fd, true, m);
	struct {
		int32_t fd;
		int16_t events, revents;
	} pfd[2] = { { (int32_t)fd, SYS_POLLIN, 0 }, { (int32_t)*ksync, SYS_POLLIN, 0 } };
	static_assert(sizeof(pfd) == 16);
	for (;;) {
		libsyscall::result r = kernel.call(CALL_poll, { arg::inout(pfd, sizeof(pfd)), arg::value_of(2), arg::value_of(0xffffffffu) });
		if (r.error != 0)
			return r.error;
		for (auto &p : pfd) {
			if ((p.revents & (SYS_POLLIN | SYS_POLLERR | SYS_POLLHUP)) == 0)
				continue;
			*from = (uint32_t)p.fd;
			int e = read_message(*from, false, m);
			if (e != SYS_EAGAIN)
				return e;
		}
	}
}

// The stream, caught up first; with caught_up it ends at the kernel's
// end-of-chain word, once the current state is told.
int monitor(long count, bool caught_up)
{
	uint32_t fd, ksync_fd = 0;
	// The synchronisation reports go to the subscribers of their topic,
	// which an ifstate stream is not: a plain socket of their own, open
	// before the stream's catch-up is read.
	if (monitor_ksync) {
		if (int e = route_socket(ksync_fd))
			return report("monitor", e);
		if (int e = set_topics(ksync_fd, 1ull << RTS_TOPIC_KSYNC))
			return report("monitor: synchronisation reports", e);
	}
	if (int e = route_socket(fd))
		return report("monitor", e);
	// The mode first: the subscription then opens the stream.
	uint8_t mode[4];
	le32enc(mode, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC | RTS_ASYNC_TLV | (caught_up ? RTS_ASYNC_WANT_EOS : 0));
	const uint64_t followed = MONITOR_TOPICS | (monitor_ddos ? 1ull << RTS_TOPIC_DDOS : 0) |
	    (monitor_cos ? 1ull << RTS_TOPIC_COS : 0) | (monitor_aggr ? 1ull << RTS_TOPIC_AGGR : 0) |
	    (monitor_collector ? 1ull << RTS_TOPIC_CP_CFG : 0) | (monitor_dfw ? 1ull << RTS_TOPIC_DFW : 0);
	if (int e = set_option(fd, ROUTE_ASYNC_MODE, mode, 4))
		return report("monitor: asynchronous mode", e);
	if (int e = set_topics(fd, followed))
		return report("monitor: subscription", e);
	rts_arena a;
	std::vector<uint8_t> m;
	for (long seen = 0; count < 0 || seen < count; seen++) {
		uint32_t from;
		int e = next_message(fd, monitor_ksync ? &ksync_fd : nullptr, m, &from);
		if (e == SYS_EINTR) {
			seen--;
			continue;
		}
		if (e != 0)
			return report("monitor", e);
		if (from == fd && end_of_chain(m)) {
			if (caught_up)
				return 0;
			seen--;
			continue;
		}
		show(m, a);
	}
	return 0;
}

// What show lists: routes inside a prefix, interface objects of a device
// or unit name; neither set: all.
struct show_filter {
	rts_addr prefix;
	std::string name;
};

const char *const SHOWN[] = { "route", "nexthop", "table", "device", "unit", "family", "address", "vlan", "stp" };

// show WHAT [FILTER]: the words; 0 or the usage error.
int show_words(const std::vector<std::string> &words, show_filter &filter)
{
	filter = show_filter();
	if (words.size() < 2 || std::find(std::begin(SHOWN), std::end(SHOWN), words[1]) == std::end(SHOWN))
		return usage_error(words.size() < 2 ? "show needs what to show" : "cannot show '" + words[1] + "'", "show");
	size_t max = words[1] == "nexthop" || words[1] == "table" ? 2 : 3;
	if (words.size() > max)
		return usage_error("unknown word '" + words[max] + "' for show " + words[1], "show");
	if (words.size() < 3)
		return 0;
	if (words[1] != "route")
		filter.name = words[2];
	else if (!rts_parse_addr(words[2], true, filter.prefix) && !parse_key(words[2], filter.prefix))
		return usage_error("bad prefix '" + words[2] + "'", "show");
	return 0;
}

// One walk of get-next requests from first: each answer printed as the
// kernel gave it (when keep takes it), the next request made from it, up
// to the kernel's ENOENT (or the error end names too). A request made
// twice means the kernel's answers go round: the walk stops there.
template <typename Keep, typename Next>
int walk(const std::string &what, rts_request rq, Keep keep, Next next, int end = SYS_ENOENT)
{
	std::set<std::vector<uint8_t>> asked;
	for (;;) {
		rq.seq = 1;
		rts_arena b;
		std::vector<uint8_t> msg;
		if (!b.ok() || !rts_build(rq, b, msg))
			return failed(what, BUILD_FAILED);
		if (!asked.insert(msg).second) {
			fprintf(stderr, "rtsock: %s: the kernel's answers come round again\n", what.c_str());
			return 1;
		}
		std::vector<std::vector<uint8_t>> answers;
		int e = send_message(msg, answers);
		if (e == SYS_ENOENT || e == end)
			return 0;
		if (e != 0)
			return failed(what, e);
		rts_arena a, p;
		rts_decoded d;
		if (answers.size() != 1 || !a.ok() || rts_decode(answers[0].data(), answers[0].size(), a, d) != nullptr) {
			fprintf(stderr, "rtsock: %s: the kernel's answer is not one message\n", what.c_str());
			return 1;
		}
		bool kept;
		if constexpr (std::is_invocable_v<Keep, const rts_decoded &, const std::vector<uint8_t> &>)
			kept = keep(d, answers[0]);
		else
			kept = keep(d);
		if (kept)
			show(answers[0], p);
		if (!next(d, rq)) {
			fprintf(stderr, "rtsock: %s: the kernel's answer does not follow the one asked after\n", what.c_str());
			return 1;
		}
	}
}

// True for an object of the device or unit name (or any, for none).
bool named_by(const rts_decoded &d, const std::string &name)
{
	rts_ifkey k;
	if (!rts_ifkey_of(d, k))
		return false;
	return name.empty() || k.device == name || (k.unit >= 0 && k.device + "." + std::to_string(k.unit) == name);
}

// The keys of the walk's objects the filter names, none printed.
template <typename Next>
int collect(const std::string &what, rts_request rq, const std::string &name, Next next, std::vector<rts_ifkey> &keys,
    int end = SYS_ENOENT)
{
	return walk(
	    what, rq,
	    [&](const rts_decoded &d) {
		    rts_ifkey k;
		    if (named_by(d, name) && rts_ifkey_of(d, k))
			    keys.push_back(k);
		    return false;
	    },
	    next, end);
}

// Devices, units, a unit's families and a family's addresses: the units
// first, then each one's families, then each family's addresses.
int show_interfaces(const std::string &what, const std::string &name)
{
	rts_request rq;
	auto all = [](const rts_decoded &) { return true; };
	auto of_name = [&](const rts_decoded &d) { return named_by(d, name); };
	if (what == "device") {
		rts_device_next(nullptr, rq);
		return walk("show device", rq, of_name, [](const rts_decoded &d, rts_request &q) { return rts_device_next(&d, q); });
	}
	rts_unit_next(nullptr, rq);
	auto unit_next = [](const rts_decoded &d, rts_request &q) { return rts_unit_next(&d, q); };
	if (what == "unit")
		return walk("show unit", rq, of_name, unit_next);
	std::vector<rts_ifkey> units, families;
	if (int st = collect("show " + what, rq, name, unit_next, units))
		return st;
	for (const rts_ifkey &u : units) {
		rts_family_next(u, nullptr, rq);
		auto family_next = [&u](const rts_decoded &d, rts_request &q) { return rts_family_next(u, &d, q); };
		int st = what == "family" ? walk("show family", rq, all, family_next)
					  : collect("show address", rq, "", family_next, families);
		if (st != 0)
			return st;
	}
	// Families that keep no addresses answer that they have none to give.
	for (const rts_ifkey &f : families) {
		rts_address_next(f, nullptr, rq);
		if (int st = walk(
			"show address", rq, all, [&f](const rts_decoded &d, rts_request &q) { return rts_address_next(f, &d, q); },
			SYS_EOPNOTSUPP))
			return st;
	}
	return 0;
}

// Every route of every table of family af, as the kernel gave them.
int collect_routes(const std::string &what, uint8_t af, std::vector<std::vector<uint8_t>> &routes)
{
	std::vector<uint16_t> tables;
	rts_request rq;
	rts_table_next(af, nullptr, rq);
	int st = walk(
	    what, rq,
	    [&](const rts_decoded &d) {
		    tables.push_back(rts_table_id_of(d));
		    return false;
	    },
	    [af](const rts_decoded &d, rts_request &q) { return rts_table_next(af, &d, q); }, SYS_EPROTONOSUPPORT);
	std::sort(tables.begin(), tables.end());
	for (size_t i = 0; st == 0 && i < tables.size(); i++) {
		rts_route_next(af, tables[i], nullptr, rq);
		st = walk(
		    what, rq,
		    [&](const rts_decoded &, const std::vector<uint8_t> &m) {
			    routes.push_back(m);
			    return false;
		    },
		    [af, t = tables[i]](const rts_decoded &d, rts_request &q) { return rts_route_next(af, t, &d, q); });
	}
	return st;
}

// show vlan, show stp: the units by index, then the VLANs and their member
// routes, or the state routes; printed once all is read.
int show_layer2(const std::string &what, const std::string &name)
{
	rts_l2_view v;
	rts_request rq;
	rts_unit_next(nullptr, rq);
	int st = walk(
	    "show " + what, rq,
	    [&](const rts_decoded &d) {
		    uint32_t index;
		    std::string unit;
		    if (rts_unit_index_of(d, index, unit))
			    v.units[index] = unit;
		    return false;
	    },
	    [](const rts_decoded &d, rts_request &q) { return rts_unit_next(&d, q); });
	if (st == 0 && what == "vlan") {
		rts_vlan_next(nullptr, rq);
		st = walk(
		    "show vlan", rq,
		    [&](const rts_decoded &, const std::vector<uint8_t> &m) {
			    v.vlans.push_back(m);
			    return false;
		    },
		    [](const rts_decoded &d, rts_request &q) { return rts_vlan_next(&d, q); });
		if (st == 0)
			st = collect_routes("show vlan", SYS_AF_VLAN_MEMBERS, v.members);
	} else if (st == 0) {
		st = collect_routes("show stp", SYS_AF_MSTI, v.states);
	}
	if (st != 0)
		return st;
	for (const std::string &l : what == "vlan" ? rts_vlan_lines(v, name, jflag) : rts_stp_lines(v, name, jflag))
		print_line(l);
	return 0;
}

int show_walks(const std::vector<std::string> &words, const show_filter &filter);

// What show lists; with -j one JSON array, which the first object opens
// (a failed walk still closes it).
int show_objects(const std::vector<std::string> &words, const show_filter &filter)
{
	if (!jflag)
		return show_walks(words, filter);
	printf("[\n");
	shown = 0;
	int st = show_walks(words, filter);
	printf(shown != 0 ? "\n]\n" : "]\n");
	fflush(stdout);
	shown = -1;
	return st;
}

// The main tables' routes (of the filter's family, inside it), every next
// hop, or the interface objects.
int show_walks(const std::vector<std::string> &words, const show_filter &filter)
{
	rts_request rq;
	if (words[1] == "nexthop") {
		rts_nexthop_next(nullptr, rq);
		return walk("show nexthop", rq, [](const rts_decoded &) { return true; },
		    [](const rts_decoded &d, rts_request &q) { return rts_nexthop_next(&d, q); });
	}
	if (words[1] == "table") {
		// Every family that keeps tables; the others say they keep none.
		for (uint32_t af = 1; af <= RTS_MAX_FAMILY; af++) {
			rts_table_next((uint8_t)af, nullptr, rq);
			if (int st = walk("show table", rq, [](const rts_decoded &) { return true; },
				[af](const rts_decoded &d, rts_request &q) { return rts_table_next((uint8_t)af, &d, q); },
				SYS_EPROTONOSUPPORT))
				return st;
		}
		return 0;
	}
	if (words[1] == "vlan" || words[1] == "stp")
		return show_layer2(words[1], filter.name);
	if (words[1] != "route")
		return show_interfaces(words[1], filter.name);
	const rts_addr &prefix = filter.prefix;
	// Both address families, or the one of the prefix (a key of another
	// family, the device routes' among them).
	std::vector<uint8_t> families = { (uint8_t)SYS_AF_INET, (uint8_t)SYS_AF_INET6 };
	if (prefix.set)
		families = { prefix.af };
	for (uint8_t af : families) {
		rts_route_next(af, 0, nullptr, rq);
		int st = walk(
		    "show route", rq, [&](const rts_decoded &d) { return !prefix.set || rts_route_within(d, prefix); },
		    [af](const rts_decoded &d, rts_request &q) { return rts_route_next(af, 0, &d, q); });
		if (st != 0)
			return st;
	}
	return 0;
}

// Words of a line split at blanks.
std::vector<std::string> words_of(const std::string &line)
{
	std::vector<std::string> w;
	size_t at = 0;
	while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
		size_t end = line.find_first_of(" \t\r", at);
		w.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
		at = end;
	}
	return w;
}

// Commands from a file (- for stdin), one a line, each answered as it
// would be alone and followed by "= STATUS" on stdout: many reads cost one
// process and one session. The monitor is not taken here (it does not end).
int batch(const std::string &path)
{
	FILE *in = path == "-" ? stdin : fopen(path.c_str(), "r");
	if (in == nullptr) {
		fprintf(stderr, "rtsock: cannot read %s\n", path.c_str());
		return 2;
	}
	char *line = nullptr;
	size_t cap = 0;
	int worst = 0;
	for (ssize_t n; (n = getline(&line, &cap, in)) > 0;) {
		std::vector<std::string> w = words_of(std::string(line, (size_t)n - (line[n - 1] == '\n')));
		if (w.empty())
			continue;
		int st = 2;
		show_filter filter;
		if (w[0] == "monitor")
			fprintf(stderr, "rtsock: monitor is not taken in a batch\n");
		else if (w[0] == "show")
			st = show_words(w, filter) != 0 ? 2 : show_objects(w, filter);
		else
			st = request(w);
		fflush(stderr);
		printf("= %d\n", st);
		fflush(stdout);
		if (st > worst)
			worst = st;
	}
	free(line);
	if (in != stdin)
		fclose(in);
	return worst;
}

} // namespace

int main(int argc, char **argv)
{
	std::string path = libsyscall::default_socket_path(), raw_path;
	std::vector<std::string> words;
	std::string batch_path;
	bool help = false;
	long count = -1;   // the monitor's
	bool caught_up = false;
	show_filter filter;   // show's
	// The tool's options go before or after the command; after it, other
	// words that begin with '-' are the command's own.
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		bool more = i + 1 < argc;
		if (a == "--socket" || a.rfind("--socket=", 0) == 0) {
			if (a == "--socket" && !more)
				return usage_error("--socket needs a path", "");
			path = a == "--socket" ? argv[++i] : a.substr(9);
		} else if (a == "--help" || a == "-h") {
			help = true;
		} else if (a == "-j") {
			jflag = true;
		} else if (a == "-n") {
			rts_numeric = true;
		} else if (a == "--idr") {
			rts_idr = true;
		} else if (a == "--slave-perms" && more) {
			if (!parse_u32(argv[++i], 0xFFFFFFFFu, slave_perms))
				return usage_error(std::string("bad --slave-perms '") + argv[i] + "'", "");
		} else if (a == "--batch" && words.empty() && more) {
			batch_path = argv[++i];
		} else if (a == "--dump" && !words.empty() && words[0] == "monitor") {
			words.push_back(a);   // the monitor's own: to the end of the catch-up
		} else if ((a == "--dump" || a == "--raw") && more) {
			(a == "--dump" ? dump_path : raw_path) = argv[++i];
		} else if (words.empty() && a.size() > 1 && a[0] == '-') {
			return usage_error("unknown option " + a, "");
		} else {
			words.push_back(a);
		}
	}
	if (help || (!words.empty() && words[0] == "help") || (words.size() >= 2 && words[1] == "help"))
		return print_help(words);
	if (!raw_path.empty()) {
		std::string err;
		if (!kernel.connect(path, err)) {
			fprintf(stderr, "rtsock: cannot reach the kernel: %s\n", err.c_str());
			return 1;
		}
		return raw_request(raw_path);
	}
	if (!batch_path.empty()) {
		std::string err;
		if (!words.empty() || !dump_path.empty()) {
			fprintf(stderr, "rtsock: --batch takes its commands from its file only\n");
			return 2;
		}
		if (!kernel.connect(path, err)) {
			fprintf(stderr, "rtsock: cannot reach the kernel: %s\n", err.c_str());
			return 1;
		}
		return batch(batch_path);
	}
	if (words.empty())
		return usage_error("no command", "");
	if (!dump_path.empty())
		return request(words);
	// Bad words are told before the kernel is reached.
	if (words[0] == "l2tp" || words[0] == "asp") {
		rts_l2tp_words l;
		std::string err;
		if (!(words[0] == "asp" ? rts_parse_asp : rts_parse_l2tp)(words, l, err))
			return usage_error(err, words[0]);
	} else if (words[0] == "async") {
		std::vector<uint8_t> m;
		std::string err;
		if (!rts_parse_async(words, m, err))
			return usage_error(err, words[0]);
	} else if (rts_plain_words(words)) {
		std::vector<uint8_t> msg;
		std::string err;
		if (!rts_parse_stats(words, msg, err))
			return usage_error(err, words[0]);
	} else if (words[0] == "monitor") {
		if (int st = monitor_words(words, count, caught_up))
			return st;
	} else if (words[0] == "show") {
		if (int st = show_words(words, filter))
			return st;
	} else {
		rts_request rq;
		std::string err;
		if (!rts_parse_request(words, rq, err))
			return usage_error(err, words[0]);
	}
	std::string err;
	if (!kernel.connect(path, err)) {
		fprintf(stderr, "rtsock: cannot reach the kernel: %s\n", err.c_str());
		return 1;
	}
	if (words[0] == "show")
		return show_objects(words, filter);
	return words[0] == "monitor" ? monitor(count, caught_up) : request(words);
}
