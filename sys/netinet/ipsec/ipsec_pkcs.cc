// The PKCS request relay (see ipsec_pkcs.h).
#include "sys/netinet/ipsec/ipsec_pkcs.h"

#include <initializer_list>

#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Checks PKCS requests, copies their operands into the fixed-size images the engines take, and
// passes each image to the driver hook or, in test mode, answers it on the spot.
// ipsec_pkcs_request picks the family by operation code; the family function locates the parts,
// and the operation's function checks lengths, fills a zeroed image on its stack and ends in
// hand_over. Replies go the other way: the engine's code is mapped back to the message's code and
// the record goes to the reply hook. Both hooks may be null. Images with private operands are
// wiped after success and failure alike.
struct ipsec_pkcs_ops ipsec_pkcs_hooks;
// Read at hand-over, after the length checks and the copying, so a malformed request is refused in
// test mode too.
int ipsec_pkcs_testing;

SYSCTL_DECL(_net_inet_ipsec);
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, pkcs_testing, CTLFLAG_RW, &ipsec_pkcs_testing, 0,
    "PKCS Messages testing without crypto pic");

namespace {

// Rounds up to a multiple of 4: 5 gives (5 + 3) & ~3 = 8, while 0 stays 0, so an empty part takes
// no room.
constexpr uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

// The message's header and where each part lies.
struct pkcs_parts {
	struct ipsec_pkcs_msg h;
	const uint8_t *p[PKCS_NPARTS];
	// Zero, with a null pointer in p, when a part is empty or runs past the message. The operation
	// functions test these lengths and not the header's, so a part that does not fit counts as
	// missing.
	uint32_t len[PKCS_NPARTS];
};

void locate(const uint8_t *msg, uint32_t total, pkcs_parts *pp)
{
	// Zeroed first: a message shorter than the header fills just the leading fields, and the rest,
	// lengths included, read as 0.
	memset(pp, 0, sizeof(*pp));
	memcpy(&pp->h, msg, total < IPSEC_PKCS_HDRLEN ? total : IPSEC_PKCS_HDRLEN);
	// Parts start at the header length the message states. With hdrlen 68, e of 3 bytes and n of
	// 256, e lies at 68, n at 72 and the next part at 328.
	uint32_t at = pp->h.hdrlen;
	for (int i = 0; i < PKCS_NPARTS; i++) {
		uint32_t n = pp->h.len[i];
		// at <= total has to be tested first, so that total - at cannot wrap.
		if (n != 0 && at <= total && n <= total - at) {
			pp->p[i] = msg + at;
			pp->len[i] = n;
		}
		// Moves on by the stated length even past a part that did not fit, so later parts are not
		// taken from a wrong place.
		at += pad4(n);
	}
}

// A number into its slot, least significant byte first; 40 when it is
// absent or does not fit.
int put_num(const pkcs_parts &pp, int part, uint8_t *slot, uint32_t max)
{
	const uint8_t *src = pp.p[part];
	const uint32_t len = pp.len[part];
	// Refusing length 0 makes the operands an operation lists mandatory: a check such as P equal
	// to DP would pass with both at 0.
	if (src == nullptr || len == 0 || len > max) {
		ipsec_log(LOG_ERR, "%s(%d): Error ==> src=%p, dst=%p, len=%d, max=%d\n", "pkcs_copy_operand", __LINE__,
		    (const void *)src, (void *)slot, (int)len, (int)max);
		return EMSGSIZE;
	}
	// Turns the bytes round: 01 02 03 becomes 03 02 01. The rest of the slot is not written, so
	// the image must be zeroed beforehand for the number's high bytes to be 0.
	for (uint32_t i = 0; i < len; i++)
		slot[i] = src[len - 1 - i];
	return 0;
}

// Each operand into its slot, in order; the first refusal.
struct pkcs_slot {
	int part;
	uint8_t *slot;
	uint32_t max;
};
int put_all(const pkcs_parts &pp, std::initializer_list<pkcs_slot> slots)
{
	// A refusal leaves the earlier slots filled, which is why operations with private operands
	// wipe the image on that path too.
	for (const pkcs_slot &s : slots)
		if (int e = put_num(pp, s.part, s.slot, s.max))
			return e;
	return 0;
}

uint16_t bits16(uint32_t bytes) { return (uint16_t)(bytes * 8); }

// An image that holds private operands is zeroed before it goes.
int wiped(void *image, size_t len, int error)
{
	// A hand_over call in the caller's argument list has finished before this runs, so the driver
	// saw the whole image. A plain memset of a local about to go out of use could be optimised
	// away.
	explicit_bzero(image, len);
	return error;
}

const char *error_text(int e)
{
	switch (e) {
	case EINVAL:
		return "Invalid argument";
	case ENOMEM:
		return "Cannot allocate memory";
	case EOPNOTSUPP:
		return "Operation not supported";
	default:
		return "error";
	}
}

// Test mode answers at once; otherwise the driver sends the image to the
// named device's engines.
int hand_over(uint8_t *image, const pkcs_parts &pp, int es_op, const char *fail_fmt)
{
	uint32_t word0, id;
	memcpy(&word0, image, 4);
	memcpy(&id, image + 4, 4);
	// The reply hook runs inside this call, so the listener gets the answer before the requester
	// gets its 0.
	if (ipsec_pkcs_testing) {
		pkcs_test_reply(es_op, word0, id);
		return 0;
	}
	// The name must end inside its part to be one.
	const char *name = nullptr;
	// The search is bounded by the part's length; a name without a terminator is passed on as
	// null.
	if (pp.p[PKCS_IFDNAME] != nullptr && memchr(pp.p[PKCS_IFDNAME], '\0', pp.len[PKCS_IFDNAME]) != nullptr)
		name = reinterpret_cast<const char *>(pp.p[PKCS_IFDNAME]);
	// The image is a local of the operation function, so the driver has to take what it needs
	// before es_op returns.
	int error = ipsec_pkcs_hooks.es_op != nullptr ? ipsec_pkcs_hooks.es_op(image, name, es_op, 0) : EINVAL;
	if (error != 0)
		ipsec_log(LOG_ERR, fail_fmt, "ipsec_pkcs_request", __LINE__, error_text(error));
	return error;
}

int rsa_sign(const pkcs_parts &pp)
{
	const uint32_t *l = pp.len;
	// The primes may differ in length, but dp must match p, and dq and pinv must match q: p and dp
	// of 128 with q, dq and pinv of 120 pass.
	if (l[PKCS_Q] != l[PKCS_PINV] || l[PKCS_Q] != l[PKCS_DQ] || l[PKCS_P] != l[PKCS_DP] || l[PKCS_P] > 128 ||
	    l[PKCS_Q] > 128 || l[PKCS_DP] > 128 || l[PKCS_DQ] > 128 || l[PKCS_PINV] > 128 || l[PKCS_INPUT] > 256) {
		ipsec_log(LOG_ERR, "Error in rsa_sign lengths => plen=%d, qlen=%d, dplen=%d, dqlen=%d, pinvlen=%d\n",
		    (int)l[PKCS_P], (int)l[PKCS_Q], (int)l[PKCS_DP], (int)l[PKCS_DQ], (int)l[PKCS_PINV]);
		return EMSGSIZE;
	}
	struct pkcs_es_rsa_sign img;
	memset(&img, 0, sizeof(img));
	img.id = pp.h.async_id;
	if (int e = put_all(pp, { { PKCS_P, img.p, 128 }, { PKCS_Q, img.q, 128 }, { PKCS_DP, img.dp, 128 },
	    { PKCS_DQ, img.dq, 128 }, { PKCS_PINV, img.pinv, 128 }, { PKCS_INPUT, img.input, 256 } }))
		return wiped(&img, sizeof(img), e);
	img.input_bits = l[PKCS_INPUT] * 8;
	img.p_bits = bits16(l[PKCS_P]);
	img.q_bits = bits16(l[PKCS_Q]);
	return wiped(&img, sizeof(img),
	    hand_over(reinterpret_cast<uint8_t *>(&img), pp, PKCS_ES_RSA_SIGN, "%s(%d): RSA Sign failed with error %s\n"));
}

int rsa_verify(const pkcs_parts &pp)
{
	const uint32_t *l = pp.len;
	// Upper bounds alone: a 3-byte e beside a 256-byte n passes. These numbers are public, so the
	// image is not wiped.
	if (l[PKCS_E] > 256 || l[PKCS_N] > 256 || l[PKCS_INPUT] > 256 || l[PKCS_OUTPUT] > 256) {
		ipsec_log(LOG_ERR, "Error in rsa_verf lengths => elen=%d, nlen=%d, inplen=%d, siglen=%d\n", (int)l[PKCS_E],
		    (int)l[PKCS_N], (int)l[PKCS_INPUT], (int)l[PKCS_OUTPUT]);
		return EMSGSIZE;
	}
	struct pkcs_es_rsa_verify img;
	memset(&img, 0, sizeof(img));
	img.id = pp.h.async_id;
	if (int e = put_all(pp, { { PKCS_N, img.n, 256 }, { PKCS_E, img.e, 256 }, { PKCS_INPUT, img.input, 256 },
	    { PKCS_OUTPUT, img.sig, 256 } }))
		return e;
	img.input_bits = l[PKCS_INPUT] * 8;
	img.sig_bits = l[PKCS_OUTPUT] * 8;
	img.n_bits = bits16(l[PKCS_N]);
	img.e_bits = bits16(l[PKCS_E]);
	return hand_over(reinterpret_cast<uint8_t *>(&img), pp, PKCS_ES_RSA_VERIFY,
	    "%s(%d): RSA Verification failed with error %s\n");
}

int dsa_sign(const pkcs_parts &pp)
{
	const uint32_t *l = pp.len;
	// The image's input slot has 256 bytes, but an input of exactly 20 is required.
	if (l[PKCS_Q] != 20 || l[PKCS_X] != 20 || l[PKCS_P] != l[PKCS_G] || l[PKCS_INPUT] != 20 || l[PKCS_P] > 128 ||
	    l[PKCS_G] > 128) {
		ipsec_log(LOG_ERR, "Error in dsa_sign lengths => plen=%d, qlen=%d, glen=%d, xlen=%d, inplen=%d\n",
		    (int)l[PKCS_P], (int)l[PKCS_Q], (int)l[PKCS_G], (int)l[PKCS_X], (int)l[PKCS_INPUT]);
		return EMSGSIZE;
	}
	struct pkcs_es_dsa_sign img;
	memset(&img, 0, sizeof(img));
	img.id = pp.h.async_id;
	if (int e = put_all(pp, { { PKCS_Q, img.q, 20 }, { PKCS_P, img.p, 128 }, { PKCS_G, img.g, 128 },
	    { PKCS_X, img.x, 20 }, { PKCS_INPUT, img.input, 20 } }))
		return wiped(&img, sizeof(img), e);
	img.input_bits = l[PKCS_INPUT] * 8;
	img.c1a = 1;
	img.p_bits = bits16(l[PKCS_P]);
	img.c1b = 1;
	return wiped(&img, sizeof(img),
	    hand_over(reinterpret_cast<uint8_t *>(&img), pp, PKCS_ES_DSA_SIGN, "%s(%d): DSA Sign failed with error %s\n"));
}

int dsa_verify(const pkcs_parts &pp)
{
	const uint32_t *l = pp.len;
	if (l[PKCS_P] != l[PKCS_G] || l[PKCS_P] != l[PKCS_Y] || l[PKCS_Q] != 20 || l[PKCS_INPUT] != 20 ||
	    l[PKCS_OUTPUT] != 40 || l[PKCS_P] > 128) {
		ipsec_log(LOG_ERR,
		    "Error in dsa_verf lengths => plen=%d, qlen=%d, glen=%d, ylen=%d, inplen=%d, siglen=%d \n",
		    (int)l[PKCS_P], (int)l[PKCS_Q], (int)l[PKCS_G], (int)l[PKCS_Y], (int)l[PKCS_INPUT], (int)l[PKCS_OUTPUT]);
		return EMSGSIZE;
	}
	struct pkcs_es_dsa_verify img;
	memset(&img, 0, sizeof(img));
	img.id = pp.h.async_id;
	if (int e = put_all(pp, { { PKCS_Q, img.q, 20 }, { PKCS_P, img.p, 128 }, { PKCS_G, img.g, 128 },
	    { PKCS_Y, img.y, 128 }, { PKCS_INPUT, img.input, 20 } }))
		return e;
	// The 40-byte signature is r then s, each turned on its own.
	const uint8_t *sig = pp.p[PKCS_OUTPUT];
	// The length 40 was required above, so sig is not null here. For i = 0, r takes byte 19 and s
	// byte 39; turning all 40 bytes in one go would swap r and s.
	for (int i = 0; i < 20; i++) {
		img.r[i] = sig[19 - i];
		img.s[i] = sig[39 - i];
	}
	img.input_bits = l[PKCS_INPUT] * 8;
	img.c1 = 1;
	img.p_bits = bits16(l[PKCS_P]);
	return hand_over(reinterpret_cast<uint8_t *>(&img), pp, PKCS_ES_DSA_VERIFY,
	    "%s(%d): DSA Verification failed with error %s\n");
}

int dh_generate(const pkcs_parts &pp)
{
	const uint32_t *l = pp.len;
	if (l[PKCS_N] <= 3 || l[PKCS_N] < l[PKCS_G] || l[PKCS_G] > 128 || l[PKCS_N] > 128) {
		ipsec_log(LOG_ERR, "Error in dh_gen lengths => glen=%d, nlen=%d\n", (int)l[PKCS_G], (int)l[PKCS_N]);
		return EMSGSIZE;
	}
	struct pkcs_es_dh_gen img;
	memset(&img, 0, sizeof(img));
	img.id = pp.h.async_id;
	if (int e = put_all(pp, { { PKCS_G, img.g, 128 }, { PKCS_N, img.n, 128 } }))
		return e;
	img.c32 = 32;
	img.c1 = 1;
	img.n_bits = bits16(l[PKCS_N]);
	img.g_bits = bits16(l[PKCS_G]);
	return hand_over(reinterpret_cast<uint8_t *>(&img), pp, PKCS_ES_DH_GEN,
	    "%s(%d): DH Generation failed with error %s\n");
}

int dh_compute(const pkcs_parts &pp)
{
	const uint32_t *l = pp.len;
	// y has to keep its leading zero bytes to be as long as n; x may be shorter.
	if (l[PKCS_X] > l[PKCS_N] || l[PKCS_Y] != l[PKCS_N] || l[PKCS_N] > 128) {
		ipsec_log(LOG_ERR, "Error in dh_comp lengths => nlen=%d, ylen=%d, xlen=%d\n", (int)l[PKCS_N], (int)l[PKCS_Y],
		    (int)l[PKCS_X]);
		return EMSGSIZE;
	}
	struct pkcs_es_dh_comp img;
	memset(&img, 0, sizeof(img));
	img.id = pp.h.async_id;
	if (int e = put_all(pp, { { PKCS_Y, img.y, 128 }, { PKCS_X, img.x, 128 }, { PKCS_N, img.n, 128 } }))
		return wiped(&img, sizeof(img), e);
	img.n_bits = bits16(l[PKCS_N]);
	img.x_bits = bits16(l[PKCS_X]);
	return wiped(&img, sizeof(img), hand_over(reinterpret_cast<uint8_t *>(&img), pp, PKCS_ES_DH_COMP,
	    "%s(%d): DH Computation failed with error %s\n"));
}

} // namespace

