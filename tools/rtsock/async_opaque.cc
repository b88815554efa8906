// Asynchronous opaque messages: "async add|get SUBTYPE DEVICE-INDEX [wait]
// [echo N] [data HEX]" as message type 79 (the data led by its opaque head
// for a query), and its reply as a line.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

#include "sys/netrtsock/rtsock_async_opaque_wire.h"

bool rts_parse_async(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err)
{
	static const named OPS[] = { { "add", 1 }, { "get", 4 } };
	uint8_t op = 0;
	uint32_t subtype = 0, ifd = 0, echo = 0;
	if (w.size() < 4 || !lookup(OPS, w[1], op) || !parse_u32(w[2], 255, subtype) || !parse_u32(w[3], 0xffff, ifd)) {
		err = "async needs add or get, a subtype and a device index";
		return false;
	}
	bool wait = false;
	std::vector<uint8_t> data;
	for (size_t i = 4; i < w.size(); i++) {
		if (w[i] == "wait") {
			wait = true;
		} else if (w[i] == "echo" && i + 1 < w.size() && parse_u32(w[i + 1], 255, echo)) {
			i++;
		} else if (w[i] == "data" && i + 1 < w.size() && parse_hex(w[i + 1], data)) {
			i++;
		} else {
			err = "bad word '" + w[i] + "'";
			return false;
		}
	}
	if (data.size() > 4096) {
		err = "the data is longer than 4096 bytes";
		return false;
	}
	struct async_opaque_head head = {};
	head.ifd_index = (uint16_t)ifd;
	head.data_len = (uint16_t)data.size();
	head.echo_byte = (uint8_t)echo;
	uint32_t dl = (uint32_t)(sizeof(head) + data.size());
	uint32_t len = ASYNC_OPAQUE_HDRLEN + ((dl + 3) & ~3u);
	out.assign(len, 0);
	struct async_opaque_msg h = {};
	h.version = ASYNC_OPAQUE_VERSION;
	h.type = RTS_TYPE_ASYNC_OPAQUE;
	h.op = op;
	h.len = len;
	h.seq = 1;
	h.hdrlen = ASYNC_OPAQUE_HDRLEN;
	h.subtype = (uint8_t)subtype;
	h.flags = wait ? ASYNC_OPAQUE_MSG_ACK_REQD : 0;
	h.data_len = dl;
	memcpy(out.data(), &h, sizeof(h));
	memcpy(out.data() + ASYNC_OPAQUE_HDRLEN, &head, sizeof(head));
	if (!data.empty())
		memcpy(out.data() + ASYNC_OPAQUE_HDRLEN + sizeof(head), data.data(), data.size());
	return true;
}

std::string rts_async_line(const uint8_t *p, size_t n)
{
	if (n < ASYNC_OPAQUE_HDRLEN || p[RTS_PLAIN_TYPE] != RTS_TYPE_ASYNC_OPAQUE)
		return "";
	struct async_opaque_msg h;
	memcpy(&h, p, sizeof(h));
	std::string s = "async op " + std::to_string(h.op) + " subtype " + std::to_string(h.subtype) + " length " +
	    std::to_string(h.len);
	if (h.hdrlen + sizeof(struct async_opaque_head) <= n) {
		struct async_opaque_head head;
		memcpy(&head, p + h.hdrlen, sizeof(head));
		s += " status " + std::to_string(head.status) + " echo " + std::to_string(head.echo_byte) + " data-length " +
		    std::to_string(head.data_len);
		char hex[3];
		std::string d;
		for (size_t i = h.hdrlen + sizeof(head); i < n && i < (size_t)h.hdrlen + h.data_len; i++) {
			snprintf(hex, sizeof(hex), "%02x", p[i]);
			d += hex;
		}
		if (!d.empty())
			s += " data " + d;
	}
	return s;
}
