// Asynchronous PPP framing of the modem devices (RFC 1662): packets framed
// into the device's transmit buffer, received bytes taken apart into frames
// for the modem input queue.
#include "sys/net/media/if_modem.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

const uint16_t fcstab[256] = {
	0x0000, 0x1189, 0x2312, 0x329b, 0x4624, 0x57ad, 0x6536, 0x74bf,
	0x8c48, 0x9dc1, 0xaf5a, 0xbed3, 0xca6c, 0xdbe5, 0xe97e, 0xf8f7,
	0x1081, 0x0108, 0x3393, 0x221a, 0x56a5, 0x472c, 0x75b7, 0x643e,
	0x9cc9, 0x8d40, 0xbfdb, 0xae52, 0xdaed, 0xcb64, 0xf9ff, 0xe876,
	0x2102, 0x308b, 0x0210, 0x1399, 0x6726, 0x76af, 0x4434, 0x55bd,
	0xad4a, 0xbcc3, 0x8e58, 0x9fd1, 0xeb6e, 0xfae7, 0xc87c, 0xd9f5,
	0x3183, 0x200a, 0x1291, 0x0318, 0x77a7, 0x662e, 0x54b5, 0x453c,
	0xbdcb, 0xac42, 0x9ed9, 0x8f50, 0xfbef, 0xea66, 0xd8fd, 0xc974,
	0x4204, 0x538d, 0x6116, 0x709f, 0x0420, 0x15a9, 0x2732, 0x36bb,
	0xce4c, 0xdfc5, 0xed5e, 0xfcd7, 0x8868, 0x99e1, 0xab7a, 0xbaf3,
	0x5285, 0x430c, 0x7197, 0x601e, 0x14a1, 0x0528, 0x37b3, 0x263a,
	0xdecd, 0xcf44, 0xfddf, 0xec56, 0x98e9, 0x8960, 0xbbfb, 0xaa72,
	0x6306, 0x728f, 0x4014, 0x519d, 0x2522, 0x34ab, 0x0630, 0x17b9,
	0xef4e, 0xfec7, 0xcc5c, 0xddd5, 0xa96a, 0xb8e3, 0x8a78, 0x9bf1,
	0x7387, 0x620e, 0x5095, 0x411c, 0x35a3, 0x242a, 0x16b1, 0x0738,
	0xffcf, 0xee46, 0xdcdd, 0xcd54, 0xb9eb, 0xa862, 0x9af9, 0x8b70,
	0x8408, 0x9581, 0xa71a, 0xb693, 0xc22c, 0xd3a5, 0xe13e, 0xf0b7,
	0x0840, 0x19c9, 0x2b52, 0x3adb, 0x4e64, 0x5fed, 0x6d76, 0x7cff,
	0x9489, 0x8500, 0xb79b, 0xa612, 0xd2ad, 0xc324, 0xf1bf, 0xe036,
	0x18c1, 0x0948, 0x3bd3, 0x2a5a, 0x5ee5, 0x4f6c, 0x7df7, 0x6c7e,
	0xa50a, 0xb483, 0x8618, 0x9791, 0xe32e, 0xf2a7, 0xc03c, 0xd1b5,
	0x2942, 0x38cb, 0x0a50, 0x1bd9, 0x6f66, 0x7eef, 0x4c74, 0x5dfd,
	0xb58b, 0xa402, 0x9699, 0x8710, 0xf3af, 0xe226, 0xd0bd, 0xc134,
	0x39c3, 0x284a, 0x1ad1, 0x0b58, 0x7fe7, 0x6e6e, 0x5cf5, 0x4d7c,
	0xc60c, 0xd785, 0xe51e, 0xf497, 0x8028, 0x91a1, 0xa33a, 0xb2b3,
	0x4a44, 0x5bcd, 0x6956, 0x78df, 0x0c60, 0x1de9, 0x2f72, 0x3efb,
	0xd68d, 0xc704, 0xf59f, 0xe416, 0x90a9, 0x8120, 0xb3bb, 0xa232,
	0x5ac5, 0x4b4c, 0x79d7, 0x685e, 0x1ce1, 0x0d68, 0x3ff3, 0x2e7a,
	0xe70e, 0xf687, 0xc41c, 0xd595, 0xa12a, 0xb0a3, 0x8238, 0x93b1,
	0x6b46, 0x7acf, 0x4854, 0x59dd, 0x2d62, 0x3ceb, 0x0e70, 0x1ff9,
	0xf78f, 0xe606, 0xd49d, 0xc514, 0xb1ab, 0xa022, 0x92b9, 0x8330,
	0x7bc7, 0x6a4e, 0x58d5, 0x495c, 0x3de3, 0x2c6a, 0x1ef1, 0x0f78,
};

