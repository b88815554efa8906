// The DSL ports' decoders: the daemon's configuration TLVs and the
// engines' line information replies. Nothing in either is trusted: every
// read is checked against the bytes the caller holds.
#include "sys/netpfe/ifmedia/if_pfe_dsl.h"

#include "sys/sys/endian.h"
#include "sys/sys/errno.h"

// ---- configuration

namespace {

struct mode_row {
	uint16_t pic[6];       // 0 ends the list
};

// Modes 0 .. 11; an empty list with `all` set accepts every PIC type.
struct mode_rule {
	bool all;
	mode_row on;
};
constexpr mode_rule mode_rules[] = {
	{ true, {} },                                    // 0
	{ false, { { 1550, 1615, 1617, 1646 } } },       // 1
	{ true, {} },                                    // 2
	{ false, { { 1550, 1551, 1617, 1646 } } },       // 3
	{ false, { { 1551, 1618, 1647 } } },             // 4
	{ false, { { 1551, 1616, 1618, 1647 } } },       // 5
	{ false, { { 1551, 1618, 1647 } } },             // 6
	{ true, {} },                                    // 7
	{ false, { { 1617, 1646 } } },                   // 8
	{ true, {} },                                    // 9
	{ false, { { 1615, 1616, 1617, 1618, 1646, 1647 } } },  // 10
	{ false, { { 1615, 1616, 1617, 1618, 1646, 1647 } } },  // 11
};
constexpr uint32_t MODES = sizeof(mode_rules) / sizeof(mode_rules[0]);

} // namespace

bool dsl_mode_pic_ok(uint32_t mode, uint32_t pic_type)
{
	if (mode >= MODES)
		return false;
	const mode_rule &r = mode_rules[mode];
	if (r.all)
		return true;
	for (uint16_t p : r.on.pic)
		if (p != 0 && p == pic_type)
			return true;
	return false;
}

int dsl_config_tlv_apply(uint32_t type, const uint8_t *tlv, uint32_t len, uint32_t pic_type, struct dsl_config *cfg,
    dsl_tlv_report_t report, void *arg)
{
	if (tlv == nullptr || cfg == nullptr || report == nullptr || len < DSL_TLV_HDR)
		return EINVAL;
	// The TLV's own length, never past what the caller holds.
	uint32_t tlen = le16dec(tlv + 2);
	if (tlen < DSL_TLV_HDR || tlen > len)
		tlen = tlen < DSL_TLV_HDR ? DSL_TLV_HDR : len;
	const uint32_t vlen = tlen - DSL_TLV_HDR;
	const uint8_t *v = tlv + DSL_TLV_HDR;
	if (type == DSL_TLV_CONFIG) {
		if (vlen != sizeof(struct dsl_config)) {
			report(arg, DSL_TLV_BAD_LEN, vlen);
			return EINVAL;
		}
		__builtin_memcpy(cfg, v, sizeof(*cfg));
		return 0;
	}
	if (type != DSL_TLV_RECORDS) {
		report(arg, DSL_TLV_BAD_TYPE, type);
		return EINVAL;
	}
	int result = 0;
	for (uint32_t at = 0; at + 4 <= vlen; at += 4) {
		const uint16_t op = le16dec(v + at), val = le16dec(v + at + 2);
		if (op == DSL_OP_OPT51) {
			cfg->opt51 = (uint8_t)val;
		} else if (op == DSL_OP_MODE) {
			if (dsl_mode_pic_ok(val, pic_type)) {
				cfg->mode = val;
			} else {
				report(arg, DSL_TLV_MODE_MISMATCH, val);
				result = EINVAL;
			}
		} else {
			report(arg, DSL_TLV_BAD_OPCODE, op);
			result = EINVAL;
		}
	}
	return result;
}

// ---- line information

