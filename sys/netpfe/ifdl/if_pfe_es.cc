// The encryption-services engines' driver. PKCS: a request image for a
// named device goes to the engines of its slot as an IF Management message
// whose subtype is the engine operation; their answers come back with the
// same subtype and go to the relay's reply listeners. SAs: each tunnel-mode
// SA's ifstate record (type 23) goes to the engines as an SA message
// (subtype 10), added and deleted.
#include "sys/netpfe/ifdl/if_pfe_es.h"

#include <cstddef>

#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netinet/ipsec/if_ipsec.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_pkcs.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netpfe/ifdl/if_pfe_es_wire.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_ipsec.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_es_dev.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/if_pfe_macstats.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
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
	// For a request this is the number of bytes sent, for a reply the least body length accepted
	// and the number of bytes copied.
	uint16_t len;
	uint8_t words;
	uint8_t nfields;
	// Byte offsets from the start of the image; just the first nfields entries are used.
	uint16_t fields[4];
};

// Word 0 of a request is the device's index, which if_pfe_es_pkcs_op writes before the words are
// turned. The offsets come from the structures themselves, so a field that moves is followed here,
// but a new 16-bit field needs an entry of its own and a higher nfields.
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
// The reply handler copies len bytes into one pkcs_es_reply on its stack, so a length in the table
// must not exceed the record.
static_assert(sizeof(pkcs_es_reply) >= offsetof(pkcs_es_reply, u.rsa_sign.sig) + sizeof(pkcs_es_reply{}.u.rsa_sign.sig));

// The parameter is a reference to an array of exactly six rows, so a table that gains or loses a
// row does not compile until this bound changes too. An unknown subtype gives null.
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
	// The values pass through memcpy because the image is a plain byte buffer with no promised
	// alignment. On a little-endian host the word 5 turns from 05 00 00 00 into 00 00 00 05; on a
	// big-endian host the bytes stay as they are.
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

// Replies to the device's crypto counts are taken by the reply handler.
const struct pfestat_ops es_stats_ops = {};

// The rows end at the one with a null text. Replies under these subtypes are matched to a device
// by its index, and if_pfe_es_ifdstat_ipc then sorts them by subtype.
const struct if_pfe_msg_desc if_pfe_es_msg_block[] = {
	{ IF_MSG_ES_IFD_STATS, IF_MSG_KEY_IFD, "Get ES ifd info" },
	// a unit's, but its body begins with the device's index as the device
	// rows' do: the unit is read from the word behind
	{ IF_MSG_ES_IFL_SA_INFO, IF_MSG_KEY_IFD, "Get ES SA info" },
	{ PKCS_ES_DH_GEN, IF_MSG_KEY_IFD, "Generate DH Public Key" },
	{ PKCS_ES_DH_COMP, IF_MSG_KEY_IFD, "Generate DH Shared Key" },
	{ PKCS_ES_RSA_SIGN, IF_MSG_KEY_IFD, "Generate RSA signature" },
	{ PKCS_ES_DSA_SIGN, IF_MSG_KEY_IFD, "Generate DSA signature" },
	{ PKCS_ES_RSA_VERIFY, IF_MSG_KEY_IFD, "Verify RSA signature" },
	{ PKCS_ES_DSA_VERIFY, IF_MSG_KEY_IFD, "Verify DSA signature" },
	{ 0, 0, nullptr },
};

} // namespace

// The caller's image must hold the operation's full length, as no size is passed. It is changed in
// place and left in network order, so passing the same image again would turn its header back on a
// little-endian host. A null argument, an unknown device or an unknown operation gives EINVAL.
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
	// The index goes in as a host-order word because turn_header turns word 0 together with the
	// others.
	memcpy(b, &index, 4);
	turn_header(b, *f, true);
	struct pfestat_mask sent;
	// The result tells about the sending alone. The answer comes later through
	// if_pfe_es_ifdstat_ipc, which hands it to ipsec_pkcs_reply.
	return if_pfe_ifd_slot_send(ifd, (uint16_t)subtype, b, f->len, false, &sent);
}

