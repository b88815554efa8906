# The peer's side of the interface-card tests: a card's connection made by
# hand. "replay ADDR PORT RECORDS HEXTAIL": connects, sends the first frame
# fesim recorded (its identification, [length high][length low][bytes]),
# then the bytes HEXTAIL, and prints "closed" when the kernel ends the
# connection within 20 s, else "open".
import socket, sys, time


def replay(addr, port, records, tail):
    with open(records, "rb") as f:
        data = f.read()
    n = data[0] << 8 | data[1]
    first = data[2:2 + n]
    s = socket.create_connection((addr, int(port)), timeout=5)
    s.sendall(first)
    time.sleep(0.5)
    s.sendall(bytes.fromhex(tail))
    s.settimeout(1)
    end = time.time() + 20
    while time.time() < end:
        try:
            got = s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            print("closed")
            return
        if not got:
            print("closed")
            return
    print("open")


if __name__ == "__main__":
    if sys.argv[1] == "replay":
        replay(*sys.argv[2:6])
