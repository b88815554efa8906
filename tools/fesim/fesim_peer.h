#ifndef _TOOLS_FESIM_FESIM_PEER_H_
#define _TOOLS_FESIM_FESIM_PEER_H_

// Peer messages of the simulated forwarding engine: the 8-byte outer
// header of every write, the 8-byte inner headers, and the peer-control
// bodies it sends and reads.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fesim {

constexpr size_t IPC_HDR = 8;
constexpr uint16_t IPC_MSG_TYPE_HEADER = 1;
constexpr uint8_t IPC_FLAGS = 0xa1;
// Largest inner message (header and body) a peer takes.
constexpr size_t IPC_MSG_MAX_BYTES = 16384;
constexpr uint16_t IPC_FRAME_MAX = 0xffff;

// Major types.
enum : uint16_t {
	IPC_TYPE_IFM = 3,
	IPC_TYPE_NHDB = 6,
	IPC_TYPE_ROUTE = 9,
	IPC_TYPE_PEER = 10,
};

// Peer-control subtypes.
enum : uint16_t {
	PEER_INFO = 1,
	PEER_INFO_REPLY = 2,
	PEER_RESYNC = 9,
	PEER_RESYNC_ACK = 10,
	PEER_KNOB = 11,
	PEER_IFS_RECORD = 12,
	PEER_ACK = 13,
	PEER_SWITCHOVER = 14,
	PEER_FIB_READY = 51,
};

struct ipc_msg {
	uint16_t type = 0, subtype = 0;
	uint16_t length = 0;        // as on the wire: padded body length
	uint8_t flags = IPC_FLAGS, status = 0;
	std::vector<uint8_t> body;  // unpadded as built, padded as received
};

ipc_msg ipc_make(uint16_t type, uint16_t subtype, std::vector<uint8_t> body);
// One write: the outer header, then each message with its body padded to 4.
// Empty when the messages do not fit one outer length.
std::vector<uint8_t> ipc_frame(const std::vector<ipc_msg> &msgs);
// Splits one received write. 0, or the reason the rest was refused:
// EINVAL for a wrong outer type, short or overrunning lengths, EMSGSIZE for
// an inner message above the limit. Messages before a fault stay in out.
int ipc_parse(const uint8_t *p, size_t n, std::vector<ipc_msg> &out, std::string *why = nullptr);
// As ipc_parse, into out's first count messages: out only grows, and the
// bodies of the messages it holds are filled again in place.
int ipc_parse_into(const uint8_t *p, size_t n, std::vector<ipc_msg> &out, size_t &count, std::string *why = nullptr);

// The peer-information message (plain form).
constexpr size_t PEER_RCV_MODES_BYTES = 3856;
constexpr size_t PEER_INFO_BODY = 56 + PEER_RCV_MODES_BYTES;
constexpr uint8_t RCV_MODE_OWN_SLOT = 1, RCV_MODE_SLOT_OR_ANY = 2, RCV_MODE_ALWAYS = 4;
struct peer_info {
	uint64_t uptime_ms = 0;
	uint32_t data1 = 0, data2 = 0;
	uint32_t type = 0, index = 0, slot = 0, pclass = 0;
	uint32_t record_acks = 0;
	uint32_t reconnect_seq = 0;
	uint8_t compressed_ack = 0, pic = 0;
	uint16_t vks = 0;
	uint32_t netif = 0, flags = 0;
	uint64_t interest = 0;      // ifstate types wanted, a bit each
	uint32_t slot_mask = 0;
	uint8_t modes[49][73] = {};     // per major type and subtype
	uint8_t modes_ifm[266] = {};    // per IF-management subtype
	void want_everything();
};
std::vector<uint8_t> peer_info_encode(const peer_info &pi);
bool peer_info_decode(const uint8_t *p, size_t n, peer_info &pi);

// Resynchronisation request: the peer's type and index.
std::vector<uint8_t> resync_request(uint32_t type, uint32_t index);

// Acknowledgement request and acknowledgement (same 24 bytes).
struct peer_ack {
	uint32_t handle = 0, extra = 0, seq = 0;
	uint64_t handle64 = 0;
};
std::vector<uint8_t> peer_ack_encode(const peer_ack &a);
bool peer_ack_decode(const uint8_t *p, size_t n, peer_ack &a);

