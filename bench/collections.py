# Twin of collections.ks: dict, set, heapq, deque and OrderedDict doing the
# same operations and printing the same checksums.
import heapq
from collections import OrderedDict, deque


def main():
    m = 1000000007

    h = {}
    total = 0
    for i in range(500000):
        h[i * 7] = i
    for i in range(500000):
        total = (total + h.get(i * 7, 0) + h.get(i * 7 + 1, 1)) % m
    print("hashmap int", total, len(h))

    hs = {}
    ssum = 0
    for i in range(500000):
        hs["k" + str(i % 100000)] = i
    for i in range(500000):
        ssum = (ssum + hs.get("k" + str(i % 120000), 3)) % m
    print("hashmap string", ssum, len(hs))

    s = set()
    hits = 0
    for i in range(500000):
        s.add((i * 13) % 300000)
    for i in range(500000):
        if i in s:
            hits += 1
    print("set", hits, len(s))

    pq = []
    x = 12345
    for i in range(500000):
        x = (x * 1103515245 + 12345) % 2147483648
        heapq.heappush(pq, ((x % 1000000) * 1000000 + i, i))
    psum = 0
    for k in range(1, 500001):
        top = pq[0][1]
        heapq.heappop(pq)
        psum = (psum + k * (top % 1000)) % m
    print("priority", psum, len(pq))

    d = deque()
    for i in range(250000):
        d.append(i)
        d.appendleft(i)
    lsum = 0
    for i in range(250000):
        lsum = (lsum + d.popleft() * 3 + d.pop()) % m
    print("linkedlist", lsum, len(d))

    om = OrderedDict()
    for i in range(300000):
        om[i] = i
    for i in range(400000):
        om.move_to_end((i * 7) % 300000)
    osum = 0
    for k in range(1, 300001):
        osum = (osum + k * om.popitem(last=False)[1]) % m
    print("orderedmap", osum, len(om))


main()
