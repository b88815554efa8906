// The SA database's requests (type 41) and the SA units' counters (type
// 50) on the routing socket (see rtsock_ipsec.h).
#include "sys/netrtsock/rtsock_ipsec.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/netinet/ipsec/ipsec_pkcs.h"
#include "sys/netinet/ipsec/if_ipsec.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/sys/malloc.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

using rts_plain::pad4;

namespace {

// The part lengths of a header, in message order.
void part_lengths(const struct rts_sadb_msg *h, uint32_t len[RTS_SADB_NPARTS])
{
	// The braces widen the header's narrow length fields to 32 bits. Their order must match the P_
	// constants below, because locate and each_secret find a part by adding up the padded lengths
	// in front of it.
	const uint32_t l[RTS_SADB_NPARTS] = { h->name_len, h->auth_len, h->iv_len, h->enc_len, h->src_len, h->dst_len,
		h->ifd_len, h->bkp_len, h->skip_len, h->info_len };
	memcpy(len, l, sizeof(l));
}

// Indexes into the arrays part_lengths fills. P_SRC and P_DST must stay adjacent, since locate
// checks the addresses with a loop from one to the other.
enum { P_NAME, P_AUTH, P_IV, P_ENC, P_SRC, P_DST, P_IFD, P_BKP, P_SKIP, P_INFO };

bool key_ok(const uint8_t *p, uint32_t len)
{
	// An empty part means no key was sent, which is acceptable. Otherwise the fixed head must fit
	// before ipsec_sadb_key_size may read the key's own length from it, and then the whole key
	// must fit the part.
	if (len == 0)
		return true;
	if (len < sizeof(struct ipsec_sadb_key))
		return false;
	const struct ipsec_sadb_key *k = reinterpret_cast<const struct ipsec_sadb_key *>(p);
	return len >= ipsec_sadb_key_size(k);
}

// Adapter through which the database asks whether the requesting socket may do an operation; arg
// is the control block that sadb_request stores in op_ok_arg.
bool op_ok(void *arg, int scope, int op)
{
	return rts_rtcb_op_ok(static_cast<routecb_t *>(arg), scope, op);
}

// A key part as the kernel shows it: the algorithm and length, no bytes
// (with keys, the bytes too).
uint8_t *put_key(uint8_t *at, const struct ipsec_sadb_key *k, bool keys)
{
	if (k == nullptr)
		return at;
	// Without keys just the head is copied, yet the step below covers the full key. The message
	// thus keeps the size rts_sadbmlen computed, and the withheld bytes read as the zeros
	// rts_sadbmput put there.
	memcpy(at, k, keys ? ipsec_sadb_key_size(k) : sizeof(*k));
	return at + pad4((uint32_t)ipsec_sadb_key_size(k));
}

// Length without the terminator, bounded so that a name filling its whole field is not read past.
// Callers add 1 for the terminator.
uint32_t name_len(const char *name)
{
	return (uint32_t)strnlen(name, IPSEC_SADB_NAME_MAX);
}

// Clears the header first, so a part whose length the caller does not set afterwards reads as
// absent.
void put_header(struct rts_sadb_msg *h, uint8_t op, uint32_t seq, uint32_t total)
{
	memset(h, 0, sizeof(*h));
	h->version = RTS_SADB_VERSION;
	h->type = RTS_TYPE_SADB;
	h->op = op;
	h->msglen = total;
	h->seq = seq;
	h->hdrlen = RTS_SADB_HDRLEN;
}

struct mbuf *to_mbuf(const uint8_t *b, uint32_t len)
{
	// The bytes are copied, so the caller still owns b and frees it whether or not a buffer was
	// obtained. Null means no buffer.
	struct mbuf *m = rts_getbuf((int)len, nullptr, 0);
	if (m != nullptr)
		m_copyback(m, 0, (int)len, b);
	return m;
}

// Where each present part of a request lies; 0 when the request is sound.
int locate(const uint8_t *b, uint32_t total, const struct rts_sadb_msg *h, const uint8_t *part[RTS_SADB_NPARTS],
    uint32_t len[RTS_SADB_NPARTS])
{
	part_lengths(h, len);
	// The sum is kept in 64 bits and compared with the message size before a part pointer is
	// formed. Each part takes its length rounded up to 4: a 5-byte name followed by a 24-byte key
	// needs 8 + 24 bytes after the header.
	uint64_t need = h->hdrlen;
	for (int i = 0; i < RTS_SADB_NPARTS; i++)
		need += pad4(len[i]);
	if (need > total) {
		log(LOG_ERR, "%s(%d): SADB Msg len is not equal to the lengths of the fields combined\n", "rts_sadbmproc",
		    __LINE__);
		return EMSGSIZE;
	}
	uint32_t at = h->hdrlen;
	for (int i = 0; i < RTS_SADB_NPARTS; i++) {
		// An absent part gets a null pointer and does not move the position. Later code tests the
		// pointer, not the length.
		part[i] = len[i] != 0 ? b + at : nullptr;
		at += pad4(len[i]);
	}
	if (!key_ok(part[P_AUTH], len[P_AUTH]) || !key_ok(part[P_ENC], len[P_ENC]))
		return EMSGSIZE;
	if (part[P_IV] != nullptr) {
		// An IV part is a little-endian 32-bit count followed by that many bytes, so a 12-byte
		// part admits a count up to 8. The addition is done in 64 bits: in 32 bits a count of
		// 0xffffffff plus 4 would wrap to 3 and pass.
		uint32_t count = len[P_IV] >= 4 ? le32dec(part[P_IV]) : 0xffffffffu;
		if (len[P_IV] < 4 || (uint64_t)count + 4 > len[P_IV])
			return EMSGSIZE;
	}
	// The first byte of a socket address is its own length. It must be non-zero and stay inside
	// the part: 16 in a 16-byte part passes, 28 in the same part gives EMSGSIZE.
	for (int i = P_SRC; i <= P_DST; i++)
		if (part[i] != nullptr && (part[i][0] == 0 || part[i][0] > len[i]))
			return EMSGSIZE;
	// Text parts end inside their part.
	for (int i = 0; i < RTS_SADB_NPARTS; i++)
		if ((i == P_NAME || i == P_IFD || i == P_BKP) && part[i] != nullptr && memchr(part[i], '\0', len[i]) == nullptr)
			return EINVAL;
	return 0;
}

// An address part by its family: IPv6 socket addresses go to the IPv6
// fields, which their 28 bytes fit.
void take_addr(const uint8_t *a, uint32_t len, const uint8_t **v4, const uint8_t **v6)
{
	if (a == nullptr)
		return;
	// The 28 tested here is the family in byte 1, not the address length, which is in byte 0. The
	// length test keeps a one-byte part from being read past its end.
	if (len >= 2 && a[1] == 28)
		*v6 = a;
	else
		*v4 = a;
}

// Returns 0 or an errno, or -1 when *mp holds a reply. b must be placed so that the parts after
// the header are 4-aligned, which rts_sadbmproc arranges.
int sadb_request(const uint8_t *b, uint32_t total, routecb_t *rtcb, struct mbuf **mp)
{
	struct rts_sadb_msg h;
	// A message shorter than the structure leaves the remaining fields zero, so the part lengths
	// it does not reach count as absent parts.
	memset(&h, 0, sizeof(h));
	memcpy(&h, b, total < sizeof(h) ? total : sizeof(h));
	// A message cut short gives EMSGSIZE, while a header length too small gives EINVAL. Versions
	// below RTS_SADB_VERSION may use a shorter header, down to RTS_HDRLEN.
	if (h.version >= RTS_SADB_VERSION && total < RTS_SADB_HDRLEN)
		return EMSGSIZE;
	if (total < h.hdrlen)
		return EMSGSIZE;
	if ((h.version >= RTS_SADB_VERSION && h.hdrlen < RTS_SADB_HDRLEN) || h.hdrlen < RTS_HDRLEN)
		return EINVAL;
	if (h.op == RTM_ADDGET || h.op == RTM_CHANGEGET)
		return EOPNOTSUPP;
	const uint8_t *part[RTS_SADB_NPARTS];
	uint32_t len[RTS_SADB_NPARTS];
	if (int e = locate(b, total, &h, part, len))
		return e;
	// The request borrows its names, keys, addresses and info from b. They last until
	// rts_sadbmproc wipes and frees that copy, so the database has to copy what it keeps. Zeroing
	// leaves whatever was not sent null or 0.
	struct ipsec_sadb_req req;
	memset(&req, 0, sizeof(req));
	req.index = h.index;
	req.subunit = h.subunit;
	req.ifl_index = h.ifl_index;
	req.opaque = h.opaque;
	req.af = h.af;
	req.ttl = h.ttl;
	req.seq_snapshot = h.seq_snapshot;
	req.satype = h.satype;
	req.mode = h.mode;
	req.dir = h.dir;
	req.proto = h.proto;
	req.spi = h.spi;
	req.aux_spi = h.aux_spi;
	req.replay = h.replay;
	req.auth_key = reinterpret_cast<const struct ipsec_sadb_key *>(part[P_AUTH]);
	req.enc_key = reinterpret_cast<const struct ipsec_sadb_key *>(part[P_ENC]);
	take_addr(part[P_SRC], len[P_SRC], &req.src, &req.src6);
	take_addr(part[P_DST], len[P_DST], &req.dst, &req.dst6);
	req.ifd_name = reinterpret_cast<const char *>(part[P_IFD]);
	// locate has already required a terminator inside the part, so strnlen stops at it and the
	// length passed on excludes it.
	req.ifd_name_len = part[P_IFD] != nullptr ? (uint16_t)strnlen(req.ifd_name, len[P_IFD]) : 0;
	req.bkp_name = reinterpret_cast<const char *>(part[P_BKP]);
	req.bkp_name_len = part[P_BKP] != nullptr ? (uint16_t)strnlen(req.bkp_name, len[P_BKP]) : 0;
	if (part[P_INFO] != nullptr) {
		req.info = part[P_INFO];
		req.info_len = (uint16_t)len[P_INFO];
		req.info_kind = h.info_kind;
		// An add accepts one kind of info part. For other operations the kind is passed on
		// unchecked in info_kind.
		if (h.op == RTM_ADD && h.info_kind != RTS_SADB_INFO_IFINFO_TLVS) {
			log(LOG_ERR, "%s : Expecting IFINFO_TLVS. Got (%d)!\n", "if_process_obj_index", h.info_kind);
			return EINVAL;
		}
	}
	req.op_ok = op_ok;
	req.op_ok_arg = rtcb;
	const char *name = reinterpret_cast<const char *>(part[P_NAME]);
	uint16_t nlen = name != nullptr ? (uint16_t)strnlen(name, len[P_NAME]) : 0;
	struct ipsec_sadb_entry *se = nullptr;
	int error;
	{
		// The braces end this object's life as soon as the database call returns, before a reply
		// is built.
		rts_plain::req_scope scope(rtcb, RTS_TYPE_SADB, h.op, nullptr);
		rtcb->rtcb_addi_valid = (uint8_t)h.info_len;
		error = ipsec_sadb_request(h.op, h.index, nlen, name, &req, &se);
	}
	// A reply is built for the two get operations. Other operations that succeed return 0, and so
	// does a get that finds no entry without reporting an error.
	if (error != 0 || (h.op != RTM_GET && h.op != RTM_GETNEXT) || se == nullptr)
		return error;
	uint32_t n = rts_sadbmlen(se);
	auto *out = static_cast<uint8_t *>(malloc(n, M_TEMP, M_NOWAIT | M_ZERO));
	if (out == nullptr)
		return ENOBUFS;
	// The reply repeats the request's operation and sequence number, which lets the sender match
	// it to what it asked.
	rts_sadbmput(h.op, h.seq, se, out);
	struct mbuf *r = to_mbuf(out, n);
	free(out, M_TEMP);
	if (r == nullptr)
		return ENOBUFS;
	*mp = r;
	return -1;
}

// The parts of a message that carry secrets, as offsets into it.
template <typename F> void each_secret(const uint8_t *b, uint32_t total, F &&f)
{
	// Calls f(offset, length) for the auth, IV and enc bytes behind each part's 4-byte head; for
	// the IV that head is the count. An auth part at offset 100 with length 24 gives f(104, 20).
	// Of b, the header alone is read.
	if (total < RTS_SADB_HDRLEN)
		return;
	struct rts_sadb_msg h;
	memcpy(&h, b, sizeof(h));
	uint32_t len[RTS_SADB_NPARTS];
	part_lengths(&h, len);
	uint64_t at = h.hdrlen;
	for (int i = 0; i < RTS_SADB_NPARTS && at < total; i++) {
		// Lengths are cut to the message size because this also runs on requests that locate
		// refused. With a total of 110, the part at 100 of length 24 gives f(104, 6).
		uint64_t end = at + len[i] < total ? at + len[i] : total;
		if (i == P_AUTH || i == P_ENC) {
			// The record's head (algorithm and length) stays.
			if (end > at + 4)
				f((uint32_t)(at + 4), (uint32_t)(end - at - 4));
		} else if (i == P_IV && end > at + 4) {
			f((uint32_t)(at + 4), (uint32_t)(end - at - 4));
		}
		at += pad4(len[i]);
	}
}

// Overwrites the secrets in the buffer chain itself, in runs of at most 64 bytes: 150 bytes go as
// 64, 64 and 22. b needs to hold no more than the header, while total is the size of the whole
// message in m.
void wipe_mbuf(struct mbuf *m, const uint8_t *b, uint32_t total)
{
	static const uint8_t zeros[64] = {};
	each_secret(b, total, [&](uint32_t off, uint32_t n) {
		for (uint32_t done = 0; done < n; done += sizeof(zeros)) {
			uint32_t k = n - done < sizeof(zeros) ? n - done : (uint32_t)sizeof(zeros);
			m_copyback(m, (int)(off + done), (int)k, zeros);
		}
	});
}

} // namespace