namespace {

// An engine's crypto counts: the request it answers must be the device's
// and still owed by its slot.
int crypto_counts_reply(struct ifd_t *ifd, const struct pfe_ipc_hdr &h, const uint8_t *msg, int slot)
{
	struct if_pfe_es_softc *d = if_pfe_es_softc_of(ifd);
	if (d == nullptr)
		return EINVAL;
	// The length is checked before the body is copied, so a short message cannot be read past its
	// end.
	if (h.length < sizeof(if_msg_es_ifd_stats_reply)) {
		log(LOG_ERR, "CRYPTO:%s: short reply %u of %u for subtype %u\n", "if_pfe_es_ifdstat_ipc",
		    (unsigned)h.length, (unsigned)sizeof(if_msg_es_ifd_stats_reply), (unsigned)h.subtype);
		return EINVAL;
	}
	if_msg_es_ifd_stats_reply r;
	memcpy(&r, pfe_msg_body(msg), sizeof(r));
	const uint16_t id = be16dec(r.req_id);
	struct pfestat_req *req = nullptr;
	// A negative slot is ruled out before it is cast to unsigned for the owes test. An answer that
	// fits no open request, such as one that comes after the request has ended, is logged and
	// dropped with 0.
	if (pfestat_req_get(id, &req) != 0 || req == nullptr || req->subtype != IF_MSG_ES_IFD_STATS ||
	    be32dec(r.ifd_index) != ifd->ifd_index || slot < 0 ||
	    !pfestat_req_owes(req, IPC_MSG_TYPE_IFM, IF_MSG_ES_IFD_STATS, 0, (uint32_t)slot)) {
		log(LOG_DEBUG, "%s: Could not get req for id=%d ifdname=%s ifd_index=%d\n", "if_pfe_es_ifdstat_ipc", (int)id,
		    ifd->ifd_name, (int)ifd->ifd_index);
		return 0;
	}
	// Counts asked for on behalf of a relay are not stored in this device's record. The answer is
	// still passed to pfestat_req_receive below, so the request sees its slot reply.
	if ((req->cflags & PFESTAT_CF_RELAY) == 0) {
		d->es_crypto_cnt[0] = be32dec(r.re_cnt);
		d->es_crypto_cnt[1] = be32dec(r.auth_fail_cnt);
		log(LOG_DEBUG, "%s(CRYPTO) - re_cnt: %u, auth_fail_cnt:%u\n", "if_pfe_es_ifdstat_ipc", d->es_crypto_cnt[0],
		    d->es_crypto_cnt[1]);
	}
	return pfestat_req_receive(req, 0, msg, slot);
}

} // namespace

// Reached from if_pfe_es_ifdstat_ipc for the SA info subtype. The unit is found by the index in
// the reply, and it must still exist and belong to the device the message came in for, or its
// counts could land on another device's unit.
int if_pfe_es_iflstat_ipc(struct ifd_t *ifd, const uint8_t *msg, int slot)
{
	if (ifd == nullptr || msg == nullptr)
		return EINVAL;
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->length < sizeof(if_msg_es_ifl_sa_info_reply)) {
		log(LOG_ERR, "CRYPTO:%s: short reply %u of %u for subtype %u\n", "if_pfe_es_iflstat_ipc", (unsigned)h->length,
		    (unsigned)sizeof(if_msg_es_ifl_sa_info_reply), (unsigned)h->subtype);
		return EINVAL;
	}
	if_msg_es_ifl_sa_info_reply r;
	memcpy(&r, pfe_msg_body(msg), sizeof(r));
	struct ifl_t *ifl = ifl_get_by_index(be32dec(r.ifl_index));
	if (ifl == nullptr || ifl->ifl_dev != ifd || be32dec(r.ifd_index) != ifd->ifd_index)
		return EINVAL;
	const uint16_t id = be16dec(r.req_id);
	struct pfestat_req *req = nullptr;
	if (pfestat_req_get(id, &req) != 0 || req == nullptr || req->subtype != IF_MSG_ES_IFL_SA_INFO || slot < 0 ||
	    !pfestat_req_owes(req, IPC_MSG_TYPE_IFM, IF_MSG_ES_IFL_SA_INFO, 0, (uint32_t)slot)) {
		log(LOG_DEBUG, "%s: Could not get req for id=%d ifdname=%s ifd_index=%d\n", "if_pfe_es_iflstat_ipc", (int)id,
		    ifd->ifd_name, (int)ifd->ifd_index);
		return 0;
	}
	if ((req->cflags & PFESTAT_CF_RELAY) == 0) {
		const struct ipsec_sa_counts c = { be32dec(r.fail_cnt), be32dec(r.rcv_num), be32dec(r.xmt_num) };
		log(LOG_DEBUG, "%s(CRYPTO) - fail_cnt: %u, rcv_num:%u, xmt_num:%u\n", "if_pfe_es_iflstat_ipc", c.fail_cnt,
		    c.rcv_num, c.xmt_num);
		// The cookies are taken from the reply, not from the unit's present SAs, so the counts go
		// with the pair that the engines answered for.
		ipsec_update_iff_sa_info(ifl, &c, be16dec(r.encrypt_cookie), be16dec(r.decrypt_cookie),
		    IPSEC_SA_INFO_STORE);
	}
	return pfestat_req_receive(req, 0, msg, slot);
}

namespace {

// A unit read: the engines' SA counts of its IPv4 family's two SAs first.
int ask_sa_counts(struct ifd_t *ifd, struct ifl_t *ifl)
{
	struct iff_t *iff = iff_find(ifl, AF_INET);
	// A direction without an SA keeps IPSEC_COOKIE_NONE, and the request is sent with that value.
	uint16_t enc = IPSEC_COOKIE_NONE, dec = IPSEC_COOKIE_NONE;
	ipsec_get_sa_index_from_iff(iff, &enc, &dec);
	if_msg_es_ifl_sa_info_req body = {};
	be32enc(body.ifd_index, ifd->ifd_index);
	be32enc(body.ifl_index, ifl->ifl_index);
	be16enc(body.encrypt_cookie, enc);
	be16enc(body.decrypt_cookie, dec);
	// The body leaves req_id zero and the ask carries the field's offset; the handlers use the id
	// in the replies to find the request again.
	struct if_pfe_ask ask = { { IF_MSG_ES_IFL_SA_INFO, 0 }, 1, &body, sizeof(body),
		offsetof(if_msg_es_ifl_sa_info_req, req_id), &es_stats_ops, nullptr };
	// The index is saved before the engines are asked, because the unit may be gone afterwards.
	// The lookup then compares pointers without reading through the old one.
	const uint32_t index = ifl->ifl_index;
	int e = if_pfe_ifd_ask_engines(ifd, &ask);
	log(LOG_DEBUG, "%s(CRYPTO) - sent msg for %d,%d, error:%d\n", "if_msg_es_get_sa_info", (int)enc, (int)dec, e);
	// the unit may have gone while the engines were asked
	if (e == 0 && ifl_get_by_index(index) != ifl)
		e = ENOENT;
	return e;
}

} // namespace

