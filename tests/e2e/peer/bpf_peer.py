# A capture filter as libpcap compiles it for an Ethernet interface
# (dumpcap -d), assembled into the filter machine's instructions.
#   compile IF SHIFT FILTER...: one "code jt jf k" line per instruction,
#   every packet offset moved SHIFT bytes on (the bytes the capture puts in
#   front of the Ethernet header); "error ..." when dumpcap fails.
import re, subprocess, sys

SIZES = {'': 0x00, 'h': 0x08, 'b': 0x10}
ALU = {'add': 0x00, 'sub': 0x10, 'mul': 0x20, 'div': 0x30, 'or': 0x40, 'and': 0x50, 'lsh': 0x60, 'rsh': 0x70}
JMP = {'jeq': 0x10, 'jgt': 0x20, 'jge': 0x30, 'jset': 0x40}


def num(s):
    return int(s, 0) & 0xffffffff


def assemble(lines, shift):
    out = []
    for line in lines:
        m = re.match(r'\((\d+)\)\s+(\w+)\s*(.*)$', line.strip())
        if not m:
            continue
        pc, op, arg = int(m.group(1)), m.group(2), m.group(3).strip()
        jt = jf = 0
        j = re.match(r'(.*?)\s+jt (\d+)\s+jf (\d+)$', arg)
        if j:
            arg, jt, jf = j.group(1).strip(), int(j.group(2)) - pc - 1, int(j.group(3)) - pc - 1
        code, k = None, 0
        if op in ('ld', 'ldh', 'ldb', 'ldx', 'ldxb'):
            cls = 0x01 if op.startswith('ldx') else 0x00
            size = SIZES[op[3:] if cls else op[2:]]
            if arg in ('#pktlen', '#len', 'len'):
                code = cls | 0x80
            elif arg.startswith('#'):
                code, k = cls | 0x00, num(arg[1:])
            elif arg.startswith('M['):
                code, k = cls | 0x60, num(arg[2:-1])
            elif arg.startswith('4*(['):
                code, k = 0x01 | 0x10 | 0xa0, num(arg[4:arg.index(']')]) + shift
            elif arg.startswith('[x + '):
                code, k = cls | size | 0x40, num(arg[5:-1]) + shift
            elif arg.startswith('['):
                code, k = cls | size | 0x20, num(arg[1:-1]) + shift
        elif op in ('st', 'stx'):
            code, k = (0x02 if op == 'st' else 0x03), num(arg[2:-1])
        elif op in ALU:
            code = 0x04 | ALU[op] | (0x08 if arg == 'x' else 0)
            k = 0 if arg == 'x' else num(arg[1:])
        elif op == 'neg':
            code = 0x84
        elif op == 'ja':
            code, k = 0x05, num(arg) - pc - 1
        elif op in JMP:
            code = 0x05 | JMP[op] | (0x08 if arg == 'x' else 0)
            k = 0 if arg == 'x' else num(arg[1:])
        elif op == 'ret':
            code, k = (0x16, 0) if arg in ('a', 'A') else (0x06, num(arg[1:]))
        elif op == 'tax':
            code = 0x07
        elif op == 'txa':
            code = 0x87
        if code is None:
            raise ValueError('cannot assemble: ' + line.strip())
        out.append((code, jt, jf, k))
    return out


if sys.argv[1] == 'compile':
    ifname, shift, flt = sys.argv[2], int(sys.argv[3]), ' '.join(sys.argv[4:])
    r = subprocess.run(['dumpcap', '-d', '-f', flt, '-i', ifname], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        print('error', r.stderr.strip().replace('\n', ' '))
        sys.exit(0)
    for code, jt, jf, k in assemble(r.stdout.splitlines(), shift):
        print(code, jt, jf, k)
