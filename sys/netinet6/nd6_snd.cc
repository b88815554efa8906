// Secure ND parameters of a packet, in one tag.
#include "sys/netinet6/nd6_snd.h"

#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"

namespace {

// Keeps a packet's parameter bytes and interface index in one zero-filled tag, so the two setters
// can run in either order. The setters go through meta_of with make set, which adds the tag on
// first use; the getters only look it up. The pointer nd6_snd_get_params returns points into that
// tag and lives no longer than it does.
constexpr uint32_t SND_COOKIE = 0x736e6470;   // "sndp"
constexpr int SND_TAG_PARAMS = 1;

struct snd_meta {
	uint8_t params[ND6_SND_PARAMS_LEN];
	uint32_t ifindex;
	// Tells a tag made by nd6_snd_set_ifindex alone, whose params are still zeros, from one that
	// holds parameters.
	uint8_t have_params;
};

struct snd_meta *meta_of(struct mbuf *m, bool make)
{
	struct m_tag *t = m_tag_locate(m, SND_COOKIE, SND_TAG_PARAMS, nullptr);
	if (t == nullptr && make) {
		t = m_tag_alloc(SND_COOKIE, SND_TAG_PARAMS, sizeof(struct snd_meta), M_NOWAIT);
		if (t == nullptr)
			return nullptr;
		memset(m_tag_data(t), 0, sizeof(struct snd_meta));
		m_tag_prepend(m, t);
	}
	return t != nullptr ? static_cast<struct snd_meta *>(m_tag_data(t)) : nullptr;
}

} // namespace

const uint8_t *nd6_snd_get_params(struct mbuf *m)
{
	struct snd_meta *s = meta_of(m, false);
	return s != nullptr && s->have_params ? s->params : nullptr;
}

int nd6_snd_set_params(struct mbuf *m, const uint8_t *params)
{
	struct snd_meta *s = meta_of(m, true);
	if (s == nullptr)
		return ENOBUFS;
	memcpy(s->params, params, ND6_SND_PARAMS_LEN);
	s->have_params = 1;
	return 0;
}

int nd6_snd_set_ifindex(struct mbuf *m, uint32_t ifindex)
{
	struct snd_meta *s = meta_of(m, true);
	if (s == nullptr)
		return ENOBUFS;
	s->ifindex = ifindex;
	return 0;
}

uint32_t nd6_snd_get_ifindex(struct mbuf *m)
{
	struct snd_meta *s = meta_of(m, false);
	return s != nullptr ? s->ifindex : 0;
}