int rts_sadbmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	if ((m->m_flags & M_PKTHDR) == 0)
		return EINVAL;
	uint32_t total = (uint32_t)m->m_pkthdr.len;
	if (total < RTS_HDRLEN)
		return EMSGSIZE;
	// The parts start at the sender's header length: the copy is placed so
	// that they lie 4-aligned, as the key records they hold must.
	uint16_t hdrlen = 0;
	// The header length is read ahead of the full copy because it decides where that copy is
	// placed. A message too short to contain it leaves 0, and so no shift.
	if (total >= offsetof(struct rts_sadb_msg, hdrlen) + sizeof(hdrlen))
		m_copydata(m, (int)offsetof(struct rts_sadb_msg, hdrlen), (int)sizeof(hdrlen),
		    reinterpret_cast<char *>(&hdrlen));
	// A header length of 18 gives a shift of 2, so the first part lies at base + 20. Without the
	// shift it would lie at base + 18, and the key pointers made in sadb_request would be
	// misaligned.
	const uint32_t shift = (4 - hdrlen % 4) % 4;
	auto *base = static_cast<uint8_t *>(malloc(total + shift, M_TEMP, M_NOWAIT));
	if (base == nullptr)
		return ENOBUFS;
	uint8_t *b = base + shift;
	m_copydata(m, 0, (int)total, reinterpret_cast<char *>(b));
	int error = sadb_request(b, total, rtcb, mp);
	// The request's key bytes go no further than the database's copy.
	wipe_mbuf(m, b, total);
	// Must come after wipe_mbuf, which reads the part lengths from this copy. explicit_bzero is
	// used because a plain memset just before free may be optimised away.
	explicit_bzero(base, total + shift);
	free(base, M_TEMP);
	return error;
}

