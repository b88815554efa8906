// The bridge's receive and switching path: a frame from a client is parsed,
// checked, given a next hop and handed to the output callback of the
// chosen client, or released. The frame is released exactly once: here on
// every refusal, by the callback otherwise.
#include "sys/netmbridge/bmeb_platform.h"
#include "sys/mbuf.h"
#include "sys/netmbridge/bmeb.h"
#include "sys/sys/libkern.h"

namespace {

// Takes a frame from one client to another while keeping its parsed form in h->ctx. Three entry
// points share the counting and release helpers: bmeb_rx looks up a next hop in the forwarding
// table, while bmeb_dcp_rx and bmeb_tvp_rx choose among a few fixed clients. Parsing fills h->ctx,
// and the lookup, statistics, trace and drop records all read it afterwards, so a handle works on
// one frame at a time. Each entry point saves and restores that context, which lets an output
// callback send again through the bridge.
uint32_t proto_index(uint16_t ether_type)
{
	switch (ether_type) {
	case BMEB_ETHERTYPE_IP:
		return BMEB_PSTAT_IPV4;
	case BMEB_ETHERTYPE_ARP:
		return BMEB_PSTAT_ARP;
	case BMEB_ETHERTYPE_TNP:
		return BMEB_PSTAT_TNP;
	case BMEB_ETHERTYPE_MIM:
		return BMEB_PSTAT_MIM;
	case BMEB_ETHERTYPE_8021AD:
		return BMEB_PSTAT_8021AD;
	default:
		return BMEB_PSTAT_OTHER;
	}
}

// A frame is counted under its ether type and perhaps once more by its inner protocol, so the
// counters do not add up to the number of frames. An IPv4 frame with protocol 1 raises both the
// IPv4 and the ICMP counter.
void count_proto(uint64_t *stats, const struct bmeb_pkt_ctx *ctx)
{
	uint32_t i = proto_index(ctx->ether_type);
	stats[i]++;
	if (i == BMEB_PSTAT_IPV4 && ctx->l3_parsed && ctx->l3_proto == 1)
		stats[BMEB_PSTAT_ICMP]++;
	// The protocol of an IPv4 frame counts only if its header was parsed; for TNP l3_proto is used
	// without that test.
	if ((i == BMEB_PSTAT_IPV4 && ctx->l3_parsed && ctx->l3_proto == BMEB_IPPROTO_TTP) ||
	    (i == BMEB_PSTAT_TNP && ctx->l3_proto == BMEB_TNP_PROTO_TTP))
		stats[BMEB_PSTAT_TTP]++;
}

} // namespace

// Receive passes only in, and count_tx passes only out; a null side is skipped. MAC-in-MAC totals
// are raised on receive alone.
void bmeb_proto_stats_update(struct bmeb_handle *h, struct bmeb_client *in, struct bmeb_client *out)
{
	if (in != nullptr) {
		count_proto(in->rx_proto, &h->ctx);
		if (h->ctx.mim) {
			in->stats.mim_pkts++;
			h->stats.mim_pkts++;
		}
	}
	if (out != nullptr)
		count_proto(out->tx_proto, &h->ctx);
}

