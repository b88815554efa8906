// Client masks in their three forms: a shared node, an inline word
// (clients 0..63) or an array of words. The form follows the type slot.
#include "lib/libifstate/rtsock_ifstate.h"

#include "lib/libifstate/rtsock_shared_bitvector.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"

namespace {

// Keeps sets of client numbers and offers the same operations on them however they are stored.
// form_of picks the union member in use, so a mask must be handled with the slot it was
// initialised with. A shared node is reference counted and can serve several masks, an array
// belongs to its own mask, and an inline word owns nothing. Initialise a mask before other use,
// release it last, and follow a save with one restore or forget.
enum class form { shared, inline_word, array };

// The form is worked out afresh on each call and is not recorded in the mask. Changing the shared
// flag while masks hold data would make the union be read as the wrong member, so
// rts_ifstate_fixup rewrites the masks before it clears the flag.
form form_of(uint32_t slot)
{
	if (rts_shared_bitvector_ifstate_infra)
		return form::shared;
	return ifs_mask_is_inline(slot) ? form::inline_word : form::array;
}

} // namespace

int ifs_mask_init(uint32_t slot, union rts_client_mask *m)
{
	switch (form_of(slot)) {
	case form::shared:
		if (all_zero_shared_bitmask_node == nullptr) {
			m->node = nullptr;
			return ENOBUFS;
		}
		// An empty mask borrows the common all-zero node and counts its own reference, which
		// ifs_mask_release gives back.
		m->node = all_zero_shared_bitmask_node;
		m->node->refcnt++;
		return 0;
	case form::inline_word:
		m->inl = 0;
		return 0;
	case form::array:
		m->arr = static_cast<uint64_t *>(rts_ifstate_malloc(ifs_mask_words() * sizeof(uint64_t), M_IFSTATE));
		return m->arr != nullptr ? 0 : ENOBUFS;
	}
	return EINVAL;
}

void ifs_mask_release(uint32_t slot, union rts_client_mask *m)
{
	switch (form_of(slot)) {
	case form::shared:
		client_mask_del_ref(m->node);
		m->node = nullptr;
		break;
	case form::inline_word:
		break;
	case form::array:
		if (m->arr != nullptr)
			free(m->arr, M_IFSTATE);
		// With the pointer null, a second release frees nothing and later tests or reads see an
		// empty mask.
		m->arr = nullptr;
		break;
	}
}

int ifs_mask_test_other(uint32_t slot, const union rts_client_mask *m, uint32_t n)
{
	switch (form_of(slot)) {
	case form::shared:
		return ifs_client_test_bit_node(m, n);
	case form::inline_word:
		return n < 64 ? (int)((m->inl >> n) & 1) : 0;
	case form::array:
		if (m->arr == nullptr || n >= 64 * ifs_mask_words())
			return 0;
		// Client 70 is found in word 1, bit 6.
		return (int)((m->arr[n / 64] >> (n % 64)) & 1);
	}
	return 0;
}

int ifs_mask_set(uint32_t slot, union rts_client_mask *m, uint32_t n)
{
	switch (form_of(slot)) {
	case form::shared:
		return ifs_client_bit_set_node(m, (uint16_t)n);
	case form::inline_word:
		// Setting is strict where testing and clearing are lenient: an absent bit can be reported
		// as 0 or left clear, but a bit that cannot be stored would lose the client.
		if (n >= 64)
			panic("%s: client %u has no bit in an inline mask\n", "ifs_mask_set", n);
		m->inl |= 1ull << n;
		return 0;
	case form::array:
		VASSERT(m->arr != nullptr && n < 64 * ifs_mask_words());
		m->arr[n / 64] |= 1ull << (n % 64);
		return 0;
	}
	return EINVAL;
}

int ifs_mask_clear_other(uint32_t slot, union rts_client_mask *m, uint32_t n)
{
	switch (form_of(slot)) {
	case form::shared:
		return ifs_client_bit_clear_node(m, (uint16_t)n);
	case form::inline_word:
		if (n < 64)
			m->inl &= ~(1ull << n);
		return 0;
	case form::array:
		if (m->arr != nullptr && n < 64 * ifs_mask_words())
			m->arr[n / 64] &= ~(1ull << (n % 64));
		return 0;
	}
	return EINVAL;
}

int ifs_mask_toggle(uint32_t slot, union rts_client_mask *m, uint32_t n)
{
	return ifs_mask_test(slot, m, n) ? ifs_mask_clear(slot, m, n) : ifs_mask_set(slot, m, n);
}

int ifs_mask_clear_all(uint32_t slot, union rts_client_mask *m)
{
	switch (form_of(slot)) {
	case form::shared:
		if (all_zero_shared_bitmask_node == nullptr)
			return ENOBUFS;
		ifs_client_bit_clear_all_node(m);
		return 0;
	case form::inline_word:
		m->inl = 0;
		return 0;
	case form::array:
		if (m->arr != nullptr)
			memset(m->arr, 0, ifs_mask_words() * sizeof(uint64_t));
		return 0;
	}
	return EINVAL;
}

