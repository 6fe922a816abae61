// Talks to an MC protocol server with the mcprotocol client (written by
// others) and prints what it read as one line "RESULT <json>".
//   node check.js PORT FRAME        FRAME: 1E or 3E
// Only what this client version handles is asked: under 1E it misreads the
// answer to its own writes, so 1E is checked with reads; under 3E it reports
// every write as failed even when accepted, so writes are checked by
// reading them back.
const mc = require('mcprotocol');

const port = Number(process.argv[2]);
const frame = process.argv[3] || '1E';
const conn = new mc();
const items = { WORDS: 'D100,2', BITS: 'M20,3', WRITTEN: 'D300,2', HIGH: 'D7000,1' };
const quit = (code, text) => { console.log(text); process.exit(code); };
setTimeout(() => quit(3, 'RESULT {"error":"timeout"}'), 15000);

const readAll = (names) => {
  conn.addItems(names);
  conn.readAllItems((bad, values) => quit(0, 'RESULT ' + JSON.stringify(values)));
};

conn.initiateConnection({ port, host: '127.0.0.1', ascii: false, frame, octalInputOutput: false }, (err) => {
  if (err !== undefined) quit(2, 'RESULT ' + JSON.stringify({ error: String(err) }));
  conn.setTranslationCB((tag) => items[tag]);
  if (frame === '1E') {
    readAll(['WORDS', 'BITS', 'HIGH']);
  } else {
    conn.writeItems('WRITTEN', [666, 777], () => readAll(['WORDS', 'WRITTEN', 'HIGH']));
  }
});
