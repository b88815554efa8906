"""C++ output: one header and one source per schema file."""

import re
import os

from idlparse import SchemaError

KIND = {
    'u8': 'IDL_K_U8', 'u16': 'IDL_K_U16', 'u32': 'IDL_K_U32', 'u64': 'IDL_K_U64',
    'any16': 'IDL_K_ANY16', 'any32': 'IDL_K_ANY32', 'any64': 'IDL_K_ANY64',
    'bytearr': 'IDL_K_BYTEARR', 'u32arr': 'IDL_K_U32ARR', 'optu8': 'IDL_K_OPTU8',
    'bytes': 'IDL_K_BYTES', 'u32vec': 'IDL_K_U32VEC', 'u16vec': 'IDL_K_U16VEC', 'u64vec': 'IDL_K_U64VEC', 'nested': 'IDL_K_NESTED',
    'recarr': 'IDL_K_RECARR', 'list': 'IDL_K_LIST', 'ptrlist': 'IDL_K_PTRLIST',
    'bits': 'IDL_K_BITS', 'optrec': 'IDL_K_OPTREC',
}

SKIND = {'record': 'IDL_S_RECORD', 'union': 'IDL_S_UNION',
         'envelope': 'IDL_S_ENVELOPE', 'extern': 'IDL_S_EXTERN'}


def kind_of(f):
    t = f.type
    return KIND[t.scalar] if t.kind == 'scalar' else KIND[t.kind]


def ctype(s, f):
    """(type, array suffix) of a record field."""
    t = f.type
    k = t.kind
    if k == 'scalar':
        base = {'u8': 8, 'u16': 16, 'any16': 16, 'u32': 32, 'any32': 32, 'u64': 64,
                'any64': 64}[t.scalar]
        if base == 64:
            return ('idl_s64' if t.signed else 'idl_u64'), ''
        return ('int%d_t' if t.signed else 'uint%d_t') % base, ''
    if k == 'bits':
        return 'uint32_t', ''
    if k == 'bytearr':
        return ('char' if t.char else 'uint8_t'), '[%d]' % t.count
    if k == 'u32arr':
        return 'uint32_t', '[%d]' % t.count
    if k == 'optu8':
        return 'idl_ptr<uint8_t>', ''
    if k == 'bytes':
        return 'idl_bytes', ''
    if k == 'u32vec':
        return 'idl_list<uint32_t>', ''
    if k == 'u16vec':
        return 'idl_list<uint16_t>', ''
    if k == 'u64vec':
        return 'idl_list<idl_u64_ent>', ''
    n = t.schema.name
    if k == 'optrec':
        return 'idl_ptr<%s_rec>' % n, ''
    if k == 'nested':
        return n + '_rec', ''
    if k == 'recarr':
        return n + '_rec', '[%d]' % t.count
    if k == 'list':
        return 'idl_list<%s_rec>' % n, ''
    if k == 'ptrlist':
        return 'idl_list<idl_ptr<%s_rec>>' % n, ''
    raise AssertionError(k)


def inplace_deps(s):
    """Schemas whose complete types s needs in its own declaration."""
    out = []
    for f in s.fields:
        if f.type.kind in ('nested', 'optrec', 'recarr'):
            out.append(f.type.schema)
    if s.kind == 'union':
        for m in s.members:
            if not m.byref:
                out.append(m.schema)
    return out


def all_refs(s):
    out = [f.type.schema for f in s.fields if f.type.schema is not None]
    out += [m.schema for m in s.members]
    return out


def topo(group):
    order = []
    state = {}

    def visit(s):
        if state.get(s.name) == 'done':
            return
        state[s.name] = 'busy'
        for d in inplace_deps(s):
            if d.group is group and state.get(d.name) != 'done':
                visit(d)
        state[s.name] = 'done'
        order.append(s)

    for s in group.schemas:
        visit(s)
    return order


def check_group_cycles(model):
    edges = {}
    for g in model.groups:
        edges[g.name] = set()
        for s in g.schemas:
            for d in inplace_deps(s):
                if d.group is not g:
                    edges[g.name].add(d.group.name)
    state = {}

    def visit(n, path):
        if state.get(n) == 'done':
            return
        if state.get(n) == 'busy':
            raise SchemaError('schema files hold each other\'s records in place: %s'
                              % ' -> '.join(path + [n]))
        state[n] = 'busy'
        for m in sorted(edges[n]):
            visit(m, path + [n])
        state[n] = 'done'

    for n in sorted(edges):
        visit(n, [])


def guard(prefix, g):
    return '_GEN_%s_%s_H_' % (prefix.upper().replace('/', '_'), g.name.upper())


def header_path(prefix, model, g):
    p = prefix if g.emit else 'schema'
    return '%s/%s.h' % (p, g.name)


def decoder_args(s):
    return ', idl_alloc_fn alloc, void *arg' if s.owns else ''


def prototypes(s):
    n = s.name
    r = n + '_rec'
    m = n + '_map'
    if s.compact:
        out = [
            'uint32_t tlv_encode_%s_0(const %s *rec, const %s *map, void *buf, uint32_t len);' % (n, r, m),
            'int32_t tlv_decode_%s_0(%s *rec, %s *map, const void *in, uint32_t len, '
            'idl_alloc_fn alloc, void *arg);' % (n, r, m),
            'void tlv_release_%s_0(%s *rec, %s *map, idl_free_fn fr, void *arg);' % (n, r, m),
        ]
        if not s.attrs.get('nosize'):
            out += ['extern const uint32_t tlv_rtti_sizeof_%s_0;' % n,
                    'extern const uint32_t tlv_rtti_sizeof_map_%s_0;' % n]
        return out
    out = [
        'uint32_t tlv_encode_%s_0(const %s *rec, const %s *map, void *buf, uint32_t len);' % (n, r, m),
        'int32_t tlv_decode_%s_0(%s *rec, %s *map, const void *in, uint32_t len%s);' % (n, r, m, decoder_args(s)),
        'void tlv_release_%s_0(%s *rec, %s *map, idl_free_fn fr, void *arg);' % (n, r, m),
        'uint32_t idr_encode_%s_0(const %s *rec, void *buf, uint32_t len);' % (n, r),
        'int32_t idr_decode_%s_0(%s *rec, const void *in, uint32_t len%s);' % (n, r, decoder_args(s)),
        'void idr_release_%s_0(%s *rec, idl_free_fn fr, void *arg);' % (n, r),
    ]
    if not s.attrs.get('nosize'):
        out += ['extern const uint32_t tlv_rtti_sizeof_%s_0;' % n,
                'extern const uint32_t tlv_rtti_sizeof_map_%s_0;' % n,
                'extern const uint32_t idr_rtti_sizeof_%s_0;' % n]
    return out


def bit_ranges(s):
    """Merged byte ranges [(start, end, align)] that bit fields hold."""
    from idllayout import field_rec_layout
    spans = sorted((f.off, f.off + f.rec_size, field_rec_layout(s, f)[1])
                   for f in s.fields if f.type.kind == 'bits')
    out = []
    for a, b, al in spans:
        if out and a < out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], b), max(out[-1][2], al))
        else:
            out.append((a, b, al))
    return out


def empty_array(f):
    return f.type.kind == 'bytearr' and f.type.count == 0


