// The forwarding state of the tunnel-mode SAs of an IPsec tunnel family:
// an outbound SA becomes the family's encrypt next hop (with the bundle
// next hop beside it) and the tunnel destination the unit follows; an
// inbound SA a decrypt next hop with its decapsulation route keyed by
// outer addresses, protocol and SPI; any other direction a pass-through.
#include "sys/netinet/ipsec/if_ipsec.h"

#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t RNH_UNICAST_T = 2, RNH_DECRYPT_T = 8, RNH_BUNDLE_T = 18;
constexpr uint32_t IFL_F_DOWN = 0x1, IFL_F_LINKDOWN = 0x8;
constexpr uint8_t PROTO_ESP = 50, PROTO_AH = 51;
// Option word given to rt_add for an AH decapsulation route; an ESP route passes 0.
constexpr uint32_t AH_DECAP_OPT = 0x3c00;
constexpr uint8_t DEFAULT_TTL = 64;

// A key of another algorithm counts as absent, so ipsec_transform_code picks its code as if the SA
// had no such key.
bool key_usable(const struct ipsec_sadb_key *k) { return k != nullptr && (k->sadbk_alg == 2 || k->sadbk_alg == 3); }

// May be null. ipsec_handle_sa_db_op tests for that before it dispatches, and ipsec_encrypt_nh_op
// and pass_through rely on the test.
struct ipsec_ifl *unit_of(struct ipsec_iff *f) { return ipsec_unit(f->iff.iff_ifl); }

const char *sa_name(const struct ipsec_sadb_entry *sa, char out[33])
{
	// The name may fill its 32 bytes without a terminator, so the copy adds one for %s.
	memcpy(out, sa->sadbe_name, 32);
	out[32] = '\0';
	return out;
}

// A new next hop of the family; on the backup routing engine it takes the
// master's index from the SA request's slot.
int nh_make(struct ipsec_iff *f, uint32_t size, uint8_t type, uint32_t slot, const char *who, struct rnh_t **out)
{
	struct ipsec_ifl *u = unit_of(f);
	uint32_t index = 0;
	if (tun_is_replica())
		(void)ipsec_sadb_rep_index(slot, &index);
	if (int e = tun_nh_alloc(size, index, tun_nh_class(&u->ifl), &u->ifl, who, out))
		return e;
	// The next hop is returned unattached: the caller fills in the rest and calls nh_attach, or
	// gives it back with rnh_free.
	struct rnh_t *c = *out;
	c->rnh_output = in_ipsec_output;
	c->rnh_iff = &f->iff;
	c->rnh_type = type;
	c->rnh_af = AF_INET_FAMILY;
	c->rnh_rtb_index = f->iff.iff_rtbid;
	c->rnh_ifl_index = u->ifl.ifl_index;
	return 0;
}

int nh_attach(struct rnh_t *nh)
{
	// A failed attach frees the next hop here, so a caller that gets ENOMEM must neither use it
	// nor free it again.
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return ENOMEM;
	}
	return 0;
}

void state_clear(struct ipsec_iff *f)
{
	f->iff.iff_flags &= ~IPSEC_IFF_F_SA;
	// c60 is zeroed here, so carry_sequence_to_backup has to run before this.
	if (f->state != nullptr) {
		memset(f->state->sa_name, 0, sizeof(f->state->sa_name));
		f->state->c48 = f->state->c52 = f->state->c56 = f->state->c60 = 0;
	}
}

// The tunnel's last SA goes: the same unit of the backup device goes on
// from the sequence the engines counted here, when that is further.
void carry_sequence_to_backup(struct ipsec_iff *f, struct ipsec_ifl *u)
{
	struct ipsec_ifl *b = ipsec_backup_unit(u);
	if (b == nullptr || f->state == nullptr)
		return;
	log(LOG_DEBUG, "CRYPTO: %s:IPSEC SA Name: %.32s Xmt_num: %u snapshot: %u\n", "ipsec_encrypt_nh_op",
	    f->state->sa_name, f->state->c60, b->seq_snapshot);
	// The snapshot moves forward only: with c60 at 500, a snapshot of 300 becomes 500 and one of
	// 700 stays.
	if (f->state->c60 > b->seq_snapshot)
		b->seq_snapshot = f->state->c60;
}

void state_set(struct ipsec_iff *f, const struct ipsec_sadb_entry *sa)
{
	if (f->state != nullptr && sa != nullptr)
		memcpy(f->state->sa_name, sa->sadbe_name, sizeof(f->state->sa_name));
	f->iff.iff_flags |= IPSEC_IFF_F_SA;
}

