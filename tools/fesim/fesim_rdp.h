#ifndef _TOOLS_FESIM_FESIM_RDP_H_
#define _TOOLS_FESIM_FESIM_RDP_H_

// The simulated forwarding engine's RDP: segment codec and one reliable
// connection (active or passive open), driven by the caller's 200 ms timer.
// Segments leave and arrive without the TNP header; the caller adds it and
// checks the checksum.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace fesim {

constexpr uint8_t RDP_SYN = 0x80;
constexpr uint8_t RDP_ACK = 0x40;
constexpr uint8_t RDP_EACK = 0x20;
constexpr uint8_t RDP_RST = 0x10;
constexpr uint8_t RDP_NUL = 0x08;
constexpr uint8_t RDP_KEEPALIVE = 0x04;
constexpr uint8_t RDP_VERSION = 2;
constexpr size_t RDP_HDR = 20;
constexpr size_t RDP_SYN_HDR = 24;
constexpr uint16_t RDP_SEGSIZE = 1500;
constexpr uint16_t RDP_OPTIONS = 0x0003;
constexpr uint16_t RDP_OPT_KEEPALIVE = 0x0002;
constexpr int RDP_SYN_RETRIES = 10;

struct rdp_seg {
	uint8_t flags = 0;          // bits 7-2 of byte 0
	uint16_t sport = 0, dport = 0;
	uint16_t dlen = 0;
	uint32_t seq = 0, ack = 0;
	uint16_t sum = 0;
	uint16_t max_out = 0;       // SYN: maximum outstanding segments
	uint16_t segsize = 0;       // SYN only
	uint16_t options = 0;       // SYN only
	const uint8_t *data = nullptr;
	size_t data_len = 0;        // bytes present after the header
};

std::vector<uint8_t> rdp_encode(const rdp_seg &s, const uint8_t *data, size_t n);
// False for a segment shorter than its header.
bool rdp_decode(const uint8_t *p, size_t n, rdp_seg &s);

enum class rdp_state : uint8_t { none = 0, closed, listen, syn_sent, syn_rcvd, open, close_wait };
const char *rdp_state_name(rdp_state s);

// a precedes b across the wrap.
inline bool seq_lt(uint32_t a, uint32_t b) { return (int32_t)(a - b) < 0; }

struct rdp_counters {
	uint64_t rx = 0, tx = 0, retransmits = 0, acks_sent = 0, not_acceptable = 0, out_of_order = 0;
	uint64_t rst_rx = 0, keepalives_rx = 0, delivered = 0;
};

class rdp_conn {
public:
	// Segment to send (header and data, checksum left 0).
	std::function<void(const std::vector<uint8_t> &)> output;
	// An in-order record, the receiver's to keep.
	std::function<void(std::vector<uint8_t> &&)> deliver;
	// Every state change, with the error the change reports (0 if none).
	std::function<void(rdp_state, int)> changed;

	uint16_t lport = 0, rport = 0;
	rdp_counters st;
	// While set, the acknowledgements of records and of refused segments
	// wait for flush_ack(): one cumulative ACK for all the caller read at
	// once. Every ACK that leaves records outstanding makes the sender
	// resend its oldest at once, so one a segment doubles what it sends.
	bool hold_acks = false;
	void flush_ack();
	// While set, no new record is taken: each segment with data is answered
	// with an ACK of what was taken before, and the sender keeps it.
	bool refuse_data = false;
	// Records taken since this side last sent an ACK, and the window we
	// announced (the most the sender has outstanding).
	uint16_t held() const { return held_; }
	uint16_t window() const { return rcv_max_; }

	void connect(uint32_t iss, uint16_t window);
	void listen(uint32_t iss, uint16_t window);
	// Queues one record; false when not open or longer than a segment can say.
	bool send(std::vector<uint8_t> rec);
	void input(const rdp_seg &s);
	void fast_timer();
	// Resets an open or opening connection.
	void close();

	rdp_state state() const { return state_; }
	size_t unacked() const { return sndq_.size(); }
	uint32_t snd_nxt() const { return snd_nxt_; }
	uint32_t rcv_cur() const { return rcv_cur_; }
	uint16_t snd_max() const { return snd_max_; }
	uint16_t peer_options() const { return peer_opts_; }

private:
	rdp_state state_ = rdp_state::none;
	uint32_t snd_nxt_ = 0, snd_una_ = 0, snd_iss_ = 0, last_una_ = 0;
	uint32_t rcv_cur_ = 0, rcv_irs_ = 0;
	uint16_t snd_max_ = 0, rcv_max_ = 16;
	uint16_t own_segsize_ = RDP_SEGSIZE, peer_segsize_ = 0, peer_opts_ = 0;
	uint16_t rexmt_count_ = 0, rexmt_timer_ = 0;
	uint8_t ooo_count_ = 0;
	bool ack_due_ = false;
	uint16_t held_ = 0;
	std::deque<std::vector<uint8_t>> sndq_;    // unacknowledged and unsent records

	void open(uint32_t iss, uint16_t window);     // fresh sequence numbers, nothing queued
	void set_state(rdp_state s, int err = 0);
	void emit(uint8_t flags, uint32_t seq, uint32_t ack, const uint8_t *data, size_t n);
	void send_syn(bool with_ack);
	void send_ack();
	void send_ack_now() { st.acks_sent++; emit(RDP_ACK, snd_nxt_, rcv_cur_, nullptr, 0); }
	void send_rst(uint32_t seq, uint32_t ack, bool with_ack) { emit(with_ack ? RDP_RST | RDP_ACK : RDP_RST, seq, ack, nullptr, 0); }
	void output_data();
	void retransmit();
	bool seq_ok(uint32_t seq) const;
	// An unacceptable sequence number is counted and answered with an ACK.
	bool refused(const rdp_seg &s);
	// Takes the next record (or a NUL's sequence number) and acknowledges it.
	bool deliver_in_order(const rdp_seg &s);
	void close_wait() { set_state(rdp_state::close_wait); rexmt_timer_ = 5; }
};

} // namespace fesim

#endif
