"""Self-test of the schema compiler: layouts that the message tables state,
the checks that must stop a build, and generated headers that compile."""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import idlemit  # noqa: E402
import idllayout  # noqa: E402
import idlparse  # noqa: E402

PRIMITIVES = os.path.join(ROOT, 'schema', 'primitives.idl')
RTSMSG = os.path.join(ROOT, 'schema', 'rtsmsg.idl')
INFO = os.path.join(ROOT, 'schema', 'info.idl')

# Message tables of other schema groups, written in the schema format with every
# size and offset they state; the layout must reproduce each one.
LATER = {
    # An extern that another file's records list: its header must reach them.
    'sockaddr_adapter.idl': '''
extern sockaddr_idl size=36 map=16 header=sockaddr_idl.h owns nosize
''',
    'ifl.idl': '''
record ifl_msg_pfe_addr idr=4
  2 addr u32 idr=0
end
record ifl_msg size=188 idr=164 tlv=552
  1 hdr rts_hdr idr=0
  2 reserved u64:any idr=V+0
  3 subunit u32 idr=V+8
  4 devidx u16 idr=V+12
  5 ifl_index ifl_idx idr=V+16
  6 flags u32 idr=V+20
  7 v7 u16 idr=V+24
  8 snmp idx idr=V+28
  9 v9 u32 idr=V+32
  10 change_time timeval idr=V+36
  11 updown_time timeval idr=V+44
  12 generation u32 idr=V+52
  13 chg_flags u32 idr=V+56
  14 name bytes idr=V+60
  15 lladdr list<sockaddr_idl> idr=V+0
  16 linkparams bytes idr=V+0
  17 info_fmt u8 idr=V+0
  18 transitions u16 idr=V+2
  19 rate u64 idr=V+4
  20 pfe_addr bytes idr=V+12
  21 pfe_kind u8 idr=V+0
  22 v22 u8 idr=V+1
  23 priv_flags u32:any idr=V+4
  24 token u32 idr=V+8
  26 v26 idx idr=V+12
  27 v27 u16 idr=V+16
  28 v28 u64 idr=V+20
  29 pc_flags u32 idr=V+28
  30 v30 u32 idr=V+32
  31 v31 u16 idr=V+36
  33 phys_idx u16 idr=V+38
  32 pfe_addrs list<ifl_msg_pfe_addr> idr=V+40
  34 v34 u32:any idr=V+0
end
extend rts_msg
  6 ifl_msg
end
''',
    'gencfg.idl': '''
record gencfg_type_default idr=4
  1 slot u16 idr=0
end
record gencfg_type_peer_mask idr=16
  1 mask u32[4] idr=0
end
union gencfg_peer_index_type size=20
  0 gencfg_type_default
  1 gencfg_type_default as=ifd
  2 gencfg_type_peer_mask
end
record gencfg_peerinfo map=8 idr=20
  1 v1 u16 idr=0
  2 kind u8 idr=2
  3 which gencfg_peer_index_type idr=4
end
record gencfg_depinfo map=4 idr=20
  1 dtype u8 idr=0
  2 kflags u8 idr=1
  3 major u16 idr=2
  4 minor u16 idr=4
  5 v5 u64:any idr=8
  6 key bytes idr=16
end
record gencfg_msg size=96 map=32
  1 hdr rts_hdr idr=0
  2 v2 u64:any idr=V+0
  3 major u16 idr=V+8
  4 minor u16 idr=V+10
  5 v5 u16 idr=V+12
  6 v6 u16 idr=V+14
  7 v7 u8 idr=V+16
  14 v14 u16 idr=V+18
  8 flags u32 idr=V+20
  9 id u32 idr=V+24
  10 data bytes idr=V+28
  11 key bytes idr=V+0
  12 deps list<gencfg_depinfo> idr=V+0
  15 peers list<gencfg_peerinfo> idr=V+0
  16 external u16 idr=V+0
end
''',
    'ntbl.idl': '''
record ntbl_msg size=64 map=16
  1 hdr rts_hdr idr=0
  2 v2 u64:any idr=V+0
  3 id u16 idr=V+8
  4 kind u8 idr=V+10
  5 name bytes idr=V+12
  6 data bytes idr=V+0
  7 flags u8 idr=V+0
end
''',
    'ksync.idl': '''
record ksync size=32 map=4 idr=32
  1 v1 u16 idr=0
  2 v2 u32 idr=4
  3 v3 u64:any idr=8
  4 v4 u64:any idr=16
  5 v5 u64:any idr=24
end
record ksync_msg map=20 idr=100
  1 hdr rts_hdr idr=0
  2 state u16 idr=V+0
  3 seq u32 idr=V+4
  4 cookie u64:any idr=V+8
  5 v5 u64:any idr=V+16
  6 v6 u32 idr=V+24
  7 v7 u64 idr=V+28
  8 v8 u8 idr=V+36
  9 k ksync idr=V+40
end
''',
    'ddos.idl': '''
record ddos_protocol_fpc_params size=20 map=4
  1 fpc_slot u16 rec=0
  2 fpc_ops u32:any rec=4
  3 s1 u16 rec=8
  4 s2 u16 rec=10
  5 s3 u16 rec=12
  6 s4 u16 rec=14
  7 fpc_flags u32 rec=16
end
record ddos_protocol_params size=164 map=12
  1 short_name char[16] rec=0
  2 name char[24] rec=16
  3 description char[48] rec=40
  4 proto_id u16 rec=88
  5 param_ops u64:any rec=92
  6 priority u8 rec=100
  7 flags u32 rec=104
  8 rate u32 rec=108
  9 burst u32 rec=112
  10 recover_time u32 rec=116
  11 fpc_params list<ddos_protocol_fpc_params> rec=120
  12 option_1 u8 rec=128
  13 option_2 u8 rec=129
  14 option_3 u8 rec=130
  15 option_4 u8 rec=131
  16 option_5 u8 rec=132
  17 aux_value_1 u32 rec=136
  18 aux_value_2 u32 rec=140
  19 aux_value_3 u32 rec=144
  20 aux_time_1 u32 rec=148
  21 aux_time_2 u32 rec=152
  22 aux_time_3 u32 rec=156
  23 option_6 u8 rec=160
  24 option_7 u8 rec=161
  25 option_8 u8 rec=162
end
''',
    'netorder.idl': '''
order network
record if_msg_ifd_mup_down size=20 map=4 idr=20
  1 ifd_index u32 idr=0 bit=0
  2 flags u32 idr=4 bit=1
  3 speed u64 idr=8 bit=2
  4 duplex u8 idr=16 bit=3
end
record if_msg_ifd_alarm_cmd size=40 map=4 idr=40
  1 ifd_index u32 idr=0
  2 alarm_class byte[7] idr=4
  3 alarm_mask u32[7] idr=12
end
record pfe_msg_peer_ack_idl size=24 map=4 idr=20
  1 cookie u32 idr=0
  2 flags u32 idr=4
  3 seq u32 idr=8
  4 cookie64 u64 idr=12 rec=16
end
record if_msg_ifd_bulk_mup_down size=8 map=8 idr=4
  1 entries list<if_msg_ifd_mup_down> idr=0
end
''',
}