namespace {

template <typename T> void ntoh(T &v)
{
	if constexpr (sizeof(T) == 2)
		v = be16dec(&v);
	else if constexpr (sizeof(T) == 4)
		v = be32dec(&v);
	else
		v = be64dec(&v);
}

// Both replies open with the same head; it is checked, copied and turned here.
template <typename R> int reply_copy_in(const uint8_t *body, uint32_t len, R *out)
{
	if (body == nullptr || out == nullptr || len < sizeof(*out))
		return EINVAL;
	__builtin_memcpy(out, body, sizeof(*out));
	// Packed members are copied out, turned and put back.
	uint32_t w = out->ifd_index; ntoh(w); out->ifd_index = w;
	uint16_t h = out->req_id; ntoh(h); out->req_id = h;
	h = out->w6; ntoh(h); out->w6 = h;
	return 0;
}

} // namespace

int dsl_info_reply_ntoh(const uint8_t *body, uint32_t len, struct dsl_info_reply *out)
{
	if (int err = reply_copy_in(body, len, out))
		return err;
	struct dsl_info_reply &r = *out;
	uint32_t w;
	uint16_t h;
	uint64_t q;
	for (uint32_t i = 0; i < 22; i++) { w = r.c32[i]; ntoh(w); r.c32[i] = w; }
	for (uint32_t i = 0; i < 20; i++) { q = r.c64[i]; ntoh(q); r.c64[i] = q; }
	for (uint32_t i = 0; i < 2; i++) { h = r.s256[i]; ntoh(h); r.s256[i] = h; }
	for (uint32_t i = 0; i < 6; i++) { w = r.w268[i]; ntoh(w); r.w268[i] = w; }
	h = r.s408; ntoh(h); r.s408 = h;
	return 0;
}

void dsl_info_reply_store(const struct dsl_info_reply *r, struct dsl_line_counters *c, struct dsl_line_status *s)
{
	for (uint32_t i = 0; i < 22; i++)
		c->c32[i] = r->c32[i];
	for (uint32_t i = 0; i < 4; i++) {
		c->c64[i] = r->c64[i];
		c->c64_low[i] = (uint32_t)r->c64[4 + i];
	}
	for (uint32_t i = 0; i < 6; i++) {
		c->even[i] = r->c64[8 + 2 * i];
		c->odd[i] = r->c64[9 + 2 * i];
	}
	c->last = r->w268[4];

	s->w288 = r->w268[5];
	__builtin_memcpy(s->b292, r->b292, sizeof(s->b292));
	s->b260[0] = r->b260[0];
	s->b260[1] = r->b260[1];
	s->s256[0] = r->s256[0];
	s->s256[1] = r->s256[1];
	__builtin_memcpy(s->b262, r->b260 + 2, sizeof(s->b262));
	for (uint32_t i = 0; i < 4; i++)
		s->w268[i] = r->w268[i];
	__builtin_memcpy(s->b302, r->b302, sizeof(s->b302));
	__builtin_memcpy(s->b400, r->b400, sizeof(s->b400));
	s->s408 = r->s408;
}

int shdsl_info_reply_ntoh(const uint8_t *body, uint32_t len, struct shdsl_info_reply *out)
{
	if (int err = reply_copy_in(body, len, out))
		return err;
	struct shdsl_info_reply &r = *out;
	uint32_t w;
	uint16_t h;
	uint64_t q;
	for (uint32_t i = 0; i < 14; i++) { w = r.c1_14[i]; ntoh(w); r.c1_14[i] = w; }
	for (uint32_t i = 0; i < 2; i++) {
		w = r.c19_20[i]; ntoh(w); r.c19_20[i] = w;
		q = r.c15_16[i]; ntoh(q); r.c15_16[i] = q;
		w = r.c17_18[i]; ntoh(w); r.c17_18[i] = w;
		h = r.s174[i]; ntoh(h); r.s174[i] = h;
	}
	h = r.s96; ntoh(h); r.s96 = h;
	for (uint32_t i = 0; i < 31; i++) { h = r.s98[i]; ntoh(h); r.s98[i] = h; }
	for (uint32_t i = 0; i < 3; i++)
		for (uint32_t k = 0; k < 2; k++) { h = r.s160[i][k]; ntoh(h); r.s160[i][k] = h; }
	h = r.s172; ntoh(h); r.s172 = h;
	for (uint32_t i = 0; i < 4; i++) {
		h = r.s178[i]; ntoh(h); r.s178[i] = h;
		h = r.s212[i]; ntoh(h); r.s212[i] = h;
	}
	for (uint32_t i = 0; i < 3; i++) { h = r.s220[i]; ntoh(h); r.s220[i] = h; }
	h = r.s226; ntoh(h); r.s226 = h;
	w = r.c21; ntoh(w); r.c21 = w;
	return 0;
}

