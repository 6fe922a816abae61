// An independent Sparkplug B codec (npm sparkplug-payload) on the other side
// of the codec tests. One payload per line on standard input, one answer per
// line on standard output.
//   node peer.js decode   hex payload -> JSON of what the codec reads
//   node peer.js encode   JSON payload (the codec's own input form) -> hex
// In the JSON, 64-bit integers travel as {"long": "<decimal>", "unsigned": b}
// so that no bit is lost in a JavaScript number. Decoded values are written
// as typed texts that keep every bit: "i:<decimal>" for integers, "f:<bits>"
// and "d:<bits>" (hex of the IEEE 754 value) for Float and Double, "b:true",
// "s:<text>", "x:<hex>" for bytes; null stays null.
'use strict';
const sparkplug = require('sparkplug-payload').get('spBv1.0');
const Long = require('long');
const readline = require('readline');

const INT_TYPES = ['Int8', 'Int16', 'Int32', 'Int64', 'UInt8', 'UInt16', 'UInt32', 'UInt64',
                   'DateTime'];

function typed(type, value) {
  if (value === null || value === undefined) return null;
  if (INT_TYPES.includes(type)) return 'i:' + value.toString();
  if (type === 'Float') {
    const b = Buffer.alloc(4);
    b.writeFloatBE(value);
    return 'f:' + b.toString('hex');
  }
  if (type === 'Double') {
    const b = Buffer.alloc(8);
    b.writeDoubleBE(value);
    return 'd:' + b.toString('hex');
  }
  if (type === 'Boolean') return 'b:' + value;
  if (type === 'String' || type === 'Text' || type === 'UUID') return 's:' + value;
  if (type === 'Bytes' || type === 'File') return 'x:' + Buffer.from(value).toString('hex');
  return type;  // DataSet, Template, PropertySet: only their kind is compared
}

function plain(v) {
  return v === undefined || v === null ? undefined : v.toString();
}

function decoded(hex) {
  const p = sparkplug.decodePayload(Buffer.from(hex, 'hex'));
  const out = {timestamp: plain(p.timestamp), seq: plain(p.seq), metrics: []};
  for (const m of p.metrics || []) {
    const r = {name: m.name, alias: plain(m.alias), timestamp: plain(m.timestamp), type: m.type,
               value: typed(m.type, m.value)};
    if (m.properties) {
      r.properties = {};
      for (const k of Object.keys(m.properties)) {
        r.properties[k] = typed(m.properties[k].type, m.properties[k].value);
      }
    }
    out.metrics.push(r);
  }
  return JSON.stringify(out);
}

function revive(key, v) {
  if (v !== null && typeof v === 'object' && typeof v.long === 'string') {
    return Long.fromString(v.long, !!v.unsigned);
  }
  if (v !== null && typeof v === 'object' && typeof v.bytes === 'string') {
    return new Uint8Array(Buffer.from(v.bytes, 'hex'));
  }
  return v;
}

function encoded(json) {
  return Buffer.from(sparkplug.encodePayload(JSON.parse(json, revive))).toString('hex');
}

const mode = process.argv[2];
const convert = mode === 'decode' ? decoded : mode === 'encode' ? encoded : null;
if (!convert) {
  process.stderr.write('usage: node peer.js decode|encode\n');
  process.exit(2);
}
const lines = readline.createInterface({input: process.stdin});
lines.on('line', (line) => {
  if (line.trim() !== '') process.stdout.write(convert(line.trim()) + '\n');
});
