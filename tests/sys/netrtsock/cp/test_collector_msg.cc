// Flow-collector configuration written on a routing socket: the length and
// header checks, the parameter sets and their commit marker, file
// formats (also gathered from several buffers), both maps and their
// keys, the replies, the notifications of topic 29 and the records of
// ifstate type 33 a stream reader sees.
#include "tests/sys/netrtsock/cp/kt_collector.h"

using namespace cptest;


// Each case breaks one rule and names the errno it must give; afterwards the slots and the input
// map must still be empty, which shows that a refused request leaves nothing behind.
KTEST(CollectorMsg, MalformedRequestsAreRefused)
{
	struct socket *so = writer();
	cp_msg shortp = params(RTM_ADD, 0);
	cp_msg lowbody = params(RTM_ADD, 0);
	le16enc(lowbody.b + RTS_SM_HDRLEN_OFF, 20);
	// Version 100 is exempt from the fixed parameter length, so this case reaches the check of the
	// body offset against the header itself.
	cp_msg oldlow = params(RTM_ADD, 0, 0, 100);
	le16enc(oldlow.b + RTS_SM_HDRLEN_OFF, 16);
	cp_msg overbody = fspec(RTM_ADD, 0, 0);
	le16enc(overbody.b + RTS_SM_HDRLEN_OFF, 60);
	cp_msg overlist = fspec(RTM_ADD, 1, 524);
	// The message still carries 524 entry bytes (564 in all with the 40-byte fixed part) but
	// claims 4000, so only a check against the real length can catch it.
	overlist.as<cp_fspec_msg>()->list_len = 4000;
	cp_msg maplist = icpmap(RTM_ADD, "ge-0/0/0.0", 2);
	// The count and the list length are raised together to nine entries, so they agree with each
	// other and only the two entries really present give the lie.
	maplist.as<cp_icpmap_msg>()->num_entries = 9;
	maplist.as<cp_icpmap_msg>()->list_len = 9 * CP_ICPMAP_ENTRY_LEN;
	struct {
		const char *what;
		cp_msg m;
		uint32_t total;
		int error;
	} cases[] = {
		{ "new-version parameters one byte short", shortp, RTS_CP_PARAMS_LEN - 1, EMSGSIZE },
		{ "new-version body offset below the message", lowbody, 0, EINVAL },
		{ "body offset below the header", oldlow, 0, EINVAL },
		{ "body offset past the message", overbody, 0, EMSGSIZE },
		{ "parameter slot 3", params(RTM_ADD, 3), 0, EINVAL },
		{ "file-spec slot 3", fspec(RTM_ADD, 3, 0), 0, EINVAL },
		{ "marker outside slot 2", params(RTM_ADD, 1, 1), 0, EOPNOTSUPP },
		{ "marker change", params(RTM_CHANGE, 2, 1), 0, EOPNOTSUPP },
		{ "parameters op 6", params(6, 0), 0, EOPNOTSUPP },
		{ "entry list longer than the message", overlist, 0, EMSGSIZE },
		{ "map entries beyond the message", maplist, 0, EMSGSIZE },
		{ "map op 2", icpmap(RTM_CHANGE, "ge-0/0/0.0"), 0, EOPNOTSUPP },
		{ "parameter change of a free slot", params(RTM_CHANGE, 0), 0, EINVAL },
		{ "file-spec get of a free slot", fspec(RTM_GET, 2, 0), 0, EINVAL },
	};
	// With this device present, the map cases cannot be refused for a missing device instead of
	// for the fault they carry.
	add_device(so, "ge-0/0/0", 0, 0);
	for (auto &c : cases)
		if (send(so, c.m, c.total) != c.error)
			ktest_fail(__FILE__, __LINE__, "%s: not refused with %d", c.what, c.error);
	// nothing of them was stored
	for (uint32_t s = 0; s < CP_NSLOTS; s++) {
		KT_EXPECT_EQ(cp_params[s].in_use, 0);
		KT_EXPECT_EQ(fspec_params[s].in_use, 0);
	}
	KT_EXPECT_TRUE(patricia_isempty(icpmap_root));
	// only versions above 100 must be 1984 long
	cp_msg old = params(RTM_ADD, 0, 0, 100);
	// The same 1983 bytes that the first case has refused are accepted at version 100. The body
	// offset is lowered too, because 1984 would point past the end of the message.
	le16enc(old.b + RTS_SM_HDRLEN_OFF, RTS_CP_PARAMS_LEN - 1);
	KT_EXPECT_EQ(send(so, old, RTS_CP_PARAMS_LEN - 1), 0);
	// The version 100 request really was stored in slot 0, so it has to be cleared for the next
	// test.
	clear_all(so);
	del_device(so, "ge-0/0/0");
	soclose(so);
}