// The unit's down flags from the tunnel destination's code.
uint32_t down_flags(uint8_t down) { return down == 0 ? 0 : down == IFTUN_LOOPED ? IFL_F_LINKDOWN : IFL_F_DOWN; }

// Replaces both down bits in one step and returns 1 if they changed, else 0. Callers merge the
// result into the mask for ifl_kern_change, so a repeated state alone announces nothing.
uint32_t set_down(struct ipsec_ifl *u, uint32_t want)
{
	const uint32_t bits = IFL_F_DOWN | IFL_F_LINKDOWN;
	if ((u->ifl.ifl_flags & bits) == want)
		return 0;
	u->ifl.ifl_flags = (u->ifl.ifl_flags & ~bits) | want;
	return 1;
}

void decrypt_slot_remove(struct ipsec_iff *f, int i)
{
	struct ipsec_ifl *u = unit_of(f);
	// The route is deleted before the next hop it points to is released. Both slot pointers end up
	// null, so a second call on the slot does nothing.
	if (f->decrypt_rt[i] != nullptr && u != nullptr)
		rt_delete(u->rtb, f->decrypt_rt[i]);
	f->decrypt_rt[i] = nullptr;
	if (struct ipsec_nh *nh = f->decrypt_nh[i]) {
		nh->common.rnh_rt = nullptr;
		nh->sa = nullptr;
		tun_nh_release(&nh->common);
	}
	f->decrypt_nh[i] = nullptr;
}

// Uses the same field, f->encrypt_nh, as ipsec_encrypt_nh_op. Op 3 removes the next hop; any other
// op creates it or updates it in place.
int pass_through(struct ipsec_sadb_entry *sa, struct ipsec_iff *f, uint16_t cookie, int op)
{
	struct ipsec_ifl *u = unit_of(f);
	if (op == 3) {
		if (struct ipsec_nh *nh = f->encrypt_nh; nh != nullptr && nh->sa == sa) {
			// The bundle must drop its pointer first, or it would go on naming a released next
			// hop.
			if (f->bundle_nh != nullptr && f->bundle_nh->encrypt == nh)
				f->bundle_nh->encrypt = nullptr;
			f->encrypt_nh = nullptr;
			nh->sa = nullptr;
			tun_nh_release(&nh->common);
		}
		return 0;
	}
	struct ipsec_nh *nh = f->encrypt_nh;
	const bool made = nh == nullptr;
	if (made) {
		struct rnh_t *c = nullptr;
		if (nh_make(f, sizeof(struct ipsec_nh), RNH_UNICAST_T, IPSEC_REP_PASS, "ipsec_pass_through", &c) != 0)
			return ENOMEM;
		nh = reinterpret_cast<struct ipsec_nh *>(c);
	}
	nh->common.rnh_type = RNH_UNICAST_T;
	nh->common.rnh_flags = 0;
	nh->sa = sa;
	nh->selector = IPSEC_SEL_PASS;
	nh->unit = u;
	// Bytes 0-1 hold the cookie, byte 2 the TTL, byte 3 stays zero. Cookie 0x0102 with no TTL set
	// gives 01 02 40 00, the 0x40 being DEFAULT_TTL.
	memset(nh->rewrite, 0, sizeof(nh->rewrite));
	be16enc(nh->rewrite, cookie);
	nh->rewrite[2] = sa->sadbe_ttl != 0 ? sa->sadbe_ttl : DEFAULT_TTL;
	nh->rwlen = 4;
	// A next hop found in place is already attached, so its clients just need the change. A new
	// one enters f->encrypt_nh after its attach succeeds, so a failure leaves the field null.
	if (!made) {
		(void)rnh_selective_change(&nh->common, 0xffffffff);
		return 0;
	}
	if (nh_attach(&nh->common) != 0)
		return ENOMEM;
	f->encrypt_nh = nh;
	return 0;
}

// The unit the tunnel's outer packets leave through: that of the final
// next hop of the route to the far end, none without one.
struct ifl_t *encap_target(const struct if_tunnel_data *tun)
{
	struct rnh_t *nh = if_tunnel_clone_nh(tun);
	// A next hop without a unit index is resolved once to its forwarding next hop; if that has
	// none either, the result is null.
	if (nh != nullptr && nh->rnh_ifl_index == 0)
		nh = rnh_get_forwarding_nh(nh, 0);
	return nh != nullptr && nh->rnh_ifl_index != 0 ? ifl_get_by_index(nh->rnh_ifl_index) : nullptr;
}

} // namespace

// Static storage starts the hooks out null, so each one is tested before it is called.
struct ipsec_es_ops ipsec_es_hooks;

