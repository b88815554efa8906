// Console dumps of PF_KEY messages and key-engine records, for debugging.
// Key bytes are never printed: a key shows as its length.
#include "sys/netkey/key_debug.h"

#include "sys/netinet/in.h"
#include "sys/netinet6/in6.h"
#include "sys/netkey/keydb.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"

// Prints PF_KEY messages and the engine's own records as console text. kdebug_sadb takes a whole
// message, walks its extensions by their stated lengths and hands address, lifetime, key and
// policy parts to the smaller dumps. kdebug_secpolicy goes the same way through records in memory:
// policy, then its requests, then the SA bound to a request, which reuses the key and lifetime
// dumps. A null argument is a panic in most dumps, while the lifetime and keychain dumps print a
// notice and return. The number-to-name lookup keeps a static buffer, which is the one piece of
// state shared between calls.
const struct key_typestr key_msgtypes[] = {
	{ "SADB_RESERVED", 0 }, { "SADB_GETSPI", 1 }, { "SADB_UPDATE", 2 }, { "SADB_ADD", 3 }, { "SADB_DELETE", 4 },
	{ "SADB_GET", 5 }, { "SADB_ACQUIRE", 6 }, { "SADB_REGISTER", 7 }, { "SADB_EXPIRE", 8 }, { "SADB_FLUSH", 9 },
	{ "SADB_DUMP", 10 }, { "SADB_X_PROMISC", 11 }, { "SADB_X_PCHANGE", 12 }, { "SADB_X_SPDUPDATE", 13 },
	{ "SADB_X_SPDADD", 14 }, { "SADB_X_SPDDELETE", 15 }, { "SADB_X_SPDGET", 16 }, { "SADB_X_SPDACQUIRE", 17 },
	{ "SADB_X_SPDDUMP", 18 }, { "SADB_X_SPDFLUSH", 19 }, { "SADB_X_SPDSETIDX", 20 }, { "SADB_X_SPDEXPIRE", 21 },
	{ "SADB_X_SPDDELETE2", 22 }, { nullptr, 0 },
};
// Both tables end in an entry with a null name, which is what stops kdebug_typestr; an entry
// placed after it would never be found.
const struct key_typestr key_exttypes[] = {
	{ "SADB_EXT_RESERVED", 0 }, { "SADB_EXT_SA", 1 }, { "SADB_EXT_LIFETIME_CURRENT", 2 },
	{ "SADB_EXT_LIFETIME_HARD", 3 }, { "SADB_EXT_LIFETIME_SOFT", 4 }, { "SADB_EXT_ADDRESS_SRC", 5 },
	{ "SADB_EXT_ADDRESS_DST", 6 }, { "SADB_EXT_ADDRESS_PROXY", 7 }, { "SADB_EXT_KEY_AUTH", 8 },
	{ "SADB_EXT_KEY_ENCRYPT", 9 }, { "SADB_EXT_IDENTITY_SRC", 10 }, { "SADB_EXT_IDENTITY_DST", 11 },
	{ "SADB_EXT_SENSITIVITY", 12 }, { "SADB_EXT_PROPOSAL", 13 }, { "SADB_EXT_SUPPORTED_AUTH", 14 },
	{ "SADB_EXT_SUPPORTED_ENCRYPT", 15 }, { "SADB_EXT_SPIRANGE", 16 }, { "SADB_X_EXT_KMPRIVATE", 17 },
	{ "SADB_X_EXT_POLICY", 18 }, { "SADB_X_EXT_SA2", 19 }, { nullptr, 0 },
};

// Searches the table in turn, so the order of its entries has no effect on the result. With
// key_msgtypes, 3 gives "SADB_ADD", while 30 matches nothing and gives "30".
const char *kdebug_typestr(unsigned number, const struct key_typestr *table)
{
	// Ten digits are enough for a 32-bit number, so the text fits. Two unlisted numbers looked up
	// for one printf would both show the later one, so make one lookup per printf, as kdebug_sadb
	// does.
	static char buf[32];
	for (const struct key_typestr *t = table; t->name != nullptr; t++)
		if (t->number == number)
			return t->name;
	snprintf(buf, sizeof(buf), "%u", number);
	return buf;
}