// The encoded forms of the same three bodies (peer information subtype 34,
// resynchronisation 31, acknowledgement 32), TLV or IDR. A TLV message is
// marked in its header's flags (IPC_FLAGS_TLV).
enum : uint16_t { PEER_RESYNC_IDL = 31, PEER_ACK_IDL = 32, PEER_INFO_IDL = 34 };
constexpr uint8_t IPC_FLAGS_TLV = 0x10;
std::vector<uint8_t> peer_info_encode_idl(const peer_info &pi, bool tlv);
std::vector<uint8_t> resync_request_idl(uint32_t type, uint32_t index, bool tlv);
// A bulk link report (IF management subtype 90) in IDR: per device its
// index and flags (1 up, 2 down).
struct link_report {
	uint32_t ifd;
	uint32_t flags;
};
std::vector<uint8_t> bulk_link_report_idl(const std::vector<link_report> &entries);
// One entry of a bulk alarm (91 assert, 92 clear): a device, and the value
// of one alarm class.
struct alarm_report {
	uint32_t ifd;
	uint8_t cls;
	uint32_t value;
};
std::vector<uint8_t> bulk_alarm_idl(const std::vector<alarm_report> &entries);
std::vector<uint8_t> peer_ack_encode_idl(const peer_ack &a, bool tlv);

// Next-hop database subtype of bulk statistics (request and reply).
constexpr uint16_t NH_BULK_STATS = 30;
// The engine's answer to a bulk-statistics request: per next hop index i
// on engine e, counter A = i * 16 + e + 1, counter B = i + 1000 * (e + 1)
// and the value e + 1; the first total is the sum of A, the second of B.
// Entries only when the request wants per-next-hop detail (its flag 0x1
// clear). Empty for a request too short for its count.
std::vector<uint8_t> nh_bulk_stats_reply(const uint8_t *req, size_t n, uint32_t engine);

// Next-hop database probe of the down map (request and reply).
constexpr uint16_t NH_PROBE = 39;
constexpr uint16_t NH_L2ADDR = 36;      // learning reports and ageing queries
// The engine's answer to a probe: one path a probe entry, the entry's first
// word its next-hop id, and four trailing bytes holding engine + 1. Empty
// for a probe shorter than its entries.
std::vector<uint8_t> nh_probe_reply(const uint8_t *req, size_t n, uint32_t engine);