def record_decl(s, out):
    n = s.name
    packed = bool(s.attrs.get('packed'))
    out.append('struct %s%s_rec {' % ('__attribute__((packed)) ' if packed else '', n))
    if getattr(s, 'lead', 0):
        out.append('\tuint32_t lead_[%d];\t// carried by neither form' % (s.lead // 4))
    if not packed and not any(f.type.kind == 'bits' for f in s.fields):
        for k, f in enumerate(s.fields):
            if f.off != f.natural_off:
                out.append('\tuint8_t pad%d_[%d];' % (k, f.off - f.natural_off))
            if empty_array(f):
                out.append('\t// id %d %s: an empty array, carried as a bare field header' % (f.id, f.name))
                continue
            t, suf = ctype(s, f)
            out.append('\t%s %s%s;\t// id %d' % (t, f.name, suf, f.id))
    else:
        # By offset: the fields, and the bytes that bit fields share (read
        # them with the accessors below).
        items = [(a, b - a, '\t%suint8_t bits%d_[%d];' % ('alignas(%d) ' % al if al > 1 else '',
                                                          a, b - a))
                 for a, b, al in bit_ranges(s)]
        for f in s.fields:
            if f.type.kind != 'bits' and not empty_array(f):
                t, suf = ctype(s, f)
                items.append((f.off, f.rec_size, '\t%s %s%s;\t// id %d' % (t, f.name, suf, f.id)))
        cur = getattr(s, 'lead', 0)
        for off, size, text in sorted(items):
            if off > cur:
                out.append('\tuint8_t pad%d_[%d];' % (cur, off - cur))
            out.append(text)
            cur = off + size
    out.append('};')
    for f in s.fields:
        if f.type.kind == 'bits':
            out.append('static inline uint32_t %s_%s(const %s_rec *r)\t// id %d'
                       % (n, f.name, n, f.id))
            out.append('{ return idl_bits_get(r, %d, %d, %d); }' % (f.off, f.shift, f.type.count))
            out.append('static inline void %s_set_%s(%s_rec *r, uint32_t v)' % (n, f.name, n))
            out.append('{ idl_bits_set(r, %d, %d, %d, v); }' % (f.off, f.shift, f.type.count))
    # presence map
    items = []
    words = {}
    for f in s.fields:
        words.setdefault(f.flag_word, len(words))
    for off, k in words.items():
        items.append((off, '\tuint32_t flags%d;' % k))
    for f in s.fields:
        t = f.type
        if t.kind in ('nested', 'optrec'):
            items.append((f.map_off, '\t%s_map %s;' % (t.schema.name, f.name)))
        elif t.kind == 'recarr':
            items.append((f.map_off, '\t%s_map %s[%d];' % (t.schema.name, f.name, t.count)))
        elif t.kind in ('list', 'ptrlist'):
            items.append((f.map_off, '\tidl_ptr<%s_map> %s;\t// element maps' % (t.schema.name, f.name)))
    items.sort()
    out.append('struct %s_map {' % n)
    out += [x for _, x in items]
    for f in s.fields:
        out.append('\tstatic constexpr idl_flag has_%s = { %d, 0x%xu };'
                   % (f.name, f.flag_word, f.mask))
    out.append('};')
    out.append('static_assert(sizeof(%s_rec) == %d && alignof(%s_rec) == %d);'
               % (n, s.rec_size, n, s.rec_align))
    for f in s.fields:
        if f.type.kind != 'bits' and not empty_array(f):
            out.append('static_assert(offsetof(%s_rec, %s) == %d);' % (n, f.name, f.off))
    out.append('static_assert(sizeof(%s_map) == %d);' % (n, s.map_size))
    for f in s.fields:
        if f.type.kind in ('nested', 'optrec', 'recarr', 'list', 'ptrlist'):
            out.append('static_assert(offsetof(%s_map, %s) == %d);' % (n, f.name, f.map_off))


def union_decl(s, out):
    n = s.name
    out.append('struct %s_rec {' % n)
    out.append('\tuint32_t sel;\t// %#x: no member' % 0xFFFFFFFF)
    out.append('\tunion {')
    done = set()
    for m in s.members:
        if m.field_name in done:
            continue
        done.add(m.field_name)
        if m.byref:
            out.append('\t\tidl_ptr<%s_rec> %s;' % (m.schema.name, m.field_name))
        else:
            out.append('\t\t%s_rec %s;' % (m.schema.name, m.field_name))
    out.append('\t\tuint8_t storage_[%d];' % s.storage_size)
    out.append('\t} u;')
    out.append('};')
    if s.map_size == 0 or s.map_size % 4:
        raise SchemaError('%s: union %s has a presence map of %d bytes'
                          % (s.where, n, s.map_size))
    out.append('struct %s_map {' % n)
    out.append('\tunion {')
    done = set()
    byref = False
    for m in s.members:
        if m.byref:
            byref = True
            continue
        if m.field_name in done:
            continue
        done.add(m.field_name)
        out.append('\t\t%s_map %s;' % (m.schema.name, m.field_name))
    if byref:
        out.append('\t\tidl_ptr<void> member_map;\t// member held by pointer')
    out.append('\t\tuint32_t words_[%d];' % (s.map_size // 4))
    out.append('\t} u;')
    out.append('};')
    out.append('static_assert(sizeof(%s_rec) == %d && alignof(%s_rec) == %d);'
               % (n, s.rec_size, n, s.rec_align))
    out.append('static_assert(offsetof(%s_rec, u) == %d);' % (n, s.storage_off))
    out.append('static_assert(sizeof(%s_map) == %d);' % (n, s.map_size))


def envelope_decl(s, out):
    n = s.name
    out.append('struct %s_rec {' % n)
    out.append('\tuint32_t %s_type;\t// member type; %#x: none decoded' % (n, 0xFFFFFFFF))
    out.append('\tidl_ptr<void> member;')
    out.append('};')
    out.append('struct %s_map {' % n)
    out.append('\tidl_ptr<void> member_map;')
    out.append('};')
    out.append('static_assert(sizeof(%s_rec) == 8 && sizeof(%s_map) == 4);' % (n, n))
    out.append('inline constexpr uint32_t %s_magic_tlv = 0x%x;' % (n, s.magic_tlv))
    out.append('inline constexpr uint32_t %s_magic_idr = 0x%x;' % (n, s.magic_idr))


def emit_header(model, g, prefix):
    out = ['// Generated from %s by tools/idlgen; do not edit.' % g.path.replace('\\', '/').split('/')[-1],
           '#ifndef %s' % guard(prefix, g),
           '#define %s' % guard(prefix, g),
           '',
           '#include "lib/libidl/idl_schema.h"']
    incs = []
    for s in g.schemas:
        if s.kind == 'extern':
            incs.append(s.attrs['header'])
        for d in inplace_deps(s):
            if d.group is not g:
                incs.append(header_path(prefix, model, d.group))
        # An extern's record types come only from its own header.
        for d in all_refs(s):
            if d.kind == 'extern' and d.group is not g:
                incs.append(d.attrs['header'])
    for i in sorted(set(incs)):
        out.append('#include "%s"' % i)
    out.append('')
    fwd = set()
    for s in g.schemas:
        for d in all_refs(s) + [s]:
            if d.kind != 'extern':
                fwd.add(d.name)
    for n in sorted(fwd):
        out.append('struct %s_rec;' % n)
        out.append('struct %s_map;' % n)
    out.append('')
    for s in topo(g):
        out.append('// %s (%s)' % (s.name, s.kind))
        if s.kind == 'record':
            record_decl(s, out)
        elif s.kind == 'union':
            union_decl(s, out)
        elif s.kind == 'envelope':
            envelope_decl(s, out)
        else:
            out.append('static_assert(sizeof(%s_rec) == %d && sizeof(%s_map) == %d);'
                       % (s.name, s.rec_size, s.name, s.map_size))
        out.append('extern const idl_schema idl_schema_%s;' % s.name)
        if has_encoder(s):
            out.append(enc_proto(s) + ';')
        if has_decoder(s):
            out.append(dec_proto(s) + ';')
        if has_idr_codec(s):
            out.append(idr_enc_proto(s) + ';')
            out.append(idr_dec_proto(s) + ';')
        out.append('extern "C" {')
        out += prototypes(s)
        out.append('}')
        out.append('')
    out.append('#endif')
    return '\n'.join(out) + '\n'


def secret_field_indexes(s):
    # The fields of a record that are secret or whose schema can hold one,
    # in declaration order: the only ones the walk for secrets reads.
    return [i for i, f in enumerate(s.fields)
            if f.attrs.get('secret') or (f.type.schema is not None and f.type.schema.secret)]


def field_row(f):
    sub = '&idl_schema_%s' % f.type.schema.name if f.type.schema is not None else 'nullptr'
    count = f.type.count if f.type.kind in ('bytearr', 'u32arr', 'recarr', 'bits') else 0
    from idllayout import idr_align
    # A bit field's shift rides in the map-offset column.
    map_off = f.shift if f.type.kind == 'bits' else f.map_off
    return ('\t{ %d, %s, %d, %d, %d, %d, 0x%xu, %d, %s, %d, %d },\t// %s'
            % (f.id, kind_of(f), idr_align(f), count, f.off, f.flag_word,
               f.mask, map_off, sub, int(bool(f.attrs.get('secret'))),
               int(bool(f.attrs.get('image'))), f.name))



SCALAR_SIZE = {'IDL_K_U8': 1, 'IDL_K_U16': 2, 'IDL_K_ANY16': 2, 'IDL_K_U32': 4,
               'IDL_K_ANY32': 4, 'IDL_K_U64': 8, 'IDL_K_ANY64': 8}
SCALAR_PUT = {1: '{v}[0] = rd8({rec}, {off})', 2: 'wst16({v}, rd16({rec}, {off}), {net})',
              4: 'wst32({v}, rd32({rec}, {off}), {net})', 8: 'wst64({v}, rd64({rec}, {off}), {net})'}


def field_width(f):
    """The value width of a field whose element always has the same size
    (an integer or a byte array), else None."""
    kind = kind_of(f)
    if kind in SCALAR_SIZE:
        return SCALAR_SIZE[kind]
    if kind == 'IDL_K_BYTEARR':
        return f.type.count
    return None


def field_put(f, v, rec, net):
    """The value of a fixed-width field read from rec (null: zero) into v."""
    w = field_width(f)
    if kind_of(f) == 'IDL_K_BYTEARR':
        return 'rdcopy(%s, %s, %d, %d)' % (v, rec, f.off, w) if w else ''
    return SCALAR_PUT[w].format(v=v, rec=rec, off=f.off, net=net)


def scalar_run(fields):
    """The leading fixed-width fields of a record."""
    run = []
    for f in fields:
        if field_width(f) is None:
            break
        run.append(f)
    return run


def scalar_run_size(run):
    return sum((8 + field_width(f) + 3) // 4 * 4 for f in run)


def scalar_run_lines(run, net, buf, rec, ind):
    """Every field of run, its header, value and padding, at fixed places
    from buf; the values read from rec."""
    t = '\t' * ind
    out = []
    q = 0
    for f in run:
        w = field_width(f)
        out.append(t + 'tlv_put_hdr(%s, %d, %du, %d, %s);\t// %s' % (buf, q, f.id, w, net, f.name))
        put = field_put(f, '(%s + %d)' % (buf, q + 8), rec, net)
        if put:
            out.append(t + put + ';')
        for b in range(q + 8 + w, (q + 8 + w + 3) // 4 * 4):
            out.append(t + '%s[%d] = 0;' % (buf, b))
        q = (q + 8 + w + 3) // 4 * 4
    return out


def fixed_encoding(sub):
    """The size of sub's encoding without a map when every field has a
    fixed width (its encoder's fast path then writes all of it), else None."""
    if sub.kind != 'record' or not sub.fields or len(scalar_run(sub.fields)) != len(sub.fields):
        return None
    return scalar_run_size(sub.fields)


def has_encoder(s):
    """Records, unions and envelopes get a straight-line TLV encoder; a
    union whose selectors repeat keeps the generic one."""
    if s.compact:
        return False
    if s.kind == 'record':
        return True
    if s.kind in ('union', 'envelope'):
        sels = [m.sel for m in s.members]
        return len(sels) == len(set(sels))
    return False


def enc_name(s):
    return 'idl_tlvenc_' + s.name


def enc_proto(s):
    return ('uint64_t %s(const uint8_t *rec, const uint8_t *map, uint8_t *buf, uint64_t L, uint32_t depth)'
            % enc_name(s))


def enc_call(g, sub, args):
    """The encoding of sub one level down: its own encoder where it has one,
    else the generic encoder of its schema."""
    if has_encoder(sub):
        return '(depth + 1 > IDL_MAX_DEPTH ? 0 : %s(%s, depth + 1))' % (enc_name(sub), args)
    return 'tlv_enc(&idl_schema_%s, %s, depth + 1)' % (sub.name, args)


def fixed_element(sub, fid, net, sr, ind):
    """An element of id fid at p holding the fixed encoding of sub's record
    at sr, known to fit; p moves past it."""
    t = '\t' * ind
    fix = fixed_encoding(sub)
    out = [t + 'uint8_t *eb = buf + p + 8;',
           t + 'const uint8_t *er = %s;' % sr,
           t + 'tlv_put_hdr(buf, p, %du, %d, %s);' % (fid, fix, net)]
    out += scalar_run_lines(sub.fields, 'true' if sub.net else 'false', 'eb', 'er', ind)
    return out + [t + 'p += %d;' % (8 + fix)]


def map_full(sub, sm):
    """A test that map sm selects every field of sub (a record of
    fixed-width fields alone), or that there is no map: either way its
    encoders write every field."""
    words = {}
    for f in sub.fields:
        words[f.flag_word] = words.get(f.flag_word, 0) | f.mask
    return '(%s == nullptr || (%s))' % (sm, ' && '.join(
        '(he32dec(%s + %d) & 0x%xu) == 0x%xu' % (sm, w, m, m) for w, m in sorted(words.items())))


def enc_element(g, sub, fid, net, sr, sm, ind):
    """One element holding a nested encoding (the generic enc_nested). An
    element of integers alone without a map, when it fits, is written here
    as its encoder's fast path would."""
    t = '\t' * ind
    fix = fixed_encoding(sub)
    pre = []
    if fix is not None:
        pre = [t + 'if (%s && depth + 1 <= IDL_MAX_DEPTH && p + %d <= L) {' % (map_full(sub, sm), 8 + fix)]
        pre += fixed_element(sub, fid, net, sr, ind + 1)
        pre += [t + '} else']
    return pre + [t + '{',
            t + '\tuint64_t r;',
            t + '\tif (p + 8 <= L) {',
            t + '\t\tr = %s;' % enc_call(g, sub, '%s, %s, buf + p + 8, L - p - 8' % (sr, sm)),
            t + '\t\ttlv_put_hdr(buf, p, %du, (uint32_t)r, %s);' % (fid, net),
            t + '\t} else',
            t + '\t\tr = %s;' % enc_call(g, sub, '%s, %s, nullptr, 0' % (sr, sm)),
            # A record's encoder ends on a multiple of 4: nothing to pad.
            t + ('\tp += 8 + r;' if sub.kind == 'record' else '\tp = tlv_pad(buf, p + 8 + r, L);'),
            t + '}']


def record_encoder(g, s):
    n = s.name
    net = 'true' if s.net else 'false'
    out = [enc_proto(s), '{', '\tusing namespace idl;', '\tuint64_t p = 0;']
    # The leading integer fields at fixed places when every one is there
    # (no map) and all fit: the checked steps below would write the same.
    run = scalar_run(s.fields)
    if run:
        size = scalar_run_size(run)
        out.append('\tif (map == nullptr && L >= %d) {' % size)
        out += scalar_run_lines(run, net, 'buf', 'rec', 2)
        out += ['\t\tp = %d;' % size, '\t} else {']
    for k, f in enumerate(s.fields):
        if run and k == len(run):
            out.append('\t}')
        kind = kind_of(f)
        out.append('\tif (map == nullptr || (he32dec(map + %d) & 0x%xu) != 0) {\t// %s'
                   % (f.flag_word, f.mask, f.name))
        if field_width(f) is not None:
            w = field_width(f)
            put = field_put(f, '(buf + p + 8)', 'rec', net)
            out += ['\t\tif (p + %d <= L) {' % (8 + w),
                    '\t\t\ttlv_put_hdr(buf, p, %du, %d, %s);' % (f.id, w, net)]
            if put:
                out.append('\t\t\t' + put + ';')
            out += ['\t\t}',
                    '\t\tp = tlv_pad(buf, p + %d, L);' % (8 + w)]
        elif kind == 'IDL_K_NESTED':
            sub = f.type.schema
            out += enc_element(g, sub, f.id, net, 'sub(rec, %d)' % f.off,
                               '(map ? map + %d : nullptr)' % f.map_off, 2)
        elif kind == 'IDL_K_RECARR':
            sub = f.type.schema
            out += ['\t\tfor (uint32_t i = 0; i < %du; i++) {' % f.type.count]
            out += enc_element(g, sub, f.id, net, 'sub(rec, %d + i * %du)' % (f.off, sub.rec_size),
                               '(map ? map + %d + i * %du : nullptr)' % (f.map_off, sub.map_size), 3)
            out += ['\t\t}']
        elif kind in ('IDL_K_LIST', 'IDL_K_PTRLIST'):
            sub = f.type.schema
            out += ['\t\tconst uint8_t *arr = rdptr(rec, %d);' % f.off,
                    '\t\tuint32_t cnt = rd32(rec, %d);' % (f.off + 4),
                    '\t\tif (arr != nullptr) {',
                    '\t\t\tconst uint8_t *maps = map ? ptrat(map, %d) : nullptr;' % f.map_off,
                    '\t\t\tuint32_t i = 0;']
            fix = fixed_encoding(sub)
            if kind == 'IDL_K_LIST' and fix is not None:
                # Elements of integers alone without maps, all fitting:
                # one run without the checks of each.
                out += ['\t\t\tif (maps == nullptr && depth + 1 <= IDL_MAX_DEPTH && p + (uint64_t)cnt * %du <= L) {'
                        % (8 + fix),
                        '\t\t\t\tfor (; i < cnt; i++) {']
                out += fixed_element(sub, f.id, net, 'arr + (uint64_t)i * %du' % sub.rec_size, 5)
                out += ['\t\t\t\t}', '\t\t\t}']
            out += ['\t\t\tfor (; i < cnt; i++) {']
            if kind == 'IDL_K_PTRLIST':
                out += ['\t\t\t\tconst uint8_t *e = ptrat(arr, 4 * i);',
                        '\t\t\t\tif (e == nullptr)',
                        '\t\t\t\t\tcontinue;']
            else:
                out += ['\t\t\t\tconst uint8_t *e = arr + (uint64_t)i * %du;' % sub.rec_size]
            out += ['\t\t\t\tconst uint8_t *em = maps ? maps + (uint64_t)i * %du : nullptr;' % sub.map_size]
            out += enc_element(g, sub, f.id, net, 'e', 'em', 4)
            out += ['\t\t\t}', '\t\t}']
        elif kind in VEC_WIDTH:
            out.append('\t\tp = tlv_enc_vec(buf, p, L, rec, %d, %du, %d, %s);' % (f.off, f.id, VEC_WIDTH[kind], net))
        else:
            out.append('\t\tp = tlv_enc_field(&idl_schema_%s, &fields_%s[%d], rec, map, buf, p, L, depth);'
                       % (n, n, k))
        out.append('\t}')
    if run and len(run) == len(s.fields):
        out.append('\t}')
    out += ['\treturn p;', '}']
    return out


# A union encoder's member buffer, and its head written when it fits.
UNION_ENC_HEAD = ['\tuint8_t *mb = L >= 12 ? buf + 12 : nullptr;',
                  '\tuint64_t ml = L >= 12 ? L - 12 : 0;',
                  '\tuint64_t r = 0;',
                  '\tswitch (sel) {']


def union_enc_tail(magic, net):
    return ['\tdefault:', '\t\tbreak;', '\t}',
            '\tif (L >= 12) {',
            '\t\twst32(buf, 0x%xu, %s);' % (magic, net),
            '\t\twst32(buf + 4, (uint32_t)r, %s);' % net,
            '\t\twst32(buf + 8, sel, %s);' % net,
            '\t}',
            '\treturn 12 + r;', '}']


def union_encoder(g, s):
    net = 'true' if s.net else 'false'
    out = [enc_proto(s), '{', '\tusing namespace idl;', '\tuint32_t sel = rd32(rec, 0);'] + UNION_ENC_HEAD
    for m in s.members:
        out.append('\tcase 0x%xu: {' % m.sel)
        if m.byref:
            out += ['\t\tconst uint8_t *mrec = rdptr(rec, %d);' % s.storage_off,
                    '\t\tif (mrec != nullptr)',
                    '\t\t\tr = %s;' % enc_call(g, m.schema, 'mrec, map ? ptrat(map, 0) : nullptr, mb, ml')]
        else:
            call = '\t\tr = %s;' % enc_call(g, m.schema, 'sub(rec, %d), map, mb, ml' % s.storage_off)
            fix = fixed_encoding(m.schema)
            if fix is not None:
                # A member of integers alone, as its encoder's fast path.
                out += ['\t\tif (map == nullptr && depth + 1 <= IDL_MAX_DEPTH && ml >= %d) {' % fix,
                        '\t\t\tuint8_t *eb = mb;',
                        '\t\t\tconst uint8_t *er = sub(rec, %d);' % s.storage_off]
                out += scalar_run_lines(m.schema.fields, 'true' if m.schema.net else 'false', 'eb', 'er', 3)
                out += ['\t\t\tr = %d;' % fix, '\t\t} else', '\t' + call]
            else:
                out.append(call)
        out += ['\t\tbreak;', '\t}']
    return out + union_enc_tail(getattr(s, 'magic_tlv', 0), net)


def dec_name(s):
    return 'idl_tlvdec_' + s.name


def dec_proto(s):
    return ('int32_t %s(uint8_t *rec, uint8_t *map, const uint8_t *in, uint32_t L, idl::dctx *c)'
            % dec_name(s))


# Integer fields a record decoder takes in place: wire width, store.
DEC_FIXED = {'IDL_K_U8': (1, 'rec[{off}] = v[0]'),
             'IDL_K_U16': (2, 'he16enc(rec + {off}, wld16(v, {net}))'),
             'IDL_K_U32': (4, 'he32enc(rec + {off}, wld32(v, {net}))'),
             'IDL_K_U64': (8, 'he64enc(rec + {off}, wld64(v, {net}))')}
DEC_ANY = {'IDL_K_ANY16': 'he16enc(rec + {off}, (uint16_t)tlv_any_value(v, n, {net}))',
           'IDL_K_ANY32': 'he32enc(rec + {off}, (uint32_t)tlv_any_value(v, n, {net}))',
           'IDL_K_ANY64': 'he64enc(rec + {off}, tlv_any_value(v, n, {net}))'}


def has_decoder(s):
    return s.kind in ('record', 'union', 'envelope') and not s.compact


def union_decoder(s, proto=None, members=None):
    """The generic union decoder with the member found by a switch."""
    return switch_union_decoder(s, proto or dec_proto(s), getattr(s, 'magic_tlv', 0), has_decoder,
                                'tlv_dec_inplace(idl_tlvdec_%s, rec + %d, map, in, m, c)',
                                'tlv_dec_member(&idl_schema_%s, mb, rec, map, in, m, c)',
                                byref_call, members=members)


def entry_name(s, idr):
    return 'idl_%sdec_%s_entry' % ('idr' if idr else 'tlv', s.name)


def entry_users(g):
    """The unions that are entries of the lists of the file's records, by
    name: each gets a copy of its decoders here that the list's loop takes
    inline, one call an entry fewer."""
    return {f.type.schema.name: f.type.schema for s in g.schemas if s.kind == 'record'
            for f in s.fields if kind_of(f) in ('IDL_K_LIST', 'IDL_K_PTRLIST')
            and f.type.schema is not None and f.type.schema.kind == 'union'}


def entry_decoders(s):
    """Union s's decoders as inline copies for list loops; a member without
    a decoder of its own is found through the schema's table."""
    inline = 'static inline IDL_FORCE_INLINE '
    out = []
    if has_decoder(s):
        out += union_decoder(s, inline + dec_proto(s).replace(dec_name(s), entry_name(s, False)),
                             'idl_schema_%s.members' % s.name) + ['']
    if has_idr_codec(s):
        out += idr_union_decoder(s, inline + idr_dec_proto(s).replace(idr_dec_name(s), entry_name(s, True)),
                                 'idl_schema_%s.members' % s.name) + ['']
    return out


def byref_call(s, m):
    """The decoding of by-reference record member m with its own decoder."""
    sub = m.schema
    if sub.kind != 'record' or not has_decoder(sub):
        return None
    return 'tlv_dec_byref(%s, %du, %du, rec + %d, map, in, m, c)' % (
        dec_name(sub), sub.rec_size, sub.map_size, s.storage_off)


def switch_union_decoder(s, proto, magic, generated, inplace_call, member_call, byref=None, fixed=None,
                         members=None):
    """A union decoder of either form: the head, then the member by a
    switch on the selector; members held in place with a generated decoder
    are called directly, the selectors of one such member together, and
    so are records held by reference where byref gives their call."""
    n = s.name
    # The runtime finds the selector of a member in place 4 bytes before it.
    assert s.storage_off == 4, '%s: member storage at %d' % (n, s.storage_off)
    out = [proto, '{', '\tusing namespace idl;',
           '\tuint32_t m = 0;',
           '\tint32_t h = union_hdr_of(%s, %s, rec, in, L, 0x%xu, &m);' % (
               'true' if s.net else 'false', 'true' if s.kind == 'envelope' else 'false', magic),
           '\tif (h <= 0)',
           '\t\treturn h;',
           '\tconst idl_member *mb;',
           '\tswitch (he32dec(rec)) {']
    inplace = {}
    for m in s.members:
        if not m.byref and generated(m.schema):
            inplace.setdefault(m.schema.name, []).append(m.sel)
    schemas = {m.schema.name: m.schema for m in s.members}
    for name, sels in inplace.items():
        out += ['\tcase 0x%xu:' % sel for sel in sels]
        call = fixed(s, schemas[name]) if fixed is not None else None
        out.append('\t\treturn %s;' % (call or inplace_call % (name, s.storage_off)))
    for k, m in enumerate(s.members):
        if not m.byref and generated(m.schema):
            continue
        call = byref(s, m) if m.byref and byref is not None else None
        if call is not None:
            out += ['\tcase 0x%xu:' % m.sel, '\t\treturn %s;' % call]
            continue
        out += ['\tcase 0x%xu:' % m.sel,
                '\t\tmb = &%s[%d];' % (members or 'members_' + n, k),
                '\t\tbreak;']
    out += ['\tdefault:',
            '\t\tmb = nullptr;',
            '\t\tbreak;',
            '\t}',
            '\treturn %s;' % (member_call % n),
            '}']
    return out


def fix_name(s):
    return 'idl_tlvfix_' + s.name


def fix_decoder(s):
    """For a record of fixed-width fields alone (fixed_encoding), the
    decoding of its encoders' exact bytes: every field once, in order, at
    its own width."""
    net = 'true' if s.net else 'false'
    out = ['static inline bool %s(uint8_t *rec, uint8_t *map, const uint8_t *v0, uint32_t n)' % fix_name(s),
           '{', '\tusing namespace idl;',
           '\tif (n != %du)' % fixed_encoding(s),
           '\t\treturn false;']
    heads, stores, words = exact_parts(s)
    checks = ['wld64(v0 + %d, %s) != 0x%xull' % (q, hn, h) for q, h, hn in heads]
    out += ['\tif (%s)' % ' ||\n\t    '.join(checks), '\t\treturn false;']
    for b in stores:
        out += ['\t{'] + ['\t\t' + x for x in b] + ['\t}']
    out.append('\tif (map != nullptr) {')
    out += ['\t\the32enc(map + %d, 0x%xu);' % (wd, m) for wd, m in sorted(words.items())]
    out += ['\t}', '\treturn true;', '}']
    return out


def exact_encoding(sub, within=()):
    """The size of the encoding of sub's record with every field there when
    each field's element has one size: fixed-width fields, and nested
    records of such fields holding their own exact bytes; else None."""
    if sub is None or sub.kind != 'record' or not sub.fields or not has_decoder(sub) or sub.name in within:
        return None
    q = 0
    for f in sub.fields:
        if kind_of(f) == 'IDL_K_NESTED':
            w = exact_encoding(f.type.schema, within + (sub.name,))
        else:
            w = field_width(f)
        if w is None:
            return None
        q += (8 + w + 3) // 4 * 4
    return q


def exact_depth(sub):
    """The levels of nested records inside sub's exact bytes (0: none)."""
    return max([0] + [1 + exact_depth(f.type.schema) for f in sub.fields if kind_of(f) == 'IDL_K_NESTED'])


def exact_parts(s, rec='rec', q0=0, off0=0, map0=0):
    """The exact bytes of record s (exact_encoding) at v0 + q0, its record
    at rec + off0 and map at map0: each element's head (its offset, value
    and byte order, a nested record's own heads in its order after its
    element's), the blocks storing the
    fields, and the map words with their flags (a nested record's own at
    its map's place)."""
    net = 'true' if s.net else 'false'
    q = q0
    heads, stores, words = [], [], {}
    for f in s.fields:
        kind = kind_of(f)
        if kind == 'IDL_K_NESTED':
            sub = f.type.schema
            w = exact_encoding(sub)
            h, st, wd = exact_parts(sub, rec, q + 8, off0 + f.off, map0 + f.map_off)
        else:
            w = field_width(f)
            if kind == 'IDL_K_BYTEARR':
                st = 'copy(rec + {off}, v, %d)' % w
            else:
                st = DEC_FIXED[kind][1] if kind in DEC_FIXED else DEC_ANY[kind]
            h, wd = [], {}
            st = [['const uint8_t *v = v0 + %d;' % (q + 8),
                   'uint32_t n = %d;' % w,
                   '(void)n;',
                   re.sub(r'\brec\b', rec, st.format(off=off0 + f.off, net=net)) + ';']]
        heads.append((q, (w << 32 | f.id) if not s.net else (f.id << 32 | w), net))
        heads += h
        stores += st
        for k, m in wd.items():
            words[k] = words.get(k, 0) | m
        if s.map_size:
            words[map0 + f.flag_word] = words.get(map0 + f.flag_word, 0) | f.mask
        q += (8 + w + 3) // 4 * 4
    return heads, stores, words


def exact_covers(s, off0=0):
    """The bytes of s's record that its exact bytes' stores write."""
    out = set()
    for f in s.fields:
        if kind_of(f) == 'IDL_K_NESTED':
            out |= exact_covers(f.type.schema, off0 + f.off)
        else:
            out.update(range(off0 + f.off, off0 + f.off + field_width(f)))
    return out


def sole_list(s):
    """The field of record s when it is s's only one: a list in place whose
    entries have exact bytes (exact_encoding), else None."""
    if s.kind != 'record' or len(s.fields) != 1:
        return None
    f = s.fields[0]
    if kind_of(f) != 'IDL_K_LIST' or exact_encoding(f.type.schema) is None:
        return None
    return f


def sole_list_step(s, f):
    """A record that is its list's entries alone, each in its encoders'
    form one stride apart (what its encoders write): all checked in one
    pass, the array and maps taken as the list step takes them, the
    entries stored (cleared first where the stores leave bytes or map
    words unwritten). Those bytes decode so by the list step as well; any
    others go to it. Entries holding nested records need as many levels
    below the depth limit as the list step would take."""
    sub = f.type.schema
    net = 'true' if s.net else 'false'
    fl = exact_encoding(sub)
    stride = 8 + fl
    elem = (fl << 32 | f.id) if not s.net else (f.id << 32 | fl)
    heads, stores, words = exact_parts(sub, 'er')
    whole = exact_covers(sub) == set(range(sub.rec_size))
    map_whole = set(words) == set(range(0, sub.map_size, 4))
    deep = exact_depth(sub)
    checks = ['(wld64(v0, %s) ^ 0x%xull)' % (net, elem)] + \
        ['(wld64(v0 + %d, %s) ^ 0x%xull)' % (8 + q, hn, h) for q, h, hn in heads]
    room = 'c->depth < IDL_MAX_DEPTH' if deep == 0 else 'c->depth + %du < IDL_MAX_DEPTH' % deep
    out = ['\tif (L != 0 && L %% %du == 0 && %s && c->alloc != nullptr) {' % (stride, room),
           '\t\tuint32_t cnt = L / %du;' % stride,
           '\t\tuint64_t bad = 0;',
           '\t\tfor (uint32_t i = 0; i < cnt; i++) {',
           '\t\t\tconst uint8_t *v0 = in + (uint64_t)i * %du;' % stride,
           '\t\t\tbad |= %s;' % ' |\n\t\t\t    '.join(checks),
           '\t\t}',
           '\t\tif (bad == 0) {',
           '\t\t\tuint8_t *arr, *maps;',
           '\t\t\tif (!tlv_list_blocks(&fields_%s[0], cnt, %du, %du, rec, map, c, &arr, &maps))' % (
               s.name, sub.rec_size, sub.map_size),
           '\t\t\t\treturn IDL_ENOMEM;',
           '\t\t\tfor (uint32_t i = 0; i < cnt; i++) {',
           '\t\t\t\tconst uint8_t *v0 = in + (uint64_t)i * %du + 8;' % stride,
           '\t\t\t\tuint8_t *er = arr + (uint64_t)i * %du;' % sub.rec_size]
    if not whole:
        out += ['\t\t\t\tzero(er, %du);' % sub.rec_size]
    for b in stores:
        out += ['\t\t\t\t{'] + ['\t\t\t\t\t' + x for x in b] + ['\t\t\t\t}']
    if sub.map_size:
        out += ['\t\t\t\tif (maps != nullptr) {']
        if not map_whole:
            out += ['\t\t\t\t\tzero(maps + (uint64_t)i * %du, %du);' % (sub.map_size, sub.map_size)]
        out += ['\t\t\t\t\the32enc(maps + (uint64_t)i * %du + %d, 0x%xu);' % (sub.map_size, wd, m)
                for wd, m in sorted(words.items())]
        out += ['\t\t\t\t}']
    out += ['\t\t\t}',
            '\t\t\tif (map != nullptr)',
            '\t\t\t\the32enc(map + %d, he32dec(map + %d) | 0x%xu);' % (f.flag_word, f.flag_word, f.mask),
            '\t\t\treturn (int32_t)L;',
            '\t\t}',
            '\t}']
    return out


def fix_of(s, f):
    """The exact-bytes decoder fresh_field_step hands f's value or entries
    to, or None: a record of fixed-width fields alone, nested, in an array
    of records or a list."""
    sub = f.type.schema
    kind = kind_of(f)
    if sub is None or fixed_encoding(sub) is None or not has_decoder(sub):
        return None
    if kind in ('IDL_K_NESTED', 'IDL_K_LIST', 'IDL_K_PTRLIST') or kind == 'IDL_K_RECARR' and f.type.count > 0:
        return sub
    return None


def fix_whole(sub):
    """True when sub's exact-bytes decoder writes every byte of its record
    and map: a list of such entries needs no clearing first."""
    if fixed_encoding(sub) is None:
        return False
    recb, words = set(), set()
    for f in sub.fields:
        if kind_of(f) not in SCALAR_SIZE and kind_of(f) != 'IDL_K_BYTEARR':
            return False
        recb.update(range(f.off, f.off + field_width(f)))
        words.add(f.flag_word)
    return recb == set(range(sub.rec_size)) and sub.map_size % 4 == 0 and \
        words == set(range(0, sub.map_size, 4))


def fix_users(g):
    """The records whose exact-bytes decoder the file's decoders call, by
    name."""
    return {fix_of(s, f).name: fix_of(s, f) for s in g.schemas if s.kind == 'record'
            for f in s.fields if fix_of(s, f) is not None}


def fresh_field_step(s, k, f):
    """Field k at its first element (value v of n bytes, end e): a nested
    record or union, and the entries of an array of records that own
    nothing, by their own decoders; the rest by the generic step. A field
    not seen owns nothing, so nothing needs checking for a repeat."""
    n = s.name
    kind = kind_of(f)
    sub = f.type.schema
    mp = '(map ? map + %d : nullptr)' % f.map_off
    fix = fix_name(sub) if fix_of(s, f) is not None else 'nullptr'
    if kind == 'IDL_K_NESTED' and has_decoder(sub):
        fresh = 'tlv_dec_fresh(%s, rec + %d, %s, in + p + 8, n, c)' % (dec_name(sub), f.off, mp)
        if fix == 'nullptr':
            return fresh
        # The record and its map are still zero, as the exact-bytes
        # decoder needs; past the depth limit the fresh call refuses.
        return '(c->depth < IDL_MAX_DEPTH && %s(rec + %d, %s, in + p + 8, n)) ? 0 : %s' % (
            fix, f.off, mp, fresh)
    if kind == 'IDL_K_RECARR' and has_decoder(sub) and not sub.owns and f.type.count > 0:
        return 'tlv_dec_recarr(&fields_%s[%d], %s, %s, %s, rec, map, in, L, p, &e, c)' % (
            n, k, 'true' if s.net else 'false', dec_name(sub), fix)
    if kind == 'IDL_K_PTRLIST' and sub.kind == 'union' and has_decoder(sub):
        return 'tlv_dec_unilist(&fields_%s[%d], %s, %s, %du, %du, rec, map, in, L, p, n, &e, c)' % (
            n, k, 'true' if s.net else 'false', entry_name(sub, False), sub.rec_size, sub.map_size)
    if kind in ('IDL_K_LIST', 'IDL_K_PTRLIST') and has_decoder(sub):
        fixlen = fixed_encoding(sub) if fix != 'nullptr' else 0
        fn = entry_name(sub, False) if sub.kind == 'union' else dec_name(sub)
        # Entries that their decoders write whole (a generated record
        # decoder clears its record and map first) need no clearing.
        whole = sub.kind == 'record' and kind == 'IDL_K_LIST' and (fix == 'nullptr' or fix_whole(sub))
        return 'tlv_dec_list(&fields_%s[%d], %s, %s, %s, %du, %du, %du, rec, map, in, L, p, n, &e, c, %s)' % (
            n, k, 'true' if s.net else 'false', fn, fix, fixlen, sub.rec_size, sub.map_size,
            'true' if whole else 'false')
    if kind in VEC_WIDTH:
        return 'tlv_dec_vec(rec + %d, in + p + 8, n, %d, %s, c)' % (f.off, VEC_WIDTH[kind],
                                                                    'true' if s.net else 'false')
    return 'tlv_dec_field(&idl_schema_%s, &fields_%s[%d], rec, map, in, L, p, n, &e, c)' % (n, n, k)


VEC_WIDTH = {'IDL_K_BYTES': 1, 'IDL_K_U16VEC': 2, 'IDL_K_U32VEC': 4, 'IDL_K_U64VEC': 8}


def fixed_dec_step(s, f):
    """(value width, store) of a field whose element has one size, else
    None."""
    kind = kind_of(f)
    if kind in DEC_FIXED:
        return DEC_FIXED[kind]
    if kind in DEC_ANY:
        return SCALAR_SIZE[kind], DEC_ANY[kind]
    if kind == 'IDL_K_BYTEARR':
        w = f.type.count
        return w, ('copy(rec + {off}, v, %d)' % w if w else '')
    return None


def fixed_hdr(s, f, w):
    return (w << 32 | f.id) if not s.net else (f.id << 32 | w)


def straight_run(s, run):
    """Consecutive fixed-width fields all there in order: one bounds check
    and their headers compared together, then each stored at its place."""
    net = 'true' if s.net else 'false'
    q = 0
    checks, body, words = [], [], {}
    for f in run:
        w, st = fixed_dec_step(s, f)
        checks.append('(wld64(in + p + %d, %s) ^ 0x%xull)' % (q, net, fixed_hdr(s, f, w)))
        if st:
            body += ['\t\t{\t// %s' % f.name,
                     '\t\t\tconst uint8_t *v = in + p + %d;' % (q + 8),
                     '\t\t\tuint32_t n = %d;' % w,
                     '\t\t\t(void)n;',
                     '\t\t\t' + st.format(off=f.off, net=net) + ';',
                     '\t\t}']
        words[f.flag_word] = words.get(f.flag_word, 0) | f.mask
        q += (8 + w + 3) // 4 * 4
    out = ['\tif (p + %d <= L &&\n\t    (%s) == 0) {' % (q, ' |\n\t     '.join(checks))] + body
    out.append('\t\tif (map != nullptr) {')
    out += ['\t\t\the32enc(map + %d, he32dec(map + %d) | 0x%xu);' % (wd, wd, m) for wd, m in sorted(words.items())]
    out += ['\t\t}', '\t\tp += %d;' % q, '\t} else {']
    return out


def lead_nested(s):
    """The first field when it is a nested record that its own generated
    decoder takes and clears first (its bytes and map): the record's
    decoder leaves that part to it, clearing it only where it is not
    called."""
    if not s.fields:
        return None
    f = s.fields[0]
    sub = f.type.schema
    if kind_of(f) != 'IDL_K_NESTED' or sub is None or sub.kind != 'record' or not has_decoder(sub) \
            or fix_of(s, f) is not None or fixed_dec_step(s, f) is not None:
        return None
    return f


def clear_except(what, size, off, n):
    """Lines clearing size bytes at what but for n bytes at off."""
    return ['zero(%s + %d, %d);' % (what, a, z - a) if a else 'zero(%s, %d);' % (what, z)
            for a, z in ((0, off), (off + n, size)) if z > a]


def straight_decoder(s):
    """The fields in declaration order, as encoders write them: each
    element whose header is the one expected (an integer or byte array at
    its own width) is taken without a search, and a field whose id is not
    the next element's is passed over (absent so far). An element of a
    field's id in another shape hands the rest to the loop below, which
    takes elements in any order, as does the first element that none of
    the fields after the last one taken claims. Until then every field
    taken is at its first element, so the loop would take these alike.
    A run of fixed-width fields is first tried whole."""
    n = s.name
    net = 'true' if s.net else 'false'
    out = []
    runs = []
    for k, f in enumerate(s.fields):
        fixed = fixed_dec_step(s, f) is not None
        if fixed and runs and runs[-1][0] and runs[-1][1][-1] == k - 1:
            runs[-1][1].append(k)
        else:
            runs.append((fixed, [k]))
    for fixed, ks in runs:
        whole = fixed and len(ks) > 1
        if whole:
            out += straight_run(s, [s.fields[k] for k in ks])
        for k in ks:
            f = s.fields[k]
            flag = ['\t\tif (map != nullptr)',
                    '\t\t\the32enc(map + %d, he32dec(map + %d) | 0x%xu);' % (f.flag_word, f.flag_word, f.mask)]
            step = fixed_dec_step(s, f)
            if step is not None:
                w, st = step
                padded = (8 + w + 3) // 4 * 4
                lines = ['\tif (p + %d <= L && wld64(in + p, %s) == 0x%xull) {\t// %s'
                         % (padded, net, fixed_hdr(s, f, w), f.name),
                         '\t\tconst uint8_t *v = in + p + 8;',
                         '\t\tuint32_t n = %d;' % w,
                         '\t\t(void)v;',
                         '\t\t(void)n;']
                if st:
                    lines.append('\t\t' + st.format(off=f.off, net=net) + ';')
                lines += flag + ['\t\tp += %d;' % padded,
                                 '\t} else if (p + 8 > L || wld32(in + p, %s) == %du) {' % (net, f.id),
                                 '\t\tgoto loop;',
                                 '\t}']
            elif k == 0 and lead_nested(s) is not None:
                sub = f.type.schema
                clear = ['\t\tzero(rec + %d, %d);' % (f.off, sub.rec_size)]
                if sub.map_size:
                    clear += ['\t\tif (map != nullptr)',
                              '\t\t\tzero(map + %d, %d);' % (f.map_off, sub.map_size)]
                lines = ['\tif (p + 8 <= L && wld32(in + p, %s) == %du && c->depth < IDL_MAX_DEPTH &&\t// %s'
                         % (net, f.id, f.name),
                         '\t    p + 8 + (uint64_t)wld32(in + p + 4, %s) <= L) {' % net,
                         '\t\tuint32_t n = wld32(in + p + 4, %s);' % net,
                         '\t\tuint64_t e = p + 8 + n;',
                         '\t\tint32_t r = %s;' % fresh_field_step(s, k, f),
                         '\t\tif (r < 0)',
                         '\t\t\treturn r;']
                lines += flag + ['\t\tp = roundup4(e);',
                                 '\t\tif (p > L)',
                                 '\t\t\treturn (int32_t)e;',
                                 '\t} else {'] + clear + [
                                 '\t\tif (p + 8 > L)',
                                 '\t\t\tgoto loop;',
                                 '\t\tif (wld32(in + p, %s) == %du) {' % (net, f.id),
                                 '\t\t\tif (p + 8 + (uint64_t)wld32(in + p + 4, %s) > L)' % net,
                                 '\t\t\t\tgoto loop;',
                                 '\t\t\t// Past the depth limit, as the fresh step refuses.',
                                 '\t\t\treturn IDL_EMALFORMED;',
                                 '\t\t}',
                                 '\t}']
            else:
                lines = ['\tif (p + 8 > L)',
                         '\t\tgoto loop;',
                         '\tif (wld32(in + p, %s) == %du) {\t// %s' % (net, f.id, f.name),
                         '\t\tuint32_t n = wld32(in + p + 4, %s);' % net,
                         '\t\tuint64_t e = p + 8 + n;',
                         '\t\tif (e > L)',
                         '\t\t\tgoto loop;',
                         '\t\tint32_t r = %s;' % fresh_field_step(s, k, f),
                         '\t\tif (r < 0)',
                         '\t\t\treturn r;']
                lines += flag + ['\t\tp = roundup4(e);',
                                 '\t\tif (p > L)',
                                 '\t\t\treturn (int32_t)e;',
                                 '\t}']
            out += ['\t' + x for x in lines] if whole else lines
        if whole:
            out.append('\t}')
    return out


def record_decoder(s):
    """The generic record decoder unrolled for one record: a switch on the
    id, integer and byte-array fields in place, every other kind through
    the generic field step. Ids are unique in a record, so the generic
    decoder's guess of the next field changes nothing here."""
    n = s.name
    net = 'true' if s.net else 'false'
    lead = lead_nested(s)
    out = [dec_proto(s), '{', '\tusing namespace idl;']
    if lead is None:
        out += ['\tzero(rec, %d);' % s.rec_size,
                '\tif (map != nullptr)',
                '\t\tzero(map, %d);' % s.map_size]
    else:
        # The first field's part is its own decoder's to clear.
        sub = lead.type.schema
        out += ['\t' + x for x in clear_except('rec', s.rec_size, lead.off, sub.rec_size)]
        mc = clear_except('map', s.map_size, lead.map_off, sub.map_size)
        if mc:
            out += ['\tif (map != nullptr) {'] + ['\t\t' + x for x in mc] + ['\t}']
    sole = sole_list(s)
    if sole is not None:
        out += sole_list_step(s, sole)
    out += ['\tuint64_t p = 0;']
    out += straight_decoder(s)
    out += ['loop:',
           '\tfor (;;) {',
           '\t\tif (p + 8 > L)',
           '\t\t\treturn (int32_t)p;',
           '\t\tuint32_t n = wld32(in + p + 4, %s);' % net,
           '\t\tuint64_t e = p + 8 + n;',
           '\t\tif (e > L)',
           '\t\t\treturn (int32_t)p;',
           '\t\tconst uint8_t *v = in + p + 8;',
           '\t\t(void)v;',
           '\t\tswitch (wld32(in + p, %s)) {' % net]
    for k, f in enumerate(s.fields):
        kind = kind_of(f)
        out += ['\t\tcase %du:\t// %s' % (f.id, f.name),
                '\t\t\tif (map != nullptr && (he32dec(map + %d) & 0x%xu) != 0)' % (f.flag_word, f.mask),
                '\t\t\t\tbreak;']
        if kind in DEC_FIXED:
            w, st = DEC_FIXED[kind]
            out += ['\t\t\tif (n < %d)' % w,
                    '\t\t\t\treturn IDL_EMALFORMED;',
                    '\t\t\t' + st.format(off=f.off, net=net) + ';']
        elif kind in DEC_ANY:
            out.append('\t\t\t' + DEC_ANY[kind].format(off=f.off, net=net) + ';')
        elif kind == 'IDL_K_BYTEARR' and f.type.count == 0:
            pass
        elif kind == 'IDL_K_BYTEARR':
            out.append('\t\t\tcopy(rec + %d, v, n < %du ? n : %du);' % (f.off, f.type.count, f.type.count))
        else:
            out += ['\t\t\t{',
                    '\t\t\t\tint32_t r = tlv_dec_field(&idl_schema_%s, &fields_%s[%d], rec, map, in, L, p, n, &e, c);'
                    % (n, n, k),
                    '\t\t\t\tif (r < 0)',
                    '\t\t\t\t\treturn r;',
                    '\t\t\t}']
        out += ['\t\t\tif (map != nullptr)',
                '\t\t\t\the32enc(map + %d, he32dec(map + %d) | 0x%xu);' % (f.flag_word, f.flag_word, f.mask),
                '\t\t\tbreak;']
    out += ['\t\tdefault:',
            '\t\t\tbreak;',
            '\t\t}',
            '\t\tp = roundup4(e);',
            '\t\tif (p > L)',
            '\t\t\treturn (int32_t)e;',
            '\t}',
            '}']
    return out



# --- IDR: straight-line encoders and decoders ---
#
# A record's fields are taken in runs: fields of fixed size (integers,
# fixed arrays, bit fields, optional bytes, and nested records and arrays of
# records made of those alone) whose places within the run do not depend on
# where the run starts. A run that fits is written or read at fixed offsets
# from its start; one that does not fit hands the record over to the
# generic steps from its first field, which write or fail exactly as the
# generic codec does. Variable parts call the parts' own codecs directly.

IDR_FIXED = ('IDL_K_U8', 'IDL_K_U16', 'IDL_K_U32', 'IDL_K_U64', 'IDL_K_ANY16', 'IDL_K_ANY32',
             'IDL_K_ANY64', 'IDL_K_BYTEARR', 'IDL_K_U32ARR', 'IDL_K_BITS', 'IDL_K_OPTU8')
IDR_WIDTH = {'IDL_K_U8': 1, 'IDL_K_U16': 2, 'IDL_K_ANY16': 2, 'IDL_K_U32': 4, 'IDL_K_ANY32': 4,
             'IDL_K_U64': 8, 'IDL_K_ANY64': 8}


def idr_flat(sub):
    """Whether sub's image has a fixed size and layout: a record of fixed
    fields and such records only."""
    if sub.kind != 'record' or sub.compact or sub.idr_var:
        return False
    return all(idr_fixed_field(f) for f in sub.fields)


def idr_copy_image(sub):
    """The size of sub's image when it is its record's bytes exactly (its
    generated codecs a copy and no more, at any depth), else 0."""
    if not idr_flat(sub) or not has_idr_codec(sub) or \
            any(kind_of(f) not in IDR_WIDTH and kind_of(f) not in ('IDL_K_BYTEARR', 'IDL_K_U32ARR')
                for f in sub.fields):
        return 0
    ops, end = idr_ops(sub, sub.fields, 0, 0)
    if ops == [('copy', 0, 0, sub.rec_size)] and end == sub.rec_size and end % 4 == 0:
        return end
    return 0


def idr_fixed_field(f):
    k = kind_of(f)
    if k in IDR_FIXED:
        return True
    return k in ('IDL_K_NESTED', 'IDL_K_RECARR') and idr_flat(f.type.schema)


def idr_fixed_size(f):
    from idllayout import field_idr_zero
    return field_idr_zero(f)[0]


def idr_flat_depth(f):
    """Levels of records a fixed field holds below its own record."""
    if kind_of(f) not in ('IDL_K_NESTED', 'IDL_K_RECARR'):
        return 0
    return 1 + max([idr_flat_depth(g) for g in f.type.schema.fields] + [0])


def idr_ops(s, fields, rb, ib):
    """The image of fixed fields of s whose record bytes start at rb and
    image at ib (aligned for all of them): a list of steps ('copy', rec,
    img, n), ('zero', img, n), ('st', width, rec, img), ('bits', field,
    rec base, img), ('optu8', rec, img), ('loop', count, rec stride, img
    stride, steps), ('gap', rec, img, n) (padding cleared in both after a
    copy of records whose images they are), ('mcopy', rec, img, count,
    stride, keep) (entries copied with the bytes keep does not mark
    cleared), and the end of the image."""
    from idllayout import idr_align, roundup
    ops = []
    io = ib
    for f in fields:
        k = kind_of(f)
        a = idr_align(f)
        q = ib + roundup(io - ib, a)
        if q > io:
            ops.append(('zero', io, q - io))
        io = q
        if k in IDR_WIDTH:
            w = IDR_WIDTH[k]
            ops.append(('st', w, rb + f.off, io) if s.net and w > 1 else ('copy', rb + f.off, io, w))
            io += w
        elif k == 'IDL_K_BYTEARR':
            if f.type.count:
                ops.append(('copy', rb + f.off, io, f.type.count))
            io += f.type.count
        elif k == 'IDL_K_U32ARR':
            if s.net:
                for i in range(f.type.count):
                    ops.append(('st', 4, rb + f.off + 4 * i, io + 4 * i))
            elif f.type.count:
                ops.append(('copy', rb + f.off, io, 4 * f.type.count))
            io += 4 * f.type.count
        elif k == 'IDL_K_BITS':
            ops.append(('bits', f, rb, io, s.net))
            io += 1 if f.type.count <= 8 else 4
        elif k == 'IDL_K_OPTU8':
            ops.append(('optu8', rb + f.off, io))
            io += 1
        else:
            sub = f.type.schema
            n = 1 if k == 'IDL_K_NESTED' else f.type.count
            sops, send = idr_ops(sub, sub.fields, 0, 0)
            send = roundup(send, 4)
            sops = idr_merge(sops + ([('zero', idr_ops_end(sops), send - idr_ops_end(sops))]
                                     if idr_ops_end(sops) < send else []))
            if n <= 4 or (len(sops) == 1 and sops[0][0] == 'copy' and sops[0][3] == sub.rec_size == send):
                for i in range(n):
                    ops += idr_shift(sops, rb + f.off + i * sub.rec_size, io + i * send)
            elif sub.rec_size == send and all(o[0] == 'zero' or (o[0] == 'copy' and o[1] == o[2]) for o in sops):
                # The entries' images are their records but for padding:
                # one copy, then the padding cleared on both sides.
                gaps = [('gap', o[1], o[1], o[2]) for o in sops if o[0] == 'zero']
                small = send % 4 == 0 and send <= 16
                if gaps and small:
                    # Small entries of whole words: one pass that copies
                    # each word with its padding bytes masked off.
                    keep = [0xff] * send
                    for g in gaps:
                        keep[g[1]:g[1] + g[3]] = [0] * g[3]
                    ops.append(('mcopy', rb + f.off, io, n, send, tuple(keep)))
                else:
                    ops.append(('copy', rb + f.off, io, n * send))
                if gaps and not small:
                    ops.append(('loop', n, sub.rec_size, send, idr_shift(gaps, rb + f.off, io)))
            else:
                ops.append(('loop', n, sub.rec_size, send, idr_shift(sops, rb + f.off, io)))
            io += n * send
    return idr_merge(ops), io


def idr_ops_end(ops):
    e = 0
    for o in ops:
        if o[0] == 'copy':
            e = max(e, o[2] + o[3])
        elif o[0] == 'zero':
            e = max(e, o[1] + o[2])
        elif o[0] == 'st':
            e = max(e, o[3] + o[1])
        elif o[0] == 'bits':
            e = max(e, o[3] + (1 if o[1].type.count <= 8 else 4))
        elif o[0] == 'optu8':
            e = max(e, o[2] + 1)
        elif o[0] == 'gap':
            e = max(e, o[2] + o[3])
        elif o[0] == 'mcopy':
            e = max(e, o[2] + o[3] * o[4])
        else:
            e = max(e, idr_ops_end(o[4]) + (o[1] - 1) * o[3])
    return e


def idr_has_optu8(ops):
    return any(o[0] == 'optu8' or (o[0] == 'loop' and idr_has_optu8(o[4])) for o in ops)


def idr_unwritten(ops, size):
    """The record ranges [a, z) below size that the decoding steps do not
    store whole: bit fields and optional bytes need a zero record first."""
    cover = []
    for o in ops:
        if o[0] == 'copy':
            cover.append((o[1], o[1] + o[3]))
        elif o[0] == 'mcopy':
            cover.append((o[1], o[1] + o[3] * o[4]))
        elif o[0] == 'st':
            cover.append((o[2], o[2] + o[1]))
    out = []
    a = 0
    for x, z in sorted(cover):
        if x > a:
            out.append((a, x))
        a = max(a, z)
    if a < size:
        out.append((a, size))
    return out


def idr_shift(ops, dr, di):
    out = []
    for o in ops:
        if o[0] == 'copy':
            out.append(('copy', o[1] + dr, o[2] + di, o[3]))
        elif o[0] == 'zero':
            out.append(('zero', o[1] + di, o[2]))
        elif o[0] == 'st':
            out.append(('st', o[1], o[2] + dr, o[3] + di))
        elif o[0] == 'bits':
            out.append(('bits', o[1], o[2] + dr, o[3] + di, o[4]))
        elif o[0] == 'optu8':
            out.append(('optu8', o[1] + dr, o[2] + di))
        elif o[0] == 'gap':
            out.append(('gap', o[1] + dr, o[2] + di, o[3]))
        elif o[0] == 'mcopy':
            out.append(('mcopy', o[1] + dr, o[2] + di, o[3], o[4], o[5]))
        else:
            out.append(('loop', o[1], o[2], o[3], idr_shift(o[4], dr, di)))
    return out


def idr_merge(ops):
    """Adjacent copies that continue each other in record and image, and
    adjacent zero runs, as one step each."""
    out = []
    for o in ops:
        if out and o[0] == 'copy' and out[-1][0] == 'copy' and \
                out[-1][1] + out[-1][3] == o[1] and out[-1][2] + out[-1][3] == o[2]:
            out[-1] = ('copy', out[-1][1], out[-1][2], out[-1][3] + o[3])
        elif out and o[0] == 'zero' and out[-1][0] == 'zero' and out[-1][1] + out[-1][2] == o[1]:
            out[-1] = ('zero', out[-1][1], out[-1][2] + o[2])
        else:
            out.append(o)
    return out


def idr_ops_lines(ops, ind, enc, b='b', r='rec'):
    """The steps as code: writing the image at b from the record at r
    (enc), or reading it into the zeroed record; an optional byte read
    needs memory and can fail."""
    t = '\t' * ind
    out = []
    for o in ops:
        if o[0] == 'copy':
            out.append(t + 'copy(%s + %d, %s + %d, %d);'
                       % ((b, o[2], r, o[1], o[3]) if enc else (r, o[1], b, o[2], o[3])))
        elif o[0] == 'zero':
            if enc:
                out.append(t + 'zero(%s + %d, %d);' % (b, o[1], o[2]))
        elif o[0] == 'gap':
            out.append(t + 'zero(%s + %d, %d);' % ((b, o[2], o[3]) if enc else (r, o[1], o[3])))
        elif o[0] == 'mcopy':
            out += [t + '{',
                    t + '\tstatic constexpr uint8_t keep[%d] = { %s };' % (o[4], ', '.join('0x%02x' % k for k in o[5])),
                    t + '\tcopy_masked(%s + %d, %s + %d, keep, %du, %du);'
                    % ((b, o[2], r, o[1], o[3], o[4]) if enc else (r, o[1], b, o[2], o[3], o[4])),
                    t + '}']
        elif o[0] == 'st':
            w = 8 * o[1]
            out.append(t + ('wst%d(%s + %d, he%ddec(%s + %d), true);' % (w, b, o[3], w, r, o[2]) if enc else
                            'he%denc(%s + %d, be%ddec(%s + %d));' % (w, r, o[2], w, b, o[3])))
        elif o[0] == 'bits':
            f = o[1]
            net = 'true' if o[4] else 'false'
            if enc:
                v = 'idl_bits_get(%s + %d, %d, %d, %d)' % (r, o[2], f.off, f.shift, f.type.count)
                out.append(t + ('%s[%d] = (uint8_t)%s;' % (b, o[3], v) if f.type.count <= 8 else
                                'wst32(%s + %d, %s, %s);' % (b, o[3], v, net)))
            else:
                v = '%s[%d]' % (b, o[3]) if f.type.count <= 8 else 'wld32(%s + %d, %s)' % (b, o[3], net)
                out.append(t + 'idl_bits_set(%s + %d, %d, %d, %d, %s);' % (r, o[2], f.off, f.shift,
                                                                            f.type.count, v))
        elif o[0] == 'optu8':
            if enc:
                out += [t + '{',
                        t + '\tconst uint8_t *v = ptrat(%s, %d);' % (r, o[1]),
                        t + '\t%s[%d] = v ? *v : 0;' % (b, o[2]),
                        t + '}']
            else:
                out += [t + '{',
                        t + '\tuint32_t w;',
                        t + '\tuint8_t *v = xalloc(c, 1, &w);',
                        t + '\tif (v == nullptr)',
                        t + '\t\treturn IDL_ENOMEM;',
                        t + '\t*v = %s[%d];' % (b, o[2]),
                        t + '\the32enc(%s + %d, w);' % (r, o[1]),
                        t + '}']
        else:
            wc, rc = ('', 'const ') if enc else ('const ', '')
            out += [t + 'for (uint32_t i = 0; i < %du; i++) {' % o[1],
                    t + '\t[[maybe_unused]] %suint8_t *lb = %s + i * %du;' % (wc, b, o[3]),
                    t + '\t[[maybe_unused]] %suint8_t *lr = %s + i * %du;' % (rc, r, o[2])]
            out += idr_ops_lines(o[4], ind + 1, enc, 'lb', 'lr')
            out.append(t + '}')
    return out


def idr_runs(s):
    """The fields of s as runs of fixed fields [(first index, fields, base
    alignment)] and single variable fields [(index, [field], None)]."""
    from idllayout import idr_align
    out = []
    known = 4           # what p is known to be a multiple of
    cur = None
    for k, f in enumerate(s.fields):
        a = idr_align(f)
        if idr_fixed_field(f):
            if cur is not None and a <= cur[2]:
                cur[1].append(f)
            else:
                cur = (k, [f], max(a, known))
                out.append(cur)
            size = idr_fixed_size(f)
            known = min(max(a, known), size & -size if size else 4, 4)
            continue
        cur = None
        out.append((k, [f], None))
        # A record's image ends on a multiple of 4; a union's need not,
        # since one of a selector naming no member takes the length its
        # head gives, and a hand-written codec's may not either.
        kind = kind_of(f)
        sub = f.type.schema
        known = 4 if kind in ('IDL_K_U32VEC', 'IDL_K_U64VEC') or (
            sub is not None and sub.kind == 'record') else 1
    return out


def idr_steps(s):
    """Each run of s with its first field's alignment and, for a fixed run,
    its steps, its image size and the levels of records it holds (None,
    0, 0 for a variable field)."""
    from idllayout import idr_align
    for k0, fields, base in idr_runs(s):
        a = idr_align(fields[0])
        if base is None:
            yield k0, fields, a, None, 0, 0
        else:
            ops, end = idr_ops(s, fields, 0, 0)
            yield k0, fields, a, ops, end, max(idr_flat_depth(g) for g in fields)


def has_idr_codec(s):
    return has_encoder(s)


def idr_enc_name(s):
    return 'idl_idrenc_' + s.name


def idr_dec_name(s):
    return 'idl_idrdec_' + s.name


def idr_enc_proto(s):
    return 'uint64_t %s(const uint8_t *rec, uint8_t *buf, uint64_t L, uint32_t depth)' % idr_enc_name(s)


def idr_dec_proto(s):
    return 'int32_t %s(uint8_t *rec, const uint8_t *in, uint32_t L, idl::dctx *c)' % idr_dec_name(s)


def idr_sub_enc(sub, r):
    """The image of sub's record r at p, measured only when p is past the
    buffer: the size it takes."""
    fn = idr_enc_name(sub) if has_idr_codec(sub) else 'nullptr'
    return 'idr_enc_at(%s, &idl_schema_%s, %s, buf, p, L, depth)' % (fn, sub.name, r)


def idr_member_enc(sub, r):
    if has_idr_codec(sub):
        return '(depth + 1 > IDL_MAX_DEPTH ? 0 : %s(%s, mb, ml, depth + 1))' % (idr_enc_name(sub), r)
    return 'idr_enc(&idl_schema_%s, %s, mb, ml, depth + 1)' % (sub.name, r)


def idr_sub_dec(sub, r, i, l):
    if has_idr_codec(sub):
        return 'idr_dec_call(%s, %s, %s, %s, c)' % (idr_dec_name(sub), r, i, l)
    return 'idr_dec(&idl_schema_%s, %s, %s, %s, c)' % (sub.name, r, i, l)


def idr_record_codec(s, enc):
    """A record's IDR encoder (enc) or decoder: its runs in order."""
    n = s.name
    net = 'true' if s.net else 'false'
    if enc:
        out = [idr_enc_proto(s), '{', '\tusing namespace idl;',
               '\tif (rec == nullptr)',
               '\t\treturn idr_enc_from(&idl_schema_%s, rec, buf, L, 0, 0, depth);' % n]
    elif idr_flat(s) and s.fields:
        # One run: where it fits, only the record bytes it does not write
        # are cleared; where not, the generic decoder clears them all.
        ops, end = idr_ops(s, s.fields, 0, 0)
        d = max(idr_flat_depth(g) for g in s.fields)
        out = [idr_dec_proto(s), '{', '\tusing namespace idl;',
               '\tif (%d > L%s)' % ((end + 3) // 4 * 4, ' || c->depth + %d > IDL_MAX_DEPTH' % d if d else ''),
               '\t\treturn zero(rec, %d), idr_dec_from(&idl_schema_%s, rec, in, L, 0, 0, c);' % (s.rec_size, n),
               '\tconst uint8_t *b = in;']
        # An optional byte can fail for memory, and the fields after it
        # must then be zero: clear the whole record first.
        unwritten = idr_unwritten(ops, s.rec_size) if not idr_has_optu8(ops) else [(0, s.rec_size)]
        out += ['\tzero(rec + %d, %d);' % (a, z - a) for a, z in unwritten]
        out += idr_ops_lines(ops, 1, False)
        return out + ['\treturn %d;' % ((end + 3) // 4 * 4), '}']
    else:
        out = [idr_dec_proto(s), '{', '\tusing namespace idl;', '\t(void)c;',
               '\tzero(rec, %d);' % s.rec_size]
    out.append('\tuint64_t p = 0;')
    for k0, fields, a, ops, end, d in idr_steps(s):
        f = fields[0]
        out += ['\t{\t// %s' % ', '.join(g.name for g in fields)]
        if ops is not None and enc:
            out += ['\t\tuint64_t q = roundup(p, %d);' % a,
                    '\t\tif (q + %d <= L%s) {' % (end, ' && depth + %d <= IDL_MAX_DEPTH' % d if d else ''),
                    '\t\t\tzero(buf + p, q - p);',
                    '\t\t\tuint8_t *b = buf + q;']
            out += idr_ops_lines(ops, 3, True)
            out += ['\t\t} else if (p < L%s) {' % (' || depth + %d > IDL_MAX_DEPTH' % d if d else ''),
                    '\t\t\treturn idr_enc_from(&idl_schema_%s, rec, buf, L, p, %d, depth);' % (n, k0),
                    '\t\t}',
                    '\t\tp = q + %d;' % end]
        elif ops is not None:
            out += ['\t\tuint64_t q = roundup(p, %d);' % a,
                    '\t\tif (q + %d > L%s)' % (end, ' || c->depth + %d > IDL_MAX_DEPTH' % d if d else ''),
                    '\t\t\treturn idr_dec_from(&idl_schema_%s, rec, in, L, p, %d, c);' % (n, k0),
                    '\t\tconst uint8_t *b = in + q;']
            out += idr_ops_lines(ops, 2, False)
            out += ['\t\tp = q + %d;' % end]
        elif enc:
            out += idr_var_encoder(s, k0, f, a, net)
        else:
            out += idr_var_decoder(s, k0, f, a)
        out.append('\t}')
    if enc:
        out += ['\tuint64_t q = roundup4(p);',
                '\tif (q > p && q <= L)',
                '\t\tzero(buf + p, q - p);',
                '\treturn q;', '}']
    else:
        out += ['\tp = roundup4(p);',
                '\tif (p > L)',
                '\t\treturn IDL_EMALFORMED;',
                '\treturn (int32_t)p;', '}']
    return out


def idr_var_encoder(s, k, f, a, net):
    """Field k, a variable part: its alignment, then its image; nested
    images by the parts' own encoders."""
    n = s.name
    kind = kind_of(f)
    out = ['\t\tuint64_t q = roundup(p, %d);' % a,
           '\t\tif (q > p && q <= L)',
           '\t\t\tzero(buf + p, q - p);',
           '\t\tp = q;']
    sub = f.type.schema
    if kind in ('IDL_K_BYTES', 'IDL_K_U16VEC', 'IDL_K_U32VEC', 'IDL_K_U64VEC'):
        w = {'IDL_K_BYTES': 1, 'IDL_K_U16VEC': 2, 'IDL_K_U32VEC': 4, 'IDL_K_U64VEC': 8}[kind]
        out.append('\t\tp = idr_vec_enc(buf, p, L, rec + %d, %d, %s);' % (f.off, w, net))
    elif kind in ('IDL_K_NESTED', 'IDL_K_OPTREC'):
        r = 'rec + %d' % f.off if kind == 'IDL_K_NESTED' else 'ptrat(rec, %d)' % f.off
        out.append('\t\tp += %s;' % idr_sub_enc(sub, r))
    elif kind == 'IDL_K_RECARR':
        out += ['\t\tfor (uint32_t i = 0; i < %du; i++)' % f.type.count,
                '\t\t\tp += %s;' % idr_sub_enc(sub, 'rec + %d + i * %du' % (f.off, sub.rec_size))]
    elif kind in ('IDL_K_LIST', 'IDL_K_PTRLIST'):
        e = 'ptrat(arr, 4 * i)' if kind == 'IDL_K_PTRLIST' else 'arr + (uint64_t)i * %du' % sub.rec_size
        out += ['\t\tconst uint8_t *arr = ptrat(rec, %d);' % f.off,
                '\t\tuint32_t cnt = arr ? he32dec(rec + %d) : 0;' % (f.off + 4),
                '\t\tif (p + 4 <= L)',
                '\t\t\twst32(buf + p, cnt, %s);' % net,
                '\t\tp += 4;',
                '\t\tuint32_t i = 0;']
        size = idr_copy_image(sub) if kind == 'IDL_K_LIST' else 0
        if size:
            # Entries whose images are their records, all fitting: one copy.
            out += ['\t\tif (depth + 1 <= IDL_MAX_DEPTH && p <= L && (uint64_t)cnt * %du <= L - p) {' % size,
                    '\t\t\tcopy(buf + p, arr, (uint64_t)cnt * %du);' % size,
                    '\t\t\tp += (uint64_t)cnt * %du;' % size,
                    '\t\t\ti = cnt;',
                    '\t\t}']
        out += ['\t\tfor (; i < cnt; i++)',
                '\t\t\tp += %s;' % idr_sub_enc(sub, e)]
    else:
        out.append('\t\tp = idr_enc_field(&idl_schema_%s, &fields_%s[%d], rec, buf, p, L, depth);' % (n, n, k))
    return out


def idr_var_decoder(s, k, f, a):
    """Field k, a variable part: nested records by their own decoders,
    the rest by the generic step (which decodes list entries by theirs)."""
    n = s.name
    kind = kind_of(f)
    out = ['\t\tp = roundup(p, %d);' % a,
           '\t\tif (p > L)',
           '\t\t\treturn IDL_EMALFORMED;']
    if kind in ('IDL_K_NESTED', 'IDL_K_RECARR'):
        sub = f.type.schema
        cnt = 1 if kind == 'IDL_K_NESTED' else f.type.count
        return out + ['\t\tfor (uint32_t i = 0; i < %du; i++) {' % cnt,
                      '\t\t\tint32_t r = %s;' % idr_sub_dec(sub, 'rec + %d + i * %du' % (f.off, sub.rec_size),
                                                          'in + p', '(uint32_t)(L - p)'),
                      '\t\t\tif (r < 0)',
                      '\t\t\t\treturn r;',
                      '\t\t\tp += (uint32_t)r;',
                      '\t\t}']
    if kind in ('IDL_K_LIST', 'IDL_K_PTRLIST'):
        fn = idr_dec_name(f.type.schema) if has_idr_codec(f.type.schema) else 'nullptr'
        if fn != 'nullptr' and f.type.schema.kind == 'union':
            fn = entry_name(f.type.schema, True)
        size = idr_copy_image(f.type.schema) if kind == 'IDL_K_LIST' else 0
        return out + ['\t\tint32_t r = idr_dec_list(&fields_%s[%d], %s, %s, %du, %du, rec, in, L, &p, c);'
                      % (n, k, 'true' if s.net else 'false', fn, size, f.type.schema.rec_size),
                      '\t\tif (r < 0)',
                      '\t\t\treturn r;']
    return out + ['\t\tint32_t r = idr_dec_field(&idl_schema_%s, &fields_%s[%d], rec, in, L, &p, c);' % (n, n, k),
                  '\t\tif (r < 0)',
                  '\t\t\treturn r;']


def idr_union_encoder(s):
    net = 'true' if s.net else 'false'
    magic = getattr(s, 'magic_idr', 0) if s.kind == 'envelope' else 0
    out = [idr_enc_proto(s), '{', '\tusing namespace idl;',
           '\tif (rec == nullptr)',
           '\t\treturn idr_enc_from(&idl_schema_%s, rec, buf, L, 0, 0, depth);' % s.name,
           '\tuint32_t sel = he32dec(rec);'] + UNION_ENC_HEAD
    for m in s.members:
        out.append('\tcase 0x%xu: {' % m.sel)
        if m.byref:
            out += ['\t\tconst uint8_t *mrec = ptrat(rec, %d);' % s.storage_off,
                    '\t\tif (mrec != nullptr)',
                    '\t\t\tr = %s;' % idr_member_enc(m.schema, 'mrec')]
        else:
            out.append('\t\tr = %s;' % idr_member_enc(m.schema, 'rec + %d' % s.storage_off))
        out += ['\t\tbreak;', '\t}']
    return out + union_enc_tail(magic, net)


def idr_union_decoder(s, proto=None, members=None):
    return switch_union_decoder(s, proto or idr_dec_proto(s), getattr(s, 'magic_idr', 0), has_idr_codec,
                                'idr_dec_inplace(idl_idrdec_%s, rec + %d, in, m, c)',
                                'idr_dec_member(&idl_schema_%s, mb, rec, in, m, c)',
                                idr_byref_call, idr_copied_member, members=members)


def idr_copied_member(s, sub):
    """The call taking in-place member sub, whose image is its record's
    bytes, by one copy inline, or None."""
    size = idr_copy_image(sub)
    if size == 0:
        return None
    return 'idr_dec_inplace_copy(%s, %du, rec + %d, in, m, c)' % (idr_dec_name(sub), size, s.storage_off)


def idr_byref_call(s, m):
    """The IDR decoding of by-reference record member m with its own
    decoder."""
    sub = m.schema
    if sub.kind != 'record' or not has_idr_codec(sub):
        return None
    return 'idr_dec_byref(%s, %du, rec + %d, in, m, c)' % (idr_dec_name(sub), sub.rec_size, s.storage_off)


def emit_source(model, g, prefix):
    out = ['// Generated from %s by tools/idlgen; do not edit.' % g.path.replace('\\', '/').split('/')[-1],
           '#include "%s"' % header_path(prefix, model, g)]
    incs = set()
    for s in g.schemas:
        for d in all_refs(s):
            if d.group is not g:
                incs.add(header_path(prefix, model, d.group))
    # The copies of entry unions' decoders call each member's decoder.
    entries = entry_users(g)
    for u in entries.values():
        for m in u.members:
            if m.schema.group is not g:
                incs.add(header_path(prefix, model, m.schema.group))
    for i in sorted(incs):
        out.append('#include "%s"' % i)
    out.append('#include "lib/libidl/idl_subr.h"')
    out += ['',
            '// Passed as the free callback of a release: marks, frees nothing.',
            'static void tlv_mark_token(void *ptr, void *flag)',
            '{',
            '\t(void)ptr;',
            '\t*(int *)flag = 1;',
            '}',
            '']
    # The exact-bytes decoders of records of fixed-width fields alone,
    # which the file's decoders call: the file's own declared here and
    # defined with their records, another file's defined here.
    fixes = fix_users(g)
    out += [fix_decoder(s)[0] + ';' for s in g.schemas if s.name in fixes] + ['']
    for name in sorted(fixes):
        if fixes[name].group is not g:
            out += fix_decoder(fixes[name]) + ['']
    for name in sorted(entries):
        out += entry_decoders(entries[name])
    for s in g.schemas:
        n = s.name
        fields = by_id = members = ext = secretf = 'nullptr'
        nfields = nmembers = nsecretf = 0
        if s.kind == 'record':
            out.append('static constexpr idl_field fields_%s[] = {' % n)
            out += [field_row(f) for f in s.fields]
            out.append('};')
            order = sorted(range(len(s.fields)), key=lambda i: s.fields[i].id)
            out.append('static constexpr uint16_t byid_%s[] = { %s };'
                       % (n, ', '.join(str(i) for i in order)))
            fields, by_id, nfields = 'fields_' + n, 'byid_' + n, len(s.fields)
            held = secret_field_indexes(s)
            if held:
                out.append('static constexpr uint16_t secretf_%s[] = { %s };'
                           % (n, ', '.join(str(i) for i in held)))
                secretf, nsecretf = 'secretf_' + n, len(held)
        elif s.kind in ('union', 'envelope'):
            out.append('static constexpr idl_member members_%s[] = {' % n)
            for m in s.members:
                out.append('\t{ 0x%xu, %d, &idl_schema_%s },' % (m.sel, int(m.byref), m.schema.name))
            out.append('};')
            members, nmembers = 'members_' + n, len(s.members)
        else:
            r, mp = n + '_rec', n + '_map'
            dec_tail = ', alloc, arg' if s.owns else ''
            out += [
                'static uint32_t ext_tlv_encode_%s(const void *rec, const void *map, void *buf, uint32_t len)' % n,
                '{', '\treturn tlv_encode_%s_0((const %s *)rec, (const %s *)map, buf, len);' % (n, r, mp), '}',
                'static int32_t ext_tlv_decode_%s(void *rec, void *map, const void *in, uint32_t len, idl_alloc_fn alloc, void *arg)' % n,
                '{', '\t(void)alloc;', '\t(void)arg;',
                '\treturn tlv_decode_%s_0((%s *)rec, (%s *)map, in, len%s);' % (n, r, mp, dec_tail), '}',
                'static void ext_tlv_release_%s(void *rec, void *map, idl_free_fn fr, void *arg)' % n,
                '{', '\ttlv_release_%s_0((%s *)rec, (%s *)map, fr, arg);' % (n, r, mp), '}',
                'static uint32_t ext_idr_encode_%s(const void *rec, void *buf, uint32_t len)' % n,
                '{', '\treturn idr_encode_%s_0((const %s *)rec, buf, len);' % (n, r), '}',
                'static int32_t ext_idr_decode_%s(void *rec, const void *in, uint32_t len, idl_alloc_fn alloc, void *arg)' % n,
                '{', '\t(void)alloc;', '\t(void)arg;',
                '\treturn idr_decode_%s_0((%s *)rec, in, len%s);' % (n, r, dec_tail), '}',
                'static void ext_idr_release_%s(void *rec, idl_free_fn fr, void *arg)' % n,
                '{', '\tidr_release_%s_0((%s *)rec, fr, arg);' % (n, r), '}',
                'static constexpr idl_extern_ops ext_%s = {' % n,
                '\text_tlv_encode_%s, ext_tlv_decode_%s, ext_tlv_release_%s,' % (n, n, n),
                '\text_idr_encode_%s, ext_idr_decode_%s, ext_idr_release_%s,' % (n, n, n),
                '};']
            ext = '&ext_' + n
        storage_off = getattr(s, 'storage_off', 0)
        magic_tlv = getattr(s, 'magic_tlv', 0)
        magic_idr = getattr(s, 'magic_idr', 0)
        out.append('constinit const idl_schema idl_schema_%s = {' % n)
        out.append('\t"%s", %s, %d, %d, %d, %d, %d,' % (n, SKIND[s.kind], int(s.net), int(s.owns),
                                                     int(s.compact), s.rec_size, s.map_size))
        out.append('\t%d, %s, %s, %d, %s, %d, 0x%x, 0x%x, tlv_mark_token, %s, %s,'
                   % (nfields, fields, by_id, nmembers, members, storage_off,
                      magic_tlv, magic_idr, ext, enc_name(s) if has_encoder(s) else 'nullptr'))
        out.append('\t%s, %d,' % (dec_name(s) if has_decoder(s) else 'nullptr', int(s.secret)))
        out.append('\t%s, %s,' % ((idr_enc_name(s), idr_dec_name(s)) if has_idr_codec(s) else ('nullptr', 'nullptr')))
        out.append('\t%s, %d,' % (secretf, nsecretf))
        out.append('};')
        if not s.attrs.get('nosize'):
            out.append('extern "C" const uint32_t tlv_rtti_sizeof_%s_0 = %d;' % (n, s.rec_size))
            out.append('extern "C" const uint32_t tlv_rtti_sizeof_map_%s_0 = %d;' % (n, s.map_size))
            if not s.compact:
                out.append('extern "C" const uint32_t idr_rtti_sizeof_%s_0 = %d;' % (n, s.rec_size))
        if s.compact:
            out += compact_functions(s)
        elif s.kind != 'extern':
            out += functions(s)
        if s.kind == 'record':
            out += [''] + record_encoder(g, s)
            if s.name in fixes:
                out += [''] + fix_decoder(s)
            out += [''] + record_decoder(s)
        elif has_encoder(s):
            out += [''] + union_encoder(g, s)
        if s.kind in ('union', 'envelope'):
            out += [''] + union_decoder(s)
        if has_idr_codec(s) and s.kind == 'record':
            out += [''] + idr_record_codec(s, True) + [''] + idr_record_codec(s, False)
        elif has_idr_codec(s):
            out += [''] + idr_union_encoder(s) + [''] + idr_union_decoder(s)
        out.append('')
    return '\n'.join(out) + '\n'


def functions(s):
    n = s.name
    r, m = n + '_rec', n + '_map'
    d = 'idl_schema_' + n
    alloc = 'alloc, arg' if s.owns else 'nullptr, nullptr'
    # Decoders the generator writes are called straight, not through the
    # schema's dispatch.
    tlv_dec = ('\treturn idl::tlv_decode_entry(%s, rec, map, in, len, %s);' % (dec_name(s), alloc)
               if has_decoder(s) else
               '\treturn idl_tlv_decode(&%s, rec, map, in, len, %s);' % (d, alloc))
    idr_dec = ('\treturn idl::idr_decode_entry(%s, rec, in, len, %s);' % (idr_dec_name(s), alloc)
               if has_idr_codec(s) else
               '\treturn idl_idr_decode(&%s, rec, in, len, %s);' % (d, alloc))
    # So are the encoders.
    tlv_enc = ('\treturn idl::tlv_encode_entry(%s, rec, map, buf, len);' % enc_name(s)
               if has_encoder(s) else '\treturn idl_tlv_encode(&%s, rec, map, buf, len);' % d)
    idr_enc = ('\treturn idl::idr_encode_entry(%s, rec, buf, len);' % idr_enc_name(s)
               if has_idr_codec(s) else '\treturn idl_idr_encode(&%s, rec, buf, len);' % d)
    return [
        '',
        'uint32_t tlv_encode_%s_0(const %s *rec, const %s *map, void *buf, uint32_t len)' % (n, r, m),
        '{', tlv_enc, '}',
        'int32_t tlv_decode_%s_0(%s *rec, %s *map, const void *in, uint32_t len%s)' % (n, r, m, decoder_args(s)),
        '{', tlv_dec, '}',
        'void tlv_release_%s_0(%s *rec, %s *map, idl_free_fn fr, void *arg)' % (n, r, m),
        '{', '\tidl_tlv_release(&%s, rec, map, fr, arg);' % d, '}',
        'uint32_t idr_encode_%s_0(const %s *rec, void *buf, uint32_t len)' % (n, r),
        '{', idr_enc, '}',
        'int32_t idr_decode_%s_0(%s *rec, const void *in, uint32_t len%s)' % (n, r, decoder_args(s)),
        '{', idr_dec, '}',
        'void idr_release_%s_0(%s *rec, idl_free_fn fr, void *arg)' % (n, r),
        '{', '\tidl_idr_release(&%s, rec, fr, arg);' % d, '}',
    ]


def compact_functions(s):
    n = s.name
    r, m = n + '_rec', n + '_map'
    d = 'idl_schema_' + n
    return [
        '',
        'uint32_t tlv_encode_%s_0(const %s *rec, const %s *map, void *buf, uint32_t len)' % (n, r, m),
        '{', '\treturn idl_ctlv_encode(&%s, rec, map, buf, len);' % d, '}',
        'int32_t tlv_decode_%s_0(%s *rec, %s *map, const void *in, uint32_t len, '
        'idl_alloc_fn alloc, void *arg)' % (n, r, m),
        '{', '\treturn idl_ctlv_decode(&%s, rec, map, in, len, alloc, arg);' % d, '}',
        'void tlv_release_%s_0(%s *rec, %s *map, idl_free_fn fr, void *arg)' % (n, r, m),
        '{', '\t(void)map;', '\tidl_ctlv_release(&%s, rec, fr, arg);' % d, '}',
    ]


def write_if_changed(path, text):
    try:
        with open(path, encoding='utf-8') as fp:
            if fp.read() == text:
                return
    except OSError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as fp:
        fp.write(text)
    os.replace(tmp, path)


def emit(model, outdir, prefix):
    check_group_cycles(model)
    os.makedirs(outdir, exist_ok=True)
    for g in model.groups:
        if not g.emit:
            continue
        write_if_changed(os.path.join(outdir, g.name + '.h'), emit_header(model, g, prefix))
        write_if_changed(os.path.join(outdir, g.name + '.cc'), emit_source(model, g, prefix))


def emit_registry(model, path, prefix):
    """A table of every loaded schema, for host tests and fuzzers."""
    out = ['// Generated by tools/idlgen; do not edit.',
           '#include "lib/libidl/idl_schema.h"']
    for g in sorted(model.groups, key=lambda g: g.name):
        out.append('#include "%s"' % header_path(prefix, model, g))
    out += ['',
            'struct idl_registry_entry {',
            '\tconst char *name;',
            '\tconst idl_schema *schema;',
            '};',
            '',
            'extern const idl_registry_entry idl_registry[];',
            'extern const uint32_t idl_registry_count;',
            '',
            'const idl_registry_entry idl_registry[] = {']
    names = sorted(n for n in model.schemas if not model.schemas[n].compact)
    for n in names:
        out.append('\t{ "%s", &idl_schema_%s },' % (n, n))
    out += ['};', 'const uint32_t idl_registry_count = %d;' % len(names)]
    # The compact schemas have TLV codecs of their own form only.
    cnames = sorted(n for n in model.schemas if model.schemas[n].compact)
    out += ['', 'extern const idl_registry_entry idl_compact_registry[];',
            'extern const uint32_t idl_compact_registry_count;',
            'const idl_registry_entry idl_compact_registry[] = {']
    for n in cnames:
        out.append('\t{ "%s", &idl_schema_%s },' % (n, n))
    if not cnames:
        out.append('\t{ nullptr, nullptr },')
    out += ['};', 'const uint32_t idl_compact_registry_count = %d;' % len(cnames)]
    write_if_changed(path, '\n'.join(out) + '\n')