class Tree:
    def __init__(self, files):
        self.dir = tempfile.mkdtemp(prefix='idlgen-test-')
        self.paths = []
        for name, text in files.items():
            p = os.path.join(self.dir, name)
            with open(p, 'w') as fp:
                fp.write(text)
            self.paths.append(p)

    def close(self):
        shutil.rmtree(self.dir)


def build(extra, with_later=False):
    files = dict(LATER) if with_later else {}
    files.update(extra)
    t = Tree(files)
    try:
        m = idlparse.load(t.paths + [PRIMITIVES, RTSMSG, INFO])
        idllayout.lay_out(m)
        return m
    finally:
        t.close()


class stated_layouts(unittest.TestCase):
    def test_message_tables_of_other_groups(self):
        m = build({}, with_later=True)
        self.assertEqual(m.schemas['ifl_msg'].rec_size, 188)
        self.assertEqual(m.schemas['gencfg_msg'].map_size, 32)
        self.assertEqual(m.schemas['ksync_msg'].map_size, 20)
        self.assertEqual(m.schemas['ddos_protocol_params'].map_size, 12)
        self.assertEqual(m.schemas['sockaddr_idl'].rec_size, 36)
        # member type 6 joined the envelope
        self.assertIn(6, [x.sel for x in m.schemas['rts_msg'].members])

    def test_u16_arrays_and_any_width_u16(self):
        # A u16 array's count is a word; the next u16 follows its entries
        # unpadded, a word after them starts on a multiple of 4.
        m = build({'v.idl': 'record v size=28 map=4 idr=20 tlv=64\n'
                            ' 1 a u16[] idr=0\n 2 b u16 idr=V+0\n 3 c u16:any idr=V+2\n'
                            ' 4 d u16 idr=V+4\n 5 e u16[] idr=V+8\n 6 f u16 idr=V+0\nend\n'})
        v = m.schemas['v']
        self.assertTrue(v.owns)
        self.assertEqual([f.type.kind for f in v.fields][:3], ['u16vec', 'scalar', 'scalar'])
        self.assertEqual(v.fields[2].type.scalar, 'any16')

    def test_u64_arrays(self):
        # A u64 array is a list head in the record, a count word and 8-byte
        # entries on 4-byte boundaries in the image, an empty item in TLV.
        m = build({'w.idl': 'record w size=24 map=4 idr=16 tlv=40\n'
                            ' 1 a u32 idr=0\n 2 b u64[] idr=4\n 3 c u64[] idr=V+0\n'
                            ' 4 d u32 idr=V+0\nend\n'})
        w = m.schemas['w']
        self.assertTrue(w.owns)
        self.assertEqual([f.type.kind for f in w.fields], ['scalar', 'u64vec', 'u64vec', 'scalar'])
        self.assertEqual([f.off for f in w.fields], [0, 4, 12, 20])

    def test_bit_fields_and_packed_records(self):
        # Labels packed into one 64-bit bit string; each travels unpacked.
        m = build({'b.idl': 'record b size=16 idr=16 tlv=48\n'
                            ' 1 op u8 idr=0\n'
                            ' 2 l1 bits<20> rec=4 shift=0 idr=4\n'
                            ' 3 l2 bits<20> rec=4 shift=20 idr=8\n'
                            ' 4 mtu u32 idr=12 rec=12\nend\n'
                            'record p size=6 idr=8 packed\n 1 bw u32\n 2 hi u8\n 3 act u8\nend\n'
                            'record q size=52\n 1 s p[8] rec=0\n 2 x u32 rec=48\nend\n'})
        self.assertEqual(m.schemas['b'].fields[2].shift, 20)
        self.assertEqual(m.schemas['p'].rec_align, 1)

    def test_leading_word_and_empty_trailing_array(self):
        # A record word neither form carries moves every field, not the
        # image; an empty byte array adds nothing to either.
        m = build({'w.idl': 'record w size=16 map=4 idr=12 tlv=44 lead=4\n'
                            ' 1 a u32 idr=0 rec=4\n 2 b u8 idr=4 rec=8\n 3 c u32 idr=8 rec=12\n'
                            ' 4 z byte[0] idr=12\nend\n'})
        w = m.schemas['w']
        self.assertEqual([f.off for f in w.fields], [4, 8, 12, 16])

    def test_union_sizes(self):
        m = build({}, with_later=True)
        u = m.schemas['gencfg_peer_index_type']
        self.assertEqual((u.rec_size, u.map_size, u.storage_off), (20, 4, 4))
        info = m.schemas['rts_msg_info']
        self.assertEqual(info.rec_size, 220)
        # room for the largest in-place member map of the whole item set
        # (the SONET triggers' 32 words), not just of the members built
        self.assertEqual(info.map_size, 128)

    def test_secret_fields_mark_what_holds_them(self):
        # A secret field marks its record, and every record, union and list
        # that can hold it; the others stay unmarked and keep their codecs.
        m = build({'s.idl': 'record pw size=8 map=4\n 1 n u32\n 2 p byte[4] secret\nend\n'
                            'record outer\n 1 a u32\n 2 w pw\nend\n'
                            'record plain size=4 map=4\n 1 a u32\nend\n'
                            'union su\n 1 outer\n 2 plain\nend\n'
                            'record holder\n 1 l ptrlist<su>\nend\n'})
        s = m.schemas
        self.assertEqual([s[n].secret for n in ('pw', 'outer', 'plain', 'su', 'holder')],
                         [True, True, False, True, True])
        self.assertFalse(s['pw'].owns)
        # The walk for secrets reads only the fields that are or can hold one.
        self.assertEqual([idlemit.secret_field_indexes(s[n]) for n in ('pw', 'outer', 'plain', 'holder')],
                         [[1], [1], [], [0]])
        self.assertTrue(idlemit.field_row(s['pw'].fields[1]).split('},')[0].endswith(', 1, 0 '))

    def test_union_map_storage(self):
        m = build({'u.idl': 'union u mapstorage=64\n 1 timeval\nend\n'})
        self.assertEqual(m.schemas['u'].map_size, 64)


