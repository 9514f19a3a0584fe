// Runs one join in an in-memory DuckDB and prints the seconds the statement
// took, measured inside the process (so the runtime's start-up is left out).
// usage: node duckdb_join.mjs OUT.csv TABLE.csv...
import { DuckDBInstance } from '@duckdb/node-api';

const [out, ...tables] = process.argv.slice(2);
const esc = (s) => s.replaceAll("'", "''");
const sources = tables.map((t, i) => `read_csv('${esc(t)}', header = true) AS t${i}`);
const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
// NATURAL JOIN needs a shared column; with none the join is a CROSS JOIN.
const kind = process.env.JOIN_KIND === 'cross' ? ' CROSS JOIN ' : ' NATURAL JOIN ';
const sql = `COPY (SELECT * FROM ${sources.join(kind)}) TO '${esc(out)}' (HEADER, DELIMITER ',')`;
const start = process.hrtime.bigint();
await connection.run(sql);
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(seconds.toFixed(3));