// Prints two hex digits a byte in groups of four, 32 bytes to a row; 20 bytes come out as five
// groups. A length of zero or less prints nothing. No newline follows the last byte, so callers
// end the row themselves.
void ipsec_hexdump(const void *p, int len)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	for (int i = 0; i < len; i++) {
		// The test for zero keeps a blank row from appearing before the first byte.
		if (i != 0 && i % 32 == 0)
			printf("\n");
		if (i % 4 == 0)
			printf(" ");
		printf("%02x", b[i]);
	}
}

// Writes the bytes to the console unchanged, with no escaping and no newline at the end, so
// control characters in the data reach the console too.
void ipsec_bindump(const void *p, int len)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	for (int i = 0; i < len; i++)
		printf("%c", b[i]);
}

void kdebug_sockaddr(const struct sockaddr *sa)
{
	if (sa == nullptr)
		panic("kdebug_sockaddr: NULL pointer was passed.");
	printf("sockaddr{ len=%u family=%u", sa->sa_len, sa->sa_family);
	// The family alone does not select a layout: sa_len must also cover the full structure before
	// its port and address are read. An AF_INET address with sa_len 8 shows its length and family
	// and nothing more, as does an address of another family.
	if (sa->sa_family == AF_INET && sa->sa_len >= sizeof(struct sockaddr_in)) {
		const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(sa);
		// The port is held in network order: the bytes 01 f4 print as 500.
		printf(" port=%u\n", be16toh_k(sin->sin_port));
		ipsec_hexdump(&sin->sin_addr, sizeof(sin->sin_addr));
		printf("\n");
	} else if (sa->sa_family == AF_INET6 && sa->sa_len >= sizeof(struct sockaddr_in6)) {
		const struct sockaddr_in6 *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
		printf(" port=%u\n", be16toh_k(sin6->sin6_port));
		printf("  flowinfo=0x%08x, scope_id=0x%08x\n", sin6->sin6_flowinfo, sin6->sin6_scope_id);
		ipsec_hexdump(&sin6->sin6_addr, sizeof(sin6->sin6_addr));
		printf("\n");
	}
	printf("  }\n");
}

void kdebug_sadb_lifetime(const struct sadb_ext *ext)
{
	if (ext == nullptr) {
		printf("kdebug_sadb_lifetime: NULL pointer was passed.\n");
		return;
	}
	const struct sadb_lifetime *lt = reinterpret_cast<const struct sadb_lifetime *>(ext);
	// The casts keep the low 32 bits, so a byte count of 4294967301 prints as 5.
	printf("sadb_lifetime{ alloc=%u, bytes=%u\n", lt->sadb_lifetime_allocations, (uint32_t)lt->sadb_lifetime_bytes);
	printf("  addtime=%u, usetime=%u }\n", (uint32_t)lt->sadb_lifetime_addtime, (uint32_t)lt->sadb_lifetime_usetime);
}

void kdebug_sadb_key(const struct sadb_ext *ext)
{
	if (ext == nullptr)
		panic("kdebug_sadb_key: NULL pointer was passed.");
	const struct sadb_key *k = reinterpret_cast<const struct sadb_key *>(ext);
	printf("sadb_key{ bits=%u reserved=%u\n", k->sadb_key_bits, k->sadb_key_reserved);
	printf("  key=");
	// The extension's length counts PFKEY_UNIT units and includes the header, so the header is
	// taken off to get the bytes left for the key. With 8-byte units and an 8-byte header, a
	// length of 3 leaves 16 bytes: 128 bits fit, 160 bits (20 bytes) are reported. The arithmetic
	// is signed so that a length of 0 gives a negative room and is reported as well. A mismatch
	// adds a notice but does not end the dump.
	long room = (long)k->sadb_key_len * PFKEY_UNIT - (long)sizeof(*k);
	if ((long)(k->sadb_key_bits / 8) > room)
		printf("kdebug_sadb_key: key length mismatch, bit:%u len:%ld.\n", k->sadb_key_bits, room);
	// The length only: the bytes are secret.
	printf("%u bytes", k->sadb_key_bits / 8);
	printf(" }\n");
}