class checks_that_fail_the_build(unittest.TestCase):
    def bad(self, text, want):
        with self.assertRaises(idlparse.SchemaError) as cm:
            build({'bad.idl': text})
        self.assertIn(want, str(cm.exception))

    def test_stated_offsets_and_sizes(self):
        self.bad('record a\n 1 x u8 idr=0\n 2 y u32 idr=2\nend\n', 'IDR offset is 4')
        self.bad('record a\n 1 x bytes\n 2 y u16 idr=V+2\nend\n', 'IDR offset is V+0')
        # a 64-bit scalar sits on a 4-byte boundary in host-order records
        self.bad('record a size=16\n 1 x u8\n 2 y u64\nend\n', 'record size is 12')
        self.bad('record a map=4\n 1 x timeval\nend\n', 'presence-map size is 8')
        self.bad('record a idr=8\n 1 x bytes\nend\n', 'IDR image of the all-zero record is 4')
        self.bad('record a tlv=12\n 1 x u64\nend\n', 'TLV encoding of the all-zero record is 16')
        self.bad('record a\n 1 x u8 rec=0\n 2 y u16 rec=1\nend\n', 'record offset is 2')
        self.bad('record a\n 1 x u8 bit=1\nend\n', 'presence bit is 0')

    def test_malformed_schemas(self):
        self.bad('record a\n 1 x u8\n 1 y u8\nend\n', 'id 1 already used')
        self.bad('record a\n 1 x u8\n 2 x u8\nend\n', 'declared twice')
        self.bad('record a\n 1 x u12\nend\n', 'unknown schema u12')
        self.bad('record a\n 1 x char[0]\nend\n', 'empty array')
        self.bad('record a\n 1 x u32[0]\nend\n', 'empty array')
        self.bad('record a lead=2\n 1 x u8\nend\n', 'lead= is whole words')
        self.bad('record a\n 1 x nosuch\nend\n', 'unknown schema nosuch')
        self.bad('record a\n 1 x list<a>\nend\n', 'contains itself')
        self.bad('record a\n 1 x u8\n', 'not closed')
        self.bad('union u\n 1 idx\n 1 nh_idx\nend\n', 'selector 0x1 already given')
        self.bad('record timeval\n 1 x u8\nend\n', 'already defined')
        self.bad('record a\n 1 int u8\nend\n', 'not a usable name')
        self.bad('extend rts_hdr\n 1 idx\nend\n', 'not a union')
        self.bad('union u storage=2\n 1 timeval\nend\n', 'storage=2 is less')
        self.bad('record a\n 1 x timeval\nend\nunion u mapstorage=4\n 1 a\nend\n', 'mapstorage=4 is less')
        self.bad('record a\n 1 x bits<4>\nend\n', 'takes rec= and shift=')
        self.bad('record a\n 1 x u8 shift=1\nend\n', 'takes rec= and shift=')
        self.bad('record a\n 1 x u32\n 2 y bits<4> rec=2 shift=0\nend\n', 'overlaps')
        self.bad('record a\n 1 x bits<33> rec=0 shift=0\nend\n', '1 to 32 bits')

    def test_compact_form(self):
        m = build({'blob.idl': 'order compact\nrecord k\n 1 a u8\n 2 b bytes\nend\n'
                   'record r map=12\n 3 x u32[]\n 1 key k\n 2 y byte[3]\nend\n'})
        r = m.schemas['r']
        self.assertTrue(r.compact and r.owns)
        self.assertEqual(r.map_size, 12)
        self.bad('order compact\nunion u\n 1 idx\nend\n', 'records only')
        self.bad('order compact\nrecord a\n 1 x list<a>\nend\n', 'no compact form')
        self.bad('order compact\nrecord a\n 1 x u32:any\nend\n', 'no compact form')
        self.bad('order compact\nrecord a\n 65536 x u8\nend\n', '16 bits')
        self.bad('order compact\nrecord a tlv=8\n 1 x u8\nend\n', 'no meaning in the compact form')
        # A host-order record of fixed fields nests as its own TLV form;
        # arrays of records are an item a slot unless marked image.
        m = build({'blob.idl': 'order compact\nrecord p map=8\n 1 a u16\n 2 i ifl_idx\nend\n'
                   'record q map=52\n 1 ps p[2] image\n 2 s p[2]\n 3 one p image\nend\n'})
        q = m.schemas['q']
        self.assertEqual([idlemit.field_row(f).split('},')[0].endswith(', 0, %d ' % i)
                          for f, i in zip(q.fields, (1, 0, 1))], [True] * 3)
        self.bad('order compact\nrecord a\n 1 x u8\nend\nrecord b\n 1 y a[2] image\n 2 z bytes\nend\n'
                 'record c\n 1 w b image\nend\n', 'image is of records of fixed size')
        self.bad('order compact\nrecord a\n 1 x u8 image\nend\n', 'image is of records of fixed size')
        self.bad('record a\n 1 x timeval image\nend\n', 'image belongs to the compact form')
        self.bad('order compact\nrecord a\n 1 x timeval[2]\nend\n', 'of compact ones')
        with self.assertRaises(idlparse.SchemaError) as cm:
            build({'h.idl': 'record h\n 1 s bytes\nend\n',
                   'c.idl': 'order compact\nrecord c\n 1 x h\nend\n'})
        self.assertIn('of fixed fields', str(cm.exception))
        with self.assertRaises(idlparse.SchemaError) as cm:
            build({'c.idl': 'order compact\nrecord c\n 1 x u8\nend\n',
                   'h.idl': 'record h\n 1 s c\nend\n'})
        self.assertIn('not of one form', str(cm.exception))

    def test_nesting_deeper_than_the_decoders_follow(self):
        text = 'record d0\n 1 x u8\nend\n'
        for i in range(1, 17):
            text += 'record d%d\n 1 x d%d\nend\n' % (i, i - 1)
        self.bad(text, 'nests 17 deep')