// Traffic counters go straight to the generic code, and kinds other than 0 and 2 are refused with
// -1. For a read the engines are asked first and the reply handlers store their counts, so that
// the generic part and the items added below come after fresh values. Failure to get them ends the
// read with that error.
int if_pfe_es_stat(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st)
{
	struct if_pfe_es_softc *sc = if_pfe_es_softc_of(ifd);
	if (sc == nullptr)
		return -1;
	if (kind == IFSTAT_TRAFFIC)
		return if_pfe_ifd_statsop(ifd, op, nullptr, kind, st);
	if (kind != 0 && kind != 2)
		return -1;
	if (ifl != nullptr) {
		if (op == IFR_GET || op == IFR_GETNEXT) {
			if (int e = ask_sa_counts(ifd, ifl); e != 0)
				return e;
		} else if (op == IFR_CLEAR) {
			ipsec_update_iff_sa_info(ifl, nullptr, IPSEC_COOKIE_NONE, IPSEC_COOKIE_NONE, IPSEC_SA_INFO_CLEAR);
		}
		return if_pfe_iflstat(ifd, op, ifl, kind, st);
	}
	if (op == IFR_CLEAR) {
		// Entries 0 and 1 are the counts as last reported and entries 2 and 3 are their values at
		// the last clear. With 120 and 3 reported, a clear stores 120 and 3 behind them; a later
		// read may give 150 and 4 next to 120 and 3, with no subtraction done here.
		sc->es_crypto_cnt[2] = sc->es_crypto_cnt[0];
		sc->es_crypto_cnt[3] = sc->es_crypto_cnt[1];
		return if_pfe_ifd_statsop(ifd, op, nullptr, kind, st);
	}
	if (op == IFR_GET || op == IFR_GETNEXT) {
		if_msg_es_ifd_stats_req body = {};
		be32enc(body.ifd_index, ifd->ifd_index);
		struct if_pfe_ask ask = { { IF_MSG_ES_IFD_STATS, 0 }, 1, &body, sizeof(body),
			offsetof(if_msg_es_ifd_stats_req, req_id), &es_stats_ops, "if_pfe_es_ifdstat: timed out\n" };
		if (int e = if_pfe_ifd_ask_engines(ifd, &ask); e != 0)
			return e;
	}
	// The room is taken from tlv_len before the generic call, and this saved value bounds the
	// items added below whatever the field holds by then.
	const uint32_t room = st != nullptr ? st->tlv_len : 0;
	int e = if_pfe_ifd_statsop(ifd, op, nullptr, kind, st);
	if (e != 0 || (op != IFR_GET && op != IFR_GETNEXT) || st == nullptr || st->tlv == nullptr)
		return e;
	// Each 8-byte item is two counts, starting at entry 0 and at entry 2. The first item that does
	// not fit stops the chain; this is logged, and the read still returns 0 with what was put
	// before it.
	if (!if_pfe_stat_put_tlv(st, room, ES_TLV_CRYPTO, &sc->es_crypto_cnt[0], 8) ||
	    !if_pfe_stat_put_tlv(st, room, ES_TLV_CRYPTO_CLEAR, &sc->es_crypto_cnt[2], 8) ||
	    !if_pfe_stat_put_tlv(st, room, ES_TLV_STAT_TIME, sc->pfe_send_mask, sizeof(sc->pfe_send_mask)))
		log(LOG_ERR, "%s: no room for the crypto counts of %s\n", "if_pfe_es_ifdstat", ifd->ifd_name);
	return 0;
}

// Sorts a device's replies by subtype: counts and SA info go to their own handlers and the rest
// must be a public-key operation. A subtype in none of these gives -1, while a short reply gives
// EINVAL.
int if_pfe_es_ifdstat_ipc(struct ifd_t *ifd, const uint8_t *msg, int slot)
{
	if (ifd == nullptr || msg == nullptr)
		return EINVAL;
	struct pfe_ipc_hdr h;
	memcpy(&h, msg, sizeof(h));
	if (h.subtype == IF_MSG_ES_IFD_STATS)
		return crypto_counts_reply(ifd, h, msg, slot);
	if (h.subtype == IF_MSG_ES_IFL_SA_INFO)
		return if_pfe_es_iflstat_ipc(ifd, msg, slot);
	const es_pkcs_format *f = format_of(ES_PKCS_REPLY, h.subtype);
	if (f == nullptr)
		return -1;
	if (h.length < f->len) {
		log(LOG_ERR, "CRYPTO:%s: short reply %u of %u for subtype %u\n", "if_pfe_es_ifdstat_ipc",
		    (unsigned)h.length, (unsigned)f->len, (unsigned)h.subtype);
		return EINVAL;
	}
	struct pkcs_es_reply r;
	// Just the part that the operation's result fills is copied, so the remainder of the record
	// must be zero before the listeners see it.
	memset(&r, 0, sizeof(r));
	memcpy(&r, pfe_msg_body(msg), f->len);
	turn_header(reinterpret_cast<uint8_t *>(&r), *f, false);
	ipsec_pkcs_reply(&r, h.subtype);
	// The record may hold a shared key or a signature, so it is wiped from the stack;
	// explicit_bzero is not dropped by the optimiser as a plain memset before return could be.
	explicit_bzero(&r, sizeof(r));
	return 0;
}

