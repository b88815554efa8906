// fesim: a simulated forwarding engine on a kernel's internal Ethernet.
// It says hello so the kernel learns it as a TNP neighbour, opens an RDP
// connection to the kernel's peer listener, identifies itself, asks for a
// resynchronisation, acknowledges what it is asked to, and keeps every
// message it is sent. SIGUSR1 prints that state, SIGWINCH its counts,
// SIGHUP drops the connection (to reconnect with the last sequence),
// SIGTERM ends it. With --pic it is an interface card instead: no wire,
// the same peer protocol over a TCP connection from this host to the
// kernel's card listener, commit messages acknowledged as commits are.
// With --relay it is a relay instance: one connection for all its engines,
// which join the kernel's relay group as members and hear what the group
// is sent through relay frames.
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <getopt.h>
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <memory>
#include <poll.h>
#include <string>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/ether_ring.h"
#include "host/sched_slice.h"
#include "tools/fesim/fesim_ipfrag.h"
#include "sys/netbridge/vpls_l2addr_wire.h"
#include "sys/netcos/cos_pfe_wire.h"
#include "sys/netddos/ddos_wire.h"
#include "sys/netpfe/pic/pic_wire.h"
#include "sys/netpfe/ifdl/if_pfe_dfw_msg.h"
#include "sys/netpfe/feat/gencfg_pfe_wire.h"
#include "sys/netpfe/rtdl/rt_pfe_l2.h"
#include "sys/sys/endian.h"
#include "tools/fesim/fesim_dfw.h"
#include "tools/fesim/fesim_peer.h"
#include "tools/fesim/fesim_punt.h"
#include "tools/fesim/fesim_rdp.h"
#include "tools/fesim/fesim_state.h"
#include "tools/fesim/fesim_tnp.h"

using namespace fesim;