void pkcs_dump_cmd_brief(const struct ipsec_pkcs_msg *h, int pri)
{
	static const char *const names[PKCS_NPARTS] = { "e", "n", "p", "q", "dp", "dq", "pinv", "g", "x", "y", "input",
		"output", "ifdname", "other" };
	char line[400];
	int at = snprintf(line, sizeof(line), "Async id = %d; Crypt Op = %d; ", (int)h->async_id, (int)h->crypto_op);
	// snprintf returns the length it wanted, so at can pass the buffer's end when text is cut; the
	// test stops before sizeof(line) - at would wrap.
	for (int i = 0; i < PKCS_NPARTS - 1 && at > 0 && at < (int)sizeof(line); i++)
		at += snprintf(line + at, sizeof(line) - (size_t)at, "%s len = %d; ", names[i], (int)h->len[i]);
	if (h->len[PKCS_OTHER] != 0 && at > 0 && at < (int)sizeof(line))
		snprintf(line + at, sizeof(line) - (size_t)at, "other len = %d;", (int)h->len[PKCS_OTHER]);
	ipsec_log(pri, "%s\n", line);
}

int ipsec_do_pkcs_rsa(const uint8_t *msg, uint32_t total, int, int op)
{
	pkcs_parts pp;
	locate(msg, total, &pp);
	switch (op) {
	case PKCS_RSA_SIGN:
		return rsa_sign(pp);
	case PKCS_RSA_VERIFY:
		return rsa_verify(pp);
	case PKCS_RSA_ENCRYPT:
		ipsec_log(LOG_ERR, "RSA Encryption not supported\n");
		return EINVAL;
	default:
		ipsec_log(LOG_ERR, "RSA Decryption not supported\n");
		return EINVAL;
	}
}