// A device is recognised by the driver it is bound to, not by its name or media type.
bool if_pfe_es_device(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_pfe != nullptr && ifd->ifd_pfe->driver == &if_pfe_es_driver;
}

namespace {

// What an SA message is made from: the live entry for an add, the frozen
// identity once the SA is gone.
struct es_sa_view {
	uint8_t mode, dir, proto;
	uint16_t cookie;
	// Copied into messages byte for byte, with no change of order.
	uint32_t spi, aux_spi;     // as stored
	uint32_t ifd_index, ifl_index;
	uint16_t index;
	const uint8_t *peer;       // the far end's IPv4 address, or null
	struct ifd_t *ifd;         // null once the device is gone
};

// A stored socket address's IPv4 address when it has one.
const uint8_t *addr_of(const uint8_t *sa, size_t room)
{
	// The first byte is the stored length and the IPv4 address sits at bytes 4 to 7, so both the
	// length and the room must reach 8.
	return sa[0] >= 8 && room >= 8 ? sa + 4 : nullptr;
}

// The SA's own values are filled in before the checks, so on false they are valid while the unit,
// device and their indexes are untouched. The caller starts from a zeroed view and can fill those
// from the frozen identity.
bool view_of_entry(const struct ipsec_sadb_entry *se, es_sa_view &v)
{
	v.mode = se->sadbe_mode;
	v.dir = se->sadbe_dir;
	v.proto = se->sadbe_proto;
	v.cookie = se->sadbe_cookie;
	v.spi = se->sadbe_spi;
	v.aux_spi = se->sadbe_aux_spi;
	v.index = se->sadbe_index;
	// The far end is the source of an inbound SA and the destination of the others.
	const struct sockaddr_in &far = se->sadbe_dir == IPSEC_SADB_DIR_IN ? se->sadbe_src : se->sadbe_dst;
	v.peer = far.sin_len >= 8 ? reinterpret_cast<const uint8_t *>(&far.sin_addr) : nullptr;
	if (se->sadbe_iff == nullptr || se->sadbe_iff->iff_ifl == nullptr || se->sadbe_iff->iff_ifl->ifl_dev == nullptr)
		return false;
	v.ifl_index = se->sadbe_iff->iff_ifl->ifl_index;
	v.ifd = se->sadbe_iff->iff_ifl->ifl_dev;
	v.ifd_index = v.ifd->ifd_index;
	return true;
}

// The identity holds indexes, not pointers, so it can outlive the unit and the device. The device
// is looked up afresh and may come back null, in which case the senders use 255 for its slot.
void view_of_ident(const struct rts_sadb_del_ident *d, uint16_t cookie, es_sa_view &v)
{
	v.mode = d->mode;
	v.dir = d->dir;
	v.proto = d->proto;
	v.cookie = cookie;
	v.spi = d->spi;
	v.aux_spi = d->aux_spi;
	v.index = d->index;
	v.ifd_index = d->ifd_index;
	v.ifl_index = d->ifl_index;
	v.peer = d->dir == IPSEC_SADB_DIR_IN ? addr_of(d->src, sizeof(d->src)) : addr_of(d->dst, sizeof(d->dst));
	v.ifd = d->ifd_index != 0 ? ifd_get_by_index(d->ifd_index) : nullptr;
}

// The auxiliary SPI is tested first: with one set the result is 2 even when the protocol is 51.
uint8_t encap_of(const es_sa_view &v) { return v.aux_spi != 0 ? 2 : v.proto == 51 ? 1 : 0; }

// The far end's octets go reversed.
void put_peer(uint8_t out[4], const uint8_t *a)
{
	// Without an address the field keeps the zeros of the cleared message. Otherwise the octets 1
	// 2 3 4 go out as 4 3 2 1.
	if (a == nullptr)
		return;
	for (int i = 0; i < 4; i++)
		out[i] = a[3 - i];
}

// The message must be zeroed beforehand, since keys, algorithms and the sequence number are
// written just when the SA has them. The device index, replay code and cookie are big-endian,
// while the SPIs go as stored.
void fill_add(if_msg_es_sa_add &b, const es_sa_view &v, const struct ipsec_sadb_entry *se, bool encrypt)
{
	be32enc(b.ifd_index, v.ifd_index);
	b.kind = ES_SA_ADD;
	memcpy(b.spi, &v.spi, 4);
	memcpy(b.aux_spi, &v.aux_spi, 4);
	const uint32_t w = se->sadbe_replay.wsize;
	// A window of 0 becomes 1, a window of 32 becomes 3 and other sizes become 0.
	be32enc(b.replay, w == 0 ? 1 : w == 32 ? 3 : 0);
	be16enc(b.cookie, v.cookie);
	put_peer(b.peer, v.peer);
	if (const struct ipsec_sadb_key *k = se->sadbe_auth_key) {
		// sa_message has already turned away a null ipsec_module_vector for this kind of SA.
		// Without a keyprep function the inner and outer fields stay zero.
		if (ipsec_module_vector->keyprep != nullptr)
			ipsec_module_vector->keyprep(k, b.auth_inner, b.auth_outer);
		b.auth_key_len = (uint8_t)(k->sadbk_bits / 8);
		// An algorithm other than 2 or 3 becomes 0, which clears has_auth below although the key
		// length is set.
		b.auth_alg = k->sadbk_alg == 2 ? 1 : k->sadbk_alg == 3 ? 2 : 0;
	}
	if (const struct ipsec_sadb_key *k = se->sadbe_enc_key) {
		const size_t n = k->sadbk_bits / 8;
		// The key is cut to the field's size, and the length sent is the cut one. A 192-bit key
		// counts as 24 bytes.
		memcpy(b.enc_key, k->sadbk_key, n < sizeof(b.enc_key) ? n : sizeof(b.enc_key));
		b.enc_key_len = (uint8_t)(n < sizeof(b.enc_key) ? n : sizeof(b.enc_key));
		// The numbers map differently from the authentication ones: here 2 stays 2 and 3 becomes
		// 1. An unknown algorithm gives 0 and so clears has_enc.
		b.enc_alg = k->sadbk_alg == 2 ? 2 : k->sadbk_alg == 3 ? 1 : 0;
	}
	b.encap = encap_of(v);
	b.encrypt = encrypt ? 1 : 0;
	b.has_enc = b.enc_alg != 0;
	b.one = 1;
	b.has_auth = b.auth_alg != 0;
	if (encrypt)
		be32enc(b.seq, se->sadbe_seq_snapshot);
}

// The SA's channel bookkeeping for one peer after its SA message.
void channels_update(struct pfe_peer_t *peer, int op, const es_sa_view &v, const struct ipsec_sadb_entry *se,
    bool have_family, struct rts_sadb_channels *ch, uint16_t rec_cookie, bool decrypt)
{
	// The peer's index picks its bit in the mask and its entry in the cookie array, so an index
	// outside the array ends the call before the shift.
	const int i = peer_index(peer);
	if (ch == nullptr || i < 0 || i >= RTS_SADB_CHAN_PEERS)
		return;
	const uint64_t bit = 1ull << i;
	const uint32_t fpc = v.ifd != nullptr ? v.ifd->ifd_media.ifm_fpc_slot : 255;
	struct ifl_t *ifl = v.ifd != nullptr ? ifl_get_by_index(v.ifl_index) : nullptr;
	// A delete message goes out just when the mask says this peer has the channel. The bookkeeping
	// is reset whatever the send returned, so a failed delete is not tried again from here.
	auto drop = [&](uint16_t cookie) {
		if (ch->mask & bit)
			(void)if_msg_es_ifl_channel_delete(v.ifl_index, cookie, peer, fpc);
		ch->mask &= ~bit;
		ch->cookie[i] = -1;
	};
	// A channel needs a live SA that asks for one, its family and a unit that still exists; a
	// delete does not want one.
	const bool want = op != RTM_DELETE && se != nullptr && se->sadbe_channel != 0 && have_family && ifl != nullptr;
	auto add = [&](struct ifl_t *encap) {
		// The bit is set after the peer has taken the message, so a failed add leaves the peer
		// marked as it was and a later drop does not delete a channel on its account.
		if (if_msg_es_ifl_channel_add(ifl, v.cookie, encap, peer) == 0) {
			ch->cookie[i] = (int16_t)v.cookie;
			ch->mask |= bit;
		}
	};
	// An inbound SA's channel has no encapsulating unit, so a change has nothing to move and is
	// ignored here.
	if (decrypt) {
		if (op == RTM_ADD) {
			if (want)
				add(nullptr);
			else
				ch->mask &= ~bit;
		} else if (op == RTM_DELETE)
			drop((uint16_t)ch->cookie[i]);
		return;
	}
	if (op == RTM_DELETE) {
		drop(rec_cookie);
		return;
	}
	// A change first removes the old channel and then adds it again with the tunnel's present
	// encapsulating unit. When sadbe_channel has been cleared, want is false and the removal is
	// all that happens.
	if (op == RTM_CHANGE)
		drop((uint16_t)ch->cookie[i]);
	if (want) {
		struct if_tunnel_data *tun = se->sadbe_iff != nullptr ? ipsec_get_tunnel_from_iff(se->sadbe_iff) : nullptr;
		add(tun != nullptr ? tun->iftun_encaps_ifl : nullptr);
	} else if (op == RTM_ADD) {
		// An add that wants no channel starts the peer with a clean entry, so that old bookkeeping
		// does not lead to a delete later.
		ch->mask &= ~bit;
		ch->cookie[i] = -1;
	}
}

} // namespace