// Outbound codes run from 1 to 5 and the matching inbound code is 8 higher: ESP with both keys
// usable is 4 out and 12 in. 0 means no transform fits.
uint8_t ipsec_transform_code(const struct ipsec_sadb_entry *sa, bool encrypt)
{
	if (sa == nullptr || sa->sadbe_spi == 0)
		return 0;
	const bool auth = key_usable(sa->sadbe_auth_key), enc = key_usable(sa->sadbe_enc_key);
	// Inbound, a second SPI decides alone, before protocol and keys are looked at. Outbound, code
	// 5 also needs AH and both keys; without a usable encryption key the SA falls back to 2.
	if (!encrypt && sa->sadbe_aux_spi != 0)
		return 13;
	if (sa->sadbe_proto == PROTO_AH) {
		if (sa->sadbe_aux_spi != 0 && auth && enc)
			return encrypt ? 5 : 13;
		return auth ? (encrypt ? 2 : 10) : 0;
	}
	if (sa->sadbe_proto == PROTO_ESP) {
		if (auth && enc)
			return encrypt ? 4 : 12;
		if (enc)
			return encrypt ? 3 : 11;
		if (auth)
			return encrypt ? 1 : 9;
	}
	return 0;
}

// Builds the string that heads an encrypted packet's instructions: cookie in bytes 0-1, TTL in 2,
// transform code in 3, SPI in 4-7, then source and destination address. The SPI and addresses are
// copied as the SA stores them.
uint8_t ipsec_encrypt_rewrite(const struct ipsec_sadb_entry *sa, uint16_t cookie, uint8_t out[IPSEC_RW_MAX])
{
	memset(out, 0, IPSEC_RW_MAX);
	be16enc(out, cookie);
	out[2] = sa->sadbe_ttl != 0 ? sa->sadbe_ttl : DEFAULT_TTL;
	// Without an SPI just cookie and TTL are set, but the length is still 16, with zeros behind
	// them.
	if (sa->sadbe_spi == 0)
		return 16;
	const uint8_t code = ipsec_transform_code(sa, true);
	out[3] = code;
	memcpy(out + 4, &sa->sadbe_spi, 4);
	uint8_t *addrs = out + 8;
	// The second SPI takes bytes 8-11 and pushes the addresses to 12-19, hence the length of 20
	// instead of 16.
	if (code == 5) {
		memcpy(out + 8, &sa->sadbe_aux_spi, 4);
		addrs = out + 12;
	}
	memcpy(addrs, &sa->sadbe_src.sin_addr, 4);
	memcpy(addrs + 4, &sa->sadbe_dst.sin_addr, 4);
	return code == 5 ? 20 : 16;
}

// Builds the route key and returns its length in bits. Source, destination and protocol fill bytes
// 0-8; an ESP SPI follows in 9-12, which makes 13 bytes or 104 bits.
uint16_t ipsec_decrypt_key(const struct ipsec_sadb_entry *sa, uint8_t key[IPSEC_DECAP_KEY_MAX])
{
	memset(key, 0, IPSEC_DECAP_KEY_MAX);
	memcpy(key, &sa->sadbe_src.sin_addr, 4);
	memcpy(key + 4, &sa->sadbe_dst.sin_addr, 4);
	key[8] = sa->sadbe_proto;
	// For AH, bytes 9-12 stay zero and the SPI sits in 13-16, so the key is 17 bytes or 136 bits.
	if (sa->sadbe_proto == PROTO_AH) {
		// the AH header's first word precedes its SPI
		memcpy(key + 13, &sa->sadbe_spi, 4);
		return 136;
	}
	memcpy(key + 9, &sa->sadbe_spi, 4);
	return 104;
}

int ipsec_handle_sa_db_op(struct ipsec_sadb_entry *sa, int op)
{
	// A transport-mode SA, or one whose family or unit is not found, has no forwarding state here,
	// and that counts as success.
	struct ipsec_iff *f = sa != nullptr && sa->sadbe_mode == IPSEC_SADB_MODE_TUNNEL ? ipsec_fam(sa->sadbe_iff) : nullptr;
	if (f == nullptr || unit_of(f) == nullptr)
		return 0;
	char name[33];
	if (sa->sadbe_cookie == IPSEC_COOKIE_NONE) {
		log(LOG_ERR, "CRYPTO:%s: Failed to get cookie id op %d sa %s direction %d\n", "ipsec_handle_sa_db_op", op,
		    sa_name(sa, name), sa->sadbe_dir);
		return ENXIO;
	}
	switch (sa->sadbe_dir) {
	case IPSEC_SADB_DIR_OUT:
		return ipsec_encrypt_nh_op(sa, f, sa->sadbe_cookie, op);
	case IPSEC_SADB_DIR_IN:
		return ipsec_decrypt_nh_op(sa, f, sa->sadbe_cookie, op);
	default:
		return pass_through(sa, f, sa->sadbe_cookie, op);
	}
}