// Takes one slot through add, get, change and delete, with the error for each step out of order,
// then does the same for the marker, which shares index 2 with a parameter set but has a state of
// its own.
KTEST(CollectorMsg, ParameterSetsAndTheCommitMarker)
{
	struct socket *so = writer();
	cp_msg a = params(RTM_ADD, 1);
	memset(a.as<cp_params_msg>()->text_b[0], 'x', CP_TEXT_LEN);   // no NUL in the field
	KT_ASSERT_EQ(send(so, a), 0);
	// The refused add carries an empty text_b, so the length check after it also shows that the
	// stored set was not overwritten.
	KT_EXPECT_EQ(send(so, params(RTM_ADD, 1)), EEXIST);
	// All 256 bytes of the field were 'x'; the stored text keeps 255 of them and its last byte
	// becomes the NUL.
	KT_EXPECT_EQ(strlen(cp_params[1].text_b[0]), CP_TEXT_LEN - 1);

	KT_ASSERT_EQ(send(so, params(RTM_GET, 1)), 0);
	KT_ASSERT_EQ(take(so, msg_buf, sizeof(msg_buf)), (int)RTS_CP_PARAMS_LEN);
	auto *r = reinterpret_cast<cp_params_msg *>(msg_buf);
	KT_EXPECT_EQ(r->hdr[RTS_HDR_VERSION], RTS_CP_PARAMS_VERSION);
	KT_EXPECT_EQ(r->hdr[RTS_HDR_OP], RTM_GET);
	// The reply repeats the request's sequence number, 41 from the cp_msg constructor, which lets
	// a requester match the two.
	KT_EXPECT_EQ(le32dec(r->hdr + RTS_HDR_SEQ), 41u);
	KT_EXPECT_EQ(le16dec(r->hdr + RTS_SM_HDRLEN_OFF), RTS_CP_PARAMS_LEN);
	KT_EXPECT_EQ(r->slot, 1u);
	KT_EXPECT_EQ(r->pair_word[1], 12u);
	KT_EXPECT_STREQ(r->text_a[1], "server-a1");
	KT_EXPECT_EQ(r->text_b[0][CP_TEXT_LEN - 2], 'x');
	KT_EXPECT_EQ(r->text_b[0][CP_TEXT_LEN - 1], 0);
	KT_EXPECT_STREQ(r->text_d, "text-d");
	KT_EXPECT_EQ(r->word_j, 9u);

	cp_msg c = params(RTM_CHANGE, 1);
	c.as<cp_params_msg>()->word_e = 77;
	KT_ASSERT_EQ(send(so, c), 0);
	KT_EXPECT_EQ(cp_params[1].word_e, 77u);
	KT_ASSERT_EQ(send(so, params(RTM_DELETE, 1)), 0);
	// A free parameter slot answers EINVAL, unlike the maps, where a missing record is ENOENT.
	KT_EXPECT_EQ(send(so, params(RTM_DELETE, 1)), EINVAL);
	KT_EXPECT_EQ(send(so, params(RTM_GET, 1)), EINVAL);

	// add, delete, add of the marker at index 2
	KT_EXPECT_EQ(send(so, params(RTM_ADD, 2, 1)), 0);
	KT_EXPECT_EQ(send(so, params(RTM_ADD, 2, 1)), EEXIST);
	KT_EXPECT_EQ(send(so, params(RTM_DELETE, 2, 1)), 0);
	KT_EXPECT_EQ(send(so, params(RTM_DELETE, 2, 1)), EINVAL);
	KT_EXPECT_EQ(send(so, params(RTM_ADD, 2, 1)), 0);
	KT_EXPECT_EQ(cp_params[2].in_use, 0);   // the marker is not a parameter set
	clear_all(so);
	soclose(so);
}

