import asyncio,sys,time,collections
PORT=int(sys.argv[1]);N=int(sys.argv[2]);PATH=sys.argv[3]
async def one(i):
    r,w=await asyncio.open_connection("127.0.0.1",PORT)
    p=PATH.replace("{i}",str(i))
    w.write(f"GET {p} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()); await w.drain()
    d=await asyncio.wait_for(r.read(),120); w.close(); return d.split(b" ",2)[1].decode() if d else "EMPTY"
async def main():
    t=time.monotonic(); res=await asyncio.gather(*[one(i) for i in range(N)],return_exceptions=True)
    print(collections.Counter(str(x) for x in res), "%.2fs"%(time.monotonic()-t))
asyncio.run(main())