// Views the whole message as a key-chain request, not as one extension, which is why it takes the
// message pointer.
void kdebug_keychain(const struct sadb_msg *msg)
{
	if (msg == nullptr) {
		printf("keychain_msghdr pointer is NULL!\n");
		return;
	}
	const struct keychain_msghdr *h = reinterpret_cast<const struct keychain_msghdr *>(msg);
	char name[KEYCHAIN_NAME_FIELD];
	// The name is copied so that it can be terminated for %s without writing to the caller's const
	// message.
	memcpy(name, h->kc_name, sizeof(name));
	name[sizeof(name) - 1] = 0;
	printf("errorid=%d\n", h->kc_errorid);
	printf("Entries=%d\n", h->kc_count);
	printf("keychain=%s\n", name);
}

void kdebug_sadb_x_policy(const struct sadb_ext *ext)
{
	if (ext == nullptr)
		panic("kdebug_sadb_x_policy: NULL pointer was passed.");
	const struct sadb_x_policy *xpl = reinterpret_cast<const struct sadb_x_policy *>(ext);
	printf("sadb_x_policy{ type=%u dir=%u id=%x }\n", xpl->sadb_x_policy_type, xpl->sadb_x_policy_dir,
	    xpl->sadb_x_policy_id);
	// Other policy types carry no request list, so their dump ends with the header line.
	if (xpl->sadb_x_policy_type != IPSEC_POLICY_IPSEC)
		return;
	// The policy's own length is in PFKEY_UNIT units, but the lengths of the requests inside it
	// are in bytes, so the rest of the walk counts bytes.
	long tlen = (long)xpl->sadb_x_policy_len * PFKEY_UNIT - (long)sizeof(*xpl);
	const uint8_t *p = reinterpret_cast<const uint8_t *>(xpl + 1);
	while (tlen > 0) {
		const struct sadb_x_ipsecrequest *r = reinterpret_cast<const struct sadb_x_ipsecrequest *>(p);
		// A tail too short for a request header ends the walk before its other fields are printed.
		// A zero length must end it too, since p and tlen would then never move.
		if (tlen < (long)sizeof(*r) || r->sadb_x_ipsecrequest_len == 0) {
			printf("kdebug_sadb_x_policy: wrong policy struct.\n");
			return;
		}
		// A request may not claim more than what is left of the policy, or the step at the bottom
		// would carry p past its end.
		if (r->sadb_x_ipsecrequest_len > tlen) {
			printf("invalid ipsec policy length\n");
			return;
		}
		printf(" { len=%u proto=%u mode=%u level=%u reqid=%u\n", r->sadb_x_ipsecrequest_len,
		    r->sadb_x_ipsecrequest_proto, r->sadb_x_ipsecrequest_mode, r->sadb_x_ipsecrequest_level,
		    r->sadb_x_ipsecrequest_reqid);
		// The addresses are optional: a request exactly as long as its header has none. When
		// present they are packed, with the destination starting sa_len bytes after the source.
		// With 32 bytes of room, two 16-byte addresses are both shown, but a 16-byte source
		// followed by a 28-byte destination needs 44, so the source alone is printed.
		if (r->sadb_x_ipsecrequest_len > sizeof(*r)) {
			const struct sockaddr *src = reinterpret_cast<const struct sockaddr *>(r + 1);
			long room = (long)r->sadb_x_ipsecrequest_len - (long)sizeof(*r);
			if (src->sa_len > 0 && src->sa_len <= room) {
				kdebug_sockaddr(src);
				const struct sockaddr *dst =
				    reinterpret_cast<const struct sockaddr *>(reinterpret_cast<const uint8_t *>(src) + src->sa_len);
				if (dst->sa_len > 0 && src->sa_len + dst->sa_len <= room)
					kdebug_sockaddr(dst);
			}
		}
		printf(" }\n");
		tlen -= r->sadb_x_ipsecrequest_len;
		p += r->sadb_x_ipsecrequest_len;
	}
}

