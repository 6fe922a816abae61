// An EtherNet/IP client written by others (st-ethernet-ip), pointed at our
// fake Logix controller: it reads the tags named on the command line and
// prints one JSON line per tag, {"tag": ..., "value": ...}, or
// {"tag": ..., "error": ...}. Exit status 0 when the session and the
// connection were made.
//   node peer.js <port> <tag> [<tag> ...]      ("Program:P.Tag" for program tags)
const { Controller, Tag } = require('st-ethernet-ip');
// The client always dials the standard port; the fake listens on a free one.
const config = require('st-ethernet-ip/dist/config');

async function main() {
  const [port, ...names] = process.argv.slice(2);
  config.EIP_PORT = Number(port);
  const plc = new Controller(true);
  plc.timeout_sp = 5000;
  // No tag list and no controller properties: only the reads themselves.
  await plc.connect('127.0.0.1', 0, false);
  for (const name of names) {
    let tag;
    const m = /^Program:([^.]+)\.(.+)$/.exec(name);
    tag = m ? new Tag(m[2], m[1]) : new Tag(name);
    try {
      await plc.readTag(tag);
      // 64-bit integers arrive as BigInt, which JSON cannot write.
      const value = typeof tag.value === 'bigint' ? Number(tag.value) : tag.value;
      console.log(JSON.stringify({ tag: name, value }));
    } catch (e) {
      const why = e && e.generalStatusCode !== undefined ? 'status ' + e.generalStatusCode : String(e && e.message ? e.message : e);
      console.log(JSON.stringify({ tag: name, error: why }));
    }
  }
  await plc.disconnect();
}

main().then(() => process.exit(0), (e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