// Interface statistics of IF Management (request and reply).
constexpr uint16_t IFM_IFD_STATS = 5, IFM_IFL_STATS = 25, IFM_IFF_VPLS_STATS = 139;
// A circuit's: {u32 unit, u32 circuit, 32 zero bytes, u16 id at 40, u16, u32}
// answered by {u32 unit, u32 circuit, in packets, in bytes, out packets, out
// bytes, u16 id, u16 peer}.
constexpr uint16_t IFM_IFVC_STATS = 82;
constexpr uint16_t IFM_IFL_L2_POLICER_STATS = 169;
// A virtual path's reply, 76 bytes: {u32 device, 2 bytes, u8 VPI, u8 flags,
// eight u64 counters (in packets, in bytes, 2, out packets, out bytes, 2),
// u16 id at 72, u16 peer}. The kernel asks for none.
constexpr uint16_t IFM_IFVP_STATS = 116;
std::vector<uint8_t> ifvp_stats_reply(uint32_t ifd_index, uint8_t vpi, uint16_t id);
// What an engine counts on one device or unit: every statistics request it
// answers is one more period of traffic, (e + 1) * 10 packets in and
// (e + 1) * 5 out on engine e, 64 bytes each, a tenth of them multicast.
struct if_counters {
	uint64_t ipackets = 0, opackets = 0;
	void advance(uint32_t engine)
	{
		ipackets += 10ull * (engine + 1);
		opackets += 5ull * (engine + 1);
	}
};
// Bundle units: members joining and leaving (the bundle's unit, then the
// member's), and the bundle statistics request {u32 bundle unit, u16, u16
// id}. The reply (4180 bytes) carries one block per member with its
// counters (in packets, in bytes, a third counter, out packets, out bytes,
// a sixth, two 32-bit ones) and their sums in its header; id at 4176.
// Members are counted by the engine of their device's card.
// A tunnel device's get-info request {u32 device, u16 id, 6 zero bytes},
// answered by {u32 device, u32 tunnel information, u16 id, u16 0}; the
// engine reports 0x40 + its index as its information. Empty for a request
// shorter than 12 bytes.
constexpr uint16_t IFM_TUN_GET_INFO = 64, IFM_TUN_INFO = 261;
std::vector<uint8_t> tun_info_reply(const uint8_t *req, size_t n, uint32_t engine);
// An encryption-services engine's answer to a PKCS request (subtypes 99 to
// 104): the request's device and id words, status 0, made-up results (an
// RSA signature is the request's input slot). Empty for a short request.
constexpr uint16_t IFM_ES_PKCS_FIRST = 99, IFM_ES_PKCS_LAST = 104;
std::vector<uint8_t> es_pkcs_reply(uint16_t subtype, const uint8_t *req, size_t n);
// An encryption-services device's crypto counts (105): "re_cnt" 40 plus
// the engine's index, "auth_fail_cnt" 3, for the request's device and id.
constexpr uint16_t IFM_ES_IFD_STATS = 105;
std::vector<uint8_t> es_crypto_reply(const uint8_t *req, size_t n, uint32_t engine);
// A unit's SA counts (106) for the request's device, unit, cookies and id:
// "fail_cnt" 5, "rcv_num" 600 and "xmt_num" 700, each plus the engine's
// index. Empty for a request shorter than 16 bytes.
constexpr uint16_t IFM_ES_IFL_SA_INFO = 106;
std::vector<uint8_t> es_sa_info_reply(const uint8_t *req, size_t n, uint32_t engine);
// An Ethernet port's get-info request {u32 device, u16 id, 6 zero bytes},
// answered with the port's counters: wire counter i of the reply's
// counter runs is 1000 i + its run's base (1e6 for the first run, 2e6,
// 4e6, 5e6 for the others) plus the engine's index; the seven words are
// 3000 + i, the optics link information counts 12 lanes. Empty for a
// request shorter than 12 bytes.
constexpr uint16_t IFM_GE_GET_INFO = 56;
std::vector<uint8_t> ge_info_reply(const uint8_t *req, size_t n, uint32_t engine);
// The optics PM request of a port of port type 191 (the get-info request's
// body), answered with one block whose word i is 9000 + i + the engine's
// index. Empty for a request shorter than 12 bytes.
constexpr uint16_t IFM_GE_OPTICS_PM = 256;
std::vector<uint8_t> ge_optics_pm_reply(const uint8_t *req, size_t n, uint32_t engine);
// A unit's MAC statistics request (312 bytes), answered in its own layout:
// the request's first word and channel kept, the 64-bit counters from
// byte 16 of the block 6e6 + 1000 i + the engine's index. Empty for a
// shorter request.
constexpr uint16_t IFM_GE_MAC_DB = 125, IFM_GE_MAC_STATS = 126, IFM_GE_CLEAR_MAC_DB = 170,
		   IFM_GE_CLEAR_MAC_STATS = 171;
std::vector<uint8_t> ge_mac_stats_reply(const uint8_t *req, size_t n, uint32_t engine);
// A MAC database request (1168 bytes), answered with GE_DB_ENTRIES entries
// in each table: entry i's first word 0x020000000000 + 16 i + the engine's
// index in the first table (+ 8 in the second), its handle the request's
// handle (bytes 12-13), which word 12 of the reply repeats.
constexpr uint16_t GE_DB_ENTRIES = 3;
std::vector<uint8_t> ge_mac_db_reply(const uint8_t *req, size_t n, uint32_t engine);
constexpr uint16_t IFM_IFL_ADD = 23, IFM_AGG_ADD = 87, IFM_AGG_REMOVE = 88, IFM_AGG_GET_INFO = 89;
std::vector<uint8_t> agg_info_reply(const uint8_t *req, size_t n,
    const std::vector<std::pair<uint32_t, if_counters>> &members);
// Two more blocks in the last free places of a good reply: one whose valid
// flag is clear though it names a member (of `members`) and one naming a
// unit that is no member, both with large counters that must never count.
void agg_info_spoil(std::vector<uint8_t> &reply, const std::set<uint32_t> &members);
// Queue-level statistics of a device (requests and replies): B-chip
// counters, egress, chassis and ingress queues.
constexpr uint16_t IFM_IFD_ADD = 3, IFM_BCHIP_STATS = 53, IFM_IFD_QUEUE_STATS = 117, IFM_IFD_CHASSIS_QUEUE_STATS = 138,
		   IFM_IFD_INGRESS_QUEUE_STATS = 164, IFM_IFD_VOQ_STATS = 262;
