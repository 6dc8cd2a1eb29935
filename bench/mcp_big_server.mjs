// A server on the npm MCP SDK with one tool, "big", whose result holds
// `size` characters: the reference server cannot echo 16 MiB.
// Usage: node mcp_big_server.mjs <deps folder>
import { pathToFileURL } from "node:url";

const sdk = (p) => pathToFileURL(`${process.argv[2]}/node_modules/@modelcontextprotocol/sdk/dist/esm/${p}`).href;
const { Server } = await import(sdk("server/index.js"));
const { StdioServerTransport } = await import(sdk("server/stdio.js"));
const { ListToolsRequestSchema, CallToolRequestSchema } = await import(sdk("types.js"));

const server = new Server({ name: "big", version: "1" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [{ name: "big", description: "A result of `size` characters", inputSchema: { type: "object" } }],
}));
server.setRequestHandler(CallToolRequestSchema, async (request) => ({
    content: [{ type: "text", text: "x".repeat(Number(request.params.arguments?.size ?? 0)) }],
}));
await server.connect(new StdioServerTransport());