int ipsec_do_pkcs_dh(const uint8_t *msg, uint32_t total)
{
	pkcs_parts pp;
	locate(msg, total, &pp);
	// Whatever is not generate is computed, so the caller must have sorted out foreign codes, as
	// ipsec_pkcs_request does.
	return pp.h.crypto_op == PKCS_DH_GENERATE ? dh_generate(pp) : dh_compute(pp);
}

int ipsec_do_pkcs_dsa(const uint8_t *msg, uint32_t total)
{
	pkcs_parts pp;
	locate(msg, total, &pp);
	return pp.h.crypto_op == PKCS_DSA_SIGN ? dsa_sign(pp) : dsa_verify(pp);
}

int ipsec_pkcs_request(const uint8_t *msg, uint32_t total)
{
	if (msg == nullptr || total < IPSEC_PKCS_HDRLEN)
		return EMSGSIZE;
	struct ipsec_pkcs_msg h;
	memcpy(&h, msg, sizeof(h));
	if (ipsec_debug_level >= LOG_DEBUG) {
		ipsec_log(LOG_DEBUG, "Dumping PKCS request\n");
		pkcs_dump_cmd_brief(&h, LOG_DEBUG);
	}
	switch (h.crypto_op) {
	case PKCS_DH_GENERATE:
	case PKCS_DH_COMPUTE:
		return ipsec_do_pkcs_dh(msg, total);
	case PKCS_DSA_SIGN:
	case PKCS_DSA_VERIFY:
		return ipsec_do_pkcs_dsa(msg, total);
	case PKCS_RSA_SIGN:
	case PKCS_RSA_VERIFY:
	case PKCS_RSA_ENCRYPT:
	case PKCS_RSA_DECRYPT:
		return ipsec_do_pkcs_rsa(msg, total, 0, (int)h.crypto_op);
	default:
		ipsec_log(LOG_ERR, "%s(%d): Unknown cryto type - %d\n", "ipsec_pkcs_request", __LINE__, (int)h.crypto_op);
		return EINVAL;
	}
}

