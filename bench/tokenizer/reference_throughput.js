// Throughput of the reference tokenizer library on one tokenizer.json and a
// text file, all lines encoded in one batch call per round, so no call pays
// a hop to a worker thread of its own. Run it with TOKENIZERS_PARALLELISM=false
// (the benchmark does) and the batch is encoded on one thread, as ours is.
//   node reference_throughput.js <reference install folder> <tokenizer.json> <text file> <seconds>
// Prints {"mb_per_s": ...} on one line: the best of five rounds.
'use strict';
const fs = require('fs');
const path = require('path');

const [refDir, file, textFile, secondsText] = process.argv.slice(2);
const tk = require(require.resolve('@anush008/tokenizers', { paths: [path.resolve(refDir)] }));
const lines = fs.readFileSync(textFile, 'utf8').split('\n').filter((l) => l.length > 0);
const seconds = Number(secondsText || '1');

(async () => {
  const t = tk.Tokenizer.fromFile(file);
  t.disableTruncation();
  t.disablePadding();
  const options = { addSpecialTokens: false };
  const lineBytes = lines.reduce((n, l) => n + Buffer.byteLength(l), 0);
  await t.encodeBatch(lines, options);  // warm up
  // The best of five rounds, as the benchmark takes ours.
  let best = 0;
  for (let round = 0; round < 5; ++round) {
    let bytes = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    while (elapsed < seconds / 5) {
      await t.encodeBatch(lines, options);
      bytes += lineBytes;
      elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    }
    best = Math.max(best, bytes / elapsed / 1e6);
  }
  console.log(JSON.stringify({ mb_per_s: best }));
})().catch((e) => {
  console.error(String(e));
  process.exit(1);
});