// A file format's list is kept as raw bytes with a count of whole 524-byte entries beside it. The
// sizes are chosen so that the two differ: the count rounds down, while the stored bytes do not.
KTEST(CollectorMsg, FileFormatsKeepTheirBytes)
{
	struct socket *so = writer();
	// 1000 bytes: one entry counted, every byte kept
	KT_ASSERT_EQ(send(so, fspec(RTM_ADD, 0, 1000)), 0);
	// 1000 / 524 gives 1 whole entry, with 476 bytes left over that are stored but not counted.
	KT_EXPECT_EQ(fspec_params[0].num_entries, 1u);
	KT_EXPECT_EQ(fspec_params[0].entries[999], (uint8_t)(999 & 0xff));
	KT_EXPECT_EQ(send(so, fspec(RTM_ADD, 0, 0)), EEXIST);
	KT_ASSERT_EQ(send(so, fspec(RTM_GET, 0, 0)), 0);
	// The reply holds counted entries only: 40 fixed bytes plus one entry of 524 make 564, so the
	// 476 leftover bytes are not sent back.
	KT_ASSERT_EQ(take(so, msg_buf, sizeof(msg_buf)), 564);
	auto *r = reinterpret_cast<cp_fspec_msg *>(msg_buf);
	KT_EXPECT_EQ(r->list_len, CP_FSPEC_ENTRY_LEN);
	KT_EXPECT_EQ(le16dec(r->hdr + RTS_SM_HDRLEN_OFF), RTS_CP_FSPEC_LEN);
	KT_EXPECT_EQ(msg_buf[RTS_CP_FSPEC_LEN + 523], (uint8_t)523);

	// 5000 bytes in a chain of several buffers, stored whole
	cp_msg big = fspec(RTM_ADD, 1, 5000);
	// The chain is built here instead of through send, so that its buffers can be counted before
	// it goes out; a single buffer would not exercise the gathering.
	struct mbuf *m = big.mbuf();
	int bufs = 0;
	for (struct mbuf *n = m; n != nullptr; n = n->m_next)
		bufs++;
	KT_EXPECT_GT(bufs, 1);
	KT_ASSERT_EQ(kt_rts_send(so, m), 0);
	// 9 * 524 = 4716 bytes are whole entries; the last 284 are stored without being counted.
	KT_EXPECT_EQ(fspec_params[1].num_entries, 9u);
	// The pattern starts at the slot number, 1, and wraps every 256 bytes, so a buffer dropped or
	// copied twice at most lengths shifts it. The result is gathered into one flag to give one
	// failure, not thousands.
	bool same = true;
	for (uint32_t i = 0; i < 5000; i++)
		same = same && fspec_params[1].entries[i] == (uint8_t)(1 + i);
	KT_EXPECT_TRUE(same);

	// a change replaces the list; a delete frees the slot for the next add
	KT_ASSERT_EQ(send(so, fspec(RTM_CHANGE, 1, 524 * 2)), 0);
	// Two entries, not eleven: the new list takes the place of the old one and is not appended to
	// it.
	KT_EXPECT_EQ(fspec_params[1].num_entries, 2u);
	KT_ASSERT_EQ(send(so, fspec(RTM_DELETE, 1, 0)), 0);
	KT_EXPECT_EQ(fspec_params[1].in_use, 0);
	KT_EXPECT_TRUE(fspec_params[1].entries == nullptr);
	KT_EXPECT_EQ(send(so, fspec(RTM_ADD, 1, 0)), 0);
	clear_all(so);
	soclose(so);
}