// Op 3 tears the outbound state down, and sa may then be null to remove whatever is installed. Any
// other op installs sa or updates the existing next hop in place.
int ipsec_encrypt_nh_op(struct ipsec_sadb_entry *sa, struct ipsec_iff *f, uint16_t cookie, int op)
{
	struct ipsec_ifl *u = unit_of(f);
	char name[33];
	if (op == 3) {
		u->path_mtu = IPSEC_MTU_DEFAULT;
		if (struct ipsec_nh *nh = f->encrypt_nh) {
			// During a rekey the next hop may already name the successor. Deleting the old SA must
			// then leave it alone; an entry with the same SPI still counts as a match.
			if (sa != nullptr && nh->sa != nullptr && nh->sa != sa && nh->sa->sadbe_spi != sa->sadbe_spi)
				return 0;
			if (sa != nullptr)
				ipsec_log(LOG_DEBUG, "CRYPTO: %s: Deleting SA %s with SPI:%x\n", "ipsec_encrypt_nh_op",
				    sa_name(sa, name), be32toh_k(sa->sadbe_spi));
			// The hook runs while the record still has its destination; if_tunnel_delete comes
			// after it.
			if (f->tun.iftun_dest != nullptr) {
				if (ipsec_es_hooks.set_encap_ifl != nullptr)
					ipsec_es_hooks.set_encap_ifl(&f->tun, 3, nullptr);
				if_tunnel_delete(&f->tun);
			}
			f->encrypt_nh = nullptr;
			nh->sa = nullptr;
			tun_nh_release(&nh->common);
		}
		if (struct ipsec_bundle_nh *b = f->bundle_nh) {
			b->encrypt = nullptr;
			f->bundle_nh = nullptr;
			tun_nh_release(&b->common);
		}
		ipsec_update_ifa_nh(f, 3);
		// Both directions share the state block, so it is kept while a current decrypt SA remains.
		// The sequence is carried over before state_clear zeroes it.
		if (f->decrypt_nh[0] == nullptr) {
			carry_sequence_to_backup(f, u);
			state_clear(f);
		}
		if (!(u->ifl.ifl_flags & IFL_F_DOWN)) {
			u->ifl.ifl_flags |= IFL_F_DOWN;
			ifl_kern_change(&u->ifl, 1);
		}
		return 0;
	}
	if (sa == nullptr)
		return EINVAL;
	struct ipsec_nh *nh = f->encrypt_nh;
	const bool existed = nh != nullptr;
	uint8_t old_rw[IPSEC_RW_MAX] = {};
	uint8_t old_len = 0;
	uint32_t old_dst = 0;
	uint16_t old_cookie = IPSEC_COOKIE_NONE;
	// The old rewrite, destination and cookie are saved before nh->sa and the rewrite are
	// overwritten. They decide later whether anything changed, whether the tunnel must move and
	// which channel to remove.
	if (existed) {
		nh->common.rnh_type = RNH_UNICAST_T;
		nh->common.rnh_flags = 0;
		old_len = nh->rwlen;
		memcpy(old_rw, nh->rewrite, sizeof(old_rw));
		if (nh->sa != nullptr)
			memcpy(&old_dst, &nh->sa->sadbe_dst.sin_addr, 4);
		if (old_len >= 2)
			old_cookie = be16dec(old_rw);
	} else {
		struct rnh_t *c = nullptr;
		if (nh_make(f, sizeof(struct ipsec_nh), RNH_UNICAST_T, IPSEC_REP_ENCRYPT, "ipsec_encrypt_nh_op", &c) != 0)
			return ENOMEM;
		nh = reinterpret_cast<struct ipsec_nh *>(c);
	}
	struct ipsec_bundle_nh *bundle = f->bundle_nh;
	const bool new_bundle = bundle == nullptr;
	if (new_bundle) {
		struct rnh_t *c = nullptr;
		if (nh_make(f, sizeof(struct ipsec_bundle_nh), RNH_BUNDLE_T, IPSEC_REP_BUNDLE, "ipsec_encrypt_nh_op", &c) != 0) {
			// A next hop made in this call is not attached yet, so rnh_free is enough; attached
			// ones go through tun_nh_release.
			if (!existed)
				rnh_free(&nh->common);
			return ENOMEM;
		}
		bundle = reinterpret_cast<struct ipsec_bundle_nh *>(c);
		bundle->encrypt = nh;
		memcpy(bundle->sa_name, sa->sadbe_name, sizeof(bundle->sa_name));
	}
	nh->sa = sa;
	nh->selector = IPSEC_SEL_ENCRYPT;
	nh->unit = u;
	uint8_t rw[IPSEC_RW_MAX];
	const uint8_t len = ipsec_encrypt_rewrite(sa, cookie, rw);
	// The string covers cookie, TTL, code, SPIs and both addresses, so equal strings need no
	// change to tunnel or channel. nh->sa already names the new entry at this point.
	if (existed && len == old_len && memcmp(rw, old_rw, len) == 0) {
		ipsec_log(LOG_DEBUG, len == 20 ? "CRYPTO:%s: No change in Bundle Encr Rewrite String\n"
		                               : "CRYPTO:%s: No change in Encr Rewrite String\n",
		    "ipsec_encrypt_nh_op");
		return 0;
	}
	memcpy(nh->rewrite, rw, sizeof(rw));
	nh->rwlen = len;
	uint32_t new_dst = 0;
	memcpy(&new_dst, &sa->sadbe_dst.sin_addr, 4);
	uint32_t mtu = IPSEC_MTU_DEFAULT;
	uint8_t down = 0;
	bool follow = false;
	// Later route changes reach the unit through ipsec_rtchange, which finds it by iftun_ifl, so
	// both are set before the tunnel is added.
	f->tun.iftun_notify = ipsec_rtchange;
	f->tun.iftun_ifl = &u->ifl;
	if (!existed || f->tun.iftun_dest == nullptr) {
		ipsec_log(LOG_DEBUG, "CRYPTO: %s: Adding new iftd\n", "ipsec_encrypt_nh_op");
		int e = u->rtb != nullptr ? if_tunnel_add(u->rtb, &f->tun, reinterpret_cast<const uint8_t *>(&new_dst), 32,
		                                &mtu, &down)
		                          : ENOENT;
		// Setting rwlen to 0 on a kept next hop makes the next attempt with the same SA differ
		// from the stored string, so it is not taken for unchanged.
		if (e != 0) {
			log(LOG_ERR, "CRYPTO: Failed to add tunnel for destination\n");
			if (!existed)
				rnh_free(&nh->common);
			else
				nh->rwlen = 0;
			if (new_bundle)
				rnh_free(&bundle->common);
			return e;
		}
		follow = true;
	} else if (new_dst != old_dst) {
		ipsec_log(LOG_DEBUG, "CRYPTO: %s: Changing iftd\n", "ipsec_encrypt_nh_op");
		struct if_tunnel_dest *d = if_tunnel_new(u->rtb, reinterpret_cast<const uint8_t *>(&new_dst), 32);
		if (d == nullptr) {
			log(LOG_ERR, "CRYPTO: Failed to add tunnel for destination\n");
			return ENOMEM;
		}
		if_tunnel_change(d, &f->tun, &mtu, &down);
		follow = true;
	}
	// mtu and down are filled just when the tunnel was added or moved; with the same destination
	// the unit keeps its state.
	if (follow) {
		ipsec_log(LOG_DEBUG, "CRYPTO: %s: iftd mtu:%u, down:%d\n", "ipsec_encrypt_nh_op", mtu, down);
		u->down = down;
		uint32_t what = set_down(u, down_flags(down));
		// The MTU counts only while the destination is up, and is raised to IPSEC_MTU_MIN if
		// lower.
		if (down == 0 && mtu != u->path_mtu) {
			u->path_mtu = mtu < IPSEC_MTU_MIN ? IPSEC_MTU_MIN : mtu;
			what |= ipsec_set_mtu(u, nullptr, 0, true);
		}
		if (what != 0)
			ifl_kern_change(&u->ifl, what);
	}
	if (new_bundle) {
		if (nh_attach(&bundle->common) != 0) {
			if (!existed)
				rnh_free(&nh->common);
			return ENOMEM;
		}
		f->bundle_nh = bundle;
	}
	if (existed) {
		(void)rnh_selective_change(&nh->common, 0xffffffff);
	} else {
		// The bundle is attached by now, so undoing it takes tun_nh_release and not rnh_free; nh
		// itself was freed by nh_attach.
		if (nh_attach(&nh->common) != 0) {
			if (new_bundle) {
				f->bundle_nh = nullptr;
				tun_nh_release(&bundle->common);
			}
			return ENOMEM;
		}
		f->encrypt_nh = nh;
	}
	// The engines' channel follows the SA installed: the old one's goes
	// first.
	if (existed && f->tun.iftun_encaps_ifl != nullptr && ipsec_es_hooks.remove_channel != nullptr)
		ipsec_es_hooks.remove_channel(&u->ifl, old_cookie, 1);
	ipsec_log(LOG_DEBUG, "CRYPTO: %s: add channel for ifl %u\n", "ipsec_encrypt_nh_op", u->ifl.ifl_index);
	if (f->tun.iftun_dest != nullptr && ipsec_es_hooks.set_encap_ifl != nullptr)
		ipsec_es_hooks.set_encap_ifl(&f->tun, 1, encap_target(&f->tun));
	// Op 1 turns the address next hops to unicast; an op other than 1 or 3 leaves their types as
	// they are.
	ipsec_update_ifa_nh(f, op);
	state_set(f, sa);
	return 0;
}

