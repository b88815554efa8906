// RDP of the simulated forwarding engine: sequence numbers count records,
// the oldest unacknowledged one is resent on every timer run, segments
// ahead of the next expected one are dropped.
#include "tools/fesim/fesim_rdp.h"

#include <cerrno>
#include <cstring>

#include "sys/sys/endian.h"

namespace fesim {

std::vector<uint8_t> rdp_encode(const rdp_seg &s, const uint8_t *data, size_t n)
{
	bool syn = (s.flags & RDP_SYN) != 0;
	size_t hl = syn ? RDP_SYN_HDR : RDP_HDR;
	std::vector<uint8_t> b(hl + n, 0);
	// The low two bits of byte 0 hold the version, the six above them the flags. The header length
	// is stored in 16-bit words: 10 for a plain segment, 12 for a SYN.
	b[0] = (uint8_t)((s.flags & 0xfc) | RDP_VERSION);
	b[1] = (uint8_t)(hl / 2);
	be16enc(&b[2], s.sport);
	be16enc(&b[4], s.dport);
	be16enc(&b[6], (uint16_t)n);
	be32enc(&b[8], s.seq);
	be32enc(&b[12], s.ack);
	if (syn) {
		be16enc(&b[18], s.max_out);
		be16enc(&b[20], s.segsize);
		be16enc(&b[22], s.options);
	}
	if (n != 0)
		memcpy(&b[hl], data, n);
	return b;
}

bool rdp_decode(const uint8_t *p, size_t n, rdp_seg &s)
{
	if (n < RDP_HDR)
		return false;
	s.flags = p[0] & 0xfc;
	s.sport = be16dec(p + 2);
	s.dport = be16dec(p + 4);
	s.dlen = be16dec(p + 6);
	s.seq = be32dec(p + 8);
	s.ack = be32dec(p + 12);
	s.sum = be16dec(p + 16);
	size_t hl = RDP_HDR;
	s.max_out = s.segsize = s.options = 0;
	if (s.flags & RDP_SYN) {
		if (n < RDP_SYN_HDR)
			return false;
		s.max_out = be16dec(p + 18);
		s.segsize = be16dec(p + 20);
		s.options = be16dec(p + 22);
		hl = RDP_SYN_HDR;
	}
	// The data stays in the caller's buffer, which must outlive s. Bytes beyond dlen are cut off;
	// if fewer arrived, data_len stays below dlen and deliver_in_order refuses the record.
	s.data = p + hl;
	s.data_len = n - hl;
	if (s.data_len > s.dlen)
		s.data_len = s.dlen;
	return true;
}

const char *rdp_state_name(rdp_state s)
{
	switch (s) {
	case rdp_state::closed:
		return "Closed";
	case rdp_state::listen:
		return "Listen";
	case rdp_state::syn_sent:
		return "Syn-Sent";
	case rdp_state::syn_rcvd:
		return "Syn-Rcvd";
	case rdp_state::open:
		return "Open";
	case rdp_state::close_wait:
		return "Close-Wait";
	default:
		return "Unknown";
	}
}

void rdp_conn::set_state(rdp_state s, int err)
{
	state_ = s;
	if (changed)
		changed(s, err);
}

void rdp_conn::emit(uint8_t flags, uint32_t seq, uint32_t ack, const uint8_t *data, size_t n)
{
	rdp_seg s;
	s.flags = flags;
	s.sport = lport;
	s.dport = rport;
	s.seq = seq;
	s.ack = ack;
	st.tx++;
	// Whatever carries an ACK says where this side stands.
	if (flags & RDP_ACK) {
		ack_due_ = false;
		held_ = 0;
	}
	if (output)
		output(rdp_encode(s, data, n));
}

void rdp_conn::send_ack()
{
	if (hold_acks)
		ack_due_ = true;
	else
		send_ack_now();
}

void rdp_conn::flush_ack()
{
	if (!ack_due_)
		return;
	// The mark is cleared even when the state no longer allows an ACK, so a later connection does
	// not inherit it.
	ack_due_ = false;
	if (state_ == rdp_state::open || state_ == rdp_state::syn_rcvd)
		send_ack_now();
}

void rdp_conn::send_syn(bool with_ack)
{
	rdp_seg s;
	s.flags = (uint8_t)(RDP_SYN | (with_ack ? RDP_ACK : 0));
	s.sport = lport;
	s.dport = rport;
	s.seq = snd_iss_;
	s.ack = with_ack ? rcv_cur_ : 0;
	s.max_out = rcv_max_;
	s.segsize = own_segsize_;
	s.options = RDP_OPTIONS;
	// A timer of 2 lets the next run of fast_timer only count down and the one after it resend, so
	// a fresh segment gets at least one full interval.
	rexmt_timer_ = 2;
	st.tx++;
	if (output)
		output(rdp_encode(s, nullptr, 0));
}

void rdp_conn::open(uint32_t iss, uint16_t window)
{
	snd_iss_ = snd_una_ = iss;
	snd_nxt_ = iss + 1;
	snd_max_ = rcv_max_ = window != 0 ? window : 16;
	own_segsize_ = RDP_SEGSIZE;
	rexmt_count_ = 0;
	rexmt_timer_ = 0;
	ooo_count_ = 0;
	ack_due_ = false;
	sndq_.clear();
}

void rdp_conn::connect(uint32_t iss, uint16_t window)
{
	open(iss, window);
	set_state(rdp_state::syn_sent);
	send_syn(false);
}

void rdp_conn::listen(uint32_t iss, uint16_t window)
{
	open(iss, window);
	rport = 0;
	set_state(rdp_state::listen);
}

bool rdp_conn::send(std::vector<uint8_t> rec)
{
	// The data length field is 16 bits: longer records cannot be described.
	if (state_ != rdp_state::open || rec.empty() || rec.size() > 0xffff)
		return false;
	sndq_.push_back(std::move(rec));
	output_data();
	return true;
}

void rdp_conn::output_data()
{
	if (state_ != rdp_state::open)
		return;
	// The queue holds the records in flight first and the unsent ones behind them, so this
	// difference is also the index of the first unsent record. With snd_una_ 101 and snd_nxt_ 104,
	// sndq_[3] goes out next as 104.
	uint32_t outstanding = snd_nxt_ - snd_una_;
	while (outstanding < snd_max_ && outstanding < sndq_.size()) {
		const std::vector<uint8_t> &r = sndq_[outstanding];
		emit(RDP_ACK, snd_nxt_, rcv_cur_, r.data(), r.size());
		snd_nxt_++;
		rexmt_timer_ = 2;
		outstanding++;
	}
}

void rdp_conn::retransmit()
{
	if (sndq_.empty() || snd_nxt_ == snd_una_) {
		rexmt_timer_ = 0;
		return;
	}
	const std::vector<uint8_t> &r = sndq_.front();
	// Only the oldest record is resent, and the timer comes due again on the very next run.
	rexmt_timer_ = 1;
	rexmt_count_++;
	st.retransmits++;
	emit(RDP_ACK, snd_una_, rcv_cur_, r.data(), r.size());
}

bool rdp_conn::seq_ok(uint32_t seq) const
{
	uint32_t base;
	if (state_ == rdp_state::syn_rcvd)
		base = rcv_irs_;
	else if (state_ == rdp_state::open)
		base = rcv_cur_;
	else
		return false;
	// Twice the announced window is accepted beyond the base: with base 100 and window 16, numbers
	// 101 to 132 pass. The signed difference keeps this right across the wrap.
	return seq_lt(base, seq) && (int32_t)(seq - base - 2u * rcv_max_) <= 0;
}

bool rdp_conn::refused(const rdp_seg &s)
{
	if (seq_ok(s.seq))
		return false;
	st.not_acceptable++;
	send_ack();     // tells the peer where we are
	return true;
}

void rdp_conn::close()
{
	switch (state_) {
	case rdp_state::syn_sent:
	case rdp_state::syn_rcvd:
		send_rst(snd_nxt_, 0, false);
		close_wait();
		break;
	case rdp_state::open:
		send_rst(snd_nxt_, rcv_cur_, false);
		close_wait();
		break;
	case rdp_state::listen:
		set_state(rdp_state::closed);
		break;
	default:
		break;
	}
}

void rdp_conn::input(const rdp_seg &s)
{
	st.rx++;
	uint8_t f = s.flags;
	switch (state_) {
	case rdp_state::none:
	case rdp_state::closed:
		if (f & RDP_RST)
			return;
		// Without a connection the reset takes its numbers from the segment it answers.
		if (f & (RDP_ACK | RDP_NUL))
			send_rst(s.ack + 1, 0, false);
		else
			send_rst(0, s.seq, true);
		return;
	case rdp_state::listen:
		if (f & RDP_RST)
			return;
		if (f & RDP_SYN) {
			rport = s.sport;
			rcv_cur_ = rcv_irs_ = s.seq;
			snd_max_ = s.max_out;
			peer_segsize_ = s.segsize;
			peer_opts_ = s.options;
			set_state(rdp_state::syn_rcvd);
			send_syn(true);
		}
		return;
	case rdp_state::syn_sent:
		if (f & RDP_RST) {
			if (f & RDP_ACK) {
				set_state(rdp_state::closed, ECONNREFUSED);
				close_wait();
			}
			return;
		}
		if (f & RDP_SYN) {
			rcv_cur_ = rcv_irs_ = s.seq;
			snd_max_ = s.max_out;
			own_segsize_ = s.segsize;
			peer_opts_ = s.options;
			if (f & RDP_ACK) {
				// The ACK covers the SYN, which used up snd_iss_, so the first record goes out as
				// snd_iss_ + 1.
				snd_una_ = s.ack + 1;
				rexmt_timer_ = 0;
				// Alone, and before the change is told: what the caller
				// sends once open would carry this ACK, open the peer's
				// end and be dropped there, and the records after it
				// with it, until the retransmission timer ran twice.
				send_ack_now();
				set_state(rdp_state::open);
				output_data();
			} else {
				send_syn(true);
			}
			return;
		}
		if (f & RDP_ACK) {
			if (s.ack != snd_iss_)
				send_rst(s.ack + 1, 0, false);
			set_state(rdp_state::closed, ECONNABORTED);
			close_wait();
		}
		return;
	case rdp_state::syn_rcvd:
		if (f & RDP_RST) {
			set_state(rdp_state::closed, ECONNREFUSED);
			close_wait();
			return;
		}
		if (refused(s))
			return;
		if (f & (RDP_SYN | RDP_EACK)) {
			send_rst(s.ack + 1, 0, false);
			return;
		}
		if (f & RDP_ACK) {
			// Only an ACK of this side's own SYN opens the connection; another number resets it.
			if (s.ack == snd_iss_) {
				snd_una_ = s.ack + 1;
				rexmt_timer_ = 0;
				set_state(rdp_state::open);
				output_data();
			} else {
				send_rst(s.ack + 1, 0, false);
				set_state(rdp_state::closed);
				close_wait();
			}
			return;
		}
		if (s.dlen != 0 || (f | RDP_VERSION) == (RDP_NUL | RDP_VERSION))
			deliver_in_order(s);
		return;
	case rdp_state::open:
		break;
	default:
		return;     // Close-Wait drops everything
	}

	// Open.
	if (f & RDP_RST) {
		st.rst_rx++;
		close_wait();
		return;
	}
	if (refused(s))
		return;
	// A NUL uses up a sequence number without bringing a record, so rcv_cur_ has to move or the
	// next record would look out of order.
	if ((f & RDP_NUL) && s.seq == rcv_cur_ + 1) {
		rcv_cur_ = s.seq;
		send_ack();
		return;
	}
	if (f & RDP_SYN) {
		send_rst(s.ack + 1, 0, false);
		set_state(rdp_state::closed, ECONNRESET);
		close_wait();
		return;
	}
	bool lacks_una = (f & RDP_ACK) && s.ack == snd_una_ - 1;
	// ACKs are cumulative and count only from snd_una_ to snd_nxt_ - 1. With snd_una_ 101,
	// snd_nxt_ 105 and ack 102, two records leave the queue and snd_una_ becomes 103. They must be
	// gone before output_data, which takes the queue's front for snd_una_.
	if ((f & RDP_ACK) && !seq_lt(s.ack, snd_una_) && seq_lt(s.ack, snd_nxt_)) {
		uint32_t n = s.ack - snd_una_ + 1;
		snd_una_ = s.ack + 1;
		for (uint32_t i = 0; i < n && !sndq_.empty(); i++)
			sndq_.pop_front();
		output_data();
		retransmit();
	}
	if (f & RDP_KEEPALIVE) {
		st.keepalives_rx++;
		send_ack();
		// The peer heard nothing for a while, or made room after dropping
		// a segment: it still lacks the oldest, which goes again now.
		if (lacks_una && snd_una_ != snd_nxt_)
			retransmit();
		return;
	}
	if (s.dlen == 0)
		return;
	if (refuse_data) {
		st.not_acceptable++;
		send_ack();
		return;
	}
	if (s.seq == rcv_cur_ + 1) {
		if (deliver_in_order(s))
			ooo_count_ = 0;
		return;
	}
	st.out_of_order++;
	// Segments ahead of their turn are not kept. The 17th of them draws an ACK that tells the peer
	// where this side stands, and the count restarts.
	if (++ooo_count_ > 16) {
		send_ack();
		ooo_count_ = 0;
	}
}

bool rdp_conn::deliver_in_order(const rdp_seg &s)
{
	if (s.data_len < s.dlen)
		return false;   // cut short on the way: the peer sends it again
	// The position moves and the ACK is sent or marked due before the callback runs, so code
	// called from deliver sees this record as taken. The copy is needed because s.data belongs to
	// the receive buffer. A NUL yields an empty record, which is not passed on.
	rcv_cur_ = s.seq;
	st.delivered++;
	std::vector<uint8_t> rec(s.data, s.data + s.dlen);
	held_++;
	send_ack();
	if (deliver && !rec.empty())
		deliver(std::move(rec));
	return true;
}

void rdp_conn::fast_timer()
{
	if (rexmt_timer_ == 0)
		return;
	if (rexmt_timer_ > 1) {
		rexmt_timer_--;
		return;
	}
	switch (state_) {
	case rdp_state::syn_sent:
	case rdp_state::syn_rcvd:
		// The count starts at 0 and is tested with <=, so the SYN is resent up to RDP_SYN_RETRIES
		// + 1 times before the connection closes with ECONNREFUSED.
		if (rexmt_count_ <= RDP_SYN_RETRIES) {
			rexmt_count_++;
			send_syn(state_ == rdp_state::syn_rcvd);
		} else {
			rexmt_timer_ = 0;
			set_state(rdp_state::closed, ECONNREFUSED);
		}
		break;
	case rdp_state::open:
		// Progress since the last due run restarts the count, which thus measures resends without
		// an advance.
		if (snd_una_ != last_una_) {
			last_una_ = snd_una_;
			rexmt_count_ = 0;
		}
		retransmit();
		break;
	// close_wait sets the timer to 5, so the fifth run ends the state and frees the records still
	// queued.
	case rdp_state::close_wait:
		rexmt_timer_ = 0;
		sndq_.clear();
		set_state(rdp_state::closed);
		break;
	default:
		break;
	}
}

} // namespace fesim