// Follows the input-interface map from the device look-up at add, through replacement in place, to
// the walk by get and get-next. The records are added in the reverse of their key order, so the
// walk shows that the order comes from the tree and not from the time of adding.
KTEST(CollectorMsg, InputInterfaceMapKeysAndWalk)
{
	struct socket *so = writer();
	add_device(so, "ge-1/2/0", 1, 2);
	add_device(so, "ge-0/0/1", 0, 0);
	// the device is the name up to the first dot; a missing one stores nothing
	KT_EXPECT_EQ(send(so, icpmap(RTM_ADD, "xe-9/9/9.0", 1)), ENOENT);
	KT_EXPECT_TRUE(patricia_isempty(icpmap_root));
	KT_EXPECT_EQ(send(so, icpmap(RTM_ADD, "", 0)), ENOENT);
	KT_ASSERT_EQ(send(so, icpmap(RTM_ADD, "ge-1/2/0.5", 3, 7)), 0);
	KT_ASSERT_EQ(send(so, icpmap(RTM_ADD, "ge-0/0/1.0", 1)), 0);
	// The tree compares all CP_NAME_LEN bytes, so the key is a full array whose tail is zero; a
	// bare string literal would be read past its end.
	char key[CP_NAME_LEN] = "ge-1/2/0.5";
	auto *t = reinterpret_cast<struct icpmap_table *>(patricia_get(icpmap_root, CP_NAME_LEN, key));
	KT_ASSERT_TRUE(t != nullptr);
	// The request has no slot numbers: 1 and 2 are those add_device gave to "ge-1/2/0", found by
	// cutting the unit off the name.
	KT_EXPECT_EQ(t->fpc, 1u);
	KT_EXPECT_EQ(t->pic, 2u);
	KT_EXPECT_EQ(t->num_entries, 3);

	// a second add replaces the record's contents
	KT_ASSERT_EQ(send(so, icpmap(RTM_ADD, "ge-1/2/0.5", 2, 8)), 0);
	// Reading through the old pointer is deliberate: the second add updates the same record, so t
	// stays valid and shows the new contents.
	KT_EXPECT_EQ(t->num_entries, 2);
	KT_EXPECT_EQ(t->value, 8u);

	// get with an empty key: the first record; get-next walks on; a key
	// without a record ends it
	KT_ASSERT_EQ(send(so, icpmap(RTM_GET, "")), 0);
	KT_ASSERT_EQ(take(so, msg_buf, sizeof(msg_buf)), (int)(RTS_CP_ICPMAP_LEN + CP_ICPMAP_ENTRY_LEN));
	auto *r = reinterpret_cast<cp_icpmap_msg *>(msg_buf);
	KT_EXPECT_STREQ(r->mo_name, "ge-0/0/1.0");
	KT_ASSERT_EQ(send(so, icpmap(RTM_GETNEXT, "ge-0/0/1.0")), 0);
	KT_ASSERT_EQ(take(so, msg_buf, sizeof(msg_buf)), (int)(RTS_CP_ICPMAP_LEN + 2 * CP_ICPMAP_ENTRY_LEN));
	// r still points into msg_buf, which the last take has refilled, so it now shows the second
	// record.
	KT_EXPECT_STREQ(r->mo_name, "ge-1/2/0.5");
	KT_EXPECT_EQ(r->num_entries, 2u);
	KT_EXPECT_EQ(r->list_len, 2 * CP_ICPMAP_ENTRY_LEN);
	KT_EXPECT_EQ(r->value, 8u);
	KT_EXPECT_EQ(msg_buf[RTS_CP_ICPMAP_LEN], 0x30);
	// This is the last record, so a walk ends with ENOENT and no reply.
	KT_EXPECT_EQ(send(so, icpmap(RTM_GETNEXT, "ge-1/2/0.5")), ENOENT);
	KT_EXPECT_EQ(send(so, icpmap(RTM_GETNEXT, "ge-7/7/7.0")), ENOENT);
	KT_EXPECT_EQ(send(so, icpmap(RTM_DELETE, "ge-7/7/7.0")), ENOENT);
	// An empty name is an invalid request for a delete, though for a get it means the first record
	// and for an add a device that does not exist.
	KT_EXPECT_EQ(send(so, icpmap(RTM_DELETE, "")), EINVAL);
	clear_all(so);
	del_device(so, "ge-1/2/0");
	del_device(so, "ge-0/0/1");
	soclose(so);
}

