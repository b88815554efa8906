// Device routes as a stack producer writes them: "devrt OP LOCAL REMOTE
// ..." and "devrt marker add|delete" as a user route of the device-route
// family to LOCAL.REMOTE/16, whose data is the device-route kind (shown to
// every reader) and the TLV of the route's devrt_info; and that data read
// back as its fields.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstdio>
#include <cstring>

#include "sys/netdevrt/devrt_idl.h"
#include "sys/netdevrt/devrt_records.h"

namespace {

using R = rts_route_req;

// What the options set, before the record is encoded.
struct devrt_words {
	devrt_info info = {};
};

// TRUNK:DEV/PORT,... as one more route of the info (trunk 0: no trunk).
bool parse_vc_route(const std::string &s, devrt_info &info)
{
	size_t c = s.find(':');
	uint32_t trunk;
	if (c == std::string::npos || !parse_u32(s.substr(0, c), 0xFFFFFFFFu, trunk) ||
	    info.vc_route_count >= (int32_t)DEVRT_MAX_ROUTES)
		return false;
	vc_route &rt = info.vc_routes[info.vc_route_count];
	rt = vc_route{};
	rt.is_trunk = trunk != 0;
	rt.trunk_id = trunk;
	bool ok = rts_each_piece(s.substr(c + 1), [&](const std::string &one) {
		size_t slash = one.find('/');
		uint32_t dev, port;
		if (slash == std::string::npos || !parse_u32(one.substr(0, slash), 0xFF, dev) ||
		    !parse_u32(one.substr(slash + 1), 0xFF, port) || rt.port_count >= (int32_t)DEVRT_MAX_ROUTE_PORTS)
			return false;
		rt.ports[rt.port_count].dev_num = (uint8_t)dev;
		rt.ports[rt.port_count].port_num = (uint8_t)port;
		rt.port_count++;
		return true;
	});
	if (ok)
		info.vc_route_count++;
	return ok;
}

const rts_option<devrt_words> OPTIONS[] = {
	{ "member", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(devrt_words) { r.info.member_id = a.n; return true; }, nullptr },
	{ "mode", RTS_ARG_NUMBER, 0x7FFFFFFF, RTS_SET(devrt_words) { r.info.member_mode = (int32_t)a.n; return true; }, nullptr },
	{ "global", RTS_ARG_NUMBER, 0xFF, RTS_SET(devrt_words) { r.info.global_id = (uint8_t)a.n; return true; }, nullptr },
	{ "metric", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(devrt_words) { r.info.vc_route_metric = a.n; return true; }, nullptr },
	{ "sysid", RTS_ARG_TEXT, 0, RTS_SET(devrt_words) { return parse_mac(a.text, r.info.remote_sysid.id); },
	    "XX:XX:XX:XX:XX:XX" },
	{ "route", RTS_ARG_WORD, 0, RTS_SET(devrt_words) { return a.given && parse_vc_route(a.text, r.info); },
	    "TRUNK:DEV/PORT,..., at most 8 routes of 24 ports" },
};

const named OPS[] = { { "add", RTM_ADD }, { "change", RTM_CHANGE }, { "delete", RTM_DELETE }, { "get", RTM_GET } };

// The route data: the kind word (shown) and the length, both in network
// order, then the info's TLV.
void encode_data(const devrt_info &info, std::vector<uint8_t> &out)
{
	uint32_t n = tlv_encode_devrt_info_0(&info, nullptr, 0);
	out.assign(n + 4, 0);
	be16enc(out.data(), (uint16_t)(RTS_RT_DATA_SHOWN | RTS_DEVRT_DATA_KIND));
	be16enc(out.data() + 2, (uint16_t)n);
	tlv_encode_devrt_info_0(&info, out.data() + 4, n);
}

bool parse_id(const std::string &w, const char *what, uint8_t &v, std::string &err)
{
	uint32_t n;
	if (parse_u32(w, 0xFF, n)) {
		v = (uint8_t)n;
		return true;
	}
	err = std::string("bad ") + what + " '" + w + "'";
	return false;
}

bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	R &r = rts_object<R>(q, rts_cmd_route);
	const bool marker = w[1] == "marker";
	const size_t at = marker ? 2 : 1;
	if (w.size() <= at) {
		err = "'devrt marker' needs an operation";
		return false;
	}
	if (!rts_parse_op(OPS, w[at], q, err))
		return false;
	devrt_words d;
	uint8_t local = 0, remote = 255;
	size_t i = at + 1;
	if (marker) {
		// The commit marker: the route (0, 255) from the broadcast id.
		d.info.is_marker = 1;
		memset(d.info.remote_sysid.id, 0xFF, sizeof(d.info.remote_sysid.id));
	} else {
		if (w.size() < 4) {
			err = "devrt " + w[1] + " needs LOCAL and REMOTE";
			return false;
		}
		if (!parse_id(w[2], "local member", local, err) || !parse_id(w[3], "remote member", remote, err))
			return false;
		i = 4;
		if (q.op == RTM_ADD || q.op == RTM_CHANGE) {
			if (!rts_parse_options(OPTIONS, w, i, q, d, "a device route", err))
				return false;
			i = w.size();
		}
	}
	if (i < w.size()) {
		err = "unknown word '" + w[i] + "' for a device route " + rts_op_name(q.op);
		return false;
	}
	q.af = SYS_AF_DEVRT;
	r.dest.af = SYS_AF_DEVRT;
	r.dest.set = true;
	r.dest.plen = 16;
	r.dest.bytes[0] = local;
	r.dest.bytes[1] = remote;
	r.rt_type = (uint8_t)RTS_RT_TYPE_USER;
	// No next hop: the producer names none (kind 0).
	q.nh_type = 0;
	q.nh_type_set = true;
	if (q.op == RTM_ADD || q.op == RTM_CHANGE) {
		r.rt_data_set = true;
		encode_data(d.info, r.rt_data);
	} else {
		r.rt_data_key = (uint8_t)RTS_RT_DATA_OPAQUE;
	}
	return true;
}