void rts_sadb_scrub(struct mbuf *m)
{
	// Null, a buffer without a packet header and a message shorter than the full header are left
	// as they are.
	if (m == nullptr || (m->m_flags & M_PKTHDR) == 0 || (uint32_t)m->m_pkthdr.len < RTS_SADB_HDRLEN)
		return;
	// The parts are found from the header alone.
	uint8_t h[RTS_SADB_HDRLEN];
	m_copydata(m, 0, (int)sizeof(h), reinterpret_cast<char *>(h));
	wipe_mbuf(m, h, (uint32_t)m->m_pkthdr.len);
}

uint32_t rts_sadbmlen(const struct ipsec_sadb_entry *se)
{
	// Must stay in step with rts_sadbmput, which clears and fills a buffer of exactly this size; a
	// part added there has to be counted here. The 1 is the name's terminator: "abc" takes 4
	// bytes, "abcd" takes 5 and is padded to 8.
	uint32_t n = RTS_SADB_HDRLEN + pad4(name_len(se->sadbe_name) + 1);
	if (se->sadbe_auth_key != nullptr)
		n += pad4((uint32_t)ipsec_sadb_key_size(se->sadbe_auth_key));
	if (se->sadbe_iv != nullptr)
		n += pad4(4 + se->sadbe_iv->sadbiv_len);
	if (se->sadbe_enc_key != nullptr)
		n += pad4((uint32_t)ipsec_sadb_key_size(se->sadbe_enc_key));
	// The IPv4 address wins when both lengths are set. put_addr in rts_sadbmput makes the same
	// choice, which keeps size and contents equal.
	if (se->sadbe_src.sin_len != 0)
		n += pad4(se->sadbe_src.sin_len);
	else if (se->sadbe_src6.sin6_len != 0)
		n += pad4(se->sadbe_src6.sin6_len);
	if (se->sadbe_dst.sin_len != 0)
		n += pad4(se->sadbe_dst.sin_len);
	else if (se->sadbe_dst6.sin6_len != 0)
		n += pad4(se->sadbe_dst6.sin6_len);
	if (se->sadbe_ifd_name_len != 0)
		n += pad4(se->sadbe_ifd_name_len + 1u);
	if (se->sadbe_backup_ifd_name_len != 0)
		n += pad4(se->sadbe_backup_ifd_name_len + 1u);
	// a tunnel SA's next-hop indexes and cookie, which the backup routing
	// engine takes for its own
	n += pad4(ipsec_sadb_rep_info(se, nullptr, 0));
	return n;
}

