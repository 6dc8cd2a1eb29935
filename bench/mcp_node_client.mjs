// The node client beside bench_mcp: the same calls through the npm MCP SDK.
// Usage: node mcp_node_client.mjs <deps folder> <reference server> <calls> <big bytes>
import { pathToFileURL } from "node:url";

const [deps, server, callsArg, bigArg] = process.argv.slice(2);
const sdk = (p) => pathToFileURL(`${deps}/node_modules/@modelcontextprotocol/sdk/dist/esm/${p}`).href;
const { Client } = await import(sdk("client/index.js"));
const { StdioClientTransport } = await import(sdk("client/stdio.js"));

const client = new Client({ name: "bench", version: "1" });
await client.connect(new StdioClientTransport({ command: server, args: ["stdio"], stderr: "ignore",
    maxBufferSize: 64 * 1024 * 1024 }));
const bigClient = new Client({ name: "bench", version: "1" });
await bigClient.connect(new StdioClientTransport({
    command: process.execPath, args: [new URL("./mcp_big_server.mjs", import.meta.url).pathname, deps], stderr: "ignore",
    maxBufferSize: 64 * 1024 * 1024 }));
const calls = Number(callsArg);
let t = performance.now();
let echoWrong = 0;
for (let i = 0; i < calls; ++i) {
    const r = await client.callTool({ name: "echo", arguments: { message: `m${i}` } });
    if (r.content?.[0]?.text !== `Echo: m${i}`)
        ++echoWrong;
}
const echoMs = performance.now() - t;
t = performance.now();
const big = await bigClient.callTool({ name: "big", arguments: { size: Number(bigArg) } }, undefined,
                                     { timeout: 600000 });
const bigMs = performance.now() - t;
const bigChars = /^x*$/.test(big.content[0].text) ? big.content[0].text.length : -1;
console.log(JSON.stringify({ echoMs, echoWrong, bigMs, bigChars }));
await client.close();
await bigClient.close();
