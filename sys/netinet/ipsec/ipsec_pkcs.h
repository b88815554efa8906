#ifndef _NETINET_IPSEC_IPSEC_PKCS_H_
#define _NETINET_IPSEC_IPSEC_PKCS_H_

// Public-key operations relayed to the encryption-services engines: a
// daemon's PKCS request (routing-socket message 42) is checked, laid out
// in the engine's request image (numbers least significant byte first in
// fixed slots, lengths in bits) and handed to the driver; the engine's
// reply goes to the PKCS reply listeners (topic 17 of the routing socket).
// With net.inet.ipsec.pkcs_testing set every valid request is answered at
// once with a made-up reply.
//
// Locks: none; stateless. Requests run in the routing socket's writer,
// replies in the driver's peer thread.
#include <cstddef>
#include <cstdint>

// The request and reply message (types 42 and 45), host byte order; the
// fourteen operand parts follow the header in order, each padded to 4.
struct __attribute__((packed)) ipsec_pkcs_msg {
	uint32_t first;          // 0
	uint8_t version;         // 4
	uint8_t type;            // 5
	uint8_t op;              // 6
	uint8_t flags;           // 7
	uint32_t msglen;         // 8
	uint32_t seq;            // 12
	uint32_t word16;         // 16
	uint16_t hdrlen;         // 20
	uint8_t byte22;
	uint8_t byte23;
	uint32_t async_id;       // 24
	uint32_t crypto_op;      // 28
	uint32_t status;         // 32: reply only
	uint32_t verify;         // 36: reply only, a verification's result
	uint16_t len[14];        // 40: part lengths in bytes
};
static_assert(sizeof(struct ipsec_pkcs_msg) == 68, "the PKCS message's header is 68 bytes");
static_assert(offsetof(struct ipsec_pkcs_msg, async_id) == 24 && offsetof(struct ipsec_pkcs_msg, len) == 40);
inline constexpr uint32_t IPSEC_PKCS_HDRLEN = sizeof(struct ipsec_pkcs_msg);

// The parts, in message order.
enum {
	PKCS_E, PKCS_N, PKCS_P, PKCS_Q, PKCS_DP, PKCS_DQ, PKCS_PINV, PKCS_G, PKCS_X, PKCS_Y, PKCS_INPUT, PKCS_OUTPUT,
	PKCS_IFDNAME, PKCS_OTHER, PKCS_NPARTS
};

// Crypto operations of the message, and the engine's.
enum {
	PKCS_RSA_SIGN = 2, PKCS_RSA_VERIFY = 3, PKCS_RSA_ENCRYPT = 4, PKCS_RSA_DECRYPT = 5, PKCS_DSA_SIGN = 7,
	PKCS_DSA_VERIFY = 8, PKCS_DH_GENERATE = 9, PKCS_DH_COMPUTE = 10
};
enum {
	PKCS_ES_DH_GEN = 99, PKCS_ES_DH_COMP = 100, PKCS_ES_RSA_SIGN = 101, PKCS_ES_RSA_VERIFY = 102,
	PKCS_ES_DSA_SIGN = 103, PKCS_ES_DSA_VERIFY = 104
};