// buf must have room for rts_sadbmlen(se) bytes. The header is built in a local and copied in
// last, since the part lengths become known as the parts are written.
uint32_t rts_sadbmput(uint8_t op, uint32_t seq, const struct ipsec_sadb_entry *se, uint8_t *buf, bool keys)
{
	uint32_t total = rts_sadbmlen(se);
	// The zeros serve as string terminators, padding and the place of withheld key and IV bytes,
	// none of which is written later.
	memset(buf, 0, total);
	struct rts_sadb_msg h;
	put_header(&h, op, seq, total);
	h.flags = se->sadbe_type == IPSEC_SADB_TYPE_PRIVATE ? 1 : 0;
	h.index = se->sadbe_index;
	h.subunit = se->sadbe_subunit;
	h.ifl_index = se->sadbe_ifl_index;
	h.opaque = se->sadbe_opaque;
	h.af = se->sadbe_af;
	h.ttl = se->sadbe_ttl;
	h.seq_snapshot = se->sadbe_seq_snapshot_wanted;
	h.satype = se->sadbe_type;
	h.mode = se->sadbe_mode;
	h.dir = se->sadbe_dir;
	// The entry holds its SPIs in network byte order; the message carries them in host order.
	h.spi = be32toh_k(se->sadbe_spi);
	h.aux_spi = be32toh_k(se->sadbe_aux_spi);
	h.replay = se->sadbe_replay.wsize;
	h.proto = se->sadbe_proto;
	uint8_t *at = buf + RTS_SADB_HDRLEN;
	uint32_t nl = name_len(se->sadbe_name);
	h.name_len = (uint8_t)(nl + 1);
	memcpy(at, se->sadbe_name, nl);
	at += pad4(nl + 1);
	if (se->sadbe_auth_key != nullptr) {
		// States the key's full size even when its bytes are withheld, so a reader learns the real
		// key length and finds the next part where it expects it.
		h.auth_len = (uint16_t)ipsec_sadb_key_size(se->sadbe_auth_key);
		at = put_key(at, se->sadbe_auth_key, keys);
	}
	if (se->sadbe_iv != nullptr) {
		// The next IV is the SA's to know: its count only.
		h.iv_len = (uint16_t)(4 + se->sadbe_iv->sadbiv_len);
		// The count is little-endian, as locate decodes it. The IV's own bytes are skipped and
		// stay zero.
		le32enc(at, se->sadbe_iv->sadbiv_len);
		at += pad4(h.iv_len);
	}
	if (se->sadbe_enc_key != nullptr) {
		h.enc_len = (uint16_t)ipsec_sadb_key_size(se->sadbe_enc_key);
		at = put_key(at, se->sadbe_enc_key, keys);
	}
	auto put_addr = [&](uint8_t *lenp, const void *a4, uint8_t l4, const void *a6, uint8_t l6) {
		// With both lengths 0 nothing is written and the header length stays 0, marking the
		// address absent.
		const void *a = l4 != 0 ? a4 : a6;
		uint8_t l = l4 != 0 ? l4 : l6;
		if (l == 0)
			return;
		*lenp = l;
		memcpy(at, a, l);
		at += pad4(l);
	};
	put_addr(&h.src_len, &se->sadbe_src, se->sadbe_src.sin_len, &se->sadbe_src6, se->sadbe_src6.sin6_len);
	put_addr(&h.dst_len, &se->sadbe_dst, se->sadbe_dst.sin_len, &se->sadbe_dst6, se->sadbe_dst6.sin6_len);
	if (se->sadbe_ifd_name_len != 0) {
		h.ifd_len = (uint8_t)(se->sadbe_ifd_name_len + 1);
		memcpy(at, se->sadbe_ifd_name, se->sadbe_ifd_name_len);
		at += pad4(h.ifd_len);
	}
	if (se->sadbe_backup_ifd_name_len != 0) {
		h.bkp_len = (uint8_t)(se->sadbe_backup_ifd_name_len + 1);
		memcpy(at, se->sadbe_backup_ifd_name, se->sadbe_backup_ifd_name_len);
		at += pad4(h.bkp_len);
	}
	// The size is asked for again and compared with what is left of the buffer. If the info no
	// longer fits the space counted at the start, it is left out instead of running past the end.
	if (const uint32_t room = ipsec_sadb_rep_info(se, nullptr, 0); room != 0 && room <= (size_t)(buf + total - at)) {
		h.info_len = (uint16_t)ipsec_sadb_rep_info(se, at, room);
		h.info_kind = RTS_SADB_INFO_IFINFO_TLVS;
		at += pad4(h.info_len);
	}
	memcpy(buf, &h, sizeof(h));
	return (uint32_t)(at - buf);
}