void kdebug_sadb(const struct sadb_msg *msg)
{
	if (msg == nullptr)
		panic("kdebug_sadb: NULL pointer was passed.");
	printf("sadb_msg{ version=%u type=%s errno=%u satype=%u\n", msg->sadb_msg_version,
	    kdebug_typestr(msg->sadb_msg_type, key_msgtypes), msg->sadb_msg_errno, msg->sadb_msg_satype);
	printf("  len=%u reserved=%u seq=%u pid=%u keytype=%u\n", msg->sadb_msg_len, msg->sadb_msg_reserved,
	    msg->sadb_msg_seq, msg->sadb_msg_pid, msg->keytype);
	// sadb_msg_len covers the header as well, so the header is taken off to get the bytes of
	// extensions. It is read in PFKEY_UNIT units here, unlike in keychain_parse, where the same
	// field counts bytes.
	long tlen = (long)msg->sadb_msg_len * PFKEY_UNIT - (long)sizeof(*msg);
	const uint8_t *p = reinterpret_cast<const uint8_t *>(msg + 1);
	while (tlen > 0) {
		const struct sadb_ext *ext = reinterpret_cast<const struct sadb_ext *>(p);
		long elen = (long)ext->sadb_ext_len * PFKEY_UNIT;
		// Printed ahead of the length checks, so an extension that stops the walk is still
		// identified in the output.
		printf("sadb_ext{ len=%u type=%s }\n", ext->sadb_ext_len, kdebug_typestr(ext->sadb_ext_type, key_exttypes));
		// A zero length would leave p and tlen where they are and loop forever.
		if (elen == 0) {
			printf("kdebug_sadb: invalid ext_len=0 was passed.\n");
			return;
		}
		if (elen > tlen) {
			printf("kdebug_sadb: ext_len exceeds end of buffer.\n");
			return;
		}
		switch (ext->sadb_ext_type) {
		case SADB_EXT_SA: {
			const struct sadb_sa *sa = reinterpret_cast<const struct sadb_sa *>(ext);
			printf("sadb_sa{ spi=%u replay=%u state=%u\n", be32toh_k(sa->sadb_sa_spi), sa->sadb_sa_replay,
			    sa->sadb_sa_state);
			printf("  auth=%u encrypt=%u flags=0x%08x }\n", sa->sadb_sa_auth, sa->sadb_sa_encrypt,
			    sa->sadb_sa_flags);
			break;
		}
		case SADB_EXT_LIFETIME_CURRENT:
		case SADB_EXT_LIFETIME_HARD:
		case SADB_EXT_LIFETIME_SOFT:
			kdebug_sadb_lifetime(ext);
			break;
		case SADB_EXT_ADDRESS_SRC:
		case SADB_EXT_ADDRESS_DST:
		case SADB_EXT_ADDRESS_PROXY: {
			const struct sadb_address *a = reinterpret_cast<const struct sadb_address *>(ext);
			// The reserved field is read byte by byte so that it prints in memory order whatever
			// the host's byte order.
			const uint8_t *r = reinterpret_cast<const uint8_t *>(&a->sadb_address_reserved);
			printf("sadb_address{ proto=%u prefixlen=%u reserved=0x%02x%02x }\n", a->sadb_address_proto,
			    a->sadb_address_prefixlen, r[0], r[1]);
			if (elen > (long)sizeof(*a))
				kdebug_sockaddr(reinterpret_cast<const struct sockaddr *>(a + 1));
			break;
		}
		case SADB_EXT_KEY_AUTH:
			// For a message of another key class the authentication key is named by a chain, so
			// the chain view of the message is printed in place of a key length. The encryption
			// key below does not depend on keytype.
			if (msg->keytype != KEY_CLASS_PFKEY)
				kdebug_keychain(msg);
			else
				kdebug_sadb_key(ext);
			break;
		case SADB_EXT_KEY_ENCRYPT:
			kdebug_sadb_key(ext);
			break;
		case SADB_EXT_IDENTITY_SRC:
		case SADB_EXT_IDENTITY_DST: {
			const struct sadb_ident *id = reinterpret_cast<const struct sadb_ident *>(ext);
			printf("sadb_ident_%s{", ext->sadb_ext_type == SADB_EXT_IDENTITY_SRC ? "src" : "dst");
			printf(" type=%u id=%lu", id->sadb_ident_type, (unsigned long)id->sadb_ident_id);
			// The identity is dumped as hex to the end of the extension, so padding up to the unit
			// boundary shows as well.
			if (elen > (long)sizeof(*id))
				ipsec_hexdump(id + 1, (int)(elen - (long)sizeof(*id)));
			printf(" }\n");
			break;
		}
		case SADB_EXT_PROPOSAL: {
			const struct sadb_prop *prop = reinterpret_cast<const struct sadb_prop *>(ext);
			printf("sadb_prop{ replay=%u\n", prop->sadb_prop_replay);
			// The count comes from the space after the header, and the division drops a partial
			// entry. With an 8-byte header and 72-byte entries, 152 bytes give 2. An extension no
			// longer than its header gives none.
			long n = (elen - (long)sizeof(*prop)) / (long)sizeof(struct sadb_comb);
			const struct sadb_comb *c = reinterpret_cast<const struct sadb_comb *>(prop + 1);
			for (long i = 0; i < n; i++, c++) {
				printf("sadb_comb{ auth=%u encrypt=%u flags=0x%04x reserved=0x%08x\n", c->sadb_comb_auth,
				    c->sadb_comb_encrypt, c->sadb_comb_flags, c->sadb_comb_reserved);
				printf("  auth_minbits=%u auth_maxbits=%u encrypt_minbits=%u encrypt_maxbits=%u\n",
				    c->sadb_comb_auth_minbits, c->sadb_comb_auth_maxbits, c->sadb_comb_encrypt_minbits,
				    c->sadb_comb_encrypt_maxbits);
				printf("  soft_alloc=%u hard_alloc=%u soft_bytes=%lu hard_bytes=%lu\n",
				    c->sadb_comb_soft_allocations, c->sadb_comb_hard_allocations,
				    (unsigned long)c->sadb_comb_soft_bytes, (unsigned long)c->sadb_comb_hard_bytes);
				printf("  soft_alloc=%lu hard_alloc=%lu soft_bytes=%lu hard_bytes=%lu }\n",
				    (unsigned long)c->sadb_comb_soft_addtime, (unsigned long)c->sadb_comb_hard_addtime,
				    (unsigned long)c->sadb_comb_soft_usetime, (unsigned long)c->sadb_comb_hard_usetime);
			}
			printf("}\n");
			break;
		}
		case SADB_EXT_SUPPORTED_AUTH:
		case SADB_EXT_SUPPORTED_ENCRYPT: {
			printf("sadb_sup{\n");
			// Counted as for proposals: whole entries after the header, with a remainder ignored.
			long n = (elen - (long)sizeof(struct sadb_supported)) / (long)sizeof(struct sadb_alg);
			const struct sadb_alg *a = reinterpret_cast<const struct sadb_alg *>(
			    reinterpret_cast<const uint8_t *>(ext) + sizeof(struct sadb_supported));
			for (long i = 0; i < n; i++, a++)
				printf("  { id=%u ivlen=%u min=%u max=%u }\n", a->sadb_alg_id, a->sadb_alg_ivlen,
				    a->sadb_alg_minbits, a->sadb_alg_maxbits);
			printf("}\n");
			break;
		}
		case SADB_X_EXT_POLICY:
			kdebug_sadb_x_policy(ext);
			break;
		case SADB_X_EXT_SA2: {
			const struct sadb_x_sa2 *sa2 = reinterpret_cast<const struct sadb_x_sa2 *>(ext);
			printf("sadb_x_sa2{ mode=%u reqid=%u\n", sa2->sadb_x_sa2_mode, sa2->sadb_x_sa2_reqid);
			printf("  reserved1=%u reserved2=%u sequence=%u }\n", sa2->sadb_x_sa2_reserved1,
			    sa2->sadb_x_sa2_reserved2, sa2->sadb_x_sa2_sequence);
			break;
		}
		// These types are recognised but not decoded. They need their own cases so that the walk
		// goes on to the next extension, because the default case ends the dump.
		case SADB_EXT_SENSITIVITY:
		case SADB_EXT_SPIRANGE:
		case SADB_X_EXT_KMPRIVATE:
			break;
		default:
			printf("kdebug_sadb: invalid ext_type %u was passed.\n", ext->sadb_ext_type);
			return;
		}
		tlen -= elen;
		p += elen;
	}
}

