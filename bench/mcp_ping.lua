-- wrk: POST one JSON-RPC ping per request. MCP_HOST, MCP_TUNNEL_TOKEN and
-- MCP_SESSION_ID (each optional) come from the environment.
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"ping"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
local host = os.getenv("MCP_HOST")
if host and host ~= "" then wrk.headers["Host"] = host end
local token = os.getenv("MCP_TUNNEL_TOKEN")
if token and token ~= "" then wrk.headers["X-Torvanel-Tunnel"] = token end
local session = os.getenv("MCP_SESSION_ID")
if session and session ~= "" then wrk.headers["Mcp-Session-Id"] = session end