uint32_t rts_sadbdelmlen(const struct rts_sadb_del_ident *d)
{
	// The name is bounded by its array, so one that fills it without a terminator is still
	// measured correctly. rts_sadbdelmput repeats this count, and buf must have this size.
	return RTS_SADB_HDRLEN + pad4((uint32_t)strnlen(d->name, sizeof(d->name)) + 1);
}

uint32_t rts_sadbdelmput(const struct rts_sadb_del_ident *d, uint8_t *buf)
{
	uint32_t total = rts_sadbdelmlen(d);
	memset(buf, 0, total);
	struct rts_sadb_msg h;
	// A delete message is built from the identity alone, with no entry needed. Its sequence number
	// is 0, as it answers no request.
	put_header(&h, RTM_DELETE, 0, total);
	h.index = d->index;
	h.dir = d->dir;
	h.spi = d->spi;
	uint32_t nl = (uint32_t)strnlen(d->name, sizeof(d->name));
	h.name_len = (uint8_t)(nl + 1);
	memcpy(buf, &h, sizeof(h));
	memcpy(buf + RTS_SADB_HDRLEN, d->name, nl);
	return total;
}

int rts_sadbsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *)
{
	// Without a packet header the size counts as 0, nothing is copied, the count stays 0 and the
	// request ends with EMSGSIZE below.
	uint32_t total = (m->m_flags & M_PKTHDR) != 0 ? (uint32_t)m->m_pkthdr.len : 0;
	struct rts_sadbs_msg h;
	memset(&h, 0, sizeof(h));
	m_copydata(m, 0, (int)(total < sizeof(h) ? total : sizeof(h)), reinterpret_cast<char *>(&h));
	if (h.count == 0)
		return EMSGSIZE;
	if (h.count > RTS_SADBS_MAX_COUNT)
		return EINVAL;
	if (h.version >= RTS_SADB_VERSION && total < RTS_SADBS_HDRLEN)
		return EMSGSIZE;
	if (total < h.hdrlen)
		return EMSGSIZE;
	if ((h.version >= RTS_SADB_VERSION && h.hdrlen < RTS_SADBS_HDRLEN) || h.hdrlen < RTS_HDRLEN)
		return EINVAL;
	if (h.op != RTM_GET)
		return EOPNOTSUPP;
	// The list needs 4 bytes for each index, so a count of 3 needs a list length of at least 12. A
	// longer list is accepted and echoed in full.
	if ((uint64_t)h.hdrlen + pad4(h.list_len) > total || (uint32_t)h.list_len < 4u * h.count) {
		log(LOG_ERR, "%s(%d): SADB Stats Msg len is not equal to the lengths of the fields combined\n",
		    "rts_sadbsmproc", __LINE__);
		return EMSGSIZE;
	}
	uint32_t cntr = 8u * h.count;
	auto *counters = static_cast<uint64_t *>(malloc(cntr, M_TEMP, M_NOWAIT | M_ZERO));
	if (counters == nullptr)
		return ENOBUFS;
	for (uint32_t i = 0; i < h.count; i++) {
		uint32_t idx;
		// Copied out one by one, because an index may be unaligned or split between two buffers of
		// the chain.
		m_copydata(m, (int)(h.hdrlen + 4 * i), 4, reinterpret_cast<char *>(&idx));
		struct ifl_t *ifl = ifl_get_by_index(idx);
		// An unknown index keeps the 0 from the cleared allocation, so each counter stays at the
		// position of its index in the list.
		if (ifl == nullptr)
			continue;
		uint64_t v = 0, w = 0;
		if (ifl->ifl_stats[IFL_ST_CUR] != nullptr)
			memcpy(&v, ifl->ifl_stats[IFL_ST_CUR], sizeof(v));
		if (ifl->ifl_stats[IFL_ST_PFE] != nullptr)
			memcpy(&w, ifl->ifl_stats[IFL_ST_PFE], sizeof(w));
		// The counter is the sum of the first 64-bit words of the two statistics blocks; a missing
		// block adds 0.
		counters[i] = v + w;
	}
	uint32_t list = pad4(h.list_len);
	// The reply is the header, the padded index list, then 8 bytes per index. Three indexes in a
	// 12-byte list make 12 + 24 bytes after the header.
	uint32_t n = RTS_SADBS_HDRLEN + list + cntr;
	auto *out = static_cast<uint8_t *>(malloc(n, M_TEMP, M_NOWAIT | M_ZERO));
	int error = ENOBUFS;
	if (out != nullptr) {
		struct rts_sadbs_msg r;
		memset(&r, 0, sizeof(r));
		r.version = RTS_SADB_VERSION;
		r.type = RTS_TYPE_SADBS;
		r.op = RTM_GET;
		r.msglen = n;
		r.seq = h.seq;
		r.hdrlen = RTS_SADBS_HDRLEN;
		r.count = h.count;
		r.list_len = h.list_len;
		r.cntr_len = (uint16_t)cntr;
		memcpy(out, &r, sizeof(r));
		m_copydata(m, (int)h.hdrlen, (int)h.list_len, reinterpret_cast<char *>(out + RTS_SADBS_HDRLEN));
		memcpy(out + RTS_SADBS_HDRLEN + list, counters, cntr);
		if (struct mbuf *rm = to_mbuf(out, n)) {
			*mp = rm;
			error = -1;
		}
		free(out, M_TEMP);
	}
	free(counters, M_TEMP);
	return error;
}