// Slot 0 holds the current inbound SA and slot 1 the one before it. Each slot has its own next hop
// and route, so packets under the old SPI still match during a rekey.
int ipsec_decrypt_nh_op(struct ipsec_sadb_entry *sa, struct ipsec_iff *f, uint16_t cookie, int op)
{
	struct ipsec_ifl *u = unit_of(f);
	char name[33];
	if (op == 3) {
		if (sa == nullptr) {
			decrypt_slot_remove(f, 0);
			decrypt_slot_remove(f, 1);
			return 0;
		}
		ipsec_log(LOG_DEBUG, "CRYPTO: %s: Deleting SA %s with SPI:%x\n", "ipsec_decrypt_nh_op", sa_name(sa, name),
		    be32toh_k(sa->sadbe_spi));
		// the slot of this SA; else the first of its SPI (current first)
		int at = -1;
		// An exact match in either slot beats an equal SPI: if slot 0 has the SPI under another
		// entry and slot 1 has this entry, slot 1 is removed.
		for (int i = 0; i < 2 && at < 0; i++)
			if (f->decrypt_nh[i] != nullptr && f->decrypt_nh[i]->sa == sa)
				at = i;
		for (int i = 0; i < 2 && at < 0; i++) {
			struct ipsec_nh *nh = f->decrypt_nh[i];
			if (nh != nullptr && nh->sa != nullptr && nh->sa->sadbe_spi == sa->sadbe_spi)
				at = i;
		}
		if (at >= 0) {
			decrypt_slot_remove(f, at);
			if (at == 0 && f->encrypt_nh == nullptr)
				state_clear(f);
		}
		// an SA deleted is named by no next hop
		for (int i = 0; i < 2; i++)
			if (f->decrypt_nh[i] != nullptr && f->decrypt_nh[i]->sa == sa)
				decrypt_slot_remove(f, i);
		return 0;
	}
	if (sa == nullptr || u == nullptr)
		return EINVAL;
	// Adding moves the current pair to slot 1, its route untouched. With both slots taken the add
	// is refused before anything changes.
	if (op == 1 && f->decrypt_nh[0] != nullptr) {
		if (f->decrypt_nh[1] != nullptr) {
			log(LOG_ERR, "CRYPTO: 2 SAs already configured for this iff\n");
			return ENOSPC;
		}
		f->decrypt_nh[1] = f->decrypt_nh[0];
		f->decrypt_rt[1] = f->decrypt_rt[0];
		f->decrypt_nh[0] = nullptr;
		f->decrypt_rt[0] = nullptr;
	}
	// After the move above slot 0 has no route, so a new next hop is made; a change op reuses the
	// one behind the current route.
	struct ipsec_nh *nh = f->decrypt_rt[0] != nullptr ? reinterpret_cast<struct ipsec_nh *>(f->decrypt_rt[0]->rt_nh.get()) : nullptr;
	const bool made = nh == nullptr;
	if (made) {
		struct rnh_t *c = nullptr;
		if (nh_make(f, sizeof(struct ipsec_nh), RNH_DECRYPT_T, IPSEC_REP_DECRYPT, "ipsec_decrypt_nh_op", &c) != 0)
			return ENOMEM;
		nh = reinterpret_cast<struct ipsec_nh *>(c);
	}
	nh->common.rnh_type = RNH_DECRYPT_T;
	nh->common.rnh_flags = 8;
	nh->sa = sa;
	nh->selector = IPSEC_SEL_DECRYPT;
	nh->unit = u;
	// Cookie 0x0012, no TTL and ESP with both keys give 00 12 40 0c, logged as 0x12400c.
	uint8_t rw[4];
	be16enc(rw, cookie);
	rw[2] = sa->sadbe_ttl != 0 ? sa->sadbe_ttl : DEFAULT_TTL;
	rw[3] = ipsec_transform_code(sa, false);
	const bool rw_changed = nh->rwlen != 4 || memcmp(nh->rewrite, rw, 4) != 0;
	memcpy(nh->rewrite, rw, 4);
	nh->rwlen = 4;
	ipsec_log(LOG_DEBUG, "CRYPTO:%s - rw:0x%x \n", "ipsec_decrypt_nh_op", be32dec(rw));
	if (made) {
		ipsec_log(LOG_DEBUG, "CRYPTO:%s: Attaching new rnh\n", "ipsec_decrypt_nh_op");
		if (nh_attach(&nh->common) != 0)
			return ENOMEM;
	} else if (rw_changed) {
		ipsec_log(LOG_DEBUG, "CRYPTO:%s: Changing old rnh\n", "ipsec_decrypt_nh_op");
		(void)rnh_selective_change(&nh->common, 0xffffffff);
	}
	f->decrypt_nh[0] = nh;
	uint8_t key[IPSEC_DECAP_KEY_MAX];
	const uint16_t bits = ipsec_decrypt_key(sa, key);
	struct rtentry *old = f->decrypt_rt[0];
	// Same addresses, protocol and SPI: the route in place already leads to the updated next hop.
	if (old != nullptr && old->rt_plen == bits && memcmp(rt_key(old), key, bits / 8) == 0) {
		ipsec_log(LOG_DEBUG, "CRYPTO:%s: No RT change needed\n", "ipsec_decrypt_nh_op");
		return 0;
	}
	ipsec_log(LOG_DEBUG, "CRYPTO:%s: Adding new route\n", "ipsec_decrypt_nh_op");
	// The new route goes in before the old one is deleted, so a failed add leaves the old route in
	// the table.
	struct rtentry *rt = u->rtb != nullptr
	    ? rt_add(u->rtb, bits, key, sa->sadbe_proto == PROTO_AH ? AH_DECAP_OPT : 0, RTT_IFDEST, u->ifl.ifl_index, 0,
	          &nh->common, nullptr)
	    : nullptr;
	if (rt == nullptr) {
		if (made) {
			f->decrypt_nh[0] = nullptr;
			nh->sa = nullptr;
			tun_nh_release(&nh->common);
		}
		log(LOG_ERR, "CRYPTO: Route add for decrypt failed\n");
		return ENOMEM;
	}
	nh->common.rnh_rt = rt;
	f->decrypt_rt[0] = rt;
	memcpy(nh->decap_key, key, sizeof(key));
	nh->decap_keylen = (uint8_t)(bits / 8);
	if (old != nullptr)
		rt_delete(u->rtb, old);
	state_set(f, sa);
	return 0;
}

