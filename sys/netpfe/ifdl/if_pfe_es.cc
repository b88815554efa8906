// The encryption-services engines' side of the PKCS relay: a request image
// for a named device goes to the engines of its slot as an IF Management
// message whose subtype is the engine operation; their answers come back
// with the same subtype and go to the relay's reply listeners.
#include "sys/netpfe/ifdl/if_pfe_es.h"

#include <cstddef>

#include "sys/net/if/if.h"
#include "sys/netinet/ipsec/ipsec_pkcs.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/if_pfe_macstats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/param.h"
#include "sys/sys/syslog.h"

namespace {

// Per engine operation: the image's size, its leading 32-bit words and the
// 16-bit fields the engines read in network order; the operands go as
// they are.
struct es_pkcs_format {
	uint16_t subtype;
	uint16_t len;
	uint8_t words;
	uint8_t nfields;
	uint16_t fields[4];
};

constexpr es_pkcs_format ES_PKCS_REQ[] = {
	{ PKCS_ES_DH_GEN, sizeof(pkcs_es_dh_gen), 2, 4,
	    { offsetof(pkcs_es_dh_gen, c32), offsetof(pkcs_es_dh_gen, c1), offsetof(pkcs_es_dh_gen, n_bits),
		offsetof(pkcs_es_dh_gen, g_bits) } },
	{ PKCS_ES_DH_COMP, sizeof(pkcs_es_dh_comp), 2, 2,
	    { offsetof(pkcs_es_dh_comp, n_bits), offsetof(pkcs_es_dh_comp, x_bits) } },
	{ PKCS_ES_RSA_SIGN, sizeof(pkcs_es_rsa_sign), 3, 2,
	    { offsetof(pkcs_es_rsa_sign, p_bits), offsetof(pkcs_es_rsa_sign, q_bits) } },
	{ PKCS_ES_RSA_VERIFY, sizeof(pkcs_es_rsa_verify), 4, 2,
	    { offsetof(pkcs_es_rsa_verify, n_bits), offsetof(pkcs_es_rsa_verify, e_bits) } },
	{ PKCS_ES_DSA_SIGN, sizeof(pkcs_es_dsa_sign), 3, 3,
	    { offsetof(pkcs_es_dsa_sign, c1a), offsetof(pkcs_es_dsa_sign, p_bits), offsetof(pkcs_es_dsa_sign, c1b) } },
	{ PKCS_ES_DSA_VERIFY, sizeof(pkcs_es_dsa_verify), 3, 2,
	    { offsetof(pkcs_es_dsa_verify, c1), offsetof(pkcs_es_dsa_verify, p_bits) } },
};

// The replies: how much of the record the operation's result fills (a
// shorter answer is refused) and the words and fields in network order.
constexpr es_pkcs_format ES_PKCS_REPLY[] = {
	{ PKCS_ES_DH_GEN, offsetof(pkcs_es_reply, u.dh_gen.v2) + sizeof(pkcs_es_reply{}.u.dh_gen.v2), 3, 2,
	    { offsetof(pkcs_es_reply, u.dh_gen.bits1), offsetof(pkcs_es_reply, u.dh_gen.bits2) } },
	{ PKCS_ES_DH_COMP, offsetof(pkcs_es_reply, u.dh_comp.v) + sizeof(pkcs_es_reply{}.u.dh_comp.v), 3, 1,
	    { offsetof(pkcs_es_reply, u.dh_comp.bits) } },
	{ PKCS_ES_RSA_SIGN, offsetof(pkcs_es_reply, u.rsa_sign.sig) + sizeof(pkcs_es_reply{}.u.rsa_sign.sig), 4, 0, {} },
	{ PKCS_ES_RSA_VERIFY, offsetof(pkcs_es_reply, u.verify) + sizeof(uint32_t), 4, 0, {} },
	{ PKCS_ES_DSA_SIGN, offsetof(pkcs_es_reply, u.dsa_sig) + sizeof(pkcs_es_reply{}.u.dsa_sig), 3, 0, {} },
	{ PKCS_ES_DSA_VERIFY, offsetof(pkcs_es_reply, u.verify) + sizeof(uint32_t), 4, 0, {} },
};
static_assert(sizeof(pkcs_es_reply) >= offsetof(pkcs_es_reply, u.rsa_sign.sig) + sizeof(pkcs_es_reply{}.u.rsa_sign.sig));

const es_pkcs_format *format_of(const es_pkcs_format (&t)[6], int subtype)
{
	for (const es_pkcs_format &f : t)
		if (f.subtype == subtype)
			return &f;
	return nullptr;
}

// The header's words and fields turned, in place: to network order going
// out, to host order coming in (the same swap on either side).
void turn_header(uint8_t *b, const es_pkcs_format &f, bool out)
{
	for (uint32_t w = 0; w < f.words; w++) {
		uint32_t v;
		memcpy(&v, b + 4 * w, 4);
		if (out)
			be32enc(b + 4 * w, v);
		else {
			v = be32dec(b + 4 * w);
			memcpy(b + 4 * w, &v, 4);
		}
	}
	for (uint32_t i = 0; i < f.nfields; i++) {
		uint16_t v;
		memcpy(&v, b + f.fields[i], 2);
		if (out)
			be16enc(b + f.fields[i], v);
		else {
			v = be16dec(b + f.fields[i]);
			memcpy(b + f.fields[i], &v, 2);
		}
	}
}

const struct if_pfe_msg_desc if_pfe_es_msg_block[] = {
	{ PKCS_ES_DH_GEN, IF_MSG_KEY_IFD, "Generate DH Public Key" },
	{ PKCS_ES_DH_COMP, IF_MSG_KEY_IFD, "Generate DH Shared Key" },
	{ PKCS_ES_RSA_SIGN, IF_MSG_KEY_IFD, "Generate RSA signature" },
	{ PKCS_ES_DSA_SIGN, IF_MSG_KEY_IFD, "Generate DSA signature" },
	{ PKCS_ES_RSA_VERIFY, IF_MSG_KEY_IFD, "Verify RSA signature" },
	{ PKCS_ES_DSA_VERIFY, IF_MSG_KEY_IFD, "Verify DSA signature" },
	{ 0, 0, nullptr },
};

} // namespace

