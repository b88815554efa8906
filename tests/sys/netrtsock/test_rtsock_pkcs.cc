// PKCS requests on routing sockets, as bytes: the lengths each operation
// accepts, the engine's request image (numbers turned, lengths in bits),
// the driver's refusals, and in test mode the made-up reply reaching the
// subscribers of topic 17 as a type-45 message; operand bytes never in a
// log line.
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/netinet/ipsec/ipsec_pkcs.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_ipsec.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

constexpr uint8_t SECRET = 0xa5;

// A request of one crypto operation; parts[i] bytes of part i, each
// counting up from its own start byte (the other part of SECRET bytes).
struct kt_pkcs_req {
	uint32_t crypto_op, id = 4242;
	uint16_t len[PKCS_NPARTS] = {};
	const char *ifd = nullptr;
	uint8_t op = RTM_ADD;
	uint32_t n = 0;
	explicit kt_pkcs_req(uint32_t o) : crypto_op(o) {}
	kt_pkcs_req &with(int part, uint16_t bytes)
	{
		len[part] = bytes;
		return *this;
	}
	// The message; short_by bytes taken off its end.
	struct mbuf *mbuf(uint32_t short_by = 0)
	{
		static uint8_t b[2048];
		memset(b, 0, sizeof(b));
		struct ipsec_pkcs_msg h;
		memset(&h, 0, sizeof(h));
		h.version = 99;
		h.type = RTS_TYPE_PKCS;
		h.op = op;
		h.hdrlen = IPSEC_PKCS_HDRLEN;
		h.async_id = id;
		h.crypto_op = crypto_op;
		if (ifd != nullptr)
			len[PKCS_IFDNAME] = (uint16_t)(strlen(ifd) + 1);
		uint32_t at = IPSEC_PKCS_HDRLEN;
		for (int i = 0; i < PKCS_NPARTS; i++) {
			h.len[i] = len[i];
			for (uint32_t k = 0; k < len[i]; k++)
				b[at + k] = i == PKCS_OTHER ? SECRET : (uint8_t)(0x10 * i + k);
			if (i == PKCS_IFDNAME && ifd != nullptr)
				memcpy(b + at, ifd, len[i]);
			at += (len[i] + 3u) & ~3u;
		}
		n = at - short_by;
		h.msglen = n;
		memcpy(b, &h, sizeof(h));
		return kt_rts_mbuf(b, n);
	}
};

kt_pkcs_req rsa_sign(uint16_t p = 128, uint16_t q = 128)
{
	kt_pkcs_req r(PKCS_RSA_SIGN);
	r.with(PKCS_P, p).with(PKCS_Q, q).with(PKCS_DP, p).with(PKCS_DQ, q).with(PKCS_PINV, q).with(PKCS_INPUT, 256);
	return r;
}
kt_pkcs_req dsa_verify(uint16_t sig)
{
	kt_pkcs_req r(PKCS_DSA_VERIFY);
	r.with(PKCS_P, 128).with(PKCS_G, 128).with(PKCS_Y, 128).with(PKCS_Q, 20).with(PKCS_INPUT, 20).with(PKCS_OUTPUT, sig);
	return r;
}
kt_pkcs_req dh_generate(uint16_t n, uint16_t g)
{
	kt_pkcs_req r(PKCS_DH_GENERATE);
	r.with(PKCS_N, n).with(PKCS_G, g);
	return r;
}

// The driver's view: the last image and its operation.
uint8_t kt_pkcs_image[PKCS_ES_IMAGE_MAX];
int kt_pkcs_es_op, kt_pkcs_calls;
int kt_pkcs_capture(void *image, const char *, int es_op, int)
{
	static const uint32_t sizes[] = { sizeof(struct pkcs_es_dh_gen), sizeof(struct pkcs_es_dh_comp),
		sizeof(struct pkcs_es_rsa_sign), sizeof(struct pkcs_es_rsa_verify), sizeof(struct pkcs_es_dsa_sign),
		sizeof(struct pkcs_es_dsa_verify) };
	memcpy(kt_pkcs_image, image, sizes[es_op - PKCS_ES_DH_GEN]);
	kt_pkcs_es_op = es_op;
	kt_pkcs_calls++;
	return 0;
}

struct kt_pkcs_mode {
	int saved_testing = ipsec_pkcs_testing;
	int (*saved_op)(void *, const char *, int, int) = ipsec_pkcs_hooks.es_op;
	kt_pkcs_mode(int testing, bool capture)
	{
		ipsec_pkcs_testing = testing;
		if (capture)
			ipsec_pkcs_hooks.es_op = kt_pkcs_capture;
		kt_pkcs_calls = 0;
	}
	~kt_pkcs_mode()
	{
		ipsec_pkcs_testing = saved_testing;
		ipsec_pkcs_hooks.es_op = saved_op;
	}
};

} // namespace