// Checks the map from a collector and an input interface to a file format. The format name is a
// value and not part of the key, which is why an add with another name replaces the record.
KTEST(CollectorMsg, FileSpecMapKeysAndWalk)
{
	struct socket *so = writer();
	add_device(so, "cp-2/1/0", 2, 1);
	// 255 characters and a NUL fill the field exactly, the longest name that still ends inside it.
	char fs255[CP_TEXT_LEN] = {};
	memset(fs255, 'f', CP_TEXT_LEN - 1);
	KT_EXPECT_EQ(send(so, ifsmap(RTM_ADD, "cp-9/0/0", "ge-0/0/0.0", "x")), ENOENT);
	KT_EXPECT_EQ(send(so, ifsmap(RTM_ADD, "cp-2/1/0", "", "x")), EINVAL);
	KT_EXPECT_EQ(send(so, ifsmap(RTM_ADD, "cp-2/1/0", "ge-0/0/0.0", "")), EINVAL);
	// Added ahead of "ge-0/0/1.0" although it sorts after it, so that the get with an empty input
	// name tells key order from adding order.
	KT_ASSERT_EQ(send(so, ifsmap(RTM_ADD, "cp-2/1/0", "ge-0/0/2.0", fs255, 4)), 0);
	KT_ASSERT_EQ(send(so, ifsmap(RTM_ADD, "cp-2/1/0", "ge-0/0/1.0", "spec", 3)), 0);
	// replaced in place
	KT_ASSERT_EQ(send(so, ifsmap(RTM_ADD, "cp-2/1/0", "ge-0/0/1.0", "spec2", 5)), 0);
	KT_EXPECT_EQ(send(so, ifsmap(RTM_CHANGE, "cp-2/1/0", "ge-0/0/1.0", "spec2")), EOPNOTSUPP);

	// get with an empty input name: the collector's first record
	KT_ASSERT_EQ(send(so, ifsmap(RTM_GET, "cp-2/1/0", "", "")), 0);
	KT_ASSERT_EQ(take(so, msg_buf, sizeof(msg_buf)), (int)RTS_CP_IFSMAP_LEN);
	auto *r = reinterpret_cast<cp_ifsmap_msg *>(msg_buf);
	KT_EXPECT_STREQ(r->iif_name, "ge-0/0/1.0");
	KT_EXPECT_STREQ(r->fspec_name, "spec2");
	KT_EXPECT_EQ(r->value, 5u);
	// Only a plain get accepts an empty input name; get-next needs a record to start from.
	KT_EXPECT_EQ(send(so, ifsmap(RTM_GETNEXT, "cp-2/1/0", "", "")), EINVAL);
	KT_ASSERT_EQ(send(so, ifsmap(RTM_GETNEXT, "cp-2/1/0", "ge-0/0/1.0", "")), 0);
	KT_ASSERT_EQ(take(so, msg_buf, sizeof(msg_buf)), (int)RTS_CP_IFSMAP_LEN);
	KT_EXPECT_STREQ(r->iif_name, "ge-0/0/2.0");
	KT_EXPECT_EQ(strlen(r->fspec_name), CP_TEXT_LEN - 1);   // all 255 kept
	KT_EXPECT_EQ(send(so, ifsmap(RTM_GETNEXT, "cp-2/1/0", "ge-0/0/2.0", "")), ENOENT);
	KT_EXPECT_EQ(send(so, ifsmap(RTM_DELETE, "cp-2/1/0", "ge-0/0/9.0", "x")), ENOENT);
	KT_ASSERT_EQ(send(so, ifsmap(RTM_DELETE, "cp-2/1/0", "ge-0/0/1.0", "spec2")), 0);
	// A named get must match exactly: "ge-0/0/2.0" is still stored for this collector but is not
	// given in its place.
	KT_EXPECT_EQ(send(so, ifsmap(RTM_GET, "cp-2/1/0", "ge-0/0/1.0", "")), ENOENT);
	clear_all(so);
	del_device(so, "cp-2/1/0");
	soclose(so);
}