namespace {

// The SA message of an add or delete to one peer: 0 when sent, -1 when
// not the peer's, else the error.
int sa_message(struct pfe_peer_t *peer, int op, const es_sa_view &v, const struct ipsec_sadb_entry *se, bool encrypt,
    bool pass, const char *who)
{
	// A pass-through SA carries no keys and can be sent without the IPsec module; the others need
	// it.
	if (!pass && ipsec_module_vector == nullptr)
		return -1;
	// Just a delete can come here without a device, because sadb_pfe_update turns such an add
	// away. It then goes out under slot and key 255 with an empty class mask.
	const uint32_t slot = v.ifd != nullptr ? v.ifd->ifd_media.ifm_fpc_slot : 255;
	const uint32_t key = v.ifd != nullptr ? if_pfe_slot_key(v.ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(v.ifd), peer)
					   : 255;
	const uint8_t cmask = v.ifd != nullptr ? get_peer_class_mask(v.ifd, peer) : 0;
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_ES_SA, key, 0, cmask))
		return -1;
	int error = 0;
	// A delete is built at the length of an add as well. Its shorter structure lies at the front,
	// and the rest stays zero.
	auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_ES_SA, sizeof(if_msg_es_sa_add)));
	if (b == nullptr)
		error = ENOMEM;
	else {
		(void)peer_build_ipc_relayg_filter(peer, b, slot, cmask, 2);
		bzero(b, sizeof(if_msg_es_sa_add));
		if (op == RTM_ADD) {
			auto &m = *reinterpret_cast<if_msg_es_sa_add *>(b);
			// A pass-through add names the device and cookie and sets the encrypt flag, with no
			// SPI, peer address or keys.
			if (pass) {
				be32enc(m.ifd_index, v.ifd_index);
				m.kind = ES_SA_ADD;
				be16enc(m.cookie, v.cookie);
				m.encrypt = 1;
			} else {
				// The entry is not null here: sadb_pfe_update turns an operation without a live
				// entry into a delete.
				fill_add(m, v, se, encrypt);
				log(LOG_DEBUG,
				    encrypt ? "CRYPTO:%s - Adding Encrypt SA with index:%d sequence number: %d\n"
					    : "CRYPTO:%s - Adding Decrypt SA with index:%d\n",
				    who, (int)v.index, (int)se->sadbe_seq_snapshot);
			}
		} else {
			auto &m = *reinterpret_cast<if_msg_es_sa_delete *>(b);
			m.kind = ES_SA_DELETE;
			be16enc(m.cookie, v.cookie);
			// A pass-through delete is keyed by its cookie alone; the others also give the device,
			// SPI, far end and encapsulation.
			if (!pass) {
				be32enc(m.ifd_index, v.ifd_index);
				memcpy(m.spi, &v.spi, 4);
				put_peer(m.peer, v.peer);
				m.encap = encap_of(v);
				log(LOG_DEBUG,
				    encrypt ? "CRYPTO:%s - Deleting Encrypt SA withindex:%d\n"
					    : "CRYPTO:%s - Deleting Decrypt SA with index:%d\n",
				    who, (int)v.index);
			}
		}
		error = peer_send(peer, b);
		if (error != 0)
			log(LOG_DEBUG, "CRYPTO:%s - PFE SA op: error:%d\n", who, error);
	}
	return error;
}

} // namespace

