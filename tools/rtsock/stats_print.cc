// Statistics replies: a plain statistics message of any kind as one line
// of text or a JSON object.
#include "sys/netrtsock/cfg/rtsock_gencfg_stats_wire.h"
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

namespace {

std::string list_text(const uint8_t *p, size_t n, uint32_t off, int count, int width)
{
	std::string s;
	for (int i = 0; i < count; i++) {
		uint32_t v = width == 1 ? get8(p, n, off + i) : get16(p, n, off + 2 * i);
		s += (i ? "," : "") + std::to_string(v);
	}
	return s;
}

// The device name a reply carries after its header; empty when it lies
// outside the message.
std::string reply_name(const uint8_t *p, size_t n, uint32_t hdrlen, uint32_t namelen)
{
	if (namelen == 0 || hdrlen + namelen > n)
		return "";
	return std::string((const char *)p + hdrlen, strnlen((const char *)p + hdrlen, namelen));
}

// The four traffic counters of a 124-byte block, named with a prefix.
void four_counters(fields &f, const uint8_t *b, const std::string &prefix)
{
	static const char *const names[] = { "in-bytes", "out-bytes", "in-packets", "out-packets" };
	for (int i = 0; i < 4; i++)
		f.num((prefix + names[i]).c_str(), le64dec(b + 8 * i));
}

// The traffic counters of a device or unit statistics reply: its first
// counter block, behind the padded name, in the kernel's (host) order,
// then, when the reply carries the block's baseline (the counters as they
// stood at the last clear, right behind it), the baseline's as "clear-".
// Nothing when the reply carries no such block.
void traffic_fields(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen, uint32_t namelen, uint32_t block_len,
    uint32_t base_len)
{
	constexpr uint32_t TRAFFIC_LEN = 124;
	uint32_t at = hdrlen + (namelen == 61 ? 64 : (namelen + 3) / 4 * 4);
	if (block_len != TRAFFIC_LEN || at + TRAFFIC_LEN > n)
		return;
	// Counter 10 and the 32-bit counter B: with the output counters, what a
	// port whose queues count its sent traffic takes from them.
	constexpr uint32_t C10_AT = 72, B_AT = 108;
	four_counters(f, p + at, "");
	f.num("in-mcast", le64dec(p + at + 80));
	f.num("counter10", le64dec(p + at + C10_AT));
	f.num("counter-b", le32dec(p + at + B_AT));
	at += TRAFFIC_LEN;
	if (base_len == TRAFFIC_LEN && at + TRAFFIC_LEN <= n) {
		four_counters(f, p + at, "clear-");
		f.num("clear-counter10", le64dec(p + at + C10_AT));
		f.num("clear-counter-b", le32dec(p + at + B_AT));
	}
}

// The statistics TLVs of a reply, behind its padded name and its nblocks
// fixed blocks (whose lengths stand at blocks_off): "tlvs" lists each
// TLV's type and length, and each TLV goes to fn with its value.
template <typename F>
void stats_tlvs(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen, uint32_t namelen_off, uint32_t blocks_off,
    int nblocks, uint32_t varlen_off, F fn)
{
	uint32_t namelen = get8(p, n, namelen_off);
	uint32_t at = hdrlen + (namelen == 61 ? 64 : (namelen + 3) / 4 * 4);
	for (int i = 0; i < nblocks; i++)
		at += (get8(p, n, blocks_off + i) + 3) / 4 * 4;
	uint32_t len = get16(p, n, varlen_off);
	if (len == 0 || at + len > n)
		return;
	std::string tlvs;
	for (uint32_t off = 0; off + 4 <= len;) {
		uint16_t type = le16dec(p + at + off), tlen = le16dec(p + at + off + 2);
		if (tlen < 4 || tlen > len - off)
			break;
		tlvs += (tlvs.empty() ? "" : ",") + std::to_string(type) + ":" + std::to_string(tlen);
		fn(type, tlen, p + at + off + 4);
		off += tlen;
	}
	f.str("tlvs", tlvs);
}

// The statistics TLVs of a device reply (its first variable piece, behind
// the fixed blocks; host order), and of the queue blocks each queue's
// counters 1 and 2.
void stats_tlv_fields(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	constexpr uint32_t QHDR = 16, QENTRY = 248;
	stats_tlvs(f, p, n, hdrlen, RTS_IFDSM_NAMELEN, RTS_IFDSM_FIXLEN, RTS_IFDSM_NFIX, RTS_IFDSM_VARLEN,
	    [&](uint16_t type, uint16_t tlen, const uint8_t *v) {
		    // Current queue blocks and their baselines (an Ethernet port's).
		    const bool qblock = type == 110 || type == 111 || type == 119 || type == 120 || type == 171 ||
			type == 172 || type == 204 || type == 205 || type == 211 || type == 212;
		    if (qblock && tlen >= 4 + QHDR) {
			    uint32_t queues = le16dec(v);
			    std::string q;
			    for (uint32_t k = 0; k < queues && 4 + QHDR + (k + 1) * QENTRY <= tlen; k++) {
				    const uint8_t *e = v + QHDR + k * QENTRY;
				    q += (q.empty() ? "" : ",") + std::to_string(le64dec(e)) + "/" + std::to_string(le64dec(e + 8));
			    }
			    const std::string key = "q" + std::to_string(type);
			    f.str(key.c_str(), q);
		    }
		    // A service-card device's fabric counters, now and at the last
		    // clear: the eleven counters, then the last reply's flags.
		    constexpr uint32_t FABRIC_LEN = 92;
		    if ((type == 6 || type == 7) && tlen >= 4 + FABRIC_LEN) {
			    std::string t;
			    for (uint32_t k = 0; k < 11; k++)
				    t += (k ? "," : "") + std::to_string(le64dec(v + 8 * k));
			    f.str(type == 6 ? "fabric" : "fabric-base", t + "/" + std::to_string(le32dec(v + 88)));
		    }
		    // An encryption-services device's crypto counts ("re_cnt",
		    // "auth_fail_cnt"), now and at the last clear.
		    if ((type == 89 || type == 90) && tlen >= 12)
			    f.str(type == 89 ? "crypto" : "crypto-base",
				std::to_string(le32dec(v)) + "/" + std::to_string(le32dec(v + 4)));
		    // A tunnel device's information byte, as its engines reported it.
		    if (type == 38 && tlen >= 5)
			    f.hex("tun-info", v[0]);
		    // An Ethernet port's record: its two alarm words and the optics
		    // lane count; its MAC counters, current and at the last clear.
		    if (type == 34 && tlen >= 4 + 56 + 176) {
			    f.hex("ge-alarm", le32dec(v));
			    f.hex("ge-alarm2", le32dec(v + 4));
			    f.num("optics-lanes", le32dec(v + 56 + 172));
			    // the first word of each lane the record holds, at most
			    // its ten
			    constexpr uint32_t LANES_AT = 56 + 176, LANE_LEN = 24, LANES = 10;
			    uint32_t n = le32dec(v + 56 + 172);
			    if (n > LANES)
				    n = LANES;
			    std::string t;
			    for (uint32_t l = 0; l < n && 4 + LANES_AT + (l + 1) * LANE_LEN <= tlen; l++)
				    t += (l ? "," : "") + std::to_string(le32dec(v + LANES_AT + l * LANE_LEN));
			    if (!t.empty())
				    f.str("optics-lane", t);
		    }
		    // The optics module's extended texts an engine sent (record
		    // byte 712, two of 20 bytes).
		    constexpr uint32_t EXT_AT = 712;
		    if (type == 34 && tlen >= 4 + EXT_AT + 40 && (v[EXT_AT] != 0 || v[EXT_AT + 20] != 0))
			    f.str("optics-ext", std::string(reinterpret_cast<const char *>(v + EXT_AT), strnlen(reinterpret_cast<const char *>(v + EXT_AT), 20)) + "/" +
				std::string(reinterpret_cast<const char *>(v + EXT_AT + 20), strnlen(reinterpret_cast<const char *>(v + EXT_AT + 20), 20)));
		    // An optics port's first PM block: its first two words.
		    if (type == 362 && tlen >= 4 + 8)
			    f.str("optics-pm", std::to_string(le32dec(v)) + "," + std::to_string(le32dec(v + 4)));
		    if ((type == 35 || type == 36) && tlen >= 4) {
			    std::string c;
			    for (uint32_t k = 0; 4 + (k + 1) * 8 <= tlen; k++)
				    c += (c.empty() ? "" : ",") + std::to_string(le64dec(v + 8 * k));
			    f.str(type == 35 ? "mac" : "mac-base", c);
		    }
	    });
}

// The statistics TLVs of a unit reply (behind its counter blocks; host
// order), and of the bundle blocks (67, 68) each block's
// "unit:in-packets/out-packets" (the bundle first, then one per link
// index) and each link's LACP part "mode/receive/mux".
void unit_tlv_fields(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	constexpr uint32_t BLOCK = 232;
	stats_tlvs(f, p, n, hdrlen, RTS_IFLSM_NAMELEN, RTS_IFLSM_CNTLEN, 2, RTS_IFLSM_VARLEN,
	    [&](uint16_t type, uint16_t tlen, const uint8_t *at) {
		    // A unit's queue blocks (egress 107 and 108, ingress 173 and
		    // 174): each queue's counters 1 and 2; 179 the last reply's flags.
		    constexpr uint32_t QHDR = 16, QENTRY = 248;
		    if ((type == 107 || type == 108 || type == 173 || type == 174) && tlen >= 4 + QHDR) {
			    std::string q;
			    for (uint32_t k = 0; k < le16dec(at) && 4 + QHDR + (k + 1) * QENTRY <= tlen; k++) {
				    const uint8_t *e = at + QHDR + k * QENTRY;
				    q += (q.empty() ? "" : ",") + std::to_string(le64dec(e)) + "/" + std::to_string(le64dec(e + 8));
			    }
			    f.str(("q" + std::to_string(type)).c_str(), q);
			    return;
		    }
		    if (type == 179 && tlen >= 8) {
			    f.hex("q-flags", le32dec(at));
			    return;
		    }
		    if (type != 67 && type != 68)
			    return;
		    std::string blocks, lacp, lacpx;
		    for (uint32_t b = 0; 4 + (b + 1) * BLOCK <= tlen; b++) {
			    const uint8_t *v = at + b * BLOCK;
			    blocks += (blocks.empty() ? "" : ",") + std::to_string(le32dec(v + 8)) + ":" +
				std::to_string(le64dec(v + 16)) + "/" + std::to_string(le64dec(v + 40));
			    if (b > 0) {
				    lacp += (lacp.empty() ? "" : ",") + std::to_string(v[1]) + "/" + std::to_string(v[160]) + "/" +
					std::to_string(v[162]);
				    // the actor key, the link-protection subgroup and state, LACPDUs in and out
				    const char *sg = reinterpret_cast<const char *>(v + 163);
				    lacpx += (lacpx.empty() ? "" : ",") + std::to_string(le16dec(v + 144)) + "/" +
					std::string(sg, strnlen(sg, 64)) + ":" + std::to_string(v[228]) + "/" +
					std::to_string(le32dec(v + 84)) + ":" + std::to_string(le32dec(v + 104));
			    }
		    }
		    f.str(("ae" + std::to_string(type)).c_str(), blocks);
		    f.str(("lacp" + std::to_string(type)).c_str(), lacp);
		    f.str(("lacpx" + std::to_string(type)).c_str(), lacpx);
	    });
}

void show_device_stats(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	f.pos("name", reply_name(p, n, hdrlen, get8(p, n, RTS_IFDSM_NAMELEN)));
	f.num("index", get16(p, n, RTS_IFDSM_INDEX));
	traffic_fields(f, p, n, hdrlen, get8(p, n, RTS_IFDSM_NAMELEN), get8(p, n, RTS_IFDSM_FIXLEN),
	    get8(p, n, RTS_IFDSM_FIXLEN + 1));
	f.num("kind", get8(p, n, RTS_IFDSM_KIND));
	f.num("kernel-copy", get8(p, n, RTS_IFDSM_SBYTE0));
	f.str("blocks", list_text(p, n, RTS_IFDSM_FIXLEN, RTS_IFDSM_NFIX, 1));
	f.str("var", list_text(p, n, RTS_IFDSM_VARLEN, RTS_IFDSM_NVAR, 2));
	stats_tlv_fields(f, p, n, hdrlen);
}

void show_unit_stats(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	f.pos("name", reply_name(p, n, hdrlen, get8(p, n, RTS_IFLSM_NAMELEN)) + "." +
	    std::to_string(get32(p, n, RTS_IFLSM_UNIT)));
	f.num("index", get32(p, n, RTS_IFLSM_IFL_INDEX));
	f.num("device-index", get16(p, n, RTS_IFLSM_DEV_INDEX));
	traffic_fields(f, p, n, hdrlen, get8(p, n, RTS_IFLSM_NAMELEN), get8(p, n, RTS_IFLSM_CNTLEN),
	    get8(p, n, RTS_IFLSM_CNTLEN + 1));
	f.num("kind", get8(p, n, RTS_IFLSM_KIND));
	f.num("kernel-copy", get8(p, n, RTS_IFLSM_SBYTE));
	f.str("counters", list_text(p, n, RTS_IFLSM_CNTLEN, 2, 1));
	f.str("var", list_text(p, n, RTS_IFLSM_VARLEN, 2, 2));
	f.str("policers", list_text(p, n, RTS_IFLSM_POLLEN, 2, 2));
	f.str("words", std::to_string(get32(p, n, RTS_IFLSM_WORDS)) + "," +
	    std::to_string(get32(p, n, RTS_IFLSM_WORDS + 4)));
	unit_tlv_fields(f, p, n, hdrlen);
}

void show_device_alarm(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	f.pos("name", reply_name(p, n, hdrlen, get16(p, n, RTS_IFDALM_NAMELEN)));
	f.num("index", get16(p, n, RTS_IFDALM_INDEX));
	f.num("kind", get16(p, n, RTS_IFDALM_KIND));
	f.hex("value", get32(p, n, RTS_IFDALM_VALUE));
	f.hex("value2", get32(p, n, RTS_IFDALM_VALUE2));
}

void show_mac_stats(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	f.pos("name", reply_name(p, n, hdrlen, get8(p, n, RTS_MACSM_NAMELEN)));
	f.num("kind", get8(p, n, RTS_MACSM_KIND));
	f.hex("first-word", get32(p, n, RTS_MACSM_COUNTERS));
	// The unit's channel and the block's first four 64-bit counters.
	f.num("channel", get16(p, n, RTS_MACSM_COUNTERS + 10));
	if (RTS_MACSM_COUNTERS + 48 <= n) {
		std::string c;
		for (uint32_t k = 0; k < 4; k++)
			c += (k ? "," : "") + std::to_string(le64dec(p + RTS_MACSM_COUNTERS + 16 + 8 * k));
		f.str("counters", c);
	}
}

void show_mac_db(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	f.pos("name", reply_name(p, n, hdrlen, get8(p, n, RTS_MACDB_NAMELEN)));
	f.num("index", get16(p, n, RTS_MACDB_INDEX));
	f.num("kind", get8(p, n, RTS_MACDB_KIND));
	f.num("entries", get16(p, n, RTS_MACDB_COUNT));
	// Each entry's first word and handle, the first array's then the
	// second's ("word/handle"), behind the padded name.
	const uint32_t at = hdrlen + ((get8(p, n, RTS_MACDB_NAMELEN) + 3u) & ~3u);
	constexpr uint32_t HANDLE_AT = 44;
	for (uint32_t a = 0; a < 2; a++) {
		const uint32_t len = get16(p, n, RTS_MACDB_PIECE + 2 * a);
		const uint32_t from = at + (a ? get16(p, n, RTS_MACDB_PIECE) : 0);
		std::string e;
		for (uint32_t k = 0; (k + 1) * RTS_MACDB_HALF <= len && from + (k + 1) * RTS_MACDB_HALF <= n; k++) {
			const uint8_t *x = p + from + k * RTS_MACDB_HALF;
			char one[48];
			snprintf(one, sizeof(one), "%s0x%llx/0x%x", k ? "," : "", (unsigned long long)le64dec(x),
			    (unsigned)le16dec(x + HANDLE_AT));
			e += one;
		}
		if (!e.empty())
			f.str(a ? "entries2" : "entries1", e);
	}
}

void show_device_type(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	f.pos("name", reply_name(p, n, hdrlen, get8(p, n, RTS_IFDA_NAMELEN)));
}

void show_route_stats(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint8_t af = (uint8_t)get8(p, n, RTS_RTSM_AF);
	uint32_t plen = get16(p, n, RTS_RTSM_PLEN), words = (plen + 31) / 32;
	if (hdrlen + 4 * words <= n)
		f.pos("prefix", rts_addr_text(af, p + hdrlen, (plen + 7) / 8, (int)plen));
	f.num("kind", get8(p, n, RTS_RTSM_KIND));
	uint32_t at = hdrlen + 4 * words, records = get8(p, n, RTS_RTSM_BLOCK1) / sizeof(rts_rtsm_record);
	for (uint32_t r = 0; r < records && at + sizeof(rts_rtsm_record) <= n; r++, at += sizeof(rts_rtsm_record)) {
		rts_rtsm_record rec;
		memcpy(&rec, p + at, sizeof(rec));
		f.str(r == 0 ? "counters" : "counters2",
		    std::to_string(rec.counters[0]) + "," + std::to_string(rec.counters[1]));
		f.hex(r == 0 ? "record-flags" : "record-flags2", rec.flags);
	}
	f.num("pending", get16(p, n, RTS_RTSM_PENDING));
}

void show_down_map(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	f.num("status", get8(p, n, RTS_DWNMAP_STATUS));
	f.num("value", get32(p, n, RTS_DWNMAP_VALUE));
	uint32_t body = get16(p, n, RTS_DWNMAP_VARLEN);
	f.num("body", body);
	if (body != 0) {
		uint32_t count = get16(p, n, RTS_DWNMAP_COUNT), trailing = get16(p, n, RTS_DWNMAP_TRAILING);
		f.num("paths", count);
		f.num("trailing", trailing);
		for (uint32_t i = 0; i < count; i++) {
			size_t at = RTS_DWNMAP_ENTRIES + sizeof(rts_dwnmap_entry) * i;
			if (at + sizeof(rts_dwnmap_entry) > n)
				break;
			rts_dwnmap_entry e;
			memcpy(&e, p + at, sizeof(e));
			std::string v = std::to_string(e.nh_id) + "/" + (e.valid ? "valid" : "skipped") + "/unit=" +
			    std::to_string(e.ifl_index) + "/dev=" + std::to_string(e.ifd_word) + "/af=" +
			    std::to_string(e.af) + "/labels=" + std::to_string(e.nlabels) + "/key=" + std::to_string(e.key);
			if (e.af == 2 || e.af == 28)
				v += "/" + rts_addr_text(e.af, e.addr, e.af == 2 ? 4 : 16, -1);
			for (uint32_t l = 0; l < e.nlabels && l < RTS_DWNMAP_LABELS; l++)
				v += "/label" + std::to_string(l) + "=" + std::to_string(e.labels[l].word >> 12);
			f.str(("path" + std::to_string(i)).c_str(), v);
		}
		size_t at = RTS_DWNMAP_ENTRIES + sizeof(rts_dwnmap_entry) * count;
		std::string hexb;
		for (uint32_t t = 0; t < trailing && at + t < n; t++) {
			char hb[4];
			snprintf(hb, sizeof(hb), "%02x", p[at + t]);
			hexb += hb;
		}
		if (!hexb.empty())
			f.str("trailing-bytes", hexb);
	}
}

void show_route_class(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t fmt = get8(p, n, RTS_RTCS_KIND), cl = get8(p, n, RTS_RTCS_CNAMELEN), dl = get8(p, n, RTS_RTCS_UNAMELEN);
	uint32_t dlen = get16(p, n, RTS_RTCS_LEN3);
	f.num("format", fmt);
	f.num("snmp", get32(p, n, RTS_RTCS_IFL));
	f.num("unit", get32(p, n, RTS_RTCS_LOOKUP));
	uint32_t at = hdrlen;
	if (cl != 0) {
		f.num("class", get16(p, n, RTS_RTCS_CLASS));
		f.str("class-name", reply_name(p, n, at, (uint8_t)cl));
		at += (cl + 3) & ~3u;
	}
	f.str("device", reply_name(p, n, at, (uint8_t)dl));
	at += (dl + 3) & ~3u;
	f.num("data", dlen);
	auto counters = [&](uint32_t o) {
		uint64_t v[4] = {};
		if (o + RTCS_COUNTERS <= n) {
			memcpy(&v[0], p + o, 8);
			memcpy(&v[1], p + o + 8, 8);
			uint32_t c32;
			memcpy(&c32, p + o + 16, 4);
			v[2] = c32;
			memcpy(&v[3], p + o + 20, 8);
		}
		return std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + "," +
		    std::to_string(v[3]);
	};
	if (fmt == RTCS_FMT_DST_ALL || fmt == RTCS_FMT_SRC_ALL) {
		uint32_t k = 0;
		for (uint32_t o = at; o + RTCS_REC_NAME < n && o < at + dlen; k++) {
			uint32_t size = p[o + RTCS_REC_SIZE];
			if (size < RTCS_REC_NAME + 1 || o + size > n)
				break;
			f.str(("class" + std::to_string(k)).c_str(),
			    std::to_string(get16(p, n, o + RTCS_REC_ID)) + "/" +
			        std::string(reinterpret_cast<const char *>(p + o + RTCS_REC_NAME),
			            strnlen(reinterpret_cast<const char *>(p + o + RTCS_REC_NAME), size - RTCS_REC_NAME)) +
			        "/" + counters(o));
			o += size;
		}
		f.num("classes", k);
	} else if (dlen != 0) {
		f.str("counters", counters(at));
	}
}

void show_engine_info(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	f.num("peer-type", get8(p, n, RTS_PFEI_TYPE));
	f.num("peer-index", get8(p, n, RTS_PFEI_INDEX));
	f.num("selector", get16(p, n, RTS_PFEI_SELECTOR));
	f.num("body", get32(p, n, RTS_PFEI_BODYLEN));
	f.num("engine-index", get16(p, n, hdrlen + PFEINFO_INDEX));
	f.num("engine-type", get16(p, n, hdrlen + PFEINFO_TYPE));   // "type" names the message
	f.num("state", get32(p, n, hdrlen + PFEINFO_STATE));
	f.num("attach", get32(p, n, hdrlen + PFEINFO_ATTACH));
	f.num("address", get32(p, n, hdrlen + PFEINFO_ADDR));
	f.num("vks", get16(p, n, hdrlen + PFEINFO_VKS));
	f.num("attaches", get32(p, n, hdrlen + PFEINFO_COUNTS));
	f.num("detaches", get32(p, n, hdrlen + PFEINFO_DETACHES));
	f.num("messages", get32(p, n, hdrlen + PFEINFO_COUNTERS + 12));
}

void show_engine_stats(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint8_t kind = (uint8_t)get8(p, n, RTS_PFESM_KIND);
	uint32_t dlen = get16(p, n, RTS_PFESM_DATALEN);
	f.num("kind", kind);
	f.num("who", get8(p, n, RTS_PFESM_WHO));
	f.num("peer-type", get8(p, n, RTS_PFESM_TYPE));
	f.num("peer-index", get16(p, n, RTS_PFESM_VKS));
	f.num("data", dlen);
	// The first counters (big-endian): past the id word where the
	// reply leads with it, past the item and tag headers of a local
	// queue answer.
	uint32_t at = hdrlen;
	if (kind == PFESTATS_MCASTQ || kind == PFESTATS_CPUQ || kind == PFESTATS_TAILQ)
		at += dlen > 224 ? 16 : 0;
	else if (kind != PFESTATS_TRAFFIC && kind != 8 && kind != 9)
		at += 8;
	for (uint32_t c = 0; c < 3 && at + 8 * c + 8 <= hdrlen + dlen && at + 8 * c + 8 <= n; c++) {
		uint64_t x = 0;
		for (int b = 0; b < 8; b++)
			x = x << 8 | p[at + 8 * c + b];
		f.num(("counter" + std::to_string(c + 1)).c_str(), x);
	}
}

void show_nh_indexes(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t count = get16(p, n, RTS_RESIDX_COUNT);
	std::string list;
	for (uint32_t i = 0; i < count && RTS_RESIDX_DATA + 4 * i + 4 <= n; i++)
		list += (i ? "," : "") + std::to_string(get32(p, n, RTS_RESIDX_DATA + 4 * i));
	f.num("count", count);
	f.str("indexes", list);
	if (p[6] == RTM_GETNEXT && count != 0)
		f.str("list", get8(p, n, RTS_RESIDX_LIST) == RTS_RESIDX_LIST_FREE ? "free" : "in-use");
	if (p[6] == RTM_GET)
		f.num("more", get8(p, n, RTS_RESIDX_MORE));
}

void show_rtsock_stats(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	f.num("kind", get8(p, n, RTS_RTSSTAT_KIND));
	f.num("msg-type", get8(p, n, RTS_RTSSTAT_MTYPE));
	// Per op with any count: requests, replies, their bytes and largest lengths.
	for (uint32_t op = 0; op < RTS_RTSSTAT_OPS; op++) {
		uint32_t at = hdrlen + op * RTS_RTSSTAT_RECORD;
		if (at + RTS_RTSSTAT_RECORD > n)
			break;
		uint64_t c[4];
		memcpy(c, p + at + 8, sizeof(c));
		if ((c[0] | c[1] | c[2] | c[3]) == 0)
			continue;
		f.str(rts_op_name((uint8_t)op).c_str(), std::to_string(c[1]) + "," + std::to_string(c[0]) + "," +
		    std::to_string(c[3]) + "," + std::to_string(c[2]) + "," + std::to_string(get32(p, n, at + 4)) + "," +
		    std::to_string(get32(p, n, at)));
	}
}

void show_family_stats(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	f.num("ifl", get32(p, n, RTS_IFFSM_IFL_INDEX));
	f.named_value("family", RTS_FAMILIES, (uint8_t)get8(p, n, RTS_IFFSM_AF));
	f.num("unit", get32(p, n, RTS_IFFSM_UNIT));
	f.num("device-index", get16(p, n, RTS_IFFSM_DEV_INDEX));
	f.num("kind", get8(p, n, RTS_IFFSM_KIND));
	f.num("counters", get8(p, n, RTS_IFFSM_CNTLEN));
	f.num("var", get16(p, n, RTS_IFFSM_VARLEN));
	// The counter block: eight 64-bit counters and their validity word.
	if (get8(p, n, RTS_IFFSM_CNTLEN) >= 68 && RTS_IFFSM_HDRLEN + 68 <= n) {
		for (int k = 0; k < 8; k++) {
			uint64_t v;
			memcpy(&v, p + RTS_IFFSM_HDRLEN + 8 * k, sizeof(v));
			f.num(("f" + std::to_string(k)).c_str(), v);
		}
		f.num("valid", get32(p, n, RTS_IFFSM_HDRLEN + 64));
	}
	// A VPLS family's extension: type 0, its length, then the learning
	// limit, the learnt count and the MAC-flush sequence.
	const uint32_t ext = RTS_IFFSM_HDRLEN + ((get8(p, n, RTS_IFFSM_CNTLEN) + 3u) & ~3u);
	if (get16(p, n, RTS_IFFSM_VARLEN) >= 16 && ext + 16 <= n && get16(p, n, ext) == 0 && get16(p, n, ext + 2) == 16) {
		f.num("max-learn", get32(p, n, ext + 4));
		f.num("learnt", get32(p, n, ext + 8));
		f.num("flush-seq", get32(p, n, ext + 12));
	}
}

// The replies by type: the word a reply is shown as, and its fields.
struct stats_reply {
	uint8_t type;
	const char *word;
	void (*show)(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
};
const stats_reply REPLIES[] = {
	{ RTS_TYPE_IFDS, "device-stats", show_device_stats },
	{ RTS_TYPE_SADB, "sa", rts_show_sa },
	{ RTS_TYPE_SADBS, "sa-stats", rts_show_sa_stats },
	{ RTS_TYPE_DFWSTATS, "filter-stats", rts_show_dfw_stats },
	{ RTS_TYPE_COS_INFO, "cos-info", rts_show_cos_info },
	{ RTS_TYPE_COS_FABRIC, "cos-fabric", rts_show_cos_fabric },
	{ RTS_TYPE_COS_CLASS, "cos-classifier", rts_show_cos_classifier },
	{ RTS_TYPE_COS_GLOBAL, "cos-global", rts_show_cos_global },
	{ RTS_TYPE_COS_FRAGMAP, "cos-fragmap", rts_show_cos_fragmap },
	{ RTS_TYPE_COS_POLICY, "cos-policy", rts_show_cos_policy },
	{ RTS_TYPE_COS_RED, "cos-red", rts_show_cos_red },
	{ RTS_TYPE_COS_REWRT, "cos-rewrite", rts_show_cos_rewrite },
	{ RTS_TYPE_COS_POLICER, "cos-policer", rts_show_cos_rate },
	{ RTS_TYPE_COS_SHAPER, "cos-shaper", rts_show_cos_rate },
	{ RTS_TYPE_AGGR_HIST, "aggr-histogram", rts_show_aggr_hist },
	{ RTS_TYPE_AGGR_INST, "aggr-instance", rts_show_aggr_inst },
	{ RTS_TYPE_AGGR_FLT, "aggr-filter", rts_show_aggr_flt },
	{ RTS_TYPE_AGGR_FLFT, "aggr-fast-filter", rts_show_aggr_flft },
	{ RTS_TYPE_AGGR_CFG, "aggr-card", rts_show_aggr_cfg },
	{ RTS_TYPE_AGGR_STATS, "aggr-stats", rts_show_aggr_stats },
	{ RTS_TYPE_IFLS, "unit-stats", show_unit_stats },
	{ RTS_TYPE_IFDALM, "device-alarm", show_device_alarm },
	{ RTS_TYPE_MACSM, "mac-stats", show_mac_stats },
	{ RTS_TYPE_MACDB, "mac-db", show_mac_db },
	{ RTS_TYPE_IFDA, "device-type", show_device_type },
	{ RTS_TYPE_RTSM, "route-stats", show_route_stats },
	{ RTS_TYPE_DWNMAP, "down-map", show_down_map },
	{ RTS_TYPE_RTCS, "route-class", show_route_class },
	{ RTS_TYPE_PFEI, "engine-info", show_engine_info },
	{ RTS_TYPE_PFESM, "engine-stats", show_engine_stats },
	{ RTS_TYPE_RESIDX, "nh-indexes", show_nh_indexes },
	{ RTS_TYPE_RTSSTAT, "rtsock-stats", show_rtsock_stats },
	{ RTS_TYPE_IFFS, "family-stats", show_family_stats },
	{ RTS_TYPE_CP_PARAMS, "collector-params", rts_show_collector },
	{ RTS_TYPE_CP_ICPMAP, "collector-iif-map", rts_show_collector },
	{ RTS_TYPE_CP_FSPEC, "collector-fspec", rts_show_collector },
	{ RTS_TYPE_CP_IFSMAP, "collector-file-map", rts_show_collector },
	{ RTS_TYPE_CP_STATS, "collector-stats", rts_show_collector },
	{ RTS_TYPE_CP_FILE_STATS, "collector-file-stats", rts_show_collector },
	{ RTS_TYPE_MONITOR, "monitoring", rts_show_monitor },
	{ RTS_TYPE_MON_STATE, "monitoring-state", rts_show_monitor_state },
	{ RTS_TYPE_GENCFG_STATS, "gencfg-stats", rts_show_gencfg_stats },
};

} // namespace

bool rts_format_stats(const uint8_t *p, size_t n, bool json, std::string &out)
{
	if (n < 24 || le32dec(p + 8) != n || le32dec(p) == rts_msg_magic_tlv || le32dec(p) == rts_msg_magic_idr)
		return false;
	uint8_t type = p[5];
	uint32_t hdrlen = le16dec(p + RTS_SM_HDRLEN_OFF);
	const stats_reply *r = nullptr;
	for (const stats_reply &x : REPLIES)
		if (r == nullptr && x.type == type)
			r = &x;
	if (r == nullptr || hdrlen > n)
		return false;
	fields f(json);
	f.pos("op", rts_op_name(p[6]));
	uint8_t flags = p[7];
	f.pos("type", r->word);
	r->show(f, p, n, hdrlen);
	if (flags & RTS_FLAG_PRIVATE)
		f.str("scope", "private");
	else if (flags & RTS_FLAG_CHASSIS_LOCAL)
		f.str("scope", "chassis-local");
	f.num("length", n);
	out = f.done();
	return true;
}