namespace {

// Counters raised on the handle and, when known, on a client.
void bump(struct bmeb_handle *h, struct bmeb_client *c, uint64_t bmeb_stats::*field)
{
	h->stats.*field += 1;
	if (c != nullptr)
		c->stats.*field += 1;
}

// Hands rc back so that a refusal is a single return statement. The handle is not read, so a null
// one is accepted.
int drop(struct bmeb_handle *h, struct mbuf *m, int rc)
{
	bmeb_env_pkt_drop(m);
	(void)h;
	return rc;
}

// The record is a copy of h->ctx, so this may be used only once the current frame has been parsed;
// earlier refusals call drop().
int drop_rec(struct bmeb_handle *h, struct mbuf *m, uint32_t reason, int rc)
{
	bmeb_debug_info_update(h, reason);
	return drop(h, m, rc);
}

// Runs after a successful output, when the frame is no longer ours: len has to be measured
// beforehand, and the protocol comes from h->ctx.
void count_tx(struct bmeb_handle *h, struct bmeb_client *out, uint32_t len)
{
	h->stats.tx_pkts++;
	h->stats.tx_bytes += len;
	out->stats.tx_pkts++;
	out->stats.tx_bytes += len;
	bmeb_proto_stats_update(h, nullptr, out);
}

bool is_kind(const struct bmeb_client *c, uint32_t kind)
{
	return c->info.type == BMEB_CLIENT_IFD && c->info.u.ifd.kind == kind;
}

// Adds any outer header and rewrites the frame before measuring it, so the MTU check and the byte
// counters see what is really sent.
int rx_direct(struct bmeb_handle *h, struct mbuf *m, struct bmeb_client *in, struct bmeb_nh *nh, void *arg)
{
	static const char *const fn = "RX";
	int cid = (int)in->cid;
	struct bmeb_client *out = bmeb_dir_nh_get_client(h, nh->index);
	if (out == nullptr) {
		bmeb_error("%s: (CID %d): NH Lookup (%d) FAILED\n", fn, cid, nh->index);
		bump(h, in, &bmeb_stats::nh_failures);
		return drop_rec(h, m, BMEB_DROP_NH_FAIL, -1);
	}
	// Sending a frame back to the client it came from would loop, so it is refused and recorded.
	if (out == in) {
		bmeb_error("%s: (CID %d): NH (%d) LOOP\n", fn, cid, nh->index);
		bump(h, in, &bmeb_stats::loops);
		return drop_rec(h, m, BMEB_DROP_LOOP, -1);
	}
	// Only a frame for another member that leaves by a stack port set up for it is wrapped. The
	// helper takes &m, so later steps must use m as it stands afterwards.
	if (h->ctx.remote_member && is_kind(out, BMEB_IFD_VCP) && out->info.u.ifd.mim) {
		if (bmeb_env_add_mim_header(&m, out->info.u.ifd.mim_dmac, out->info.u.ifd.key.mac) == nullptr) {
			bmeb_error("%s: (CID %d): VCP OCID %d MAC-in-MAC FAILED\n", fn, cid, (int)out->cid);
			return -1;
		}
	}
	if (is_kind(out, BMEB_IFD_PHYS_BME) || is_kind(out, BMEB_IFD_VCP)) {
		int rc = bmeb_env_do_pkt_rewrite_if_required(h->ctx.ether_type, &m, out->info.u.ifd.key.mac);
		if (rc != 0) {
			bmeb_error("%s: (CID %d): OCID %d Rewrite FAILED %d\n", fn, cid, (int)out->cid, rc);
			bump(h, out, &bmeb_stats::rewrite_failures);
			return drop_rec(h, m, BMEB_DROP_REWRITE, -1);
		}
	}
	uint32_t len = bmeb_env_pkt_len(m);
	// A frame of exactly the MTU passes: with mtu 1500, length 1500 is sent and 1501 is dropped.
	if (len > out->info.mtu) {
		bmeb_error("%s: (CID %d): OCID %d MTU EXCEEDED : %u vs %u\n", fn, cid, (int)out->cid, out->info.mtu, len);
		bump(h, out, &bmeb_stats::mtu_drops);
		return drop_rec(h, m, BMEB_DROP_MTU, -1);
	}
	// The callback owns the frame from here on, even when it fails, so the error path must not
	// call drop(), which would release it twice. Only a negative result counts as failure.
	int rc = out->info.output(out->info.ctx, m, arg);
	if (rc < 0) {
		bmeb_error("%s: (CID %d): OCID %d Callback FAILED %d\n", fn, cid, (int)out->cid, rc);
		bump(h, out, &bmeb_stats::cb_failures);
		return -1;
	}
	count_tx(h, out, len);
	return 0;
}

// The next hop yields both the output client and a MAC address, which becomes the destination of
// the outer header. The client must be an interface, since its u.ifd key supplies the source
// address.
int rx_indirect(struct bmeb_handle *h, struct mbuf *m, struct bmeb_client *in, struct bmeb_nh *nh, void *arg)
{
	static const char *const fn = "RX";
	int cid = (int)in->cid;
	uint8_t mac[BMEB_ETHER_ADDR_LEN] = {};
	struct bmeb_client *out = bmeb_indir_nh_get_client(h, nh->index, mac);
	if (out == nullptr) {
		bmeb_error("%s: (CID %d): Indir NH Lookup (%d) FAILED %s\n", fn, cid, nh->index, "Output Client");
		bump(h, in, &bmeb_stats::nh_failures);
		return drop_rec(h, m, BMEB_DROP_NH_FAIL, -1);
	}
	if (out == in) {
		bmeb_error("%s: (CID %d): Indir NH (%d) LOOP\n", fn, cid, nh->index);
		bump(h, in, &bmeb_stats::loops);
		return drop_rec(h, m, BMEB_DROP_LOOP, -1);
	}
	// Measured before wrapping, so unlike in rx_direct the outer header does not count against the
	// MTU.
	uint32_t len = bmeb_env_pkt_len(m);
	if (len > out->info.mtu) {
		bmeb_error("%s: (CID %d): Indir OCID %d MTU EXCEEDED : %u vs %u\n", fn, cid, (int)out->cid, out->info.mtu,
		    len);
		bump(h, out, &bmeb_stats::mtu_drops);
		return drop_rec(h, m, BMEB_DROP_MTU, -1);
	}
	if (bmeb_env_add_mim_header(&m, mac, out->info.u.ifd.key.mac) == nullptr) {
		bmeb_error("%s: (CID %d): Indir OCID %d MAC-in-MAC FAILED\n", fn, cid, (int)out->cid);
		return -1;
	}
	// Measured again so that tx_bytes includes the outer header.
	len = bmeb_env_pkt_len(m);
	int rc = out->info.output(out->info.ctx, m, arg);
	// Here any nonzero result is a failure and goes back to the caller unchanged, whereas
	// rx_direct accepts positive values and returns -1 on failure.
	if (rc != 0) {
		bmeb_error("%s: (CID %d): Indir OCID %d Callback FAILED %d\n", fn, cid, (int)out->cid, rc);
		bump(h, out, &bmeb_stats::cb_failures);
		return rc;
	}
	count_tx(h, out, len);
	return 0;
}

// Each turn of the loop handles one layer of the frame: a MAC-in-MAC header is stripped and the
// inner frame starts again from the top. A plain frame passes the tag, hello and VLAN checks, then
// the lookup, and leaves through its next hop.
int bmeb_rx_frame(struct mbuf *m, struct bmeb_handle *h, uint32_t cid, void *arg)
{
	static const char *const fn = "RX";
	for (;;) {
		if (m == nullptr) {
			bmeb_error("%s: (CID %d): Packet NULL\n", fn, (int)cid);
			return -1;
		}
		if (h == nullptr) {
			bmeb_error("%s: (CID %d): bmeb handle NULL\n", fn, (int)cid);
			return drop(h, m, -1);
		}
		bmeb_dbg_flag_proc(h);
		uint32_t len = bmeb_env_pkt_len(m);
		// Counted on each turn, so a frame with one outer header adds 2 to rx_pkts, and its inner
		// bytes are counted twice.
		h->stats.rx_pkts++;
		h->stats.rx_bytes += len;
		// cid is unsigned, so a negative id cast by the caller, say -2 as 4294967294, fails the
		// range test instead of indexing before the array.
		struct bmeb_client *in = cid < (uint32_t)BMEB_MAX_CLIENTS ? h->clients[cid] : nullptr;
		if (in == nullptr) {
			bmeb_error("%s: (CID %d): Client ID INVALID\n", fn, (int)cid);
			h->stats.rx_errors++;
			return drop(h, m, -1);
		}
		in->stats.rx_pkts++;
		in->stats.rx_bytes += len;
		struct bmeb_pkt_ctx *ctx = &h->ctx;
		if (bmeb_env_prepare_pkt_context(&m, ctx, in) != 0) {
			bmeb_error("%s: (CID %d): Packet parsing FAILED\n", fn, (int)cid);
			bump(h, in, &bmeb_stats::rx_errors);
			return drop(h, m, -1);
		}
		ctx->in_cid = cid;
		if (ctx->ttp)
			in->last_ttp_dir = ctx->ttp_dir;
		bmeb_proto_stats_update(h, in, nullptr);
		if (ctx->mim) {
			// Only these two kinds of interface may deliver wrapped frames; from any other client
			// they are an error.
			if (is_kind(in, BMEB_IFD_PHYS_BME) || is_kind(in, BMEB_IFD_VCP)) {
				bmeb_env_strip_pkt(m, 0, bmeb_env_ether_hdr_len());
				continue;
			}
			bmeb_error("%s: (CID %d): MAC-in-MAC packet INVALID Client ID\n", fn, (int)cid);
			bump(h, in, &bmeb_stats::rx_errors);
			return drop(h, m, -1);
		}
		if (ctx->dtagged) {
			bmeb_error("%s: (CID %d): SVLAN packet DROPPED\n", fn, (int)cid);
			bump(h, in, &bmeb_stats::rx_errors);
			return drop(h, m, -1);
		}
		// active_bmn holds a client id, or -1 when there is none, in which case hellos pass. With
		// active_bmn 3, a hello the platform wants filtered is dropped from client 5 and kept from
		// client 3. The result is 0 because this is normal filtering.
		if (bmeb_platform_drop_nonactive_tnp_hellos(ctx) && h->nht->active_bmn != -1 &&
		    h->nht->active_bmn != (int32_t)cid) {
			bump(h, in, &bmeb_stats::inactive_hello_drops);
			return drop(h, m, 0);
		}
		ctx->rsvd_vlan = ctx->vlan == BMEB_VLAN_RSVD_A || ctx->vlan == BMEB_VLAN_RSVD_B;
		// A frame passes if it satisfies any one of these: ad is set, or its VLAN is global,
		// reserved or absent.
		if (!ctx->ad && !bmeb_platform_is_global_vlan(ctx->vlan) && !ctx->rsvd_vlan && ctx->vlan != BMEB_VLAN_NONE) {
			bmeb_error("%s: (CID %d): VLAN tag %d NOT SUPPORTED\n", fn, (int)cid, ctx->vlan);
			bump(h, in, &bmeb_stats::rx_errors);
			return drop(h, m, -1);
		}
		int local = 0;
		int32_t idx = bmeb_fdb_lookup(h, in, &local);
		// For a local frame the lookup result is replaced, so a negative index from the lookup is
		// a miss only if this step also gives one.
		if (local)
			idx = bmeb_rcv_nh_proc(h);
		if (idx < 0) {
			bump(h, in, &bmeb_stats::fdb_misses);
			return drop_rec(h, m, BMEB_DROP_FDB_MISS, -1);
		}
		// Must be stored before the trace call and the later drop records, which both report it.
		ctx->nh_idx = idx;
		bmeb_debug_trace_module_update(h);
		// Negative indexes were refused above, so only the upper bound is left to test.
		struct bmeb_nh *nh = idx < BMEB_MAX_NH ? &h->nht->nh[idx] : nullptr;
		if (nh == nullptr || !nh->in_use) {
			bump(h, in, &bmeb_stats::nh_failures);
			return drop_rec(h, m, BMEB_DROP_NH_FAIL, -1);
		}
		switch (nh->type) {
		case BMEB_NH_DIRECT:
			return rx_direct(h, m, in, nh, arg);
		case BMEB_NH_INDIRECT:
			return rx_indirect(h, m, in, nh, arg);
		// Discarding is the purpose of a dead next hop: the drop is counted and recorded, but the
		// caller gets 0.
		case BMEB_NH_DEAD:
			bump(h, in, &bmeb_stats::dead_nh_drops);
			return drop_rec(h, m, BMEB_DROP_DEAD, 0);
		default:
			bmeb_error("%s: (CID %d): Unsupported NH type (%d)\n", fn, (int)cid, nh->type);
			bump(h, in, &bmeb_stats::nh_failures);
			return drop(h, m, 0);
		}
	}
}

// An output callback may send through the bridge again (a reply built while
// the frame is delivered): the inner frame must not leave the outer one's
// context changed.
template <int (*F)(struct mbuf *, struct bmeb_handle *, uint32_t, void *)>
int with_saved_ctx(struct mbuf *m, struct bmeb_handle *h, uint32_t cid, void *arg)
{
	// There is no context to save without a handle; F still runs, because it is the one that
	// releases the frame.
	if (h == nullptr)
		return F(m, h, cid, arg);
	// Each nested call keeps its own copy on the stack. Without the restore, count_tx, which runs
	// after the callback, would count the outer frame under the inner one's protocol.
	struct bmeb_pkt_ctx saved = h->ctx;
	int rc = F(m, h, cid, arg);
	h->ctx = saved;
	return rc;
}

// Two-way bridges.

int output_to(struct bmeb_handle *h, struct mbuf *m, struct bmeb_client *in, struct bmeb_client *out, void *arg)
{
	// in is never null here, so a missing out falls through to the next test, which logs and
	// counts it; a frame headed back to its sender is dropped without either.
	if (out == in)
		return drop(h, m, -1);
	if (out == nullptr) {
		bmeb_error("Client o/p callback failed \n");
		h->stats.cb_failures++;
		return drop(h, m, -1);
	}
	uint32_t len = bmeb_env_pkt_len(m);
	int rc = out->info.output(out->info.ctx, m, arg);
	if (rc < 0) {
		bmeb_error("Client o/p callback failed \n");
		bump(h, out, &bmeb_stats::cb_failures);
		return -1;
	}
	count_tx(h, out, len);
	return 0;
}

// The common first steps; null when the frame was consumed.
struct bmeb_client *two_way_prepare(struct mbuf **mp, struct bmeb_handle *h, uint32_t cid, int *rc)
{
	*rc = -1;
	// Every null return leaves *rc at -1 and any frame already released, so the caller just
	// returns.
	if (*mp == nullptr)
		return nullptr;
	if (h == nullptr) {
		drop(h, *mp, -1);
		return nullptr;
	}
	uint32_t len = bmeb_env_pkt_len(*mp);
	h->stats.rx_pkts++;
	h->stats.rx_bytes += len;
	struct bmeb_client *in = cid < (uint32_t)BMEB_MAX_CLIENTS ? h->clients[cid] : nullptr;
	if (in == nullptr) {
		h->stats.rx_errors++;
		drop(h, *mp, -1);
		return nullptr;
	}
	in->stats.rx_pkts++;
	in->stats.rx_bytes += len;
	// mp is passed on so that parsing can replace the buffer and the caller sees the new one.
	if (bmeb_env_prepare_pkt_context(mp, &h->ctx, in) != 0) {
		bump(h, in, &bmeb_stats::rx_errors);
		drop(h, *mp, -1);
		return nullptr;
	}
	h->ctx.in_cid = cid;
	return in;
}

// Slots are indexed by client id, so the lowest id wins when several stack ports are registered.
struct bmeb_client *first_vcp(struct bmeb_handle *h)
{
	for (auto *c : h->clients)
		if (c != nullptr && is_kind(c, BMEB_IFD_VCP))
			return c;
	return nullptr;
}

struct bmeb_client *first_proto(struct bmeb_handle *h)
{
	for (auto *c : h->clients)
		if (c != nullptr && c->info.type == BMEB_CLIENT_PROTO)
			return c;
	return nullptr;
}

// Chooses by destination. The virtual BME address leads to the first protocol client for TTP
// direction 3 and otherwise to the virtual BME client. Other frames go to the first stack port,
// except broadcasts from elsewhere, which go to the virtual BME. No forwarding table or MTU is
// consulted.
int dcp_rx(struct mbuf *m, struct bmeb_handle *h, uint32_t cid, void *arg)
{
	int rc;
	struct bmeb_client *in = two_way_prepare(&m, h, cid, &rc);
	if (in == nullptr)
		return rc;
	struct bmeb_pkt_ctx *ctx = &h->ctx;
	bmeb_proto_stats_update(h, in, nullptr);
	if (ctx->mim || ctx->dtagged) {
		bump(h, in, &bmeb_stats::rx_errors);
		return drop(h, m, -1);
	}
	struct bmeb_client *vbme = bmeb_get_virtual_bme_client(h);
	struct bmeb_client *out;
	if (memcmp(ctx->dmac, virtual_bme_mac_addr, BMEB_ETHER_ADDR_LEN) == 0) {
		if (ctx->ttp && ctx->ttp_dir == 3)
			out = first_proto(h);
		else {
			// Caught here so that it is logged and counted as a failure; output_to would drop it
			// silently.
			if (in == vbme) {
				bmeb_error("Client o/p callback failed \n");
				h->stats.cb_failures++;
				return drop(h, m, -1);
			}
			out = vbme;
		}
	} else
		out = (ctx->bcast && in != vbme) ? vbme : first_vcp(h);
	// Some choices are settled only here: a unicast from the first stack port for another address
	// selects that same port and is dropped as a loop.
	return output_to(h, m, in, out, arg);
}

// Joins two clients: frames from the virtual BME go to the physical one, and frames from any other
// client go to the virtual BME. MAC-in-MAC headers are stripped first, whichever client sent them.
int tvp_rx(struct mbuf *m, struct bmeb_handle *h, uint32_t cid, void *arg)
{
	for (;;) {
		int rc;
		struct bmeb_client *in = two_way_prepare(&m, h, cid, &rc);
		if (in == nullptr)
			return rc;
		if (h->ctx.ttp)
			in->last_ttp_dir = h->ctx.ttp_dir;
		bmeb_proto_stats_update(h, in, nullptr);
		if (h->ctx.mim) {
			bmeb_env_strip_pkt(m, 0, bmeb_env_ether_hdr_len());
			continue;
		}
		struct bmeb_client *vbme = bmeb_get_virtual_bme_client(h);
		struct bmeb_client *out = in == vbme ? bmeb_get_phys_bme_client(h) : vbme;
		return output_to(h, m, in, out, arg);
	}
}

} // namespace

// The three entry points have the bmeb_rx_fn signature, so each can serve as the board's receive
// function. Nested sends must come through one of them, as the inner routines do not save the
// context.
int bmeb_rx(struct mbuf *m, struct bmeb_handle *h, uint32_t cid, void *arg)
{
	return with_saved_ctx<bmeb_rx_frame>(m, h, cid, arg);
}

int bmeb_dcp_rx(struct mbuf *m, struct bmeb_handle *h, uint32_t cid, void *arg)
{
	return with_saved_ctx<dcp_rx>(m, h, cid, arg);
}

int bmeb_tvp_rx(struct mbuf *m, struct bmeb_handle *h, uint32_t cid, void *arg)
{
	return with_saved_ctx<tvp_rx>(m, h, cid, arg);
}