// ENXIO means that the engines lack the device or that this peer does not need the message.
// channels_update treats it like a failed send and does not mark the peer as having the channel.
int if_msg_es_ifl_channel_add(struct ifl_t *ifl, uint16_t cookie, struct ifl_t *encap, struct pfe_peer_t *peer)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr || peer == nullptr)
		return EINVAL;
	struct ifd_t *ifd = ifl->ifl_dev;
	log(LOG_DEBUG, "if_msg_es_ifl_channel_add(%u) channel 0x%x encap_ifl %d\n", ifl->ifl_index, (unsigned)cookie,
	    encap != nullptr ? (int)encap->ifl_index : -1);
	if (if_pfe_msg_ifd_present(ifd) != 0)
		return ENXIO;
	const uint32_t fpc = ifd->ifd_media.ifm_fpc_slot;
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_ES_IFL_CHANNEL_ADD, fpc, 1, 1))
		return ENXIO;
	auto *b = static_cast<if_msg_es_ifl_channel *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_ES_IFL_CHANNEL_ADD, sizeof(if_msg_es_ifl_channel)));
	if (b == nullptr)
		return ENOMEM;
	(void)peer_build_ipc_relayg_filter(peer, b, fpc, 1, 2);
	bzero(b, sizeof(*b));
	be32enc(b->ifl_index, ifl->ifl_index);
	be32enc(b->encap_ifl_index, encap != nullptr ? encap->ifl_index : 0);
	be16enc(b->channel, cookie);
	// The flag tells a channel without an encapsulating unit apart, as its index field is then
	// sent as 0.
	be16enc(b->has_encap, encap != nullptr ? 1 : 0);
	return peer_send(peer, b);
}

// Takes the unit's index and the slot as numbers, not a unit pointer, because the unit and device
// may already be gone when the channel is removed.
int if_msg_es_ifl_channel_delete(uint32_t ifl_index, uint16_t cookie, struct pfe_peer_t *peer, uint32_t fpc)
{
	if (peer == nullptr)
		return EINVAL;
	log(LOG_DEBUG, "CRYPTO: %s: del channel 0x%x to ifl %d\n", "if_msg_es_ifl_channel_delete", (unsigned)cookie,
	    (int)ifl_index);
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_ES_IFL_CHANNEL_DELETE, fpc, 1, 1))
		return ENXIO;
	auto *b = static_cast<if_msg_es_ifl_channel *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_ES_IFL_CHANNEL_DELETE, sizeof(if_msg_es_ifl_channel)));
	if (b == nullptr)
		return ENOMEM;
	(void)peer_build_ipc_relayg_filter(peer, b, fpc, 1, 2);
	bzero(b, sizeof(*b));
	be32enc(b->ifl_index, ifl_index);
	be16enc(b->channel, cookie);
	return peer_send(peer, b);
}