void kdebug_secpolicyindex(const struct secpolicyindex *spidx)
{
	if (spidx == nullptr)
		panic("kdebug_secpolicyindex: NULL pointer was passed.");
	printf("secpolicyindex{ prefs=%u prefd=%u ul_proto=%u\n", spidx->prefs, spidx->prefd, spidx->ul_proto);
	// The address is dumped raw, its length and family bytes included, and ss_len sets how much is
	// shown: a zero length prints nothing.
	ipsec_hexdump(&spidx->src, spidx->src.ss_len);
	printf("\n");
	ipsec_hexdump(&spidx->dst, spidx->dst.ss_len);
	printf("}\n");
}

void kdebug_secasindex(const struct secasindex *saidx)
{
	if (saidx == nullptr)
		panic("kdebug_secasindex: NULL pointer was passed.");
	printf("secasindex{ mode=%u proto=%u\n", saidx->mode, saidx->proto);
	ipsec_hexdump(&saidx->src, saidx->src.ss_len);
	printf("\n");
	ipsec_hexdump(&saidx->dst, saidx->dst.ss_len);
	printf("\n");
}

// Pointers in the SA are tested one by one, so an SA without a header, keys, IV, replay state or
// lifetimes can still be dumped.
void kdebug_secasv(const struct secasvar *sav)
{
	if (sav == nullptr)
		panic("kdebug_secasv: NULL pointer was passed.");
	printf("secas{");
	if (sav->sah != nullptr)
		kdebug_secasindex(&sav->sah->saidx);
	printf("  refcnt=%u state=%u auth=%u enc=%u\n", sav->refcnt, sav->state, sav->alg_auth, sav->alg_enc);
	printf("  spi=%u flags=%u\n", be32toh_k(sav->spi), sav->flags);
	// The stored key is passed as an extension because kdebug_sadb_key takes that type and casts
	// it back.
	if (sav->key_auth != nullptr)
		kdebug_sadb_key(reinterpret_cast<const struct sadb_ext *>(sav->key_auth));
	if (sav->key_enc != nullptr)
		kdebug_sadb_key(reinterpret_cast<const struct sadb_ext *>(sav->key_enc));
	printf("  iv=");
	// A zero ivlen is dumped as 8 bytes, so a non-null iv must have at least that many.
	if (sav->iv != nullptr)
		ipsec_hexdump(sav->iv, sav->ivlen != 0 ? (int)sav->ivlen : 8);
	printf("\n");
	if (const struct secreplay *r = sav->replay) {
		printf(" secreplay{ count=%llu wsize=%u seq=%llu lastseq=%llu", (unsigned long long)r->count, r->wsize,
		    (unsigned long long)r->seq, (unsigned long long)r->lastseq);
		if (r->bitmap != nullptr) {
			printf("\n   bitmap { ");
			// wsize counts bitmap bytes here, not packets. Bits print from the highest down, so
			// 0x05 shows as 00000101.
			for (uint32_t i = 0; i < r->wsize; i++)
				for (int b = 7; b >= 0; b--)
					printf("%u", (r->bitmap[i] >> b) & 1);
		}
		printf(" }\n");
	}
	// Shown in the order current, hard, soft. Nulls are skipped here, which avoids the null notice
	// kdebug_sadb_lifetime would print.
	const struct sadb_lifetime *lts[] = { sav->lifetime_current, sav->lifetime_hard, sav->lifetime_soft };
	for (const struct sadb_lifetime *lt : lts)
		if (lt != nullptr)
			kdebug_sadb_lifetime(reinterpret_cast<const struct sadb_ext *>(lt));
}

