// Preload (node --import) that keeps a server listening on 127.0.0.1 only, for a
// program that listens on every interface when given just a port.
import net from "node:net";

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const [port, next] = args;
  const portOnly = typeof port === "number" || (typeof port === "string" && /^\d+$/.test(port));
  if (portOnly && typeof next !== "string") return listen.call(this, Number(port), "127.0.0.1", ...args.slice(1));
  return listen.apply(this, args);
};