std::string port_list(const vc_port *p, int32_t n)
{
	std::string s;
	for (int32_t i = 0; i < n; i++)
		s += (i ? "," : "") + std::to_string(p[i].dev_num) + "/" + std::to_string(p[i].port_num);
	return s;
}

} // namespace

// Words only: the request is a route, which the route entry builds.
const rts_command rts_cmd_devrt = { "devrt", RTS_TYPE_RT, 104, parse, nullptr, nullptr };

bool rts_devrt_fields(const uint8_t *data, uint32_t n, fields &f)
{
	if (n < 4 || (be16dec(data) & 0xFFF) != RTS_DEVRT_DATA_KIND)
		return false;
	uint32_t len = be16dec(data + 2);
	devrt_info info = {};
	if (len > n - 4 || tlv_decode_devrt_info_0(&info, data + 4, len, nullptr, nullptr) < 0) {
		f.str("devrt", "undecodable");
		return true;
	}
	if (info.is_marker)
		f.str("devrt", "marker");
	f.num("member", info.member_id);
	f.num("mode", (uint32_t)info.member_mode);
	f.num("global", info.global_id);
	char id[18];
	const uint8_t *s = info.remote_sysid.id;
	snprintf(id, sizeof(id), "%02x:%02x:%02x:%02x:%02x:%02x", s[0], s[1], s[2], s[3], s[4], s[5]);
	f.str("sysid", id);
	if (info.vc_route_metric != 0)
		f.num("metric", info.vc_route_metric);
	int32_t routes = info.vc_route_count;
	if (routes < 0 || routes > (int32_t)DEVRT_MAX_ROUTES) {
		f.num("routes", (uint32_t)routes);
		return true;
	}
	std::string text;
	for (int32_t i = 0; i < routes; i++) {
		const vc_route &rt = info.vc_routes[i];
		int32_t ports = rt.port_count >= 0 && rt.port_count <= (int32_t)DEVRT_MAX_ROUTE_PORTS ? rt.port_count : 0;
		text += (i ? " " : "") + std::to_string(rt.trunk_id) + ":" + port_list(rt.ports, ports);
	}
	if (!text.empty())
		f.str("routes", text);
	return true;
}