struct ifqueue modem_intrq;

namespace {

void modem_intrq_sysinit(void *)
{
	mtx_init(&modem_intrq.ifq_mtx, "modem inq", nullptr, MTX_DEF);
}

inline bool needs_escape(uint8_t c) { return c <= 0x20 || c == PPP_ESCAPE || c == PPP_FLAG; }

inline uint8_t *put_escaped(uint8_t *p, uint8_t c)
{
	if (needs_escape(c)) {
		*p++ = PPP_ESCAPE;
		*p++ = c ^ PPP_TRANS;
	} else {
		*p++ = c;
	}
	return p;
}

// The lines of the received frames are those of the device's input.
constexpr const char in_op[] = "modem_input";

inline void in_error(struct modem_ifd *md) { md->md_inflags |= MODEM_IN_DISCARD; }

// The frame ended by a flag: delivered when it is whole and sound.
bool frame_end(struct modem_ifd *md, uint32_t rcvidx)
{
	int n = md->md_incount;
	md->md_incount = 0;
	if (md->md_inflags & (MODEM_IN_DISCARD | MODEM_IN_ESCAPE)) {
		md->md_inflags &= ~(MODEM_IN_DISCARD | MODEM_IN_ESCAPE);
		return false;
	}
	if (n == 0)
		return false;
	if (md->md_infcs != PPP_GOODFCS) {
		log(LOG_ERR, "%s: bad fcs %x, pkt len %d, ifd (%s)\n", in_op, md->md_infcs, n, md->md_ifd.ifd_name);
		return false;
	}
	if (n <= 5) {
		log(LOG_ERR, "%s: too short (%d), ifd (%s)\n", in_op, n, md->md_ifd.ifd_name);
		return false;
	}
	struct mbuf *m = md->md_inchain;
	struct mbuf *rest = md->md_incur->m_next;
	md->md_incur->m_next = nullptr;
	// Only a packet header can head the next input chain.
	if (rest != nullptr && !(rest->m_flags & M_PKTHDR)) {
		m_freem(rest);
		rest = nullptr;
	}
	md->md_inchain = rest;
	md->md_incur = nullptr;
	m->m_pkthdr.len = n;
	m_adj(m, -2);
	m->m_pkthdr.rcvidx = rcvidx;
	md->md_ibytes += (uint64_t)m->m_pkthdr.len;
	md->md_ipackets++;
	if (md->md_ifd.ifd_bpf != nullptr)
		bpf_ifdmtap(&md->md_ifd, m, 1);
	bool queued = false;
	IF_LOCK(&modem_intrq);
	if (ifq_full(&modem_intrq)) {
		modem_intrq.ifq_drops++;
		IF_UNLOCK(&modem_intrq);
		m_freem(m);
	} else {
		ifq_enqueue_locked(&modem_intrq, m);
		IF_UNLOCK(&modem_intrq);
		queued = true;
	}
	(void)ppp_get_mbuf(md);
	return queued;
}

// A new frame starts at the beginning of the input chain.
bool frame_start(struct modem_ifd *md)
{
	if (md->md_inchain == nullptr && ppp_get_mbuf(md) < 0) {
		log(LOG_ERR, "%s: no input mbufs! ifd (%s) \n", in_op, md->md_ifd.ifd_name);
		return false;
	}
	for (struct mbuf *m = md->md_inchain; m != nullptr; m = m->m_next) {
		m->m_data = m_storage(m);
		m->m_len = 0;
	}
	md->md_incur = md->md_inchain;
	md->md_inptr = mtod(md->md_incur, uint8_t *);
	md->md_infcs = PPP_INITFCS;
	return true;
}

bool store(struct modem_ifd *md, uint8_t c)
{
	if (md->md_incount + 1 >= MODEM_IN_TOO_BIG) {
		log(LOG_ERR, "%s: packet too big, ifd (%s)\n", in_op, md->md_ifd.ifd_name);
		return false;
	}
	struct mbuf *m = md->md_incur;
	if (m->m_len >= m_storage_size(m)) {
		if (m->m_next == nullptr) {
			m->m_next = m_getcl(M_NOWAIT, MT_DATA, 0);
			if (m->m_next == nullptr) {
				log(LOG_ERR, "%s: too few input mbufs! ifd (%s)\n", in_op, md->md_ifd.ifd_name);
				return false;
			}
		}
		m = md->md_incur = m->m_next;
		m->m_len = 0;
		md->md_inptr = mtod(m, uint8_t *);
	}
	*md->md_inptr++ = c;
	m->m_len++;
	md->md_incount++;
	return true;
}

} // namespace

