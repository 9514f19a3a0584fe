// Runs one join in Polars, lazily from the CSV files to a CSV file, and
// prints the seconds it took inside the process (the runtime's start-up
// left out). Each table is joined to the ones before it on the columns they
// share, or crossed with them where they share none.
// usage: node polars_join.mjs OUT.csv TABLE.csv...
// POLARS_TYPES=text reads every column as text; otherwise Polars infers
// the columns' types from the first rows.
import { closeSync, openSync, readSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const pl = require('nodejs-polars');

const [out, ...tables] = process.argv.slice(2);
const text = process.env.POLARS_TYPES === 'text';
// The column names: the first line, read from the file's first 64 KB only
// (the whole of a large file would not fit a string).
const header = (path) => {
  const fd = openSync(path, 'r');
  const head = Buffer.alloc(1 << 16);
  const n = readSync(fd, head, 0, head.length, 0);
  closeSync(fd);
  return head.subarray(0, n).toString('utf8').split('\n')[0].replace(/\r$/, '').split(',');
};
const start = process.hrtime.bigint();
let joined = null;
let columns = [];
for (const path of tables) {
  const names = header(path);
  const frame = pl.scanCSV(path, text ? { inferSchemaLength: 0 } : {});
  if (joined === null) {
    joined = frame;
  } else {
    const shared = names.filter((n) => columns.includes(n));
    joined = shared.length ? joined.join(frame, { on: shared, how: 'inner' }) : joined.join(frame, { how: 'cross' });
  }
  columns = [...new Set([...columns, ...names])];
}
await joined.sinkCSV(out).collect();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(seconds.toFixed(3));