namespace {

constexpr uint16_t PFE_LISTEN_PORT = 0x03fc;
constexpr uint16_t PIC_LISTEN_PORT = 6234;
constexpr uint16_t RELAY_LISTEN_PORT = 0x03cc;   // the peer listener while the kernel relays
constexpr int64_t FAST_TIMER_MS = 200;
constexpr int64_t HELLO_MS = 1000;
// Frames read off the wire before the engines acknowledge what they took.
constexpr int WIRE_BURST = 64;
// Records an engine takes between two looks at the wire: taken all at once,
// the kernel's window stood full while the engine worked through it, and
// the ACK for what came meanwhile waited for the last.
constexpr size_t TAKE_BURST = 8;
// Records acknowledged and not yet taken at which the wire is left unread
// (and so unacknowledged) until the engine catches up.
constexpr size_t INBOX_MAX = 256;
// The longest frame taken off the wire (a longer one is counted bad).
constexpr size_t WIRE_FRAME_MAX = 2048;
// How long after the ring's last frame we keep looking at it rather than
// sleep: a kernel's stream pauses for our acknowledgements, and while we
// sleep each of its frames costs it a wake-up datagram (as many sends as
// the ring saved, when our thread is slow to run on a loaded host). At
// half a millisecond a resynchronisation still found us asleep a few
// thousand times on a loaded host; at five, a few.
constexpr int64_t RING_LOOK_NS = 5000000;
// Where we may run on few host processors (as the kernel judges it, see
// host/sched_slice.h) we do not look at all: the look was a whole processor
// of two (half the samples of a main-road run on two) that the kernel and
// its daemon waited for, and a wake-up costs far less than that.
constexpr int64_t RING_LOOK_FEW_NS = 0;
// How long the ring stays empty before what came is acknowledged: longer
// than the kernel takes between two frames of a burst.
constexpr int64_t RING_ACK_QUIET_NS = 30000;
// How often we look whether the kernel's ring still has its reader: a
// kernel started again on the wire makes a new one.
constexpr int64_t RING_CHECK_NS = 2000000;
constexpr int64_t RECONNECT_MS = 1000;
constexpr int O_RESOLVEFILE = 0x1000;  // a string option, past the numbered ones
constexpr int O_ENCODED = 0x1001;
constexpr int O_RECORD = 0x1002;
constexpr int O_PIC = 0x1003;
constexpr int O_AGEANSWERS = 0x1004;
constexpr int O_BADAGG = 0x1005;
constexpr int O_BADVC = 0x1006;
constexpr int O_SERVESCARD = 0x1007;
constexpr int O_STATSSTATE = 0x1008;
constexpr int O_LATEIF = 0x1009;
constexpr int O_PCAPDIR = 0x100a;
constexpr int O_HOLDFILE = 0x100b;
constexpr int O_HELD = 0x100c;
constexpr int O_BADIF = 0x100d;
constexpr uint8_t BROADCAST_MAC[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct options {
	std::string wire, peer, dump, counts, expect;
	bool json = false;
	uint32_t addr = 0;              // 0: 16 + slot
	uint32_t re_addr = 0;           // 0: the first address of the first hello heard
	uint32_t type = 5, index = 0, slot = 0, pclass = 0, vks = 0;
	bool ack = true;
	int64_t ack_delay_ms = 0;
	bool reconnect = false;
	uint32_t reconnect_seq = 0;
	int64_t drop_after_ms = -1;     // drop the connection once, this long after Online
	uint32_t link_down = 0;         // report this device's link down once (0: never)
	int64_t report_after_ms = 1000; // ... this long after Online
	bool fib_ready = false;         // report the forwarding table ready, as long after Online
	bool resync = true;
	bool info = true;               // identify once connected
	bool record_acks = true;
	bool stats_answer = true;       // answer statistics requests
	bool route_records = true;      // keep route messages as records (else only counted and held)
	bool cos_by_slot = false;       // class-of-service rates only for the own slot (a card: its index)
	bool gencfg_by_slot = false;    // configuration blobs meant for slots: only the own slot's
	uint32_t gencfg_stats = 0;      // bytes of each blob's statistics, answered in chunks of 1024
	int64_t silent_index = -1;      // the engine of this index answers no statistics
	int64_t bad_ack_index = -1;     // the engine of this index acknowledges with the wrong sequence
	int64_t bad_agg_index = -1;     // the engine of this index spoils its bundle replies
	int64_t bad_vc_index = -1;      // the engine of this index spoils its circuit replies
	int64_t late_if_index = -1;     // the engine of this index answers device and unit reads late too
	int64_t bad_if_index = -1;      // the engine of this index spoils its device and unit replies first
	int64_t held_index = -1;        // the engine of this index takes no record while hold_file exists
	std::string hold_file;
	uint8_t stats_state = 0;        // the state byte of its device statistics replies
	int64_t leave_index = -1;       // the engine of this index leaves on its first probe
	int64_t swap_index = -1;        // the engine of this index sends its statistics fragments last first
	uint32_t dfw_log_entries = 3;   // entries of each firewall log reply
	std::vector<uint32_t> cos_caps = {64};   // class-of-service capability of engine i (the last for the rest)
	std::vector<int> cos_voq_groups = {2};   // VOQ entries of groups 0-3 (-1 or past the end: not valid)
	uint32_t cos_voq_extra = 0;              // entries sent past those of the groups
	uint32_t cos_fpc_slots = 8;              // fabric-queue replies: one per destination FPC below this
	std::vector<uint32_t> cos_red = {0};     // the RED drop profile engine i holds (0: none; the last for the rest)
	int64_t cos_late_index = -1;             // the engine of this index answers class-of-service queries late
	int64_t cos_late_ms = 0;                 // by this much
	uint16_t port = PFE_LISTEN_PORT;
	uint16_t lport = 0;             // 0: 0x4000 + index
	uint16_t mtu = 1500;
	uint16_t window = 16;
	int version = 3;
	uint32_t echo = 0;
	int64_t duration_ms = -1;
	bool quiet = false;
	uint8_t mac[6] = {};
	bool mac_given = false;
	std::string resolve_file;       // resolve requests to send on SIGUSR2
	int encoded = 0;                // peer control in the encoded form: 0 plain, 1 TLV, 2 IDR
	std::string record;             // append every record sent here, [length high][length low][bytes]
	std::string pcap_dir;           // a capture per TAP port, NAME.pcap, of its frames both ways
	std::string pic;                // an interface card: TCP to this IPv4 address instead of the wire
	bool serves_card = false;       // the peer information says the connection serves the card at its index
	uint32_t relay = 0;             // a relay instance of this connection id: the engines are its members
	uint32_t relay2 = 0;            // a second connection, for the later half of the engines, once the first's group formed
	uint32_t split_after = 0;       // a relay of one connection moves the later half of its engines to a connection of its own once each holds this many routes beyond those it came online with
	std::string age_answers;        // per engine index: a acknowledge, n refuse, - silent (past the end: a)
};

constexpr uint32_t PEER_TYPE_PFE_RELAY = 31;
constexpr uint16_t IPC_TYPE_RELAY = 43;
enum : uint16_t { RELAY_MEMBER_ATTACH = 1, RELAY_FORM_DONE = 2, RELAY_FORM_ACK = 3, RELAY_FORWARD = 4,
	RELAY_MEMBER_UPDATE = 5, RELAY_MERGE_REQ = 7, RELAY_MERGE_ACK = 8, RELAY_MERGE_NACK = 9, RELAY_MOVE_REQ = 10,
	RELAY_MOVE_ACK = 11, RELAY_MOVE_NACK = 12 };
constexpr uint32_t PEER_INFO_F_SPLIT_DEST = 0x04;   // peer information flags: a relay group's split destination
constexpr int64_t SPLIT_RETRY_MS = 1000;             // a move request the kernel could not place yet goes again
constexpr size_t RELAY_FRAME_HDR = 24;      // relay header, member mask, the outer header of the messages

// Records sent, kept as the fuzz targets' inputs are laid out: what an
// engine really says makes the peer-input seeds.
FILE *record_file = nullptr;

void record_sent(const std::vector<uint8_t> &f)
{
	if (record_file == nullptr || f.size() > 0xffff)
		return;
	uint8_t len[2] = {(uint8_t)(f.size() >> 8), (uint8_t)f.size()};
	fwrite(len, 1, 2, record_file);
	fwrite(f.data(), 1, f.size(), record_file);
	fflush(record_file);
}

struct neighbour {
	uint8_t mac[6];
	uint16_t mtu;
	uint8_t version;
	uint8_t hops;
	int64_t expiry_ms;
};

enum class peer_phase { idle, connecting, identified, resyncing, online };

const char *phase_name(peer_phase p)
{
	switch (p) {
	case peer_phase::idle: return "Idle";
	case peer_phase::connecting: return "Connecting";
	case peer_phase::identified: return "Identified";
	case peer_phase::resyncing: return "Resync";
	case peer_phase::online: return "Online";
	}
	return "?";
}

volatile sig_atomic_t want_dump, want_counts, want_exit, want_drop, want_resolve;

void on_signal(int s)
{
	if (s == SIGUSR1)
		want_dump = 1;
	else if (s == SIGWINCH)
		want_counts = 1;
	else if (s == SIGHUP)
		want_drop = 1;
	else if (s == SIGUSR2)
		want_resolve = 1;
	else
		want_exit = 1;
}

int64_t now_ms()
{
	using namespace std::chrono;
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t now_ns()
{
	using namespace std::chrono;
	return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t now_us()
{
	using namespace std::chrono;
	return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// What the wire and the TNP layer saw, for every engine of the process.
struct wire_counters {
	uint64_t frames_rx = 0, frames_tx = 0, frames_bad = 0, tnp_bad = 0, not_ours = 0, hellos_rx = 0;
	uint64_t send_errors = 0;
	// What came through the shared ring, what came as datagrams, the
	// writer's wake-ups and the rings of nonsense emptied.
	uint64_t ring_frames = 0, datagrams = 0, wakeups = 0, ring_broken = 0;
	// What went into the kernel's ring, and the wake-ups sent it.
	uint64_t ring_tx = 0, wakeups_tx = 0;
};

struct engine_counters {
	uint64_t hellos_tx = 0, echo_requests = 0, echo_replies = 0, echoes_answered = 0, sums_bad = 0;
	uint64_t rdp_bad = 0, rdp_no_conn = 0, frags_rx = 0, records_rx = 0, record_bytes_rx = 0, ipc_bad = 0, msgs_rx = 0, msgs_tx = 0;
	uint64_t acks_sent = 0, ack_requests = 0, brackets_open = 0, brackets_close = 0, bracket_errors = 0;
	uint64_t resync_acks = 0, resync_naks = 0, resync_requests = 0, connects = 0, opens = 0, losses = 0;
	uint64_t send_errors = 0, ttp_bad = 0, ttp_tx = 0, punted = 0, punt_lost = 0, tap_tx = 0;
	// Frames a TAP port refused: longer than its MTU either way, or coming
	// in to another station's address.
	uint64_t tap_rx_too_long = 0, tap_rx_not_ours = 0, tap_tx_too_long = 0;
	uint64_t routes_added = 0, routes_changed = 0, routes_deleted = 0, nexthops_rx = 0;
	uint64_t if_stats_requests = 0, if_stats_answered = 0, probes = 0, ge_info_requests = 0;
	uint64_t ge_optics_pm_requests = 0, ge_mac_requests = 0, ge_mac_clears = 0;
	uint64_t pfe_stats_requests = 0, pfe_stats_answered = 0, prefix_stats_requests = 0, sysstats_requests = 0;
	uint64_t ddos_stats_requests = 0, cos_cap_requests = 0, cos_voq_requests = 0, cos_fq_requests = 0;
	uint64_t cos_red_requests = 0, cos_policy_requests = 0;
	uint64_t rt_class_requests = 0;
	uint64_t age_queries = 0, age_acks = 0, age_nacks = 0, age_queries_bad = 0;
};

class simulator;

// One simulated forwarding engine: its address, its connection to the
// kernel and what it was told.
class engine {
public:
	// What the engine is told is decoded beside the wire: acknowledging and
	// taking records does not wait for it.
	engine(simulator &sim, const options &o) : sim_(sim), o_(o) { st_.decode_aside(); }
	void attach();
	void tnp_input(const tnp_hdr &h, bytes pkt);
	void ttp_input(const tnp_hdr &h, const bytes &pkt, size_t hl);
	void send_ttp(const std::vector<uint8_t> &pkt);
	void send_link_up(uint32_t ifd);
	void send_link_down(uint32_t ifd);
	void send_link_bulk(const std::vector<link_report> &entries);
	void send_alarm_bulk(uint16_t subtype, const std::vector<alarm_report> &entries);
	void send_ifm(uint16_t subtype, const std::vector<uint8_t> &body);
	void send_raw(uint16_t type, uint16_t subtype, const std::vector<uint8_t> &body);
	void timers(int64_t now);
	void send_hello();
	void send_echo();
	void send_resolve(uint32_t index, const uint8_t addr[4]);
	void send_l2addr(const std::vector<uint8_t> &body);
	void answer_age_query(const std::vector<uint8_t> &body);
	void send_stp(uint16_t subtype, const std::vector<uint8_t> &body);
	bool online() const { return phase_ == peer_phase::online; }
	void drop();
	int tcp_fd() const { return tcp_fd_; }
	bool is_member() const { return relay_ != nullptr; }
	bool is_relay() const { return relay_role_; }
	void add_member(engine *m, uint32_t idx)
	{
		m->relay_ = this;
		m->member_idx_ = idx;
		members_.push_back(m);
		relay_role_ = true;
	}
	bool relay_role_ = false;               // a relay instance (also once its members merged away)
	engine *wait_for_ = nullptr;            // a relay that connects once this one's group formed
	bool formed_ = false;
	// A split: the source relay's destination connection, which connects
	// only when released and names itself a split destination once.
	engine *split_to_ = nullptr;
	bool split_dest_ = false, split_released_ = false, split_done_ = false;
	int64_t split_next_try_ = 0;
	void split_step(int64_t now);
	void split_answer(uint16_t sub, const bytes &rec);
	void tcp_input();
	// After a read of the wire: one ACK for every record read; the
	// records wait to be taken.
	void wire_read() { conn_.flush_ack(); }
	// The kernel's whole window is taken and not yet acknowledged: it
	// sends no more to this engine until it hears, whether or not the ring
	// goes quiet (a stream to several engines may not).
	void wire_read_if_window_taken()
	{
		if (conn_.held() >= conn_.window())
			conn_.flush_ack();
	}
	// Takes up to n of the records acknowledged; true while some wait.
	bool take_some(size_t n);
	void take_inbox();
	size_t waiting() const { return inbox_.size(); }
	void shut();
	std::string dump(bool json);
	std::string counts(const route_set *expect) const;
	const options &opts() const { return o_; }

private:
	simulator &sim_;
	options o_;
	rdp_conn conn_;
	std::deque<bytes> inbox_;               // records acknowledged, not yet taken
	void take_record(const bytes &rec);
	engine *relay_ = nullptr;               // a member: the relay instance that carries it
	uint32_t member_idx_ = 0;               // ... and its index on the relay's connection
	std::vector<engine *> members_;         // a relay instance: the engines it carries
	uint32_t relay_seq_ = 0;                // the group's sequence number the relay presented
	void relay_attach_members(uint32_t seq);
	void relay_record_input(const bytes &rec);
	void relay_merge_input(uint16_t sub, const bytes &rec);
	void member_send(uint32_t idx, const std::vector<ipc_msg> &msgs);
	void member_lost();
	int tcp_fd_ = -1;               // the card's connection (PIC mode)
	bytes tcp_in_;                  // bytes of the stream not yet a whole frame
	void tcp_connect();
	void tcp_close(int err);
	peer_phase phase_ = peer_phase::idle;
	uint32_t last_seq_ = 0;         // the last commit sequence acknowledged
	int64_t next_connect_ = 0, online_at_ = -1;
	// The last resynchronisation: asked for at resync_asked_us_; it ends
	// with the acknowledgement of the last record the kernel sent before
	// its resync acknowledgement (resync_us_ long, -1 while under way).
	int64_t resync_asked_us_ = -1, resync_us_ = -1;
	bool resync_acked_ = false;
	size_t routes_at_online_ = 0;   // the state the kernel owed it then, which a split does not count
	bool dropped_once_ = false, closing_ = false, reported_ = false, fib_reported_ = false;
	bool left_on_probe_ = false, leave_now_ = false;   // --leave-on-probe
	bool in_bracket_ = false;
	struct pending_ack {
		int64_t due;
		peer_ack a;
	};
	std::deque<pending_ack> acks_;
	struct pending_msg {
		int64_t due;
		ipc_msg m;
	};
	std::deque<pending_msg> late_;  // answers held back (--cos-late)
	std::map<uint32_t, tnp_reassembly> reasm_;      // by source address
	fe_state st_;
	std::vector<ipc_msg> parsed_;   // the messages of the record last taken, their buffers kept
	engine_counters c_;
	std::string last_route_;        // the prefix of the last route message
	route_table routes_;            // the routes held now
	std::map<uint64_t, if_counters> if_counts_;   // by subtype and object index
	std::map<uint32_t, uint16_t> ifd_queues_;      // queue counts of the devices added
	std::map<uint32_t, std::set<uint32_t>> bundle_members_;   // bundle unit: its members announced here
	std::map<uint32_t, if_counters> member_counts_;          // a member's bundle traffic, by its unit
	std::map<uint32_t, uint32_t> ifd_fpc_, ifl_ifd_;          // a device's card, a unit's device
	port_table ports_;                                       // what each device's port takes and sends
	std::map<uint16_t, uint64_t> pfe_stats_answers_;   // engine statistics answered, by command
	uint64_t prefix_stats_answers_ = 0;
	std::map<uint16_t, uint64_t> sysstats_answers_;   // by family
	uint64_t ddos_answers_ = 0;
	std::map<uint16_t, uint64_t> rt_class_answers_;   // route-class answers, by subtype
	dfw_programs programs_;                        // the firewall programs sent here

	void log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
	int output(uint32_t dst, uint8_t proto, const bytes &payload);
	void control_input(const tnp_hdr &h, const bytes &pkt);
	void rdp_input(const tnp_hdr &h, const bytes &pkt);
	void start_connect();
	void rdp_changed(rdp_state s, int err);
	void record_input(const bytes &rec);
	void message_input(const ipc_msg &m);
	void send_msgs(const std::vector<ipc_msg> &msgs);
	void send_peer_info(uint32_t reconnect_seq);
	void cos_modes(peer_info &pi) const;
	void send_resync();
	// A peer-control message of an encoded body, marked when it is TLV.
	ipc_msg encoded_msg(uint16_t subtype, std::vector<uint8_t> body)
	{
		ipc_msg m = ipc_make(IPC_TYPE_PEER, subtype, std::move(body));
		if (o_.encoded == 1)
			m.flags |= IPC_FLAGS_TLV;
		return m;
	}
	void flush_acks(int64_t now);
	void flush_late(int64_t now);
	// A class-of-service query's answer: now, or later for the late engine.
	void cos_answer(ipc_msg m);
	void answer_cos_red(const std::vector<uint8_t> &q);
	void answer_gencfg_stats(const std::vector<uint8_t> &q);
	void answer_cos_policy(const std::vector<uint8_t> &q);
	void resync_ended();
	void fill_summary();
	friend class simulator;
};

// The wire, the neighbours heard on it and the engines behind this end.
class simulator {
public:
	simulator(const options &o, uint32_t count) : o_(o), count_(count) {}
	int run();
	int tnp_output(const options &from, uint32_t dst, uint8_t proto, const bytes &payload);
	bool knows(uint32_t addr) const { return nbrs_.find(addr) != nbrs_.end(); }
	uint32_t re_addr() const { return re_addr_; }
	void tap_output(const uint8_t *t, size_t n, engine &from);
	std::string neighbours() const;
	const wire_counters &counters() const { return c_; }
	const ip_reassembly::counters &ip_frag_counters() const { return ip_reasm_.c; }
	void forget(uint32_t addr);
	void take_all()
	{
		for (auto &e : engines_)
			e->take_inbox();
	}
	bool inbox_full() const
	{
		for (auto &e : engines_)
			if (e->waiting() >= INBOX_MAX)
				return true;
		return false;
	}

private:
	options o_;
	uint32_t count_;
	int fd_ = -1;
	sockaddr_un peer_{};
	socklen_t peer_len_ = 0;
	// Connected to the other end whenever it is there: the host queues
	// only max_dgram_qlen (10) datagrams at a socket not connected back to
	// their sender, and the kernel's wire waited for us at every tenth
	// frame of a stream.
	bool connected_ = false;
	void wire_connect();
	// The ring the kernel at the other end writes our frames to (beside
	// the socket; a peer without one sends datagrams), what we read of it,
	// and its name's identity for the clean-up.
	ether_ring::head *ring_ = nullptr;
	int ring_fd_ = -1;
	uint64_t ring_taken_ = 0;
	int64_t ring_frame_ns_ = 0;      // when the ring last had frames
	bool ring_unacked_ = false;      // frames taken since the engines last acknowledged
	int64_t ring_look_ns_ = RING_LOOK_NS;
	void ring_ack_when_quiet();
	dev_t ring_dev_ = 0;
	ino_t ring_ino_ = 0;
	void open_ring();
	void close_ring();
	void receive_ring();
	static void take_ring_frame(void *ctx, const uint8_t *frame, uint32_t len);
	// The kernel's ring, claimed when we connect to its socket: our frames
	// go there while its reader lives (a peer without one takes
	// datagrams).
	ether_ring::head *tx_ring_ = nullptr;
	int64_t tx_checked_ns_ = 0;
	void detach_tx_ring();
	ether_ring::put_status ring_send(const bytes &f);
	uint16_t tnp_seq_ = 0;
	std::map<uint32_t, neighbour> nbrs_;
	uint32_t re_addr_ = 0;
	std::vector<std::unique_ptr<engine>> engines_;   // a relay instance last, after its members
public:
	std::vector<engine *> relays_;
private:
	wire_counters c_;
	// The kernel's host packets past the internal network's MTU come in
	// IPv4 fragments.
	ip_reassembly ip_reasm_;
	// Front-panel ports on TAPs: a host's frames there go up as the
	// engine's host packets on the unit; the kernel's for the device go out.
	static constexpr size_t TAP_FRAME_MAX = 65536;   // a TAP's largest frame
	struct tap_port {
		std::string name;
		int fd;
		uint32_t engine, ifl, ifd;
		FILE *pcap;   // nullptr: not captured
	};
	std::vector<tap_port> taps_;

	bool open_wire();
	void bind_tap(const char *line);
	void tap_input(const tap_port &t);
	const port_model *tap_model(const tap_port &t) const;
	void send_frame(const bytes &f);
	bool internal_ip_input(const uint8_t *p, size_t n);
	void receive_frame(const uint8_t *p, size_t n);
	void hello_input(const tnp_hdr &h, const bytes &pkt, const uint8_t *src_mac);
	void expire(int64_t now);
	void dump();
	void write_counts();
	void send_resolves();
};

void engine::log(const char *fmt, ...)
{
	if (o_.quiet)
		return;
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "fesim[%u/%u]: ", o_.type, o_.index);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
}

bool simulator::open_wire()
{
	sockaddr_un sa{};
	if (o_.wire.size() >= sizeof(sa.sun_path) || o_.peer.size() >= sizeof(sa.sun_path)) {
		fprintf(stderr, "fesim: wire path too long\n");
		return false;
	}
	fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd_ < 0) {
		perror("fesim: socket");
		return false;
	}
	sa.sun_family = AF_UNIX;
	memcpy(sa.sun_path, o_.wire.c_str(), o_.wire.size());
	// The ring first: a kernel that connects finds it there.
	open_ring();
	unlink(o_.wire.c_str());
	if (bind(fd_, (sockaddr *)&sa, sizeof(sa)) != 0) {
		fprintf(stderr, "fesim: bind %s: %s\n", o_.wire.c_str(), strerror(errno));
		return false;
	}
	int sz = 4 << 20;
	setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
	setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
	peer_.sun_family = AF_UNIX;
	memcpy(peer_.sun_path, o_.peer.c_str(), o_.peer.size());
	peer_len_ = sizeof(peer_);
	wire_connect();
	return true;
}

void simulator::open_ring()
{
	std::string err;
	ring_ = ether_ring::create(o_.wire, &ring_fd_, err);
	struct stat st;
	if (ring_ == nullptr) {
		fprintf(stderr, "fesim: %s (frames come as datagrams)\n", err.c_str());
	} else if (lstat((o_.wire + ".ring").c_str(), &st) == 0) {
		ring_dev_ = st.st_dev;
		ring_ino_ = st.st_ino;
	}
}

// The ring's name goes unless another reader has made its own there since.
void simulator::close_ring()
{
	if (ring_ == nullptr)
		return;
	ring_->reader_pid.store(0);
	struct stat st;
	std::string name = o_.wire + ".ring";
	if (lstat(name.c_str(), &st) == 0 && st.st_dev == ring_dev_ && st.st_ino == ring_ino_)
		unlink(name.c_str());
	ether_ring::unmap(ring_);
	close(ring_fd_);
	ring_ = nullptr;
	ring_fd_ = -1;
}

// A frame out of the ring: bounded as a datagram is (a longer one would
// have been cut short by the socket's buffer), and acknowledged in bursts
// as the socket's frames are.
void simulator::take_ring_frame(void *ctx, const uint8_t *frame, uint32_t len)
{
	simulator &s = *static_cast<simulator *>(ctx);
	s.c_.ring_frames++;
	if (len > WIRE_FRAME_MAX)
		s.c_.frames_bad++;
	else
		s.receive_frame(frame, len);
	for (auto &e : s.engines_)
		e->wire_read_if_window_taken();
	if (s.c_.ring_frames % WIRE_BURST == 0) {
		s.ring_unacked_ = false;
		for (auto &e : s.engines_)
			e->wire_read();
	}
}

// What the ring holds, while the engines have room for it.
void simulator::receive_ring()
{
	if (ring_ == nullptr || !ether_ring::pending(ring_, ring_taken_) || inbox_full())
		return;
	bool broken;
	size_t n = ether_ring::drain(ring_, &ring_taken_, take_ring_frame, this, &broken);
	if (broken) {
		c_.ring_broken++;
		fprintf(stderr, "fesim: the wire's ring held a record out of bounds: emptied\n");
	}
	if (n > 0) {
		ring_frame_ns_ = now_ns();
		ring_unacked_ = true;
	}
}

// What came through the ring is acknowledged once the kernel's burst has
// ended, or an engine's whole window is taken (a kernel streaming to
// several engines may never pause), or every WIRE_BURST frames:
// acknowledged frame by frame as we took them, each ACK found more of the
// burst outstanding, and the kernel sends its oldest outstanding record
// again at every such ACK.
void simulator::ring_ack_when_quiet()
{
	if (!ring_unacked_ || (ring_ != nullptr && ether_ring::pending(ring_, ring_taken_) && !inbox_full()) ||
	    now_ns() - ring_frame_ns_ < RING_ACK_QUIET_NS)
		return;
	ring_unacked_ = false;
	for (auto &e : engines_)
		e->wire_read();
}

// Not there yet, or held by an end that has gone: sent to by address, and
// tried again at the next frame. A kernel makes its ring before it binds
// its socket, so once connected its ring is there if it has one.
void simulator::wire_connect()
{
	detach_tx_ring();
	connected_ = connect(fd_, (sockaddr *)&peer_, peer_len_) == 0;
	if (connected_) {
		tx_ring_ = ether_ring::open_peer(o_.peer);
		tx_checked_ns_ = now_ns();
	}
}

void simulator::detach_tx_ring()
{
	if (tx_ring_ == nullptr)
		return;
	int32_t me = getpid();
	tx_ring_->writer_pid.compare_exchange_strong(me, 0);
	ether_ring::unmap(tx_ring_);
	tx_ring_ = nullptr;
}

// A frame into the kernel's ring: ok, full past waiting (the frame is
// lost, as on a wire), or broken: a ring whose counts make no sense is let
// go until the next connection and the frame goes as a datagram. A full
// ring is waited for as a full socket is.
ether_ring::put_status simulator::ring_send(const bytes &f)
{
	ether_ring::put_status st = ether_ring::put(tx_ring_, f.data(), (uint32_t)f.size());
	for (int tries = 0; st == ether_ring::put_status::full && tries < 100; tries++) {
		poll(nullptr, 0, 1);
		st = ether_ring::put(tx_ring_, f.data(), (uint32_t)f.size());
	}
	if (st == ether_ring::put_status::broken) {
		detach_tx_ring();
		return st;
	}
	if (st == ether_ring::put_status::ok) {
		c_.ring_tx++;
		bool woke = false;
		if (!ether_ring::wake(tx_ring_, fd_, &woke))
			wire_connect();
		c_.wakeups_tx += woke;
	}
	return st;
}

void simulator::send_frame(const bytes &f)
{
	if (!connected_)
		wire_connect();
	// A kernel started again on the wire has a new ring and socket.
	if (tx_ring_ != nullptr) {
		int64_t now = now_ns();
		if (now - tx_checked_ns_ >= RING_CHECK_NS) {
			tx_checked_ns_ = now;
			if (!ether_ring::reader_alive(tx_ring_))
				wire_connect();
		}
	}
	if (tx_ring_ != nullptr && f.size() <= ether_ring::FRAME_LIMIT) {
		ether_ring::put_status st = ring_send(f);
		if (st == ether_ring::put_status::ok) {
			c_.frames_tx++;
			return;
		}
		if (st == ether_ring::put_status::full) {
			c_.send_errors++;       // a kernel that has stopped reading
			return;
		}
	}
	for (int tries = 0; tries < 100; tries++) {
		ssize_t n = connected_ ? send(fd_, f.data(), f.size(), MSG_NOSIGNAL)
		                       : sendto(fd_, f.data(), f.size(), MSG_NOSIGNAL, (sockaddr *)&peer_, peer_len_);
		if (n == (ssize_t)f.size()) {
			c_.frames_tx++;
			return;
		}
		// The end we were connected to went (a kernel started again binds
		// a new socket at the path): connect to the one there now.
		if (n < 0 && connected_ && (errno == ECONNREFUSED || errno == ENOTCONN || errno == ECONNRESET)) {
			wire_connect();
			if (connected_)
				continue;
			break;
		}
		if (errno != EAGAIN)
			break;
		pollfd p = {fd_, POLLOUT, 0};
		poll(&p, 1, 1);
	}
	c_.send_errors++;       // no kernel on the wire yet: lost, as on a wire
}

int simulator::tnp_output(const options &from, uint32_t dst, uint8_t proto, const bytes &payload)
{
	const uint8_t *mac = BROADCAST_MAC;
	uint16_t mtu = from.mtu;
	uint8_t version = (uint8_t)from.version;
	if (dst != TNP_BROADCAST) {
		auto it = nbrs_.find(dst);
		if (it == nbrs_.end())
			return EHOSTUNREACH;
		mac = it->second.mac;
		if (it->second.mtu != 0 && it->second.mtu < mtu)
			mtu = it->second.mtu;
		version = it->second.version;
	}
	tnp_hdr h;
	h.version = version;
	h.proto = proto;
	h.seq = tnp_seq_++;
	h.dst = dst;
	h.src = from.addr;
	bytes pkt = tnp_packet(h, payload.data(), payload.size());
	std::vector<bytes> frags = tnp_fragment(pkt, mtu);
	if (frags.empty())
		return EMSGSIZE;
	for (const bytes &f : frags)
		send_frame(ether_frame(mac, from.mac, f));
	return 0;
}

std::string simulator::neighbours() const
{
	std::string nb;
	for (const auto &kv : nbrs_)
		nb += (nb.empty() ? "" : " ") + hexnum(kv.first);
	return nb;
}

void simulator::forget(uint32_t addr)
{
	nbrs_.erase(addr);
	for (auto &e : engines_)
		e->reasm_.erase(addr);
}

// An engine's internal IPv4 address: its TNP address with the top bit
// set (the 128/2 form), which the kernel's host packets travel to over IP.
static uint32_t internal_ipv4(uint32_t tnp) { return 0x80000000u | tnp; }

// ARP requests for an engine's internal address are answered; IPv4
// packets of protocol 84 (TTP) to it are its host packets. True when the
// frame was one of these.
bool simulator::internal_ip_input(const uint8_t *p, size_t n)
{
	constexpr uint16_t ETHERTYPE_IP = 0x0800, ETHERTYPE_ARP = 0x0806;
	constexpr size_t ARP_LEN = 28, IP_HDR = 20;
	constexpr uint8_t IPPROTO_TTP = 84;
	const uint16_t et = n >= ETHER_HDR ? be16dec(p + 12) : 0;
	const uint8_t *l3 = p + ETHER_HDR;
	if (et == ETHERTYPE_ARP && n >= ETHER_HDR + ARP_LEN) {
		if (be16dec(l3) != 1 || be16dec(l3 + 2) != ETHERTYPE_IP || l3[4] != 6 || l3[5] != 4 || be16dec(l3 + 6) != 1)
			return true;
		for (auto &e : engines_) {
			if (be32dec(l3 + 24) != internal_ipv4(e->opts().addr))
				continue;
			bytes r(ARP_LEN);
			memcpy(r.data(), l3, 6);
			be16enc(&r[6], 2);
			memcpy(&r[8], e->opts().mac, 6);
			memcpy(&r[14], l3 + 24, 4);
			memcpy(&r[18], l3 + 8, 10);   // the asker's address pair
			bytes f = ether_frame(l3 + 8, e->opts().mac, r);
			be16enc(&f[12], ETHERTYPE_ARP);
			send_frame(f);
		}
		return true;
	}
	if (et != ETHERTYPE_IP)
		return false;
	if (n < ETHER_HDR + IP_HDR || (l3[0] >> 4) != 4 || l3[9] != IPPROTO_TTP) {
		c_.frames_bad++;
		return true;
	}
	const auto *ip = reinterpret_cast<const ipv4_hdr *>(l3);
	bool ours = false;
	for (auto &e : engines_)
		ours |= be32dec(ip->dst) == internal_ipv4(e->opts().addr);
	if (!ours) {
		c_.not_ours++;
		return true;
	}
	bytes whole;
	switch (ip_reasm_.add(l3, n - ETHER_HDR, now_ms(), whole)) {
	case ip_reassembly::WHOLE:
		break;
	case ip_reassembly::QUEUED:
		return true;
	case ip_reassembly::DROPPED:
		c_.frames_bad++;
		return true;
	}
	const size_t hl = (size_t)(whole[0] & 0xf) * 4;
	ip = reinterpret_cast<const ipv4_hdr *>(whole.data());
	for (auto &e : engines_)
		if (be32dec(ip->dst) == internal_ipv4(e->opts().addr)) {
			tnp_hdr h;
			h.src = be32dec(ip->src);
			h.dst = be32dec(ip->dst);
			e->ttp_input(h, bytes(whole.begin() + (long)hl, whole.end()), 0);
			break;
		}
	return true;
}

void simulator::receive_frame(const uint8_t *p, size_t n)
{
	c_.frames_rx++;
	if (internal_ip_input(p, n))
		return;
	if (n < ETHER_HDR || be16dec(p + 12) != ETHERTYPE_TNP) {
		c_.frames_bad++;
		return;
	}
	bool bcast = memcmp(p, BROADCAST_MAC, 6) == 0;
	engine *to = nullptr;
	for (auto &e : engines_)
		if (memcmp(p, e->opts().mac, 6) == 0)
			to = e.get();
	if (!bcast && to == nullptr) {
		c_.not_ours++;
		return;
	}
	const uint8_t *in = p + ETHER_HDR;
	size_t len = n - ETHER_HDR;
	tnp_hdr h;
	std::string why;
	if (!tnp_hdr_decode(in, len, h, &why)) {
		c_.tnp_bad++;
		if (!o_.quiet)
			fprintf(stderr, "fesim: bad TNP packet: %s\n", why.c_str());
		return;
	}
	size_t hl = tnp_hdr_len(in[0]);
	if (len < hl + h.len) {
		c_.tnp_bad++;
		if (!o_.quiet)
			fprintf(stderr, "fesim: TNP packet of %zu bytes shorter than its length %u\n", len, h.len);
		return;
	}
	bytes pkt(in, in + hl + h.len);     // trailing bytes trimmed
	if (h.dst == TNP_BROADCAST) {
		if (h.proto == TNP_PROTO_HELLO && h.frag == 0)
			hello_input(h, pkt, p + 6);
		return;
	}
	to = nullptr;
	for (auto &e : engines_)
		if (e->opts().addr == h.dst)
			to = e.get();
	if (to == nullptr) {
		c_.not_ours++;
		return;
	}
	to->tnp_input(h, std::move(pkt));
}

void simulator::hello_input(const tnp_hdr &h, const bytes &pkt, const uint8_t *src_mac)
{
	size_t hl = tnp_hdr_len(pkt[0]);
	std::vector<hello_entry> es;
	uint16_t hold = 0;
	if (!hello_parse(h.version, pkt.data() + hl, pkt.size() - hl, es, hold)) {
		c_.tnp_bad++;
		return;
	}
	c_.hellos_rx++;
	int64_t exp = now_ms() + hold;
	for (const hello_entry &e : es) {
		if (e.addr == 0 || e.addr == TNP_BROADCAST)
			continue;
		bool own = false;
		for (auto &en : engines_)
			own |= en->opts().addr == e.addr;
		if (own)
			continue;
		bool fresh = nbrs_.find(e.addr) == nbrs_.end();
		neighbour &nb = nbrs_[e.addr];
		memcpy(nb.mac, src_mac, 6);
		nb.mtu = e.mtu;
		nb.version = h.version;
		nb.hops = e.hops;
		nb.expiry_ms = exp;
		if (fresh && !o_.quiet)
			fprintf(stderr, "fesim: neighbour %s at %s, version %u, mtu %u\n", hexnum(e.addr).c_str(),
			    fmt_mac(src_mac).c_str(), h.version, e.mtu);
	}
	if (re_addr_ == 0 && !es.empty() && es[0].addr != 0 && es[0].addr != TNP_BROADCAST)
		re_addr_ = es[0].addr;
}

void simulator::expire(int64_t now)
{
	ip_reasm_.expire(now);
	for (auto it = nbrs_.begin(); it != nbrs_.end();) {
		if (it->second.expiry_ms < now) {
			uint32_t a = it->first;
			++it;
			if (!o_.quiet)
				fprintf(stderr, "fesim: neighbour %s expired\n", hexnum(a).c_str());
			forget(a);
		} else {
			++it;
		}
	}
}

void engine::attach()
{
	conn_.output = [this](const bytes &seg) { output(sim_.re_addr(), TNP_PROTO_RDP, seg); };
	// The kernel's window refills on each ACK: they go when the wire has
	// been read, before the records are taken.
	conn_.hold_acks = true;
	conn_.deliver = [this](bytes &&rec) { inbox_.push_back(std::move(rec)); };
	conn_.changed = [this](rdp_state s, int err) {
		take_inbox();   // what came before the change is taken first
		rdp_changed(s, err);
	};
}

void engine::take_record(const bytes &rec)
{
	if (is_relay())
		relay_record_input(rec);
	else
		record_input(rec);
}

void engine::take_inbox()
{
	while (!inbox_.empty()) {
		bytes rec = std::move(inbox_.front());
		inbox_.pop_front();
		take_record(rec);
	}
}

bool engine::take_some(size_t n)
{
	for (; n > 0 && !inbox_.empty(); n--) {
		bytes rec = std::move(inbox_.front());
		inbox_.pop_front();
		take_record(rec);
	}
	return !inbox_.empty();
}

int engine::output(uint32_t dst, uint8_t proto, const bytes &payload)
{
	return sim_.tnp_output(o_, dst, proto, payload);
}

void engine::send_hello()
{
	hello_entry e;
	e.mtu = o_.mtu;
	e.hops = 0;
	e.addr = o_.addr;
	output(TNP_BROADCAST, TNP_PROTO_HELLO, hello_build(o_.version, {e}));
	c_.hellos_tx++;
}

void engine::send_echo()
{
	if (o_.echo != 0 && output(o_.echo, TNP_PROTO_CONTROL, echo_message(TNP_ECHO_REQUEST, (uint32_t)c_.echo_requests)) == 0)
		c_.echo_requests++;
}

void engine::tnp_input(const tnp_hdr &hdr, bytes pkt)
{
	tnp_hdr h = hdr;
	if (h.frag != 0) {
		c_.frags_rx++;
		bytes whole;
		if (reasm_[h.src].add(pkt, whole) != tnp_reassembly::DONE)
			return;
		pkt = std::move(whole);
		h.len = (uint16_t)(pkt.size() - tnp_hdr_len(pkt[0]));
	}
	switch (h.proto) {
	case TNP_PROTO_CONTROL:
		control_input(h, pkt);
		break;
	case TNP_PROTO_RDP:
		rdp_input(h, pkt);
		break;
	case TNP_PROTO_TTP:
		ttp_input(h, pkt, tnp_hdr_len(pkt[0]));
		break;
	default:
		break;
	}
}

// A host packet the kernel sent for this engine to transmit (over TNP or
// IP, hl the bytes in front of the wrapping): a record of kind "ttp" with
// the wrapping's fields and the whole wrapped packet.
void engine::ttp_input(const tnp_hdr &h, const bytes &pkt, size_t hl)
{
	constexpr size_t TTP_HDR = 20;
	if (pkt.size() < hl + TTP_HDR) {
		c_.ttp_bad++;
		return;
	}
	const uint8_t *t = &pkt[hl];
	state_record r;
	r.kind = "ttp";
	r.name = "TTP host packet";
	r.type = t[0];
	r.subtype = t[2];
	r.length = be16dec(t + 8);
	r.fields = {{"src", hexnum(h.src)}, {"queue", std::to_string(t[3])}, {"ifl", std::to_string(be32dec(t + 4))},
	    {"hint", hexnum(be32dec(t + 16))}};
	r.hex = hex_of(t, pkt.size() - hl);
	st_.add(std::move(r));
	sim_.tap_output(t, pkt.size() - hl, *this);
}

void engine::control_input(const tnp_hdr &h, const bytes &pkt)
{
	size_t hl = tnp_hdr_len(pkt[0]);
	if (pkt.size() < hl + 8)
		return;
	uint16_t type = be16dec(&pkt[hl + 2]);
	if (type == TNP_ECHO_REQUEST) {
		bytes reply(pkt.begin() + (long)hl, pkt.end());
		be16enc(&reply[2], TNP_ECHO_REPLY);
		if (output(h.src, TNP_PROTO_CONTROL, reply) == 0)
			c_.echoes_answered++;
	} else if (type == TNP_ECHO_REPLY) {
		c_.echo_replies++;
	}
}

void engine::rdp_input(const tnp_hdr &h, const bytes &pkt)
{
	size_t hl = tnp_hdr_len(pkt[0]);
	rdp_seg s;
	if (!rdp_decode(pkt.data() + hl, pkt.size() - hl, s)) {
		c_.rdp_bad++;
		log("RDP segment from %s shorter than its header", hexnum(h.src).c_str());
		return;
	}
	if (!tnp_checksum_ok(pkt.data(), pkt.size())) {
		c_.sums_bad++;
		log("RDP segment from %s with a bad checksum", hexnum(h.src).c_str());
		return;
	}
	bool ours = conn_.state() != rdp_state::none && conn_.state() != rdp_state::closed &&
	    h.src == sim_.re_addr() && s.dport == conn_.lport && s.sport == conn_.rport;
	if (!ours) {
		c_.rdp_no_conn++;
		if (s.flags & RDP_RST)
			return;
		rdp_seg r;
		r.flags = RDP_RST | RDP_ACK;
		r.sport = s.dport;
		r.dport = s.sport;
		r.ack = s.seq + 1;
		output(h.src, TNP_PROTO_RDP, rdp_encode(r, nullptr, 0));
		return;
	}
	conn_.input(s);
}

void engine::start_connect()
{
	if (!o_.pic.empty()) {
		tcp_connect();
		return;
	}
	uint32_t re = sim_.re_addr();
	if (re == 0 || !sim_.knows(re))
		return;
	c_.connects++;
	phase_ = peer_phase::connecting;
	conn_.lport = o_.lport;
	conn_.rport = o_.port;
	log("connecting to %s port %u", hexnum(re).c_str(), o_.port);
	uint32_t iss = (uint32_t)(std::chrono::system_clock::now().time_since_epoch().count() / 1000);
	conn_.connect(iss, o_.window);
}

void engine::rdp_changed(rdp_state s, int err)
{
	if (s == rdp_state::open) {
		c_.opens++;
		log("connection open (peer window %u)", conn_.snd_max());
		uint32_t seq = c_.opens == 1 ? o_.reconnect_seq : last_seq_;
		if (!o_.info) {
			log("staying silent");
			return;
		}
		send_peer_info(seq);
		phase_ = peer_phase::identified;
		if (is_relay()) {
			// A new group is formed first; a group taken up again resumes.
			relay_seq_ = seq;
			relay_attach_members(seq);
			if (seq != 0)
				send_resync();
			return;
		}
		if (seq == 0 && o_.resync) {
			routes_.clear();   // a fresh start: the whole state comes again
			send_resync();
		}
		return;
	}
	if (s == rdp_state::closed || s == rdp_state::close_wait) {
		if (phase_ != peer_phase::idle) {
			if (phase_ != peer_phase::connecting)
				c_.losses++;
			if (!closing_)
				log("connection %s%s%s", rdp_state_name(s), err ? ": " : "", err ? strerror(err) : "");
		}
		phase_ = peer_phase::idle;
		online_at_ = -1;
		in_bracket_ = false;
		acks_.clear();
		next_connect_ = now_ms() + RECONNECT_MS;
		for (engine *m : members_)
			m->member_lost();
	}
}

void engine::member_lost()
{
	if (phase_ != peer_phase::idle)
		c_.losses++;
	phase_ = peer_phase::idle;
	online_at_ = -1;
	in_bracket_ = false;
	acks_.clear();
}

// Member attach: {u32 member index, u32 management address, the member's
// own peer information}; a non-zero sequence names a member that lives on.
void engine::relay_attach_members(uint32_t seq)
{
	for (engine *m : members_) {
		peer_info pi;
		pi.uptime_ms = (uint64_t)now_ms();
		pi.type = m->o_.type;
		pi.index = m->o_.index;
		pi.slot = m->o_.slot;
		pi.pclass = m->o_.pclass;
		pi.record_acks = m->o_.record_acks ? 1 : 0;
		pi.reconnect_seq = seq;
		pi.vks = (uint16_t)m->o_.vks;
		pi.slot_mask = m->o_.slot < 32 ? 1u << m->o_.slot : 0;
		pi.want_everything();
		m->cos_modes(pi);
		std::vector<uint8_t> b(8, 0);
		be32enc(b.data(), m->member_idx_);
		be32enc(b.data() + 4, m->o_.addr);
		std::vector<uint8_t> info = peer_info_encode(pi);
		b.insert(b.end(), info.begin(), info.end());
		m->phase_ = peer_phase::identified;
		send_msgs({ipc_make(IPC_TYPE_RELAY, RELAY_MEMBER_ATTACH, std::move(b))});
	}
	log("%zu members attached, sequence %s", members_.size(), hexnum(seq).c_str());
}

// A member's messages go to the kernel inside a member update: {u32
// member index, then each message behind its 8-byte header}.
void engine::member_send(uint32_t idx, const std::vector<ipc_msg> &msgs)
{
	std::vector<uint8_t> b(4, 0);
	be32enc(b.data(), idx);
	for (const ipc_msg &m : msgs) {
		size_t padded = (m.body.size() + 3) & ~(size_t)3;
		size_t at = b.size();
		b.resize(at + IPC_HDR + padded, 0);
		be16enc(&b[at], m.type);
		be16enc(&b[at + 2], m.subtype);
		be16enc(&b[at + 4], (uint16_t)padded);
		b[at + 6] = m.flags;
		b[at + 7] = m.status;
		std::copy(m.body.begin(), m.body.end(), b.begin() + (long)(at + IPC_HDR));
	}
	send_msgs({ipc_make(IPC_TYPE_RELAY, RELAY_MEMBER_UPDATE, std::move(b))});
}

// What the group is sent: relay frames naming the members each is for
// (bit i & 7 of mask byte i >> 3), and the relay's own messages.
void engine::relay_record_input(const bytes &rec)
{
	c_.records_rx++;
	if (rec.size() < IPC_HDR || be16dec(rec.data()) != IPC_TYPE_RELAY) {
		record_input(rec);
		return;
	}
	c_.record_bytes_rx += rec.size();
	uint16_t sub = be16dec(rec.data() + 2);
	if (sub == RELAY_FORM_DONE) {
		// A new group: members that lived on in the old one join afresh,
		// and what they held is void (they are sent the whole state).
		if (relay_seq_ != 0) {
			relay_seq_ = 0;
			for (engine *m : members_) {
				m->st_.clear();
				m->routes_.clear();
			}
			relay_attach_members(0);
		}
		log("group formed");
		formed_ = true;
		send_msgs({ipc_make(IPC_TYPE_RELAY, RELAY_FORM_ACK, {})});
		send_resync();
		return;
	}
	if (sub == RELAY_MERGE_REQ || sub == RELAY_MERGE_ACK) {
		relay_merge_input(sub, rec);
		return;
	}
	if (sub == RELAY_MOVE_ACK || sub == RELAY_MOVE_NACK) {
		split_answer(sub, rec);
		return;
	}
	if (sub != RELAY_FORWARD || rec.size() < RELAY_FRAME_HDR) {
		c_.ipc_bad++;
		return;
	}
	const uint8_t *mask = rec.data() + IPC_HDR;
	std::vector<ipc_msg> msgs;
	std::string why;
	int err = ipc_parse(rec.data() + 16, rec.size() - 16, msgs, &why);
	if (err != 0) {
		c_.ipc_bad++;
		log("bad relay frame of %zu bytes: %s", rec.size(), why.c_str());
	}
	for (const ipc_msg &m : msgs) {
		// The kernel does not know the group's sequence: start afresh.
		if (m.type == IPC_TYPE_PEER && m.subtype == PEER_RESYNC_ACK && m.body.size() >= 9 && m.body[8] != 0) {
			log("group restart asked (%u): reconnecting afresh", m.body[8]);
			last_seq_ = 0;
		}
	}
	for (engine *mb : members_) {
		uint32_t i = mb->member_idx_;
		if (i >= 64 || (mask[i >> 3] & (1u << (i & 7))) == 0)
			continue;
		mb->c_.records_rx++;
		for (const ipc_msg &m : msgs)
			mb->message_input(m);
	}
	if (last_seq_ == 0 && relay_seq_ != 0)
		drop();
}

// Two groups merge: a request on the source's connection is agreed to (its
// body echoed), the confirmation on the destination's hands the source's
// members to the relay of that connection, and the source's connection,
// empty now, is closed. Both connections must be this process's.
void engine::relay_merge_input(uint16_t sub, const bytes &rec)
{
	if (rec.size() < IPC_HDR + 16) {
		c_.ipc_bad++;
		return;
	}
	std::vector<uint8_t> body(rec.begin() + IPC_HDR, rec.begin() + IPC_HDR + 16);
	uint32_t from_id = be32dec(body.data()), to_id = be32dec(body.data() + 4);
	engine *from = nullptr, *to = nullptr;
	for (engine *r : sim_.relays_) {
		if (r->o_.index == from_id)
			from = r;
		if (r->o_.index == to_id)
			to = r;
	}
	if (sub == RELAY_MERGE_REQ) {
		bool ok = from == this && to != nullptr && to != this;
		log("merge of connection %s into %s %s", hexnum(from_id).c_str(), hexnum(to_id).c_str(),
		    ok ? "agreed" : "refused");
		send_msgs({ipc_make(IPC_TYPE_RELAY, ok ? RELAY_MERGE_ACK : RELAY_MERGE_NACK, body)});
		return;
	}
	if (to != this || from == nullptr || from == this)
		return;
	for (engine *m : from->members_) {
		m->relay_ = this;
		members_.push_back(m);
	}
	from->members_.clear();
	from->o_.reconnect = false;
	log("merge confirmed: %zu members on connection %s", members_.size(), hexnum(to_id).c_str());
	from->conn_.close();
}

// A split: once every member is online and holds --split-after routes
// beyond those it came online with (the kernel's own routes would
// otherwise start it before the caller added any), the
// destination connection (no members, a split destination) is opened;
// once it is identified, the later half of the members is asked to move to
// it, again while the kernel has no answer (it may not know the new
// connection yet). The answer on this connection moves them or not.
void engine::split_step(int64_t now)
{
	engine *d = split_to_;
	if (split_done_ || !formed_ || phase_ == peer_phase::idle || members_.size() < 2)
		return;
	for (engine *m : members_)
		if (m->phase_ != peer_phase::online || m->routes_.size() < m->routes_at_online_ + o_.split_after)
			return;
	if (!d->split_released_) {
		log("splitting: opening connection %s", hexnum(d->o_.index).c_str());
		d->split_released_ = true;
		return;
	}
	if (d->phase_ == peer_phase::idle || d->phase_ == peer_phase::connecting || now < split_next_try_)
		return;
	split_next_try_ = now + SPLIT_RETRY_MS;
	size_t first = members_.size() / 2, n = members_.size() - first;
	std::vector<uint8_t> b(12 + 4 * n, 0);
	be32enc(b.data(), o_.index);
	be32enc(b.data() + 4, d->o_.index);
	b[8] = (uint8_t)n;
	for (size_t i = 0; i < n; i++)
		be32enc(b.data() + 12 + 4 * i, members_[first + i]->member_idx_);
	log("asking to move %zu members to connection %s", n, hexnum(d->o_.index).c_str());
	send_msgs({ipc_make(IPC_TYPE_RELAY, RELAY_MOVE_REQ, std::move(b))});
}

void engine::split_answer(uint16_t sub, const bytes &rec)
{
	engine *d = split_to_;
	if (d == nullptr || split_done_ || rec.size() < IPC_HDR + 12) {
		c_.ipc_bad++;
		return;
	}
	const uint8_t *b = rec.data() + IPC_HDR;
	uint32_t n = b[8];
	split_done_ = true;
	if (sub == RELAY_MOVE_NACK || be32dec(b + 4) != d->o_.index || rec.size() < IPC_HDR + 12 + 4 * (size_t)n) {
		log("split refused");
		return;
	}
	for (uint32_t i = 0; i < n; i++) {
		uint32_t idx = be32dec(b + 12 + 4 * i);
		for (size_t k = 0; k < members_.size(); k++) {
			engine *m = members_[k];
			if (m->member_idx_ != idx)
				continue;
			m->relay_ = d;
			d->members_.push_back(m);
			members_.erase(members_.begin() + (long)k);
			break;
		}
	}
	d->formed_ = true;
	log("split confirmed: %zu members on connection %s", d->members_.size(), hexnum(d->o_.index).c_str());
	// The destination's group resumes once its connection resynchronised.
	d->send_resync();
}

// A card speaks the same frames over TCP: connected at once, a frame
// when its header's length has arrived.
void engine::tcp_connect()
{
	c_.connects++;
	next_connect_ = now_ms() + RECONNECT_MS;
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(o_.port);
	if (inet_pton(AF_INET, o_.pic.c_str(), &sin.sin_addr) != 1)
		return;
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return;
	timeval tv = {2, 0};
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
	if (connect(fd, (sockaddr *)&sin, sizeof(sin)) != 0) {
		close(fd);
		return;
	}
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	log("connected to %s port %u", o_.pic.c_str(), o_.port);
	tcp_fd_ = fd;
	tcp_in_.clear();
	rdp_changed(rdp_state::open, 0);
}

void engine::tcp_close(int err)
{
	if (tcp_fd_ < 0)
		return;
	close(tcp_fd_);
	tcp_fd_ = -1;
	rdp_changed(rdp_state::closed, err);
}

void engine::drop()
{
	if (relay_ != nullptr)
		return;
	st_.look_ahead(false);
	if (!o_.pic.empty())
		tcp_close(0);
	else
		conn_.close();
}

void engine::tcp_input()
{
	uint8_t buf[65536];
	ssize_t n = read(tcp_fd_, buf, sizeof(buf));
	if (n <= 0) {
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			return;
		tcp_close(n < 0 ? errno : 0);
		return;
	}
	tcp_in_.insert(tcp_in_.end(), buf, buf + n);
	size_t at = 0;
	while (tcp_in_.size() - at >= IPC_HDR) {
		size_t len = IPC_HDR + be16dec(tcp_in_.data() + at + 4);
		if (be16dec(tcp_in_.data() + at) != IPC_MSG_TYPE_HEADER) {
			c_.ipc_bad++;
			tcp_close(EPROTO);
			return;
		}
		if (tcp_in_.size() - at < len)
			break;
		record_input(bytes(tcp_in_.begin() + (long)at, tcp_in_.begin() + (long)(at + len)));
		if (tcp_fd_ < 0)
			return;
		at += len;
	}
	tcp_in_.erase(tcp_in_.begin(), tcp_in_.begin() + (long)at);
}

void engine::send_msgs(const std::vector<ipc_msg> &msgs)
{
	if (relay_ != nullptr) {
		if (relay_->phase_ == peer_phase::idle) {
			c_.send_errors++;
			return;
		}
		relay_->member_send(member_idx_, msgs);
		c_.msgs_tx += msgs.size();
		return;
	}
	bytes f = ipc_frame(msgs);
	if (!f.empty())
		record_sent(f);
	if (!o_.pic.empty()) {
		size_t done = 0;
		while (tcp_fd_ >= 0 && done < f.size()) {
			ssize_t n = write(tcp_fd_, f.data() + done, f.size() - done);
			if (n <= 0)
				break;
			done += (size_t)n;
		}
		if (f.empty() || done != f.size())
			c_.send_errors++;
		else
			c_.msgs_tx += msgs.size();
		return;
	}
	if (f.empty() || !conn_.send(std::move(f))) {
		c_.send_errors++;
		return;
	}
	c_.msgs_tx += msgs.size();
}

void engine::cos_modes(peer_info &pi) const
{
	if (o_.cos_by_slot)
		pi.modes[COS_IPC_TYPE][COS_IPC_POLICER_TO_IFL] = pi.modes[COS_IPC_TYPE][COS_IPC_SHAPER_TO_IFL] =
		    RCV_MODE_OWN_SLOT;
	if (o_.gencfg_by_slot)
		memset(pi.modes[GENCFG_PFE_MSG_TYPE], RCV_MODE_SLOT_OR_ANY, sizeof(pi.modes[GENCFG_PFE_MSG_TYPE]));
}

void engine::send_peer_info(uint32_t reconnect_seq)
{
	peer_info pi;
	pi.uptime_ms = (uint64_t)now_ms();
	pi.type = o_.type;
	pi.index = o_.index;
	pi.slot = o_.slot;
	pi.pclass = o_.pclass;
	pi.record_acks = o_.record_acks ? 1 : 0;
	pi.reconnect_seq = reconnect_seq;
	pi.vks = (uint16_t)o_.vks;
	pi.flags = o_.reconnect ? 0 : 0x01;
	pi.pic = o_.serves_card ? 1 : 0;
	if (split_dest_ && c_.opens == 1)
		pi.flags |= PEER_INFO_F_SPLIT_DEST;
	pi.slot_mask = o_.slot < 32 ? 1u << o_.slot : 0;
	pi.want_everything();
	cos_modes(pi);
	log("peer information: type %u index %u slot %u reconnect sequence %s", o_.type, o_.index, o_.slot,
	    hexnum(reconnect_seq).c_str());
	send_msgs({o_.encoded != 0 ? encoded_msg(PEER_INFO_IDL, peer_info_encode_idl(pi, o_.encoded == 1))
	                           : ipc_make(IPC_TYPE_PEER, PEER_INFO, peer_info_encode(pi))});
}

void engine::send_resync()
{
	// A member's resynchronisation is its group's.
	if (relay_ != nullptr)
		return;
	c_.resync_requests++;
	phase_ = peer_phase::resyncing;
	st_.look_ahead(true);
	resync_asked_us_ = now_us();
	resync_us_ = -1;
	resync_acked_ = false;
	send_msgs({o_.encoded != 0 ? encoded_msg(PEER_RESYNC_IDL, resync_request_idl(o_.type, o_.index, o_.encoded == 1))
	                           : ipc_make(IPC_TYPE_PEER, PEER_RESYNC, resync_request(o_.type, o_.index))});
}

void engine::record_input(const bytes &rec)
{
	c_.records_rx++;
	c_.record_bytes_rx += rec.size();
	// The messages are parsed into the last record's (a record taken
	// while this one is handled gets buffers of its own).
	std::vector<ipc_msg> msgs;
	msgs.swap(parsed_);
	size_t n = 0;
	std::string why;
	int err = ipc_parse_into(rec.data(), rec.size(), msgs, n, &why);
	for (size_t i = 0; i < n; i++)
		message_input(msgs[i]);
	if (err != 0) {
		c_.ipc_bad++;
		log("bad peer frame of %zu bytes: %s", rec.size(), why.c_str());
	}
	parsed_.swap(msgs);
}

void engine::message_input(const ipc_msg &m)
{
	c_.msgs_rx++;
	if (m.type == IPC_TYPE_ROUTE && m.subtype >= 1 && m.subtype <= 3) {
		uint64_t *n = m.subtype == 1 ? &c_.routes_added : m.subtype == 2 ? &c_.routes_deleted : &c_.routes_changed;
		(*n)++;
		std::pair<uint32_t, std::string> key;
		std::string nh;
		bool held = route_fields(m, key.first, key.second, nh);
		if (o_.route_records)
			st_.add(m);
		else
			st_.tally("route");
		if (held) {
			last_route_ = key.second;
			if (m.subtype == 2)
				routes_.erase(key);
			else
				routes_[key] = std::move(nh);
		}
		return;
	}
	st_.add(m);
	if (m.type == IPC_TYPE_NHDB) {
		c_.nexthops_rx++;
	}
	if (m.type == IPC_TYPE_IFM)
		port_learn(ports_, m.subtype, m.body.data(), m.body.size());
	if (m.type == IPC_TYPE_IFM && m.subtype == IFM_IFD_ADD && m.body.size() >= IFM_IFD_ADD_NQUEUES + 2) {
		ifd_queues_[be32dec(m.body.data() + 16)] = be16dec(m.body.data() + IFM_IFD_ADD_NQUEUES);
		ifd_fpc_[be32dec(m.body.data() + 16)] = m.body[4];
	}
	if (m.type == IPC_TYPE_IFM && m.subtype == IFM_IFL_ADD && m.body.size() >= 12)
		ifl_ifd_[be32dec(m.body.data() + 8)] = be32dec(m.body.data() + 4);
	if (m.type == IPC_TYPE_IFM &&
	    (m.subtype == IFM_BCHIP_STATS || m.subtype == IFM_IFD_QUEUE_STATS ||
	        m.subtype == IFM_IFD_CHASSIS_QUEUE_STATS || m.subtype == IFM_IFD_INGRESS_QUEUE_STATS ||
	        m.subtype == IFM_IFD_VOQ_STATS)) {
		c_.if_stats_requests++;
		if (m.body.size() < 12 || !o_.stats_answer || (int64_t)o_.index == o_.silent_index)
			return;
		uint32_t index = be32dec(m.body.data());
		// Each queue set counts apart (the remaining set by the request's flag).
		uint64_t key = (uint64_t)m.subtype << 33 | (uint64_t)(be16dec(m.body.data() + 6) & 1) << 32 | index;
		if_counters &c = if_counts_[key];
		c.advance(o_.index);
		auto q = ifd_queues_.find(index);
		std::vector<ipc_msg> out;
		for (auto &b : if_qstats_replies(m.subtype, m.body.data(), m.body.size(),
		         q != ifd_queues_.end() ? q->second : 0, c))
			out.push_back(ipc_make(IPC_TYPE_IFM, m.subtype, std::move(b)));
		if (!out.empty()) {
			c_.if_stats_answered++;
			send_msgs(out);
		}
		return;
	}
	if (m.type == IPC_TYPE_IFM && (m.subtype == IFM_IFL_QUEUE_STATS || m.subtype == IFM_IFL_INGRESS_QUEUE_STATS)) {
		c_.if_stats_requests++;
		if (m.body.size() < 12 || !o_.stats_answer || (int64_t)o_.index == o_.silent_index)
			return;
		// Each unit's queue sets count apart.
		uint64_t key = (uint64_t)m.subtype << 33 | be32dec(m.body.data() + 4);
		if_counters &c = if_counts_[key];
		c.advance(o_.index);
		auto q = ifd_queues_.find(be32dec(m.body.data()));
		std::vector<ipc_msg> out;
		for (auto &b : ifl_qstats_replies(m.body.data(), m.body.size(), q != ifd_queues_.end() ? q->second : 0, c))
			out.push_back(ipc_make(IPC_TYPE_IFM, m.subtype, std::move(b)));
		if (!out.empty()) {
			c_.if_stats_answered++;
			send_msgs(out);
		}
		return;
	}
	if (m.type == IPC_TYPE_IFM && (m.subtype == IFM_AGG_ADD || m.subtype == IFM_AGG_REMOVE) && m.body.size() >= 8) {
		uint32_t bundle = be32dec(m.body.data()), member = be32dec(m.body.data() + 4);
		if (m.subtype == IFM_AGG_ADD)
			bundle_members_[bundle].insert(member);
		else
			bundle_members_[bundle].erase(member);
		return;
	}
	if (m.type == IPC_TYPE_IFM &&
	    (m.subtype == IFM_GE_GET_INFO || m.subtype == IFM_GE_OPTICS_PM || m.subtype == IFM_GE_MAC_STATS ||
		m.subtype == IFM_GE_MAC_DB)) {
		std::vector<uint8_t> b;
		if (m.subtype == IFM_GE_GET_INFO) {
			c_.ge_info_requests++;
			b = ge_info_reply(m.body.data(), m.body.size(), o_.index);
		} else if (m.subtype == IFM_GE_OPTICS_PM) {
			c_.ge_optics_pm_requests++;
			b = ge_optics_pm_reply(m.body.data(), m.body.size(), o_.index);
		} else {
			c_.ge_mac_requests++;
			b = m.subtype == IFM_GE_MAC_STATS ? ge_mac_stats_reply(m.body.data(), m.body.size(), o_.index)
							 : ge_mac_db_reply(m.body.data(), m.body.size(), o_.index);
		}
		if (b.empty() || !o_.stats_answer || (int64_t)o_.index == o_.silent_index)
			return;
		send_msgs({ipc_make(IPC_TYPE_IFM, m.subtype, std::move(b))});
		return;
	}
	if (m.type == IPC_TYPE_IFM && (m.subtype == IFM_GE_CLEAR_MAC_STATS || m.subtype == IFM_GE_CLEAR_MAC_DB)) {
		c_.ge_mac_clears++;
		return;
	}
	if (m.type == IPC_TYPE_IFM && m.subtype >= IFM_ES_PKCS_FIRST && m.subtype <= IFM_ES_PKCS_LAST) {
		std::vector<uint8_t> b = es_pkcs_reply(m.subtype, m.body.data(), m.body.size());
		if (!b.empty())
			send_msgs({ipc_make(IPC_TYPE_IFM, m.subtype, std::move(b))});
		return;
	}
	if (m.type == IPC_TYPE_IFM && (m.subtype == IFM_ES_IFD_STATS || m.subtype == IFM_ES_IFL_SA_INFO)) {
		c_.if_stats_requests++;
		std::vector<uint8_t> b = m.subtype == IFM_ES_IFD_STATS ? es_crypto_reply(m.body.data(), m.body.size(), o_.index)
		                                                       : es_sa_info_reply(m.body.data(), m.body.size(), o_.index);
		if (b.empty() || !o_.stats_answer || (int64_t)o_.index == o_.silent_index)
			return;
		c_.if_stats_answered++;
		send_msgs({ipc_make(IPC_TYPE_IFM, m.subtype, std::move(b))});
		return;
	}
	if (m.type == IPC_TYPE_IFM && m.subtype == IFM_TUN_GET_INFO) {
		c_.if_stats_requests++;
		std::vector<uint8_t> b = tun_info_reply(m.body.data(), m.body.size(), o_.index);
		if (b.empty() || !o_.stats_answer || (int64_t)o_.index == o_.silent_index)
			return;
		c_.if_stats_answered++;
		send_msgs({ipc_make(IPC_TYPE_IFM, m.subtype, std::move(b))});
		return;
	}
	if (m.type == IPC_TYPE_IFM && m.subtype == IFM_AGG_GET_INFO) {
		c_.if_stats_requests++;
		if (m.body.size() < 8 || !o_.stats_answer || (int64_t)o_.index == o_.silent_index)
			return;
		// Each member on this engine's card counts one more period of traffic.
		std::vector<std::pair<uint32_t, if_counters>> members;
		for (uint32_t member : bundle_members_[be32dec(m.body.data())]) {
			auto d = ifl_ifd_.find(member);
			auto f = d != ifl_ifd_.end() ? ifd_fpc_.find(d->second) : ifd_fpc_.end();
			if (f == ifd_fpc_.end() || f->second != o_.slot)
				continue;
			if_counters &c = member_counts_[member];
			c.advance(o_.index);
			members.emplace_back(member, c);
		}
		c_.if_stats_answered++;
		std::vector<uint8_t> good = agg_info_reply(m.body.data(), m.body.size(), members);
		std::vector<ipc_msg> out;
		if ((int64_t)o_.index == o_.bad_agg_index && !good.empty()) {
			std::vector<uint8_t> cut(good.begin(), good.end() - 4), stale = good;
			be16enc(stale.data() + 4176, (uint16_t)(be16dec(good.data() + 4176) + 1000));
			out.push_back(ipc_make(IPC_TYPE_IFM, m.subtype, std::move(cut)));
			out.push_back(ipc_make(IPC_TYPE_IFM, m.subtype, std::move(stale)));
			agg_info_spoil(good, bundle_members_[be32dec(m.body.data())]);
		}
		out.push_back(ipc_make(IPC_TYPE_IFM, m.subtype, std::move(good)));
		send_msgs(out);
		return;
	}
	if (m.type == IPC_TYPE_IFM &&
	    (m.subtype == IFM_IFD_STATS || m.subtype == IFM_IFL_STATS || m.subtype == IFM_IFF_VPLS_STATS ||
		m.subtype == IFM_IFVC_STATS || m.subtype == IFM_IFL_L2_POLICER_STATS)) {
		c_.if_stats_requests++;
		uint32_t index = if_stats_index(m.subtype, m.body.data(), m.body.size());
		if (index == 0 || !o_.stats_answer || (int64_t)o_.index == o_.silent_index)
			return;
		// A circuit counts apart from its unit and the unit's other circuits.
		uint64_t circuit = m.subtype == IFM_IFVC_STATS ? (uint64_t)(be32dec(m.body.data() + 4) & 0xFFFF) << 48 : 0;
		if_counters &c = if_counts_[circuit | (uint64_t)m.subtype << 32 | index];
		c.advance(o_.index);
		c_.if_stats_answered++;
		std::vector<uint8_t> good = if_stats_reply(m.subtype, m.body.data(), m.body.size(), c, o_.stats_state);
		if ((int64_t)o_.index == o_.late_if_index && (m.subtype == IFM_IFD_STATS || m.subtype == IFM_IFL_STATS) &&
		    !good.empty()) {
			std::vector<uint8_t> late = good;
			uint16_t stale = (uint16_t)(if_stats_reply_id(m.subtype, good) + 1000);
			if_stats_reply_set_id(m.subtype, late, stale);
			std::vector<ipc_msg> out = {ipc_make(IPC_TYPE_IFM, m.subtype, std::move(late))};
			// A device's read also draws a path reply of that stale id.
			if (m.subtype == IFM_IFD_STATS)
				out.push_back(ipc_make(IPC_TYPE_IFM, IFM_IFVP_STATS, ifvp_stats_reply(index, 1, stale)));
			out.push_back(ipc_make(IPC_TYPE_IFM, m.subtype, std::move(good)));
			send_msgs(out);
			return;
		}
		if ((int64_t)o_.index == o_.bad_if_index && (m.subtype == IFM_IFD_STATS || m.subtype == IFM_IFL_STATS) &&
		    !good.empty()) {
			// Cut short of its fixed part, then naming an object that is not
			// there, both with the read's id; the good one last.
			const size_t fixed = m.subtype == IFM_IFD_STATS ? 312 : 102;
			std::vector<uint8_t> cut(good.begin(), good.begin() + (long)std::min(good.size(), fixed - 1)), gone = good;
			be32enc(gone.data(), be32dec(good.data()) + 1000);
			std::vector<ipc_msg> out;
			for (std::vector<uint8_t> *b : { &cut, &gone, &good })
				out.push_back(ipc_make(IPC_TYPE_IFM, m.subtype, *b));
			send_msgs(out);
			return;
		}
		if (m.subtype != IFM_IFVC_STATS || (int64_t)o_.index != o_.bad_vc_index || good.size() < 44) {
			send_msgs({ipc_make(IPC_TYPE_IFM, m.subtype, std::move(good))});
			return;
		}
		// Cut short, a stale id and the unit's other DLCI first; the good
		// one twice.
		std::vector<uint8_t> cut(good.begin(), good.end() - 4), stale = good, other = good;
		be16enc(stale.data() + 40, (uint16_t)(be16dec(good.data() + 40) + 1000));
		be32enc(other.data() + 4, be32dec(good.data() + 4) ^ 2);
		std::vector<ipc_msg> out;
		for (std::vector<uint8_t> *b : { &cut, &stale, &other, &good, &good })
			out.push_back(ipc_make(IPC_TYPE_IFM, m.subtype, *b));
		send_msgs(out);
		return;
	}
	if (m.type == IPC_TYPE_NHDB && m.subtype == NH_L2ADDR) {
		answer_age_query(m.body);
		return;
	}
	if (m.type == IPC_TYPE_NHDB && m.subtype == NH_BULK_STATS) {
		std::vector<uint8_t> b = nh_bulk_stats_reply(m.body.data(), m.body.size(), o_.index);
		if (o_.stats_answer && !b.empty())
			send_msgs({ipc_make(IPC_TYPE_NHDB, NH_BULK_STATS, std::move(b))});
		return;
	}
	if (m.type == IPC_TYPE_NHDB && m.subtype == NH_PROBE) {
		c_.probes++;
		if ((int64_t)o_.index == o_.leave_index && !left_on_probe_) {
			left_on_probe_ = leave_now_ = true;   // dropped from the timers, not mid-input
			return;
		}
		if (!o_.stats_answer || (int64_t)o_.index == o_.silent_index)
			return;
		std::vector<uint8_t> b = nh_probe_reply(m.body.data(), m.body.size(), o_.index);
		if (!b.empty())
			send_msgs({ipc_make(IPC_TYPE_NHDB, NH_PROBE, std::move(b))});
		return;
	}
	if (m.type == COS_IPC_TYPE && m.subtype == COS_IPC_GET_CAPABILITIES) {
		c_.cos_cap_requests++;
		if (!o_.stats_answer || (int64_t)o_.index == o_.silent_index)
			return;
		std::vector<uint8_t> b(COS_CAP_REPLY_LEN, 0);
		be32enc(b.data(), o_.cos_caps[std::min<size_t>(o_.index, o_.cos_caps.size() - 1)]);
		send_msgs({ipc_make(COS_IPC_TYPE, COS_IPC_GET_CAPABILITIES, std::move(b))});
		return;
	}
	if (m.type == COS_IPC_TYPE && m.subtype == COS_IPC_RED_DROP_QUERY) {
		c_.cos_red_requests++;
		if (o_.stats_answer && (int64_t)o_.index != o_.silent_index && m.body.size() >= sizeof(cos_red_query))
			answer_cos_red(m.body);
		return;
	}
	if (m.type == COS_IPC_TYPE && m.subtype == COS_IPC_SCHED_POLICY_QUERY) {
		c_.cos_policy_requests++;
		if (o_.stats_answer && (int64_t)o_.index != o_.silent_index && m.body.size() >= sizeof(cos_policy_query))
			answer_cos_policy(m.body);
		return;
	}
	if (m.type == COS_IPC_TYPE && m.subtype == COS_IPC_VOQ_STATS) {
		// The groups the options give, entry i of group g counting
		// (index + 1) * 1000 + g * 100 + i.
		c_.cos_voq_requests++;
		if (!o_.stats_answer || (int64_t)o_.index == o_.silent_index || m.body.size() < sizeof(cos_voq_query))
			return;
		const auto *q = reinterpret_cast<const cos_voq_query *>(m.body.data());
		uint32_t n = 0;
		for (uint32_t g = 0; g < COS_VOQ_GROUPS; g++)
			if (g < o_.cos_voq_groups.size() && o_.cos_voq_groups[g] > 0)
				n += (uint32_t)o_.cos_voq_groups[g];
		const uint32_t sent = n + o_.cos_voq_extra;
		std::vector<uint8_t> b(sizeof(cos_voq_reply) + sent * sizeof(cos_voq_entry), 0);
		auto *h = reinterpret_cast<cos_voq_reply *>(b.data());
		memcpy(h->dst_port, q->dst_port, 4);
		memcpy(h->req_id, q->req_id, 2);
		h->src_fpc = q->src_fpc;
		h->nentries = (uint8_t)sent;
		uint32_t at = 0;
		for (uint32_t g = 0; g < COS_VOQ_GROUPS; g++) {
			if (g >= o_.cos_voq_groups.size() || o_.cos_voq_groups[g] < 0)
				continue;
			h->groups[g].valid = 1;
			h->groups[g].count = (uint8_t)o_.cos_voq_groups[g];
			for (int i = 0; i < o_.cos_voq_groups[g]; i++, at++) {
				auto *e = reinterpret_cast<cos_voq_entry *>(b.data() + sizeof(cos_voq_reply)) + at;
				const uint64_t v = (uint64_t)(o_.index + 1) * 1000 + g * 100 + (uint64_t)i;
				be64enc(e->u64_1, v);
				be64enc(e->u64_2, v * 2);
				be32enc(e->u32_3, (uint32_t)v * 3);
				be32enc(e->u32_4, (uint32_t)v * 4);
			}
		}
		send_msgs({ipc_make(COS_IPC_TYPE, COS_IPC_VOQ_STATS, std::move(b))});
		return;
	}
	if (m.type == COS_IPC_TYPE && m.subtype == COS_IPC_FABRIC_STATS) {
		// One reply per destination FPC, the last without more to follow:
		// counter i of the cell (dst, own slot, engine 0) is
		// (slot + 1) * 1000000 + dst * 1000 + requests * 100 + i.
		c_.cos_fq_requests++;
		if (!o_.stats_answer || (int64_t)o_.index == o_.silent_index || m.body.size() < sizeof(cos_fq_query))
			return;
		const auto *q = reinterpret_cast<const cos_fq_query *>(m.body.data());
		std::vector<ipc_msg> out;
		for (uint32_t d = 0; d < o_.cos_fpc_slots; d++) {
			std::vector<uint8_t> b(sizeof(cos_fq_reply), 0);
			auto *r = reinterpret_cast<cos_fq_reply *>(b.data());
			be32enc(r->dst_fpc, d);
			be32enc(r->src_fpc, o_.slot);
			for (uint32_t i = 0; i < COS_FQ_COUNTERS; i++)
				be64enc(r->counters[0][i],
				    (uint64_t)(o_.slot + 1) * 1000000 + d * 1000 + (c_.cos_fq_requests % 10) * 100 + i);
			be16enc(r->nblocks, 1);
			memcpy(r->req_id, q->req_id, 2);
			out.push_back(ipc_make(COS_IPC_TYPE, COS_IPC_FABRIC_STATS, std::move(b)));
		}
		send_msgs(std::move(out));
		return;
	}
	if (m.type == DDOS_PFE_MSG_TYPE && m.subtype == DDOS_PFE_GET_STATS) {
		// One record of the protocol asked for, its counters growing by
		// 100 received and 10 dropped an answer.
		c_.ddos_stats_requests++;
		if (!o_.stats_answer || (int64_t)o_.index == o_.silent_index || m.body.size() < DDOS_STATS_REQ_LEN)
			return;
		ddos_answers_++;
		std::vector<uint8_t> b(sizeof(ddos_stats_head) + sizeof(ddos_stats_record), 0);
		auto *h = reinterpret_cast<ddos_stats_head *>(b.data());
		be16enc(h->count, 1);
		h->uniquifier = 1;
		memcpy(h->request_id, m.body.data(), 2);
		auto *r = reinterpret_cast<ddos_stats_record *>(h + 1);
		be32enc(r->instance, 0x100 + o_.index);
		be32enc(r->seq, (uint32_t)ddos_answers_);
		memcpy(r->proto_id, m.body.data() + 2, 2);
		be64enc(r->received, 100 * ddos_answers_);
		be64enc(r->dropped, 10 * ddos_answers_);
		be32enc(r->rate, 5);
		be32enc(r->rate_max, 7);
		send_msgs({ipc_make(DDOS_PFE_MSG_TYPE, DDOS_PFE_GET_STATS, std::move(b))});
		return;
	}
	if (m.type == IPC_TYPE_SYSSTATS) {
		c_.sysstats_requests++;
		if (!o_.stats_answer || (int64_t)o_.index == o_.silent_index)
			return;
		uint64_t &answers = sysstats_answers_[m.subtype];
		std::vector<uint8_t> b = sysstats_reply(m.body.data(), m.body.size(), o_.index, answers + 1);
		if (b.empty())
			return;
		answers++;
		send_msgs({ipc_make(IPC_TYPE_SYSSTATS, m.subtype, std::move(b))});
		return;
	}
	if (m.type == IPC_TYPE_DFW && m.subtype >= DFW_PFE_PROGRAM_ADD && m.subtype <= DFW_PFE_PROGRAM_CHANGE) {
		programs_.input(m, in_bracket_, c_.connects);
		return;
	}
	if (m.type == IPC_TYPE_DFW && m.subtype != IF_MSG_FILTER_UPDATE &&
	    (m.subtype < DFW_RT_CLASS_FIRST || m.subtype > DFW_RT_CLASS_LAST)) {
		// the firewall's counters, policers and log
		if (!o_.stats_answer || (int64_t)o_.index == o_.silent_index)
			return;
		auto frags = programs_.stats(m, o_.index, o_.dfw_log_entries, 1000);
		std::vector<ipc_msg> out;
		if ((int64_t)o_.index == o_.swap_index)
			std::reverse(frags.begin(), frags.end());
		for (auto &f : frags)
			out.push_back(ipc_make(IPC_TYPE_DFW, m.subtype, std::move(f)));
		if (!out.empty())
			send_msgs(std::move(out));
		return;
	}
	if (m.type == IPC_TYPE_DFW && m.subtype != IF_MSG_FILTER_UPDATE) {
		c_.rt_class_requests++;
		if (!o_.stats_answer || (int64_t)o_.index == o_.silent_index)
			return;
		uint64_t &answers = rt_class_answers_[m.subtype];
		auto frags = rt_class_stats_reply(m.subtype, m.body.data(), m.body.size(), o_.index, answers + 1, 300);
		if (frags.empty())
			return;
		answers++;
		std::vector<ipc_msg> out;
		if ((int64_t)o_.index == o_.swap_index)
			std::reverse(frags.begin(), frags.end());
		for (auto &f : frags)
			out.push_back(ipc_make(IPC_TYPE_DFW, m.subtype, std::move(f)));
		send_msgs(std::move(out));
		return;
	}
	if (m.type == IPC_TYPE_ROUTE && m.subtype == RT_PREFIX_STATS) {
		c_.prefix_stats_requests++;
		if (!o_.stats_answer || (int64_t)o_.index == o_.silent_index)
			return;
		std::vector<uint8_t> b = prefix_stats_reply(m.body.data(), m.body.size(), o_.index, prefix_stats_answers_ + 1);
		if (b.empty())
			return;
		prefix_stats_answers_++;
		send_msgs({ipc_make(IPC_TYPE_ROUTE, RT_PREFIX_STATS_REPLY, std::move(b))});
		return;
	}
	if (m.type == IPC_TYPE_PEER && pfe_stats_reply_subtype(m.subtype) != 0) {
		c_.pfe_stats_requests++;
		if (!o_.stats_answer || (int64_t)o_.index == o_.silent_index)
			return;
		uint64_t &answers = pfe_stats_answers_[m.subtype];
		std::vector<uint8_t> b = pfe_stats_reply(m.subtype, m.body.data(), m.body.size(), o_.type, o_.index, answers + 1);
		if (b.empty())
			return;
		answers++;
		c_.pfe_stats_answered++;
		send_msgs({ipc_make(IPC_TYPE_PEER, pfe_stats_reply_subtype(m.subtype), std::move(b))});
		return;
	}
	if (m.type == GENCFG_PFE_MSG_TYPE && m.subtype == GENCFG_PFE_STATS && m.body.size() >= sizeof(gencfg_stats_req_msg)) {
		answer_gencfg_stats(m.body);
		return;
	}
	if (m.type == IPC_MSG_TYPE_PIC && m.subtype == PIC_MSG_COMMIT) {
		// A card's commit message: acknowledged as an engine acknowledges.
		peer_ack a;
		c_.ack_requests++;
		if (o_.ack && peer_ack_decode(m.body.data(), m.body.size(), a))
			acks_.push_back({now_ms() + o_.ack_delay_ms, a});
		return;
	}
	if (m.type != IPC_TYPE_PEER)
		return;
	switch (m.subtype) {
	case PEER_ACK: {
		peer_ack a;
		c_.ack_requests++;
		if (o_.ack && peer_ack_decode(m.body.data(), m.body.size(), a))
			acks_.push_back({now_ms() + o_.ack_delay_ms, a});
		break;
	}
	case PEER_IFS_RECORD: {
		uint32_t phase = m.body.size() >= 4 ? be32dec(m.body.data()) : 0;
		if (phase == 1) {
			c_.brackets_open++;
			if (in_bracket_)
				c_.bracket_errors++;
			in_bracket_ = true;
		} else if (phase == 2) {
			c_.brackets_close++;
			if (!in_bracket_)
				c_.bracket_errors++;
			in_bracket_ = false;
		} else {
			c_.bracket_errors++;
		}
		break;
	}
	case PEER_RESYNC_ACK: {
		uint8_t value = m.body.size() >= 9 ? m.body[8] : 0xff;
		if (value == 0) {
			c_.resync_acks++;
			phase_ = peer_phase::online;
			online_at_ = now_ms();
			resync_acked_ = resync_asked_us_ >= 0;
			resync_ended();
			routes_at_online_ = routes_.size();
			log("online");
		} else {
			// The kernel does not know where we stopped: start afresh.
			c_.resync_naks++;
			log("resync refused (%u): resynchronising from scratch", value);
			last_seq_ = 0;
			routes_.clear();   // the whole state comes again
			if (o_.resync)
				send_resync();
		}
		break;
	}
	default:
		break;
	}
}

void engine::cos_answer(ipc_msg m)
{
	if ((int64_t)o_.index == o_.cos_late_index)
		late_.push_back({now_ms() + o_.cos_late_ms, std::move(m)});
	else
		send_msgs({std::move(m)});
}

void engine::flush_late(int64_t now)
{
	std::vector<ipc_msg> out;
	while (!late_.empty() && late_.front().due <= now) {
		out.push_back(std::move(late_.front().m));
		late_.pop_front();
	}
	if (!out.empty())
		send_msgs(out);
}

// A blob's statistics (--gencfg-stats N): N bytes, byte i being
// (i + 3 x index + the request's argument) mod 251, in chunks of 1024; an
// empty set (N 0) in one reply.
void engine::answer_gencfg_stats(const std::vector<uint8_t> &body)
{
	const auto *q = reinterpret_cast<const gencfg_stats_req_msg *>(body.data());
	const uint32_t total = std::min<uint32_t>(o_.gencfg_stats, 0xffff);
	std::vector<ipc_msg> out;
	uint32_t off = 0;
	do {
		const uint32_t len = std::min<uint32_t>(total - off, 1024);
		std::vector<uint8_t> b(sizeof(gencfg_stats_reply_msg) + len, 0);
		auto *r = reinterpret_cast<gencfg_stats_reply_msg *>(b.data());
		memcpy(r->major, q->major, 16);   // major to the request id, as asked
		memcpy(r->key_len, q->key_len, sizeof(r->key_len) + sizeof(r->key));
		be16enc(r->total_len, (uint16_t)total);
		be16enc(r->offset, (uint16_t)off);
		be16enc(r->chunk_len, (uint16_t)len);
		for (uint32_t i = 0; i < len; i++)
			b[sizeof(*r) + i] = (uint8_t)((off + i + 3 * o_.index + q->arg) % 251);
		out.push_back(ipc_make(GENCFG_PFE_MSG_TYPE, GENCFG_PFE_STATS, std::move(b)));
		off += len;
	} while (off < total);
	send_msgs(out);
}

// The engine holds one RED drop profile (--cos-red): its points are
// (10 + index, 1), (20 + index, 2), (30 + index, 3). A get of it, or a
// get-next from below it, answers it; anything else answers no entries.
void engine::answer_cos_red(const std::vector<uint8_t> &body)
{
	const auto *q = reinterpret_cast<const cos_red_query *>(body.data());
	const uint32_t held = o_.cos_red[std::min<size_t>(o_.index, o_.cos_red.size() - 1)];
	const uint16_t asked = be16dec(q->profile), op = be16dec(q->op);
	const bool hit = held != 0 && (op == 5 ? held > asked : held == asked);
	const uint32_t n = hit ? 3 : 0;
	std::vector<uint8_t> b(sizeof(cos_red_query) + n * COS_RED_ENTRY_LEN, 0);
	auto *r = reinterpret_cast<cos_red_query *>(b.data());
	*r = *q;
	be16enc(r->profile, hit ? (uint16_t)held : asked);
	be16enc(r->nentries, (uint16_t)n);
	for (uint32_t i = 0; i < n; i++) {
		uint8_t *e = b.data() + sizeof(cos_red_query) + i * COS_RED_ENTRY_LEN;
		e[0] = (uint8_t)(10 * (i + 1) + o_.index);
		e[1] = (uint8_t)(i + 1);
	}
	cos_answer(ipc_make(COS_IPC_TYPE, COS_IPC_RED_DROP_QUERY, std::move(b)));
}

// The scheduler the engine runs on the device asked: type 1, two queues,
// its numbers from the engine's index (rates (index + 1) * 1000 + k).
void engine::answer_cos_policy(const std::vector<uint8_t> &body)
{
	const uint32_t nq = 2, base = (o_.index + 1) * 1000;
	std::vector<uint8_t> b(sizeof(cos_policy_query) + nq * sizeof(cos_policy_queue_answer), 0);
	auto *r = reinterpret_cast<cos_policy_query *>(b.data());
	memcpy(r, body.data(), sizeof(*r));
	be32enc(r->policy_type, 1);
	be32enc(r->vc_index, 0xffffffffu);
	be32enc(r->service, base + 7);
	be32enc(r->instance, base + 8);
	be32enc(r->nqueues, nq);
	be16enc(r->cos_flags, (uint16_t)(0x10 + o_.index));
	be64enc(r->guaranteed_rate, base + 1);
	be64enc(r->delay_buffer_rate, base + 2);
	be64enc(r->delay_buffer_time, base + 3);
	for (uint32_t i = 0; i < 3; i++)
		be64enc(r->remaining_rates[i], base + 4 + i);
	for (uint32_t i = 0; i < nq; i++) {
		auto *e = reinterpret_cast<cos_policy_queue_answer *>(b.data() + sizeof(*r)) + i;
		be64enc(e->value, 99);                      // the kernel answers 0 in its place
		for (uint32_t w = 0; w < 4; w++)
			be32enc(e->w[w], base + 100 * (i + 1) + w);
	}
	cos_answer(ipc_make(COS_IPC_TYPE, COS_IPC_SCHED_POLICY_QUERY, std::move(b)));
}

void engine::flush_acks(int64_t now)
{
	std::vector<ipc_msg> out;
	while (!acks_.empty() && acks_.front().due <= now) {
		peer_ack a = acks_.front().a;
		if ((int64_t)o_.index == o_.bad_ack_index)
			a.seq++;
		out.push_back(o_.encoded != 0 ? encoded_msg(PEER_ACK_IDL, peer_ack_encode_idl(a, o_.encoded == 1))
		                              : ipc_make(IPC_TYPE_PEER, PEER_ACK, peer_ack_encode(a)));
		last_seq_ = acks_.front().a.seq;
		if (relay_ != nullptr)
			relay_->last_seq_ = last_seq_;
		acks_.pop_front();
	}
	if (out.empty())
		return;
	c_.acks_sent += out.size();
	send_msgs(out);
	resync_ended();
}

// Once the kernel said the resynchronisation is over and every record it
// sent before is acknowledged, how long it took.
void engine::resync_ended()
{
	if (!resync_acked_ || !acks_.empty())
		return;
	resync_acked_ = false;
	resync_us_ = now_us() - resync_asked_us_;
	st_.look_ahead(false);
}

void engine::timers(int64_t now)
{
	if (relay_ != nullptr)
		return;
	if ((int64_t)o_.index == o_.held_index && !o_.hold_file.empty()) {
		const bool hold = access(o_.hold_file.c_str(), F_OK) == 0;
		if (hold != conn_.refuse_data)
			log(hold ? "holding back what the kernel sends" : "taking what the kernel sends again");
		conn_.refuse_data = hold;
	}
	conn_.fast_timer();
	if (phase_ == peer_phase::idle && now >= next_connect_ && (c_.opens == 0 || o_.reconnect) &&
	    (wait_for_ == nullptr || wait_for_->formed_) && (!split_dest_ || split_released_))
		start_connect();
	if (split_to_ != nullptr)
		split_step(now);
	if (leave_now_) {
		leave_now_ = false;
		log("leaving with a probe unanswered");
		drop();
	}
	if (phase_ == peer_phase::online && o_.drop_after_ms >= 0 && !dropped_once_ && online_at_ >= 0 &&
	    now - online_at_ >= o_.drop_after_ms) {
		dropped_once_ = true;
		log("dropping the connection");
		drop();
	}
	if (phase_ == peer_phase::online && o_.link_down != 0 && !reported_ && online_at_ >= 0 &&
	    now - online_at_ >= o_.report_after_ms) {
		// IFD mdown: {u32 device index, u16 TLV length 0, u16 0}.
		reported_ = true;
		std::vector<uint8_t> b(8, 0);
		be32enc(b.data(), o_.link_down);
		log("reporting the link of device %u down", o_.link_down);
		send_msgs({ipc_make(IPC_TYPE_IFM, 9, b)});
	}
	if (phase_ == peer_phase::online && o_.fib_ready && !fib_reported_ && online_at_ >= 0 &&
	    now - online_at_ >= o_.report_after_ms) {
		// Peer control FIB ready: {u32 peer type, u32 peer index}.
		fib_reported_ = true;
		std::vector<uint8_t> b(8, 0);
		be32enc(b.data(), o_.type);
		be32enc(b.data() + 4, o_.index);
		log("reporting the forwarding table ready");
		send_msgs({ipc_make(IPC_TYPE_PEER, PEER_FIB_READY, b)});
	}
}

// RESOLVE ADDR: {u32 resolve next-hop index, u32 request word, u16
// address bits, u8 protocol code, u8 0, the address}.
void engine::send_resolve(uint32_t index, const uint8_t addr[4])
{
	std::vector<uint8_t> b(16, 0);
	be32enc(b.data(), index);
	be16enc(b.data() + 8, 32);
	b[10] = 2;
	memcpy(b.data() + 12, addr, 4);
	log("asking to resolve %u.%u.%u.%u through next hop %u", addr[0], addr[1], addr[2], addr[3], index);
	send_msgs({ipc_make(IPC_TYPE_NHDB, 14, b)});
}

// L2ADDR REQUEST: {u16 count, u16 0, entries {u32 unit, u16 address
// length, u8 op, u8 0, the address, padding to 4}}.
void engine::send_l2addr(const std::vector<uint8_t> &body)
{
	log("reporting %zu bytes of learnt addresses", body.size());
	send_msgs({ipc_make(IPC_TYPE_NHDB, 36, body)});
}

// An ageing query of the kernel: every entry (op 3) answered in one
// report, acknowledged (4) or refused (5) as --age-answers says for this
// engine; a silent engine answers nothing. A query whose entries run past
// its body is not answered at all.
void engine::answer_age_query(const std::vector<uint8_t> &body)
{
	const size_t n = body.size();
	if (n < sizeof(vpls_l2addr_msg)) {
		c_.age_queries_bad++;
		return;
	}
	std::vector<uint8_t> out(body);
	size_t at = sizeof(vpls_l2addr_msg);
	const uint16_t count = be16dec(body.data() + offsetof(vpls_l2addr_msg, vlm_count));
	char mode = o_.index < o_.age_answers.size() ? o_.age_answers[o_.index] : 'a';
	for (uint16_t i = 0; i < count; i++) {
		if (at + sizeof(vpls_l2addr_entry) > n ||
		    at + vle_size(be16dec(body.data() + at + offsetof(vpls_l2addr_entry, vle_addr_len))) > n ||
		    body[at + offsetof(vpls_l2addr_entry, vle_op)] != VLE_OP_QUERY) {
			c_.age_queries_bad++;
			log("bad ageing query of %zu bytes", n);
			return;
		}
		out[at + offsetof(vpls_l2addr_entry, vle_op)] = mode == 'n' ? VLE_OP_NACK : VLE_OP_ACK;
		at += vle_size(be16dec(body.data() + at + offsetof(vpls_l2addr_entry, vle_addr_len)));
	}
	c_.age_queries++;
	log("ageing query of %u entries: %s", (unsigned)count, mode == 'n' ? "refused" : mode == '-' ? "silent" : "acknowledged");
	if (mode == '-' || count == 0)
		return;
	(mode == 'n' ? c_.age_nacks : c_.age_acks) += count;
	out.resize(at);
	send_msgs({ipc_make(IPC_TYPE_NHDB, NH_L2ADDR, std::move(out))});
}

// A spanning-tree answer (major type 31) with the body as given.
void engine::send_stp(uint16_t subtype, const std::vector<uint8_t> &body)
{
	log("sending spanning-tree message %u of %zu bytes", (unsigned)subtype, body.size());
	send_msgs({ipc_make(PFE_MSG_TYPE_STP, subtype, body)});
}

// Bulk alarm assert (91) or clear (92), the entries in IDR.
void engine::send_alarm_bulk(uint16_t subtype, const std::vector<alarm_report> &entries)
{
	log("reporting %zu alarms at once (%u)", entries.size(), (unsigned)subtype);
	send_msgs({ipc_make(IPC_TYPE_IFM, subtype, bulk_alarm_idl(entries))});
}

// An IF-management message (major type 3) with the body as given.
void engine::send_ifm(uint16_t subtype, const std::vector<uint8_t> &body)
{
	log("sending IF-management message %u of %zu bytes", (unsigned)subtype, body.size());
	send_msgs({ipc_make(IPC_TYPE_IFM, subtype, body)});
}

void engine::send_raw(uint16_t type, uint16_t subtype, const std::vector<uint8_t> &body)
{
	log("sending message %u/%u of %zu bytes", (unsigned)type, (unsigned)subtype, body.size());
	send_msgs({ipc_make(type, subtype, body)});
}

// The hex bytes of a line from p on.
void hex_bytes(const char *p, std::vector<uint8_t> &b)
{
	unsigned v = 0;
	int n = 0;
	for (; sscanf(p, " %2x%n", &v, &n) == 1; p += n)
		b.push_back((uint8_t)v);
}

// "stp ENGINE SUBTYPE HEX..." is one spanning-tree message of the engine.
bool stp_line(const char *line, unsigned &engine, unsigned &subtype, std::vector<uint8_t> &b)
{
	int used = 0;
	if (sscanf(line, "stp %u %u%n", &engine, &subtype, &used) != 2)
		return false;
	hex_bytes(line + used, b);
	return true;
}

// "ttp ENGINE HEX..." is a host packet the engine sends up: the bytes
// (TTP header, TLVs and packet, sound or not) as TNP protocol 5.
bool ttp_line(const char *line, unsigned &engine, std::vector<uint8_t> &b)
{
	int used = 0;
	if (sscanf(line, "ttp %u%n", &engine, &used) != 1)
		return false;
	hex_bytes(line + used, b);
	return true;
}

// IFD mup: {u32 device index, u16 TLV length 0, u16 0}.
void engine::send_link_up(uint32_t ifd)
{
	std::vector<uint8_t> b(8, 0);
	be32enc(b.data(), ifd);
	log("reporting the link of device %u up", ifd);
	send_msgs({ipc_make(IPC_TYPE_IFM, 8, b)});
}

// IFD mdown: {u32 device index, u16 TLV length 0, u16 0}.
void engine::send_link_down(uint32_t ifd)
{
	std::vector<uint8_t> b(8, 0);
	be32enc(b.data(), ifd);
	log("reporting the link of device %u down", ifd);
	send_msgs({ipc_make(IPC_TYPE_IFM, 9, b)});
}

// IFD bulk mup/down (subtype 90), the entries in IDR.
void engine::send_link_bulk(const std::vector<link_report> &entries)
{
	log("reporting %zu links at once", entries.size());
	send_msgs({ipc_make(IPC_TYPE_IFM, 90, bulk_link_report_idl(entries))});
}

void engine::send_ttp(const std::vector<uint8_t> &pkt)
{
	log("sending a host packet of %zu bytes", pkt.size());
	if (output(sim_.re_addr(), TNP_PROTO_TTP, pkt) == 0)
		c_.ttp_tx++;
}

// "l2 ENGINE OP:UNIT:MAC ..." is one learning report of those entries
// (op 1 learn, 2 age, 4 acknowledge, 5 refuse); "l2raw ENGINE HEX" sends
// the bytes as they stand, sound or not.
bool l2addr_line(const char *line, unsigned &engine, std::vector<uint8_t> &b)
{
	char kind[8] = {};
	int used = 0;
	if (sscanf(line, "%7s %u%n", kind, &engine, &used) != 2)
		return false;
	const char *p = line + used;
	if (strcmp(kind, "l2raw") == 0) {
		hex_bytes(p, b);
		return true;
	}
	if (strcmp(kind, "l2") != 0)
		return false;
	b.assign(4, 0);
	unsigned op = 0, unit = 0, m[6] = {};
	int n = 0;
	uint16_t count = 0;
	while (sscanf(p, " %u:%u:%x:%x:%x:%x:%x:%x%n", &op, &unit, &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &n) == 8) {
		size_t at = b.size();
		b.resize(at + 16, 0);
		be32enc(b.data() + at, unit);
		be16enc(b.data() + at + 4, 6);
		b[at + 6] = (uint8_t)op;
		for (int i = 0; i < 6; i++)
			b[at + 8 + i] = (uint8_t)m[i];
		count++;
		p += n;
	}
	be16enc(b.data(), count);
	return true;
}

// Every line of the resolve file, "INDEX A.B.C.D [ENGINE]", sent by that
// engine (default the first) when it is online; learning-report lines too.
void simulator::send_resolves()
{
	FILE *f = o_.resolve_file.empty() ? nullptr : fopen(o_.resolve_file.c_str(), "r");
	if (f == nullptr)
		return;
	char line[4096];
	while (fgets(line, sizeof(line), f) != nullptr) {
		std::vector<uint8_t> l2;
		unsigned le = 0, st = 0;
		if (stp_line(line, le, st, l2)) {
			if (le < engines_.size() && engines_[le]->online())
				engines_[le]->send_stp((uint16_t)st, l2);
			continue;
		}
		if (strncmp(line, "tap ", 4) == 0) {
			bind_tap(line);
			continue;
		}
		if (ttp_line(line, le, l2)) {
			if (le < engines_.size() && engines_[le]->online())
				engines_[le]->send_ttp(l2);
			continue;
		}
		if (l2addr_line(line, le, l2)) {
			if (le < engines_.size() && engines_[le]->online())
				engines_[le]->send_l2addr(l2);
			continue;
		}
		unsigned idx = 0, a[4] = {}, e = 0;
		if (sscanf(line, "mup %u %u", &e, &idx) == 2) {
			if (e < engines_.size() && engines_[e]->online())
				engines_[e]->send_link_up(idx);
			continue;
		}
		if (sscanf(line, "mdown %u %u", &e, &idx) == 2) {
			if (e < engines_.size() && engines_[e]->online())
				engines_[e]->send_link_down(idx);
			continue;
		}
		int used = 0;
		if (sscanf(line, "mbulk %u%n", &e, &used) == 1) {
			std::vector<link_report> v;
			unsigned fl = 0;
			int n = 0;
			for (const char *p = line + used; sscanf(p, " %u:%u%n", &idx, &fl, &n) == 2; p += n)
				v.push_back({idx, fl});
			if (e < engines_.size() && engines_[e]->online())
				engines_[e]->send_link_bulk(v);
			continue;
		}
		if (sscanf(line, "abulk %u %u%n", &e, &st, &used) == 2) {
			std::vector<alarm_report> v;
			unsigned cls = 0, val = 0;
			int n = 0;
			for (const char *p = line + used; sscanf(p, " %u:%u:%x%n", &idx, &cls, &val, &n) == 3; p += n)
				v.push_back({idx, (uint8_t)cls, val});
			if (e < engines_.size() && engines_[e]->online())
				engines_[e]->send_alarm_bulk((uint16_t)st, v);
			continue;
		}
		if (sscanf(line, "ifm %u %u%n", &e, &st, &used) == 2) {
			std::vector<uint8_t> b;
			hex_bytes(line + used, b);
			if (e < engines_.size() && engines_[e]->online())
				engines_[e]->send_ifm((uint16_t)st, b);
			continue;
		}
		unsigned ty = 0;
		if (sscanf(line, "msg %u %u %u%n", &e, &ty, &st, &used) == 3) {
			std::vector<uint8_t> b;
			hex_bytes(line + used, b);
			if (e < engines_.size() && engines_[e]->online() && ty <= 0xffff && st <= 0xffff)
				engines_[e]->send_raw((uint16_t)ty, (uint16_t)st, b);
			continue;
		}
		int n = sscanf(line, "%u %u.%u.%u.%u %u", &idx, &a[0], &a[1], &a[2], &a[3], &e);
		if (n < 5 || a[0] > 255 || a[1] > 255 || a[2] > 255 || a[3] > 255 || e >= engines_.size())
			continue;
		uint8_t addr[4] = {(uint8_t)a[0], (uint8_t)a[1], (uint8_t)a[2], (uint8_t)a[3]};
		if (engines_[e]->online())
			engines_[e]->send_resolve(idx, addr);
	}
	fclose(f);
}

void engine::shut()
{
	closing_ = true;
	drop();
}

void engine::fill_summary()
{
	field_list &s = st_.summary;
	auto u = [](uint64_t v) { return std::to_string(v); };
	const wire_counters &w = sim_.counters();
	s = {{"addr", hexnum(o_.addr)}, {"mac", fmt_mac(o_.mac)}, {"peer_type", u(o_.type)},
		{"peer_index", u(o_.index)}, {"slot", u(o_.slot)}, {"re_addr", hexnum(sim_.re_addr())},
		{"neighbours", sim_.neighbours()}, {"rdp_state", rdp_state_name(conn_.state())},
		{"peer_state", phase_name(phase_)}, {"last_seq", hexnum(last_seq_)}, {"frames_rx", u(w.frames_rx)},
		{"frames_tx", u(w.frames_tx)}, {"frames_bad", u(w.frames_bad)}, {"tnp_bad", u(w.tnp_bad)},
		{"checksums_bad", u(c_.sums_bad)}, {"fragments_rx", u(c_.frags_rx)}, {"hellos_rx", u(w.hellos_rx)},
		{"ip_fragments_rx", u(sim_.ip_frag_counters().fragments)},
		{"ip_reassembled", u(sim_.ip_frag_counters().reassembled)},
		{"ip_fragments_refused", u(sim_.ip_frag_counters().bad + sim_.ip_frag_counters().evicted)},
		{"ip_datagrams_given_up", u(sim_.ip_frag_counters().overlaps + sim_.ip_frag_counters().timeouts)},
		{"hellos_tx", u(c_.hellos_tx)}, {"echo_requests", u(c_.echo_requests)},
		{"echo_replies", u(c_.echo_replies)}, {"echoes_answered", u(c_.echoes_answered)},
		{"rdp_bad", u(c_.rdp_bad)}, {"rdp_no_conn", u(c_.rdp_no_conn)}, {"rdp_retransmits", u(conn_.st.retransmits)},
		{"rdp_not_acceptable", u(conn_.st.not_acceptable)}, {"connects", u(c_.connects)},
		{"opens", u(c_.opens)}, {"losses", u(c_.losses)}, {"records_rx", u(c_.records_rx)},
		{"record_bytes_rx", u(c_.record_bytes_rx)}, {"rdp_acks_sent", u(conn_.st.acks_sent)},
		{"frames_refused", u(c_.ipc_bad)}, {"messages_rx", u(c_.msgs_rx)}, {"messages_tx", u(c_.msgs_tx)},
		{"ack_requests", u(c_.ack_requests)}, {"acks_sent", u(c_.acks_sent)},
		{"brackets_open", u(c_.brackets_open)}, {"brackets_close", u(c_.brackets_close)},
		{"bracket_errors", u(c_.bracket_errors)}, {"resync_requests", u(c_.resync_requests)},
		{"resync_acks", u(c_.resync_acks)}, {"resync_naks", u(c_.resync_naks)},
		{"send_errors", u(c_.send_errors + w.send_errors)}, {"ttp_bad", u(c_.ttp_bad)}, {"ttp_tx", u(c_.ttp_tx)}, {"punted", u(c_.punted)}, {"punt_lost", u(c_.punt_lost)}, {"tap_tx", u(c_.tap_tx)}, {"tap_rx_too_long", u(c_.tap_rx_too_long)}, {"tap_rx_not_ours", u(c_.tap_rx_not_ours)}, {"tap_tx_too_long", u(c_.tap_tx_too_long)}, {"if_stats_requests", u(c_.if_stats_requests)}, {"ge_info_requests", u(c_.ge_info_requests)}, {"ge_optics_pm_requests", u(c_.ge_optics_pm_requests)}, {"ge_mac_requests", u(c_.ge_mac_requests)}, {"ge_mac_clears", u(c_.ge_mac_clears)},
		{"if_stats_answered", u(c_.if_stats_answered)}, {"pfe_stats_requests", u(c_.pfe_stats_requests)},
		{"pfe_stats_answered", u(c_.pfe_stats_answered)}, {"prefix_stats_requests", u(c_.prefix_stats_requests)},
		    {"rt_class_requests", u(c_.rt_class_requests)},
		{"sysstats_requests", u(c_.sysstats_requests)}, {"ddos_stats_requests", u(c_.ddos_stats_requests)}, {"cos_cap_requests", u(c_.cos_cap_requests)}, {"cos_voq_requests", u(c_.cos_voq_requests)}, {"cos_fq_requests", u(c_.cos_fq_requests)}, {"cos_red_requests", u(c_.cos_red_requests)}, {"cos_policy_requests", u(c_.cos_policy_requests)}, {"probes", u(c_.probes)},
		{"age_queries", u(c_.age_queries)}, {"age_acks", u(c_.age_acks)}, {"age_nacks", u(c_.age_nacks)},
		{"age_queries_bad", u(c_.age_queries_bad)}};
	programs_.summary(s);
}

std::string engine::dump(bool json)
{
	fill_summary();
	return json ? st_.json() : st_.text();
}

// One line of what the engine was told, cheap at any table size: a poller
// asks this instead of the whole state. With an expected set, how the
// routes held differ from it.
std::string engine::counts(const route_set *expect) const
{
	auto u = [](uint64_t v) { return std::to_string(v); };
	std::string s = "engine " + u(o_.index) + " peer_state " + phase_name(phase_) + " last_seq " + hexnum(last_seq_) +
	    " messages_rx " + u(c_.msgs_rx) + " routes_added " + u(c_.routes_added) + " routes_changed " +
	    u(c_.routes_changed) + " routes_deleted " + u(c_.routes_deleted) + " nexthops_rx " + u(c_.nexthops_rx) +
	    " routes_held " + u(routes_.size()) + " frames_refused " + u(c_.ipc_bad) + " bracket_errors " +
	    u(c_.bracket_errors) + " age_queries " + u(c_.age_queries) + " age_acks " + u(c_.age_acks) +
	    " age_nacks " + u(c_.age_nacks) + " age_queries_bad " + u(c_.age_queries_bad) + " ack_requests " +
	    u(c_.ack_requests) + " acks_sent " + u(c_.acks_sent);
	for (const auto &kv : st_.kinds())
		s += " records." + kv.first + " " + u(kv.second);
	if (expect != nullptr) {
		route_diff d = expect->compare(routes_);
		s += " expect_missing " + u(d.missing) + " expect_differ " + u(d.differ) + " expect_extra " + u(d.extra) +
		    " holds " + (d.missing + d.differ + d.extra == 0 ? "yes" : "no");
		if (!expect->id.empty())
			s += " expect_id " + expect->id;
	}
	s += " resync_us " + std::to_string(resync_us_) + " held " + (conn_.refuse_data ? "yes" : "no");
	const wire_counters &w = sim_.counters();
	s += " ring_frames " + u(w.ring_frames) + " datagrams " + u(w.datagrams) + " wakeups " + u(w.wakeups) +
	    " ring_broken " + u(w.ring_broken) + " ring_tx " + u(w.ring_tx) + " wakeups_tx " + u(w.wakeups_tx);
	return s + " last_route " + (last_route_.empty() ? "-" : last_route_) + "\n";
}

// Text to a file (written aside and renamed, so a reader never sees half
// of it), or to stdout when no file is named.
void publish(const std::string &path, const std::string &out)
{
	if (path.empty()) {
		fwrite(out.data(), 1, out.size(), stdout);
		fflush(stdout);
		return;
	}
	std::string tmp = path + ".tmp";
	FILE *f = fopen(tmp.c_str(), "w");
	if (f == nullptr) {
		fprintf(stderr, "fesim: %s: %s\n", tmp.c_str(), strerror(errno));
		return;
	}
	bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
	if (fclose(f) != 0 || !ok) {
		fprintf(stderr, "fesim: %s: %s\n", tmp.c_str(), strerror(errno));
		unlink(tmp.c_str());
		return;
	}
	rename(tmp.c_str(), path.c_str());
}

void simulator::write_counts()
{
	route_set want;
	bool asked = !o_.expect.empty() && want.load(o_.expect);
	std::string out;
	for (auto &e : engines_)
		out += e->counts(asked ? &want : nullptr);
	publish(o_.counts, out);
}

void simulator::dump()
{
	std::string out;
	if (engines_.size() == 1) {
		out = engines_[0]->dump(o_.json);
	} else if (o_.json) {
		out = "{\"engines\": [\n";
		for (size_t i = 0; i < engines_.size(); i++)
			out += (i ? ",\n" : "") + engines_[i]->dump(true);
		out += "]}\n";
	} else {
		for (auto &e : engines_)
			out += (e->is_relay() ? "== relay " : "== engine ") + std::to_string(e->opts().index) + "\n" +
			    e->dump(false);
	}
	publish(o_.dump, out);
}

int simulator::run()
{
	bool pic = !o_.pic.empty();
	if (!pic && !open_wire())
		return 1;
	re_addr_ = o_.re_addr;
	for (uint32_t i = 0; i < count_; i++) {
		options e = o_;
		e.index = o_.index + i;
		e.slot = o_.slot + i;
		e.addr = o_.addr + i;
		e.lport = (uint16_t)(o_.lport + i);
		e.mac[5] = (uint8_t)(o_.mac[5] + i);
		engines_.push_back(std::make_unique<engine>(*this, e));
		engines_.back()->attach();
	}
	if (o_.relay != 0) {
		// The relay instance has the next address, port and station; a
		// second one the one after and the later half of the engines, at
		// member indexes after the first's (they may share one group).
		uint32_t ids[2] = {o_.relay, o_.relay2}, nrelays = o_.relay2 != 0 ? 2 : 1, first = 0;
		engine *prev = nullptr;
		for (uint32_t k = 0; k < nrelays; k++) {
			options r = o_;
			r.type = PEER_TYPE_PFE_RELAY;
			r.index = ids[k];
			r.addr = o_.addr + count_ + k;
			r.lport = (uint16_t)(o_.lport + count_ + k);
			r.mac[5] = (uint8_t)(o_.mac[5] + count_ + k);
			auto relay = std::make_unique<engine>(*this, r);
			uint32_t last = k + 1 == nrelays ? count_ : count_ / 2;
			for (uint32_t i = first; i < last; i++)
				relay->add_member(engines_[i].get(), i);
			first = last;
			relay->wait_for_ = prev;
			prev = relay.get();
			relays_.push_back(relay.get());
			engines_.push_back(std::move(relay));
			engines_.back()->attach();
		}
		if (o_.split_after != 0 && nrelays == 1) {
			// The split destination: the relay's next connection, its
			// address, port and station after the relay's.
			options r = o_;
			r.type = PEER_TYPE_PFE_RELAY;
			r.index = o_.relay + 1;
			r.addr = o_.addr + count_ + 1;
			r.lport = (uint16_t)(o_.lport + count_ + 1);
			r.mac[5] = (uint8_t)(o_.mac[5] + count_ + 1);
			auto dest = std::make_unique<engine>(*this, r);
			dest->relay_role_ = true;
			dest->split_dest_ = true;
			relays_.back()->split_to_ = dest.get();
			relays_.push_back(dest.get());
			engines_.push_back(std::move(dest));
			engines_.back()->attach();
		}
	}
	int64_t start = now_ms(), next_fast = start + FAST_TIMER_MS, next_hello = start;
	int64_t next_echo = start + HELLO_MS;
	if (host_sched_slice_wanted(host_sched_cpus(0)))
		ring_look_ns_ = RING_LOOK_FEW_NS;
	static uint8_t bufs[WIRE_BURST][WIRE_FRAME_MAX];
	static iovec iov[WIRE_BURST];
	static mmsghdr hdrs[WIRE_BURST];
	while (!want_exit) {
		int64_t now = now_ms();
		if (o_.duration_ms >= 0 && now - start >= o_.duration_ms)
			break;
		if (!pic && now >= next_hello) {
			for (auto &e : engines_)
				if (!e->is_member())
					e->send_hello();
			next_hello = now + HELLO_MS;
		}
		if (!pic && now >= next_echo) {
			next_echo = now + HELLO_MS;
			for (auto &e : engines_)
				e->send_echo();
		}
		expire(now);
		if (now >= next_fast) {
			for (auto &e : engines_)
				e->timers(now);
			next_fast += FAST_TIMER_MS;
			if (next_fast < now)
				next_fast = now + FAST_TIMER_MS;
		}
		for (auto &e : engines_) {
			e->flush_acks(now);
			e->flush_late(now);
		}
		if (want_drop) {
			want_drop = 0;
			for (auto &e : engines_) {
				e->log("dropping the connection");
				e->drop();
			}
		}
		// What was acknowledged is taken before the state is shown.
		if (want_dump) {
			want_dump = 0;
			take_all();
			dump();
		}
		if (want_counts) {
			want_counts = 0;
			take_all();
			write_counts();
		}
		if (want_resolve) {
			want_resolve = 0;
			send_resolves();
		}
		if (pic) {
			std::vector<pollfd> ps;
			for (auto &e : engines_)
				ps.push_back({e->tcp_fd(), POLLIN, 0});
			int r = poll(ps.data(), ps.size(), 10);
			if (r < 0 && errno != EINTR)
				break;
			for (size_t i = 0; r > 0 && i < ps.size(); i++)
				if (ps[i].fd >= 0 && (ps[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
					engines_[i]->tcp_input();
			continue;
		}
		// A few records of each engine, then a look at the wire: what
		// came meanwhile is acknowledged before the rest are taken.
		bool waiting = false;
		for (auto &e : engines_)
			waiting |= e->take_some(TAKE_BURST);
		std::vector<pollfd> ps = {{fd_, POLLIN, 0}};
		for (const tap_port &t : taps_)
			ps.push_back({t.fd, POLLIN, 0});
		// The ring's writer sends a wake-up only while we say we sleep;
		// said before the last look at the ring, so a frame written after
		// it comes with one. Soon after its last frame we do not sleep.
		bool ring_waits = false;
		int64_t wait_ns = 10000000;
		if (ring_ != nullptr) {
			int64_t since = now_ns() - ring_frame_ns_;
			// Records still to take: we do not block, and say nothing
			// (each frame meanwhile would cost the kernel a wake-up).
			ring_waits = since < ring_look_ns_ || waiting;
			if (!ring_waits) {
				ring_->asleep.store(1, std::memory_order_seq_cst);
				std::atomic_thread_fence(std::memory_order_seq_cst);
				// Asleep, we still owe the burst's acknowledgement
				// when it has been quiet long enough.
				if (ring_unacked_ && since < RING_ACK_QUIET_NS)
					wait_ns = RING_ACK_QUIET_NS - since;
			}
			ring_waits |= ether_ring::pending(ring_, ring_taken_) && !inbox_full();
		}
		if (waiting || ring_waits)
			wait_ns = 0;
		const timespec wait = {0, (long)wait_ns};
		int r = ppoll(ps.data(), ps.size(), &wait, nullptr);
		if (ring_ != nullptr)
			ring_->asleep.store(0, std::memory_order_relaxed);
		if (r < 0 && errno != EINTR)
			break;
		for (size_t i = 1; r > 0 && i < ps.size(); i++)
			if (ps[i].revents & POLLIN)
				tap_input(taps_[i - 1]);
		receive_ring();
		ring_ack_when_quiet();
		if (r > 0 && (ps[0].revents & POLLIN) && !inbox_full()) {
			// Frames a batch a call, each batch ending where the engines
			// acknowledge what was read.
			for (int got = 0;;) {
				const unsigned want = WIRE_BURST - got % WIRE_BURST;
				for (unsigned i = 0; i < want; i++) {
					iov[i] = {bufs[i], sizeof(bufs[i])};
					hdrs[i] = {};
					hdrs[i].msg_hdr.msg_iov = &iov[i];
					hdrs[i].msg_hdr.msg_iovlen = 1;
				}
				int k = recvmmsg(fd_, hdrs, want, 0, nullptr);
				if (k <= 0)
					break;
				for (int i = 0; i < k; i++) {
					// An empty datagram is the ring writer's wake-up: what it
					// wrote is read now, ahead of the socket's later frames.
					if (hdrs[i].msg_len == 0 && (hdrs[i].msg_hdr.msg_flags & MSG_TRUNC) == 0) {
						c_.wakeups++;
						receive_ring();
						continue;
					}
					c_.datagrams++;
					if (hdrs[i].msg_hdr.msg_flags & MSG_TRUNC)
						c_.frames_bad++;
					else
						receive_frame(bufs[i], hdrs[i].msg_len);
				}
				got += k;
				// A kernel that keeps sending still hears from us.
				if (got % WIRE_BURST == 0) {
					for (auto &e : engines_)
						e->wire_read();
					if (inbox_full())
						break;
				}
			}
			for (auto &e : engines_)
				e->wire_read();
		}
	}
	take_all();
	dump();     // the state as it was, before the engines leave
	for (auto &e : engines_)
		e->shut();
	if (!pic) {
		close_ring();
		detach_tx_ring();
		close(fd_);
		unlink(o_.wire.c_str());
	}
	for (const tap_port &t : taps_) {
		close(t.fd);
		if (t.pcap != nullptr)
			fclose(t.pcap);
	}
	return 0;
}

// "tap ENGINE NAME UNIT DEVICE": the engine's port of that device (the
// kernel's device and unit indexes) is the TAP of that name, opened once;
// a later line for the same TAP binds it anew.
void simulator::bind_tap(const char *line)
{
	unsigned e = 0, ifl = 0, ifd = 0;
	char name[IFNAMSIZ + 1] = {};
	if (sscanf(line, "tap %u %16s %u %u", &e, name, &ifl, &ifd) != 4 || e >= engines_.size()) {
		fprintf(stderr, "fesim: bad tap line: %s", line);
		return;
	}
	for (tap_port &t : taps_)
		if (t.name == name) {
			t.engine = e;
			t.ifl = ifl;
			t.ifd = ifd;
			return;
		}
	std::string err;
	int fd = tap_open(name, err);
	if (fd < 0) {
		fprintf(stderr, "fesim: %s\n", err.c_str());
		return;
	}
	FILE *pcap = nullptr;
	if (!o_.pcap_dir.empty() && (pcap = pcap_open(o_.pcap_dir + "/" + name + ".pcap", err)) == nullptr)
		fprintf(stderr, "fesim: %s\n", err.c_str());
	taps_.push_back({name, fd, e, ifl, ifd, pcap});
	engines_[e]->log("port of device %u (unit %u) on TAP %s", ifd, ifl, name);
}

// The port of a TAP as its engine was told of it, or null.
const port_model *simulator::tap_model(const tap_port &t) const
{
	const port_table &ports = engines_[t.engine]->ports_;
	auto it = ports.find(t.ifd);
	return it != ports.end() ? &it->second : nullptr;
}

// Every frame the TAP holds that the port takes goes up classified, while
// the engine is online.
void simulator::tap_input(const tap_port &t)
{
	static uint8_t f[TAP_FRAME_MAX];
	engine &e = *engines_[t.engine];
	for (;;) {
		ssize_t n = read(t.fd, f, sizeof(f));
		if (n <= 0)
			return;
		if (t.pcap != nullptr)
			pcap_write(t.pcap, f, (size_t)n);
		const port_model *p = tap_model(t);
		const port_verdict v = p != nullptr ? port_admit(*p, f, (size_t)n, true) : port_verdict::pass;
		if (v != port_verdict::pass) {
			(v == port_verdict::too_long ? e.c_.tap_rx_too_long : e.c_.tap_rx_not_ours)++;
			continue;
		}
		if (!e.online()) {
			e.c_.punt_lost++;
			continue;
		}
		if (e.output(re_addr_, TNP_PROTO_TTP, punt_wrap(t.ifl, punt_classify(f, (size_t)n), f, (size_t)n)) == 0)
			e.c_.punted++;
		else
			e.c_.punt_lost++;
	}
}

// The kernel's layer-2 output for a TAP's device goes out on it.
void simulator::tap_output(const uint8_t *t, size_t n, engine &from)
{
	uint32_t ifd = 0;
	size_t at = 0;
	if (taps_.empty() || !punt_unwrap(t, n, ifd, at))
		return;
	for (const tap_port &p : taps_) {
		if (p.ifd != ifd)
			continue;
		const port_model *m = tap_model(p);
		if (m != nullptr && port_admit(*m, t + at, n - at, false) != port_verdict::pass) {
			engines_[p.engine]->c_.tap_tx_too_long++;
			continue;
		}
		if (write(p.fd, t + at, n - at) == (ssize_t)(n - at)) {
			from.c_.tap_tx++;
			if (p.pcap != nullptr)
				pcap_write(p.pcap, t + at, n - at);
		}
	}
}

void usage(FILE *f)
{
	fprintf(f,
	    "usage: fesim --wire PATH --peer PATH [options]\n"
	    "A simulated forwarding engine on a kernel's internal Ethernet (the kernel runs with\n"
	    "--ether NAME=wire:PEERPATH,peer=PATH).\n"
	    "  --wire PATH         bind this end of the wire here\n"
	    "  --peer PATH         the kernel's end of the wire\n"
	    "  --mac MAC           this engine's station address (default 02:fe:00:00:TT:II)\n"
	    "  --addr N            TNP address (default 16 + slot)\n"
	    "  --re-addr N         the kernel's TNP address (default: the first one it says hello with)\n"
	    "  --tnp-version N     TNP header version of hellos: 1, 2 or 3 (default 3)\n"
	    "  --mtu N             MTU announced in hellos (default 1500)\n"
	    "  --type N            peer type (default 5)\n"
	    "  --index N           peer index (default 0)\n"
	    "  --slot N            slot (default 0)\n"
	    "  --engines N         simulate N engines on the wire: index, slot, address, port and the\n"
	    "                      MAC's last byte count up from the first one's (default 1)\n"
	    "  --class N           peer class: 0 PFE, 1 RE, 2 PIC (default 0)\n"
	    "  --vks N             VKS (default 0)\n"
	    "  --port N            the kernel's peer listener port (default 1020)\n"
	    "  --lport N           own RDP port (default 16384 + index)\n"
	    "  --window N          RDP receive window in segments (default 16)\n"
	    "  --no-ack            never acknowledge\n"
	    "  --ack-delay MS      wait this long before each acknowledgement (default 0)\n"
	    "  --no-record-acks    do not ask for ifstate record brackets\n"
	    "  --no-resync         do not ask for a resynchronisation\n"
	    "  --no-info           connect but never send the peer information\n"
	    "  --no-stats          never answer statistics requests (next-hop bulk, interface, engine, prefix, system)\n"
	    "  --no-route-records  route adds, changes and deletes are counted and held, not kept as records of\n"
	    "                      the state (its dump then lists none; the counts still hold them)\n"
	    "                      nor down-map probes\n"
	    "  --silent-engine N   the engine of index N answers no statistics requests\n"
	    "  --bad-ack-engine N  the engine of index N answers every acknowledgement request with the\n"
	    "                      sequence number after the one it was asked about\n"
	    "  --cos-capability V[,V...] the class-of-service capability engine i answers: the i-th value,\n"
	    "                      the last for the engines beyond (default 64)\n"
	    "  --cos-voq-groups C0[,C1,C2,C3] VOQ entries this engine reports per group (-1: the\n"
	    "                      group not valid; default 2 in group 0)\n"
	    "  --cos-voq-extra N   N more VOQ entries in the reply than its groups hold (default 0)\n"
	    "  --cos-fpc-slots N   fabric-queue replies for destination FPCs 0 to N-1 (default 8)\n"
	    "  --cos-red P[,P...]  the RED drop profile engine i holds: the i-th value, the last for the\n"
	    "                      engines beyond (0: none; default none)\n"
	    "  --cos-late N:MS     the engine of index N sends its RED drop-profile and scheduler-policy\n"
	    "                      answers MS milliseconds late\n"
	    "  --cos-by-slot       take a unit's class-of-service policer and shaper only when they name\n"
	    "                      this engine's slot (a card: its index, FPC x 4 + PIC)\n"
	    "  --gencfg-by-slot    take a configuration blob meant for slots only when one is this\n"
	    "                      engine's (blobs meant for no slot as ever)\n"
	    "  --gencfg-stats N    answer a blob's statistics request with N bytes (byte i: i + 3 x index\n"
	    "                      + the request's argument, mod 251) in replies of 1024 (default 0)\n"
	    "  --bad-agg-replies N the engine of index N sends each bundle statistics reply cut short and\n"
	    "                      with a stale id first, and adds to the good one an empty block naming a\n"
	    "                      member and a block naming no member\n"
	    "  --bad-vc-replies N  the engine of index N sends each circuit statistics reply cut short, with\n"
	    "                      a stale id and naming the circuit's number with bit 1 flipped first, and\n"
	    "                      the good one twice\n"
	    "  --bad-if-replies N  the engine of index N sends each device and unit statistics reply cut short\n"
	    "                      of its fixed part and naming an object that is not there first, both with\n"
	    "                      the read's id, then the good one\n"
	    "  --late-if-replies N the engine of index N sends a copy of each device and unit statistics reply\n"
	    "                      with the id of no request in flight (an answer to a read that has ended)\n"
	    "                      before the good one, and for a device a path statistics reply of that id\n"
	    "  --held-engine N     with --hold-file, the engine of index N takes no record while FILE exists:\n"
	    "                      each segment is answered with an ACK of what it took before, so the\n"
	    "                      kernel keeps it (and what follows) for later\n"
	    "  --hold-file FILE    see --held-engine\n"
	    "  --stats-state N     the state byte of device statistics replies (default 0)\n"
	    "  --swap-fragments N  the engine of index N sends its route-class and firewall replies' fragments\n"
	    "                      last first\n"
	    "  --dfw-log-entries N entries of each firewall log reply (default 3)\n"
	    "  --leave-on-probe N  the engine of index N drops its connection on its first down-map probe\n"
	    "  --reconnect         reconnect when the connection is lost, with the last sequence\n"
	    "  --reconnect-seq N   reconnect sequence of the first connection (default 0: fresh)\n"
	    "  --drop-after MS     drop the connection once, this long after going online\n"
	    "  --echo N            send a TNP echo request to address N every second\n"
	    "  --link-down N       report device N's link down once, a while after going online\n"
	    "  --report-after MS   how long after going online (default 1000)\n"
	    "  --fib-ready         report the forwarding table ready once, as long after going online\n"
	    "  --resolve-file FILE on SIGUSR2 send a resolve request for every line \"INDEX A.B.C.D [ENGINE]\",\n"
	    "                      a learning report for \"l2 ENGINE OP:UNIT:MAC ...\" (op 1 learn, 2 age, 4 ack,\n"
	    "                      5 refuse), the bytes of \"l2raw ENGINE HEX...\" as a report as they stand,\n"
	    "                      \"stp ENGINE SUBTYPE HEX...\" a spanning-tree message of those bytes,\n"
	    "                      \"ttp ENGINE HEX...\" those bytes as a host packet (TNP protocol 5),\n"
	    "                      \"mup ENGINE DEVICE\" a report of the device's link up, \"mdown ENGINE DEVICE\"\n"
	    "                      one of it down, \"mbulk ENGINE DEVICE:FLAGS...\" one bulk report of those\n"
	    "                      devices (flags 1 up, 2 down), \"abulk ENGINE SUBTYPE DEVICE:CLASS:HEXVALUE...\"\n"
	    "                      one bulk alarm (91 assert, 92 clear), \"ifm ENGINE SUBTYPE HEX...\" an\n"
	    "                      IF-management message of those bytes, \"msg ENGINE TYPE SUBTYPE HEX...\" a\n"
	    "                      message of any type of those bytes, \"tap ENGINE NAME UNIT DEVICE\" the\n"
	    "                      engine's port of that device on the TAP NAME: its frames go up as host packets\n"
	    "                      of the unit with the DDoS protocol they classify into, the kernel's layer-2\n"
	    "                      output for the device goes out on it\n"
	    "  --age-answers LIST  how each engine, by index, answers the kernel's ageing queries: a letter\n"
	    "                      each, a acknowledge, n refuse, - stay silent (default: all acknowledge)\n"
	    "  --encoded tlv|idr   send the peer information, resync requests and acknowledgements in\n"
	    "                      their encoded forms\n"
	    "  --record FILE       append every record sent to the kernel here, each as [length, 2 bytes\n"
	    "                      big-endian][bytes] (the peer-input fuzz target's layout)\n"
	    "  --pcap-dir DIR      write each TAP port's frames, those it takes in and those it puts out,\n"
	    "                      to DIR/NAME.pcap (libpcap, Ethernet), made anew when the TAP is first bound\n"
	    "  --relay ID          a relay instance of connection ID (its upper 16 bits the instance) carrying\n"
	    "                      the engines as members of the kernel's relay group (port 972 unless --port);\n"
	    "                      given twice, a second connection carries the later half of the engines,\n"
	    "                      once the first's group formed\n"
	    "  --split-after N     with one --relay: once every engine holds N routes more than it came\n"
	    "                      online with, a second connection\n"
	    "                      (the relay's id + 1, a split destination) is opened and the later half of\n"
	    "                      the engines is asked to move to it\n"
	    "  --pic ADDRESS       an interface card instead: no wire, the peer protocol over TCP to\n"
	    "                      this IPv4 address (port 6234 unless --port), commit messages acked\n"
	    "  --serves-card       the peer information says the connection serves the card at\n"
	    "                      its index (FPC slot x 4 + PIC slot)\n"
	    "  --duration MS       stop after this long\n"
	    "  --dump FILE         print the state here (on SIGUSR1 and at exit; default stdout)\n"
	    "  --counts FILE       print the counts here on SIGWINCH (default stdout): a line an engine,\n"
	    "                      \"engine N peer_state S last_seq 0xN messages_rx N routes_added N\n"
	    "                      routes_changed N routes_deleted N nexthops_rx N routes_held N\n"
	    "                      frames_refused N bracket_errors N records.KIND N... resync_us N|-1\n"
	    "                      last_route PREFIX|-\" (resync_us: the last resynchronisation, from the\n"
	    "                      request to the acknowledgement of the last record before the kernel's\n"
	    "                      resync acknowledgement; -1 while under way or never asked)\n"
	    "  --expect FILE       with the counts, compare the routes each engine holds with this set when\n"
	    "                      the file is there: lines \"PREFIX NH\" (NH * for any next hop) of table 0 or\n"
	    "                      of the last \"table N\" line, and \"scope TEXT\": only routes whose prefix\n"
	    "                      begins so are compared, \"id TEXT\" names the query; adds \"expect_missing N\n"
	    "                      expect_differ N expect_extra N holds yes|no [expect_id TEXT]\" to each line\n"
	    "  -j, --json          print JSON instead of text\n"
	    "  -q, --quiet         no event log on stderr\n"
	    "  -h, --help          this text\n"
	    "Signals: SIGUSR1 prints the state, SIGWINCH the counts, SIGUSR2 sends the resolve file's requests, SIGHUP drops the\n"
	    "connection, SIGTERM/SIGINT stop.\n");
}

bool parse_u32(const char *s, uint32_t &v)
{
	char *e = nullptr;
	errno = 0;
	unsigned long long x = strtoull(s, &e, 0);
	if (errno != 0 || e == s || *e != '\0' || x > 0xffffffffull || s[0] == '-')
		return false;
	v = (uint32_t)x;
	return true;
}

// A comma-separated list of numbers of an option; exits on a bad one.
std::vector<uint32_t> u32_list(const char *arg, const char *option)
{
	std::vector<uint32_t> out;
	std::string all = arg, one;
	for (size_t at = 0; at <= all.size(); at++) {
		if (at < all.size() && all[at] != ',') {
			one += all[at];
			continue;
		}
		uint32_t c = 0;
		if (!parse_u32(one.c_str(), c)) {
			fprintf(stderr, "fesim: bad value for %s: %s\n", option, arg);
			exit(2);
		}
		out.push_back(c);
		one.clear();
	}
	return out;
}

} // namespace

int main(int argc, char **argv)
{
	options o;
	enum { O_WIRE = 256, O_PEER, O_MAC, O_ADDR, O_READDR, O_VER, O_MTU, O_TYPE, O_INDEX, O_SLOT, O_CLASS, O_VKS,
		O_PORT, O_LPORT, O_WINDOW, O_NOACK, O_ACKDELAY, O_NORACK, O_NORESYNC, O_RECONNECT, O_RSEQ, O_DROP,
		O_ECHO, O_DURATION, O_DUMP, O_ENGINES, O_NOINFO, O_LINKDOWN, O_REPORTAFTER, O_FIBREADY, O_NOSTATS, O_COUNTS, O_EXPECT, O_SILENT, O_LEAVE, O_RELAY, O_SWAP, O_SPLIT, O_NOROUTEREC, O_COSSLOT, O_DFWLOG, O_COSCAP, O_COSVOQ, O_COSFPCS, O_COSRED, O_COSLATE, O_COSVOQX, O_GENCFGSLOT, O_GENCFGSTATS, O_BADACK };
	static const option longs[] = {{"wire", 1, nullptr, O_WIRE}, {"peer", 1, nullptr, O_PEER},
		{"mac", 1, nullptr, O_MAC}, {"addr", 1, nullptr, O_ADDR}, {"re-addr", 1, nullptr, O_READDR},
		{"tnp-version", 1, nullptr, O_VER}, {"mtu", 1, nullptr, O_MTU}, {"type", 1, nullptr, O_TYPE},
		{"index", 1, nullptr, O_INDEX}, {"slot", 1, nullptr, O_SLOT}, {"class", 1, nullptr, O_CLASS},
		{"vks", 1, nullptr, O_VKS}, {"port", 1, nullptr, O_PORT}, {"lport", 1, nullptr, O_LPORT},
		{"window", 1, nullptr, O_WINDOW}, {"no-ack", 0, nullptr, O_NOACK}, {"ack-delay", 1, nullptr, O_ACKDELAY},
		{"no-record-acks", 0, nullptr, O_NORACK}, {"no-resync", 0, nullptr, O_NORESYNC},
		{"reconnect", 0, nullptr, O_RECONNECT}, {"reconnect-seq", 1, nullptr, O_RSEQ},
		{"drop-after", 1, nullptr, O_DROP}, {"echo", 1, nullptr, O_ECHO}, {"duration", 1, nullptr, O_DURATION},
		{"dump", 1, nullptr, O_DUMP}, {"engines", 1, nullptr, O_ENGINES}, {"link-down", 1, nullptr, O_LINKDOWN},
		{"fib-ready", 0, nullptr, O_FIBREADY},
		{"report-after", 1, nullptr, O_REPORTAFTER}, {"no-info", 0, nullptr, O_NOINFO},
		{"no-stats", 0, nullptr, O_NOSTATS}, {"no-route-records", 0, nullptr, O_NOROUTEREC}, {"counts", 1, nullptr, O_COUNTS}, {"expect", 1, nullptr, O_EXPECT}, {"silent-engine", 1, nullptr, O_SILENT}, {"bad-ack-engine", 1, nullptr, O_BADACK}, {"cos-by-slot", 0, nullptr, O_COSSLOT}, {"gencfg-by-slot", 0, nullptr, O_GENCFGSLOT}, {"gencfg-stats", 1, nullptr, O_GENCFGSTATS}, {"cos-capability", 1, nullptr, O_COSCAP}, {"cos-voq-groups", 1, nullptr, O_COSVOQ}, {"cos-fpc-slots", 1, nullptr, O_COSFPCS}, {"cos-red", 1, nullptr, O_COSRED}, {"cos-voq-extra", 1, nullptr, O_COSVOQX}, {"cos-late", 1, nullptr, O_COSLATE},
		{"leave-on-probe", 1, nullptr, O_LEAVE}, {"swap-fragments", 1, nullptr, O_SWAP}, {"relay", 1, nullptr, O_RELAY},
		{"dfw-log-entries", 1, nullptr, O_DFWLOG},
		{"split-after", 1, nullptr, O_SPLIT},
		{"json", 0, nullptr, 'j'}, {"quiet", 0, nullptr, 'q'},
		{"help", 0, nullptr, 'h'},
		{"resolve-file", 1, nullptr, O_RESOLVEFILE}, {"encoded", 1, nullptr, O_ENCODED},
		{"record", 1, nullptr, O_RECORD}, {"pcap-dir", 1, nullptr, O_PCAPDIR}, {"pic", 1, nullptr, O_PIC},
		{"age-answers", 1, nullptr, O_AGEANSWERS}, {"bad-agg-replies", 1, nullptr, O_BADAGG},
		{"bad-vc-replies", 1, nullptr, O_BADVC}, {"serves-card", 0, nullptr, O_SERVESCARD},
		{"late-if-replies", 1, nullptr, O_LATEIF}, {"bad-if-replies", 1, nullptr, O_BADIF}, {"stats-state", 1, nullptr, O_STATSSTATE},
		{"hold-file", 1, nullptr, O_HOLDFILE}, {"held-engine", 1, nullptr, O_HELD}, {nullptr, 0, nullptr, 0}};
	int ch;
	uint32_t v = 0;
	bool addr_given = false, lport_given = false, port_given = false;
	uint32_t engines = 1;
	auto num = [&](uint32_t max) {
		if (!parse_u32(optarg, v) || v > max) {
			fprintf(stderr, "fesim: bad value for --%s: %s\n", longs[ch - O_WIRE].name, optarg);
			exit(2);
		}
		return v;
	};
	while ((ch = getopt_long(argc, argv, "jqh", longs, nullptr)) != -1) {
		switch (ch) {
		case O_WIRE: o.wire = optarg; break;
		case O_PEER: o.peer = optarg; break;
		case O_MAC:
			if (!parse_mac(optarg, o.mac)) {
				fprintf(stderr, "fesim: not a station MAC address: %s\n", optarg);
				return 2;
			}
			o.mac_given = true;
			break;
		case O_ADDR: o.addr = num(0xfffffffe); addr_given = true; break;
		case O_READDR: o.re_addr = num(0xfffffffe); break;
		case O_VER:
			o.version = (int)num(3);
			if (o.version == 0) {
				fprintf(stderr, "fesim: TNP version 1, 2 or 3\n");
				return 2;
			}
			break;
		case O_MTU: o.mtu = (uint16_t)num(0xffff); break;
		case O_TYPE: o.type = num(0xffffffff); break;
		case O_INDEX: o.index = num(0xffffffff); break;
		case O_SLOT: o.slot = num(0xffffffff); break;
		case O_CLASS: o.pclass = num(2); break;
		case O_VKS: o.vks = num(0xffff); break;
		case O_PORT: o.port = (uint16_t)num(0xffff); port_given = true; break;
		case O_LPORT: o.lport = (uint16_t)num(0xffff); lport_given = true; break;
		case O_WINDOW: o.window = (uint16_t)num(0xffff); break;
		case O_NOACK: o.ack = false; break;
		case O_ACKDELAY: o.ack_delay_ms = num(3600000); break;
		case O_NORACK: o.record_acks = false; break;
		case O_NORESYNC: o.resync = false; break;
		case O_NOINFO: o.info = false; break;
		case O_NOSTATS: o.stats_answer = false; break;
		case O_NOROUTEREC: o.route_records = false; break;
		case O_SILENT: o.silent_index = num(0xffffffff); break;
		case O_BADACK: o.bad_ack_index = num(0xffffffff); break;
		case O_COSSLOT: o.cos_by_slot = true; break;
		case O_GENCFGSLOT: o.gencfg_by_slot = true; break;
		case O_GENCFGSTATS: o.gencfg_stats = num(0xffff); break;
		case O_COSFPCS: o.cos_fpc_slots = num(64); break;
		case O_COSVOQ: {
			o.cos_voq_groups.clear();
			std::string all = optarg, one;
			for (size_t at = 0; at <= all.size(); at++) {
				if (at < all.size() && all[at] != ',') {
					one += all[at];
					continue;
				}
				uint32_t c = 0;
				if (one == "-1")
					o.cos_voq_groups.push_back(-1);
				else if (parse_u32(one.c_str(), c) && c <= 255 && o.cos_voq_groups.size() < COS_VOQ_GROUPS)
					o.cos_voq_groups.push_back((int)c);
				else {
					fprintf(stderr, "fesim: bad value for --cos-voq-groups: %s\n", optarg);
					exit(2);
				}
				one.clear();
			}
			break;
		}
		case O_COSCAP:
			o.cos_caps = u32_list(optarg, "--cos-capability");
			break;
		case O_COSVOQX: o.cos_voq_extra = num(200); break;
		case O_COSRED:
			o.cos_red = u32_list(optarg, "--cos-red");
			break;
		case O_COSLATE: {
			uint32_t n = 0, ms = 0;
			const char *colon = strchr(optarg, ':');
			if (colon == nullptr || !parse_u32(std::string(optarg, (size_t)(colon - optarg)).c_str(), n) || !parse_u32(colon + 1, ms) ||
			    ms > 3600000) {
				fprintf(stderr, "fesim: bad value for --cos-late: %s\n", optarg);
				exit(2);
			}
			o.cos_late_index = n;
			o.cos_late_ms = ms;
			break;
		}
		case O_BADAGG: o.bad_agg_index = num(0xffffffff); break;
		case O_BADVC: o.bad_vc_index = num(0xffffffff); break;
		case O_LATEIF: o.late_if_index = num(0xffffffff); break;
		case O_BADIF: o.bad_if_index = num(0xffffffff); break;
		case O_HOLDFILE: o.hold_file = optarg; break;
		case O_HELD: o.held_index = num(0xffffffff); break;
		case O_STATSSTATE: o.stats_state = (uint8_t)num(255); break;
		case O_LEAVE: o.leave_index = num(0xffffffff); break;
		case O_SWAP: o.swap_index = num(0xffffffff); break;
		case O_DFWLOG: o.dfw_log_entries = num(100000); break;
		case O_RECONNECT: o.reconnect = true; break;
		case O_RSEQ: o.reconnect_seq = num(0xffffffff); break;
		case O_DROP: o.drop_after_ms = num(3600000); break;
		case O_LINKDOWN: o.link_down = num(0xffff); break;
		case O_REPORTAFTER: o.report_after_ms = num(3600000); break;
		case O_FIBREADY: o.fib_ready = true; break;
		case O_ECHO: o.echo = num(0xfffffffe); break;
		case O_DURATION: o.duration_ms = num(0x7fffffff); break;
		case O_DUMP: o.dump = optarg; break;
		case O_COUNTS: o.counts = optarg; break;
		case O_EXPECT: o.expect = optarg; break;
		case O_RESOLVEFILE: o.resolve_file = optarg; break;
		case O_RECORD: o.record = optarg; break;
		case O_PCAPDIR: o.pcap_dir = optarg; break;
		case O_PIC: o.pic = optarg; break;
		case O_SERVESCARD: o.serves_card = true; break;
		case O_AGEANSWERS:
			o.age_answers = optarg;
			if (o.age_answers.find_first_not_of("an-") != std::string::npos) {
				fprintf(stderr, "fesim: bad value for --age-answers: %s\n", optarg);
				return 2;
			}
			break;
		case O_RELAY:
			if (o.relay == 0)
				o.relay = num(0xffffffff);
			else
				o.relay2 = num(0xffffffff);
			break;
		case O_SPLIT: o.split_after = num(0xffffffff); break;
		case O_ENCODED:
			if (strcmp(optarg, "tlv") != 0 && strcmp(optarg, "idr") != 0) {
				fprintf(stderr, "fesim: --encoded tlv or idr\n");
				return 2;
			}
			o.encoded = strcmp(optarg, "tlv") == 0 ? 1 : 2;
			break;
		case O_ENGINES:
			engines = num(64);
			if (engines == 0) {
				fprintf(stderr, "fesim: --engines 1 to 64\n");
				return 2;
			}
			break;
		case 'j': o.json = true; break;
		case 'q': o.quiet = true; break;
		case 'h': usage(stdout); return 0;
		default: usage(stderr); return 2;
		}
	}
	if (optind != argc || (o.pic.empty() && (o.wire.empty() || o.peer.empty()))) {
		usage(stderr);
		return 2;
	}
	if (!o.pic.empty() && !port_given)
		o.port = PIC_LISTEN_PORT;
	if (o.relay != 0 && !port_given)
		o.port = RELAY_LISTEN_PORT;
	if (o.relay != 0 && !o.pic.empty()) {
		fprintf(stderr, "fesim: --relay runs on the wire, not with --pic\n");
		return 2;
	}
	if (!addr_given)
		o.addr = 16 + o.slot;
	if (o.addr == 0) {
		fprintf(stderr, "fesim: TNP address 0 is no address\n");
		return 2;
	}
	if (!lport_given)
		o.lport = (uint16_t)(0x4000 + (o.index & 0x3fff));
	if (o.mtu <= TNP_HDR_LONG + RDP_SYN_HDR) {
		fprintf(stderr, "fesim: MTU %u leaves no room for a segment\n", o.mtu);
		return 2;
	}
	if (!o.mac_given) {
		uint8_t m[6] = {0x02, 0xfe, 0, 0, (uint8_t)o.type, (uint8_t)o.index};
		memcpy(o.mac, m, 6);
	}
	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigset_t ours;
	sigemptyset(&ours);
	for (int s : {SIGUSR1, SIGUSR2, SIGWINCH, SIGHUP, SIGTERM, SIGINT}) {
		sigaction(s, &sa, nullptr);
		sigaddset(&ours, s);
	}
	// A starter may hold them back until the handlers are in.
	sigprocmask(SIG_UNBLOCK, &ours, nullptr);
	signal(SIGPIPE, SIG_IGN);
	if (!o.record.empty() && (record_file = fopen(o.record.c_str(), "ab")) == nullptr) {
		fprintf(stderr, "fesim: %s: %s\n", o.record.c_str(), strerror(errno));
		return 1;
	}
	simulator sim(o, engines);
	int rc = sim.run();
	if (record_file != nullptr)
		fclose(record_file);
	return rc;
}