KTEST(RtsockPkcs, LengthsEachOperationAccepts)
{
	kt_pkcs_mode mode(0, true);
	struct socket *so = kt_rts_socket();
	struct row {
		const char *what;
		kt_pkcs_req req;
		int error;
	};
	kt_pkcs_req all_absent(PKCS_RSA_SIGN);
	kt_pkcs_req enc(PKCS_RSA_ENCRYPT), dec(PKCS_RSA_DECRYPT), unknown(11);
	kt_pkcs_req dh_comp(PKCS_DH_COMPUTE);
	dh_comp.with(PKCS_N, 64).with(PKCS_Y, 64).with(PKCS_X, 65);
	kt_pkcs_req dsa_sign(PKCS_DSA_SIGN);
	dsa_sign.with(PKCS_P, 64).with(PKCS_G, 64).with(PKCS_Q, 20).with(PKCS_X, 20).with(PKCS_INPUT, 20);
	kt_pkcs_req dsa_sign_short = dsa_sign;
	dsa_sign_short.with(PKCS_X, 19);
	kt_pkcs_req verify(PKCS_RSA_VERIFY);
	verify.with(PKCS_E, 3).with(PKCS_N, 256).with(PKCS_INPUT, 256).with(PKCS_OUTPUT, 256);
	kt_pkcs_req verify_long = verify;
	verify_long.with(PKCS_N, 257);
	kt_pkcs_req with_other = rsa_sign();
	with_other.with(PKCS_OTHER, 8);
	const row rows[] = {
		{ "RSA sign at the slots' sizes", rsa_sign(), 0 },
		{ "RSA sign with p of 129 bytes", rsa_sign(129), EMSGSIZE },
		{ "RSA sign with q unlike pinv", rsa_sign(128, 64).with(PKCS_PINV, 32), EMSGSIZE },
		{ "RSA sign with every operand absent", all_absent, EMSGSIZE },
		{ "RSA sign with an unused part", with_other, 0 },
		{ "RSA verify", verify, 0 },
		{ "RSA verify with n of 257 bytes", verify_long, EMSGSIZE },
		{ "DSA sign", dsa_sign, 0 },
		{ "DSA sign with a 19-byte x", dsa_sign_short, EMSGSIZE },
		{ "DSA verify", dsa_verify(40), 0 },
		{ "DSA verify with a 41-byte signature", dsa_verify(41), EMSGSIZE },
		{ "DH generate", dh_generate(128, 1), 0 },
		{ "DH generate with n of 3 bytes", dh_generate(3, 1), EMSGSIZE },
		{ "DH generate with g longer than n", dh_generate(64, 65), EMSGSIZE },
		{ "DH compute with x longer than n", dh_comp, EMSGSIZE },
		{ "RSA encrypt", enc, EINVAL },
		{ "RSA decrypt", dec, EINVAL },
		{ "operation 11", unknown, EINVAL },
	};
	for (const row &r : rows) {
		kt_pkcs_req req = r.req;
		const int calls = kt_pkcs_calls;
		KT_EXPECT_EQ(kt_rts_send(so, req.mbuf()), r.error);
		KT_EXPECT_EQ(kt_pkcs_calls - calls, r.error == 0 ? 1 : 0);
		if (kt_pkcs_calls - calls != (r.error == 0 ? 1 : 0))
			printf("RtsockPkcs: %s\n", r.what);
	}
	soclose(so);
}

// The message's own checks: a total short of its header or its parts, a
// header shorter than the type's, the get-and-add operations.
KTEST(RtsockPkcs, MessagesShortOfTheirPartsAreRefused)
{
	kt_pkcs_mode mode(1, false);
	struct socket *so = kt_rts_socket();
	int klog = kt_klog_open();
	KT_ASSERT_TRUE(klog >= 0);
	u_int seq = msgbufp->write_seq;
	kt_pkcs_req r = rsa_sign();
	KT_EXPECT_EQ(kt_rts_send(so, r.mbuf(1)), EMSGSIZE);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "rts_pkcsreqmproc("));
	struct row {
		uint16_t hdrlen;
		uint8_t op;
		int error;
	} rows[] = { { 60, RTM_ADD, EINVAL }, { 4000, RTM_ADD, EMSGSIZE }, { IPSEC_PKCS_HDRLEN, RTM_ADDGET, EOPNOTSUPP },
		{ IPSEC_PKCS_HDRLEN, RTM_CHANGEGET, EOPNOTSUPP } };
	for (const row &w : rows) {
		kt_pkcs_req q = rsa_sign();
		q.op = w.op;
		struct mbuf *m = q.mbuf();
		m_copyback(m, (int)offsetof(struct ipsec_pkcs_msg, hdrlen), 2, &w.hdrlen);
		KT_EXPECT_EQ(kt_rts_send(so, m), w.error);
	}
	kt_klog_close(klog);
	soclose(so);
}