void shdsl_info_reply_store(const struct shdsl_info_reply *r, struct shdsl_line_counters *c,
    struct shdsl_line_status *s)
{
	for (uint32_t i = 0; i < 14; i++)
		c->c1_14[i] = r->c1_14[i];
	c->c15_16[0] = r->c15_16[0];
	c->c15_16[1] = r->c15_16[1];
	c->c17_21[0] = r->c17_18[0];
	c->c17_21[1] = r->c17_18[1];
	c->c17_21[2] = r->c19_20[0];
	c->c17_21[3] = r->c19_20[1];
	c->c17_21[4] = r->c21;

	__builtin_memcpy(s->b186, r->b186, sizeof(s->b186));
	for (uint32_t i = 0; i < 31; i++)
		s->s98[i] = r->s98[i];
	for (uint32_t i = 0; i < 3; i++)
		for (uint32_t k = 0; k < 2; k++)
			s->s160[i][k] = r->s160[i][k];
	s->s172 = r->s172;
	s->s174[0] = r->s174[0];
	s->s174[1] = r->s174[1];
	for (uint32_t i = 0; i < 4; i++)
		s->s178[i] = r->s178[i];
	s->s96 = r->s96;
	s->b200[0] = r->b200[0];
	s->b200[1] = r->b200[1];
	s->b200[2] = r->b200[3];
	__builtin_memcpy(s->b204, r->b204, sizeof(s->b204));
	s->b211 = r->b211;
	for (uint32_t i = 0; i < 4; i++)
		s->s212[i] = r->s212[i];
	for (uint32_t i = 0; i < 3; i++)
		s->s220[i] = r->s220[i];
	s->s226 = r->s226;
}

// ---- alarms

const char *const dsl_alarm_names[16] = {
	nullptr, nullptr, "LOM", "LOCDI", "LOCDNI", "LOP", "LOF", "LOS",
	"FAR_XCARE1", "FAR_XCARE2", "FAR_LOM", "FAR_LOCDI", "FAR_LOCDNI", "FAR_LOP", "FAR_LOF", "FAR_LOS",
};
const char *const shdsl_alarm_names_2wire[2] = { "LOSD", "LOSW" };
const char *const shdsl_alarm_names_4wire[4] = { "LINE0-LOSD", "LINE0-LOSW", "LINE1_LOSD ", "LINE1_LOSW" };

uint32_t dsl_alarm_list(uint32_t bits, const char *const *names, uint32_t first, uint32_t n, char *buf, uint32_t size)
{
	if (buf == nullptr || size == 0)
		return 0;
	uint32_t at = 0;
	buf[0] = '\0';
	for (uint32_t i = first; i < n && i < 32; i++) {
		if ((bits & (1u << i)) == 0 || names[i] == nullptr)
			continue;
		for (const char *p = names[i]; *p != '\0' && at + 1 < size; p++)
			buf[at++] = *p;
		if (at + 1 < size)
			buf[at++] = ' ';
		buf[at] = '\0';
	}
	return at;
}