// Topic 29: a subscriber hears every change of another socket; a deletion
// notice of a map carries no entries.
KTEST(CollectorMsg, SubscribersHearChanges)
{
	struct socket *so = writer();
	add_device(so, "ge-0/0/3", 0, 0);
	struct socket *sub = kt_rts_socket();
	// same process as the writer: it asks for its own changes
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_CP_CFG | RTCB_FLAG_OWN_ALL), 0);
	// Drops whatever is already queued, so that the first record taken below belongs to the first
	// add.
	drain(sub);
	KT_ASSERT_EQ(send(so, icpmap(RTM_ADD, "ge-0/0/3.1", 3)), 0);
	KT_ASSERT_EQ(take(sub, msg_buf, sizeof(msg_buf)), (int)(RTS_CP_ICPMAP_LEN + 3 * CP_ICPMAP_ENTRY_LEN));
	KT_EXPECT_EQ(msg_buf[RTS_HDR_OP], RTM_ADD);
	KT_ASSERT_EQ(send(so, icpmap(RTM_DELETE, "ge-0/0/3.1")), 0);
	// The add notice had three entries after the fixed part; this one is the fixed part alone,
	// with a count of 0 to match.
	KT_ASSERT_EQ(take(sub, msg_buf, sizeof(msg_buf)), (int)RTS_CP_ICPMAP_LEN);
	auto *r = reinterpret_cast<cp_icpmap_msg *>(msg_buf);
	KT_EXPECT_EQ(r->hdr[RTS_HDR_OP], RTM_DELETE);
	KT_EXPECT_EQ(r->num_entries, 0u);
	KT_EXPECT_STREQ(r->mo_name, "ge-0/0/3.1");

	KT_ASSERT_EQ(send(so, params(RTM_ADD, 0)), 0);
	KT_ASSERT_EQ(take(sub, msg_buf, sizeof(msg_buf)), (int)RTS_CP_PARAMS_LEN);
	KT_EXPECT_EQ(msg_buf[RTS_HDR_VERSION], RTS_CP_PARAMS_VERSION);
	KT_ASSERT_EQ(send(so, fspec(RTM_ADD, 2, 524 * 2)), 0);
	KT_ASSERT_EQ(take(sub, msg_buf, sizeof(msg_buf)), (int)(RTS_CP_FSPEC_LEN + 2 * CP_FSPEC_ENTRY_LEN));
	// the requester's own socket hears nothing of it
	KT_EXPECT_LT(take(so, msg_buf, sizeof(msg_buf)), 0);
	soclose(sub);
	clear_all(so);
	del_device(so, "ge-0/0/3");
	soclose(so);
}