int if_pfe_es_pkcs_op(void *image, const char *ifd_name, int subtype, int)
{
	if (image == nullptr || ifd_name == nullptr) {
		log(LOG_ERR, "CRYPTO:%s: data is null.\n", "if_pfe_es_pkcs_op");
		return EINVAL;
	}
	struct ifd_t *ifd = ifd_find(ifd_name, (uint32_t)strlen(ifd_name));
	if (ifd == nullptr) {
		log(LOG_ERR, "CRYPTO:%s: Invalid ifd (%s).\n", "if_pfe_es_pkcs_op", ifd_name);
		return EINVAL;
	}
	// A device the engines do not have is sent nothing.
	if (if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	const es_pkcs_format *f = format_of(ES_PKCS_REQ, subtype);
	if (f == nullptr)
		return EINVAL;
	auto *b = static_cast<uint8_t *>(image);
	const uint32_t index = ifd->ifd_index;
	memcpy(b, &index, 4);
	turn_header(b, *f, true);
	struct pfestat_mask sent;
	return if_pfe_ifd_slot_send(ifd, (uint16_t)subtype, b, f->len, false, &sent);
}

int if_pfe_es_ifdstat_ipc(struct ifd_t *ifd, const uint8_t *msg, int)
{
	if (ifd == nullptr || msg == nullptr)
		return EINVAL;
	struct pfe_ipc_hdr h;
	memcpy(&h, msg, sizeof(h));
	const es_pkcs_format *f = format_of(ES_PKCS_REPLY, h.subtype);
	if (f == nullptr)
		return -1;
	if (h.length < f->len) {
		log(LOG_ERR, "CRYPTO:%s: short reply %u of %u for subtype %u\n", "if_pfe_es_ifdstat_ipc",
		    (unsigned)h.length, (unsigned)f->len, (unsigned)h.subtype);
		return EINVAL;
	}
	struct pkcs_es_reply r;
	memset(&r, 0, sizeof(r));
	memcpy(&r, pfe_msg_body(msg), f->len);
	turn_header(reinterpret_cast<uint8_t *>(&r), *f, false);
	ipsec_pkcs_reply(&r, h.subtype);
	explicit_bzero(&r, sizeof(r));
	return 0;
}

bool if_pfe_es_device(const struct ifd_t *ifd)
{
	return ifd != nullptr && strncmp(ifd->ifd_name, "es-", 3) == 0;
}

namespace {

void if_pfe_es_init(void *)
{
	ipsec_pkcs_hooks.es_op = if_pfe_es_pkcs_op;
	if_pfe_msg_register(if_pfe_es_msg_block);
}

} // namespace

SYSINIT(if_pfe_es, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, if_pfe_es_init, nullptr);