// The image the engine gets: the request id, numbers least significant
// byte first in their slots, lengths in bits, the constants.
KTEST(RtsockPkcs, RequestImagesTurnTheNumbers)
{
	kt_pkcs_mode mode(0, true);
	struct socket *so = kt_rts_socket();
	kt_pkcs_req r = rsa_sign(128, 64);
	KT_ASSERT_EQ(kt_rts_send(so, r.mbuf()), 0);
	KT_ASSERT_EQ(kt_pkcs_es_op, PKCS_ES_RSA_SIGN);
	struct pkcs_es_rsa_sign s;
	memcpy(&s, kt_pkcs_image, sizeof(s));
	KT_EXPECT_EQ(s.ifd, 0u);
	KT_EXPECT_EQ(s.id, 4242u);
	KT_EXPECT_EQ(s.input_bits, 2048u);
	KT_EXPECT_EQ(s.p_bits, 1024u);
	KT_EXPECT_EQ(s.q_bits, 512u);
	// p's bytes counted up from 0x20: its last byte leads the slot.
	KT_EXPECT_EQ(s.p[0], (uint8_t)(0x20 + 127));
	KT_EXPECT_EQ(s.p[127], 0x20);
	KT_EXPECT_EQ(s.q[0], (uint8_t)(0x30 + 63));
	KT_EXPECT_EQ(s.q[64], 0);
	KT_EXPECT_EQ(s.input[255], (uint8_t)0xa0);

	KT_ASSERT_EQ(kt_rts_send(so, dsa_verify(40).mbuf()), 0);
	struct pkcs_es_dsa_verify v;
	memcpy(&v, kt_pkcs_image, sizeof(v));
	KT_EXPECT_EQ(v.c1, 1u);
	KT_EXPECT_EQ(v.p_bits, 1024u);
	KT_EXPECT_EQ(v.input_bits, 160u);
	// r and s are the signature's halves, each turned on its own.
	KT_EXPECT_EQ(v.r[0], (uint8_t)(0xb0 + 19));
	KT_EXPECT_EQ(v.r[19], 0xb0);
	KT_EXPECT_EQ(v.s[0], (uint8_t)(0xb0 + 39));
	KT_EXPECT_EQ(v.s[19], (uint8_t)(0xb0 + 20));

	KT_ASSERT_EQ(kt_rts_send(so, dh_generate(128, 1).mbuf()), 0);
	struct pkcs_es_dh_gen g;
	memcpy(&g, kt_pkcs_image, sizeof(g));
	KT_EXPECT_EQ(g.c32, 32u);
	KT_EXPECT_EQ(g.c1, 1u);
	KT_EXPECT_EQ(g.n_bits, 1024u);
	KT_EXPECT_EQ(g.g_bits, 8u);
	KT_EXPECT_EQ(g.g[0], 0x70);
	KT_EXPECT_EQ(g.g[1], 0);
	soclose(so);
}

// Without test mode the driver needs a device: none named, or one that
// is not there, is EINVAL with the driver's line.
KTEST(RtsockPkcs, TheDriverNeedsANamedDevice)
{
	kt_pkcs_mode mode(0, false);
	struct socket *so = kt_rts_socket();
	int klog = kt_klog_open();
	KT_ASSERT_TRUE(klog >= 0);
	u_int seq = msgbufp->write_seq;
	kt_pkcs_req r = rsa_sign();
	KT_EXPECT_EQ(kt_rts_send(so, r.mbuf()), EINVAL);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "CRYPTO:if_pfe_es_pkcs_op: data is null."));
	seq = msgbufp->write_seq;
	r.ifd = "es-9/9/9";
	KT_EXPECT_EQ(kt_rts_send(so, r.mbuf()), EINVAL);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "CRYPTO:if_pfe_es_pkcs_op: Invalid ifd (es-9/9/9)."));
	KT_EXPECT_TRUE(kt_rts_logged(seq, "RSA Sign failed with error"));
	kt_klog_close(klog);
	soclose(so);
}