SYSINIT(modem_intrq, SI_SUB_CONFIGURE, SI_ORDER_ANY, modem_intrq_sysinit, nullptr);

int modem_ppp_output_framing(struct mbuf *m, uint8_t *buf)
{
	if (m_length(m, nullptr) > MODEM_MAX_FRAME) {
		m_freem(m);
		return 0;
	}
	uint8_t *p = buf;
	uint16_t fcs = PPP_INITFCS;
	*p++ = PPP_FLAG;
	while (m != nullptr) {
		const uint8_t *d = mtod(m, const uint8_t *);
		for (int i = 0; i < m->m_len; i++) {
			fcs = ppp_fcs_byte(fcs, d[i]);
			p = put_escaped(p, d[i]);
		}
		m = m_free(m);
	}
	fcs ^= 0xffff;
	p = put_escaped(p, (uint8_t)(fcs & 0xff));
	p = put_escaped(p, (uint8_t)(fcs >> 8));
	*p++ = PPP_FLAG;
	return (int)(p - buf);
}

int ppp_get_mbuf(struct modem_ifd *md)
{
	int room = 0;
	struct mbuf *last = nullptr;
	for (struct mbuf *m = md->md_inchain; m != nullptr; m = m->m_next) {
		room += m_storage_size(m);
		last = m;
	}
	while (room < MODEM_IN_ROOM) {
		struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, last == nullptr ? M_PKTHDR : 0);
		if (m == nullptr) {
			m_freem(md->md_inchain);
			md->md_inchain = nullptr;
			md->md_incur = nullptr;
			return -1;
		}
		if (last == nullptr)
			md->md_inchain = m;
		else
			last->m_next = m;
		last = m;
		room += m_storage_size(m);
	}
	return 1;
}

int modem_input_frames(struct modem_ifd *md, uint32_t rcvidx, const uint8_t *bytes, int count)
{
	int queued = 0;
	for (int i = 0; i < count; i++) {
		uint8_t c = bytes[i];
		if (c == PPP_FLAG) {
			queued += frame_end(md, rcvidx) ? 1 : 0;
			continue;
		}
		if (md->md_inflags & MODEM_IN_DISCARD)
			continue;
		if (md->md_inflags & MODEM_IN_ESCAPE) {
			c ^= PPP_TRANS;
			md->md_inflags &= ~MODEM_IN_ESCAPE;
		} else if (c == PPP_ESCAPE) {
			md->md_inflags |= MODEM_IN_ESCAPE;
			continue;
		}
		switch (md->md_incount) {
		case 0:
			if (!frame_start(md)) {
				in_error(md);
				continue;
			}
			if (c != 0xff) {
				log(LOG_DEBUG, "%s: garbage received: 0x%x (need 0xFF), ifd (%s) \n", in_op, c,
				    md->md_ifd.ifd_name);
				in_error(md);
				continue;
			}
			break;
		case 1:
			if (c != 0x03) {
				log(LOG_ERR, "%s: missing UI (0x3), got 0x%x, ifd (%s)\n", in_op, c, md->md_ifd.ifd_name);
				in_error(md);
				continue;
			}
			break;
		case 2:
			// A compressed protocol field: its high byte, 0, stored
			// first and left out of the FCS.
			if ((c & 1) && !store(md, 0)) {
				in_error(md);
				continue;
			}
			break;
		case 3:
			if (!(c & 1)) {
				uint8_t hi = md->md_inptr[-1];
				log(LOG_ERR, "%s: bad protocol %x, ifd (%s)\n", in_op, (unsigned)(hi << 8 | c),
				    md->md_ifd.ifd_name);
				in_error(md);
				continue;
			}
			break;
		default:
			break;
		}
		if (!store(md, c)) {
			in_error(md);
			continue;
		}
		md->md_infcs = ppp_fcs_byte(md->md_infcs, c);
	}
	return queued;
}

void modem_input_state_init(struct modem_ifd *md)
{
	mtx_init(&md->md_lock, "network driver", nullptr, MTX_DEF);
	md->md_inflags = 0;
	md->md_incount = 0;
	md->md_inchain = nullptr;
	md->md_incur = nullptr;
	(void)ppp_get_mbuf(md);
}

void modem_input_state_free(struct modem_ifd *md)
{
	m_freem(md->md_inchain);
	md->md_inchain = nullptr;
	md->md_incur = nullptr;
	mtx_destroy(&md->md_lock);
}