// The engine's request images. Word 0 is the driver's (the device index).
struct __attribute__((packed)) pkcs_es_dh_gen {
	uint32_t ifd, id;
	uint16_t c32, c1, n_bits, g_bits;
	uint8_t g[128], n[128], rest[128];
};
static_assert(sizeof(struct pkcs_es_dh_gen) == 400 && offsetof(struct pkcs_es_dh_gen, n) == 144);
struct __attribute__((packed)) pkcs_es_dh_comp {
	uint32_t ifd, id;
	uint16_t n_bits, x_bits;
	uint8_t y[128], x[128], n[128];
};
static_assert(sizeof(struct pkcs_es_dh_comp) == 396 && offsetof(struct pkcs_es_dh_comp, n) == 268);
struct __attribute__((packed)) pkcs_es_rsa_sign {
	uint32_t ifd, id, input_bits;
	uint16_t p_bits, q_bits;
	uint8_t p[128], q[128], dp[128], dq[128], pinv[128], input[256];
};
static_assert(sizeof(struct pkcs_es_rsa_sign) == 912 && offsetof(struct pkcs_es_rsa_sign, input) == 656);
struct __attribute__((packed)) pkcs_es_rsa_verify {
	uint32_t ifd, id, input_bits, sig_bits;
	uint16_t n_bits, e_bits;
	uint8_t n[256], e[256], input[256], sig[256];
};
static_assert(sizeof(struct pkcs_es_rsa_verify) == 1044 && offsetof(struct pkcs_es_rsa_verify, sig) == 788);
struct __attribute__((packed)) pkcs_es_dsa_sign {
	uint32_t ifd, id, input_bits;
	uint16_t c1a, p_bits, c1b, pad18;
	uint8_t q[20], p[128], g[128], x[20], input[256];
};
static_assert(sizeof(struct pkcs_es_dsa_sign) == 572 && offsetof(struct pkcs_es_dsa_sign, input) == 316);
struct __attribute__((packed)) pkcs_es_dsa_verify {
	uint32_t ifd, id, input_bits;
	uint16_t c1, p_bits;
	uint8_t q[20], p[128], g[128], y[128], input[128], r[20], s[20];
};
static_assert(sizeof(struct pkcs_es_dsa_verify) == 588 && offsetof(struct pkcs_es_dsa_verify, r) == 548);
inline constexpr size_t PKCS_ES_IMAGE_MAX = sizeof(struct pkcs_es_rsa_verify);

// The reply record the driver hands over (the largest, RSA sign and DH
// generate, end at 272).
struct __attribute__((packed)) pkcs_es_reply {
	uint32_t ifd, id, status;
	union {
		struct __attribute__((packed)) {
			uint32_t bits;
			uint8_t sig[256];
		} rsa_sign;
		struct __attribute__((packed)) {
			uint16_t bits1, bits2;
			uint8_t v1[128], v2[128];
		} dh_gen;
		struct __attribute__((packed)) {
			uint16_t bits, pad;
			uint8_t v[128];
		} dh_comp;
		uint8_t dsa_sig[40];
		uint32_t verify;
	} u;
};
static_assert(sizeof(struct pkcs_es_reply) == 272, "a PKCS reply record is 272 bytes");
static_assert(offsetof(struct pkcs_es_reply, u.dh_gen.v2) == 144 && offsetof(struct pkcs_es_reply, u.rsa_sign.sig) == 16);

// The driver's operation and the reply listeners, filled by the layers
// above (the engines' driver, the routing socket). Without a driver a
// request names no device (EINVAL).
struct ipsec_pkcs_ops {
	int (*es_op)(void *image, const char *ifd_name, int es_op, int unused);
	void (*reply)(int op, int crypto_op, const struct pkcs_es_reply *reply);
};
extern struct ipsec_pkcs_ops ipsec_pkcs_hooks;
extern int ipsec_pkcs_testing;

// A request of total bytes whose parts lie where its lengths say (the
// routing socket checked that); 0 when sent or answered in test mode.
int ipsec_pkcs_request(const uint8_t *msg, uint32_t total);
int ipsec_do_pkcs_rsa(const uint8_t *msg, uint32_t total, int unused, int op);
int ipsec_do_pkcs_dh(const uint8_t *msg, uint32_t total);
int ipsec_do_pkcs_dsa(const uint8_t *msg, uint32_t total);
void ipsec_pkcs_reply(const struct pkcs_es_reply *reply, int es_op);
void pkcs_test_reply(int es_op, uint32_t word0, uint32_t id);
void pkcs_prepare_buffer(uint8_t *buf, size_t len);
// The id, the operation and the lengths at priority pri; never operand bytes.
void pkcs_dump_cmd_brief(const struct ipsec_pkcs_msg *h, int pri);
int pkcs_es_to_crypto_op(int es_op);

#endif