int ifs_mask_any_other(uint32_t slot, const union rts_client_mask *m)
{
	switch (form_of(slot)) {
	case form::shared:
		return ifs_client_test_all_bit(m);
	case form::inline_word:
		return m->inl != 0;
	case form::array:
		if (m->arr == nullptr)
			return 0;
		for (uint32_t i = 0; i < ifs_mask_words(); i++)
			if (m->arr[i] != 0)
				return 1;
		return 0;
	}
	return 0;
}

// The buffer needs room for IFS_MASK_MAX_WORDS words, even when ifs_mask_words() is smaller. Words
// the mask does not supply stay 0, so a null node or array reads as empty.
void ifs_mask_read(uint32_t slot, const union rts_client_mask *m, uint64_t *words)
{
	// two words: stored at the call, not through the library's memset
	for (uint32_t i = 0; i < IFS_MASK_MAX_WORDS; i++)
		words[i] = 0;
	switch (form_of(slot)) {
	case form::shared:
		if (m->node != nullptr)
			memcpy(words, m->node->bits, ifs_mask_words() * sizeof(uint64_t));
		break;
	case form::inline_word:
		words[0] = m->inl;
		break;
	case form::array:
		if (m->arr != nullptr)
			memcpy(words, m->arr, ifs_mask_words() * sizeof(uint64_t));
		break;
	}
}

// Adds every bit of words to the mask with one tree lookup in shared form.
int ifs_mask_or(uint32_t slot, union rts_client_mask *m, const uint64_t *words)
{
	uint64_t cur[IFS_MASK_MAX_WORDS];
	ifs_mask_read(slot, m, cur);
	bool change = false;
	for (uint32_t i = 0; i < ifs_mask_words(); i++) {
		change |= (cur[i] | words[i]) != cur[i];
		cur[i] |= words[i];
	}
	// Nothing new to add means no write and no tree lookup: 0b0111 or 0b0100 is still 0b0111.
	if (!change)
		return 0;
	switch (form_of(slot)) {
	case form::shared:
		// cur is the full union of old and new bits by now, not just the additions.
		return set_the_mass_client_bit(cur, m);
	case form::inline_word:
		if (ifs_mask_words() > 1 && cur[1] != 0)
			panic("%s: client above 63 in an inline mask\n", "ifs_mask_or");
		m->inl = cur[0];
		return 0;
	case form::array:
		memcpy(m->arr, cur, ifs_mask_words() * sizeof(uint64_t));
		return 0;
	}
	return EINVAL;
}

// dst becomes a copy of src (shared form: the same node).
int ifs_mask_assign(uint32_t slot, union rts_client_mask *dst, const union rts_client_mask *src)
{
	switch (form_of(slot)) {
	case form::shared:
		if (src->node == nullptr)
			return ENOBUFS;
		// Take the new reference before dropping the old one: if dst and src already share a node,
		// the reverse order could release its last reference.
		src->node->refcnt++;
		client_mask_del_ref(dst->node);
		dst->node = src->node;
		return 0;
	case form::inline_word:
		dst->inl = src->inl;
		return 0;
	case form::array:
		if (dst->arr == nullptr || src->arr == nullptr)
			return ENOBUFS;
		memcpy(dst->arr, src->arr, ifs_mask_words() * sizeof(uint64_t));
		return 0;
	}
	return EINVAL;
}

void ifs_mask_save(uint32_t slot, const union rts_client_mask *m, struct ifs_mask_saved *s)
{
	s->node = nullptr;
	if (form_of(slot) != form::shared) {
		ifs_mask_read(slot, m, s->words);
		return;
	}
	// In shared form the snapshot is the node itself plus one reference; ifs_mask_restore moves
	// that reference to the mask and ifs_mask_forget drops it.
	s->node = m->node;
	if (s->node != nullptr)
		s->node->refcnt++;
}

void ifs_mask_restore(uint32_t slot, union rts_client_mask *m, struct ifs_mask_saved *s)
{
	switch (form_of(slot)) {
	case form::shared:
		client_mask_del_ref(m->node);   // the saved node is still held: never the last reference
		m->node = s->node;
		s->node = nullptr;
		return;
	case form::inline_word:
		m->inl = s->words[0];
		return;
	case form::array:
		if (m->arr != nullptr)
			memcpy(m->arr, s->words, ifs_mask_words() * sizeof(uint64_t));
		return;
	}
}

void ifs_mask_forget(uint32_t slot, struct ifs_mask_saved *s)
{
	if (form_of(slot) == form::shared)
		client_mask_del_ref(s->node);
	s->node = nullptr;
}
