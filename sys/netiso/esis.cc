// Checks of the ISO frames that the daemons take: the header length of
// every frame, and the light ES-IS checks (the kernel never interprets
// the hellos themselves).
#include "sys/netiso/esis.h"

#include "sys/sys/mbuf.h"

uint32_t esis_stat[ESIS_STAT_COUNT];

int esis_check_frame(struct mbuf **mp)
{
	struct mbuf *m = *mp;
	if (m->m_len < ESIS_HDR_MIN && (*mp = m = m_pullup(m, ESIS_HDR_MIN)) == nullptr) {
		esis_stat[ESIS_TOOSHORT]++;
		return -1;
	}
	const int hlen = mtod(m, const uint8_t *)[1];
	if (hlen < ESIS_HDR_MIN || hlen > ESIS_HDR_MAX) {
		esis_stat[ESIS_BADHLEN]++;
		m_freem(m);
		*mp = nullptr;
		return -1;
	}
	if (m->m_len < hlen && (*mp = m = m_pullup(m, hlen)) == nullptr) {
		esis_stat[ESIS_BADHLEN]++;
		return -1;
	}
	return 0;
}

int esis_check(const struct mbuf *m)
{
	const auto *p = mtod(m, const uint8_t *);
	int bad = 0;
	if ((p[7] != 0 || p[8] != 0) && iso_check_csum(m, p[1]) != 0)
		bad = ESIS_BADCSUM;
	else if (p[2] != 1)
		bad = ESIS_BADVERS;
	else if ((p[4] & 0x1f) != ESIS_ESH && (p[4] & 0x1f) != ESIS_ISH && (p[4] & 0x1f) != ESIS_RD)
		bad = ESIS_BADTYPE;
	if (bad != 0)
		esis_stat[bad]++;
	return bad;
}