namespace {

// The family of an IPsec tunnel unit and its SA of a cookie.
struct ipsec_sadb_entry *channel_sa(struct ifl_t *ifl, uint16_t cookie, uint8_t is_encrypt, const char *who)
{
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET) : nullptr;
	if (ipsec_fam(iff) == nullptr) {
		log(LOG_DEBUG, "CRYPTO: %s: No iff configured\n", who);
		return nullptr;
	}
	struct ipsec_sadb_entry *sa = ipsec_get_sadb_entry_from_iff(iff, cookie, is_encrypt);
	if (sa == nullptr)
		log(LOG_DEBUG, "CRYPTO: %s: could not locate SA with channel index %d ifl %u\n", who, (int)cookie,
		    ifl->ifl_index);
	return sa;
}

} // namespace

void if_pfe_es_tunnel_set_encap_ifl(struct if_tunnel_data *tun, int op, struct ifl_t *target)
{
	const char *who = "if_pfe_es_tunnel_set_encap_ifl";
	struct ifl_t *ifl = tun != nullptr ? tun->iftun_ifl : nullptr;
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET) : nullptr;
	if (ipsec_fam(iff) == nullptr) {
		log(LOG_DEBUG, "CRYPTO: %s: No iff configured\n", who);
		return;
	}
	uint16_t enc = IPSEC_COOKIE_NONE, dec = IPSEC_COOKIE_NONE;
	ipsec_get_sa_index_from_iff(iff, &enc, &dec);
	// The cookie keeps its starting value when the family has no outbound SA. The encapsulating
	// unit matters for that direction alone, so an inbound SA by itself is not enough.
	if (enc == IPSEC_COOKIE_NONE) {
		log(LOG_DEBUG, "CRYPTO: %s: No SA configured\n", who);
		return;
	}
	struct ipsec_sadb_entry *sa = ipsec_get_sadb_entry_from_iff(iff, enc, 1);
	if (sa == nullptr) {
		log(LOG_DEBUG, "CRYPTO: %s: could not locate SA with encrypt_cookie %d decrypt cookie %d ifl %u\n", who,
		    (int)enc, (int)dec, ifl->ifl_index);
		return;
	}
	// A change on a tunnel that has no encapsulating unit yet is taken as an add.
	if (op == IF_OP_CHANGE && tun->iftun_encaps_ifl == nullptr)
		op = IF_OP_ADD;
	log(LOG_DEBUG, "CRYPTO: %s: op %d encrypt_cookie %d ifl %u encap_ifl %u\n", who, op, (int)enc, ifl->ifl_index,
	    tun->iftun_encaps_ifl != nullptr ? tun->iftun_encaps_ifl->ifl_index : (uint32_t)-1);
	// An add or change stores the unit and asks for a channel; other operations clear both. This
	// must come before sadb_change, since channels_update reads the tunnel's unit and the SA's
	// flag when it rebuilds the channel.
	if (op == IF_OP_ADD || op == IF_OP_CHANGE) {
		tun->iftun_encaps_ifl = target;
		sa->sadbe_channel = 1;
	} else {
		tun->iftun_encaps_ifl = nullptr;
		sa->sadbe_channel = 0;
	}
	sadb_change(sa, 2);
}

void if_pfe_es_remove_channel(struct ifl_t *ifl, uint16_t cookie, uint8_t is_encrypt)
{
	struct ipsec_sadb_entry *sa = channel_sa(ifl, cookie, is_encrypt, "if_pfe_es_remove_channel");
	if (sa == nullptr)
		return;
	// The flag is cleared before sadb_change, because a change that still found it set would add
	// the channel again after dropping it.
	sa->sadbe_channel = 0;
	sadb_change(sa, 2);
}

