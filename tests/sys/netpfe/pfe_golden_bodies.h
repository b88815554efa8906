#ifndef _TESTS_SYS_NETPFE_PFE_GOLDEN_BODIES_H_
#define _TESTS_SYS_NETPFE_PFE_GOLDEN_BODIES_H_

// Engine message bodies as the engines read them, byte for byte: the
// kernel's builders must write these, and the simulated engine must read
// them. A body is written as its length, then runs "offset:hex" of its
// non-zero bytes; every other byte is 0. The inputs behind them are the
// kernel test's golden route, table, next hop, unit, family and addresses
// (tests/sys/netpfe/rtdl/test_rt_pfe.cc).
//
// Kernel and host tests both include this: no library is used.

namespace pfe_golden {

// Prefix add
inline constexpr const char prefix_add[] = "40 4:0a0b0c0d 13:01 15:01 19:19060741424344 27:2132 36:c6336480";
// Prefix change
inline constexpr const char prefix_change[] = "40 4:0a0b0c0d 13:01 15:01 19:19060741424344 27:2132 36:c6336480";
// Prefix delete
inline constexpr const char prefix_delete[] = "24 1:0102030a0b0c0d 9:19060732 20:c6336480";
// Table add
inline constexpr const char table_add[] =
	"296 0:6566676861626364 12:11111111 20:010204052222222233333333444444445050505160606061 48:ffff "
	"60:707070718080808106070809 76:51520d2753 82:54676f6c64656e2e696e65742e30 214:80 216:03 218:ffffff "
	"289:12 291:080a0b0c0d";
// Table change
inline constexpr const char table_change[] =
	"208 0:656667686162636411111111 16:010204052222222233333333444444445050505160606061 "
	"44:707070718080808106070809 60:5152ffff0d2753 68:54676f6c64656e2e696e65742e30 201:12 203:080a0b0c0d";
// Table delete
inline constexpr const char table_delete[] = "16 0:010202 9:12 11:080a0b0c0d";
// Table delete without a domain
inline constexpr const char table_delete_no_domain[] = "8 0:010202";
// Resolve to forward
inline constexpr const char resolve_fwd[] = "12 0:31323334 5:19c6336480";
// Resolve to hold
inline constexpr const char resolve_hold[] = "16 0:31323334 5:010203 11:19c6336480";
// Add resolve
inline constexpr const char add_resolve[] = "20 1:010203 8:7172 11:19737475 16:c6336480";
// Add indirect
inline constexpr const char add_indirect[] = "28 0:0102030405060708090a0b0c08 14:0e0f0d 18:11121314151617181920";
// Change indirect
inline constexpr const char change_indirect[] = "28 0:0102030405060708090a0b0c 16:0d 18:11121314151617181920";
// Add next hop
inline constexpr const char nh_add[] =
	"1216 0:c6336401 32:818283840b0c0d0e21222324 52:1009010105060708 66:090a4c4d 71:02 "
	"76:4445464748494a4b 92:8182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0 1189:200233 "
	"1194:5f 1201:05 1204:7172737475";
// Change layer-2 next hop
inline constexpr const char nh_change_l2[] =
	"1232 0:c6336401 32:010203040b0c0d0e21222324 51:021018010105060708 66:090a4c4d 76:4445464748494a4b "
	"1189:20023403025f 1198:01 1201:05 1204:61626364656667 1212:68696a6b6c6d6e 1220:d1d2d37172737475";
// Device add
inline constexpr const char ifd_add[] =
	"136 0:0304050601 8:0b0c 18:0102 24:a1a2a3a4 48:0d0e 51:0867652d312f302f33 112:01";
// Device remove
inline constexpr const char ifd_remove[] = "8 2:0102";
// Device up
inline constexpr const char ifd_up[] = "8 2:0102";
// Device config
inline constexpr const char ifd_config[] =
	"176 2:0102b1b2b3b411121314151617180612021122334455 85:1d1e06 108:191a1b1c";
// Device flags
inline constexpr const char ifd_fconfig[] = "12 2:0102c1c2c3c4";
// Device media
inline constexpr const char ifd_mconfig[] = "80 2:0102191a1b1c 11:1d1e 24:1112131415161718";
// Device address
inline constexpr const char ifd_aconfig[] = "72 2:01020612021122334455";
// Device snmp
inline constexpr const char ifd_snmp[] = "8 2:01020708090a";
// Device bandwidth
inline constexpr const char ifd_bconfig[] = "28 2:0102 7:e1 10:e2e3 13:e4e5e6 19:e7 22:e8e9 25:eaebec";
// Unit add
inline constexpr const char ifl_add[] =
	"152 0:25262728 6:010221222324292a2b2c2d2e2f3031323334 30:ffff 44:35363738ffff 58:ffff";
// Unit remove
inline constexpr const char ifl_remove[] = "4 0:21222324";
// Unit flags
inline constexpr const char ifl_flags[] = "16 1:0104 4:f1f2f3f421222324";
// Unit encapsulation
inline constexpr const char ifl_encap[] = "12 0:21222324 6:05dca5a6a7a8";
// Unit alias
inline constexpr const char ifl_alias[] = "8 0:2122232451525354";
// Unit snmp
inline constexpr const char ifl_snmp[] = "8 0:2122232431323334";
// Unit token
inline constexpr const char ifl_token[] = "36 0:21222324393a3b3c 19:ffffff01";
// Unit set index
inline constexpr const char ifl_set_index[] = "8 0:21222324";
// Family add
inline constexpr const char iff_add[] = "216 0:4142434445464748 36:21222324 49:06 170:80 172:ffff";
// Family delete
inline constexpr const char iff_delete[] = "216 36:21222324 49:06 72:b5b6 170:80";
// Address add
inline constexpr const char ifa_add[] = "56 2:010221222324c5c6 11:80 13:281c20010db8 30:01 35:20010db8ff";
// Address delete
inline constexpr const char ifa_delete[] = "56 4:7fffff01 11:80 13:281c20010db8 30:01 35:20010db8ff";
// The demultiplexing selection of a unit, one message a family
inline constexpr const char ifl_demux_v4[] = "8 0:21222324010203";
inline constexpr const char ifl_demux_v6[] = "8 0:21222324020603";

inline int hexval(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The body `want` describes, into out (room bytes); its length, or -1.
inline int body_of(const char *want, unsigned char *out, int room)
{
	for (int i = 0; i < room; i++)
		out[i] = 0;
	const char *s = want;
	int len = 0;
	while (*s >= '0' && *s <= '9')
		len = len * 10 + (*s++ - '0');
	while (*s == ' ') {
		s++;
		int off = 0;
		while (*s >= '0' && *s <= '9')
			off = off * 10 + (*s++ - '0');
		if (*s++ != ':')
			return -1;
		for (; s[0] != '\0' && s[0] != ' ' && s[1] != '\0'; s += 2, off++) {
			if (off >= room)
				return -1;
			out[off] = (unsigned char)(hexval(s[0]) << 4 | hexval(s[1]));
		}
	}
	return len;
}

} // namespace pfe_golden

#endif