// SA listeners: the routing socket's own while a socket subscribes to
// topic 26.
int rts_sadblisteners;   // Giant

namespace {

// The first rts_sadblisteners slots are the ones in use; rts_sadbreport relies on that, so array
// and count must change together.
rts_listener<rts_sadb_listener_fn> rts_sadbreporters[RTS_MAX_LISTENERS];   // Giant

} // namespace

int rts_sadbregister(int remove, rts_sadb_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_sadbreporters, &rts_sadblisteners, remove, cb, arg);
}

int rts_sadbreport(struct ipsec_sadb_entry *se, void *arg, int op)
{
	// The first listener to return non-zero ends the round: later ones are not called and its
	// value goes back to the caller. With no listener the result is 0.
	for (int i = 0; i < rts_sadblisteners; i++)
		if (int r = rts_sadbreporters[i].cb(rts_sadbreporters[i].arg, se, arg, op))
			return r;
	return 0;
}

int rts_sadbreporter(void *list_arg, struct ipsec_sadb_entry *se, void *, int op)
{
	auto *list = static_cast<struct rts_topic_list *>(list_arg);
	const uint32_t len = rts_sadbmlen(se);
	// Not cleared here, as rts_sadbmput clears the buffer itself.
	auto *b = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT));
	struct mbuf *m = nullptr;
	if (b != nullptr) {
		rts_sadbmput((uint8_t)op, 0, se, b);
		m = to_mbuf(b, len);
		free(b, M_TEMP);
	}
	if (m == nullptr) {
		// When no message can be built, the list's sequence numbers are bumped in its place. The
		// return value is still 0, so rts_sadbreport goes on to the other listeners.
		rts_bumpseq(list, 0, RTS_TYPE_SADB);
		return 0;
	}
	rts_input(m, 0, list, LR_ANY, RTS_TOPIC_SADB, se);
	return 0;
}

