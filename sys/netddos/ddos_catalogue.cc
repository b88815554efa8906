// The default catalogue: every group and protocol with its names, flags and
// policer defaults. Constant data except the first flat index of a group,
// which start-up writes. Generated once from the product's protocol list;
// the ids follow from the order (group << 8 | position).
#include "sys/netddos/ddos.h"
#include "sys/netddos/ddos_wire.h"

namespace {

// Supplies the built-in policer defaults as two linked levels of static tables: an array of
// protocol rows for each group, and a group table whose entries point at those arrays. P and P0
// fill in the fields that rows have in common, so a row states just its names, id, rate, burst,
// priority and flags. Position carries meaning at both levels: a group sits in the table at its
// own group id, and a row's place in its array is the low byte of its id, with the aggregate at
// place 0. Rows, ids and group counts therefore have to change together.
constexpr uint8_t L = DDOS_PRI_LOW, M = DDOS_PRI_MEDIUM, H = DDOS_PRI_HIGH;

// Builds a row with the usual recovery time of 300 seconds and the usual flow-detection values.
// Rate and burst are neighbouring parameters of the same type, so swapping them in a row still
// compiles. With constant arguments the call is evaluated at compile time, which means the tables
// already hold their values when start-up code first reads them.
constexpr ddos_proto_dflt_t P(const char *sname, const char *name, const char *desc, uint16_t id, uint32_t rate,
    uint32_t burst, uint8_t pri, uint32_t flags)
{
	// The braces fill the struct in declaration order, so a field inserted in the middle of
	// ddos_proto_dflt_t shifts what follows and needs the same edit here and in P0. The policer
	// keeps its burst limit as burst x 4096 in 32 bits, so a burst has to stay below 1048576; the
	// largest in this catalogue, 30000, becomes 122880000.
	return ddos_proto_dflt_t{ sname, name, desc, id, rate, burst, pri, flags, DDOS_DFLT_RECOVER, 10, 10, 3, 60, 300 };
}

// The services group's protocols carry no flow-detection values.
constexpr ddos_proto_dflt_t P0(const char *sname, const char *name, const char *desc, uint16_t id, uint32_t rate,
    uint32_t burst, uint8_t pri, uint32_t flags)
{
	// Just the five trailing aux fields differ from what P writes. The recovery time is still 300
	// seconds, so moving a row from one helper to the other leaves its rate, burst, priority,
	// flags and recovery unchanged.
	return ddos_proto_dflt_t{ sname, name, desc, id, rate, burst, pri, flags, DDOS_DFLT_RECOVER, 0, 0, 0, 0, 0 };
}

} // namespace