// Test mode: each operation's made-up reply reaches topic 17's subscribers
// as a type-45 message, its numbers turned back; a socket not subscribed
// hears nothing; the operands' bytes reach no log line.
KTEST(RtsockPkcs, TestModeRepliesReachTheSubscribers)
{
	kt_pkcs_mode mode(1, false);
	struct socket *writer = kt_rts_socket(), *sub = kt_rts_socket(), *quiet = kt_rts_socket();
	sotortcb(sub)->rtcb_pid += 1000;
	sotortcb(quiet)->rtcb_pid += 1000;
	const int before = rts_pkcsreplylisteners;
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_PKCS), 0);
	KT_EXPECT_EQ(rts_pkcsreplylisteners, before + 1);
	const int saved_level = ipsec_debug_level;
	ipsec_debug_level = LOG_DEBUG;
	int klog = kt_klog_open();
	KT_ASSERT_TRUE(klog >= 0);
	u_int seq = msgbufp->write_seq;

	struct row {
		kt_pkcs_req req;
		uint32_t crypto_op;
		int part;           // the part the result fills, -1 none
		uint16_t bytes;
		int second;         // DH generate's second value
	};
	kt_pkcs_req with_secret = rsa_sign();
	with_secret.with(PKCS_OTHER, 16);
	kt_pkcs_req dsa_sign(PKCS_DSA_SIGN);
	dsa_sign.with(PKCS_P, 64).with(PKCS_G, 64).with(PKCS_Q, 20).with(PKCS_X, 20).with(PKCS_INPUT, 20);
	kt_pkcs_req dh_comp(PKCS_DH_COMPUTE);
	dh_comp.with(PKCS_N, 64).with(PKCS_Y, 64).with(PKCS_X, 64);
	const row rows[] = {
		{ with_secret, PKCS_RSA_SIGN, PKCS_OUTPUT, 256, -1 },
		{ dsa_sign, PKCS_DSA_SIGN, PKCS_OUTPUT, 40, -1 },
		{ dsa_verify(40), PKCS_DSA_VERIFY, -1, 0, -1 },
		{ dh_generate(128, 1), PKCS_DH_GENERATE, PKCS_X, 128, PKCS_Y },
		{ dh_comp, PKCS_DH_COMPUTE, PKCS_OUTPUT, 128, -1 },
	};
	for (const row &w : rows) {
		kt_pkcs_req req = w.req;
		req.id = 900 + w.crypto_op;
		KT_ASSERT_EQ(kt_rts_send(writer, req.mbuf()), 0);
		uint8_t got[1024];
		int len = kt_rts_recv(sub, got, sizeof(got));
		KT_ASSERT_TRUE(len >= (int)IPSEC_PKCS_HDRLEN);
		struct ipsec_pkcs_msg h;
		memcpy(&h, got, sizeof(h));
		KT_EXPECT_EQ(h.type, RTS_TYPE_PKCSREPLY);
		KT_EXPECT_EQ(h.version, 99);
		KT_EXPECT_EQ(h.async_id, 900 + w.crypto_op);
		KT_EXPECT_EQ(h.crypto_op, w.crypto_op);
		KT_EXPECT_EQ(h.status, 0u);
		KT_EXPECT_EQ(h.msglen, (uint32_t)len);
		uint32_t want = IPSEC_PKCS_HDRLEN;
		for (int i = 0; i < PKCS_NPARTS; i++) {
			uint16_t expect = i == w.part || i == w.second ? w.bytes : 0;
			KT_EXPECT_EQ(h.len[i], expect);
			want += (expect + 3u) & ~3u;
		}
		KT_EXPECT_EQ((uint32_t)len, want);
		if (w.part >= 0) {
			// The engine's bytes counted up from 0; DSA's halves turn
			// on their own.
			const uint8_t *p = got + IPSEC_PKCS_HDRLEN;
			if (w.crypto_op == PKCS_DSA_SIGN) {
				KT_EXPECT_EQ(p[0], 19);
				KT_EXPECT_EQ(p[20], 39);
				KT_EXPECT_EQ(p[39], 20);
			} else {
				KT_EXPECT_EQ(p[0], (uint8_t)(w.bytes - 1));
				KT_EXPECT_EQ(p[w.bytes - 1], 0);
			}
		}
		KT_EXPECT_EQ(kt_rts_records(sub), 0);
	}
	KT_EXPECT_EQ(kt_rts_records(quiet), 0);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "Dumping PKCS request"));
	KT_EXPECT_TRUE(kt_rts_logged(seq, "Dumping PKCS reply"));
	KT_EXPECT_TRUE(kt_rts_logged(seq, "other len = 16;"));
	static const char secret[] = { (char)SECRET, (char)SECRET, (char)SECRET, (char)SECRET, 0 };
	KT_EXPECT_FALSE(kt_rts_logged(seq, secret));
	ipsec_debug_level = saved_level;
	kt_klog_close(klog);

	KT_ASSERT_EQ(kt_rts_set_topics(sub, 0), 0);
	KT_EXPECT_EQ(rts_pkcsreplylisteners, before);
	soclose(writer);
	soclose(sub);
	soclose(quiet);
}