// Makes no reply of its own, hence the unnamed second parameter. Results come back through
// ipsec_pkcs_hooks.reply and reach subscribers by way of rts_pkcsreplyreporter.
int rts_pkcsreqmproc(struct mbuf *m, struct mbuf **, routecb_t *rtcb)
{
	if ((m->m_flags & M_PKTHDR) == 0)
		return EINVAL;
	const uint32_t total = (uint32_t)m->m_pkthdr.len;
	struct ipsec_pkcs_msg h;
	memset(&h, 0, sizeof(h));
	m_copydata(m, 0, (int)(total < sizeof(h) ? total : sizeof(h)), reinterpret_cast<char *>(&h));
	if ((h.version >= RTS_SADB_VERSION && total < IPSEC_PKCS_HDRLEN) || total < h.hdrlen) {
		log(LOG_ERR, "%s(%d): %d, %d, %d\n", "rts_pkcsreqmproc", __LINE__, h.version, (int)total, h.hdrlen);
		return EMSGSIZE;
	}
	if ((h.version >= RTS_SADB_VERSION && h.hdrlen < IPSEC_PKCS_HDRLEN) || h.hdrlen < RTS_HDRLEN) {
		log(LOG_ERR, "%s(%d): %d, %d, %d\n", "rts_pkcsreqmproc", __LINE__, h.version, (int)total, h.hdrlen);
		return EINVAL;
	}
	if (h.op == RTM_ADDGET || h.op == RTM_CHANGEGET)
		return EOPNOTSUPP;
	// The old, shorter header has no lengths: its parts are all absent.
	uint64_t need = h.hdrlen;
	for (int i = 0; total >= IPSEC_PKCS_HDRLEN && i < PKCS_NPARTS; i++)
		need += pad4(h.len[i]);
	if (need > total) {
		log(LOG_ERR, "%s(%d): %d, %d, %d\n", "rts_pkcsreqmproc", __LINE__, h.version, (int)total, h.hdrlen);
		return EMSGSIZE;
	}
	auto *b = static_cast<uint8_t *>(malloc(total, M_TEMP, M_NOWAIT));
	if (b == nullptr)
		return ENOBUFS;
	m_copydata(m, 0, (int)total, reinterpret_cast<char *>(b));
	int error;
	{
		rts_plain::req_scope scope(rtcb, RTS_TYPE_PKCS, h.op, nullptr);
		rtcb->rtcb_addi_valid = 0;
		// A message with the old, shorter header can pass the checks above, but it has no parts to
		// work on and gets EMSGSIZE.
		error = total >= IPSEC_PKCS_HDRLEN ? ipsec_pkcs_request(b, total) : EMSGSIZE;
	}
	// Private keys travel in these requests.
	explicit_bzero(b, total);
	free(b, M_TEMP);
	return error;
}

// PKCS reply listeners: the routing socket's own while a socket
// subscribes to topic 17.
int rts_pkcsreplylisteners;   // Giant

namespace {

rts_listener<rts_pkcs_listener_fn> rts_pkcsreplyreporters[RTS_MAX_LISTENERS];   // Giant

// A reply's number into its part, most significant byte first again.
uint8_t *put_turned(uint8_t *at, const uint8_t *v, uint32_t n)
{
	// Reverses the bytes, so source and destination must not overlap. The values 1, 2, 3 become 3,
	// 2, 1, and the returned position is 4 further on because of the padding.
	for (uint32_t i = 0; i < n; i++)
		at[i] = v[n - 1 - i];
	return at + pad4(n);
}

// Bytes of a length in bits the engine gave, within its slot.
uint32_t reply_bytes(uint32_t bits, uint32_t slot)
{
	// Rounds bits up to whole bytes: 1016 bits give 127, 1017 give 128. The cut to the slot keeps
	// an oversized length from making put_turned read past the reply's field.
	uint32_t n = (bits + 7) / 8;
	return n < slot ? n : slot;
}

} // namespace

int rts_pkcsreplyregister(int remove, rts_pkcs_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_pkcsreplyreporters, &rts_pkcsreplylisteners, remove, cb, arg);
}

void rts_pkcsreplyreport(int op, int crypto_op, const struct pkcs_es_reply *reply)
{
	// Replies with another op value are dropped. Unlike rts_sadbreport, listeners' return values
	// are ignored and the whole list is called.
	if (op != 1)
		return;
	for (int i = 0; i < rts_pkcsreplylisteners; i++)
		rts_pkcsreplyreporters[i].cb(rts_pkcsreplyreporters[i].arg, op, crypto_op, reply);
}