void kdebug_secpolicy(const struct secpolicy *sp)
{
	if (sp == nullptr)
		panic("kdebug_secpolicy: NULL pointer was passed.");
	printf("secpolicy{ refcnt=%u state=%u policy=%u dir=%u\n", sp->refcnt, sp->state, sp->policy, sp->dir);
	if (sp->spidx != nullptr)
		kdebug_secpolicyindex(sp->spidx);
	switch (sp->policy) {
	case IPSEC_POLICY_DISCARD:
		printf("  type=discard }\n");
		break;
	case IPSEC_POLICY_NONE:
		printf("  type=none }\n");
		break;
	case IPSEC_POLICY_IPSEC:
		// A request prints the index it asks for and then its bound SA, if it has one. That SA
		// prints the index of its own header, so two indexes may appear for one request.
		for (const struct ipsecrequest *r = sp->req; r != nullptr; r = r->next) {
			printf("  level=%u\n", r->level);
			kdebug_secasindex(&r->saidx);
			if (r->sav != nullptr)
				kdebug_secasv(r->sav);
		}
		printf("  }\n");
		break;
	case IPSEC_POLICY_ENTRUST:
		printf("  type=entrust }\n");
		break;
	case IPSEC_POLICY_BYPASS:
		printf("  type=bypass }\n");
		break;
	default:
		printf("kdebug_secpolicy: Invalid policy found. %u\n", sp->policy);
		break;
	}
}