// Group 0 consists of its aggregate alone. Flags of 0 leave out both DDOS_PF_MAINTAIN and
// DDOS_PF_MEASURE. A const array at namespace scope is local to its file in C++ unless it was
// declared extern before; ddos.h does that for this one, so removing the declaration there would
// hide the array from other files.
const ddos_proto_dflt_t ddos_ptable_host[] = {
	P("aggregate", "aggregate", "Aggregate for all host-path traffic", 0x0000, 25000, 25000, L, 0),
};
// The flags 0x78 are the three DDOS_PF_MAINTAIN bits (0x08 + 0x10 + 0x20 = 0x38) plus
// DDOS_PF_MEASURE (0x40). The members' rates add up to 2000 + 4 x 3000 = 14000 packets per second
// while the aggregate has 5000, so the group limit can be reached with every member inside its own
// rate. The aggregate's burst of 10000 is two seconds of its rate.
const ddos_proto_dflt_t ddos_ptable_rslv[] = {
	P("aggregate", "aggregate", "Aggregate for all resolve traffic", 0x0100, 5000, 10000, M, 0x78),
	P("other", "other", "resolve other", 0x0101, 2000, 2000, L, 0x78),
	P("ucast-v4", "ucast-v4", "resolve ucast-v4", 0x0102, 3000, 5000, L, 0x78),
	P("mcast-v4", "mcast-v4", "resolve mcast-v4", 0x0103, 3000, 5000, L, 0x78),
	P("ucast-v6", "ucast-v6", "resolve ucast-v6", 0x0104, 3000, 5000, L, 0x78),
	P("mcast-v6", "mcast-v6", "resolve mcast-v6", 0x0105, 3000, 5000, L, 0x78),
};
// Here the members come close to the aggregate: 3 x 2000 = 6000 packets per second against 5000.
// One or two members at full rate fit within the group's limit, and the third takes the sum over
// it. Each member's burst is 2.5 seconds of its rate.
const ddos_proto_dflt_t ddos_ptable_filter_act[] = {
	P("aggregate", "aggregate", "Aggregate for all filter-action traffic", 0x0200, 5000, 10000, M, 0x78),
	P("other", "other", "filter-action other", 0x0201, 2000, 5000, L, 0x78),
	P("filter-v4", "filter-v4", "filter-action filter-v4", 0x0202, 2000, 5000, L, 0x78),
	P("filter-v6", "filter-v6", "filter-action filter-v6", 0x0203, 2000, 5000, L, 0x78),
};
// The burst is smaller than the rate: 500 packets at 1000 per second is half a second's worth,
// where a burst equal to the rate would be a full second.
const ddos_proto_dflt_t ddos_ptable_dynvlan[] = {
	P("aggregate", "aggregate", "Aggregate for all Dynamic-Vlan traffic", 0x0300, 1000, 500, L, 0x78),
};
// The aggregate's 0x68 is 0x78 without 0x10, so it carries two of the three DDOS_PF_MAINTAIN bits:
// 0x68 & 0x38 = 0x28. A test for a nonzero result still succeeds on it, while a test for the
// complete mask does not. The member rates sum to 59000 packets per second against 16000 for the
// group, and lcp and the echo rows are allowed 12000 each, so two of these at full rate already
// exceed the aggregate.
const ddos_proto_dflt_t ddos_ptable_ppp[] = {
	P("aggregate", "aggregate", "Aggregate for all PPP traffic", 0x0400, 16000, 16000, M, 0x68),
	P("unclass", "unclassified", "PPP unclassified", 0x0401, 1000, 500, L, 0x78),
	P("lcp", "lcp", "PPP lcp", 0x0402, 12000, 12000, L, 0x78),
	P("auth", "authentication", "PPP authentication", 0x0403, 2000, 2000, M, 0x78),
	P("ipcp", "ipcp", "PPP ipcp", 0x0404, 2000, 2000, H, 0x78),
	P("ipv6cp", "ipv6cp", "PPP ipv6cp", 0x0405, 2000, 2000, H, 0x78),
	P("mplscp", "mplscp", "PPP mplscp", 0x0406, 2000, 2000, H, 0x78),
	P("isis", "isis", "PPP isis", 0x0407, 2000, 2000, H, 0x78),
	P("echo-req", "echo-req", "LCP Echo Request", 0x0408, 12000, 12000, L, 0x78),
	P("echo-rep", "echo-rep", "LCP Echo Reply", 0x0409, 12000, 12000, L, 0x78),
	P("mlppp-lcp", "mlppp-lcp", "PPP mlppp-lcp", 0x040a, 12000, 12000, L, 0x78),
};
// The members with a nonzero rate, padi, padr and padt, add up to 500 + 500 + 1000 = 2000, exactly
// the aggregate's rate. Raising one of them without the aggregate makes the group limit the
// tighter one. Zero rate and flags are independent: pado, pads, padm and padn have rate and burst
// 0 but keep 0x78, whereas the unclassified row has flags 0 as well.
const ddos_proto_dflt_t ddos_ptable_pppoe[] = {
	P("aggregate", "aggregate", "Aggregate for all PPPoE traffic", 0x0500, 2000, 2000, M, 0x68),
	P("unclass..", "unclassified", "PPPoE unclassified", 0x0501, 0, 0, L, 0),
	P("padi", "padi", "PPPoE padi", 0x0502, 500, 500, L, 0x78),
	P("pado", "pado", "PPPoE pado", 0x0503, 0, 0, L, 0x78),
	P("padr", "padr", "PPPoE padr", 0x0504, 500, 500, M, 0x78),
	P("pads", "pads", "PPPoE pads", 0x0505, 0, 0, L, 0x78),
	P("padt", "padt", "PPPoE padt", 0x0506, 1000, 1000, H, 0x78),
	P("padm", "padm", "PPPoE padm", 0x0507, 0, 0, L, 0x78),
	P("padn", "padn", "PPPoE padn", 0x0508, 0, 0, L, 0x78),
};
// Rows written with a DDOS_ID_ constant still obey the position rule: discover at place 2 of group
// 6 has to be 0x0602, and lease-active at place 15 has to be 0x060f. Inserting a row therefore
// means renumbering the literals after it and the constants too. The flags are the reverse of the
// PPP table, with 0x78 on the aggregate and 0x68 on the members. Member rates total 20100 packets
// per second against 5000 for the group. The three cut-off lease names stay distinct through the
// letters before the dots.
const ddos_proto_dflt_t ddos_ptable_dhcpv4[] = {
	P("aggregate", "aggregate", "Aggregate for all DHCPv4 traffic", 0x0600, 5000, 5000, M, 0x78),
	P("unclass..", "unclassified", "DHCPv4 unclassified", DDOS_ID_DHCPV4_UNCLASS, 300, 150, L, 0x68),
	P("discover", "discover", "DHCPv4 DHCPDISCOVER", DDOS_ID_DHCPV4_DISCOVER, 500, 500, L, 0x68),
	P("offer", "offer", "DHCPv4 offer", 0x0603, 1000, 1000, L, 0x68),
	P("request", "request", "DHCPv4 request", 0x0604, 1000, 1000, M, 0x68),
	P("decline", "decline", "DHCPv4 decline", 0x0605, 500, 500, L, 0x68),
	P("ack", "ack", "DHCPv4 ack", 0x0606, 500, 500, M, 0x68),
	P("nak", "nak", "DHCPv4 nak", 0x0607, 500, 500, L, 0x68),
	P("release", "release", "DHCPv4 release", 0x0608, 2000, 2000, H, 0x68),
	P("inform", "inform", "DHCPv4 inform", DDOS_ID_DHCPV4_INFORM, 500, 500, L, 0x68),
	P("renew", "renew", "DHCPv4 renew", 0x060a, 2000, 2000, H, 0x68),
	P("forcerenew", "force-renew", "DHCPv4 force-renew", DDOS_ID_DHCPV4_FORCERENEW, 2000, 2000, H, 0x68),
	P("leasequery", "lease-query", "DHCPv4 lease-query", 0x060c, 2000, 2000, H, 0x68),
	P("leaseuna..", "lease-unassigned", "DHCPv4 lease-unassigned", 0x060d, 2000, 2000, H, 0x68),
	P("leaseunk..", "lease-unknown", "DHCPv4 lease-unknown", 0x060e, 2000, 2000, H, 0x68),
	P("leaseact..", "lease-active", "DHCPv4 lease-active", DDOS_ID_DHCPV4_LEASEACTIVE, 2000, 2000, H, 0x68),
	P("bootp", "bootp", "DHCPv4 bootp", 0x0610, 300, 300, L, 0x68),
	P("no-msgtype", "no-message-type", "DHCPv4 no-message-type", DDOS_ID_DHCPV4_NO_MSGTYPE, 1000, 1000, L, 0x68),
	P("bad-pack..", "bad-packets", "DHCPv4 bad-packets", 0x0612, 0, 0, L, 0x68),
};
// The unclassified row may take 3000 of the aggregate's 5000 packets per second, ten times the 300
// of its DHCPv4 counterpart. All members together come to 22000. In the last three leasequery
// short names the letters after the dots (re, do, da) are what tells them apart, so a cut at the
// front part alone would make them equal.
const ddos_proto_dflt_t ddos_ptable_dhcpv6[] = {
	P("aggregate", "aggregate", "Aggregate for all DHCPv6 traffic", 0x0700, 5000, 5000, L, 0x78),
	P("unclass..", "unclassified", "DHCPv6 unclassified", 0x0701, 3000, 3000, L, 0x68),
	P("solicit", "solicit", "DHCPv6 solicit", 0x0702, 500, 500, L, 0x68),
	P("advertise", "advertise", "DHCPv6 advertise", 0x0703, 500, 500, L, 0x68),
	P("request", "request", "DHCPv6 request", 0x0704, 1000, 1000, M, 0x68),
	P("confirm", "confirm", "DHCPv6 confirm", 0x0705, 1000, 1000, M, 0x68),
	P("renew", "renew", "DHCPv6 renew", 0x0706, 2000, 2000, M, 0x68),
	P("rebind", "rebind", "DHCPv6 rebind", 0x0707, 2000, 2000, M, 0x68),
	P("reply", "reply", "DHCPv6 reply", 0x0708, 1000, 1000, M, 0x68),
	P("release", "release", "DHCPv6 release", 0x0709, 2000, 2000, H, 0x68),
	P("decline", "decline", "DHCPv6 decline", 0x070a, 1000, 1000, L, 0x68),
	P("reconfig", "reconfigure", "DHCPv6 reconfigure", 0x070b, 1000, 1000, L, 0x68),
	P("info..req", "information-request", "DHCPv6 information-request", 0x070c, 1000, 1000, L, 0x68),
	P("relay-for..", "relay-forward", "DHCPv6 RELAY-FORW", 0x070d, 1000, 1000, L, 0x68),
	P("relay-rep..", "relay-reply", "DHCPv6 relay-reply", 0x070e, 1000, 1000, L, 0x68),
	P("leasequery", "leasequery", "DHCPv6 leasequery", 0x070f, 1000, 1000, L, 0x68),
	P("leaseq..re", "leasequery-reply", "DHCPv6 leasequery-reply", 0x0710, 1000, 1000, L, 0x68),
	P("leaseq..do", "leasequery-done", "DHCPv6 leasequery-done", 0x0711, 1000, 1000, L, 0x68),
	P("leaseq..da", "leasequery-data", "DHCPv6 leasequery-data", 0x0712, 1000, 1000, L, 0x68),
};
// The kc-packets row alone has the whole group's rate, 30000 packets per second, and the members
// together have 52000. Bursts do not follow the rates here: control-high holds half a second (5000
// at 10000), control-low 0.375 seconds (3000 at 8000) and kc-ttl-errors 2.5 seconds (10000 at
// 4000). Changing a rate alone changes these times.
const ddos_proto_dflt_t ddos_ptable_kchassis[] = {
	P("aggregate", "aggregate", "Aggregate for all Kchassis traffic", 0x0800, 30000, 30000, L, 0x68),
	P("unclass..", "unclassified", "Kchassis unclassified", 0x0801, 0, 0, L, 0x68),
	P("control-hi", "control-high", "Kchassis control-high", 0x0802, 10000, 5000, H, 0x78),
	P("control-lo", "control-low", "Kchassis control-low", 0x0803, 8000, 3000, L, 0x78),
	P("kc-packets", "kc-packets", "Kchassis kc-packets", 0x0804, 30000, 30000, H, 0x78),
	P("kc-ttl-err", "kc-ttl-errors", "Kchassis kc-ttl-errors", 0x0805, 4000, 10000, H, 0x78),
};
// A one-row group is policed by its aggregate, and its id is the group number in the high byte
// with 0 below. ICMP is group 9, so the constant has to be 0x0900; by the same rule the IGMP and
// OSPF constants that follow have to be 0x0a00 and 0x0b00.
const ddos_proto_dflt_t ddos_ptable_icmp[] = {
	P("aggregate", "aggregate", "Aggregate for all ICMP traffic", DDOS_ID_ICMP, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_igmp[] = {
	P("aggregate", "aggregate", "Aggregate for all IGMP traffic", DDOS_ID_IGMP, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_ospf[] = {
	P("aggregate", "aggregate", "Aggregate for all OSPF traffic", DDOS_ID_OSPF, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_rsvp[] = {
	P("aggregate", "aggregate", "Aggregate for all RSVP traffic", 0x0c00, 20000, 20000, H, 0x78),
};
// The rate is lower than the 20000 of the routing protocols around it, and the burst is twice the
// rate: 16000 packets at 8000 per second, or two seconds.
const ddos_proto_dflt_t ddos_ptable_pim[] = {
	P("aggregate", "aggregate", "Aggregate for all PIM traffic", 0x0d00, 8000, 16000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_rip[] = {
	P("aggregate", "aggregate", "Aggregate for all RIP traffic", 0x0e00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_ptp[] = {
	P("aggregate", "aggregate", "Aggregate for all PTP traffic", 0x0f00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_bfd[] = {
	P("aggregate", "aggregate", "Aggregate for all BFD traffic", 0x1000, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_lmp[] = {
	P("aggregate", "aggregate", "Aggregate for all LMP traffic", 0x1100, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_ldp[] = {
	P("aggregate", "aggregate", "Aggregate for all LDP traffic", 0x1200, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_msdp[] = {
	P("aggregate", "aggregate", "Aggregate for all MSDP traffic", 0x1300, 20000, 20000, H, 0x78),
};
// The priority is low, although the LDP and MSDP rows before it are high at the same rate and
// burst. Group 20 is 0x14, so the constant has to be 0x1400.
const ddos_proto_dflt_t ddos_ptable_bgp[] = {
	P("aggregate", "aggregate", "Aggregate for all BGP traffic", DDOS_ID_BGP, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_vrrp[] = {
	P("aggregate", "aggregate", "Aggregate for all VRRP traffic", 0x1500, 20000, 20000, H, 0x78),
};
// Telnet, FTP, SSH and SNMP share one setting, low priority with a burst of one second at 20000
// packets per second. They are groups 22 to 25, which puts their constants at 0x1600, 0x1700,
// 0x1800 and 0x1900.
const ddos_proto_dflt_t ddos_ptable_telnet[] = {
	P("aggregate", "aggregate", "Aggregate for all Telnet traffic", DDOS_ID_TELNET, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_ftp[] = {
	P("aggregate", "aggregate", "Aggregate for all FTP traffic", DDOS_ID_FTP, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_ssh[] = {
	P("aggregate", "aggregate", "Aggregate for all SSH traffic", DDOS_ID_SSH, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_snmp[] = {
	P("aggregate", "aggregate", "Aggregate for all SNMP traffic", DDOS_ID_SNMP, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_ancp[] = {
	P("aggregate", "aggregate", "Aggregate for all ANCP traffic", 0x1a00, 20000, 20000, L, 0x78),
};
// An IPv6 counterpart is a group of its own with its own id and row, so an edit to the IPv4 row
// does not reach it; BGP (group 20) and BGPv6 (group 36), for example, both state 20000 packets
// and low priority separately. In the group table such a pair has the same flow key format and
// flow types one apart: igmp is 7 and igmpv6 is 8, both with format 66.
const ddos_proto_dflt_t ddos_ptable_igmpv6[] = {
	P("aggregate", "aggregate", "Aggregate for all IGMPv6 traffic", 0x1b00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_egpv6[] = {
	P("aggregate", "aggregate", "Aggregate for all EGPv6 traffic", 0x1c00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_rsvpv6[] = {
	P("aggregate", "aggregate", "Aggregate for all RSVPv6 traffic", 0x1d00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_igmpv4v6[] = {
	P("aggregate", "aggregate", "Aggregate for all IGMPv4v6 traffic", 0x1e00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_ripv6[] = {
	P("aggregate", "aggregate", "Aggregate for all RIPv6 traffic", 0x1f00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_bfdv6[] = {
	P("aggregate", "aggregate", "Aggregate for all BFDv6 traffic", 0x2000, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_lmpv6[] = {
	P("aggregate", "aggregate", "Aggregate for all LMPv6 traffic", 0x2100, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_ldpv6[] = {
	P("aggregate", "aggregate", "Aggregate for all LDPv6 traffic", 0x2200, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_msdpv6[] = {
	P("aggregate", "aggregate", "Aggregate for all MSDPv6 traffic", 0x2300, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_bgpv6[] = {
	P("aggregate", "aggregate", "Aggregate for all BGPv6 traffic", 0x2400, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_vrrpv6[] = {
	P("aggregate", "aggregate", "Aggregate for all VRRPv6 traffic", 0x2500, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_telnetv6[] = {
	P("aggregate", "aggregate", "Aggregate for all Telnetv6 traffic", 0x2600, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_ftpv6[] = {
	P("aggregate", "aggregate", "Aggregate for all FTPv6 traffic", 0x2700, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_sshv6[] = {
	P("aggregate", "aggregate", "Aggregate for all SSHv6 traffic", 0x2800, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_snmpv6[] = {
	P("aggregate", "aggregate", "Aggregate for all SNMPv6 traffic", 0x2900, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_ancpv6[] = {
	P("aggregate", "aggregate", "Aggregate for all ANCPv6 traffic", 0x2a00, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_ospfv3v6[] = {
	P("aggregate", "aggregate", "Aggregate for all OSPFv3v6 traffic", 0x2b00, 20000, 20000, H, 0x78),
};
// The constants of the link-layer groups follow their table position as well: LACP is group 44,
// hence 0x2c00, STP is 45, hence 0x2d00, and LLDP is 49, hence 0x3100.
const ddos_proto_dflt_t ddos_ptable_lacp[] = {
	P("aggregate", "aggregate", "Aggregate for all LACP traffic", DDOS_ID_LACP, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_stp[] = {
	P("aggregate", "aggregate", "Aggregate for all STP traffic", DDOS_ID_STP, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_esmc[] = {
	P("aggregate", "aggregate", "Aggregate for all ESMC traffic", 0x2e00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_oam_lfm[] = {
	P("aggregate", "aggregate", "Aggregate for all OAM-LFM traffic", 0x2f00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_eoam[] = {
	P("aggregate", "aggregate", "Aggregate for all EOAM traffic", 0x3000, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_lldp[] = {
	P("aggregate", "aggregate", "Aggregate for all LLDP traffic", DDOS_ID_LLDP, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_mvrp[] = {
	P("aggregate", "aggregate", "Aggregate for all MVRP traffic", 0x3200, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_pmvrp[] = {
	P("aggregate", "aggregate", "Aggregate for all PMVRP traffic", 0x3300, 20000, 20000, H, 0x78),
};
// ARP has low priority, unlike the PMVRP and PVSTP rows on either side, which are high with the
// same rate and burst. As group 52 its constant has to be 0x3400.
const ddos_proto_dflt_t ddos_ptable_arp[] = {
	P("aggregate", "aggregate", "Aggregate for all ARP traffic", DDOS_ID_ARP, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_pvstp[] = {
	P("aggregate", "aggregate", "Aggregate for all PVSTP traffic", 0x3500, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_isis[] = {
	P("aggregate", "aggregate", "Aggregate for all ISIS traffic", 0x3600, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_pos[] = {
	P("aggregate", "aggregate", "Aggregate for all POS traffic", 0x3700, 20000, 20000, H, 0x78),
};
// Each member has the same rate and burst as the aggregate, so a single busy member can use up the
// group's 2000 packets per second. The burst of 10000 is five seconds of traffic at that rate.
// Flags differ within the group: unclassified and packets have 0x78, the aggregate and the two
// exception rows 0x68.
const ddos_proto_dflt_t ddos_ptable_mlp[] = {
	P("aggregate", "aggregate", "Aggregate for all MLP traffic", 0x3800, 2000, 10000, L, 0x68),
	P("unclass..", "unclassified", "MLP unclassified", 0x3801, 2000, 10000, L, 0x78),
	P("packets", "packets", "MLP packets", 0x3802, 2000, 10000, L, 0x78),
	P("aging-exc", "aging-exception", "MLP aging-exception", 0x3803, 2000, 10000, L, 0x68),
	P("vxlan-exc", "vxlan-exception", "MLP vxlan-exception", 0x3804, 2000, 10000, L, 0x68),
};
const ddos_proto_dflt_t ddos_ptable_wfm[] = {
	P("aggregate", "aggregate", "Aggregate for all WFM traffic", 0x3900, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_atm[] = {
	P("aggregate", "aggregate", "Aggregate for all ATM traffic", 0x3a00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_pfe_alive[] = {
	P("aggregate", "aggregate", "Aggregate for all Pfe-Alive traffic", 0x3b00, 20000, 20000, H, 0x78),
};
// Low rate, deep burst and high priority go together here: 2000 packets per second with 10000 in a
// burst, five seconds' worth. The redirect, multicast-copy, tunnel-fragment, demux-autosense and
// reject groups repeat the same three values in rows of their own.
const ddos_proto_dflt_t ddos_ptable_ttl[] = {
	P("aggregate", "aggregate", "Aggregate for all TTL traffic", 0x3c00, 2000, 10000, H, 0x78),
};
// Router-alert has high priority and the aggregate's full 20000 packets per second, while the two
// rows for other options are low at 10000 each. The members' sum of 40000 is twice the group
// limit.
const ddos_proto_dflt_t ddos_ptable_ip_opt[] = {
	P("aggregate", "aggregate", "Aggregate for all IP-Options traffic", 0x3d00, 20000, 20000, H, 0x68),
	P("unclass..", "unclassified", "IP-Options unclassified", 0x3d01, 10000, 10000, L, 0x78),
	P("rt-alert", "router-alert", "IP-Options router-alert", 0x3d02, 20000, 20000, H, 0x78),
	P("non-v4v6", "non-v4v6", "IP-Options non-v4v6", 0x3d03, 10000, 10000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_redirect[] = {
	P("aggregate", "aggregate", "Aggregate for all Redirect traffic", 0x3e00, 2000, 10000, H, 0x78),
};
// Flags are 0 as for the host path, so neither the maintenance bits nor DDOS_PF_MEASURE are set by
// default, although rate, burst and priority are the common 20000, 20000 and high.
const ddos_proto_dflt_t ddos_ptable_control[] = {
	P("aggregate", "aggregate", "Aggregate for all Control traffic", 0x3f00, 20000, 20000, H, 0),
};
const ddos_proto_dflt_t ddos_ptable_mcast_copy[] = {
	P("aggregate", "aggregate", "Aggregate for all Multicast-Copy traffic", 0x4000, 2000, 10000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_mac_host[] = {
	P("aggregate", "aggregate", "Aggregate for all Mac-Host traffic", 0x4100, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_tun_frag[] = {
	P("aggregate", "aggregate", "Aggregate for all Tunnel-Fragment traffic", 0x4200, 2000, 10000, H, 0x78),
};
// The unclassified row has rate, burst and flags all 0. The other three members each have the
// aggregate's full 20000 packets per second, and pim is the one with low priority among them.
const ddos_proto_dflt_t ddos_ptable_mcast_snoop[] = {
	P("aggregate", "aggregate", "Aggregate for all MCAST-Snoop traffic", 0x4300, 20000, 20000, H, 0x78),
	P("unclass..", "unclassified", "MCAST-Snoop unclassified", 0x4301, 0, 0, L, 0),
	P("igmp", "igmp", "MCAST-Snoop igmp", 0x4302, 20000, 20000, H, 0x78),
	P("pim", "pim", "MCAST-Snoop pim", 0x4303, 20000, 20000, L, 0x78),
	P("mld", "mld", "MCAST-Snoop mld", 0x4304, 20000, 20000, H, 0x78),
};
// The aggregate is built with P and keeps the flow-detection values; its members use P0 and have
// zeros there. A new member added with P would be the first in this group to carry them. The
// unclassified row also has flags 0, yet its rate is the same 20000 as the others.
const ddos_proto_dflt_t ddos_ptable_services[] = {
	P("aggregate", "aggregate", "Aggregate for all Services traffic", 0x4400, 20000, 20000, H, 0x68),
	P0("unclass..", "unclassified", "Services unclassified", 0x4401, 20000, 20000, L, 0),
	P0("packet", "packet", "Services packet", 0x4402, 20000, 20000, H, 0x78),
	P0("BSDT", "BSDT", "Services BSDT", 0x4403, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_demuxauto[] = {
	P("aggregate", "aggregate", "Aggregate for all Demux-Autosense traffic", 0x4500, 2000, 10000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_reject[] = {
	P("aggregate", "aggregate", "Aggregate for all Reject traffic", 0x4600, 2000, 10000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_fw_host[] = {
	P("aggregate", "aggregate", "Aggregate for all Firewall-Host traffic", 0x4700, 20000, 20000, H, 0x78),
};
// Initial and established sit at places 2 and 3 of group 72 (0x48), so their constants have to be
// 0x4802 and 0x4803. All rows are low priority at 20000 packets per second, which lets the three
// members offer 60000 against the group's 20000.
const ddos_proto_dflt_t ddos_ptable_tcp_flags[] = {
	P("aggregate", "aggregate", "Aggregate for all TCP-Flags traffic", 0x4800, 20000, 20000, L, 0x68),
	P("unclass..", "unclassified", "TCP-Flags unclassified", 0x4801, 20000, 20000, L, 0x78),
	P("initial", "initial", "TCP-Flags initial", DDOS_ID_TCP_INITIAL, 20000, 20000, L, 0x78),
	P("establish", "established", "TCP-Flags established", DDOS_ID_TCP_ESTABLISHED, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_dtcp[] = {
	P("aggregate", "aggregate", "Aggregate for all dtcp traffic", 0x4900, 20000, 20000, H, 0x78),
};
// Flags of 0 on the unclassified row do not mean a zero rate: it has the same 20000 packets per
// second, burst and high priority as the server, accounting and authorization rows, without their
// maintenance and measuring bits.
const ddos_proto_dflt_t ddos_ptable_radius[] = {
	P("aggregate", "aggregate", "Aggregate for all Radius traffic", 0x4a00, 20000, 20000, H, 0x68),
	P("unclass..", "unclassified", "Radius unclassified", 0x4a01, 20000, 20000, H, 0),
	P("server", "server", "Radius server", 0x4a02, 20000, 20000, H, 0x78),
	P("account..", "accounting", "Radius accounting", 0x4a03, 20000, 20000, H, 0x78),
	P("auth..", "authorization", "Radius authorization", 0x4a04, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_ntp[] = {
	P("aggregate", "aggregate", "Aggregate for all NTP traffic", 0x4b00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_tacacs[] = {
	P("aggregate", "aggregate", "Aggregate for all TACACS traffic", 0x4c00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_dns[] = {
	P("aggregate", "aggregate", "Aggregate for all DNS traffic", 0x4d00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_diameter[] = {
	P("aggregate", "aggregate", "Aggregate for all Diameter traffic", 0x4e00, 20000, 20000, H, 0x78),
};
// First and trailing fragments have separate rows, so each kind gets its own 20000 packets per
// second, under an aggregate that allows 20000 for both together. All four rows are low priority.
const ddos_proto_dflt_t ddos_ptable_ip_frag[] = {
	P("aggregate", "aggregate", "Aggregate for all IP-Fragments traffic", 0x4f00, 20000, 20000, L, 0x68),
	P("unclass..", "unclassified", "IP-Fragments unclassified", 0x4f01, 20000, 20000, L, 0),
	P("first-frag", "first-fragment", "First IP fragment", 0x4f02, 20000, 20000, L, 0x78),
	P("trail-frag", "trail-fragment", "Trailing IP fragment", 0x4f03, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_l2tp[] = {
	P("aggregate", "aggregate", "Aggregate for all L2TP traffic", 0x5000, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_gre[] = {
	P("aggregate", "aggregate", "Aggregate for all GRE traffic", 0x5100, 20000, 20000, H, 0x78),
};
// One of the one-row groups with flags 0, together with the host path and control groups; the GRE
// row before it has the same rate, burst and priority but 0x78.
const ddos_proto_dflt_t ddos_ptable_ipsec[] = {
	P("aggregate", "aggregate", "Aggregate for all IPSEC traffic", 0x5200, 20000, 20000, H, 0),
};
// Repeats the PIM values, 8000 packets per second with a burst of 16000 and high priority; the two
// rows have to be edited separately to stay alike.
const ddos_proto_dflt_t ddos_ptable_pimv6[] = {
	P("aggregate", "aggregate", "Aggregate for all PIMv6 traffic", 0x5300, 8000, 16000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_icmpv6[] = {
	P("aggregate", "aggregate", "Aggregate for all ICMPv6 traffic", 0x5400, 20000, 20000, H, 0x78),
};
// Low priority like ARP, while the ICMPv6 row before it is high, so the two groups can be treated
// differently even though their rate, burst and flags are equal.
const ddos_proto_dflt_t ddos_ptable_ndpv6[] = {
	P("aggregate", "aggregate", "Aggregate for all NDPv6 traffic", 0x5500, 20000, 20000, L, 0x78),
};
// The aggregate's rate is just 1000 packets per second, and syslog, host, pfe, tap and sflow are
// each allowed the same. With all five at full rate the members offer 5000, five times what the
// group allows. The unclassified row is 0 throughout.
const ddos_proto_dflt_t ddos_ptable_sample[] = {
	P("aggregate", "aggregate", "Aggregate for all Sample traffic", 0x5600, 1000, 1000, M, 0x68),
	P("unclass..", "unclassified", "Sample unclassified", 0x5601, 0, 0, L, 0),
	P("syslog", "syslog", "Sample syslog", 0x5602, 1000, 1000, M, 0x78),
	P("host", "host", "Sample host", 0x5603, 1000, 1000, M, 0x78),
	P("pfe", "pfe", "Sample pfe", 0x5604, 1000, 1000, M, 0x78),
	P("tap", "tap", "Tap sample traffic", 0x5605, 1000, 1000, M, 0x78),
	P("sflow", "sflow", "Sample sflow", 0x5606, 1000, 1000, M, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_fab_probe[] = {
	P("aggregate", "aggregate", "Aggregate for all Fab-Probe traffic", 0x5700, 20000, 20000, H, 0x78),
};
// Being group 88 (0x58), the constants at places 1, 4 and 5 have to be 0x5801, 0x5804 and 0x5805.
// The resolve and filter rows have real rates but flags 0. The fw-host row alone equals the
// aggregate's 20000 packets per second, and the members sum to 48000. Row names repeat across
// groups (filter-v4 is also 0x0202), so a name identifies a protocol just together with its group.
const ddos_proto_dflt_t ddos_ptable_uncls[] = {
	P("aggregate", "aggregate", "Aggregate for all Unclassified traffic", 0x5800, 20000, 20000, M, 0x68),
	P("other", "other", "Unclassified other", DDOS_ID_UNCLS_OTHER, 2000, 10000, L, 0x78),
	P("resolve-v4", "resolve-v4", "Unclassified resolve-v4", 0x5802, 5000, 10000, L, 0),
	P("resolve-v6", "resolve-v6", "Unclassified resolve-v6", 0x5803, 5000, 10000, L, 0),
	P("control-v4", "control-v4", "Unclassified control-v4", DDOS_ID_UNCLS_CONTROL_V4, 2000, 10000, L, 0x78),
	P("control-v6", "control-v6", "Unclassified control-v6", DDOS_ID_UNCLS_CONTROL_V6, 2000, 10000, L, 0x78),
	P("host-rt-v4", "host-route-v4", "Unclassified host-route-v4", 0x5806, 2000, 10000, L, 0x78),
	P("host-rt-v6", "host-route-v6", "Unclassified host-route-v6", 0x5807, 2000, 10000, L, 0x78),
	P("filter-v4", "filter-v4", "Unclassified filter-v4", 0x5808, 2000, 10000, L, 0),
	P("filter-v6", "filter-v6", "Unclassified filter-v6", 0x5809, 2000, 10000, L, 0),
	P("control-l2", "control-layer2", "Unclassified control-layer2", 0x580a, 2000, 10000, L, 0x78),
	P("fw-host", "fw-host", "Unclassified fw-host", 0x580b, 20000, 20000, H, 0x78),
	P("mcast-copy", "mcast-copy", "Unclassified mcast-copy", 0x580c, 2000, 10000, H, 0x78),
};
// Holds the same 2000 packets per second, burst of 10000 and high priority as the reject group,
// but under its own id, so the two are limited separately.
const ddos_proto_dflt_t ddos_ptable_rejectv6[] = {
	P("aggregate", "aggregate", "Aggregate for all Rejectv6 traffic", 0x5900, 2000, 10000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_l2pt[] = {
	P("aggregate", "aggregate", "Aggregate for all l2pt traffic", 0x5a00, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_keepalive[] = {
	P("aggregate", "aggregate", "Aggregate for all Keepalive traffic", 0x5b00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_inline_ka[] = {
	P("aggregate", "aggregate", "Aggregate for all Inline-KA traffic", 0x5c00, 20000, 20000, H, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_inline_svcs[] = {
	P("aggregate", "aggregate", "Aggregate for all Inline-SVCS traffic", 0x5d00, 20000, 20000, L, 0x78),
};
// The two fragment formats total 24000 packets per second, a little above the aggregate's 20000,
// so one at full rate leaves the other 8000 within the group limit. The unclassified row is 0 in
// rate, burst and flags.
const ddos_proto_dflt_t ddos_ptable_frame_relay[] = {
	P("aggregate", "aggregate", "Aggregate for all Frame-relay traffic", 0x5e00, 20000, 20000, L, 0x78),
	P("unclass..", "unclassified", "Frame-relay unclassified", 0x5e01, 0, 0, L, 0),
	P("frf15", "frf15", "Frame-relay frf15", 0x5e02, 12000, 12000, L, 0x78),
	P("frf16", "frf16", "Frame-relay frf16", 0x5e03, 12000, 12000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_amtv4[] = {
	P("aggregate", "aggregate", "Aggregate for all AMTv4 traffic", 0x5f00, 20000, 20000, L, 0x78),
};
const ddos_proto_dflt_t ddos_ptable_amtv6[] = {
	P("aggregate", "aggregate", "Aggregate for all AMTv6 traffic", 0x6000, 20000, 20000, L, 0x78),
};

// After the texts the columns are group id, protocol count, first flat index, flow type, flow key
// format, flags and rows. The table is not const because the index is filled in later. The count
// is written by hand and the row pointer carries no length: a count too high reads past the array,
// one too low leaves out its last rows. The counts must add up to DDOS_DFLT_PROTOCOLS: 80 one-row
// groups and 129 rows in the other 17 make 209. A missing entry at the end would be zero-filled,
// with null names and rows.
ddos_group_t ddos_group_table_default[DDOS_DFLT_GROUPS] = {
	{ "host-path", "host-path", "all host-bound traffic", 0, 1, 0, 0, 32, 2, ddos_ptable_host },
	{ "resolve", "resolve", "resolve traffic", 1, 6, 0, 1, 49, 3, ddos_ptable_rslv },
	{ "filter-act", "filter-action", "filter action traffic, (none-dhcp)", 2, 4, 0, 1, 49, 3, ddos_ptable_filter_act },
	{ "dynvlan", "Dynamic-Vlan", "dynamic vlan exceptions", 3, 1, 0, 0, 32, 2, ddos_ptable_dynvlan },
	{ "ppp", "PPP", "PPP control traffic", 4, 11, 0, 4, 32, 1, ddos_ptable_ppp },
	{ "pppoe", "PPPoE", "PPPoE control traffic", 5, 9, 0, 3, 32, 1, ddos_ptable_pppoe },
	{ "dhcpv4", "DHCPv4", "DHCPv4 traffic", 6, 19, 0, 1, 67, 2, ddos_ptable_dhcpv4 },
	{ "dhcpv6", "DHCPv6", "DHCPv6 traffic", 7, 19, 0, 2, 67, 2, ddos_ptable_dhcpv6 },
	{ "kchassis", "Kchassis", "kchassis traffic", 8, 6, 0, 0, 32, 1, ddos_ptable_kchassis },
	{ "icmp", "ICMP", "ICMP traffic", 9, 1, 0, 5, 66, 2, ddos_ptable_icmp },
	{ "igmp", "IGMP", "IGMP traffic", 10, 1, 0, 7, 66, 2, ddos_ptable_igmp },
	{ "ospf", "OSPF", "OSPF traffic", 11, 1, 0, 1, 65, 2, ddos_ptable_ospf },
	{ "rsvp", "RSVP", "RSVP traffic", 12, 1, 0, 1, 65, 2, ddos_ptable_rsvp },
	{ "pim", "PIM", "PIM traffic", 13, 1, 0, 7, 66, 2, ddos_ptable_pim },
	{ "rip", "RIP", "RIP traffic", 14, 1, 0, 1, 67, 2, ddos_ptable_rip },
	{ "ptp", "PTP", "PTP traffic", 15, 1, 0, 1, 67, 2, ddos_ptable_ptp },
	{ "bfd", "BFD", "BFD traffic", 16, 1, 0, 1, 67, 2, ddos_ptable_bfd },
	{ "lmp", "LMP", "LMP traffic", 17, 1, 0, 1, 67, 2, ddos_ptable_lmp },
	{ "ldp", "LDP", "LDP traffic", 18, 1, 0, 1, 67, 2, ddos_ptable_ldp },
	{ "msdp", "MSDP", "MSDP traffic", 19, 1, 0, 1, 67, 2, ddos_ptable_msdp },
	{ "bgp", "BGP", "BGP traffic", 20, 1, 0, 1, 67, 2, ddos_ptable_bgp },
	{ "vrrp", "VRRP", "VRRP traffic", 21, 1, 0, 1, 65, 2, ddos_ptable_vrrp },
	{ "telnet", "Telnet", "telnet traffic", 22, 1, 0, 1, 67, 2, ddos_ptable_telnet },
	{ "ftp", "FTP", "FTP traffic", 23, 1, 0, 1, 67, 2, ddos_ptable_ftp },
	{ "ssh", "SSH", "SSH traffic", 24, 1, 0, 1, 67, 2, ddos_ptable_ssh },
	{ "snmp", "SNMP", "SNMP traffic", 25, 1, 0, 1, 67, 2, ddos_ptable_snmp },
	{ "ancp", "ANCP", "ANCP traffic", 26, 1, 0, 1, 67, 2, ddos_ptable_ancp },
	{ "igmpv6", "IGMPv6", "IGMPv6 traffic", 27, 1, 0, 8, 66, 2, ddos_ptable_igmpv6 },
	{ "egpv6", "EGPv6", "EGPv6 traffic", 28, 1, 0, 2, 65, 2, ddos_ptable_egpv6 },
	{ "rsvpv6", "RSVPv6", "RSVPv6 traffic", 29, 1, 0, 2, 65, 2, ddos_ptable_rsvpv6 },
	{ "igmpv4v6", "IGMPv4v6", "IGMPv4-v6 traffic", 30, 1, 0, 8, 66, 2, ddos_ptable_igmpv4v6 },
	{ "ripv6", "RIPv6", "RIPv6 traffic", 31, 1, 0, 2, 67, 2, ddos_ptable_ripv6 },
	{ "bfdv6", "BFDv6", "BFDv6 traffic", 32, 1, 0, 2, 67, 2, ddos_ptable_bfdv6 },
	{ "lmpv6", "LMPv6", "LMPv6 traffic", 33, 1, 0, 2, 67, 2, ddos_ptable_lmpv6 },
	{ "ldpv6", "LDPv6", "LDPv6 traffic", 34, 1, 0, 2, 67, 2, ddos_ptable_ldpv6 },
	{ "msdpv6", "MSDPv6", "MSDPv6 traffic", 35, 1, 0, 2, 67, 2, ddos_ptable_msdpv6 },
	{ "bgpv6", "BGPv6", "BGPv6 traffic", 36, 1, 0, 2, 67, 2, ddos_ptable_bgpv6 },
	{ "vrrpv6", "VRRPv6", "VRRPv6 traffic", 37, 1, 0, 2, 65, 2, ddos_ptable_vrrpv6 },
	{ "telnetv6", "Telnetv6", "telnet-v6 traffic", 38, 1, 0, 2, 67, 2, ddos_ptable_telnetv6 },
	{ "ftpv6", "FTPv6", "FTPv6 traffic", 39, 1, 0, 2, 67, 2, ddos_ptable_ftpv6 },
	{ "sshv6", "SSHv6", "SSHv6 traffic", 40, 1, 0, 2, 67, 2, ddos_ptable_sshv6 },
	{ "snmpv6", "SNMPv6", "SNMPv6 traffic", 41, 1, 0, 2, 67, 2, ddos_ptable_snmpv6 },
	{ "ancpv6", "ANCPv6", "ANCPv6 traffic", 42, 1, 0, 2, 67, 2, ddos_ptable_ancpv6 },
	{ "ospfv3v6", "OSPFv3v6", "OSPFv3v6 traffic", 43, 1, 0, 2, 65, 2, ddos_ptable_ospfv3v6 },
	{ "lacp", "LACP", "LACP traffic", 44, 1, 0, 0, 32, 2, ddos_ptable_lacp },
	{ "stp", "STP", "STP traffic", 45, 1, 0, 0, 32, 2, ddos_ptable_stp },
	{ "esmc", "ESMC", "ESMC traffic", 46, 1, 0, 0, 32, 2, ddos_ptable_esmc },
	{ "oam-lfm", "OAM-LFM", "OAM-LFM traffic", 47, 1, 0, 0, 32, 2, ddos_ptable_oam_lfm },
	{ "eoam", "EOAM", "EOAM traffic", 48, 1, 0, 0, 32, 2, ddos_ptable_eoam },
	{ "lldp", "LLDP", "LLDP traffic", 49, 1, 0, 0, 32, 2, ddos_ptable_lldp },
	{ "mvrp", "MVRP", "MVRP traffic", 50, 1, 0, 0, 32, 2, ddos_ptable_mvrp },
	{ "pmvrp", "PMVRP", "PMVRP traffic", 51, 1, 0, 0, 32, 2, ddos_ptable_pmvrp },
	{ "arp", "ARP", "ARP traffic", 52, 1, 0, 0, 32, 2, ddos_ptable_arp },
	{ "pvstp", "PVSTP", "PVSTP traffic", 53, 1, 0, 0, 32, 2, ddos_ptable_pvstp },
	{ "isis", "ISIS", "ISIS traffic", 54, 1, 0, 0, 32, 2, ddos_ptable_isis },
	{ "pos", "POS", "POS traffic", 55, 1, 0, 0, 32, 2, ddos_ptable_pos },
	{ "mlp", "MLP", "MLP traffic", 56, 5, 0, 0, 32, 1, ddos_ptable_mlp },
	{ "wfm", "WFM", "WFM traffic", 57, 1, 0, 0, 32, 2, ddos_ptable_wfm },
	{ "atm", "ATM", "ATM traffic", 58, 1, 0, 0, 32, 2, ddos_ptable_atm },
	{ "pfe-alive", "Pfe-Alive", "pfe alive traffic", 59, 1, 0, 0, 32, 2, ddos_ptable_pfe_alive },
	{ "ttl", "TTL", "ttl traffic", 60, 1, 0, 1, 49, 2, ddos_ptable_ttl },
	{ "ip-opt", "IP-Options", "ip options traffic", 61, 4, 0, 1, 49, 1, ddos_ptable_ip_opt },
	{ "redirect", "Redirect", "packets to trigger ICMP redirect", 62, 1, 0, 1, 49, 2, ddos_ptable_redirect },
	{ "control", "Control", "control traffic through punt reason", 63, 1, 0, 0, 32, 2, ddos_ptable_control },
	{ "mcast-copy", "Multicast-Copy", "host copy due to multicast routing", 64, 1, 0, 1, 49, 2, ddos_ptable_mcast_copy },
	{ "mac-host", "Mac-Host", "L2-MAC configured 'send-to-host'", 65, 1, 0, 0, 32, 2, ddos_ptable_mac_host },
	{ "tun-frag", "Tunnel-Fragment", "tunnel fragment", 66, 1, 0, 1, 49, 2, ddos_ptable_tun_frag },
	{ "mcast-snoop", "MCAST-Snoop", "snooped multicast control traffic", 67, 5, 0, 7, 66, 2, ddos_ptable_mcast_snoop },
	{ "services", "Services", "services", 68, 4, 0, 1, 49, 2, ddos_ptable_services },
	{ "demuxauto", "Demux-Autosense", "demux autosense traffic", 69, 1, 0, 1, 49, 2, ddos_ptable_demuxauto },
	{ "reject", "Reject", "packets via 'reject' action", 70, 1, 0, 1, 49, 2, ddos_ptable_reject },
	{ "fw-host", "Firewall-Host", "packets via firewall 'send-to-host' action", 71, 1, 0, 1, 49, 2, ddos_ptable_fw_host },
	{ "tcp-flags", "TCP-Flags", "packets with tcp flags", 72, 4, 0, 1, 67, 1, ddos_ptable_tcp_flags },
	{ "dtcp", "dtcp", "dtcp traffic", 73, 1, 0, 1, 67, 2, ddos_ptable_dtcp },
	{ "radius", "Radius", "Radius traffic", 74, 5, 0, 1, 67, 1, ddos_ptable_radius },
	{ "ntp", "NTP", "NTP traffic", 75, 1, 0, 1, 67, 2, ddos_ptable_ntp },
	{ "tacacs", "TACACS", "TACACS traffic", 76, 1, 0, 1, 67, 2, ddos_ptable_tacacs },
	{ "dns", "DNS", "DNS traffic", 77, 1, 0, 1, 67, 2, ddos_ptable_dns },
	{ "diameter", "Diameter", "Diameter/Gx+ traffic", 78, 1, 0, 1, 67, 2, ddos_ptable_diameter },
	{ "ip-frag", "IP-Fragments", "IP-Fragments", 79, 4, 0, 1, 65, 1, ddos_ptable_ip_frag },
	{ "l2tp", "L2TP", "l2tp traffic", 80, 1, 0, 1, 67, 2, ddos_ptable_l2tp },
	{ "gre", "GRE", "GRE traffic", 81, 1, 0, 1, 65, 2, ddos_ptable_gre },
	{ "ipsec", "IPSEC", "IPSEC traffic", 82, 1, 0, 1, 65, 2, ddos_ptable_ipsec },
	{ "pimv6", "PIMv6", "PIMv6 traffic", 83, 1, 0, 8, 66, 2, ddos_ptable_pimv6 },
	{ "icmpv6", "ICMPv6", "ICMPv6 traffic", 84, 1, 0, 6, 66, 2, ddos_ptable_icmpv6 },
	{ "ndpv6", "NDPv6", "NDPv6 traffic", 85, 1, 0, 6, 66, 2, ddos_ptable_ndpv6 },
	{ "sample", "Sample", "sampled traffic", 86, 7, 0, 1, 49, 1, ddos_ptable_sample },
	{ "fab-probe", "Fab-Probe", "fab out probe packets", 87, 1, 0, 0, 16, 2, ddos_ptable_fab_probe },
	{ "uncls", "Unclassified", "unclassified host-bound traffic", 88, 13, 0, 1, 49, 1, ddos_ptable_uncls },
	{ "rejectv6", "Rejectv6", "packets via 'rejectv6' action", 89, 1, 0, 2, 49, 2, ddos_ptable_rejectv6 },
	{ "l2pt", "l2pt", "Layer 2 protocol tunneling", 90, 1, 0, 0, 32, 2, ddos_ptable_l2pt },
	{ "keepalive", "Keepalive", "keepalive packets", 91, 1, 0, 0, 16, 2, ddos_ptable_keepalive },
	{ "inline-ka", "Inline-KA", "inline keepalive packets", 92, 1, 0, 0, 16, 2, ddos_ptable_inline_ka },
	{ "inline-svcs", "Inline-SVCS", "inline services", 93, 1, 0, 0, 32, 2, ddos_ptable_inline_svcs },
	{ "frame-relay", "Frame-relay", "frame relay control packets", 94, 4, 0, 0, 32, 1, ddos_ptable_frame_relay },
	{ "amtv4", "AMTv4", "AMT v4 control packets", 95, 1, 0, 1, 67, 2, ddos_ptable_amtv4 },
	{ "amtv6", "AMTv6", "AMT v6 control packets", 96, 1, 0, 2, 67, 2, ddos_ptable_amtv6 },
};

// Not in the default table; a platform table may use them.
const ddos_proto_dflt_t ddos_ptable_ipv4_uncls[] = {
	P("aggregate", "aggregate", "Aggregate for unclassified host-bound IPv4 traffic", 0x0100, 2000, 10000, M, 0x78),
};
// The id 0x0200 is also the default table's filter-action aggregate, just as the IPv4 array's
// 0x0100 is its resolve aggregate. These two arrays therefore belong in a table where groups 1 and
// 2 are the unclassified IPv4 and IPv6 groups; put beside the default groups, they would give two
// protocols the same id.
const ddos_proto_dflt_t ddos_ptable_ipv6_uncls[] = {
	P("aggregate", "aggregate", "Aggregate for unclassified host-bound IPv6 traffic", 0x0200, 2000, 10000, M, 0x78),
};
