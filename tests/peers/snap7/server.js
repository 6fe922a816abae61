// The Snap7 S7 server of node-snap7, for the tests of our S7 client: a server
// written by others. Prints "port N" once it listens on 127.0.0.1.
//   node server.js --port N [--db N:SIZE]... [--m SIZE] [--i SIZE] [--q SIZE]
//                  [--set AREA@OFFSET=HEX]...   (AREA: DBn, M, I or Q)
'use strict';
const snap7 = require('node-snap7');

const args = process.argv.slice(2);
let port = 102;
const dbs = new Map();
const sets = [];
// Markers, inputs and outputs, registered only when given a size.
const areas = new Map();
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  const v = args[++i];
  if (a === '--port') port = Number(v);
  else if (a === '--db') {
    const [n, size] = v.split(':').map(Number);
    dbs.set(n, Buffer.alloc(size));
  } else if (a === '--m' || a === '--i' || a === '--q') {
    areas.set(a.slice(2).toUpperCase(), Buffer.alloc(Number(v)));
  } else if (a === '--set') sets.push(v);
  else {
    console.error(`snap7 server: unknown option ${a}`);
    process.exit(2);
  }
}
for (const s of sets) {
  const m = /^(DB(\d+)|M|I|Q)@(\d+)=([0-9a-fA-F]+)$/.exec(s);
  const mem = !m ? undefined : m[2] !== undefined ? dbs.get(Number(m[2])) : areas.get(m[1]);
  if (!mem) {
    console.error(`snap7 server: bad --set ${s}`);
    process.exit(2);
  }
  Buffer.from(m[4], 'hex').copy(mem, Number(m[3]));
}

const srv = new snap7.S7Server();
srv.SetParam(srv.LocalPort, port);
for (const [n, buf] of dbs) srv.RegisterArea(srv.srvAreaDB, n, buf);
const codes = {M: srv.srvAreaMK, I: srv.srvAreaPE, Q: srv.srvAreaPA};
for (const [name, buf] of areas) srv.RegisterArea(codes[name], buf);
srv.StartTo('127.0.0.1', (err) => {
  if (err) {
    console.error(`snap7 server: ${srv.ErrorText(err)}`);
    process.exit(1);
  }
  console.log(`port ${port}`);
});
const stop = () => {
  srv.Stop();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
