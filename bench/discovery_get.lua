-- wrk: GET through the tunnel (Host and X-Torvanel-Tunnel from MCP_HOST and
-- MCP_TUNNEL_TOKEN), as the device route's discovery documents are fetched.
wrk.method = "GET"
wrk.headers["Accept"] = "application/json"
wrk.headers["Host"] = os.getenv("MCP_HOST")
wrk.headers["X-Torvanel-Tunnel"] = os.getenv("MCP_TUNNEL_TOKEN")
