// Runs each folder's duckdb.sql in a fresh in-memory DuckDB, from inside the
// folder, its '/dev/stdout' replaced by duckdb.out; writes duckdb.status
// ({"error": null} or the message). usage: node duckdb_runner.mjs FOLDER...
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const require = createRequire(path.join(process.cwd(), 'package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');
const home = process.cwd();
for (const folder of process.argv.slice(2)) {
  process.chdir(folder);
  fs.writeFileSync('duckdb.out', '');
  let error = null;
  try {
    const script = fs.readFileSync('duckdb.sql', 'latin1').replaceAll("'/dev/stdout'", "'duckdb.out'");
    const db = await DuckDBInstance.create(':memory:');
    const connection = await db.connect();
    await connection.run(Buffer.from(script, 'latin1').toString('utf8'));
    connection.closeSync();
    db.closeSync();
  } catch (e) {
    error = String(e.message || e);
  }
  fs.writeFileSync('duckdb.status', JSON.stringify({ error }));
  process.chdir(home);
}