void ipsec_update_ifa_nh(struct ipsec_iff *f, int op)
{
	if (f == nullptr || (op != 1 && op != 3))
		return;
	// The engines forward through an address's next hop only while an
	// encrypt SA is installed; until then they discard.
	const uint8_t type = op == 1 ? RNH_UNICAST_T : 0;
	auto retype = [type](struct rnh_t *nh) {
		if (nh == nullptr)
			return;
		// Clients hear of real type changes only, but the tag hook runs each time, even if the
		// type was already right.
		if (nh->rnh_type != type) {
			nh->rnh_type = type;
			(void)rnh_selective_change(nh, ifstate_all_clients_mask);
		}
		// and the label next hops over it
		if (ipsec_tag_hooks.update_rnh != nullptr)
			ipsec_tag_hooks.update_rnh(nh->rnh_index, type);
	};
	retype(static_cast<struct rnh_t *>(f->iff.iff_nh));
	for (struct ifa_t *e = f->iff.iff_addrs; e != nullptr; e = e->ifa_next)
		retype(static_cast<struct rnh_t *>(e->ifa_nh[IFA_NH_DEST]));
}

void ipsec_nh_initial_type(struct rnh_t *nh)
{
	// While no encrypt SA is installed the next hop starts at type 0, the value op 3 also sets; a
	// later op 1 makes it unicast.
	const struct ipsec_iff *f = nh != nullptr ? ipsec_fam(nh->rnh_iff) : nullptr;
	if (f == nullptr || f->encrypt_nh == nullptr)
		nh->rnh_type = 0;
}