int pkcs_es_to_crypto_op(int es_op)
{
	switch (es_op) {
	case PKCS_ES_DH_GEN:
		return PKCS_DH_GENERATE;
	case PKCS_ES_DH_COMP:
		return PKCS_DH_COMPUTE;
	case PKCS_ES_RSA_SIGN:
		return PKCS_RSA_SIGN;
	case PKCS_ES_RSA_VERIFY:
		return PKCS_RSA_VERIFY;
	case PKCS_ES_DSA_SIGN:
		return PKCS_DSA_SIGN;
	case PKCS_ES_DSA_VERIFY:
		return PKCS_DSA_VERIFY;
	default:
		// 0 is none of the message's operation codes.
		return 0;
	}
}

void ipsec_pkcs_reply(const struct pkcs_es_reply *reply, int es_op)
{
	if (ipsec_pkcs_hooks.reply != nullptr)
		ipsec_pkcs_hooks.reply(1, pkcs_es_to_crypto_op(es_op), reply);
}

void pkcs_prepare_buffer(uint8_t *buf, size_t len)
{
	for (size_t k = 0; k < len; k++)
		buf[k] = (uint8_t)k;
}

void pkcs_test_reply(int es_op, uint32_t word0, uint32_t id)
{
	struct pkcs_es_reply r;
	memset(&r, 0, sizeof(r));
	r.ifd = word0;
	r.id = id;
	switch (es_op) {
	case PKCS_ES_DH_GEN:
		// The bit counts match the filled arrays: 128 bytes are 1024 bits, and the 256 of an RSA
		// signature 2048.
		r.u.dh_gen.bits1 = r.u.dh_gen.bits2 = 1024;
		pkcs_prepare_buffer(r.u.dh_gen.v1, sizeof(r.u.dh_gen.v1));
		pkcs_prepare_buffer(r.u.dh_gen.v2, sizeof(r.u.dh_gen.v2));
		break;
	case PKCS_ES_DH_COMP:
		r.u.dh_comp.bits = 1024;
		pkcs_prepare_buffer(r.u.dh_comp.v, sizeof(r.u.dh_comp.v));
		break;
	case PKCS_ES_RSA_SIGN:
		r.u.rsa_sign.bits = 2048;
		pkcs_prepare_buffer(r.u.rsa_sign.sig, sizeof(r.u.rsa_sign.sig));
		break;
	case PKCS_ES_RSA_VERIFY:
	case PKCS_ES_DSA_VERIFY:
		// No signature is looked at: a verification in test mode ends with 0 whatever its
		// operands.
		r.u.verify = 0;
		break;
	case PKCS_ES_DSA_SIGN:
		pkcs_prepare_buffer(r.u.dsa_sig, sizeof(r.u.dsa_sig));
		break;
	default:
		// An unknown operation is still answered, but with a null record, so a listener has to
		// test the pointer.
		if (ipsec_pkcs_hooks.reply != nullptr)
			ipsec_pkcs_hooks.reply(1, 0, nullptr);
		return;
	}
	ipsec_pkcs_reply(&r, es_op);
}