int rts_pkcsreplyreporter(void *list_arg, int op, int crypto_op, const struct pkcs_es_reply *reply)
{
	auto *list = static_cast<struct rts_topic_list *>(list_arg);
	if (reply == nullptr) {
		rts_bumpseq(list, 0, RTS_TYPE_PKCSREPLY);
		return 0;
	}
	// Has to hold the header and the padded parts of the largest case below. reply_bytes bounds
	// those parts by the slots of pkcs_es_reply, so larger slots need a larger buffer.
	uint8_t b[IPSEC_PKCS_HDRLEN + 2 * 128 + 256];
	memset(b, 0, sizeof(b));
	struct ipsec_pkcs_msg h;
	memset(&h, 0, sizeof(h));
	h.version = RTS_SADB_VERSION;
	h.type = RTS_TYPE_PKCSREPLY;
	h.op = (uint8_t)op;
	h.hdrlen = IPSEC_PKCS_HDRLEN;
	h.async_id = reply->id;
	h.crypto_op = (uint32_t)crypto_op;
	h.status = reply->status;
	uint8_t *at = b + IPSEC_PKCS_HDRLEN;
	const char *verb = crypto_op == PKCS_RSA_VERIFY ? "RSA" : "DSA";
	switch (crypto_op) {
	case PKCS_RSA_SIGN:
		// As in the other cases, a failed operation still produces a message: it carries the
		// status and no parts.
		if (reply->status != 0) {
			log(LOG_ERR, "RSA Sign operation failed in hardware with error %d\n", (int)reply->status);
			break;
		}
		h.len[PKCS_OUTPUT] = (uint16_t)reply_bytes(reply->u.rsa_sign.bits, sizeof(reply->u.rsa_sign.sig));
		at = put_turned(at, reply->u.rsa_sign.sig, h.len[PKCS_OUTPUT]);
		break;
	case PKCS_RSA_VERIFY:
	case PKCS_DSA_VERIFY:
		if (reply->status != 0) {
			log(LOG_ERR, "%s Verify operation failed in hardware with error %d\n", verb, (int)reply->status);
			break;
		}
		// A verify result travels in the header, with no output part.
		h.verify = reply->u.verify;
		break;
	case PKCS_DSA_SIGN:
		if (reply->status != 0) {
			log(LOG_ERR, "DSA Sign operation failed in hardware with error %d\n", (int)reply->status);
			break;
		}
		// r and s each turned in place.
		h.len[PKCS_OUTPUT] = 40;
		// The two 20-byte halves are reversed separately; reversing all 40 bytes at once would
		// also swap r and s.
		put_turned(at, reply->u.dsa_sig, 20);
		at = put_turned(at + 20, reply->u.dsa_sig + 20, 20);
		break;
	case PKCS_DH_GENERATE:
		if (reply->status != 0) {
			log(LOG_ERR, "DH Generation operation failed in hardware with error %d\n", (int)reply->status);
			break;
		}
		h.len[PKCS_X] = (uint16_t)reply_bytes(reply->u.dh_gen.bits1, sizeof(reply->u.dh_gen.v1));
		h.len[PKCS_Y] = (uint16_t)reply_bytes(reply->u.dh_gen.bits2, sizeof(reply->u.dh_gen.v2));
		at = put_turned(at, reply->u.dh_gen.v1, h.len[PKCS_X]);
		at = put_turned(at, reply->u.dh_gen.v2, h.len[PKCS_Y]);
		break;
	case PKCS_DH_COMPUTE:
		if (reply->status != 0) {
			log(LOG_ERR, "DH Computation operation failed in hardware with error %d\n", (int)reply->status);
			break;
		}
		h.len[PKCS_OUTPUT] = (uint16_t)reply_bytes(reply->u.dh_comp.bits, sizeof(reply->u.dh_comp.v));
		at = put_turned(at, reply->u.dh_comp.v, h.len[PKCS_OUTPUT]);
		break;
	default:
		// An unknown operation is logged and still reported, as a bare header with its id and
		// status.
		log(LOG_ERR, "%s(%d): Unsupported crypto operation %d\n", "rts_pkcsreplyreporter", __LINE__, crypto_op);
		break;
	}
	const uint32_t total = (uint32_t)(at - b);
	h.msglen = total;
	memcpy(b, &h, sizeof(h));
	log(LOG_INFO, "Dumping PKCS reply\n");
	pkcs_dump_cmd_brief(&h, LOG_INFO);
	struct mbuf *m = to_mbuf(b, total);
	// The message has its own copy by now, so the result, which may be a Diffie-Hellman secret, is
	// cleared from the stack even when no buffer was obtained.
	explicit_bzero(b, sizeof(b));
	if (m == nullptr) {
		rts_bumpseq(list, 0, RTS_TYPE_PKCSREPLY);
		return 0;
	}
	rts_input(m, 0, list, LR_ANY, RTS_TOPIC_PKCS, nullptr);
	return 0;
}

namespace {

int topic_pkcs_register(int unregister, struct rts_topic_list *list)
{
	// The topic's list is registered as the listener's argument and comes back to
	// rts_pkcsreplyreporter as list_arg.
	return rts_pkcsreplyregister(unregister, rts_pkcsreplyreporter, list);
}

void pkcs_reply_hook(int op, int crypto_op, const struct pkcs_es_reply *reply)
{
	rts_pkcsreplyreport(op, crypto_op, reply);
}

int topic_sadb_register(int unregister, struct rts_topic_list *list)
{
	return rts_sadbregister(unregister, rts_sadbreporter, list);
}

int sadb_report_hook(struct ipsec_sadb_entry *se, int op) { return rts_sadbreport(se, nullptr, op); }

void rts_sadb_msg_init(void *)
{
	// Three kinds of wiring: request types to their handlers, topics to the functions that
	// register listeners, and the hooks through which the IPsec code's reports enter this file.
	rts_msgproc_register(RTS_TYPE_SADB, rts_sadbmproc);
	rts_msgproc_register(RTS_TYPE_SADBS, rts_sadbsmproc);
	rts_topic_register[RTS_TOPIC_SADB] = topic_sadb_register;
	rts_msgproc_register(RTS_TYPE_PKCS, rts_pkcsreqmproc);
	rts_topic_register[RTS_TOPIC_PKCS] = topic_pkcs_register;
	ipsec_pkcs_hooks.reply = pkcs_reply_hook;
	ipsec_sadb_ifstate_hooks.report = sadb_report_hook;
}

} // namespace

// Runs during kernel start-up in the protocol domain stage; SI_ORDER_ANY puts it last within that
// stage.
SYSINIT(rts_sadb_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_sadb_msg_init, nullptr);