void ipsec_rtchange(struct if_tunnel_data *rec, uint32_t mtu, int state)
{
	struct ipsec_ifl *u = ipsec_unit(rec != nullptr ? rec->iftun_ifl : nullptr);
	if (u == nullptr)
		return;
	u->down = (uint8_t)state;
	uint32_t what = 0;
	// A down event carries no usable MTU, so path_mtu keeps its last value.
	if (state != IFTUN_UP) {
		ipsec_log(LOG_DEBUG, "CRYPTO: %s: down:%d\n", "ipsec_rtchange", state);
		what |= set_down(u, down_flags((uint8_t)state));
	} else {
		// Raised before the comparison, so repeated reports below the minimum count as one value
		// and trigger no new change.
		if (mtu < IPSEC_MTU_MIN)
			mtu = IPSEC_MTU_MIN;
		if (mtu != u->path_mtu) {
			u->path_mtu = mtu;
			ipsec_log(LOG_DEBUG, "CRYPTO: %s: iftd mtu:%u\n", "ipsec_rtchange", mtu);
			const uint32_t r = ipsec_set_mtu(u, nullptr, 0, false);
			if (r != 0)
				for (struct iff_t *f = u->ifl.ifl_family; f != nullptr; f = f->iff_next)
					iff_kern_change(f);
			what |= r;
		}
		what |= set_down(u, 0);
	}
	if (what != 0)
		ifl_kern_change(&u->ifl, what);
}