class generated_code(unittest.TestCase):
    """The emitted static_asserts tie the C++ records to the computed
    layout; compiling those message tables proves both agree."""

    @unittest.skipUnless(shutil.which('g++'), 'no C++ compiler')
    def test_headers_compile_with_the_stated_layouts(self):
        files = dict(LATER)
        files['sockaddr_idl.h'] = ('#pragma once\n#include "lib/libidl/idl.h"\n'
                                   'struct sockaddr_idl_rec { uint32_t w[9]; };\n'
                                   'struct sockaddr_idl_map { uint32_t w[4]; };\n')
        t = Tree(files)
        try:
            idls = [p for p in t.paths if p.endswith('.idl')]
            m = idlparse.load(idls + [PRIMITIVES, RTSMSG, INFO])
            idllayout.lay_out(m)
            out = os.path.join(t.dir, 'gen', 'schema')
            idlemit.emit(m, out, 'schema')
            configs = [(cc, []) for cc in ('g++', 'clang++') if shutil.which(cc)]
            # The 32-bit model proves the records are the same there, where
            # the C++ library for it is installed.
            if shutil.which('clang++') and subprocess.run(
                    ['clang++', '-m32', '-std=gnu++20', '-fsyntax-only', '-x', 'c++', '-'],
                    input='#include <cstdint>\n', capture_output=True, text=True).returncode == 0:
                configs.append(('clang++', ['-m32']))
            names = ('ifl', 'sockaddr_adapter', 'gencfg', 'ntbl', 'ksync', 'ddos', 'netorder', 'rtsmsg', 'info')
            jobs = [(cc, bits, name) for name in names for cc, bits in configs]

            def compile_one(job):
                cc, bits, name = job
                return subprocess.run(
                    [cc, '-std=gnu++20', '-fsyntax-only', '-ffreestanding', '-Wall', '-Werror',
                     '-iquote', ROOT, '-iquote', os.path.join(t.dir, 'gen'), '-iquote', t.dir]
                    + bits + [os.path.join(out, name + '.cc')],
                    capture_output=True, text=True)

            # Each file is its own unit (their static helpers share names);
            # compiled side by side, a loaded machine still gets through them.
            with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
                for (cc, bits, name), r in zip(jobs, pool.map(compile_one, jobs)):
                    self.assertEqual(r.returncode, 0, '%s %s %s:\n%s%s' % (cc, bits, name, r.stdout, r.stderr))
        finally:
            t.close()


if __name__ == '__main__':
    unittest.main()