// The ifstate stream: adds with the records' messages, deletions from the
// delete records once the objects are gone.
KTEST(CollectorMsg, StreamReaderSeesAddsAndDeletions)
{
	struct socket *so = writer();
	add_device(so, "ge-0/0/4", 0, 0);
	add_device(so, "cp-1/0/0", 1, 0);
	struct socket *reader = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_CP_CFG), 0);
	// Empties the stream of anything already waiting for the reader, so that the next record is
	// the add made below.
	drain(reader);

	KT_ASSERT_EQ(send(so, params(RTM_ADD, 1)), 0);
	KT_ASSERT_EQ(take(reader, msg_buf, sizeof(msg_buf)), (int)RTS_CP_PARAMS_LEN);
	KT_EXPECT_EQ(msg_buf[RTS_HDR_OP], RTM_ADD);
	KT_EXPECT_EQ(reinterpret_cast<cp_params_msg *>(msg_buf)->slot, 1u);
	KT_ASSERT_EQ(send(so, params(RTM_DELETE, 1)), 0);
	KT_ASSERT_EQ(take(reader, msg_buf, sizeof(msg_buf)), (int)RTS_CP_PARAMS_LEN);
	KT_EXPECT_EQ(msg_buf[RTS_HDR_OP], RTM_DELETE);
	// Slot 1 was deleted but the message says 0, so a reader cannot learn from it which set went
	// away.
	KT_EXPECT_EQ(reinterpret_cast<cp_params_msg *>(msg_buf)->slot, 0u);   // not named
	KT_EXPECT_EQ(reinterpret_cast<cp_params_msg *>(msg_buf)->pair_word[0], 0u);

	KT_ASSERT_EQ(send(so, ifsmap(RTM_ADD, "cp-1/0/0", "ge-0/0/4.0", "spec", 6)), 0);
	KT_ASSERT_EQ(take(reader, msg_buf, sizeof(msg_buf)), (int)RTS_CP_IFSMAP_LEN);
	KT_EXPECT_EQ(reinterpret_cast<cp_ifsmap_msg *>(msg_buf)->value, 6u);
	KT_ASSERT_EQ(send(so, ifsmap(RTM_DELETE, "cp-1/0/0", "ge-0/0/4.0", "spec")), 0);
	KT_ASSERT_EQ(take(reader, msg_buf, sizeof(msg_buf)), (int)RTS_CP_IFSMAP_LEN);
	auto *f = reinterpret_cast<cp_ifsmap_msg *>(msg_buf);
	KT_EXPECT_EQ(f->hdr[RTS_HDR_OP], RTM_DELETE);
	KT_EXPECT_STREQ(f->cp_name, "cp-1/0/0");
	KT_EXPECT_STREQ(f->iif_name, "ge-0/0/4.0");
	KT_EXPECT_STREQ(f->fspec_name, "spec");
	// The value was 6 when the record was added; the delete record keeps the three names but not
	// the value, which reads as 0.
	KT_EXPECT_EQ(f->value, 0u);

	// a map whose device went away: the delete message still names it
	KT_ASSERT_EQ(send(so, icpmap(RTM_ADD, "ge-0/0/4.2", 1)), 0);
	KT_ASSERT_EQ(take(reader, msg_buf, sizeof(msg_buf)), (int)(RTS_CP_ICPMAP_LEN + CP_ICPMAP_ENTRY_LEN));
	// Deleting the device does not remove the map record that names it, as the look-up below
	// shows; the map needs its own delete.
	del_device(so, "ge-0/0/4");
	drain(so);
	char key[CP_NAME_LEN] = "ge-0/0/4.2";
	auto *t = reinterpret_cast<struct icpmap_table *>(patricia_get(icpmap_root, CP_NAME_LEN, key));
	KT_ASSERT_TRUE(t != nullptr);
	// Fetched before the delete, because t must not be used once its record is removed, while the
	// ifstate is still there for the reader that has not seen the deletion.
	struct rts_ifstate *ifs = t->ifstate;
	KT_ASSERT_EQ(send(so, icpmap(RTM_DELETE, "ge-0/0/4.2")), 0);
	const struct cp_cfg_del_info *d = rts_cp_cfg_ifstate_del_info(ifs);
	KT_ASSERT_TRUE(d != nullptr);
	// The device was already gone when the map was deleted, so no index could be kept and the name
	// alone identifies the record.
	KT_EXPECT_EQ(d->ifd_index, 0u);
	KT_EXPECT_STREQ(d->name0, "ge-0/0/4.2");
	int n;
	// Skips records of other types queued before the map's. The length is tested first, so msg_buf
	// is looked at only after a successful read; if the stream runs dry, n is not positive and the
	// assertion below fails.
	while ((n = take(reader, msg_buf, sizeof(msg_buf))) > 0 && msg_buf[RTS_HDR_TYPE] != RTS_TYPE_CP_ICPMAP) {
	}
	KT_ASSERT_EQ(n, (int)RTS_CP_ICPMAP_LEN);
	KT_EXPECT_EQ(msg_buf[RTS_HDR_OP], RTM_DELETE);
	KT_EXPECT_STREQ(reinterpret_cast<cp_icpmap_msg *>(msg_buf)->mo_name, "ge-0/0/4.2");
	soclose(reader);
	clear_all(so);
	del_device(so, "cp-1/0/0");
	soclose(so);
}