bool ipsec_tunnel_take(struct mbuf *m, const struct ipsec_sadb_entry *sa)
{
	struct ipsec_iff *f = sa != nullptr && sa->sadbe_mode == IPSEC_SADB_MODE_TUNNEL ? ipsec_fam(sa->sadbe_iff) : nullptr;
	struct ipsec_ifl *u = f != nullptr ? unit_of(f) : nullptr;
	if (u == nullptr)
		return false;
	// Both slots are searched, so packets of the previous SA still count for the unit. On a match
	// the packet's receive index becomes the tunnel unit; otherwise the packet is left untouched.
	for (int i = 0; i < 2; i++) {
		if (f->decrypt_nh[i] == nullptr || f->decrypt_nh[i]->sa != sa || f->decrypt_rt[i] == nullptr)
			continue;
		m->m_pkthdr.rcvidx = u->ifl.ifl_index;
		u->in_bytes += (uint32_t)m->m_pkthdr.len;
		u->in_pkts++;
		return true;
	}
	return false;
}

int ipsec_es_sadb_config(struct ipsec_sadb_entry *sa, int op)
{
	if (sa == nullptr || sa->sadbe_mode != IPSEC_SADB_MODE_TUNNEL)
		return 0;
	// a tunnel-mode SA on another unit's family (a port's) has no engine cookie
	struct ipsec_iff *f = ipsec_fam(sa->sadbe_iff);
	// An SA with no family at all passes this test and still goes to the hook.
	if (sa->sadbe_iff != nullptr && (f == nullptr || unit_of(f) == nullptr))
		return 0;
	return ipsec_es_hooks.sadb_config != nullptr ? ipsec_es_hooks.sadb_config(sa, op) : 0;
}

uint32_t ipsec_sadb_rep_info(const struct ipsec_sadb_entry *sa, uint8_t *buf, uint32_t room)
{
	struct ipsec_iff *f = sa != nullptr && sa->sadbe_mode == IPSEC_SADB_MODE_TUNNEL ? ipsec_fam(sa->sadbe_iff)
	                                                                               : nullptr;
	if (f == nullptr)
		return 0;
	auto index_of = [](const void *nh) {
		return nh != nullptr ? static_cast<const struct rnh_t *>(nh)->rnh_index : 0u;
	};
	struct if_obj_entry e[IPSEC_REP_SLOTS] = {};
	// Every slot is reported, with 0 where the direction has no next hop. nh_make on the backup
	// looks its index up by these slot numbers.
	for (uint32_t i = 0; i < IPSEC_REP_SLOTS; i++)
		e[i] = { IPSEC_REP_OBJ, i, 0 };
	if (sa->sadbe_dir == IPSEC_SADB_DIR_OUT) {
		e[IPSEC_REP_ENCRYPT].value = index_of(f->encrypt_nh);
		e[IPSEC_REP_BUNDLE].value = index_of(f->bundle_nh);
	} else if (sa->sadbe_dir == IPSEC_SADB_DIR_IN) {
		e[IPSEC_REP_DECRYPT].value = index_of(f->decrypt_nh[0]);
	} else {
		e[IPSEC_REP_PASS].value = index_of(f->encrypt_nh);
	}
	e[IPSEC_REP_COOKIE].value = sa->sadbe_cookie;
	if (buf == nullptr)
		return if_info_obj_index(nullptr, IPSEC_REP_SLOTS, e, 0);
	// The length field has 16 bits: a room of 70000 is capped at 65535, where a bare cast would
	// leave 4464.
	struct ifinfo info = { IFINFO_TLVS, 0, (uint16_t)(room < 0xffff ? room : 0xffff), buf };
	return if_info_obj_index(&info, IPSEC_REP_SLOTS, e, 0);
}