// Returns 1 when the peer is done with the record, which includes records that have nothing for
// it, and 0 to be called again after a failed SA message. It makes one view of the SA from the
// entry or the identity, sends the SA message and then brings the peer's channels into line.
int sadb_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *rec = static_cast<struct rts_ifstate *>(object);
	if (peer == nullptr || rec == nullptr)
		return 1;
	struct ipsec_sadb_entry *se = rts_sadb_ifstate_entry(rec);
	es_sa_view v = {};
	bool have_family = true;
	// An add or change whose SA has gone meanwhile is turned into a delete, built from the
	// identity frozen in the record. With no identity either there is nothing to address, and the
	// record counts as done.
	if (se == nullptr || op == RTM_DELETE) {
		const struct rts_sadb_del_ident *d = rts_sadb_ifstate_del_ident(rec);
		if (d == nullptr)
			return 1;
		op = RTM_DELETE;
		view_of_ident(d, rts_sadb_ifstate_cookie(rec), v);
	} else if (!(have_family = view_of_entry(se, v))) {
		// An SA its family let go of: its channels are addressed as
		// its identity froze them.
		if (const struct rts_sadb_del_ident *d = rts_sadb_ifstate_del_ident(rec)) {
			v.ifl_index = d->ifl_index;
			v.ifd_index = d->ifd_index;
			v.ifd = d->ifd_index != 0 ? ifd_get_by_index(d->ifd_index) : nullptr;
		}
	}
	// Transport-mode SAs are not sent to the engines.
	if (v.mode != IPSEC_SADB_MODE_TUNNEL)
		return 1;
	// A direction that is neither in nor out makes a pass-through SA, which channels_update
	// handles like an outbound one.
	const bool encrypt = v.dir == IPSEC_SADB_DIR_OUT, pass = v.dir != IPSEC_SADB_DIR_IN && !encrypt;
	log(LOG_DEBUG, "CRYPTO: %s: **********\n", "sadb_pfe_update");
	log(LOG_DEBUG, "CRYPTO:%s: ifl %u op %d cookie %d is_en %d is_pass %d\n", "sadb_pfe_update", v.ifl_index, op,
	    (int)v.cookie, encrypt || pass ? 1 : 0, pass ? 1 : 0);
	// A relay group's split must move the channels the peers have.
	if (pfe_relay_enabled())
		rec->rts_ifs_ident.ifs_flags |= IFS_F_RELAYG_DEP;
	if (op != RTM_ADD && op != RTM_DELETE && op != RTM_CHANGE) {
		log(LOG_ERR, "CRYPTO : Invalid op for sadb_update %d op\n", op);
		return 1;
	}
	const char *who = pass ? "if_pfe_es_pass_through_sa_update" : "if_pfe_es_sa_update";
	// Everything after this may count on an add having a family and a device; a change or delete
	// may come without them.
	if (op == RTM_ADD && (!have_family || v.ifd == nullptr)) {
		log(LOG_ERR, "CRYPTO:%s: No iff configured.\n", who);
		return 1;
	}
	// A record made without a cookie has nothing the engines could key.
	if (op == RTM_ADD && v.cookie == 0xffff) {
		log(LOG_ERR, "CRYPTO:%s: SA index %d has no cookie\n", who, (int)v.index);
		return 1;
	}
	// A change sends no SA message. It takes the -1 that also means the message is not for this
	// peer, so it goes straight on to the channels.
	int error = op == RTM_CHANGE ? -1 : sa_message(peer, op, v, se, encrypt, pass, who);
	// Kept before -1 is folded into 0, as afterwards a message that was sent and one that was not
	// needed look the same.
	const bool sent = error == 0;
	if (error < 0)
		error = 0;
	// Channels follow an SA message that succeeded or was not needed. After a failure they are
	// left alone, and the next call begins with the SA message again. The outcome of a channel
	// message does not enter the result.
	if (error == 0)
		channels_update(peer, op, v, se, have_family, rts_sadb_ifstate_channels(rec), rts_sadb_ifstate_cookie(rec),
		    v.dir == IPSEC_SADB_DIR_IN);
	// An acknowledgement is asked for just when a delete really went out to this peer.
	if (sent && op == RTM_DELETE)
		peer_set_ack_required(peer);
	rts_ifstate_log_consumer(peer->pfe_ifclient != nullptr ? (uint32_t)get_pfe_peer_client_num(peer) : 0, ident,
	    "%s: op %d error %d", "sadb_pfe_update", op, error);
	return error == 0 ? 1 : 0;
}

// The new peer inherits the old one's channel without a message: with old index 3 and new index 7,
// a set bit 3 also sets bit 7 and cookie 7 copies cookie 3. The old peer keeps its own entry. An
// index outside the array, or an old peer without a channel, changes nothing.
void sadb_fixup_post_relayg_split(struct rts_ifstate *rec, uint32_t old_index, uint32_t new_index)
{
	struct rts_sadb_channels *ch = rts_sadb_ifstate_channels(rec);
	if (ch == nullptr || old_index >= RTS_SADB_CHAN_PEERS || new_index >= RTS_SADB_CHAN_PEERS ||
	    (ch->mask & (1ull << old_index)) == 0)
		return;
	ch->mask |= 1ull << new_index;
	ch->cookie[new_index] = ch->cookie[old_index];
}

namespace {

// A deleted unit's counters, carried to its backup unit: they start every
// read of its engines' counters from here on.
bool add_residual(struct ifl_t *ifl, const uint64_t c[4])
{
	struct if_pfe_ifl_stats *s = ifl->ifl_pfe_stats;
	if (s == nullptr || s->residual == nullptr)
		return false;
	s->residual->ibytes += c[0];
	s->residual->obytes += c[1];
	s->residual->ipackets += c[2];
	s->residual->opackets += c[3];
	return true;
}

// Other code reaches this driver through the tables filled here: the public-key hook, the message
// rows, the SA slot of the engines' update vector and the three tunnel hooks.
void if_pfe_es_init(void *)
{
	ipsec_pkcs_hooks.es_op = if_pfe_es_pkcs_op;
	if_pfe_msg_register(if_pfe_es_msg_block);
	pfe_peer_update_vector[IFS_TYPE_SADB] = sadb_pfe_update;
	ipsec_es_hooks.set_encap_ifl = if_pfe_es_tunnel_set_encap_ifl;
	ipsec_es_hooks.remove_channel = if_pfe_es_remove_channel;
	ipsec_es_hooks.add_residual = add_residual;
}

} // namespace

SYSINIT(if_pfe_es, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, if_pfe_es_init, nullptr);