constexpr size_t IFM_IFD_ADD_NQUEUES = 28;   // the device's queue count in an IFD add
// The replies to one queue-level request of a device of `nqueues` queues,
// from what the engine counted: one B-chip reply (in packets at 16, out
// packets at 12, in bytes at 72), or queue slices of at most 8 queues
// whose queue i counts (i + 1) times the device's out packets in counters
// 1 and 5, 64 bytes each in counters 2 and 6, half and a quarter of them in
// counters 7 and 8, and at low loss priority in array A; the
// aggregate entry of the first slice holds the sums. Empty for a request
// too short, or queues asked of a device without any.
std::vector<std::vector<uint8_t>> if_qstats_replies(uint16_t subtype, const uint8_t *req, size_t n,
    uint16_t nqueues, const if_counters &c);
// A unit's queue statistics (requests {u32 device, u32 unit, u16 id, u16
// flags}, 127 egress and 165 ingress): slices of at most 8 queues of the
// unit's device (`nqueues`) whose queue i counts (i + 1) times the unit's
// out packets in counter 1 and 64 bytes each in counter 2; the reply's
// flags carry the request's add bit (0x800). Empty for a request too short
// or a device without queues.
constexpr uint16_t IFM_IFL_QUEUE_STATS = 127, IFM_IFL_INGRESS_QUEUE_STATS = 165;
std::vector<std::vector<uint8_t>> ifl_qstats_replies(const uint8_t *req, size_t n, uint16_t nqueues,
    const if_counters &c);
// Engine statistics: the reply subtype of a command (one above it), or 0
// for a subtype that is no statistics command.
uint16_t pfe_stats_reply_subtype(uint16_t cmd);
// The reply to an engine statistics command: `answers` is how many this
// engine has answered of the kind so far (its counters grow with it);
// empty for a command too short to answer.
std::vector<uint8_t> pfe_stats_reply(uint16_t cmd, const uint8_t *req, size_t n, uint32_t type, uint32_t engine,
    uint64_t answers);
// The reply to GET PREFIX STATS: four counters that grow with `answers`
// (this engine's answers so far), the request id, no error; empty for a
// request too short to answer.
constexpr uint16_t RT_PREFIX_STATS = 4, RT_PREFIX_STATS_REPLY = 5;
std::vector<uint8_t> prefix_stats_reply(const uint8_t *req, size_t n, uint32_t engine, uint64_t answers);
// The reply to a system statistics request (major type 46, the subtype
// the family): 27 counters that grow with `answers`, after the request id.
// Route-class statistics (major type 11, subtypes 9 to 11): one 172-byte
// record per class (the named class, else three of the kind: 129-131,
// 1-3, or class 0 for subtype 11) whose counts grow with `answers`, sent
// as fragments of at most `frag` data bytes behind a 24-byte header.
constexpr uint16_t IPC_TYPE_DFW = 11, DFW_RT_CLASS_FIRST = 9, DFW_RT_CLASS_LAST = 11;
std::vector<std::vector<uint8_t>> rt_class_stats_reply(uint16_t subtype, const uint8_t *req, size_t n,
    uint32_t engine, uint64_t answers, size_t frag);
constexpr uint16_t IPC_TYPE_SYSSTATS = 46;
std::vector<uint8_t> sysstats_reply(const uint8_t *req, size_t n, uint32_t engine, uint64_t answers);
// The object a statistics request names (its first word), or 0 when the
// request is too short.
uint32_t if_stats_index(uint16_t subtype, const uint8_t *req, size_t n);
// The reply to an IFD stats or IFL stats request with the counters (a
// device's with the state byte `state`); empty for a request too short to
// answer.
std::vector<uint8_t> if_stats_reply(uint16_t subtype, const uint8_t *req, size_t n, const if_counters &c,
    uint8_t state = 0);
// The request id of an IFD stats or IFL stats reply, and its rewrite.
uint16_t if_stats_reply_id(uint16_t subtype, const std::vector<uint8_t> &reply);
void if_stats_reply_set_id(uint16_t subtype, std::vector<uint8_t> &reply, uint16_t id);

} // namespace fesim

#endif
