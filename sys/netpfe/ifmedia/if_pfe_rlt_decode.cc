// The records of redundant logical-tunnel bundles, checked before use.
#include "sys/netpfe/ifmedia/if_pfe_rlt_decode.h"

#include "sys/sys/errno.h"

// Length octets are tested against the buffer and then against the record's own length before the
// data they cover is read, and the member record is written out only after its whole name has
// passed.
int rlt_sdl_mac_at(const uint8_t *la, uint32_t len)
{
	if (la == nullptr || len < RLT_ADDR_MIN || la[0] > len || la[0] < RLT_ADDR_MIN)
		return -1;
	if (la[1] != RLT_ADDR_FAMILY || la[10] != RLT_ADDR_LEN || la[0] > (uint32_t)la[9] + RLT_ADDR_MIN)
		return -1;
	const uint32_t at = RLT_SDL_HDR + la[9];
	// With the upper bound above, this makes la[0] exactly la[9] + 18: a 4-octet name part needs
	// 22 and gives offset 16.
	return at + RLT_ADDR_LEN <= la[0] ? (int)at : -1;
}

int rlt_member_record_parse(const uint8_t *sa, uint32_t len, struct rlt_member_rec *out)
{
	if (sa == nullptr || out == nullptr || len < RLT_SDL_HDR || sa[0] > len || sa[0] < RLT_SDL_HDR)
		return EINVAL;
	if (sa[8] != 131 && sa[8] != 250 && sa[8] != 155)
		return EINVAL;
	const uint32_t opt = RLT_SDL_HDR + sa[9];
	if (opt + RLT_AGG_OPT_LEN > sa[0])
		return EINVAL;
	const uint8_t *o = sa + opt;
	const uint32_t nlen = o[RLT_AGG_NAME_MAX];
	if (nlen == 0 || nlen > RLT_AGG_NAME_MAX)
		return EINVAL;
	// The last dot wins, and nlen stands for no dot, which the test after the loop refuses:
	// "a.b.7" gives device "a.b" and unit 7.
	uint32_t dot = nlen;
	for (uint32_t i = 0; i < nlen; i++) {
		if (o[i] == 0)
			return EINVAL;
		if (o[i] == '.')
			dot = i;
	}
	if (dot == 0 || dot + 1 >= nlen)
		return EINVAL;
	uint64_t unit = 0;
	for (uint32_t i = dot + 1; i < nlen; i++) {
		if (o[i] < '0' || o[i] > '9')
			return EINVAL;
		unit = unit * 10 + (uint32_t)(o[i] - '0');
		if (unit > 0xffffffffu)
			return EINVAL;
	}
	for (uint32_t i = 0; i < dot; i++)
		out->device[i] = (char)o[i];
	out->device[dot] = 0;
	out->device_len = dot;
	out->unit = (uint32_t)unit;
	out->active = o[RLT_AGG_ACTIVE];
	return 0;
}
