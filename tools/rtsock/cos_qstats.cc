// Class-of-service queue statistics: "cos fqstats get|clear FPC-A FPC-B
// [pfe N] [relayed]" as type 33 and "cos voqstats get SRC-FPC PORT" as
// type 95, and their replies as lines.
#include "tools/rtsock/rtsock_cmd.h"

#include "schema/cos_qstats.h"

namespace {

using T = rts_cos_qstats_req;

// Reads word i as a number of at most max. The missing word is tested first, so w[i] is not read
// past the end. The message for it uses w[1], so a caller must already know that the second word
// is there, as parse does.
bool number(const std::vector<std::string> &w, size_t i, uint32_t max, uint32_t &v, std::string &err)
{
	if (i >= w.size() || !parse_u32(w[i], max, v)) {
		err = i >= w.size() ? "cos " + w[1] + " needs more words" : "bad number '" + w[i] + "'";
		return false;
	}
	return true;
}

bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	if (w.size() < 3 || (w[1] != "fqstats" && w[1] != "voqstats")) {
		err = "cos statistics are fqstats or voqstats";
		return false;
	}
	const bool voq = w[1] == "voqstats";
	// Both commands at the end of the file share this parser, so the second word picks the one the
	// request is made for.
	T &r = rts_object<T>(q, voq ? rts_cmd_cos_voqstats : rts_cmd_cos_fqstats);
	if (w[2] == "get")
		q.op = RTM_GET;
	else if (w[2] == "clear" && !voq)
		q.op = RTM_DELETE;
	else {
		err = "unknown cos " + w[1] + " operation '" + w[2] + "'";
		return false;
	}
	uint32_t a = 0, b = 0;
	// For fqstats the second number stops at 255 because build_fq narrows it to a byte; for
	// voqstats it is a port and may use all 32 bits.
	if (!number(w, 3, 255, a, err) || !number(w, 4, voq ? 0xffffffffu : 255, b, err))
		return false;
	r.a = (uint8_t)a;
	r.b = b;
	for (size_t i = 5; i < w.size(); i++) {
		uint32_t v = 0;
		// The value is read inside the condition. When it is missing or bad, number has filled err
		// and control drops to the last branch, where the test for an empty err keeps that
		// message.
		if (w[i] == "pfe" && !voq && number(w, i + 1, 255, v, err)) {
			r.pfe = (uint8_t)v;
			i++;
		} else if (w[i] == "relayed") {
			r.cflags = 3;
			r.relay_id = 1;
		} else {
			if (err.empty())
				err = "unknown cos " + w[1] + " word '" + w[i] + "'";
			return false;
		}
	}
	return true;
}

bool build_fq(const rts_request &q, rts_arena &a, void **member)
{
	const T &r = std::get<T>(q.obj);
	auto *m = a.make<rt_cos_fqstats_msg_rec>();
	if (m == nullptr)
		return false;
	fill_hdr(q, m->fqm_hdr, (uint16_t)tlv_rtti_sizeof_rt_cos_fqstats_msg_0);
	m->fqm_fpc_a = r.a;
	m->fqm_fpc_b = (uint8_t)r.b;
	m->fqm_pfe = r.pfe;
	m->fqm_cflags = r.cflags;
	m->fqm_relay_id = r.relay_id;
	*member = m;
	return true;
}

bool build_voq(const rts_request &q, rts_arena &a, void **member)
{
	const T &r = std::get<T>(q.obj);
	auto *m = a.make<rt_cos_voqstats_msg_rec>();
	if (m == nullptr)
		return false;
	fill_hdr(q, m->voqm_hdr, (uint16_t)tlv_rtti_sizeof_rt_cos_voqstats_msg_0);
	m->voqm_src_fpc = r.a;
	m->voqm_dst_port = r.b;
	m->voqm_cflags = r.cflags;
	m->voqm_relay_id = r.relay_id;
	*member = m;
	return true;
}

void format_fq(const void *member, const rts_hdr_rec *, fields &f)
{
	auto *m = static_cast<const rt_cos_fqstats_msg_rec *>(member);
	f.num("fpc-a", m->fqm_fpc_a);
	f.num("fpc-b", m->fqm_fpc_b);
	f.num("pfe", m->fqm_pfe);
	for (uint32_t i = 0; m->fqm_stats.ptr && i < m->fqm_stats.count; i++) {
		const cos_fqstats_rec &s = m->fqm_stats.ptr.get()[i];
		// The counters are read as an array of 24 from fqs_counter_1 on, so the record must keep
		// that many consecutive idl_u64 there.
		const idl_u64 *c = &s.fqs_counter_1;
		std::string v;
		for (uint32_t k = 0; k < 24; k++)
			v += (k ? "," : "") + std::to_string((uint64_t)c[k]);
		f.str("counters", v);
	}
}

void format_voq(const void *member, const rts_hdr_rec *, fields &f)
{
	auto *m = static_cast<const rt_cos_voqstats_msg_rec *>(member);
	f.num("src-fpc", m->voqm_src_fpc);
	f.num("port", m->voqm_dst_port);
	std::string g;
	// An entry whose valid flag is clear prints as "-", which keeps it apart from a count of zero:
	// "7,-,0,-" is two counts, 7 and 0, and two entries without one.
	for (uint32_t i = 0; i < 4; i++)
		g += (i ? "," : "") + (m->voqm_src_pfe[i].sfp_valid ? std::to_string(m->voqm_src_pfe[i].sfp_count) : "-");
	f.str("groups", g);
	for (uint32_t i = 0; m->voqm_stats.ptr && i < m->voqm_stats.count; i++) {
		const cos_voqstats_rec &e = m->voqm_stats.ptr.get()[i];
		f.str("voq", std::to_string((uint64_t)e.voqs_u64_1) + ":" + std::to_string((uint64_t)e.voqs_u64_2) + ":" +
			std::to_string(e.voqs_u32_3) + ":" + std::to_string(e.voqs_u32_4));
	}
}

} // namespace

const rts_command rts_cmd_cos_fqstats = { "cos", RTS_TYPE_COS_FQSTATS, 99, parse, build_fq, format_fq };
const rts_command rts_cmd_cos_voqstats = { "cos", RTS_TYPE_COS_VOQSTATS, 98, parse, build_voq, format_voq };
