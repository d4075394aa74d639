// Builds and evaluates a sheet with HyperFormula, the way the formula
// benchmark does with ours, and reports the best time of a few runs.
//   node hyperformula_eval.js <install folder> <sheet.json> <runs>
// The sheet is an array of rows; strings starting with "=" are formulas.
// Prints {"seconds": ..., "numeric_sum": ..., "text_chars": ..., "errors": ...}.
'use strict';
const fs = require('fs');
const path = require('path');

const [dir, file, runsText] = process.argv.slice(2);
const { HyperFormula } = require(require.resolve('hyperformula', { paths: [path.resolve(dir)] }));
const data = JSON.parse(fs.readFileSync(file, 'utf8'));
const runs = Number(runsText || '3');

let best = Infinity;
let values = null;
for (let k = 0; k < runs; ++k) {
  const start = process.hrtime.bigint();
  const hf = HyperFormula.buildFromArray(data, { licenseKey: 'gpl-v3' });
  values = hf.getSheetValues(0);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  best = Math.min(best, seconds);
  hf.destroy();
}
let numericSum = 0, textChars = 0, errors = 0;
data.forEach((row, r) => row.forEach((cell, c) => {
  if (typeof cell !== 'string' || !cell.startsWith('=')) return;
  const v = values[r][c];
  if (typeof v === 'number') numericSum += v;
  else if (typeof v === 'string') textChars += v.length;
  else if (v && typeof v === 'object') errors += 1;
}));
console.log(JSON.stringify({ seconds: best, numeric_sum: numericSum, text_chars: textChars, errors }));
